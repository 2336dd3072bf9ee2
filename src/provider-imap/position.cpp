// Writing the position as compact JSON and reading it back strictly.
#include "provider-imap/position.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <variant>
#include <vector>

#include "mail-core/json.h"
#include "mail-core/json_writer.h"

namespace envelark::imap {

namespace {

// Turns a Position into JSON text and back, accepting only input of the expected shape. Reading is
// driven by nlohmann's SAX parser, which calls PositionReader in document order and stops at the
// first callback that returns false. The reader's state is a stack of open containers plus
// pending_, which says what the value after the latest key is for: key sets it, and the value or
// container that follows uses it up. A folder's mark is collected on the side and stored when its
// object closes complete, and the position is handed out only after the top object has closed.
constexpr std::array<std::string_view, 4> kMarkFields = {"validity", "next", "modseq", "exists"};
// Counts skipped containers too, so deeply nested unknown members can't grow the stack without
// limit: with 64 open, the next one ends the parse.
constexpr std::size_t kMaxDepth = 64;

// A SAX reader that accepts exactly the position's shape, skipping members it doesn't know.
class PositionReader {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t value) {
    // A negative number is acceptable only inside something skipped, so it takes the same path as
    // the other unusable values.
    if (value < 0) return scalar();
    return number(static_cast<std::uint64_t>(value));
  }
  bool number_unsigned(json::number_unsigned_t value) { return number(value); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
  bool string(json::string_t&) { return scalar(); }
  bool binary(json::binary_t&) { return scalar(); }

  bool start_object(std::size_t) {
    if (stack_.size() >= kMaxDepth) return false;
    // Tested first, so that an object inside a skipped member is never taken for part of the
    // position.
    if (skipping()) return push(Frame::Skip);
    if (stack_.empty() && !done_) return push(Frame::Top);
    if (std::holds_alternative<FoldersValue>(pending_)) return push(Frame::Folders);
    if (auto* name = std::get_if<MarkValue>(&pending_)) {
      // Taken out before push, which resets pending_ and with it the string that name points to.
      mark_name_ = std::move(name->name);
      // Starts every folder from nothing, so fields of the folder before can't fill in for missing
      // ones.
      mark_ = {};
      mark_seen_ = {};
      return push(Frame::Mark);
    }
    return false;
  }

  bool start_array(std::size_t) {
    // The position itself has no arrays, so one is accepted only within skipped content.
    if (stack_.size() >= kMaxDepth || !skipping()) return false;
    return push(Frame::Skip);
  }

  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool key(json::string_t& name) {
    switch (stack_.back()) {
      case Frame::Skip: return true;
      case Frame::Top:
        if (name == "version") return claim(version_seen_, VersionValue{});
        if (name == "folders") return claim(folders_seen_, FoldersValue{});
        pending_ = SkipValue{};
        return true;
      // Folder names are free text and aren't checked for repeats; a later entry with the same
      // name replaces the earlier one when it closes.
      case Frame::Folders: pending_ = MarkValue{name}; return true;
      case Frame::Mark:
        for (std::size_t i = 0; i < kMarkFields.size(); ++i) {
          // A second "next" in the same mark ends the parse, because claim refuses a field already
          // seen.
          if (name == kMarkFields[i]) return claim(mark_seen_[i], FieldValue{i});
        }
        pending_ = SkipValue{};
        return true;
    }
    return false;
  }

  bool end_object() {
    const Frame frame = stack_.back();
    stack_.pop_back();
    if (frame == Frame::Mark) {
      for (bool seen : mark_seen_) {
        // All four fields are required: a mark without "exists" fails the whole text instead of
        // leaving a zero.
        if (!seen) return false;
      }
      position_.folders[mark_name_] = mark_;
    } else if (frame == Frame::Top) {
      if (!version_seen_ || !folders_seen_) return false;
      done_ = true;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    // Makes sax_parse return false on malformed text, so it surfaces as an empty optional and not
    // as an exception.
    return false;
  }

  std::optional<Position> result() {
    if (!done_) return std::nullopt;
    // Moves the position out, so this is good for one call.
    return std::move(position_);
  }

 private:
  enum class Frame { Top, Folders, Mark, Skip };
  struct None {};
  struct SkipValue {};
  struct VersionValue {};
  struct FoldersValue {};
  struct MarkValue {
    std::string name;
  };
  struct FieldValue {
    std::size_t index;
  };
  using Pending = std::variant<None, SkipValue, VersionValue, FoldersValue, MarkValue, FieldValue>;

  bool push(Frame frame) {
    stack_.push_back(frame);
    pending_ = None{};
    return true;
  }

  // True for the value of an unknown member and for everything nested inside one.
  bool skipping() const {
    return std::holds_alternative<SkipValue>(pending_) ||
           (!stack_.empty() && stack_.back() == Frame::Skip);
  }

  bool claim(bool& seen, Pending next) {
    if (seen) return false;
    seen = true;
    pending_ = std::move(next);
    return true;
  }

  // A value that is not a non-negative integer: fine only where it is skipped.
  bool scalar() {
    // Inside a skipped container values come without a pending marker, so the stack decides.
    if (!stack_.empty() && stack_.back() == Frame::Skip) return true;
    if (!std::holds_alternative<SkipValue>(pending_)) return false;
    pending_ = None{};
    return true;
  }

  bool number(std::uint64_t value) {
    constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
    if (auto* field = std::get_if<FieldValue>(&pending_)) {
      // Copied first, since resetting pending_ destroys the field it points to.
      const std::size_t index = field->index;
      pending_ = None{};
      // The index follows kMarkFields, where 2 is "modseq", the one field kept at 64 bits. The
      // others must fit 32 bits: 4294967295 is accepted, while 4294967296 ends the parse instead
      // of being cut to 0.
      if (index == 2) {
        mark_.modseq = value;
        return true;
      }
      if (value > kU32) return false;
      auto narrow = static_cast<std::uint32_t>(value);
      (index == 0 ? mark_.validity : index == 1 ? mark_.next : mark_.exists) = narrow;
      return true;
    }
    if (std::holds_alternative<VersionValue>(pending_)) {
      pending_ = None{};
      if (value > kU32) return false;
      position_.version = static_cast<std::uint32_t>(value);
      return true;
    }
    // A number with no field waiting for it is fine only where it is skipped.
    return scalar();
  }

  std::vector<Frame> stack_;
  Pending pending_;
  bool done_ = false;
  bool version_seen_ = false;
  bool folders_seen_ = false;
  std::string mark_name_;
  Mark mark_;
  std::array<bool, 4> mark_seen_{};
  Position position_;
};

}  // namespace

std::string write_position_json(const Position& position) {
  std::string text;
  core::json::Writer out(text);
  out.begin_object().u64("version", position.version).begin_object("folders");
  // Writes the same four names that kMarkFields lists; the reader demands each of them, so the two
  // must change together.
  for (const auto& [name, mark] : position.folders) {
    out.begin_object(name)
        .u64("validity", mark.validity)
        .u64("next", mark.next)
        .u64("modseq", mark.modseq)
        .u64("exists", mark.exists)
        .end_object();
  }
  out.end_object().end_object();
  return text;
}

std::optional<Position> read_position_json(std::string_view text) {
  PositionReader reader;
  // Also false when other text follows the closing brace, since the parser expects the input to
  // end there.
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  return reader.result();
}

}  // namespace envelark::imap
