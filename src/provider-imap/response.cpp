// The IMAP response grammar, read from a byte buffer that may still be incomplete.
#include "provider-imap/response.h"

#include <algorithm>
#include <array>

#include "provider-imap/text.h"

namespace envelark::imap {

namespace {

// Thrown inside the parser when the buffer ends before the response does; `total` is the least
// buffer size (from the response's first byte) at which another try can get further.
struct NeedMore {
  std::size_t total;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The names whose data must follow the grammar; anything else unreadable is kept as plain text.
constexpr std::array<std::string_view, 15> kDataNames = {
    "CAPABILITY", "LIST",  "LSUB",    "SEARCH",  "ESEARCH", "STATUS",   "FLAGS",    "EXISTS",
    "RECENT",     "FETCH", "EXPUNGE", "ENABLED", "ID",      "VANISHED", "NAMESPACE"};

constexpr std::array<std::string_view, 5> kStatusNames = {"OK", "NO", "BAD", "BYE", "PREAUTH"};

class Parser {
 public:
  Parser(std::string_view input, const ReaderLimits& limits) : s_(input), limits_(limits) {}

  std::size_t position() const { return p_; }

  Response parse() {
    while (p_ < s_.size() && (s_[p_] == '\r' || s_[p_] == '\n')) ++p_;
    Response r;
    const char first = peek();
    if (first == '+') {
      ++p_;
      r.kind = Response::Kind::Continuation;
      if (peek() == ' ') ++p_;
      r.text = std::string(line_rest());
      return r;
    }
    if (first == '*') {
      ++p_;
      expect(' ');
      r.kind = Response::Kind::Untagged;
      if (is_digit(peek())) {
        auto number = digits_value<std::uint32_t>(word());
        if (!number) fail("a response number is out of range");
        r.number = *number;
        expect(' ');
      }
    } else {
      r.kind = Response::Kind::Tagged;
      r.tag = std::string(word());
      expect(' ');
    }
    r.name = ascii_upper(word());
    if (r.name.empty()) fail("a response has no name");
    if (r.kind == Response::Kind::Tagged ||
        std::ranges::find(kStatusNames, r.name) != kStatusNames.end()) {
      status_text(r);
      return r;
    }
    const std::size_t data_start = p_;
    try {
      values_to_line_end(r.data);
    } catch (const ParseError&) {
      if (std::ranges::find(kDataNames, r.name) != kDataNames.end()) throw;
      // A response this client doesn't use may carry free text; skip it by its line.
      p_ = data_start;
      r.data.clear();
      if (peek() == ' ') ++p_;
      r.text = std::string(line_rest());
    }
    return r;
  }

 private:
  [[noreturn]] void fail(const char* what) { throw ParseError(what); }

  char peek() {
    if (p_ >= s_.size()) throw NeedMore{p_ + 1};
    return s_[p_];
  }

  void expect(char c) {
    if (peek() != c) fail("a response breaks the IMAP grammar");
    ++p_;
  }

  bool at_line_end() {
    const char c = peek();
    return c == '\r' || c == '\n';
  }

  void line_end() {
    if (peek() == '\r') ++p_;
    expect('\n');
  }

  // Everything to the end of the line, which is consumed; a CR before the LF is dropped.
  std::string_view line_rest() {
    const std::size_t lf = s_.find('\n', p_);
    if (lf == std::string_view::npos) throw NeedMore{s_.size() + 1};
    std::string_view text = s_.substr(p_, lf - p_);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    p_ = lf + 1;
    return text;
  }

  // A run of bytes up to a space or the line end (tags, names, numbers).
  std::string_view word() {
    const std::size_t begin = p_;
    while (true) {
      const char c = peek();
      if (c == ' ' || c == '\r' || c == '\n') break;
      ++p_;
    }
    return s_.substr(begin, p_ - begin);
  }

  void status_text(Response& r) {
    if (at_line_end()) {
      line_end();
      return;
    }
    expect(' ');
    if (peek() == '[') {
      if (auto code = response_code()) {
        r.code = std::move(*code);
        if (peek() == ' ') ++p_;
      }
    }
    r.text = std::string(line_rest());
  }

  // "[NAME arguments]"; none (and nothing consumed) when the brackets don't close on this line.
  std::optional<ResponseCode> response_code() {
    std::size_t q = p_ + 1;
    auto at = [&](std::size_t i) {
      if (i >= s_.size()) throw NeedMore{i + 1};
      return s_[i];
    };
    const std::size_t name_begin = q;
    while (at(q) != ' ' && at(q) != ']' && at(q) != '\r' && at(q) != '\n') ++q;
    ResponseCode code;
    code.name = std::string(s_.substr(name_begin, q - name_begin));
    if (at(q) == ' ') {
      const std::size_t args_begin = ++q;
      while (at(q) != ']') {
        const char c = at(q);
        if (c == '\r' || c == '\n') return std::nullopt;
        if (c == '"') {
          ++q;
          while (at(q) != '"') {
            if (at(q) == '\r' || at(q) == '\n') return std::nullopt;
            q += at(q) == '\\' ? 2 : 1;
          }
        }
        ++q;
      }
      code.arguments = std::string(s_.substr(args_begin, q - args_begin));
    }
    if (at(q) != ']' || code.name.empty()) return std::nullopt;
    p_ = q + 1;
    return code;
  }

