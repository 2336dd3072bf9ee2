// Reading and writing the worker's request and reply lines.
#include "mail-ai/protocol.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include "mail-core/json.h"
#include "mail-core/json_writer.h"
#include "mail-core/unicode.h"

namespace envelark::ai {

namespace json = core::json;

namespace {

// Turns one line of JSON into a typed request or reply and back. parse_request parses the line,
// takes out "op" and lets read_kind fill the matching struct through read_fields, which runs one
// reader per declared member; a failure comes back as a text saying what was found and what was
// expected. parse_reply only tells readable from unreadable, with no reason given. The encoders
// append to a string through a JSON writer, and write_reply puts the finished line on stdout under
// the stream's lock.
constexpr std::size_t kRequestDepth = 127;
// Quoted in the complaint about an unknown "op". It has to agree with the names checked in
// parse_request and the branches of read_kind.
constexpr std::string_view kKinds = "one of `embed`, `generate`, `cancel`, `load`";

// A double as the reader names it in a complaint: plain decimals, always with a point.
std::string show_real(double value) {
  // Fixed notation has no exponent to shorten it: the largest double needs 309 digits and the
  // smallest ones over 320 characters, so 400 holds them all.
  std::array<char, 400> buffer{};
  const auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  std::string text(buffer.data(), ec == std::errc() ? end : buffer.data());
  // to_chars writes 3.0 as "3"; the added ".0" shows the reader that the value was a real and not
  // an integer.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string show_text(std::string_view text) { return json::quote(text); }

std::string describe(const json::Value& value) {
  return json::describe(value, show_real, show_text);
}

// For a value of the wrong kind, such as a string where a number belongs. invalid_value is for the
// right kind outside its range, such as -1 for a u64.
std::string invalid_type(const json::Value& value, std::string_view wanted) {
  return "invalid type: " + describe(value) + ", expected " + std::string(wanted);
}
std::string invalid_value(const json::Value& value, std::string_view wanted) {
  return "invalid value: " + describe(value) + ", expected " + std::string(wanted);
}
// A message is one line, so the line number is fixed. Columns count bytes from 1.
std::string with_position(std::string message, std::size_t column) {
  return message + " at line 1 column " + std::to_string(column);
}

using Failure = std::unexpected<std::string>;

// Unsigned integers up to `most`; `name` is what a complaint calls the type.
std::expected<std::uint64_t, std::string> read_unsigned(const json::Value& value,
                                                        std::uint64_t most, std::string_view name) {
  // Relies on non-negative integers arriving in the unsigned alternative, because a signed one is
  // refused below whatever its value.
  if (const auto* u = std::get_if<std::uint64_t>(&value.value)) {
    if (*u > most) return Failure(invalid_value(value, name));
    return *u;
  }
  // A negative integer is a bad value, while a real, even a whole one, is a bad type.
  if (std::holds_alternative<std::int64_t>(value.value)) return Failure(invalid_value(value, name));
  return Failure(invalid_type(value, name));
}

std::expected<std::int32_t, std::string> read_i32(const json::Value& value) {
  constexpr auto kLeast = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMost = std::numeric_limits<std::int32_t>::max();
  if (const auto* u = std::get_if<std::uint64_t>(&value.value)) {
    // The limit is cast to unsigned so that both sides compare with the same signedness.
    // 2147483647 passes and 2147483648 is refused, so the cast below can't change the value.
    if (*u > static_cast<std::uint64_t>(kMost)) return Failure(invalid_value(value, "i32"));
    return static_cast<std::int32_t>(*u);
  }
  // Negative integers come this way; both bounds are checked before narrowing.
  if (const auto* i = std::get_if<std::int64_t>(&value.value)) {
    if (*i < kLeast || *i > kMost) return Failure(invalid_value(value, "i32"));
    return static_cast<std::int32_t>(*i);
  }
  return Failure(invalid_type(value, "i32"));
}

// The nearest 32-bit float; beyond its range, infinite (a plain cast would be undefined there).
float narrow_to_float(double value) {
  constexpr double kOverflow = 3.4028235677973366e38;  // FLT_MAX plus half its last step
  // The bound itself lies halfway between FLT_MAX and the next step, and that tie rounds to
  // infinity, hence >= and not >.
  if (value >= kOverflow) return std::numeric_limits<float>::infinity();
  if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

std::expected<float, std::string> read_f32(const json::Value& value) {
  // Integers are accepted as well, so a temperature may be written 1 or 1.0. Integers above 2^24
  // may be rounded to the nearest float.
  if (const auto* u = std::get_if<std::uint64_t>(&value.value)) return static_cast<float>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&value.value)) return static_cast<float>(*i);
  if (const auto* d = std::get_if<double>(&value.value)) return narrow_to_float(*d);
  return Failure(invalid_type(value, "f32"));
}

std::expected<std::string, std::string> read_string(const json::Value& value,
                                                    std::string_view wanted = "a string") {
  // The accessor gives null for any other kind of value; `wanted` changes only the wording of the
  // complaint.
  if (const std::string* text = value.string()) return *text;
  return Failure(invalid_type(value, wanted));
}

// How one declared member is read into its place.
struct Field {
  // A view, so the name must outlive the field; the callers here pass literals.
  std::string_view name;
  // Made by field(), it writes through a reference to the target, so it must not be called after
  // the target is gone or moved.
  std::function<std::expected<void, std::string>(const json::Value&)> read;
  // An optional member may be absent, but if present it must still read without error.
  bool optional = false;
};

// Walks the members in order: a declared one is read at once (twice is an error), the others are
// skipped; then the first required field not given is missing.
std::expected<void, std::string> read_fields(const std::vector<const json::Member*>& members,
                                             std::vector<Field> fields) {
  std::vector<bool> seen(fields.size());
  for (const json::Member* member : members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != member->name) continue;
      // Checked before reading, so a repeated member is an error even when both values are the
      // same.
      if (seen[i]) return Failure("duplicate field `" + member->name + "`");
      seen[i] = true;
      // The first bad member in the order of the line ends the walk. A cancel request with
      // "id":"x" therefore complains about the string, and missing fields are not looked for.
      if (auto read = fields[i].read(member->value); !read) return read;
    }
  }
  // Goes by declaration order, so with several fields missing the complaint names the one declared
  // first.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && !fields[i].optional) {
      return Failure("missing field `" + std::string(fields[i].name) + "`");
    }
  }
  return {};
}

