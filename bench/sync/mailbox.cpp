// The generated mailbox.
#include "mailbox.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <string_view>

namespace envelark::bench {

namespace {

// Frequent words first, so that a skewed pick gives a text with a real word mix.
constexpr std::array<std::string_view, 64> kWords{
    "the",     "to",      "and",     "of",       "a",        "in",       "for",     "is",
    "on",      "that",    "you",     "with",     "this",     "be",       "we",      "your",
    "at",      "are",     "it",      "have",     "from",     "or",       "will",    "can",
    "please",  "thanks",  "meeting", "project",  "update",   "team",     "week",    "next",
    "order",   "account", "report",  "review",   "attached", "today",    "invoice", "payment",
    "details", "draft",   "budget",  "quarter",  "release",  "feedback", "support", "ticket",
    "office",  "travel",  "hotel",   "delivery", "package",  "tracking", "offer",   "event",
    "agenda",  "notes",   "summary", "proposal", "café",     "Zürich",   "naïve",   "東京"};
constexpr std::array<std::string_view, 16> kFirst{"Ann",   "Bob",  "Chloé", "David", "Eva", "Farid",
                                                  "Grace", "Hiro", "Ines",  "Jonas", "Kim", "Lena",
                                                  "Mateo", "Nora", "Omar",  "Priya"};
constexpr std::array<std::string_view, 8> kLast{"Smith", "García", "Müller", "Nguyen",
                                                "Rossi", "Tanaka", "Okafor", "Dubois"};
constexpr std::array<std::string_view, 8> kDomains{
    "example.org",  "company.example", "university.example", "startup.example",
    "mail.example", "bigcorp.example", "shop.example",       "news.example"};
constexpr std::array<std::string_view, 5> kFiles{"report.pdf", "photo.jpg", "slides.pptx",
                                                 "archive.zip", "scan.pdf"};
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::size_t kPrefix = 393'216;  // what a first sync fetches of one message
constexpr int kSenders = 3000;

// Appends to a string the caller owns and borrows the caller's generator, which must outlive it.
// Adding, dropping or reordering a draw changes all text generated afterwards.
class Writer {
 public:
  explicit Writer(std::mt19937_64& random) : random_(random) {}

  // Gives 0 to n - 1; n must not be zero.
  std::uint64_t below(std::uint64_t n) { return random_() % n; }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }

  // With 64 words, index 0 wins with chance 127/4096 (about 3%) and index 63 with 1/4096. Taking
  // the minimum also makes the evaluation order of the two draws irrelevant.
  std::string_view word() {
    // Two draws, the smaller kept: low indexes (frequent words) come more often.
    return kWords[std::min(below(kWords.size()), below(kWords.size()))];
  }

  // Lines of words up to about `bytes`, each line ended with CRLF.
  void text(std::string& out, std::size_t bytes) {
    // Measured from the current length, since `out` may already hold headers or earlier parts.
    const std::size_t end = out.size() + bytes;
    std::size_t line = 0;
    while (out.size() < end) {
      const std::string_view w = word();
      out += w;
      line += w.size() + 1;
      // Tested after the word is added, so a line can pass 70: at most 79 bytes before its CRLF,
      // as the longest word has 8.
      if (line > 70) {
        out += ".\r\n";
        line = 0;
      } else {
        out += ' ';
      }
    }
    // Ends the last line even when the loop stopped in the middle of it, so that a boundary
    // appended next starts on a line of its own.
    out += "\r\n";
  }

  // Paragraphs, links and a table, as a newsletter writes them, up to about `bytes`.
  void html(std::string& out, std::size_t bytes, int n) {
    // The opening markup counts towards the target, but rows are added whole and the closing tags
    // come on top, so the result can overshoot by about a row.
    const std::size_t end = out.size() + bytes;
    out +=
        "<!DOCTYPE html>\r\n<html><head><style>p{margin:0 0 1em}.btn{color:#fff}</style>"
        "</head><body>\r\n<table width=\"600\" style=\"font-family:sans-serif\">\r\n";
    int row = 0;
    while (out.size() < end) {
      out += "<tr><td><p style=\"color:#333\">";
      text(out, 300 + below(500));
      out += "</p><a href=\"https://news.example/r/" + std::to_string(n) + "/" +
             std::to_string(row) + "?utm_source=mail\">Read more</a>";
      if (row % 4 == 0) {
        out += "<img src=\"https://cdn.news.example/i/" + std::to_string(row) +
               ".png\" width=\"560\" alt=\"\">";
      }
      out += "</td></tr>\r\n";
      ++row;
    }
    out +=
        "</table><p><a href=\"https://news.example/unsubscribe\">Unsubscribe</a></p>"
        "</body></html>\r\n";
  }

  // Writes whole lines of 76 characters, 19 groups of four, so the data needs no "=" padding. It
  // overshoots by less than one line.
  void base64(std::string& out, std::size_t bytes) {
    const std::size_t end = out.size() + bytes;
    while (out.size() < end) {
      std::uint64_t bits = random_();
      for (int i = 0; i < 76; ++i) {
        // One 64-bit draw holds ten 6-bit values; without the refill the later characters would
        // all be "A".
        if (i % 10 == 0) bits = random_();
        out += kBase64[bits & 63];
        bits >>= 6;
      }
      out += "\r\n";
    }
  }

 private:
  std::mt19937_64& random_;
};

std::string sender_address(int sender) {
  return std::string(kFirst[sender % kFirst.size()]) + "." + std::to_string(sender) + "@" +
         std::string(kDomains[sender % kDomains.size()]);
}

// The last name moves on once all 16 first names are used, so full names repeat every 128 senders:
// 17 and 145 are both "Bob García".
std::string sender_name(int sender) {
  return std::string(kFirst[sender % kFirst.size()]) + " " +
         std::string(kLast[(sender / 16) % kLast.size()]);
}

}  // namespace

