// The brand-logo sweep and its task.
#include "app-remote/brands.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "app-remote/clean_image.h"
#include "app-remote/content_schemes.h"
#include "app/app.h"
#include "app/app_state.h"
#include "app/runtime.h"
#include "app/test_hooks.h"
#include "base/log.h"
#include "mail-core/unicode.h"
#include "mail-safety/bimi.h"
#include "mail-safety/domain_lists.h"
#include "mail-safety/domains.h"
#include "mail-safety/mark_certificate.h"
#include "mail-store/logos.h"
#include "net/blocking.h"
#include "net/url.h"
#include "net/wake.h"

namespace envelark::app {

namespace {

using namespace std::chrono_literals;

// Both delays are in seconds and are added to the time of the look. RetryLater waits 86,400 s, one
// day; a logo or a definite NoLogo waits 2,592,000 s, 30 days.
constexpr std::int64_t kRetryDelay = 86'400;
constexpr std::int64_t kSettledDelay = 2'592'000;
constexpr std::size_t kLargestMarkDocument = 262'144;
constexpr std::size_t kLargestFavicon = 15 * 1024 * 1024;
// Bounds one batch, not the sweep: refresh_brand_logos asks for batch after batch until none is
// due.
constexpr int kDueBatch = 25;
// Brand logos are drawn once, at this size, and stored as PNG.
constexpr int kLogoSide = 256;

std::int64_t unix_now() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A clock set before 1970 gives 0 instead of a negative time.
  return std::max<std::int64_t>(0, now);
}

// The TXT texts of a name; none when the look-up failed.
asio::awaitable<std::optional<std::vector<std::string>>> lookup_txt(accounts::DnsConfig dns,
                                                                    std::string name) {
  // The look-up blocks, so it runs through run_blocking; the closure owns its copies of the
  // settings and the name, and every exception inside it becomes "look-up failed".
  auto work = [dns = std::move(dns), name = std::move(name)]() {
    std::optional<std::vector<std::string>> texts;
    try {
      auto records = accounts::dns_lookup_blocking(name, accounts::DnsKind::Txt, dns);
      if (!records) return texts;
      // From here on the result is a list, perhaps an empty one. Callers depend on the difference:
      // an empty list sends them on to the next place, no list makes them ask again later.
      texts.emplace();
      for (const auto& record : *records) {
        if (const auto* txt = std::get_if<accounts::TxtRecord>(&record))
          texts->push_back(txt->text);
      }
    } catch (...) {
      texts.reset();
    }
    return texts;
  };
  auto looked_up = net::run_blocking(std::move(work));
  co_return co_await std::move(looked_up);
}

// A DMARC record as the sweep recognises it: "v=DMARC1" at its start in any case, or a tag list
// whose version reads DMARC1 once its spaces are trimmed ("v = DMARC1").
bool is_dmarc_record(std::string_view text) {
  // The prefix test accepts "V=dmarc1; p=none" without parsing the rest. "v = DMARC1; p = reject"
  // fails it, because its second character is a space, and is left to the tag parser.
  const std::string_view rest = core::trim_white_space(text);
  if (rest.size() >= 8 && core::ascii_lower(rest.substr(0, 8)) == "v=dmarc1") return true;
  return safety::parse_tag_list(text, "DMARC1").has_value();
}

// The default result is None, so a plain MarkFetch{} means that there is no usable document and
// that asking again soon is pointless.
struct MarkFetch {
  enum class Result : std::uint8_t { Document, None, Retry };
  Result result = Result::None;
  std::string document;
};

asio::awaitable<MarkFetch> fetch_mark_certificate(const RemoteSettings& settings,
                                                  std::string location) {
  using Result = MarkFetch::Result;
  // The location comes out of the sending domain's DNS record, so it has to parse and pass the
  // remote-URL rules before any request is made.
  if (!net::parse_url(location) || !is_allowed_remote_url(location)) co_return MarkFetch{};
  auto sending = remote_get(settings, std::move(location), kLargestMarkDocument);
  auto answer = co_await std::move(sending);
  if (!answer) {
    const FailureCode code = answer.error().code();
    // These three codes tell of the connection and not of the document, so the look is put off;
    // any other failure counts as having no mark.
    const bool later = code == FailureCode::Offline || code == FailureCode::Connect ||
                       code == FailureCode::TimedOut;
    co_return MarkFetch{later ? Result::Retry : Result::None, {}};
  }
  // An error page must not reach the certificate check as if it were a document. The look then
  // goes on to the favicon.
  if (answer->status >= 400 && answer->status <= 599) co_return MarkFetch{};
  co_return MarkFetch{Result::Document, std::move(answer->body)};
}

// With retry set the whole look is put off. Without retry and without svg the domain has no BIMI
// logo, and find_domain_logo tries the favicon.
struct BimiFind {
  bool retry = false;
  std::optional<std::string> svg;
};

// Goes through three gates in order: a BIMI record naming a certificate, an enforcing DMARC
// policy, and a certificate that verifies. A failed DNS look-up at any point ends in retry, since
// the missing answer could have changed the result.
asio::awaitable<BimiFind> find_bimi_logo(std::shared_ptr<const BrandSources> sources,
                                         std::string domain, std::string registrable) {
  // The BIMI record, at the domain and then at its registrable domain.
  std::vector<std::string> places = {domain};
  // For news.brand.example the places are that name and then brand.example. When both are the same
  // there is one place, so index 1 below stands for the registrable domain of a subdomain.
  if (registrable != domain) places.push_back(registrable);
  std::optional<std::string> location;
  std::string record_domain;
  for (const std::string& place : places) {
    auto looking = lookup_txt(sources->dns, "default._bimi." + place);
    auto texts = co_await std::move(looking);
    if (!texts) co_return BimiFind{true, std::nullopt};
    bool found = false;
    for (const std::string& text : *texts) {
      // The first text that parses as BIMI1 settles the search, even without an "a" tag: location
      // then stays empty, the registrable domain isn't asked, and the result is no BIMI logo.
      if (auto tags = safety::parse_tag_list(text, "BIMI1")) {
        if (const std::string* a = safety::find_tag(*tags, "a")) location = *a;
        // The certificate is later verified against the domain that published the record, which
        // may be the registrable one and not the sender's own.
        record_domain = place;
        found = true;
        break;
      }
    }
    if (found) break;
  }
  if (!location) co_return BimiFind{};

  // DMARC must enforce, at the domain or else at the registrable domain for a subdomain.
  bool enforced = false;
  // Starts again at the domain itself, wherever the BIMI record was found. The first DMARC record
  // met decides, so a subdomain's own lax policy isn't overruled by a strict one above it.
  for (std::size_t i = 0; i < places.size(); ++i) {
    auto looking = lookup_txt(sources->dns, "_dmarc." + places[i]);
    auto texts = co_await std::move(looking);
    if (!texts) co_return BimiFind{true, std::nullopt};
    auto found = std::ranges::find_if(*texts, is_dmarc_record);
    if (found != texts->end()) {
      // Index 1 means the record belongs to the parent of the domain asked about, so the policy is
      // read as it applies to a subdomain.
      enforced = safety::read_dmarc_policy(*found, i == 1);
      break;
    }
  }
  if (!enforced) co_return BimiFind{};

  auto fetching = fetch_mark_certificate(sources->remote, std::move(*location));
  MarkFetch mark = co_await std::move(fetching);
  if (mark.result == MarkFetch::Result::Retry) co_return BimiFind{true, std::nullopt};
  if (mark.result == MarkFetch::Result::None) co_return BimiFind{};
  // A certificate that fails to verify leaves svg empty with retry false, which leads to the
  // favicon.
  co_return BimiFind{false, safety::verify_mark_certificate(mark.document, record_domain,
                                                            unix_now(), sources->mark_roots)};
}

// Reads the size straight from the header: 8 signature bytes, the first chunk's length at 8, its
// type IHDR at 12, width at 16 and height at 20, both big-endian. Hence the minimum of 24 bytes. A
// 48 × 48 picture passes; 16 × 16 fails.
bool is_png_of_at_least_32(const store::Bytes& body) {
  static constexpr unsigned char kSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (body.size() < 24) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (std::to_integer<unsigned char>(body[i]) != kSignature[i]) return false;
  }
  if (std::memcmp(body.data() + 12, "IHDR", 4) != 0) return false;
  auto number = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = value << 8 | std::to_integer<std::uint32_t>(body[at + i]);
    return value;
  };
  return number(16) >= 32 && number(20) >= 32;
}

