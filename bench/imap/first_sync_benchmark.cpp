// Benchmark: the first sync of a 10,000-message inbox from a local Dovecot (listing in pages of
// 200, fetching and converting every message), in messages per second, and mbsync fetching the
// same mailbox into a Maildir in the same run. Prints both and their ratio; it never fails on
// a time.
//
// Usage: imap_first_sync_benchmark [messages]
#include <sys/resource.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "peers.h"
#include "provider-imap/session.h"
#include "provider-imap/test_support.h"

namespace {

using namespace envelark;
using Clock = std::chrono::steady_clock;

// Joins `count` random words, with a full stop and CRLF before every 14th one after the first, so
// 15 words give a line of 14 and a line of one. The result ends in ".\r\n" even for a count of 0,
// and the callers rely on that to end a header or start a MIME boundary on its own line.
std::string words(std::mt19937_64& random, std::size_t count) {
  static const char* kWords[] = {"meeting", "report",  "lunch",  "project", "update", "invoice",
                                 "weekend", "numbers", "thanks", "draft",   "review", "plan",
                                 "café",    "quarter", "team",   "notes",   "budget", "hello"};
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += (i % 14 == 0) ? ".\r\n" : " ";
    text += kWords[random() % std::size(kWords)];
  }
  return text + ".\r\n";
}

// Makes base64 text that stands for about `bytes` decoded bytes. It writes whole lines only, so
// the length is rounded up: 100 bytes need 133 characters and get two lines of 76. A line of 76
// characters decodes to 57 bytes exactly, so no "=" padding is needed.
std::string base64_lines(std::mt19937_64& random, std::size_t bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t at = 0; at < bytes * 4 / 3; at += 76) {
    for (int i = 0; i < 76; ++i) text += kAlphabet[random() % 64];
    text += "\r\n";
  }
  return text;
}

// A mailbox's mix: mostly plain mail, newsletters with an HTML alternative, some attachments.
std::string generated_message(std::mt19937_64& random, int n) {
  const std::string id = std::to_string(n);
  // The four subject words stay under the 14 at which words() breaks a line, and its closing CRLF
  // ends the Subject header, so "Date:" can follow directly. Sender addresses repeat after 300
  // messages, while names, subjects and Message-IDs carry the message's own number.
  std::string head = "From: Sender " + id + " <sender" + std::to_string(n % 300) +
                     "@example.org>\r\nTo: alice@example.org\r\nSubject: Message " + id + " " +
                     words(random, 4) + "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\nMessage-ID: <m" +
                     id + "@example.org>\r\nMIME-Version: 1.0\r\n";
  // Ten equally likely values set the mix: 0 to 5 give plain mail (60%), 6 to 8 a newsletter
  // (30%), and 9 a message with an attachment (10%).
  const auto kind = random() % 10;
  if (kind < 6) {
    return head + "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
           words(random, 40 + random() % 400);
  }
  if (kind < 9) {
    // The same 100 to 699 words go into both alternatives, so the two parts carry the same
    // content. The text's final CRLF puts "--alt" at the start of a line, where a boundary has to
    // be.
    const std::string text = words(random, 100 + random() % 600);
    return head + "List-Unsubscribe: <https://example.org/u/" + id +
           ">\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
           text + "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>" + text +
           "</p><a href=\"https://example.org/read/" + id +
           "\">Read</a></body></html>\r\n--alt--\r\n";
  }
  // The attachment stands for 20,000 to 219,999 bytes, which is about 27 to 293 KB once encoded.
  // These few messages therefore carry much of the mailbox's volume.
  return head +
         "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
         words(random, 60) +
         "--mix\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         base64_lines(random, 20'000 + random() % 200'000) + "--mix--\r\n";
}

