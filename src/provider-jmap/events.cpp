// The push event stream: server-sent events (the HTML event-stream format) read from an open
// HTTP answer, state changes handed on, pings consumed.
#include <utility>

#include "provider-jmap/client.h"

namespace envelark::jmap {

namespace {

namespace json = core::json;

constexpr std::size_t kMaxEvent = 1024 * 1024;

// Reads the event-stream format line by line and hands over whole events.
class EventStream final : public JmapEventStream {
 public:
  explicit EventStream(std::unique_ptr<net::HttpBodyStream> body) : body_(std::move(body)) {}

  asio::awaitable<std::optional<ClientResult<JmapStateChange>>> next() override {
    for (;;) {
      if (finished_) co_return std::nullopt;
      if (auto event = take_event()) {
        if (event->type == "ping") continue;
        if (event->type != "state") continue;
        auto parsed = json::parse(event->data, 64);
        const json::Value* changed = parsed ? json::find(*parsed, "changed").value : nullptr;
        // One bad event says nothing of the next: the stream goes on.
        if (changed == nullptr || changed->object() == nullptr) continue;
        co_return ClientResult<JmapStateChange>(JmapStateChange{std::move(event->data)});
      }
      auto read = body_->next();
      auto piece = co_await std::move(read);
      if (!piece) {
        finished_ = true;
        co_return std::nullopt;
      }
      if (!*piece) {
        finished_ = true;
        co_return ClientResult<JmapStateChange>(std::unexpected(transport_failure(piece->error())));
      }
      buffer_ += **piece;
      // An event that never ends must not make the program hold its bytes without bound. The
      // stream's own bound on what waits unread says TooLarge too: which of the two is reached
      // first depends only on how fast the pieces are read.
      if (buffer_.size() + data_.size() > kMaxEvent) {
        finished_ = true;
        co_return ClientResult<JmapStateChange>(std::unexpected(
            JmapClientFailure{Failure(FailureCode::TooLarge, "an event is larger than 1 MiB")}));
      }
    }
  }

 private:
  struct Event {
    std::string type;
    std::string data;
  };

  // The next whole event of the buffer, if one is complete; the lines it took are dropped.
  std::optional<Event> take_event() {
    for (;;) {
      const auto end = buffer_.find_first_of("\r\n");
      if (end == std::string::npos) return std::nullopt;
      // A carriage return at the buffer's end may be half of a CR LF still on its way.
      if (buffer_[end] == '\r' && end + 1 == buffer_.size()) return std::nullopt;
      std::string line = buffer_.substr(0, end);
      const std::size_t skip = buffer_[end] == '\r' && buffer_[end + 1] == '\n' ? 2 : 1;
      buffer_.erase(0, end + skip);
      if (line.empty()) {
        if (!has_data_) {
          type_.clear();
          continue;
        }
        Event event{type_.empty() ? "message" : std::move(type_), std::move(data_)};
        if (!event.data.empty() && event.data.back() == '\n') event.data.pop_back();
        type_.clear();
        data_.clear();
        has_data_ = false;
        return event;
      }
      if (line.front() == ':') continue;  // a comment, which servers send to keep alive
      const auto colon = line.find(':');
      std::string field = line.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (field == "event") {
        type_ = std::move(value);
      } else if (field == "data") {
        data_ += value;
        data_ += '\n';
        has_data_ = true;
      }
      // "id" and "retry" are not used: every stream starts from the present.
    }
  }

  std::unique_ptr<net::HttpBodyStream> body_;
  std::string buffer_;
  std::string type_;
  std::string data_;
  bool has_data_ = false;
  bool finished_ = false;
};

}  // namespace

asio::awaitable<ClientResult<std::optional<std::unique_ptr<JmapEventStream>>>>
JmapClient::open_event_stream(std::vector<std::string> types, std::string closeafter, int ping) {
  using Result = ClientResult<std::optional<std::unique_ptr<JmapEventStream>>>;
  const auto current = session();
  if (!current || current->event_source_url.empty()) co_return Result(std::nullopt);
  std::string joined;
  for (const std::string& type : types) {
    if (!joined.empty()) joined += ',';
    joined += type;
  }
  const std::string url = expand_template(
      current->event_source_url,
      {{"types", joined}, {"closeafter", closeafter}, {"ping", std::to_string(ping)}});
  if (!may_carry_token(url)) {
    co_return Result(
        std::unexpected(transport_failure("the event source is not on " + trusted_host_)));
  }
  net::HttpRequest request{"GET", url, auth_headers(), {}};
  request.headers.push_back({"Accept", "text/event-stream"});
  net::HttpOptions options = http_options(options_.request_limit);
  options.max_body = 1024 * 1024;
  const net::HttpClient http(options);
  auto opening = http.open_stream(std::move(request), options_.stream_silence_limit);
  auto opened = co_await std::move(opening);
  if (!opened) co_return Result(std::unexpected(transport_failure(opened.error())));
  const net::HttpResponse& head = (*opened)->head();
  // No push in this server (Cyrus without WebSocket support answers so).
  if (head.status == 204) co_return Result(std::nullopt);
  if (head.status < 200 || head.status > 299) co_return Result(std::unexpected(refusal_of(head)));
  const std::string* type = head.header("content-type");
  if (type == nullptr || !type->starts_with("text/event-stream")) {
    co_return Result(std::unexpected(unreadable_reply("the event source is not an event stream")));
  }
  co_return Result(std::make_unique<EventStream>(std::move(*opened)));
}

}  // namespace envelark::jmap
