// Writing the facts record as compact JSON and reading it back strictly with a SAX reader.
#include "mail-safety/facts.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "mail-core/json_writer.h"
#include "mail-core/unicode.h"

namespace envelark::safety {
namespace {

// Indexed by the enumerator's numeric value in both directions, so the texts must stay in the
// order AuthOutcome declares them. Swapping two would silently change what stored records mean.
constexpr std::array<std::string_view, 5> kOutcomeNames{"unknown", "proven", "unproven", "failed",
                                                        "failed-enforced"};

// --- Writing ---

// Stored facts must read back as they were, so a text JSON would have to alter is refused
// rather than written with replacements.
class FactsWriter {
 public:
  core::json::Writer& json() { return json_; }

  // Returns the writer so that calls can be chained, as checks() does for its three keys. Only the
  // text is checked; the names passed in are this file's own literals.
  FactsWriter& string(std::string_view name, std::string_view text) {
    json_.string(name, checked(text));
    return *this;
  }

  // Left out when empty.
  void strings(std::string_view name, const std::vector<std::string>& list) {
    if (list.empty()) return;
    json_.begin_array(name);
    for (const std::string& text : list) json_.string(checked(text));
    json_.end_array();
  }

  // Opens an array without a name, so it can be the whole text or follow a key the caller has just
  // written. An empty list still gives "[]", which is why write_facts_json tests for emptiness
  // before calling it.
  void checks(const std::vector<LinkCheck>& list) {
    json_.begin_array();
    for (const LinkCheck& c : list) {
      json_.begin_object();
      string("url", c.url).string("shown", c.shown).string("host", c.host);
      json_.end_object();
    }
    json_.end_array();
  }

  // Moves the finished text out, so it is called once, after the last closing bracket. One bad
  // text anywhere loses the whole record, not just its own field.
  std::optional<std::string> take() {
    if (!ok_) return std::nullopt;
    return std::move(out_);
  }

 private:
  // Notes the failure and lets writing go on, so callers need no error path; take() drops whatever
  // was built. The flag is never set back to true.
  std::string_view checked(std::string_view text) {
    if (!core::is_valid_utf8(text)) ok_ = false;
    return text;
  }

  // Declared before json_, which is built from it: members are initialised in declaration order.
  std::string out_;
  core::json::Writer json_{out_};
  bool ok_ = true;
};

// --- Reading ---

enum class Obj : std::uint8_t { Facts, Auth, Links, Check, Attachment };

// The values double as bit positions in Frame::seen, which is an unsigned; the last one,
// Encrypted, is bit 20. Keep the count within 32 when adding fields.
enum class Field : std::uint8_t {
  Invalid,  // a value where the record has no place for one
  Skip,     // a key the record does not have: its value is passed over whatever it is
  FromName,
  FromEmail,
  Auth,
  Outcome,
  Passed,
  Forwarded,
  ReplyTo,
  ListId,
  Links,
  Total,
  Hosts,
  Checks,
  Hidden,
  Attachments,
  Url,
  Shown,
  Host,
  Name,
  Encrypted,
};

struct KeyField {
  std::string_view key;
  Field field;
};

// The same key means different things in different objects: "name" is Field::Name in an attachment
// but Field::Skip at the top level. A key added to the writer needs a row here too, or its value
// is read past without notice.
Field field_of(Obj obj, std::string_view key) {
  static constexpr KeyField kFacts[] = {
      {"from_name", Field::FromName},     {"from_email", Field::FromEmail}, {"auth", Field::Auth},
      {"reply_to", Field::ReplyTo},       {"list_id", Field::ListId},       {"links", Field::Links},
      {"attachments", Field::Attachments}};
  static constexpr KeyField kAuth[] = {
      {"outcome", Field::Outcome}, {"passed", Field::Passed}, {"forwarded", Field::Forwarded}};
  static constexpr KeyField kLinks[] = {{"total", Field::Total},
                                        {"hosts", Field::Hosts},
                                        {"checks", Field::Checks},
                                        {"hidden", Field::Hidden}};
  static constexpr KeyField kCheck[] = {
      {"url", Field::Url}, {"shown", Field::Shown}, {"host", Field::Host}};
  static constexpr KeyField kAttachment[] = {{"name", Field::Name},
                                             {"encrypted", Field::Encrypted}};
  // Generic because each table is an array of a different length.
  const auto find = [&](const auto& table) {
    for (const KeyField& kf : table) {
      if (kf.key == key) return kf.field;
    }
    return Field::Skip;
  };
  switch (obj) {
    case Obj::Facts: return find(kFacts);
    case Obj::Auth: return find(kAuth);
    case Obj::Links: return find(kLinks);
    case Obj::Check: return find(kCheck);
    case Obj::Attachment: return find(kAttachment);
  }
  return Field::Skip;
}

// The keys each object must have, as bits of the fields seen.
unsigned required_bits(Obj obj) {
  const auto bit = [](Field f) { return 1u << static_cast<unsigned>(f); };
  switch (obj) {
    case Obj::Check: return bit(Field::Url) | bit(Field::Shown) | bit(Field::Host);
    case Obj::Attachment: return bit(Field::Name);
    default: return 0;
  }
}

using Json = nlohmann::json;

// Keeps one Frame for each open object or array. In {"links":{"total":3}} the first key sets the
// pending field to Links, the inner object pushes its own frame, "total" makes Total pending and
// the number is stored there; the two closing braces then empty the stack. A callback that returns
// false stops the parse, leaving facts_ half filled, so facts() is meaningful only after a
// successful parse with complete() true.
class FactsReader : public nlohmann::json_sax<Json> {
 public:
  Facts& facts() { return facts_; }
  bool complete() const { return complete_; }