// The pointers lead into the object, which must stay alive and unchanged while they are used.
std::vector<const json::Member*> members_of(const json::Value::Object& object) {
  std::vector<const json::Member*> members;
  members.reserve(object.size());
  for (const json::Member& member : object) members.push_back(&member);
  return members;
}

// A field reader that stores what `convert` makes of the value.
template <typename T, typename Convert>
Field field(std::string_view name, T& target, Convert convert) {
  return Field{name,
               [&target, convert](const json::Value& value) -> std::expected<void, std::string> {
                 // The target is written only after a successful conversion, so a failed one
                 // leaves it as it was.
                 auto converted = convert(value);
                 if (!converted) return Failure(converted.error());
                 target = std::move(*converted);
                 return {};
               }};
}

template <typename Item, typename Read>
std::expected<std::vector<Item>, std::string> read_list(const json::Value& value, Read read) {
  const json::Value::Array* array = value.array();
  // Null is refused here too; only an actual array, possibly empty, gives a list.
  if (!array) return Failure(invalid_type(value, "a sequence"));
  std::vector<Item> items;
  items.reserve(array->size());
  for (const json::Value& item : *array) {
    auto read_item = read(item);
    // One bad item fails the whole list, with that item's complaint and no index.
    if (!read_item) return Failure(read_item.error());
    items.push_back(std::move(*read_item));
  }
  return items;
}

std::expected<bool, std::string> read_boolean(const json::Value& value) {
  if (const bool* flag = value.boolean()) return *flag;
  return Failure(invalid_type(value, "a boolean"));
}

// Both members are required, so a sender can't leave the trust of a piece unsaid. Other members
// are skipped by read_fields.
std::expected<Segment, std::string> read_segment(const json::Value& value) {
  const json::Value::Object* object = value.object();
  if (!object) return Failure(invalid_type(value, "struct Segment"));
  Segment segment;
  const auto text = [](const json::Value& v) { return read_string(v); };
  auto read = read_fields(members_of(*object), {field("text", segment.text, text),
                                                field("trusted", segment.trusted, read_boolean)});
  if (!read) return Failure(read.error());
  return segment;
}

