// The scheme bodies against the scripted HTTPS server standing in for the image proxy and the
// avatar service under an outside name, with a scratch store behind them.
#include <gtest/gtest.h>

#include <atomic>

#include "app-remote/content_schemes.h"
#include "app-remote/content_test_support.h"
#include "http_peer.h"
#include "net/base64.h"
#include "net/test_support.h"

namespace envelark::app {
namespace {

using testing::bytes_of;
using testing::picture;
using testing::text_of;

// An outside name is needed because the client under test refuses local addresses.
constexpr std::string_view kHost = "proxy.example.test";

// One server for the whole run, so its routes and log carry over from test to test. That is why
// the tests compare the log with an earlier copy instead of expecting it empty.
peers::HttpPeer& peer() {
  static peers::HttpPeer server({.tls = true, .dns_name = std::string(kHost)});
  return server;
}

// Builds a new object on each call, so a test may alter its own copy. The proxy and the avatar
// service share one origin and differ only in their paths.
std::shared_ptr<const RemoteSettings> settings() {
  auto out = std::make_shared<RemoteSettings>();
  const std::string origin = "https://" + std::string(kHost) + ":" + std::to_string(peer().port());
  out->image_proxy_base_url = origin;
  out->image_proxy_signing_key = "test key";
  out->avatar_base_url = origin;
  out->extra_ca_file = peer().ca_file();
  // Sends the connection for the outside name to the loopback port, while the URL and the
  // certificate check keep the name.
  out->connect_to_for_tests = {std::string(kHost) + ":" + std::to_string(peer().port()) +
                               ":127.0.0.1:" + std::to_string(peer().port())};
  return out;
}

// The proxy's path for a remote URL, as the server sees it.
std::string proxy_path(std::string_view url) {
  const std::string full = *proxied_image_url(*settings(), url);
  return full.substr(full.find('/', 8));
}

// An empty type leaves the Content-Type header out altogether, which is not the same as sending an
// empty one.
peers::HttpPeer::Route answer(int status, std::string type, std::string body) {
  peers::HttpPeer::Route route;
  route.status = status;
  if (!type.empty()) route.headers = {{"Content-Type", std::move(type)}};
  route.body = std::move(body);
  return route;
}

class ContentSchemesPeer : public testing::ContentTest {};

TEST_F(ContentSchemesPeer, RemoteImagesComeThroughTheProxyAsCleanPixelsOnly) {
  const std::string png = picture(16, 16);
  struct Case {
    std::string url;
    peers::HttpPeer::Route route;
    int status;
  };
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'><script>1</script></svg>";
  // The failing statuses and types mostly carry a good PNG, so the status or the header alone must
  // cause the refusal. The first case has markup after the picture and an untidy type; the second
  // shows that plain http is fine through the proxy.
  const Case cases[] = {
      {"https://a.example/p.png", answer(200, "Image/PNG ; q=1", png + "<script>x</script>"), 200},
      {"HTTP://a.example/q.png", answer(200, "image/png", png), 200},
      {"https://a.example/gone.png", answer(404, "image/png", png), 404},
      {"https://a.example/bad.png", answer(502, "image/png", png), 404},
      {"https://a.example/page.png", answer(200, "text/html", png), 404},
      {"https://a.example/none.png", answer(200, "", png), 404},
      {"https://a.example/logo.svg", answer(200, "image/svg+xml", svg), 404},
      {"https://a.example/empty.png", answer(200, "image/png", ""), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    peer().script(proxy_path(c.url), c.route);
    // The setting is unset and `shown` is false, so the pictures load only because a proxy is
    // configured.
    const auto response = net::run_to_end(
        remote_image_response(state(), settings(), net::base64url_encode(c.url), false));
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      // The sender's "Image/PNG ; q=1" isn't repeated; this is the type of the new encoding.
      EXPECT_EQ(response.content_type, "image/png");
      // The markup appended to the PNG is gone because only the pixels were encoded again.
      EXPECT_EQ(text_of(response.body).find("<script>"), std::string::npos);
      ASSERT_EQ(response.headers.size(), 3u);
      // The third header is Access-Control-Allow-Origin, which names the page's origin.
      EXPECT_EQ(response.headers[2].value, "app://local");
    } else {
      EXPECT_TRUE(response.headers.empty());
      EXPECT_TRUE(response.body.empty());
    }
  }
}

TEST_F(ContentSchemesPeer, RemoteImagePathsAndBlockedImagesAskNobody) {
  const std::string url = "https://a.example/tracker.png";
  peer().script(proxy_path(url), answer(200, "image/png", picture(4, 4)));
  // Taken before the refused requests; the same log afterwards proves that none of them reached
  // the server.
  const std::string before = peer().log();
  const std::string encoded = net::base64url_encode(url);
  // In turn: padding, which the decoder refuses, an empty path, another scheme, text that isn't a
  // URL, and characters outside the base64url alphabet. Pictures would load by themselves at this
  // point, so it is the path that is refused.
  for (const std::string& path :
       {encoded + "=", std::string(""), net::base64url_encode("ftp://a/b"),
        net::base64url_encode("not a url"), std::string("a+b/")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(net::run_to_end(remote_image_response(state(), settings(), path, false)).status, 404);
  }
  exec("INSERT INTO settings (key, value) VALUES ('block_images', 'on')");
  // The same path would have loaded before the setting was stored; the route for it is scripted
  // above.
  EXPECT_EQ(net::run_to_end(remote_image_response(state(), settings(), encoded, false)).status,
            404);
  EXPECT_EQ(peer().log(), before);
  // The user chose to show this message's pictures.
  EXPECT_EQ(net::run_to_end(remote_image_response(state(), settings(), encoded, true)).status, 200);
}

TEST_F(ContentSchemesPeer, WithoutAProxyAPictureComesFromItsOwnServerOnceAsked) {
  // A copy that loses only its proxy, so the picture's own URL is what gets fetched.
  auto direct = std::make_shared<RemoteSettings>(*settings());
  direct->image_proxy_base_url.clear();
  const std::string origin = "https://" + std::string(kHost) + ":" + std::to_string(peer().port());
  const std::string url = origin + "/own/news.png";
  peer().script("/own/news.png", answer(200, "image/png", picture(8, 8)));
  const std::string encoded = net::base64url_encode(url);
  auto fetch = [&](const std::string& path, bool shown) {
    return net::run_to_end(remote_image_response(state(), direct, path, shown)).status;
  };
  // Unasked, nothing goes to the sender's server: that would tell it the mail was opened.
  const std::string before = peer().log();
  // With no setting stored and no proxy, pictures wait for the user.
  EXPECT_EQ(fetch(encoded, false), 404);
  EXPECT_EQ(peer().log(), before);
  EXPECT_EQ(fetch(encoded, true), 200);
  // The request names the picture's own path, not a signed one.
  EXPECT_NE(peer().log().find("/own/news.png"), std::string::npos);
  // Plain http is never asked for, even when shown.
  const std::string plain = "http://" + std::string(kHost) + ":" + std::to_string(peer().port());
  // The path is the one that has just worked, so only the scheme can be the cause.
  EXPECT_EQ(fetch(net::base64url_encode(plain + "/own/news.png"), true), 404);
  // The user chose to load them by themselves.
  exec("INSERT INTO settings (key, value) VALUES ('block_images', 'off')");
  // The same request as the first one, now answered because of the setting.
  EXPECT_EQ(fetch(encoded, false), 200);
  EXPECT_FALSE(images_load_automatically(std::nullopt, false));
  EXPECT_TRUE(images_load_automatically(std::nullopt, true));
  EXPECT_FALSE(images_load_automatically("on", true));
}

TEST_F(ContentSchemesPeer, ARedirectToTheLocalMachineIsRefused) {
  const std::string url = "https://a.example/moved.png";
  const std::string local = "https://127.0.0.1:" + std::to_string(peer().port()) + "/local.png";
  // The target has a working route, so a redirect that was followed would show up in the log.
  peer().script("/local.png", answer(200, "image/png", picture(4, 4)));
  peers::HttpPeer::Route moved = answer(302, "", "");
  // Replaces the route's headers, leaving the 302 with nothing but its Location.
  moved.headers = {{"Location", local}};
  peer().script(proxy_path(url), moved);
  const auto response = net::run_to_end(
      remote_image_response(state(), settings(), net::base64url_encode(url), false));
  EXPECT_EQ(response.status, 404);
  // The 404 alone could have other causes; this shows that the local address was never asked.
  EXPECT_EQ(peer().log().find("/local.png"), std::string::npos);
}

TEST_F(ContentSchemesPeer, SenderPhotosAreAskedForOnceAMonth) {
  const std::string address = "Ann@Example.COM";
  const std::string path = "/avatar/" + sender_photo_key(address);
  const std::string encoded = net::base64url_encode(address);
  auto ask = [&] { return net::run_to_end(sender_photo_response(state(), settings(), encoded)); };

  peer().script(path, answer(200, "image/png", picture(8, 8)));
  // The service has a picture ready, so the 404 comes from the missing setting.
  EXPECT_EQ(ask().status, 404);  // sender photos are off
  exec("INSERT INTO settings (key, value) VALUES ('sender_photos', 'yes')");
  const auto first = ask();
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.content_type, "image/png");
  // Fresh for 30 days: the service is not asked again.
  peer().script(path, answer(500, "", ""));
  const std::string before = peer().log();
  // The route now answers 500, so an equal body can only have come from the store.
  EXPECT_EQ(ask().body, first.body);
  EXPECT_EQ(peer().log(), before);
  // Stale, and the service fails: the stored picture still serves and stays stale.
  exec("UPDATE sender_photos SET checked_at = checked_at - 2592000");
  // The row was moved back by exactly the recheck period, and its age is now at least 2,592,000
  // seconds, one more than still counts as fresh. The 500 must not replace the photo.
  EXPECT_EQ(ask().body, first.body);
  EXPECT_NE(peer().log(), before);
  // Stale, and the service has none: a miss row, and 404s without asking.
  peer().script(path, answer(404, "", ""));
  // The 404 from the service overrides the stored photo, which the 500 before it didn't.
  EXPECT_EQ(ask().status, 404);
  const std::string after_miss = peer().log();
  EXPECT_EQ(ask().status, 404);
  EXPECT_EQ(peer().log(), after_miss);
  // The miss took the place of the photo's row instead of adding a second one.
  EXPECT_EQ(store::testing::scalar_int(*state()->writer->lock(),
                                       "SELECT count(*) FROM sender_photos WHERE image IS NULL"),
            1);
  // The padded form of the same address doesn't decode.
  EXPECT_EQ(net::run_to_end(sender_photo_response(state(), settings(), encoded + "=")).status, 404);
}

TEST_F(ContentSchemesPeer, MessagePartsAreCachedPerAttachmentRow) {
  const std::int64_t pdf = add_attachment("report.pdf", "application/pdf", "b:1:2");
  const std::int64_t photo = add_attachment("p.png", "image/png", "b:1:3");
  const std::int64_t drawing = add_attachment("d.svg", "image/svg+xml", "b:1:4");
  auto downloads = std::make_shared<std::atomic<int>>(0);
  auto parts = std::make_shared<PartDownloader>();
  const std::string png = picture(6, 6);
  // The coroutine uses the lambda's captures, which live in the std::function; `parts` keeps that
  // alive until each run has ended.
  parts->fetch = [downloads, png, pdf](
                     std::int64_t id) -> asio::awaitable<std::expected<store::Bytes, std::string>> {
    ++*downloads;
    // The photo comes with markup after its last byte, to be stripped when it is served.
    co_return bytes_of(id == pdf ? std::string("%PDF-1.4 first") : png + "<script>");
  };
  auto ask = [&](std::int64_t id) {
    return net::run_to_end(mail_part_response(state(), parts, id));
  };

  const auto fetched = ask(pdf);
  ASSERT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.content_type, "application/pdf");
  // A part just downloaded is answered from memory; only a cached one names a file.
  EXPECT_EQ(text_of(fetched.body), "%PDF-1.4 first");
  EXPECT_EQ(downloads->load(), 1);
  // From the cache, streamed from its file.
  const auto cached = ask(pdf);
  EXPECT_EQ(cached.status, 200);
  ASSERT_FALSE(cached.body_file.empty());
  EXPECT_EQ(peers::read_file(cached.body_file), "%PDF-1.4 first");
  EXPECT_EQ(downloads->load(), 1);

