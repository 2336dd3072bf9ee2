// JSON writing by hand and reading through nlohmann's SAX interface into json::Node.
#include "mail-store/json.h"

#include <nlohmann/json.hpp>

namespace envelark::store::json {

namespace {

constexpr std::size_t kMaxDepth = 64;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_sequence(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  std::size_t length;
  std::uint32_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if ((byte(i) & 0xC0) != 0x80) return 0;
  return length;
}

// Builds a Node tree from the parser's events.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return add(Node{}); }
  bool boolean(bool value) {
    Node node;
    node.type = Node::Type::Bool;
    node.boolean = value;
    return add(std::move(node));
  }
  bool number_integer(json::number_integer_t value) {
    Node node;
    node.type = Node::Type::Integer;
    node.integer = value;
    return add(std::move(node));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Node node;
    node.type = Node::Type::Unsigned;
    node.unsigned_integer = value;
    return add(std::move(node));
  }
  bool number_float(json::number_float_t value, const json::string_t&) {
    Node node;
    node.type = Node::Type::Real;
    node.real = value;
    return add(std::move(node));
  }
  bool string(json::string_t& value) {
    Node node;
    node.type = Node::Type::String;
    node.text = std::move(value);
    return add(std::move(node));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Node::Type::Object); }
  bool key(json::string_t& value) {
    stack_.back()->members.push_back(Member{std::move(value), Node{}});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Type::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }
  const std::string& error() const { return error_; }

  std::optional<Node> result() {
    return done_ ? std::optional<Node>(std::move(root_)) : std::nullopt;
  }

 private:
  // Where the next value goes: the root, the end of an array, or the last key of an object.
  Node* slot() {
    if (stack_.empty()) return &root_;
    Node* parent = stack_.back();
    if (parent->type == Node::Type::Array) return &parent->items.emplace_back();
    return &parent->members.back().value;
  }
  bool add(Node node) {
    *slot() = std::move(node);
    if (stack_.empty()) done_ = true;
    return true;
  }
  bool open(Node::Type type) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "nested deeper than 64 levels";
      return false;
    }
    Node* node = slot();
    node->type = type;
    stack_.push_back(node);
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  Node root_;
  std::vector<Node*> stack_;
  bool done_ = false;
  std::string error_;
};

}  // namespace

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text[0]);
    std::size_t length = 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else if ((length = utf8_sequence(text)) != 0) {
          out.append(text.substr(0, length));
        } else {
          out += kReplacement;
          length = 1;
        }
    }
    text.remove_prefix(length);
  }
  out += '"';
}

void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_string(out, *text);
  } else {
    out += "null";
  }
}

void append_string_list(std::string& out, std::span<const std::string> texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    append_string(out, texts[i]);
  }
  out += ']';
}

std::optional<Node> parse(std::string_view text, std::string* error) {
  TreeBuilder builder;
  // Strict: anything but white space after the value fails.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok) {
    if (error) *error = builder.error();
    return std::nullopt;
  }
  return builder.result();
}

Lookup find(const Node& object, std::string_view key) {
  Lookup found;
  for (const auto& [name, value] : object.members) {
    if (name != key) continue;
    if (found.value) {
      found.repeated = true;
      break;
    }
    found.value = &value;
  }
  return found;
}

}  // namespace envelark::store::json
