// The IMAP response grammar, read from a byte buffer that may still be incomplete.
#include "provider-imap/response.h"

#include <algorithm>
#include <array>

#include "provider-imap/text.h"

namespace envelark::imap {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The names whose data must follow the grammar; anything else unreadable is kept as plain text.
constexpr std::array<std::string_view, 15> kDataNames = {
    "CAPABILITY", "LIST",  "LSUB",    "SEARCH",  "ESEARCH", "STATUS",   "FLAGS",    "EXISTS",
    "RECENT",     "FETCH", "EXPUNGE", "ENABLED", "ID",      "VANISHED", "NAMESPACE"};

constexpr std::array<std::string_view, 5> kStatusNames = {"OK", "NO", "BAD", "BYE", "PREAUTH"};

constexpr std::string_view kTooLarge = "the mail server sent a response that is too large";

// The start of a response as far as it can be read without the grammar: the tag or the number,
// and the name. Enough to frame a response and to say which one could not be read.
struct Head {
  Response::Kind kind = Response::Kind::Untagged;
  std::string tag;
  std::optional<std::uint32_t> number;
  std::string name;     // upper case
  std::size_t end = 0;  // just after the name
};

Head read_head(std::string_view text) {
  Head head;
  const auto word_at = [&](std::size_t at) {
    const auto stop = text.find_first_of(" \r\n", at);
    return text.substr(at, stop == std::string_view::npos ? text.size() - at : stop - at);
  };
  std::size_t at = 0;
  if (text.starts_with('+')) {
    head.kind = Response::Kind::Continuation;
    return head;
  }
  if (text.starts_with("* ")) {
    at = 2;
    if (at < text.size() && is_digit(text[at])) {
      const auto digits = word_at(at);
      head.number = digits_value<std::uint32_t>(digits);
      at += digits.size() + 1;
    }
  } else {
    head.kind = Response::Kind::Tagged;
    head.tag = std::string(word_at(0));
    at = head.tag.size() + 1;
  }
  if (at >= text.size()) return head;
  const auto name = word_at(at);
  head.name = ascii_upper(name);
  head.end = at + name.size();
  return head;
}

// Only data responses can carry literals: status text and continuations are plain text.
bool may_announce_literals(const Head& head) {
  return head.kind == Response::Kind::Untagged &&
         std::ranges::find(kStatusNames, head.name) == kStatusNames.end();
}

// The size a line announces with "{n}" or "{n+}" (or "~{n}") at its end, before its line end.
std::optional<std::uint64_t> announced_literal(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.ends_with('}')) return std::nullopt;
  line.remove_suffix(1);
  if (line.ends_with('+')) line.remove_suffix(1);
  const auto open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  return digits_value<std::uint64_t>(line.substr(open + 1));
}

// The UID a FETCH answer names among its own items (not inside a string or a nested list), so
// that an answer that can't be read still tells which message it was about.
std::optional<std::uint32_t> fetch_uid_of(std::string_view text, std::size_t from) {
  int depth = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (depth == 1 && (c == 'U' || c == 'u') && (text[i - 1] == '(' || text[i - 1] == ' ') &&
               ascii_iequals(text.substr(i, 4), "UID ")) {
      const auto begin = i + 4;
      auto stop = begin;
      while (stop < text.size() && is_digit(text[stop])) ++stop;
      if (auto uid = digits_value<std::uint32_t>(text.substr(begin, stop - begin))) return uid;
    }
  }
  return std::nullopt;
}

Response unreadable(std::string_view text, std::string reason) {
  const Head head = read_head(text);
  Response r;
  r.kind = Response::Kind::Unreadable;
  r.tag = head.tag;
  r.number = head.number;
  r.name = head.name;
  r.text = std::move(reason);
  if (head.kind == Response::Kind::Untagged && head.name == "FETCH") {
    if (auto uid = fetch_uid_of(text, head.end)) {
      Value items;
      items.kind = Value::Kind::List;
      items.items.resize(2);
      items.items[0].text = "UID";
      items.items[1].text = std::to_string(*uid);
      r.data.push_back(std::move(items));
    }
  }
  return r;
}

// Reads one whole framed response: its text with the literal markers left in, and the literals'
// bytes beside it, taken in order.
class Parser {
 public:
  Parser(std::string_view text, std::vector<std::string>& literals, const ReaderLimits& limits)
      : s_(text), literals_(literals), limits_(limits) {}

  Response parse_whole() {
    Response r = parse();
    if (p_ != s_.size() || next_literal_ != literals_.size()) {
      fail("a response breaks the IMAP grammar");
    }
    return r;
  }

 private:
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

  [[noreturn]] void fail(const char* what) { throw ParseError(what); }

