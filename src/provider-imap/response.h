// Reading IMAP server responses: framing by the grammar (literals included) and their parts.
#pragma once
#include <cstddef>
#include <cstdint>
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
  enum class Kind : std::uint8_t { Continuation, Untagged, Tagged };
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
  explicit ParseError(const std::string& text) : Error(text, "imap-parse") {}
};

struct ReaderLimits {
  std::size_t max_response_bytes = 256u << 20;  // what one response, literals included, may hold
  std::size_t max_depth = 64;                   // nesting of parenthesised lists
};

// Takes bytes as they arrive and hands out whole responses. A response is complete only when
// the parse reaches its final line end, so a literal never ends one early and text that looks
// like a literal marker or a tag is read for what it is.
class ResponseReader {
 public:
  explicit ResponseReader(ReaderLimits limits = {}) : limits_(limits) {}

  void feed(std::string_view bytes);
  // The next whole response, or none until more bytes come; throws ParseError on a response
  // that breaks the grammar or a limit (the connection cannot be read further then).
  std::optional<Response> next();
  // Bytes received and not yet handed out.
  std::size_t pending() const { return buffer_.size() - start_; }

 private:
  ReaderLimits limits_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t needed_ = 0;  // no parse is tried until the buffer holds this many bytes
};

// Parses exactly one whole response from `text` (tests and the fuzz target).
std::optional<Response> parse_response(std::string_view text, ReaderLimits limits = {});

}  // namespace envelark::imap
