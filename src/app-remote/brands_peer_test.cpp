// The brand-logo sweep against dnsmasq for the BIMI and DMARC records and the scripted HTTPS
// server as the mark certificates' host and the image proxy, with a mark certificate made by
// the test.
#include <gtest/gtest.h>

#include "app-remote/brands.h"
#include "app-remote/clean_image.h"
#include "app-remote/content_schemes.h"
#include "app-remote/content_test_support.h"
#include "dns_peer.h"
#include "http_peer.h"
#include "mail-safety/mark_certificate.h"
#include "mail-store/logos.h"
#include "net/base64.h"
#include "net/test_support.h"

namespace envelark::app {
namespace {

using testing::picture;

constexpr std::string_view kHost = "proxy.example.test";

// Encodes one DER element with a two-byte length: 0x82 announces two length bytes, so 300 bytes of
// content give 82 01 2C. Content must stay within 65,535 bytes.
std::string tlv(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  out += static_cast<char>(0x82);
  out += static_cast<char>(content.size() >> 8);
  out += static_cast<char>(content.size() & 0xFF);
  return out + content;
}

const std::string kSvg =
    "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><rect width='10' "
    "height='10' fill='blue'/></svg>";

// The HTTPS server, the DNS server and the certificate are started or made once and shared by the
// tests of this suite, so routes scripted by one test are still there for the next.
class BrandLogosPeer : public testing::ContentTest {
 protected:
  static void SetUpTestSuite() {
    // The order matters: origin() needs the server's port, the certificate needs the directory,
    // and the DNS records need the URL built from that port.
    http_ = new peers::HttpPeer({.tls = true, .dns_name = std::string(kHost)});
    dir_ = new peers::TempDir("brand-logos");
    // The logo value is a sequence (0x30) holding one IA5String (0x16) with the SVG as a base64
    // data URI.
    const std::string value =
        tlv(0x30, tlv(0x16, "data:image/svg+xml;base64," + net::base64_encode(kSvg)));
    mark_ = peers::make_mark_certificate(dir_->path(), "brand", "brand.example", value);
    const std::string mark_url = origin() + "/mark.pem";
    // Both domains point at the same certificate, but weak.example has p=none, so it stops at the
    // DMARC gate and falls back to its favicon. Other names under "example" are answered locally
    // as absent, which is an answer and not a failure.
    dns_ = new peers::Dnsmasq({
        "--local=/example/",
        "--txt-record=default._bimi.brand.example,v=BIMI1; l=https://x.example/l.svg; a=" +
            mark_url,
        // Spaces around the version still make a DMARC record.
        "--txt-record=_dmarc.brand.example,v = DMARC1; p = reject",
        "--txt-record=default._bimi.weak.example,v=BIMI1; a=" + mark_url,
        "--txt-record=_dmarc.weak.example,v=DMARC1; p=none",
    });
  }
  static void TearDownTestSuite() {
    delete dns_;
    delete http_;
    delete dir_;
  }
  static std::string origin() {
    return "https://" + std::string(kHost) + ":" + std::to_string(http_->port());
  }

  std::shared_ptr<BrandSources> sources() {
    auto out = std::make_shared<BrandSources>();
    out->remote.image_proxy_base_url = origin();
    out->remote.image_proxy_signing_key = "key";
    out->remote.favicon_base_url = "https://favicons.example";
    out->remote.extra_ca_file = http_->ca_file();
    out->remote.connect_to_for_tests = {std::string(kHost) + ":" + std::to_string(http_->port()) +
                                        ":127.0.0.1:" + std::to_string(http_->port())};
    out->dns.server = accounts::DnsConfig::Server{"127.0.0.1", dns_->port()};
    // The test's root comes in as the program takes further roots: beside the built-in ones.
    ::setenv("ENVELARK_MARK_ROOTS", mark_.root_file.c_str(), 1);
    out->mark_roots = mark_roots();
    return out;
  }