std::expected<Request, std::string> read_kind(std::string_view op,
                                              const std::vector<const json::Member*>& members) {
  const auto u64 = [](const json::Value& v) {
    return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
  };
  const auto u32 = [](const json::Value& v) {
    return read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  };
  // Reads the same as `text`; only the complaint differs.
  const auto path = [](const json::Value& v) { return read_string(v, "path string"); };
  const auto text = [](const json::Value& v) { return read_string(v); };
  const auto texts = [&](const json::Value& v) { return read_list<std::string>(v, text); };
  const auto prompt = [](const json::Value& v) { return read_list<Segment>(v, read_segment); };
  // Null gives no grammar, the same result as leaving the member out, which its optional flag
  // allows.
  const auto grammar =
      [](const json::Value& v) -> std::expected<std::optional<std::string>, std::string> {
    if (v.is_null()) return std::nullopt;
    auto read = read_string(v);
    if (!read) return Failure(read.error());
    return std::move(*read);
  };
  // Wraps the filled struct as a Request, or passes on the complaint and drops the half-filled
  // struct.
  const auto finish =
      [](auto request,
         std::expected<void, std::string> read) -> std::expected<Request, std::string> {
    if (!read) return Failure(read.error());
    return request;
  };
  if (op == "load") {
    LoadRequest r;
    // A statement of its own because the fields write into r by reference: r may be moved only
    // once read_fields has returned. The branches below keep the same order.
    auto read = read_fields(members, {field("id", r.id, u64), field("model", r.model, path)});
    return finish(std::move(r), std::move(read));
  }
  if (op == "cancel") {
    CancelRequest r;
    auto read = read_fields(members, {field("id", r.id, u64)});
    return finish(r, std::move(read));
  }
  if (op == "embed") {
    EmbedRequest r;
    auto read = read_fields(
        members, {field("id", r.id, u64), field("model", r.model, path),
                  field("texts", r.texts, texts), field("threads", r.threads, read_i32)});
    return finish(std::move(r), std::move(read));
  }
  // Whatever is not one of the three above lands here, so the caller must have checked `op` first.
  GenerateRequest r;
  Field optional_grammar = field("grammar", r.grammar, grammar);
  // field() makes required fields, so the flag is set afterwards. This is the one optional member
  // of a request.
  optional_grammar.optional = true;
  auto read = read_fields(
      members,
      {field("id", r.id, u64), field("model", r.model, path), field("prompt", r.prompt, prompt),
       field("max_tokens", r.max_tokens, u32), std::move(optional_grammar),
       field("temperature", r.temperature, read_f32), field("threads", r.threads, read_i32)});
  return finish(std::move(r), std::move(read));
}

// Where the nesting first goes past the limit, counting brackets outside strings.
std::size_t too_deep_at(std::string_view line, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote doesn't end the string and
      // brackets behind it are still not counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Returns the column, counted from 1, of the first bracket too many: 128 opening brackets in
      // a row with a limit of 127 give 128.
      if (++depth > limit) return i + 1;
    } else if (c == '}' || c == ']') {
      // Depth is unsigned; a closing bracket without an opening one must not wrap it round to a
      // huge number.
      if (depth) --depth;
    }
  }
  return line.size();
}

// The JSON reader's complaint in the worker's words.
std::string syntax_error(std::string_view line, const json::ParseError& error) {
  if (error.too_deep) {
    // The position is worked out again from the line, as that of the bracket that went past the
    // limit.
    return with_position("recursion limit exceeded", too_deep_at(line, kRequestDepth));
  }
  std::string_view message = error.message;
  if (message.find("expected end of input") != std::string_view::npos) {
    return with_position("trailing characters", error.position);
  }
  if (message.find("unexpected end of input") != std::string_view::npos) {
    return with_position("EOF while parsing a value", line.size());
  }
  // The library's own text without its numbered prefix and position.
  if (const std::size_t colon = message.find(": ");
      message.starts_with("[json.exception.") && colon != std::string_view::npos) {
    // Cuts after the first colon and space, so later ones in the message stay.
    message.remove_prefix(colon + 2);
  }
  return with_position(std::string(message), error.position);
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where reading stopped after a whole value: its last byte.
std::size_t value_end(std::string_view line) {
  // An object of 7 bytes followed by a space and a newline gives 7; a line of white space alone
  // gives 0, which parse_request uses to recognise a blank line.
  std::size_t end = line.size();
  while (end > 0 && is_json_space(line[end - 1])) --end;
  return end;
}

// JSON has no infinities and no NaN: those are null.
void write_float(json::Writer& out, float value) {
  // The way back is closed: read_f32 refuses null, so one NaN in a vector makes parse_reply reject
  // the whole reply.
  if (!std::isfinite(value)) {
    out.null();
  } else {
    // The text is already a JSON number and goes in without quotes.
    out.raw(format_float(value));
  }
}

}  // namespace

