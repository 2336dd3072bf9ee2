// The four schemes through which the page loads what it shows of mail: message parts
// ("mailpart"), sender photos ("senderphoto"), brand logos ("senderlogo") and remote images
// ("mailimage"). Each request is answered once, by a body run as a task, with an image
// response or the empty 404 that stands for every failure.
//
// Bodies run on the runtime (senderlogo on its blocking pool); none holds a store lock across
// a wait.
#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app-remote/clean_image.h"
#include "app-remote/remote.h"
#include "mail-store/connection.h"
#include "platform/shell.h"

namespace envelark::app {

class App;
struct AppState;

// What the reading commands offer for downloading an attachment from its server: the bytes,
// or the sentence for the user. Placed as a managed state by whoever provides it; without it
// only cached parts are served.
struct PartDownloader {
  std::function<asio::awaitable<std::expected<store::Bytes, std::string>>(std::int64_t id)> fetch;
};

// Status 404, no headers, no body.
platform::SchemeResponse empty_404();

// Status 200 with Cache-Control "max-age=86400", X-Content-Type-Options "nosniff" and the
// page's own origin in Access-Control-Allow-Origin; the empty 404 when the content type holds
// a control character.
platform::SchemeResponse image_response(std::string content_type, store::Bytes body);

// "+42", "0042" and "42" are 42; none for anything but an optional sign and decimal digits
// within the signed 64-bit range.
std::optional<std::int64_t> parse_attachment_id(std::string_view text);

// Under which type a stored part may be served: images, audio and video as they are, PDF, and
// plain text as "text/plain; charset=utf-8"; never SVG; none for everything else.
std::optional<std::string> part_content_type(std::string_view name, std::string_view mime_type);

// The cache file of an attachment row: its id and a digest of what the row names, so that an id
// reused after a delete never meets another attachment's file.
std::string part_cache_name(std::int64_t id, std::int64_t account_id, std::string_view blob_ref,
                            std::string_view name, std::string_view mime_type);

asio::awaitable<platform::SchemeResponse> mail_part_response(std::shared_ptr<AppState> state,
                                                             std::shared_ptr<PartDownloader> parts,
                                                             std::int64_t id);

// Synchronous: run it on the blocking pool. The key is the path text with A–Z lowered.
platform::SchemeResponse sender_logo_response(AppState& state, std::string_view key);

// SHA-256 of the address trimmed and lower-cased (full Unicode), as 64 lower-case hex digits.
std::string sender_photo_key(std::string_view address);

asio::awaitable<platform::SchemeResponse> sender_photo_response(
    std::shared_ptr<AppState> state, std::shared_ptr<const RemoteSettings> settings,
    std::string path);

// The image proxy's signed URL for a remote URL's text: base, "/", the first 22 characters of
// the base64url HMAC-SHA256 of the text, "/", the text in base64url. None when the base isn't
// set or the result doesn't parse.
std::optional<std::string> proxied_image_url(const RemoteSettings& settings, std::string_view url);

// Whether remote pictures load without the user asking, from the `block_images` setting: "on"
// never, "off" always, and unset only when an image proxy fetches them, since otherwise the
// sender's own servers would learn of every opening.
bool images_load_automatically(const std::optional<std::string>& block_images, bool proxied);

// Through the image proxy when one is configured, else from the picture's own https address.
// `shown`: the page asked for this message's pictures although they don't load by themselves.
asio::awaitable<platform::SchemeResponse> remote_image_response(
    std::shared_ptr<AppState> state, std::shared_ptr<const RemoteSettings> settings,
    std::string path, bool shown);

// The answer of one image fetch.
struct ImageAnswer {
  enum class Outcome : std::uint8_t {
    Image,     // a 2xx "image/" answer whose picture decoded
    Status,    // a status outside 200–299
    NotImage,  // a 2xx answer that isn't a picture
    TooLarge,  // a body over the limit
    Failed,    // refused URL, no connection, time-out, TLS or another transfer failure
  };
  Outcome outcome = Outcome::Failed;
  int status = 0;
  std::optional<CleanImage> image;
};

// An image from the internet through the checked client, decoded and encoded afresh. At most
// four run at once, so that no more than 60 MiB of answers are held together.
asio::awaitable<ImageAnswer> fetch_image(const RemoteSettings& settings, std::string url,
                                         std::size_t max_body);

// Registers the four schemes with the shell, in the order mailimage, senderphoto, mailpart,
// senderlogo. Before the first window.
void register_content_schemes(App& app);

}  // namespace envelark::app