  // Only the two optional texts may be null. A null list, object or flag makes the text
  // unreadable, unlike one that is left out.
  bool null() override {
    if (skipping()) return true;
    switch (expected()) {
      case Field::Skip: return true;
      case Field::FromName: facts_.from_name.reset(); return true;
      case Field::ListId: facts_.list_id.reset(); return true;
      default: return false;
    }
  }

  bool boolean(bool value) override {
    if (skipping()) return true;
    switch (expected()) {
      case Field::Skip: return true;
      case Field::Forwarded: facts_.auth.forwarded = value; return true;
      case Field::Encrypted: facts_.attachments.back().encrypted = value; return true;
      default: return false;
    }
  }

  // The parser calls this for negative integers and number_unsigned for the rest, so a total of -1
  // is refused here.
  bool number_integer(number_integer_t) override { return skipping() || expected() == Field::Skip; }
  // A number with a fraction or exponent arrives here even when its value is whole, so 3.0 is no
  // valid total.
  bool number_float(number_float_t, const string_t&) override {
    return skipping() || expected() == Field::Skip;
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (skipping()) return true;
    switch (expected()) {
      case Field::Skip: return true;
      case Field::Total:
        // Checked before the cast, which would otherwise turn 4294967296 into 0.
        if (value > std::numeric_limits<std::uint32_t>::max()) return false;
        facts_.links.total = static_cast<std::uint32_t>(value);
        return true;
      default: return false;
    }
  }
  bool binary(binary_t&) override { return false; }

  bool string(string_t& value) override {
    if (skipping()) return true;
    const Field field = expected();
    // Must come before the switch, as end_object later compares these marks with the required
    // keys. An empty string counts as present.
    mark(field);
    switch (field) {
      case Field::Skip: return true;
      case Field::FromName: facts_.from_name = std::move(value); return true;
      case Field::FromEmail: facts_.from_email = std::move(value); return true;
      case Field::ListId: facts_.list_id = std::move(value); return true;
      case Field::Outcome: {
        const auto outcome = parse_auth_outcome(value);
        if (!outcome) return false;
        facts_.auth.outcome = *outcome;
        return true;
      }
      case Field::Passed: facts_.auth.passed.push_back(std::move(value)); return true;
      case Field::ReplyTo: facts_.reply_to.push_back(std::move(value)); return true;
      case Field::Hosts: facts_.links.hosts.push_back(std::move(value)); return true;
      case Field::Hidden: facts_.links.hidden.push_back(std::move(value)); return true;
      // back() is the check being read: start_object appended it before any of its keys could
      // arrive.
      case Field::Url: facts_.links.checks.back().url = std::move(value); return true;
      case Field::Shown: facts_.links.checks.back().shown = std::move(value); return true;
      case Field::Host: facts_.links.checks.back().host = std::move(value); return true;
      case Field::Name: facts_.attachments.back().name = std::move(value); return true;
      default: return false;
    }
  }

  bool start_object(std::size_t) override {
    // Inside a passed-over value only the depth is tracked. For {"extra":{"k":[1]}} the depth goes
    // 1, 2 at the array, then 1 and 0 as they close, and normal reading resumes.
    if (skipping()) return ++skip_, true;
    if (stack_.empty()) {
      if (complete_) return false;
      return push_object(Obj::Facts);
    }
    const Field field = expected();
    // Within an array the pending field is the list's own, so each object found there becomes a
    // new element. Lists of plain texts take no objects.
    if (stack_.back().is_array) {
      if (field == Field::Checks) {
        facts_.links.checks.emplace_back();
        return push_object(Obj::Check);
      }
      if (field == Field::Attachments) {
        facts_.attachments.emplace_back();
        return push_object(Obj::Attachment);
      }
      return false;
    }
    switch (field) {
      case Field::Skip: return skip_ = 1, true;
      case Field::Auth: return push_object(Obj::Auth);
      case Field::Links: return push_object(Obj::Links);
      default: return false;
    }
  }

  bool end_object() override {
    if (skipping()) return --skip_, true;
    const Frame& frame = stack_.back();
    // A missing key can only be known at the closing brace. An empty object in "checks" fails
    // here, while an empty "auth" passes and keeps its defaults.
    if ((frame.seen & required_bits(frame.obj)) != required_bits(frame.obj)) return false;
    stack_.pop_back();
    if (stack_.empty()) complete_ = true;
    return true;
  }