// Writes the shortest digits that read back as the same float. Exponents from -6 to 12 are laid
// out as plain decimals with a point, others in scientific form.
std::string format_float(float value) {
  // Negative zero compares equal to zero, so its sign has to be asked for separately.
  if (value == 0.0f) return std::signbit(value) ? "-0.0" : "0.0";
  std::array<char, 64> buffer{};
  // With no precision given, to_chars picks the shortest exact round trip, so 0.1f gives 1e-01 and
  // not a long tail of digits.
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                       std::chars_format::scientific);
  if (ec != std::errc()) return "null";
  // "-d.ddde±XX" taken apart into sign, digits and exponent, then laid out again.
  std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  // Dropping the point leaves the bare digits, with the point understood after the first one:
  // 1.25e+01 becomes 125 with exponent 1.
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view power = text.substr(e + 1);
  // from_chars doesn't accept a leading plus, though it does read a minus and leading zeros.
  if (power.front() == '+') power.remove_prefix(1);
  std::from_chars(power.data(), power.data() + power.size(), exponent);
  const int count = static_cast<int>(digits.size());
  if (exponent >= -6 && exponent <= 12) {
    if (exponent < 0) {
      // 1.5e-04 has digits 15 and exponent -4, so three zeros follow the point: 0.00015.
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (count <= exponent + 1) {
      // The digits end before the point or right at it, so zeros fill the gap: 1.5e+03 has digits
      // 15, gets two zeros and becomes 1500.0.
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: 125 with exponent 1 splits after two digits into 12.5.
      out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exponent + 1));
    }
    return out;
  }
  out += digits.front();
  // A single digit gets no point, so 1e-07 comes out as 1e-7.
  if (count > 1) out += '.' + digits.substr(1);
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(exponent < 0 ? -exponent : exponent);
  return out;
}

std::expected<Request, std::string> parse_request(std::string_view line) {
  auto parsed = json::parse(line, kRequestDepth);
  if (!parsed) {
    // An empty or blank line is answered here with its own complaint and the full length as its
    // column.
    if (value_end(line) == 0 && !parsed.error().too_deep) {
      return Failure(with_position("EOF while parsing a value", line.size()));
    }
    return Failure(syntax_error(line, parsed.error()));
  }
  // The complaints below arise after the whole line was parsed, so they all point at its last byte
  // that isn't white space.
  const std::size_t end = value_end(line);
  const json::Value::Object* object = parsed->object();
  if (!object) {
    return Failure(with_position(invalid_type(*parsed, "internally tagged enum Request"), end));
  }
  std::optional<std::string> op;
  // "op" may stand anywhere in the object, so the other members wait here in their order until the
  // kind is known. They point into `parsed`, which lives until the return.
  std::vector<const json::Member*> members;
  for (const json::Member& member : *object) {
    if (member.name != "op") {
      members.push_back(&member);
      continue;
    }
    if (op) return Failure(with_position("duplicate field `op`", end));
    const std::string* name = member.value.string();
    if (!name) return Failure(with_position(invalid_type(member.value, "variant identifier"), end));
    // Checked while walking, so an unknown kind is reported before a second "op" later in the
    // line.
    if (*name != "embed" && *name != "generate" && *name != "cancel" && *name != "load") {
      return Failure(
          with_position("unknown variant `" + *name + "`, expected " + std::string(kKinds), end));
    }
    op = *name;
  }
  if (!op) return Failure(with_position("missing field `op`", end));
  // Complaints about fields come back as they are, without the position the others carry.
  return read_kind(*op, members);
}

