// The corpus generator.
#include "corpus.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>

namespace envelark::bench {

namespace {

using store::IncomingAttachment;
using store::MessageAddress;
using store::NewMessage;

// Common English words, most frequent first, for a Zipf-like mix; plus the kind of tokens
// real mail carries (numbers, names, mixed case, accents).
constexpr std::array kWords{
    "the",      "to",       "and",      "of",         "a",        "in",       "for",
    "is",       "on",       "that",     "you",        "with",     "this",     "be",
    "we",       "your",     "at",       "are",        "it",       "have",     "from",
    "or",       "will",     "can",      "our",        "as",       "by",       "not",
    "please",   "if",       "an",       "all",        "more",     "thanks",   "meeting",
    "project",  "update",   "team",     "week",       "next",     "time",     "new",
    "order",    "account",  "report",   "review",     "attached", "today",    "tomorrow",
    "call",     "let",      "know",     "about",      "invoice",  "payment",  "shipping",
    "details",  "schedule", "draft",    "budget",     "quarter",  "release",  "version",
    "feedback", "customer", "support",  "ticket",     "issue",    "deadline", "friday",
    "monday",   "office",   "travel",   "flight",     "hotel",    "booking",  "confirm",
    "delivery", "package",  "tracking", "newsletter", "offer",    "discount", "sale",
    "event",    "register", "webinar",  "security",   "password", "sign",     "code",
    "verify",   "document", "contract", "signature",  "agenda",   "minutes",  "notes",
    "summary",  "question", "answer",   "proposal",   "résumé",   "café",     "naïve",
    "Zürich",   "München",  "São",      "Paulo",      "Ωmega",    "日本",     "東京",
};

// Some names have letters outside ASCII, and these also end up in the addresses that person()
// builds.
constexpr std::array kFirstNames{"Ann",    "Bob",   "Chloé",  "David", "Eva",  "Farid", "Grace",
                                 "Hiro",   "Ines",  "Jonas",  "Kim",   "Lena", "Mateo", "Nora",
                                 "Omar",   "Priya", "Quinn",  "Rosa",  "Sven", "Tara",  "Uma",
                                 "Viktor", "Wen",   "Xavier", "Yara",  "Zoë"};
constexpr std::array kLastNames{"Smith",  "García", "Müller",    "Nguyen", "Kowalski", "Rossi",
                                "Tanaka", "Okafor", "Johansson", "Dubois", "Silva",    "Novak"};
constexpr std::array kDomains{
    "gmail.com",  "outlook.com",      "example.org", "company.example", "university.edu",
    "startup.io", "mail.example.net", "web.de",      "yahoo.co.jp",     "bigcorp.example"};
constexpr std::array kBrands{"Shopwise", "FlyFast",  "Newsly",      "CloudBox",  "PayNow",
                             "TrackIt",  "EventHub", "DailyDigest", "DevWeekly", "BankOne"};

// Holds the one random engine that every choice draws from. Adding, removing or reordering a draw
// shifts the ones after it and so changes the rest of the corpus for the same seed.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  // A uniform index from 0 to n - 1. `n` must be at least 1, because n - 1 wraps round to the
  // largest value at 0.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

  // A Zipf-like word: small indexes much more often.
  const char* word() {
    // Raising u to the power 2.5 pushes it towards 0. With 112 words, u = 0.5 gives 0.177 * 112 =
    // 19.8, so index 19: about half of all draws fall on the first 20 words.
    double u = std::uniform_real_distribution<double>(0, 1)(random_);
    auto index = static_cast<std::size_t>(std::pow(u, 2.5) * kWords.size());
    // Keeps the index in range should the product round up to the size of the list.
    return kWords[std::min(index, kWords.size() - 1)];
  }

  std::string words(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      if (i) out += ' ';
      // About three tokens in a hundred are numbers, so the text holds many rare terms beside the
      // small vocabulary.
      if (chance(0.03)) {
        out += std::to_string(std::uniform_int_distribution<int>(1, 99999)(random_));
      } else {
        out += word();
      }
    }
    return out;
  }

  // Plain text of about `bytes` bytes, in lines and paragraphs.
  std::string body(std::size_t bytes) {
    std::string out;
    // Adds whole sentences of 6 to 15 words, so the result can run past `bytes` by up to one
    // sentence.
    while (out.size() < bytes) {
      out += words(6 + pick(10));
      // A fifth of the sentences end a paragraph, two fifths end a line, and the rest run on.
      // html_of() splits at the blank lines made here.
      out += chance(0.2) ? ".\n\n" : (chance(0.5) ? ".\n" : ". ");
    }
    return out;
  }