  char peek() {
    if (p_ >= s_.size()) fail("a response ends early");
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
    if (lf == std::string_view::npos) fail("a response ends early");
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
    // Past the end reads as a line end: no code then.
    auto at = [&](std::size_t i) { return i < s_.size() ? s_[i] : '\n'; };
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
    // The framing took the literal's bytes aside exactly where a line announced one.
    if (next_literal_ >= literals_.size() || literals_[next_literal_].size() != *size) {
      fail("a literal is not where its line announced it");
    }
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(literals_[next_literal_++]);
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
  std::vector<std::string>& literals_;
  std::size_t next_literal_ = 0;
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

struct ResponseReader::Frame {
  explicit Frame(ReaderLimits with) : limits(with) {}

  ReaderLimits limits;  // those it began with
  std::string text;     // its lines, literal markers included, literal bytes not
  std::vector<std::string> literals;
  std::uint64_t total = 0;           // every byte so far, literals included
  bool too_large = false;            // over the limit: what follows goes by unkept
  std::optional<bool> may_announce;  // known once the first line has ended
  std::uint64_t literal_left = 0;
  bool literal_kept = false;
  std::string line_tail;  // the end of the line under way, where a literal marker would stand

  void take_text(std::string_view piece) {
    total += piece.size();
    if (!too_large && total > limits.max_response_bytes) too_large = true;
    if (!too_large) {
      text.append(piece);
    } else if (text.size() < limits.max_response_bytes) {
      // The start stays, so the unreadable answer can still say what it was.
      text.append(piece.substr(0, limits.max_response_bytes - text.size()));
    }
    constexpr std::size_t kTail = 32;
    if (piece.size() >= kTail) {
      line_tail.assign(piece.substr(piece.size() - kTail));
    } else {
      line_tail.append(piece);
      if (line_tail.size() > kTail) line_tail.erase(0, line_tail.size() - kTail);
    }
  }

  void begin_literal(std::uint64_t size) {
    literal_left = size;
    const bool fits = !too_large && size <= limits.max_response_bytes - total;
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    if (!fits) {
      too_large = true;
      literals.clear();
    }
    literal_kept = !too_large;
    if (literal_kept) literals.emplace_back().reserve(static_cast<std::size_t>(size));
  }

  std::size_t held() const {
    std::size_t bytes = text.size();
    for (const auto& literal : literals) bytes += literal.size();
    return bytes;
  }
};

ResponseReader::ResponseReader(ReaderLimits limits) : limits_(limits) {}
ResponseReader::ResponseReader(ResponseReader&&) noexcept = default;
ResponseReader& ResponseReader::operator=(ResponseReader&&) noexcept = default;
ResponseReader::~ResponseReader() = default;

std::size_t ResponseReader::pending() const { return frame_ ? frame_->held() : 0; }

bool ResponseReader::runaway() const {
  return frame_ && frame_->too_large &&
         frame_->total - frame_->limits.max_response_bytes > frame_->limits.max_response_bytes;
}

std::optional<Response> ResponseReader::cut_off(std::string reason) {
  if (!frame_) return std::nullopt;
  const std::unique_ptr<Frame> frame = std::move(frame_);
  return unreadable(frame->text, std::move(reason));
}

void ResponseReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!frame_) {
      // Blank lines between responses carry nothing.
      const auto start = bytes.find_first_not_of("\r\n");
      if (start == std::string_view::npos) return;
      bytes.remove_prefix(start);
      frame_ = std::make_unique<Frame>(limits_);
    }
    Frame& frame = *frame_;
    if (frame.literal_left > 0) {
      const auto size =
          static_cast<std::size_t>(std::min<std::uint64_t>(frame.literal_left, bytes.size()));
      if (frame.literal_kept) frame.literals.back().append(bytes.substr(0, size));
      frame.literal_left -= size;
      bytes.remove_prefix(size);
      continue;
    }
    const auto lf = bytes.find('\n');
    const auto piece = bytes.substr(0, lf == std::string_view::npos ? bytes.size() : lf + 1);
    bytes.remove_prefix(piece.size());
    frame.take_text(piece);
    if (lf == std::string_view::npos) return;
    if (!frame.may_announce) frame.may_announce = may_announce_literals(read_head(frame.text));
    const auto literal = *frame.may_announce ? announced_literal(frame.line_tail) : std::nullopt;
    frame.line_tail.clear();
    if (literal) {
      frame.begin_literal(*literal);
    } else {
      finish_frame();
    }
  }
}

void ResponseReader::finish_frame() {
  const std::unique_ptr<Frame> frame = std::move(frame_);
  if (frame->too_large) {
    ready_.push_back(unreadable(frame->text, std::string(kTooLarge)));
    return;
  }
  try {
    Parser parser(frame->text, frame->literals, frame->limits);
    ready_.push_back(parser.parse_whole());
  } catch (const ParseError& failure) {
    ready_.push_back(unreadable(frame->text, failure.what()));
  }
}

std::optional<Response> ResponseReader::next() {
  if (ready_.empty()) return std::nullopt;
  Response response = std::move(ready_.front());
  ready_.pop_front();
  return response;
}

std::optional<Response> parse_response(std::string_view text, ReaderLimits limits) {
  ResponseReader reader(limits);
  reader.feed(text);
  auto response = reader.next();
  if (response && response->kind == Response::Kind::Unreadable) throw ParseError(response->text);
  return response;
}

}  // namespace envelark::imap