  bool start_array(std::size_t) override {
    if (skipping()) return ++skip_, true;
    // No list holds lists, and the top level must be an object.
    if (stack_.empty() || stack_.back().is_array) return false;
    const Field field = expected();
    switch (field) {
      case Field::Skip: return skip_ = 1, true;
      case Field::Passed:
      case Field::ReplyTo:
      case Field::Hosts:
      case Field::Checks:
      case Field::Hidden:
      case Field::Attachments: stack_.push_back(Frame{true, Obj::Facts, field, {}, 0}); return true;
      default: return false;
    }
  }

  bool end_array() override {
    if (skipping()) return --skip_, true;
    stack_.pop_back();
    return true;
  }

  bool key(string_t& name) override {
    if (skipping()) return true;
    Frame& frame = stack_.back();
    // Recorded before the lookup, so repeated unknown keys are refused as well. Keys inside a
    // passed-over value never get this far and may repeat.
    if (!frame.keys.insert(name).second) return false;  // the same key twice
    frame.field = field_of(frame.obj, name);
    return true;
  }

  // Returning false makes sax_parse report failure instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    bool is_array = false;
    Obj obj = Obj::Facts;
    Field field = Field::Skip;  // an object's pending key, or an array's list
    std::unordered_set<std::string> keys;
    unsigned seen = 0;
  };

  bool skipping() const { return skip_ > 0; }

  // What the next value is for; a value with nothing open is a top-level value other than the
  // one object, which makes the text unreadable.
  Field expected() const {
    if (stack_.empty()) return Field::Invalid;
    return stack_.back().field;
  }

  // Array elements are not marked, since their frame has no required keys.
  void mark(Field field) {
    if (!stack_.empty() && !stack_.back().is_array) {
      stack_.back().seen |= 1u << static_cast<unsigned>(field);
    }
  }

  bool push_object(Obj obj) {
    // The field starts as Skip and is replaced by the first key, which comes before any value in
    // an object.
    stack_.push_back(Frame{false, obj, Field::Skip, {}, 0});
    return true;
  }

  Facts facts_;
  std::vector<Frame> stack_;
  std::size_t skip_ = 0;  // depth inside a value that is being passed over
  bool complete_ = false;
};

}  // namespace

// The outcome must be one of the declared enumerators, as the index is not checked. The view
// points at a literal and stays valid.
std::string_view auth_outcome_name(AuthOutcome outcome) {
  return kOutcomeNames[static_cast<std::size_t>(outcome)];
}

// Compares whole texts, so "failed" does not match "failed-enforced".
std::optional<AuthOutcome> parse_auth_outcome(std::string_view text) {
  for (std::size_t i = 0; i < kOutcomeNames.size(); ++i) {
    if (kOutcomeNames[i] == text) return static_cast<AuthOutcome>(i);
  }
  return std::nullopt;
}

std::optional<std::string> write_facts_json(const Facts& facts) {
  FactsWriter w;
  core::json::Writer& json = w.json();
  json.begin_object();
  // An absent from_name is written as null, while an absent list_id is left out; both read back as
  // absent. An empty name is written as "" and stays distinct from null.
  if (facts.from_name) {
    w.string("from_name", *facts.from_name);
  } else {
    json.null("from_name");
  }
  w.string("from_email", facts.from_email);

  json.begin_object("auth");
  w.string("outcome", auth_outcome_name(facts.auth.outcome));
  w.strings("passed", facts.auth.passed);
  // A false flag is left out and comes back as false from the member's default, so changing that
  // default would alter how stored records read.
  if (facts.auth.forwarded) json.boolean("forwarded", true);
  json.end_object();

  w.strings("reply_to", facts.reply_to);
  if (facts.list_id) w.string("list_id", *facts.list_id);

  json.begin_object("links").u64("total", facts.links.total);
  w.strings("hosts", facts.links.hosts);
  if (!facts.links.checks.empty()) {
    json.key("checks");
    w.checks(facts.links.checks);
  }
  w.strings("hidden", facts.links.hidden);
  json.end_object();

  if (!facts.attachments.empty()) {
    json.begin_array("attachments");
    for (const auto& attachment : facts.attachments) {
      json.begin_object();
      w.string("name", attachment.name);
      if (attachment.encrypted) json.boolean("encrypted", true);
      json.end_object();
    }
    json.end_array();
  }
  json.end_object();
  return w.take();
}

std::optional<std::string> write_link_checks_json(const std::vector<LinkCheck>& checks) {
  FactsWriter w;
  w.checks(checks);
  return w.take();
}

std::optional<Facts> try_read_facts_json(std::string_view text) {
  // The JSON library would pass over a byte-order mark; the stored form never has one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  FactsReader reader;
  // The last two arguments ask for strict parsing to the end of the text, so trailing content
  // fails, and for comments to count as errors.
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &reader,
                                      nlohmann::detail::input_format_t::json, true, false);
  if (!parsed || !reader.complete()) return std::nullopt;
  return std::move(reader.facts());
}

Facts read_facts_json(std::string_view text) { return try_read_facts_json(text).value_or(Facts{}); }

}  // namespace envelark::safety
