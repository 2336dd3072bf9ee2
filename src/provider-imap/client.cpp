// Reading and writing IMAP on a stream, with literals and time limits.
#include "provider-imap/client.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>

#include "provider-imap/text.h"

namespace envelark::imap {

namespace {

// The most one read takes. The buffer is allocated once per client and reused, so a longer
// response simply takes several rounds of the loop in read_from_stream.
constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

ImapClient::ImapClient(std::unique_ptr<net::Stream> stream, ReaderLimits limits)
    : stream_(std::move(stream)), reader_(limits), chunk_(kChunk) {}

ImapClient::~ImapClient() { close(); }

void ImapClient::close() {
  if (stream_) stream_->close();
}

// Only these two kinds stick: once broken_ is set, a write or a read that needs the stream fails
// with it at once. Other kinds, such as refused input, pass through and leave the connection
// usable.
ClientError ImapClient::broken(ClientError failure) {
  // After a failed read or write the server's byte stream can't be trusted to line up again.
  if (failure.kind == ClientError::Kind::Failed || failure.kind == ClientError::Kind::Ended) {
    broken_ = failure;
  }
  return failure;
}

asio::awaitable<ClientResult<Response>> ImapClient::read_response(
    std::optional<net::Duration> limit) {
  // Held responses came off the stream before anything still in framed_, so they must go out first
  // to keep the server's order.
  if (!held_.empty()) {
    Response response = std::move(held_.front());
    held_.pop_front();
    co_return response;
  }
  co_return co_await read_from_stream(limit);
}

asio::awaitable<ClientResult<Response>> ImapClient::read_response_until(net::Duration silence,
                                                                        net::TimePoint end) {
  if (!held_.empty()) {
    Response response = std::move(held_.front());
    held_.pop_front();
    co_return response;
  }
  co_return co_await read_from_stream(silence, true, end);
}

asio::awaitable<ClientResult<std::optional<Response>>> ImapClient::read_response_within(
    net::Duration limit) {
  if (!held_.empty()) {
    Response response = std::move(held_.front());
    held_.pop_front();
    co_return std::optional<Response>(std::move(response));
  }
  auto response = co_await read_from_stream(limit, false);
  if (response) co_return std::optional<Response>(std::move(*response));
  // The code alone doesn't tell a quiet spell from a lost connection; a quiet spell leaves broken_
  // unset, and only then is "nothing yet" the answer.
  if (response.error().failure.code() == FailureCode::TimedOut && !broken_) {
    co_return std::optional<Response>();
  }
  co_return std::unexpected(response.error());
}

// Accepts exactly the tags write_command has given out. With next_tag_ at 4, "a3" passes, while
// "a4" is not sent yet and "a03" is refused for its leading zero, since it would otherwise read as
// 3.
bool ImapClient::was_sent(std::string_view tag) const {
  if (tag.size() < 2 || tag.front() != 'a' || tag[1] == '0') return false;
  const auto number = digits_value<std::uint64_t>(tag.substr(1));
  return number && *number < next_tag_;
}

void ImapClient::take_framed() {
  while (auto response = reader_.next()) {
    // The first response is exempt from the tag check, since it is the greeting and no command
    // precedes it.
    const bool greeting = !greeted_;
    greeted_ = true;
    // A completion for a tag not yet sent would be taken for the answer of the command that gets
    // the tag later. Only the bytes that came before it can still be trusted.
    if (!greeting && response->kind == Response::Kind::Tagged && !was_sent(response->tag)) {
      broken(ClientError::failed(FailureCode::Unreadable, std::string(kUnsentTag)));
      close();
      return;
    }
    framed_.push_back(std::move(*response));
  }
  // Skipping such an answer to its end to stay in step can take for ever.
  if (reader_.runaway()) give_up_answer(kAnswerTooLarge);
}

bool ImapClient::give_up_answer(std::string_view reason) {
  if (!reader_.cut_off(std::string(reason))) return false;
  broken(ClientError::failed(FailureCode::Unreadable, std::string(reason)));
  close();
  return true;
}

asio::awaitable<ClientResult<Response>> ImapClient::read_from_stream(
    std::optional<net::Duration> limit, bool quiet_is_failure, std::optional<net::TimePoint> end) {
  // With `end`, each arrival of bytes renews the limit, but never past `end`. For a limit of 30 s
  // and an end 50 s away, bytes at 10 s move the deadline to 40 s, and bytes at 25 s move it to 50
  // s, not 55 s.
  const auto limit_from = [&] {
    if (!limit) return net::TimePoint::max();
    const auto from_now = std::chrono::steady_clock::now() + *limit;
    return end ? std::min(from_now, *end) : from_now;
  };
  auto deadline = limit_from();
  while (true) {
    // What came before a failure is handed out first, in order.
    if (!framed_.empty()) {
      Response response = std::move(framed_.front());
      framed_.pop_front();
      co_return response;
    }
    if (broken_) co_return std::unexpected(*broken_);
    std::tuple<std::error_code, std::size_t> got;
    if (limit) {
      const auto remaining = deadline - std::chrono::steady_clock::now();
      std::optional<std::tuple<std::error_code, std::size_t>> read;
      // With no time left the read isn't started, and the empty `read` is handled as a time-out
      // below.
      if (remaining > net::Duration::zero()) {
        read = co_await net::with_timeout(stream_->read_some(asio::buffer(chunk_)), remaining);
      }
      if (!read) {
        // Bytes of a response begun stay in the reader, so a quiet spell loses nothing.
        auto quiet = ClientError::failed(FailureCode::TimedOut, std::string(kStoppedAnswering));
        if (!quiet_is_failure) co_return std::unexpected(quiet);
        co_return std::unexpected(broken(quiet));
      }
      got = *read;
    } else {
      got = co_await stream_->read_some(asio::buffer(chunk_));
    }
    const auto [ec, count] = got;
    // An orderly end of the stream gets a kind of its own, so that callers can tell it from a
    // transport failure.
    if (ec == asio::error::eof) {
      co_return std::unexpected(broken(ClientError::ended()));
    }
    if (ec == asio::error::operation_aborted && !quiet_is_failure) {
      // The caller gave up waiting; nothing was lost, as with a quiet spell.
      co_return std::unexpected(
          ClientError::failed(FailureCode::TimedOut, std::string(kStoppedAnswering)));
    }
    if (ec) {
      co_return std::unexpected(broken(ClientError::transport(ec)));
    }
    bytes_read_ += count;
    reader_.feed(std::string_view(chunk_.data(), count));
    take_framed();
    // Without `end` the deadline stays where the call set it, so a response trickling in over
    // several reads gets no extra time.
    if (end) deadline = limit_from();
  }
}

asio::awaitable<ClientResult<void>> ImapClient::write_bytes(std::string_view bytes) {
  if (const auto ec = co_await stream_->write_all(asio::buffer(bytes.data(), bytes.size()))) {
    co_return std::unexpected(broken(ClientError::transport(ec)));
  }
  co_return ClientResult<void>{};
}

asio::awaitable<ClientResult<void>> ImapClient::write_pieces(const Command& command,
                                                             std::string tag) {
  const auto& pieces = command.pieces();
  // For pieces `LOGIN "ann" {5}` and an empty one, under tag a7, this sends `a7 LOGIN "ann" {5}`
  // with a line end, waits for the continuation, sends the 5 bytes, then a bare line end that
  // completes the command.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Every piece ends a line: the command's last, or one announcing a literal.
    std::string text = (i == 0 ? tag + " " + pieces[i].text : pieces[i].text) + "\r\n";
    if (auto written = co_await write_bytes(text); !written) co_return written;
    if (!pieces[i].literal) break;
    while (true) {
      // Reads past held_ on purpose: read_response would hand back the responses this loop has
      // just put there, and the loop would never reach the continuation. The time limit comes from
      // write_command, around the whole write.
      auto response = co_await read_from_stream(std::nullopt);
      if (!response) co_return std::unexpected(response.error());
      if (response->kind == Response::Kind::Continuation) break;
      const bool ours = response->kind == Response::Kind::Tagged && response->tag == tag;
      held_.push_back(std::move(*response));
      if (ours) co_return ClientResult<void>{};  // refused before the literal: the command is over
    }
    if (auto written = co_await write_bytes(*pieces[i].literal); !written) co_return written;
  }
  co_return ClientResult<void>{};
}

asio::awaitable<ClientResult<std::string>> ImapClient::write_command(const Command& command,
                                                                     net::Duration limit) {
  // Checked before a tag is taken or a byte is written, so a refused command leaves the connection
  // as it was.
  if (command.invalid()) {
    co_return std::unexpected(
        ClientError::invalid_input(command.name() + ": " + *command.invalid()));
  }
  if (broken_) co_return std::unexpected(*broken_);
  // The number is counted before writing, because the server may complete the command while a
  // literal still waits, and was_sent must know the tag by then.
  std::string tag = "a" + std::to_string(next_tag_++);
  auto written = co_await net::with_timeout(write_pieces(command, tag), limit);
  if (!written) {
    // Part of the command may already be on the wire, and another command can't follow half a
    // line, so the time-out ends the use of the connection.
    co_return std::unexpected(
        broken(ClientError::failed(FailureCode::TimedOut, std::string(kStoppedAnswering))));
  }
  if (!*written) co_return std::unexpected(written->error());
  co_return tag;
}

asio::awaitable<ClientResult<void>> ImapClient::write_line(std::string_view line,
                                                           net::Duration limit) {
  // A line break would end the answer early and make the server read the rest as a line of its
  // own.
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    co_return std::unexpected(
        ClientError::invalid_input("a line break can't be sent inside an answer"));
  }
  if (broken_) co_return std::unexpected(*broken_);
  const std::string text = std::string(line) + "\r\n";
  auto written = co_await net::with_timeout(write_bytes(text), limit);
  if (!written) {
    co_return std::unexpected(
        broken(ClientError::failed(FailureCode::TimedOut, std::string(kStoppedAnswering))));
  }
  co_return *written;
}

}  // namespace envelark::imap