  // The first round downloads and the second reads the cache, which holds the raw bytes with the
  // markup. Both answers must therefore be cleaned.
  for (int round = 0; round < 2; ++round) {
    const auto picture_part = ask(photo);
    ASSERT_EQ(picture_part.status, 200);
    EXPECT_EQ(picture_part.content_type, "image/png");
    EXPECT_EQ(text_of(picture_part.body).find("<script>"), std::string::npos);
  }
  // One download for the PDF and one for the photo, over four successful requests.
  EXPECT_EQ(downloads->load(), 2);
  // The row exists but its type is refused, whereas id 999 has no row. Neither may start a
  // download, as the unchanged count shows.
  EXPECT_EQ(ask(drawing).status, 404);
  EXPECT_EQ(ask(999).status, 404);
  EXPECT_EQ(downloads->load(), 2);

  // The id comes back for another attachment after a delete: it never gets the old file.
  exec("UPDATE attachments SET blob_ref = 'b:9:9', name = 'other.pdf' WHERE id = " +
       std::to_string(pdf));
  ask(pdf);
  // The id is the same, but the new reference and name give another digest and so another cache
  // file.
  EXPECT_EQ(downloads->load(), 3);
  // No temporary file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(state()->parts)) {
    // The name of the temporary file holds ".partial-", so a rename that didn't happen would be
    // seen here.
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos);
  }
}