// CPU time this process has used, so that the client's own share of the first sync shows.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // User and system time are added field by field, and the microseconds may pass one second
  // without harm: 1.9 s user and 0.3 s system give 1 + 1,200,000 / 1e6 = 2.2.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Wall time from a steady clock, so a change of the system time during a run can't distort it.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::stoi(argv[1]) : 10'000;
  peers::Dovecot dovecot;
  // The fixed seed gives repeated runs of one build the same mailbox, so their times can be
  // compared.
  std::mt19937_64 random(20241215);
  std::vector<std::string> messages;
  messages.reserve(static_cast<std::size_t>(count));
  for (int n = 1; n <= count; ++n) messages.push_back(generated_message(random, n));
  dovecot.deliver("alice", "INBOX", messages);
  // Both clients get their mail from the server, so the generated texts can be released before the
  // timing starts.
  messages.clear();
  // Let the server number the new files and read them once, so that neither client pays for
  // the server's first look at the mailbox.
  if (dovecot.doveadm({"fetch", "-u", "alice", "uid text", "mailbox", "INBOX"}) != 0) {
    std::fprintf(stderr, "doveadm couldn't read the mailbox\n");
    return 1;
  }

  asio::io_context io;
  auto provider =
      imap::new_imap_provider_password(dovecot.imap_address(), "smtps://localhost", "alice");
  // The clock starts before the session is opened, so sign-in counts towards our time, just as
  // mbsync's start and sign-in count towards its own.
  const auto ours_start = Clock::now();
  const double cpu_start = cpu_seconds();
  auto session = imap::run_until_done(io, imap::open_imap_session(provider, "secret"));
  if (!session) {
    std::fprintf(stderr, "sign-in failed: %s\n", session.error().text().c_str());
    return 1;
  }
  std::size_t converted = 0;
  std::optional<std::string> after;
  // Each round lists up to 200 references after the last one seen and fetches them. Only an empty
  // page ends the loop, not a short one: 10,000 messages in full pages take 50 rounds and one more
  // listing that comes back empty.
  while (true) {
    auto refs = imap::run_until_done(io, (*session)->list_message_refs(after, 200));
    if (!refs) {
      std::fprintf(stderr, "listing failed: %s\n", refs.error().text().c_str());
      return 1;
    }
    if (refs->empty()) break;
    auto fetched = imap::run_until_done(io, (*session)->fetch_messages(*refs));
    if (!fetched) {
      std::fprintf(stderr, "fetching failed: %s\n", fetched.error().text().c_str());
      return 1;
    }
    // Counts the messages that came back, not the references asked for, so the rate rests on what
    // was really fetched.
    converted += fetched->size();
    // The last reference of this page is where the next listing continues; without this step the
    // first page would be listed again and again. The check for an empty page above makes back()
    // valid.
    after = refs->back();
  }
  // Both clocks are read before any of the mbsync setup, so none of that work is charged to our
  // side.
  const double ours = seconds_since(ours_start);
  const double ours_cpu = cpu_seconds() - cpu_start;

  peers::TempDir work("envelark-mbsync");
  const std::string config = work.path() + "/mbsyncrc";
  std::filesystem::create_directories(work.path() + "/mail");
  // No fsync per message: both sides measure fetching, not the disk's flush time.
  std::ofstream(config) << "FSync no\n\nIMAPAccount bench\nHost 127.0.0.1\nPort "
                        << dovecot.plain_port()
                        << "\nUser alice\nPass secret\nSSLType None\nAuthMechs LOGIN\n\n"
                           "IMAPStore remote\nAccount bench\n\n"
                           "MaildirStore local\nPath "
                        << work.path() << "/mail/\nInbox " << work.path()
                        << "/mail/INBOX\n\n"
                           "Channel inbox\nFar :remote:INBOX\nNear :local:INBOX\nCreate Near\n"
                           "Sync Pull\nSyncState *\n";
  const auto theirs_start = Clock::now();
  // The stream that wrote the configuration was a temporary, closed at the end of its statement,
  // so mbsync finds the complete file here.
  const int status = peers::run_command({"mbsync", "-c", config, "-q", "inbox"});
  const double theirs = seconds_since(theirs_start);
  std::size_t copied = 0;
  // A Maildir keeps messages in both "cur" and "new", so both are counted. A directory that
  // doesn't exist is skipped, because directory_iterator would throw on it.
  for (const char* sub : {"/mail/INBOX/cur", "/mail/INBOX/new"}) {
    const std::string dir = work.path() + sub;
    if (!std::filesystem::exists(dir)) continue;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++copied;
  }

  const double ours_rate = static_cast<double>(converted) / ours;
  std::printf(
      "envelark first sync: %zu messages in %.2f s, %.0f messages/s (fetch + conversion; %.2f s "
      "of it on the client's CPU)\n",
      converted, ours, ours_rate, ours_cpu);
  // When mbsync fails, only the comparison is dropped: our own figures are already printed, and
  // the exit status stays 0.
  if (status != 0) {
    std::printf("mbsync failed with status %d\n", status);
    return 0;
  }
  const double theirs_rate = static_cast<double>(copied) / theirs;
  std::printf("mbsync into a Maildir: %zu messages in %.2f s, %.0f messages/s\n", copied, theirs,
              theirs_rate);
  // Above 1 means envelark was faster: 2,000 messages/s against 1,000 prints 2.00.
  std::printf("ratio envelark / mbsync: %.2f\n", ours_rate / theirs_rate);
  return 0;
}
