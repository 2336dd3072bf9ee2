// Reading command arguments, with the argument error's wording.
#include "app/call.h"

#include <fmt/format.h>

namespace envelark::app {

// The argument readers share one path: Call::find looks the key up in the payload, a converter
// turns the JSON value into a C++ type, and a failure on the way ends in Call::refuse, which
// throws with the key and the command's name. Required readers go through read_record_argument,
// while optional ones also accept an absent key or null.
std::optional<std::string> RawBody::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The comparison is exact, so ask with the lower-case name; of repeated headers the first one
    // counts.
    if (key == name) return value;
  }
  return std::nullopt;
}

void Call::refuse(std::string_view key, std::string_view message) const {
  throw CallRefused(fmt::format("invalid args `{}` for command `{}`: {}", key, name_, message));
}

const Json* Call::find(std::string_view key) const {
  if (std::holds_alternative<RawBody>(payload_))
    refuse(key, fmt::format("expected a value for key `{}`, but the call carried raw bytes", key));
  const Json& json = std::get<Json>(payload_);
  if (!json.object()) refuse(key, "invalid type: " + describe_found(json) + ", expected a map");
  core::json::Lookup found = core::json::find(json, key);
  if (found.repeated) refuse(key, fmt::format("duplicate field `{}`", key));
  return found.value;
}

std::shared_ptr<Channel> Call::open_channel(std::uint64_t id) const {
  // A call built without a channel opener gets null here, which read_channel_argument turns into a
  // refusal.
  return channels_ ? channels_(id) : nullptr;
}

namespace {

template <class F>
auto read_required(const Call& call, std::string_view key, F&& convert) {
  return read_record_argument(call, key, convert);
}

template <class F>
auto read_optional(const Call& call, std::string_view key, F&& convert)
    -> std::optional<decltype(convert(std::declval<const Json&>()))> {
  const Json* value = call.find(key);
  // Absent and null both mean no value, so {"id":null} gives nullopt here, while a required
  // integer refuses that null as a wrong type.
  if (!value || value->is_null()) return std::nullopt;
  try {
    return convert(*value);
  } catch (const JsonReadError& error) {
    call.refuse(key, error.what());
  }
}

}  // namespace

std::int64_t read_integer_argument(const Call& call, std::string_view key) {
  return read_required(call, key, json_to_i64);
}

std::optional<std::int64_t> read_optional_integer_argument(const Call& call, std::string_view key) {
  return read_optional(call, key, json_to_i64);
}

std::uint64_t read_count_argument(const Call& call, std::string_view key) {
  return read_required(call, key, json_to_u64);
}

bool read_flag_argument(const Call& call, std::string_view key) {
  return read_required(call, key, json_to_bool);
}

std::string read_text_argument(const Call& call, std::string_view key) {
  return read_required(call, key, json_to_string);
}

std::optional<std::string> read_optional_text_argument(const Call& call, std::string_view key) {
  return read_optional(call, key, json_to_string);
}

std::shared_ptr<Channel> read_channel_argument(const Call& call, std::string_view key) {
  // The id is read first, 7 from {"channel":7}, and only then looked up, so a malformed handle is
  // refused with the reader's own complaint and an unknown id as not open.
  std::uint64_t id = read_required(call, key, [](const Json& value) {
    std::uint64_t channel = 0;
    read_struct(value, "struct Channel",
                {{"channel", [&](const Json& v) { channel = json_to_u64(v); }}});
    return channel;
  });
  std::shared_ptr<Channel> channel = call.open_channel(id);
  if (!channel) call.refuse(key, "the channel is not open");
  return channel;
}

}  // namespace envelark::app