  void values_to_line_end(std::vector<Value>& out) {
    while (true) {
      while (peek() == ' ') ++p_;
      if (at_line_end()) {
        line_end();
        return;
      }
      out.push_back(value());
    }
  }

  Value value() {
    const char c = peek();
    if (c == '(') return list();
    if (c == '"') return quoted();
    if (c == '{' || c == '~') return literal();
    if (c == ')') fail("a response closes a list it never opened");
    return atom();
  }

  Value list() {
    if (++depth_ > limits_.max_depth) fail("a response nests lists too deeply");
    ++p_;
    Value v;
    v.kind = Value::Kind::List;
    while (true) {
      while (peek() == ' ') ++p_;
      if (peek() == ')') {
        ++p_;
        break;
      }
      if (at_line_end()) fail("a response ends inside a list");
      v.items.push_back(value());
    }
    --depth_;
    return v;
  }

  Value quoted() {
    ++p_;
    Value v;
    v.kind = Value::Kind::String;
    while (true) {
      const char c = peek();
      if (c == '"') {
        ++p_;
        return v;
      }
      if (c == '\r' || c == '\n') fail("a quoted string runs past the line end");
      if (c == '\\') {
        ++p_;
        const char escaped = peek();
        if (escaped == '\r' || escaped == '\n') fail("a quoted string runs past the line end");
        v.text.push_back(escaped);
      } else {
        v.text.push_back(c);
      }
      ++p_;
    }
  }

  Value literal() {
    if (peek() == '~') ++p_;  // literal8 of the BINARY extension
    expect('{');
    const std::size_t begin = p_;
    while (is_digit(peek())) ++p_;
    const auto size = digits_value<std::uint64_t>(s_.substr(begin, p_ - begin));
    if (!size) fail("a literal has no valid length");
    if (peek() == '+') ++p_;
    expect('}');
    line_end();
    if (*size > limits_.max_response_bytes)
      fail("the mail server sent a response that is too large");
    const std::size_t end = p_ + static_cast<std::size_t>(*size);
    if (end > s_.size()) throw NeedMore{end};
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::string(s_.substr(p_, end - p_));
    p_ = end;
    return v;
  }

  Value atom() {
    const std::size_t begin = p_;
    while (true) {
      const char c = peek();
      if (c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n') break;
      if (c == '[') {
        section();
        continue;
      }
      ++p_;
    }
    if (p_ == begin) fail("a response has an unexpected character");
    Value v;
    v.text = std::string(s_.substr(begin, p_ - begin));
    if (ascii_iequals(v.text, "NIL")) {
      v.kind = Value::Kind::Nil;
      v.text.clear();
    }
    return v;
  }

  // The bracketed part of an item name such as BODY[HEADER.FIELDS (FROM TO)], kept in the atom:
  // it may hold spaces, parentheses and quoted strings.
  void section() {
    int open = 0;
    do {
      const char c = peek();
      if (c == '\r' || c == '\n') fail("a section runs past the line end");
      if (c == '"') {
        ++p_;
        while (peek() != '"') {
          if (peek() == '\r' || peek() == '\n') fail("a section runs past the line end");
          p_ += peek() == '\\' ? 2 : 1;
        }
      } else if (c == '[') {
        ++open;
      } else if (c == ']') {
        --open;
      }
      ++p_;
    } while (open > 0);
  }

  std::string_view s_;
  std::size_t p_ = 0;
  const ReaderLimits& limits_;
  std::size_t depth_ = 0;
};

}  // namespace

bool Value::is_atom(std::string_view word) const {
  return kind == Kind::Atom && ascii_iequals(text, word);
}

std::optional<std::string_view> Value::string() const {
  if (kind == Kind::Atom || kind == Kind::String) return std::string_view(text);
  return std::nullopt;
}

std::optional<std::uint64_t> Value::number() const {
  if (kind != Kind::Atom) return std::nullopt;
  return digits_value<std::uint64_t>(text);
}

bool ResponseCode::is(std::string_view word) const { return ascii_iequals(name, word); }

std::optional<std::uint64_t> ResponseCode::number() const {
  return digits_value<std::uint64_t>(arguments);
}

std::string ResponseCode::render() const {
  std::string text = "[" + name;
  if (!arguments.empty()) text += " " + arguments;
  return text + "]";
}

bool Response::is_status() const {
  return kind == Kind::Tagged ||
         (kind == Kind::Untagged && std::ranges::find(kStatusNames, name) != kStatusNames.end());
}

void ResponseReader::feed(std::string_view bytes) {
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<Response> ResponseReader::next() {
  const std::string_view view = std::string_view(buffer_).substr(start_);
  if (view.empty() || view.size() < needed_) return std::nullopt;
  Parser parser(view, limits_);
  try {
    Response response = parser.parse();
    start_ += parser.position();
    needed_ = 0;
    return response;
  } catch (const NeedMore& more) {
    if (more.total > limits_.max_response_bytes) {
      throw ParseError("the mail server sent a response that is too large");
    }
    needed_ = more.total;
    return std::nullopt;
  }
}

std::optional<Response> parse_response(std::string_view text, ReaderLimits limits) {
  Parser parser(text, limits);
  try {
    return parser.parse();
  } catch (const NeedMore&) {
    return std::nullopt;
  }
}

}  // namespace envelark::imap
