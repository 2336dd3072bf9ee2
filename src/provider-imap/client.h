// The IMAP client on one connection: tagged commands out, whole responses in. Internal to the
// provider; it pulls in Asio.
#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/stream.h"
#include "provider-imap/command.h"
#include "provider-imap/errors.h"
#include "provider-imap/response.h"

namespace envelark::imap {

template <class T>
using ClientResult = std::expected<T, ClientError>;

class ImapClient {
 public:
  explicit ImapClient(std::unique_ptr<net::Stream> stream, ReaderLimits limits = {});
  ~ImapClient();

  // Writes the command under a fresh tag and returns the tag. Before each literal it waits for
  // the server's go-ahead; responses that arrive meanwhile are kept for read_response, and a
  // completion of this command instead of the go-ahead ends the writing early. The whole write
  // is bounded by `limit` (TimedOut).
  asio::awaitable<ClientResult<std::string>> write_command(const Command& command,
                                                           net::Duration limit);
  // Writes one line of text (an answer to a continuation request) with its line end.
  asio::awaitable<ClientResult<void>> write_line(std::string_view line, net::Duration limit);
  // The next response within `limit`, or without a limit when none is given. The end of the
  // stream is the failure kind Closed.
  asio::awaitable<ClientResult<Response>> read_response(std::optional<net::Duration> limit);
  // The next response while the server never pauses for `silence` or longer, and no later than
  // `end` (both TimedOut): a large answer that keeps coming is waited for as long as its
  // command may take.
  asio::awaitable<ClientResult<Response>> read_response_until(net::Duration silence,
                                                              net::TimePoint end);
  // The next response within `limit`, or none when the limit passes first; unlike a time-out of
  // read_response, a quiet spell leaves the connection usable (the IDLE watcher waits so).
  asio::awaitable<ClientResult<std::optional<Response>>> read_response_within(net::Duration limit);

  // Drops the connection without a goodbye.
  void close();
  // Drops the connection in the middle of the answer under way, which its command can't wait
  // for any longer (it ran past its size limit by more than the limit again, or past its
  // command's time for it), the failure saying `reason`; false when no answer was under way.
  bool give_up_answer(std::string_view reason);
  // The stream underneath (for tests of its socket).
  net::Stream& stream() { return *stream_; }

  // The limits of the responses that begin from now on.
  void set_limits(ReaderLimits limits) { reader_.set_limits(limits); }
  // Every byte received on the connection so far.
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  // Without `end` the limit runs from the call; with it, from the last bytes received.
  asio::awaitable<ClientResult<Response>> read_from_stream(
      std::optional<net::Duration> limit, bool quiet_is_failure = true,
      std::optional<net::TimePoint> end = std::nullopt);
  asio::awaitable<ClientResult<void>> write_pieces(const Command& command, std::string tag);
  asio::awaitable<ClientResult<void>> write_bytes(std::string_view bytes);
  ClientError broken(ClientError failure);
  // Moves what the reader framed to `framed_`, judging each response by what was sent so far.
  void take_framed();
  bool was_sent(std::string_view tag) const;

  std::unique_ptr<net::Stream> stream_;
  ResponseReader reader_;
  std::deque<Response> framed_;  // read and judged, in order, not yet handed out
  std::deque<Response> held_;    // handed out while a command waited to go on, kept for later
  std::vector<char> chunk_;
  std::uint64_t next_tag_ = 1;
  std::uint64_t bytes_read_ = 0;
  bool greeted_ = false;  // the first response, the greeting, is framed
  std::optional<ClientError> broken_;
};

}  // namespace envelark::imap