std::expected<std::string, std::string> encode_request(const Request& request) {
  std::string text;
  // The writer appends to `text`, so the object has to be closed before the newline is added and
  // the text returned.
  json::Writer out(text);
  const auto start = [&](std::string_view op, std::uint64_t id) {
    out.begin_object().string("op", op).u64("id", id);
  };
  const auto model = [&](const std::string& path) -> bool {
    // Checked before the path is written. The caller then returns a failure and the half-built
    // text is dropped.
    if (!core::is_valid_utf8(path)) return false;
    out.string("model", path);
    return true;
  };
  const std::string kBadPath = "path contains invalid UTF-8 characters";
  if (const auto* load = std::get_if<LoadRequest>(&request)) {
    start("load", load->id);
    if (!model(load->model)) return Failure(kBadPath);
  } else if (const auto* generate = std::get_if<GenerateRequest>(&request)) {
    start("generate", generate->id);
    if (!model(generate->model)) return Failure(kBadPath);
    out.array("prompt", generate->prompt, [](json::Writer& out, const Segment& piece) {
      out.begin_object().string("text", piece.text).boolean("trusted", piece.trusted).end_object();
    });
    out.u64("max_tokens", generate->max_tokens).optional_string("grammar", generate->grammar);
    // Written through write_float and not by the writer itself, so that floats have one format in
    // requests and replies.
    write_float(out.key("temperature"), generate->temperature);
    out.i64("threads", generate->threads);
  } else if (const auto* embed = std::get_if<EmbedRequest>(&request)) {
    start("embed", embed->id);
    if (!model(embed->model)) return Failure(kBadPath);
    out.string_list("texts", embed->texts).i64("threads", embed->threads);
  } else {
    // The last kind left. A kind added to Request needs its own branch above, because std::get
    // would throw for it here.
    start("cancel", std::get<CancelRequest>(request).id);
  }
  out.end_object();
  // The newline ends the request. encode_reply leaves it out, and write_reply adds it.
  text += '\n';
  return text;
}

std::string encode_reply(const Reply& reply) {
  std::string text;
  text.reserve(128);
  json::Writer out(text);
  out.begin_object();
  if (const auto* ready = std::get_if<ReadyReply>(&reply)) {
    out.string("event", "ready").optional_string("gpu", ready->gpu);
    out.string_list("gpus", ready->gpus);
  } else if (const auto* vectors = std::get_if<VectorsReply>(&reply)) {
    out.string("event", "vectors").u64("id", vectors->id);
    out.array("vectors", vectors->vectors, [](json::Writer& out, const std::vector<float>& vector) {
      // One inner array per text vector, each component written by write_float.
      out.array(vector, write_float);
    });
  } else if (const auto* piece = std::get_if<PieceReply>(&reply)) {
    out.string("event", "piece").u64("id", piece->id).string("text", piece->text);
  } else if (const auto* done = std::get_if<DoneReply>(&reply)) {
    out.string("event", "done").u64("id", done->id).string("text", done->text);
    out.u64("tokens", done->tokens).boolean("cancelled", done->cancelled);
  } else if (const auto* failed = std::get_if<FailedReply>(&reply)) {
    out.string("event", "failed").u64("id", failed->id).string("reason", failed->reason);
  } else {
    // As in encode_request, this branch takes the one kind left and throws for any other.
    out.string("event", "loaded").u64("id", std::get<LoadedReply>(reply).id);
  }
  out.end_object();
  return text;
}

void write_reply(const Reply& reply) {
  std::string line;
  try {
    // The line is built before the lock is taken, so an exception here can't leave stdout locked
    // or half a line written.
    line = encode_reply(reply);
  } catch (...) {
    return;  // nothing is written; the caller is not told
  }
  line += '\n';
  // Held across write and flush so that lines from several threads don't mix. The lock is
  // recursive, so the stdio calls inside can take it again.
  flockfile(stdout);
  // Errors (a closed pipe) are dropped: the worker keeps serving until its input ends.
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
  (void)std::fflush(stdout);
  // Clears the stream's error flag, so that a failed write doesn't mark the replies after it.
  std::clearerr(stdout);
  funlockfile(stdout);
}