  // A long-tailed size: lognormal around `median` bytes.
  std::size_t size(double median, double spread, std::size_t cap) {
    // The distribution takes the logarithm of the median, so half of the values fall below
    // `median`. `spread` works as a factor: with 900 and 0.9, one deviation up is 900 * e^0.9,
    // about 2,200 bytes. The result is then held between 40 and `cap`, which must not be below 40.
    double value = std::lognormal_distribution<double>(std::log(median), spread)(random_);
    return std::clamp<std::size_t>(static_cast<std::size_t>(value), 40, cap);
  }

  MessageAddress person() {
    std::string first = kFirstNames[pick(kFirstNames.size())];
    std::string last = kLastNames[pick(kLastNames.size())];
    std::string local = first + "." + last + std::to_string(pick(40));
    // Lower-cases ASCII letters only and leaves the bytes of accented letters alone, so
    // "Zoë.García12" becomes "zoë.garcía12".
    for (char& c : local)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    MessageAddress address{local + "@" + kDomains[pick(kDomains.size())], std::nullopt};
    // A fifth of the people have no display name, so messages with a bare address occur too.
    if (chance(0.8)) address.name = first + " " + last;
    return address;
  }

  double fraction() { return std::uniform_real_distribution<double>(0, 1)(random_); }

  std::int64_t integer(std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random_);
  }

 private:
  std::mt19937_64 random_;
};

std::string html_of(const std::string& text) {
  std::string html =
      "<div style=\"font-family:Arial,sans-serif;max-width:600px\"><table width=\"100%\"><tr><td>";
  std::size_t start = 0;
  // Each stretch between blank lines becomes one paragraph. The last one has no blank line after
  // it, so its end is the text's size, and start = end + 2 then ends the loop. Text that ends in a
  // blank line gets no empty paragraph.
  while (start < text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string::npos) end = text.size();
    html += "<p style=\"margin:0 0 12px 0;color:#333\">";
    html.append(text, start, end - start);
    html += "</p>";
    start = end + 2;
  }
  html += "</td></tr></table><a href=\"https://example.com/track?id=123\">View online</a></div>";
  return html;
}

std::string snippet_of(const std::string& text) {
  std::string snippet = text.substr(0, std::min<std::size_t>(text.size(), 200));
  // Line breaks become spaces so that the snippet stays on one line.
  std::replace(snippet.begin(), snippet.end(), '\n', ' ');
  return snippet;
}

}  // namespace

