// Reading IMAP server responses: framing by the grammar (literals included) and their parts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace envelark::imap {

// One value of a response's data: an atom (numbers, flags and FETCH item names such as
// BODY[HEADER]<0> included), a string (quoted or literal, escapes undone), NIL, or a list.
struct Value {
  enum class Kind : std::uint8_t { Atom, String, Nil, List };
  Kind kind = Kind::Atom;
  std::string text;
  std::vector<Value> items;

  bool is_list() const { return kind == Kind::List; }
  bool is_nil() const { return kind == Kind::Nil; }
  // An atom equal to `word` ignoring ASCII case.
  bool is_atom(std::string_view word) const;
  // The text of an atom or a string; none for NIL and lists.
  std::optional<std::string_view> string() const;
  // An atom made of decimal digits only that fits in 64 bits.
  std::optional<std::uint64_t> number() const;

  friend bool operator==(const Value&, const Value&) = default;
};

// "[NAME arguments]" in a status response; the arguments are kept as the server wrote them.
struct ResponseCode {
  std::string name;
  std::string arguments;

  bool is(std::string_view word) const;  // ignoring ASCII case
  std::optional<std::uint64_t> number() const;
  // "[NAME arguments]", or "[NAME]" when there are none.
  std::string render() const;

  friend bool operator==(const ResponseCode&, const ResponseCode&) = default;
};

struct Response {
  // Unreadable: an answer whose end was found but whose content breaks the grammar or a limit.
  // Its `name` and `number` are kept when its start could be read and `text` says what was
  // wrong; for FETCH, `data` holds the list (UID n) when the answer named its UID.
  enum class Kind : std::uint8_t { Continuation, Untagged, Tagged, Unreadable };
  Kind kind = Kind::Untagged;
  std::string tag;                      // tagged responses only
  std::optional<std::uint32_t> number;  // the number before the name: "* 3 EXISTS"
  std::string name;                     // upper case: "OK", "BYE", "CAPABILITY", "FETCH", ...
  std::optional<ResponseCode> code;     // status responses only
  std::string text;                     // status and continuation text
  std::vector<Value> data;              // every value after the name, to the end of the line

  // OK, NO, BAD, BYE or PREAUTH untagged, and every tagged response.
  bool is_status() const;
  bool is(std::string_view upper_name) const { return name == upper_name; }
};

class ParseError : public Error {
 public:
  explicit ParseError(const std::string& text) : Error(text, FailureCode::Unreadable) {}
};

inline constexpr std::size_t kDefaultResponseBytes = 1u << 20;

struct ReaderLimits {
  std::size_t max_response_bytes = kDefaultResponseBytes;  // one response, literals included
  // Nesting of parenthesised lists. Every nested multipart adds one and an attached message
  // two, and servers keep far deeper structures than anyone writes by hand.
  std::size_t max_depth = 256;
};

// Takes bytes as they arrive and hands out whole responses. A response ends at the first line
// end that doesn't announce a literal (status and continuation lines never do), so a literal
// never ends one early, and every byte is looked at once however the bytes are split. A literal
// goes straight into its own string, sized once, and is moved (never copied) into the value.
// A response that breaks the grammar or a limit is still skipped by that framing and handed out
// as Unreadable, so the connection stays in step; a response over the size limit is not kept
// while its bytes go by.
class ResponseReader {
 public:
  explicit ResponseReader(ReaderLimits limits = {});
  ResponseReader(ResponseReader&&) noexcept;
  ResponseReader& operator=(ResponseReader&&) noexcept;
  ~ResponseReader();

  void feed(std::string_view bytes);
  // The next whole response, or none until more bytes come.
  std::optional<Response> next();
  // Bytes of the response under way that are held (its kept text and literals).
  std::size_t pending() const;
  // Whether the response under way is past its size limit by more than the limit again: longer
  // than it plus any one answer it could legitimately be, so that going on to its end to stay in
  // step is futile (it may never end).
  bool runaway() const;
  // The response under way, given up where it stands, as Unreadable with `reason` (its name and,
  // for FETCH, its UID when its start shows them); none between responses. What follows is
  // framed as if a new response began.
  std::optional<Response> cut_off(std::string reason);
  // Applies to responses from the next one on (the one under way keeps the limits it began with).
  void set_limits(ReaderLimits limits) { limits_ = limits; }
  const ReaderLimits& limits() const { return limits_; }

 private:
  struct Frame;
  void finish_frame();

  ReaderLimits limits_;
  std::unique_ptr<Frame> frame_;  // the response under way; none between responses
  std::deque<Response> ready_;
};

// Parses exactly one whole response from `text` (tests and the fuzz target): none when the
// text ends before the response does, ParseError when it breaks the grammar or a limit.
std::optional<Response> parse_response(std::string_view text, ReaderLimits limits = {});

}  // namespace envelark::imap