TEST_F(ContentSchemesPeer, BrandLogosAreServedFromTheStoreButNeverAsSvg) {
  exec(
      "INSERT INTO sender_logos (domain, image, kind, content_type, updated_at) VALUES "
      "('brand.example', x'89504e47', 'bimi', 'image/png', 1), "
      "('old.example', x'3c737667', 'bimi', 'image/svg+xml', 1), "
      "('bad.example', x'00', 'favicon', 'image/png\nX: y', 1)");
  // Called directly, since this body is synchronous and needs no runtime.
  const auto logo = sender_logo_response(*state(), "brand.example");
  ASSERT_EQ(logo.status, 200);
  EXPECT_EQ(logo.content_type, "image/png");
  // The three usual headers and the policy, which goes in second and moves the allowed origin to
  // index 3.
  ASSERT_EQ(logo.headers.size(), 4u);
  EXPECT_EQ(logo.headers[1].name, "Content-Security-Policy");
  EXPECT_EQ(logo.headers[1].value, "default-src 'none'; style-src 'unsafe-inline'");
  EXPECT_EQ(logo.headers[3].value, "app://local");
  // In turn: an SVG type, a type with a line break in it, a domain without a row, and an empty
  // key. The second is refused by image_response, before the policy would be inserted.
  for (std::string_view key : {"old.example", "bad.example", "none.example", ""}) {
    EXPECT_EQ(sender_logo_response(*state(), key).status, 404) << key;
  }
}

}  // namespace
}  // namespace envelark::app