  // The proxy's path for the favicon of a registrable domain.
  std::string favicon_path(const std::string& registrable) {
    // Must match the address built in fetch_favicon character for character; otherwise the
    // scripted route isn't the one requested.
    const std::string address =
        "https://favicons.example/faviconV2?client=SOCIAL&type=FAVICON&fallback_opts=TYPE,SIZE,"
        "URL&size=128&url=https://" +
        registrable;
    const std::string full = *proxied_image_url(sources()->remote, address);
    return full.substr(full.find('/', 8));
  }

  void favicon(const std::string& registrable, int status, std::string body) {
    peers::HttpPeer::Route route;
    route.status = status;
    route.headers = {{"Content-Type", "image/png"}};
    route.body = std::move(body);
    http_->script(favicon_path(registrable), route);
  }

  // Mail from `from` at `sent_at`, with the authentication outcome given.
  void mail_from(const std::string& from, std::int64_t sent_at, std::string facts) {
    auto m = message(1, "m" + std::to_string(++messages_), "t", sent_at, inbox_);
    m.from_email = from;
    store_message(db_, std::vector{m});
    // max(id) picks the message stored just above, so nothing may be stored between the two
    // statements.
    db_.prepare(
           "INSERT OR REPLACE INTO safety (message_id, score, tier, facts) "
           "VALUES ((SELECT max(id) FROM messages), 0, 'clean', ?1)")
        .bind_all(facts)
        .run();
  }
  void proven(const std::string& from, std::int64_t sent_at = 100) {
    mail_from(from, sent_at, R"({"auth":{"outcome":"proven"}})");
  }

  // Gives 0 when the domain has no row. It takes the writer's lock itself, so a test releases its
  // own first.
  std::int64_t check_after(const std::string& domain) {
    return store::testing::scalar_int(*state()->writer->lock(),
                                      "SELECT coalesce(max(check_after), 0) FROM logo_checks "
                                      "WHERE domain = '" +
                                          domain + "'");
  }

