// One call from the page to a command: its name, its arguments (a JSON object, or raw bytes with
// request headers) and the readers that turn its arguments into values or refuse them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/json_tree.h"
#include "base/error.h"

namespace envelark::app {

class App;

// The refusal of a call before its body runs (a missing or malformed argument, a state that is
// not there yet). Its text goes to the page unchanged.
class CallRefused : public Error {
 public:
  explicit CallRefused(const std::string& text) : Error(text) {}
};

// A call whose payload is the request body itself.
struct RawBody {
  std::vector<std::byte> bytes;
  // Header names lower-cased; values as the page sent them.
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string> header(std::string_view name) const;
};

// Sends the pieces of a streaming command to the page's channel, in order. Any thread.
class Channel {
 public:
  virtual ~Channel() = default;
  // `piece_json` is one JSON value.
  virtual void send(std::string piece_json) = 0;
};

// Makes the channel object for a channel id found in the arguments.
using ChannelOpener = std::function<std::shared_ptr<Channel>(std::uint64_t id)>;

class Call {
 public:
  Call(std::string name, std::variant<Json, RawBody> payload, App* app = nullptr,
       ChannelOpener channels = {})
      : name_(std::move(name)),
        payload_(std::move(payload)),
        app_(app),
        channels_(std::move(channels)) {}

  const std::string& name() const { return name_; }
  App& app() const { return *app_; }
  const RawBody* raw() const { return std::get_if<RawBody>(&payload_); }

  // The value under `key`, or null when the key is absent. Refused when the payload is raw
  // bytes, when it is not an object, or when the key is given twice.
  const Json* find(std::string_view key) const;
  std::shared_ptr<Channel> open_channel(std::uint64_t id) const;

  // The text of an argument error for `key`.
  [[noreturn]] void refuse(std::string_view key, std::string_view message) const;

 private:
  std::string name_;
  std::variant<Json, RawBody> payload_;
  App* app_;
  ChannelOpener channels_;
};

std::int64_t read_integer_argument(const Call& call, std::string_view key);
std::optional<std::int64_t> read_optional_integer_argument(const Call& call, std::string_view key);
// A non-negative integer up to 2^64-1 (the AI cancel token).
std::uint64_t read_count_argument(const Call& call, std::string_view key);
bool read_flag_argument(const Call& call, std::string_view key);
std::string read_text_argument(const Call& call, std::string_view key);
std::optional<std::string> read_optional_text_argument(const Call& call, std::string_view key);
// The page's streaming channel handle, {"channel": id}.
std::shared_ptr<Channel> read_channel_argument(const Call& call, std::string_view key);

// A record read by `reader`, which throws JsonReadError; its complaint becomes the argument
// error. A missing key is refused as a missing field.
template <class Reader>
auto read_record_argument(const Call& call, std::string_view key, Reader&& reader)
    -> decltype(reader(std::declval<const Json&>())) {
  const Json* value = call.find(key);
  if (!value) call.refuse(key, "missing field `" + std::string(key) + "`");
  try {
    return reader(*value);
  } catch (const JsonReadError& error) {
    call.refuse(key, error.what());
  }
}

}  // namespace envelark::app