// `n` fixes the date, the ids and the boundaries; the rest comes from the shared generator, so a
// message also depends on the calls made before it.
std::string MailboxGenerator::next(int n) {
  Writer w(random_);
  // Sizes as a real mailbox has them: mostly a few KB, a long tail, and large attachments.
  const double draw = std::uniform_real_distribution<double>(0, 1)(random_);
  // One draw decides both flags, so a large message is always an attached one too: 0.02 sets both,
  // 0.05 only `attached`.
  const bool large = draw < 0.03;
  const bool attached = draw < 0.10;
  std::size_t size = 0;
  if (large) {
    // At least 423,216 bytes, so a large message always exceeds the prefix.
    size = kPrefix + 30'000 + w.below(450'000);
  } else if (attached) {
    size = 20'000 + w.below(280'000);
  } else {
    // The median of the factor is 1, giving a typical size of 6,600 bytes; one standard deviation
    // up gives about 15,400.
    const double lognormal = std::exp(std::normal_distribution<double>(0, 0.9)(random_));
    size = std::min<std::size_t>(300'000, static_cast<std::size_t>(6'000 * lognormal) + 600);
  }

  // Senders: a few frequent correspondents, many occasional ones.
  const int sender = static_cast<int>(std::min(w.below(kSenders), w.below(kSenders)));
  const bool newsletter = !attached && w.chance(0.4);
  const std::string from = sender_address(sender);
  const std::string id = std::to_string(n);
  std::string m;
  m.reserve(size + 2048);
  m += "Return-Path: <" + from + ">\r\n";
  if (w.chance(0.8)) {
    m += "Authentication-Results: mx.example.org; dkim=pass header.d=" +
         from.substr(from.find('@') + 1) + "; spf=pass smtp.mailfrom=" + from + "; dmarc=pass\r\n";
  }
  m += "From: \"" + sender_name(sender) + "\" <" + from + ">\r\n";
  m += "To: Alice <alice@example.org>\r\n";
  if (w.chance(0.2)) m += "Cc: " + sender_address(static_cast<int>(w.below(kSenders))) + "\r\n";
  if (newsletter && w.chance(0.3)) m += "Reply-To: <reply@list.example>\r\n";
  m += "Subject: ";
  if (!newsletter && n > 5 && w.chance(0.3)) m += "Re: ";
  for (int i = 0; i < 5; ++i) m += std::string(w.word()) + (i < 4 ? " " : "");
  m += " " + id + "\r\n";
  // A day of mail every 80 messages, oldest first.
  const std::int64_t when = 1'600'000'000 + static_cast<std::int64_t>(n) * 1080;
  const std::time_t seconds = static_cast<std::time_t>(when);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char date[64];
  // The literal +0000 is right because gmtime_r fills `parts` in UTC. Day and month names follow
  // the C locale in force.
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &parts);
  m += std::string("Date: ") + date + "\r\n";
  m += "Message-ID: <m" + id + "@" + from.substr(from.find('@') + 1) + ">\r\n";
  // The parent is one to five messages back, so n > 5 keeps its number at 1 or more: n = 6 gives 1
  // to 5.
  if (!newsletter && n > 5 && w.chance(0.3)) {
    const std::string parent = "<m" + std::to_string(n - 1 - static_cast<int>(w.below(5))) + "@" +
                               from.substr(from.find('@') + 1) + ">";
    m += "In-Reply-To: " + parent + "\r\nReferences: " + parent + "\r\n";
  }
  if (newsletter) {
    m += "List-Id: <news" + std::to_string(sender % 40) + ".list.example>\r\n";
    m += "List-Unsubscribe: <https://news.example/u/" + id + ">\r\n";
  }
  m += "MIME-Version: 1.0\r\n";
  // What the headers so far leave of the target. The test comes first because an unsigned
  // subtraction below zero would wrap to a huge length.
  const std::size_t body = size > m.size() ? size - m.size() : 200;

  if (attached) {
    m += "Content-Type: multipart/mixed; boundary=\"mix-" + id + "\"\r\n\r\n--mix-" + id +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    w.text(m, 400 + w.below(2000));
    const auto file = kFiles[w.below(kFiles.size())];
    m += "--mix-" + id + "\r\nContent-Type: application/octet-stream; name=\"" + std::string(file) +
         "\"\r\nContent-Disposition: attachment; filename=\"" + std::string(file) +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    // Measured again after the text part, so that the attachment fills what is left of `size`.
    w.base64(m, size > m.size() ? size - m.size() : 1000);
    m += "--mix-" + id + "--\r\n";
  } else if (newsletter) {
    // The plain part comes before the HTML one, as multipart/alternative orders its parts from
    // plainest to richest.
    m += "Content-Type: multipart/alternative; boundary=\"alt-" + id + "\"\r\n\r\n--alt-" + id +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    w.text(m, body / 3);
    m += "--alt-" + id + "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
    w.html(m, body * 2 / 3, n);
    m += "--alt-" + id + "--\r\n";
  } else if (w.chance(0.15)) {
    // A notification: HTML only.
    m += "Content-Type: text/html; charset=utf-8\r\n\r\n";
    w.html(m, body, n);
  } else {
    // Declared 8bit because the word list holds UTF-8 words such as "café".
    m += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    w.text(m, body);
  }
  return m;
}

}  // namespace envelark::bench