std::optional<Reply> parse_reply(std::string_view line) {
  auto parsed = json::parse(line, 128);
  // Unreadable JSON and anything but an object end the same way, with no reply and no reason.
  if (!parsed || !parsed->object()) return std::nullopt;
  const json::Value& object = *parsed;
  // A member of the variant: absent, or its one value (twice makes the line unreadable).
  bool unreadable = false;
  const auto member = [&](std::string_view name) -> const json::Value* {
    const json::Lookup found = json::find(object, name);
    // Only members that are asked for are checked; a repeated unknown member goes unnoticed. The
    // flag stays set, and the branches don't have to test it.
    if (found.repeated) unreadable = true;
    return found.value;
  };
  const json::Value* event = member("event");
  if (!event || !event->string() || unreadable) return std::nullopt;
  const auto id = [&]() -> std::optional<std::uint64_t> {
    const json::Value* value = member("id");
    if (!value) return std::nullopt;
    // A negative, fractional or quoted id counts as no id.
    const auto* u = std::get_if<std::uint64_t>(&value->value);
    if (!u) return std::nullopt;
    return *u;
  };
  const auto text = [&](std::string_view name) -> std::optional<std::string> {
    const json::Value* value = member(name);
    if (!value || !value->string()) return std::nullopt;
    return *value->string();
  };
  const std::string& kind = *event->string();
  std::optional<Reply> reply;
  if (kind == "ready") {
    ReadyReply ready;
    const json::Value* gpu = member("gpu");
    // An absent and a null "gpu" both leave it unset, but another kind of value rejects the reply.
    if (gpu && !gpu->is_null()) {
      if (!gpu->string()) return std::nullopt;
      ready.gpu = *gpu->string();
    }
    // May be absent, which leaves the list empty; if present it must be a list of strings.
    if (const json::Value* gpus = member("gpus")) {
      auto list =
          read_list<std::string>(*gpus, [](const json::Value& v) { return read_string(v); });
      if (!list) return std::nullopt;
      ready.gpus = std::move(*list);
    }
    reply = std::move(ready);
  } else if (kind == "vectors") {
    const auto got_id = id();
    const json::Value* vectors = member("vectors");
    if (!got_id || !vectors) return std::nullopt;
    const auto component = [](const json::Value& v) -> std::expected<float, std::string> {
      // write_float sends NaN and infinities as null, and one of them fails the vector and with it
      // the whole reply.
      if (v.is_null()) return Failure("null");
      return read_f32(v);
    };
    const auto vector = [&](const json::Value& v) { return read_list<float>(v, component); };
    auto list = read_list<std::vector<float>>(*vectors, vector);
    if (!list) return std::nullopt;
    reply = VectorsReply{*got_id, std::move(*list)};
  } else if (kind == "piece") {
    const auto got_id = id();
    auto got_text = text("text");
    if (!got_id || !got_text) return std::nullopt;
    reply = PieceReply{*got_id, std::move(*got_text)};
  } else if (kind == "done") {
    const auto got_id = id();
    auto got_text = text("text");
    const json::Value* tokens = member("tokens");
    const json::Value* cancelled = member("cancelled");
    // All four members are required here, unlike in "ready". The boolean is checked now because it
    // is dereferenced below.
    if (!got_id || !got_text || !tokens || !cancelled || !cancelled->boolean()) return std::nullopt;
    // The limit keeps the count within 32 bits, so the cast below loses nothing.
    auto count = read_unsigned(*tokens, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!count) return std::nullopt;
    reply = DoneReply{*got_id, std::move(*got_text), static_cast<std::uint32_t>(*count),
                      *cancelled->boolean()};
  } else if (kind == "failed") {
    const auto got_id = id();
    auto reason = text("reason");
    if (!got_id || !reason) return std::nullopt;
    reply = FailedReply{*got_id, std::move(*reason)};
  } else if (kind == "loaded") {
    const auto got_id = id();
    if (!got_id) return std::nullopt;
    reply = LoadedReply{*got_id};
  }
  // Stands after the branches because each of them may still meet a repeated member.
  if (unreadable) return std::nullopt;
  // Still empty for an event with an unknown name.
  return reply;
}

}  // namespace envelark::ai