asio::awaitable<LogoOutcome> fetch_favicon(std::shared_ptr<const BrandSources> sources,
                                           std::string registrable) {
  using Outcome = ImageAnswer::Outcome;
  if (sources->remote.favicon_base_url.empty()) co_return RetryLater{};
  const std::string address = sources->remote.favicon_base_url +
                              "/faviconV2?client=SOCIAL&type=FAVICON&fallback_opts=TYPE,SIZE,URL&"
                              "size=128&url=https://" +
                              registrable;
  // The icon service's address is wrapped into one of the image proxy. Without a base address or a
  // proxy address nothing was learnt about the domain, so the answer is RetryLater and not NoLogo.
  std::optional<std::string> proxied = proxied_image_url(sources->remote, address);
  if (!proxied) co_return RetryLater{};
  auto fetching = fetch_image(sources->remote, std::move(*proxied), kLargestFavicon);
  ImageAnswer answer = co_await std::move(fetching);
  switch (answer.outcome) {
    case Outcome::Image:
      if (answer.image->content_type == "image/png" && is_png_of_at_least_32(answer.image->bytes)) {
        co_return BrandLogo{std::move(answer.image->bytes), "favicon", "image/png"};
      }
      co_return NoLogo{};
    // 404 is a definite "no icon" and lets a stored logo be deleted; any other status, such as
    // 500, keeps it and tries again in a day.
    case Outcome::Status: co_return answer.status == 404 ? LogoOutcome(NoLogo{}) : RetryLater{};
    case Outcome::NotImage:
    case Outcome::TooLarge: co_return NoLogo{};
    case Outcome::Failed: co_return RetryLater{};
  }
  co_return RetryLater{};
}

}  // namespace