std::vector<NewMessage> make_corpus(const CorpusShape& shape, const std::string& own_address) {
  Generator g(shape.seed);
  std::vector<NewMessage> messages;
  messages.reserve(shape.messages);
  std::vector<MessageAddress> correspondents;
  // The people are drawn before any message, so another number of correspondents changes the
  // messages too. There must be at least one, because the person-to-person branch picks from this
  // list.
  for (std::size_t i = 0; i < shape.correspondents; ++i) correspondents.push_back(g.person());
  // A fixed start and not the clock, so the times are the same on every run.
  std::int64_t now = 1'717'200'000;
  std::int64_t sent_at = now;
  // Open threads that a later (older in time, since we go newest first) message may join.
  std::vector<std::string> threads;

  for (std::size_t i = 0; i < shape.messages; ++i) {
    NewMessage m;
    m.account_id = shape.account_id;
    // The first number falls by one per message, as the mail gets older, and keeps the ids unique.
    // With 20,000 messages, i = 0 gives "1020000.0" and i = 8 gives "1019992.1".
    m.remote_id = std::to_string(1'000'000 + shape.messages - i) + "." + std::to_string(i % 7);
    // The gap averages 905 seconds, so 20,000 messages span about 209 days.
    sent_at -= g.integer(10, 1800);  // a message every few minutes, going back in time
    m.sent_at = sent_at;
    // Unread mail gathers at the recent end: about 180 of the newest 300, then 3% of the rest.
    m.unread = i < 300 ? g.chance(0.6) : g.chance(0.03);
    m.flagged = g.chance(0.02);
    m.rfc_id = m.remote_id + "@mail.example";
    // The inbox gets 70% outright and its share of the remaining picks, which run over all
    // folders: with four folders that makes 77.5%. Without folder ids, messages belong to no
    // folder.
    if (!shape.folder_ids.empty())
      m.folder_ids.push_back(shape.folder_ids[g.chance(0.7) ? 0 : g.pick(shape.folder_ids.size())]);

    // Splits the corpus into 45% personal mail, 35% newsletters and 20% notifications.
    double kind = g.fraction();
    std::string text;
    if (kind < 0.45) {
      // Person-to-person mail, often in a thread.
      const MessageAddress& from = correspondents[g.pick(correspondents.size())];
      bool sent = g.chance(0.12);
      if (sent) {
        m.from_email = own_address;
        m.from_name = "Me Myself";
        m.to.push_back(from);
      } else {
        m.from_email = from.email;
        m.from_name = from.name;
        m.to.push_back({own_address, "Me Myself"});
      }
      for (std::size_t k = g.pick(3); k > 0; --k)
        m.to.push_back(correspondents[g.pick(correspondents.size())]);
      for (std::size_t k = g.chance(0.3) ? 1 + g.pick(3) : 0; k > 0; --k)
        m.cc.push_back(correspondents[g.pick(correspondents.size())]);
      // A joining message takes the thread id of one generated earlier, which is newer in time.
      // That id is the rfc_id of the message that opened the thread, and it also goes into the
      // references.
      if (!threads.empty() && g.chance(0.45)) {
        m.thread_id = threads[g.pick(threads.size())];
        m.references = {m.thread_id};
        // This id matches no message in the corpus, since no rfc_id contains ".parent", so some
        // references lead nowhere.
        if (g.chance(0.5)) m.references.push_back(m.remote_id + ".parent@mail.example");
        m.subject = "Re: " + g.words(3 + g.pick(6));
      } else {
        m.thread_id = *m.rfc_id;
        threads.push_back(m.thread_id);
        // Only the 200 threads opened last can still be joined, which keeps a thread's messages
        // fairly close in time.
        if (threads.size() > 200) threads.erase(threads.begin());
        m.subject = g.words(3 + g.pick(8));
      }
      text = g.body(g.size(900, 0.9, 60'000));
      if (g.chance(0.6)) text += "\n\n> " + g.body(g.size(600, 0.8, 20'000));  // quoted reply
      if (g.chance(0.3)) m.sanitised_html = html_of(text);
    } else if (kind < 0.8) {
      // Newsletters and marketing: HTML, unsubscribe, long bodies.
      std::string brand = kBrands[g.pick(kBrands.size())];
      m.from_email = "news@" + std::string(brand) + ".example";
      for (char& c : m.from_email)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      m.from_name = brand;
      m.to.push_back({own_address, std::nullopt});
      m.thread_id = *m.rfc_id;
      m.subject = brand + ": " + g.words(4 + g.pick(8));
      text = g.body(g.size(4000, 0.8, 200'000));
      m.sanitised_html = html_of(text);
      m.unsubscribe = store::Unsubscribe{"https://" + m.from_email.substr(5) + "/unsub?u=1",
                                         "mailto:leave@" + m.from_email.substr(5), std::nullopt};
    } else {
      // Notifications: short, automated.
      std::string brand = kBrands[g.pick(kBrands.size())];
      m.from_email = "no-reply@" + std::string(brand) + ".example";
      for (char& c : m.from_email)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      m.from_name = brand + " Notifications";
      m.to.push_back({own_address, std::nullopt});
      // Newsletters and notifications each form a thread of their own and never enter `threads`,
      // so personal mail can't join them.
      m.thread_id = *m.rfc_id;
      m.subject = "Your " + std::string(g.word()) + " " + std::to_string(g.integer(1000, 99999));
      text = g.body(g.size(500, 0.6, 8'000));
      if (g.chance(0.5)) m.sanitised_html = html_of(text);
    }
    if (g.chance(0.15)) {
      m.has_attachments = true;
      // Gives one to three attachments. `k` counts down and is part of the id, so three get the
      // numbers 5, 4 and 3 and stay distinct within the message.
      for (std::size_t k = 1 + g.pick(3); k > 0; --k) {
        m.attachments.push_back(
            IncomingAttachment{g.word() + std::string(".pdf"), "application/pdf",
                               static_cast<std::uint64_t>(g.size(120'000, 1.2, 20'000'000)),
                               "b:" + std::to_string(2 + k) + ":" + m.remote_id, std::nullopt});
      }
    }
    // The snippet has to be taken before the next line moves the text away.
    m.snippet = snippet_of(text);
    m.text = std::move(text);
    messages.push_back(std::move(m));
  }
  return messages;
}

}  // namespace envelark::bench
