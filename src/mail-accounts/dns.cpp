// DNS look-ups: c-ares sends the query, libresolv's parser reads every record of the raw answer.
#include "mail-accounts/dns.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>
#include <resolv.h>

#include <array>
#include <chrono>
#include <memory>

#include "mail-core/unicode.h"
#include "mail-safety/domains.h"
#include "net/tls.h"

namespace envelark::accounts {

namespace {

struct ChannelCleanup {
  void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelCleanup>;

using Answer = std::optional<std::vector<DnsRecord>>;

void start_ares() {
  static const int started = ares_library_init(ARES_LIB_INIT_ALL);
  static_cast<void>(started);
}

// The name to send: ASCII-compatible labels, one trailing dot. None for what isn't a DNS name.
std::optional<std::string> absolute_query_name(std::string_view name) {
  std::optional<std::string> ascii = safety::domain_to_ascii(name);
  if (!ascii || !net::is_dns_name(*ascii)) return std::nullopt;
  if (ascii->back() != '.') ascii->push_back('.');
  return ascii;
}

// A name as the records carry it: without trailing dots, ASCII-compatible labels decoded when
// they decode cleanly.
std::string host_name_text(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  const std::string lower = core::ascii_lower(text);
  if (lower.starts_with("xn--") || lower.find(".xn--") != std::string::npos) {
    safety::UnicodeName decoded = safety::domain_to_unicode_checked(text);
    if (!decoded.error) return decoded.text;
  }
  return text;
}

// A compressed name inside the answer, or none when it can't be read.
std::optional<std::string> read_name(const ns_msg& message, const unsigned char* at) {
  std::array<char, NS_MAXDNAME> buffer{};
  if (ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), at, buffer.data(),
                         buffer.size()) < 0) {
    return std::nullopt;
  }
  return host_name_text(buffer.data());
}

// One record of the answer section: a DnsRecord, nothing for another type (true), or false
// when the record can't be read.
bool read_record(const ns_msg& message, const ns_rr& rr, std::vector<DnsRecord>& out) {
  const unsigned char* data = ns_rr_rdata(rr);
  const std::size_t length = ns_rr_rdlen(rr);
  switch (ns_rr_type(rr)) {
    case ns_t_txt: {
      std::string bytes;
      for (std::size_t at = 0; at < length;) {
        const std::size_t piece = data[at++];
        if (piece > length - at) return false;
        bytes.append(reinterpret_cast<const char*>(data + at), piece);
        at += piece;
      }
      out.emplace_back(TxtRecord{core::repair_utf8(bytes)});
      return true;
    }
    case ns_t_mx: {
      if (length < 3) return false;
      std::optional<std::string> exchange = read_name(message, data + 2);
      if (!exchange) return false;
      out.emplace_back(MxRecord{static_cast<std::uint16_t>(ns_get16(data)), std::move(*exchange)});
      return true;
    }
    case ns_t_srv: {
      if (length < 7) return false;
      std::optional<std::string> target = read_name(message, data + 6);
      if (!target) return false;
      out.emplace_back(SrvRecord{static_cast<std::uint16_t>(ns_get16(data)),
                                 static_cast<std::uint16_t>(ns_get16(data + 2)),
                                 static_cast<std::uint16_t>(ns_get16(data + 4)),
                                 std::move(*target)});
      return true;
    }
    default: return true;
  }
}

Answer read_answer(const unsigned char* bytes, int length) {
  ns_msg message{};
  if (ns_initparse(bytes, length, &message) != 0) return std::nullopt;
  std::vector<DnsRecord> records;
  const int count = ns_msg_count(message, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr{};
    if (ns_parserr(&message, ns_s_an, i, &rr) != 0) return std::nullopt;
    if (!read_record(message, rr, records)) return std::nullopt;
  }
  return records;
}

struct Query {
  bool done = false;
  Answer answer;
};

void on_answer(void* user, int status, int, unsigned char* bytes, int length) {
  auto& query = *static_cast<Query*>(user);
  query.done = true;
  if (status == ARES_SUCCESS) {
    query.answer = read_answer(bytes, length);
  } else if (status == ARES_ENOTFOUND || status == ARES_ENODATA) {
    // No such name, or no record of the type: a negative answer, not a failure.
    query.answer.emplace();
  }
}

std::string server_text(const DnsConfig::Server& server) {
  const bool ipv6 = server.address.find(':') != std::string::npos;
  return (ipv6 ? "[" + server.address + "]" : server.address) + ":" + std::to_string(server.port);
}

// Drives the channel's sockets and timers on this thread until the query has ended.
void run_until_done(ares_channel channel, const Query& query) {
  while (!query.done) {
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
    const int mask = ares_getsock(channel, sockets.data(), ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> polled;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      if (events != 0) polled.push_back({sockets[i], events, 0});
    }
    timeval limit{};
    if (ares_timeout(channel, nullptr, &limit) == nullptr) {
      // Nothing is pending, yet no answer came: let c-ares finish the query on its own terms.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      if (!query.done) return;
      continue;
    }
    const int wait_ms = static_cast<int>(limit.tv_sec * 1000 + limit.tv_usec / 1000) + 1;
    const int ready = ::poll(polled.data(), polled.size(), wait_ms);
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      continue;
    }
    for (const pollfd& p : polled) {
      const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (p.revents & POLLOUT) != 0;
      if (!readable && !writable) continue;
      ares_process_fd(channel, readable ? p.fd : ARES_SOCKET_BAD,
                      writable ? p.fd : ARES_SOCKET_BAD);
    }
  }
}

}  // namespace

std::optional<std::vector<DnsRecord>> dns_lookup_blocking(std::string_view name, DnsKind kind,
                                                          const DnsConfig& config) {
  const std::optional<std::string> query_name = absolute_query_name(name);
  if (!query_name) return std::nullopt;
  start_ares();

  // Declared before the channel: destroying a channel ends a pending query through its callback.
  Query query;
  // The system's configuration is read again for every channel; the 5-second time-out per
  // query and two tries bound a look-up whatever that configuration says.
  ares_options options{};
  options.timeout = 5000;
  options.tries = 2;
  ares_channel raw = nullptr;
  if (ares_init_options(&raw, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS) {
    if (raw != nullptr) ares_destroy(raw);
    return std::nullopt;
  }
  Channel channel(raw);
  if (config.server && ares_set_servers_ports_csv(
                           channel.get(), server_text(*config.server).c_str()) != ARES_SUCCESS) {
    return std::nullopt;
  }

  int type = ns_t_txt;
  if (kind == DnsKind::Mx) type = ns_t_mx;
  if (kind == DnsKind::Srv) type = ns_t_srv;
  // A single query with no search list applied: the name is already absolute.
  ares_query(channel.get(), query_name->c_str(), ns_c_in, type, on_answer, &query);
  run_until_done(channel.get(), query);
  if (!query.done) return std::nullopt;
  return std::move(query.answer);
}

}  // namespace envelark::accounts