std::vector<std::string> mark_roots() {
  std::vector<std::string> roots = safety::mark_certificate_roots();
  const char* file = std::getenv("ENVELARK_MARK_ROOTS");
  // An unset or empty variable leaves the built-in roots; so does a file that can't be opened or
  // whose PEM doesn't parse.
  if (!file || !*file) return roots;
  std::string text;
  if (FILE* in = std::fopen(file, "rb")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
    std::fclose(in);
  }
  for (std::string& root : safety::pem_certificates(text).value_or(std::vector<std::string>{}))
    roots.push_back(std::move(root));
  return roots;
}

std::vector<std::string> due_logo_domains(store::Connection& connection, std::int64_t now,
                                          int limit) {
  std::vector<std::string> domains;
  try {
    domains = store::logo_domains_due(connection, now, limit);
  } catch (...) {
    // The sweep takes the empty list as "nothing due" and ends.
    domains.clear();
  }
  return domains;
}

// Tries BIMI first and the favicon second. Names without a registrable domain and consumer mail
// domains are settled as NoLogo before any look-up; the latter are tested by registrable domain,
// so their subdomains count too.
asio::awaitable<LogoOutcome> find_domain_logo(std::shared_ptr<const BrandSources> sources,
                                              std::string domain) {
  const auto parts = safety::registrable_domain(domain);
  if (!parts) co_return NoLogo{};
  if (safety::is_consumer_mail_domain(parts->domain)) co_return NoLogo{};
  auto finding = find_bimi_logo(sources, parts->host, parts->domain);
  BimiFind bimi = co_await std::move(finding);
  // Must come before the favicon: otherwise a passing DNS failure would store a favicon and settle
  // the domain for 30 days.
  if (bimi.retry) co_return RetryLater{};
  if (bimi.svg) {
    // Drawn here, once, so that the page is never handed an SVG document.
    auto work = [svg = std::move(*bimi.svg)] {
      return rasterise_svg(std::as_bytes(std::span(svg.data(), svg.size())), kLogoSide);
    };
    auto drawing = net::run_blocking(std::move(work));
    std::optional<CleanImage> drawn = co_await std::move(drawing);
    // An SVG that can't be drawn falls through to the favicon.
    if (drawn) co_return BrandLogo{std::move(drawn->bytes), "bimi", "image/png"};
  }
  auto fetching = fetch_favicon(sources, parts->domain);
  co_return co_await std::move(fetching);
}