  static inline peers::HttpPeer* http_ = nullptr;
  static inline peers::Dnsmasq* dns_ = nullptr;
  static inline peers::TempDir* dir_ = nullptr;
  static inline peers::MarkCertificate mark_;
};

TEST_F(BrandLogosPeer, TheDueQueryTakesProvenDomainsNewestFirst) {
  // The capital letter checks that domains come out in lower case.
  proven("a@Old.example", 100);
  proven("b@new.example", 300);
  // A second, older message: new.example must appear once and be ranked by its newest mail, at
  // 300.
  proven("c@new.example", 50);
  // These two are the newest of all, so they would head the list if unproven mail or unreadable
  // facts were let through.
  mail_from("d@unproven.example", 400, R"({"auth":{"outcome":"failed"}})");
  mail_from("e@broken.example", 500, "not json");
  proven("no-at-sign", 200);
  // A domain is due once its check time is reached: 1000 is due at 1000, while 1001 has to wait
  // until 1001. new.example has no row and is due at once. An address without "@" is taken whole
  // as the domain.
  exec("INSERT INTO logo_checks VALUES ('old.example', 1000), ('no-at-sign', 1001)");
  EXPECT_EQ(due_logo_domains(db_, 1000, 25),
            (std::vector<std::string>{"new.example", "old.example"}));
  EXPECT_EQ(due_logo_domains(db_, 1001, 25),
            (std::vector<std::string>{"new.example", "no-at-sign", "old.example"}));
  EXPECT_EQ(due_logo_domains(db_, 1001, 1), (std::vector<std::string>{"new.example"}));
}

TEST_F(BrandLogosPeer, ASweepStoresBimiLogosAndFaviconsAndWhenToLookAgain) {
  // At 48 × 48 this passes the minimum side of 32; the 16 × 16 picture below is refused.
  const std::string big = picture(48, 48);
  http_->script("/mark.pem", {200, {}, peers::read_file(mark_.cert_file), false});
  favicon("weak.example", 200, big);
  favicon("small.example", 200, picture(16, 16));
  favicon("gone.example", 404, "");
  favicon("flaky.example", 500, "");
  proven("news@brand.example", 900);
  proven("a@weak.example", 800);
  proven("a@small.example", 700);
  proven("a@gone.example", 600);
  proven("a@flaky.example", 500);
  // No favicon is scripted for it: a consumer mail domain must be settled without a request.
  proven("friend@gmail.com", 400);
  proven("a@broken.invalid", 300);  // its name server refuses: a failed look-up
  // Seeds old logos to show the difference between outcomes: NoLogo deletes those of gone.example
  // and gmail.com, while RetryLater keeps that of flaky.example.
  exec(
      "INSERT INTO sender_logos (domain, image, kind, content_type, updated_at) VALUES "
      "('gone.example', x'01', 'favicon', 'image/png', 1), "
      "('flaky.example', x'02', 'favicon', 'image/png', 1), "
      "('gmail.com', x'03', 'favicon', 'image/png', 1)");
  auto state_now = state();
  int events = 0;
  // Taken before the sweep, so that each check time must lie between this moment plus the delay
  // and the present plus the delay, however long the sweep takes.
  const std::int64_t before = std::time(nullptr);
  net::run_to_end(refresh_brand_logos(state_now, sources(), [&] { ++events; }));
  // Several logos changed, yet one event is raised for the whole sweep.
  EXPECT_EQ(events, 1);

  {
    auto writer = state_now->writer->lock();
    // The block ends the writer's lock before check_after takes it again below.
    const auto bimi = store::get_sender_logo(*writer, "brand.example");
    ASSERT_TRUE(bimi);
    EXPECT_FALSE(bimi->favicon);
    EXPECT_EQ(bimi->content_type, "image/png");  // drawn from the certificate's SVG
    EXPECT_TRUE(clean_image(bimi->image));
    const auto weak = store::get_sender_logo(*writer, "weak.example");
    ASSERT_TRUE(weak);
    EXPECT_TRUE(weak->favicon);
    EXPECT_EQ(weak->content_type, "image/png");
    for (const char* none : {"small.example", "gone.example", "gmail.com", "broken.invalid"}) {
      EXPECT_FALSE(store::get_sender_logo(*writer, none)) << none;
    }
    EXPECT_TRUE(store::get_sender_logo(*writer, "flaky.example"));
  }
  auto within = [&](const std::string& domain, std::int64_t delay) {
    const std::int64_t at = check_after(domain);
    EXPECT_GE(at, before + delay) << domain;
    EXPECT_LE(at, std::time(nullptr) + delay) << domain;
  };
  for (const char* settled :
       {"brand.example", "weak.example", "small.example", "gone.example", "gmail.com"}) {
    within(settled, 2'592'000);
  }
  within("flaky.example", 86'400);
  within("broken.invalid", 86'400);

  // Nothing is due now: a second sweep asks nobody and says nothing.
  const std::string log = http_->log();
  net::run_to_end(refresh_brand_logos(state_now, sources(), [&] { ++events; }));
  EXPECT_EQ(events, 1);
  // An equal server log shows that no further request was made.
  EXPECT_EQ(http_->log(), log);
}

TEST_F(BrandLogosPeer, AnUnchangedLogoRaisesNoEvent) {
  favicon("same.example", 200, picture(40, 40));
  proven("a@same.example");
  auto state_now = state();
  int events = 0;
  net::run_to_end(refresh_brand_logos(state_now, sources(), [&] { ++events; }));
  EXPECT_EQ(events, 1);
  // Makes the domain due again but leaves its logo stored, so the second look finds the same
  // picture and must not count it as a change.
  exec("DELETE FROM logo_checks");
  net::run_to_end(refresh_brand_logos(state_now, sources(), [&] { ++events; }));
  EXPECT_EQ(events, 1);
}

}  // namespace
}  // namespace envelark::app