bool store_logo_outcome(store::Connection& connection, const std::string& domain,
                        const LogoOutcome& outcome, std::int64_t now) {
  // Leaves the stored logo as it is and moves just the next look: at 1,000,000 the domain is due
  // again at 1,086,400.
  if (std::holds_alternative<RetryLater>(outcome)) {
    store::set_logo_check_after(connection, domain, now + kRetryDelay);
    return false;
  }
  bool changed = false;
  if (std::holds_alternative<NoLogo>(outcome)) {
    // A failed delete is swallowed, and the next look is still set below.
    try {
      changed = store::delete_sender_logo(connection, domain);
    } catch (...) {
      changed = false;
    }
  } else {
    const auto& logo = std::get<BrandLogo>(outcome);
    try {
      // Has to be read before the upsert overwrites it. If the read fails the logo counts as
      // changed, which costs at most a needless event.
      const auto stored = store::get_sender_logo(connection, domain);
      changed = !stored || stored->favicon != (logo.kind == "favicon") ||
                stored->image != logo.image || stored->content_type != logo.content_type;
    } catch (...) {
      changed = true;
    }
    // Outside the try: an error here leaves before the next look is set, so the domain stays due.
    store::upsert_sender_logo(connection, domain, logo.image, logo.kind, logo.content_type, now);
  }
  store::set_logo_check_after(connection, domain, now + kSettledDelay);
  return changed;
}

asio::awaitable<void> refresh_brand_logos(std::shared_ptr<AppState> state,
                                          std::shared_ptr<const BrandSources> sources,
                                          std::function<void()> changed) {
  bool any_change = false;
  // Ends because each domain handled gets a later check time and so leaves the due list; if that
  // can't be written, the sweep stops instead of meeting the same domain again.
  for (;;) {
    // The read-only connection runs the scan, so that no writer waits on it.
    std::vector<std::string> due;
    {
      // The inner block releases the reader before the first suspension below.
      auto reader = state->reader.lock();
      due = due_logo_domains(*reader, unix_now(), kDueBatch);
    }
    if (due.empty()) break;
    for (std::string& domain : due) {
      // Stays RetryLater if the look throws, so an unexpected failure is logged and tried again in
      // a day.
      LogoOutcome outcome = RetryLater{};
      try {
        auto finding = find_domain_logo(sources, domain);
        outcome = co_await std::move(finding);
      } catch (const std::system_error& error) {
        // Cancellation isn't a failed look: it is passed on and ends the sweep without recording
        // anything for the domain.
        if (error.code() == asio::error::operation_aborted) throw;
        log_failure("brand logo of " + domain, error.what());
      } catch (...) {
        log_current_failure("brand logo of " + domain);
      }
      try {
        auto writer = state->writer->lock();
        if (store_logo_outcome(*writer, domain, outcome, unix_now())) any_change = true;
      } catch (...) {
        // The domain stays due; the logos stored so far reach the page with the next event.
        co_return;
      }
    }
  }
  if (any_change && changed) {
    try {
      changed();
    } catch (...) {
      log_current_failure("telling of new brand logos");
    }
  }
}

namespace {

asio::awaitable<void> sleep_for(std::chrono::seconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> brand_logo_loop(std::shared_ptr<AppState> state,
                                      std::shared_ptr<const BrandSources> sources,
                                      std::function<void()> changed,
                                      std::shared_ptr<net::WakeSignal> wake) {
  auto first = sleep_for(10s);
  co_await std::move(first);
  for (;;) {
    auto sweep = refresh_brand_logos(state, sources, changed);
    co_await std::move(sweep);
    // A true result means the signal was raised, and 10 s more pass before the sweep; after a
    // plain time-out the sweep begins at once.
    auto woken = wake->wait_for(1800s);
    if (co_await std::move(woken)) {
      auto pause = sleep_for(10s);
      co_await std::move(pause);
    }
  }
}

}  // namespace

// Fills the sources completely before the loop shares them as const. The roots are read once here,
// so a changed PEM file takes effect at the next start.
void start_brand_logo_task(App& app, std::shared_ptr<net::WakeSignal> wake) {
  auto state = app.states().find<AppState>();
  if (!state) return;
  auto sources = std::make_shared<BrandSources>();
  if (auto remote = app.states().find<RemoteSettings>()) sources->remote = *remote;
  sources->mark_roots = mark_roots();
  sources->dns.server = test_name_server();
  // Holds the App by reference inside a detached coroutine, so the App has to outlive the work on
  // its runtime.
  auto changed = [&app] { app.emit("mail-changed", "0"); };
  asio::co_spawn(
      app.runtime().executor(),
      brand_logo_loop(std::move(state), std::move(sources), std::move(changed), std::move(wake)),
      asio::detached);
}

}  // namespace envelark::app
