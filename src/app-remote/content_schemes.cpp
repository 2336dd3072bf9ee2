// The bodies of the content schemes and their registration.
#include "app-remote/content_schemes.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app-desktop/launch.h"
#include "app/app.h"
#include "app/app_state.h"
#include "app/context.h"
#include "app/runtime.h"
#include "base/hex.h"
#include "base/log.h"
#include "mail-core/unicode.h"
#include "mail-store/logos.h"
#include "mail-store/lookups.h"
#include "mail-store/settings.h"
#include "net/async_mutex.h"
#include "net/base64.h"
#include "net/blocking.h"
#include "net/url.h"

namespace envelark::app {

namespace {

using platform::SchemeResponse;
using store::Bytes;

// Limit on the body of a fetched image, 15 MiB or 15,728,640 bytes, passed to fetch_image for
// remote pictures and sender photos alike. Raising it also raises what the four slots of
// image_slot can hold together, now 60 MiB.
constexpr std::size_t kLargestImage = 15 * 1024 * 1024;
// A cached part that is a picture is decoded whole; anything larger isn't shown as one.
constexpr std::uintmax_t kLargestPartPicture = 64 * 1024 * 1024;
// Seconds after which a stored photo, or a stored miss, is asked for again: 30 days of 86,400
// seconds.
constexpr std::int64_t kPhotoRecheck = 2'592'000;

// Whole seconds since 1970; a clock set before that gives 0 rather than a negative time.
std::int64_t unix_now() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return std::max<std::int64_t>(0, now);
}

// Tab passes, the other control characters and DEL don't, and bytes from 0x80 up pass too. A type
// such as "image/png\nX: y" fails, so a stored type can't start a header line of its own.
bool valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    // Where char is signed, a byte from 0x80 up would be negative and count as below 0x20 without
    // this cast.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// Copies the text by its length, so zero bytes inside an image body survive.
Bytes to_bytes(std::string_view text) {
  const auto* begin = reinterpret_cast<const std::byte*>(text.data());
  return Bytes(begin, begin + text.size());
}

// The media type of a Content-Type value when it is an "image/" type: before any ";", trimmed
// and lower-cased; none for a value with bytes outside visible ASCII and tab.
std::optional<std::string> image_media_type(const std::string* value) {
  // A null pointer stands for an answer without the header.
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  // "Image/PNG ; q=1" becomes "image/png". Without a ";" the find gives npos and substr keeps the
  // whole value.
  std::string type = core::ascii_lower(
      core::trim_white_space(std::string_view(*value).substr(0, value->find(';'))));
  // "image/svg+xml" passes this test; it is clean_image that gives none for it later.
  if (!type.starts_with("image/")) return std::nullopt;
  return type;
}

// Four slots taken in turn: at most four image fetches, with their answers, are held at once.
net::AsyncMutex& image_slot() {
  // Made on the first call and shared by every fetch in the process.
  static std::array<net::AsyncMutex, 4> slots;
  static std::atomic<unsigned> next = 0;
  // Callers get slots 0, 1, 2, 3, 0 and so on, so the fifth waits for the first to finish. The
  // counter may wrap round without upsetting the turns, since its range divides evenly by four.
  return slots[next.fetch_add(1) % slots.size()];
}

// Writes the file through a temporary one beside it, so that no reader ever meets it cut short.
void write_whole_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  std::array<unsigned char, 8> random{};
  // Without a random suffix two writers of the same path could share one temporary file. On
  // failure nothing is written, which costs the caller only the cached copy.
  if (RAND_bytes(random.data(), random.size()) != 1) return;
  std::filesystem::path temporary = path;
  // Eight random bytes give 16 hex digits. The temporary file lies in the target's own directory,
  // so the rename below doesn't have to cross file systems.
  temporary += ".partial-" + lower_hex(random);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a full disk may show only here; the stream has to
    // be tested after it, not before.
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return;
    }
  }
  std::error_code ec;
  // Replaces a file already there in one step; when two writers race, the later rename wins and
  // both files were whole.
  std::filesystem::rename(temporary, path, ec);
  if (ec) std::filesystem::remove(temporary, ec);
}

// None when the file is missing, larger than `most`, can't be opened or comes up short, so the
// caller can treat each of these as not cached.
std::optional<Bytes> read_whole_file(const std::filesystem::path& path, std::uintmax_t most) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // Checked before the buffer is allocated, so the file's size can't ask for more memory than
  // `most`.
  if (ec || size > most) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes bytes(size);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  // The file may have shrunk since its size was taken; a partial read is dropped rather than
  // returned with zeros at its end.
  if (static_cast<std::uintmax_t>(in.gcount()) != size) return std::nullopt;
  return bytes;
}

// Decoding blocks, so it leaves the runtime's threads for the blocking pool. The bytes move into
// the work itself and stay alive as long as clean_image reads its span over them.
asio::awaitable<std::optional<CleanImage>> clean_on_pool(Bytes bytes) {
  auto work = [bytes = std::move(bytes)] { return clean_image(bytes); };
  auto cleaned = net::run_blocking(std::move(work));
  co_return co_await std::move(cleaned);
}

// Compares case as it stands, so it expects the lower-cased type that part_content_type returns.
bool is_picture_type(std::string_view type) { return type.starts_with("image/"); }

// A served picture part: its pixels afresh, or the empty 404.
asio::awaitable<SchemeResponse> picture_part(Bytes bytes) {
  auto cleaning = clean_on_pool(std::move(bytes));
  std::optional<CleanImage> clean = co_await std::move(cleaning);
  if (!clean) co_return empty_404();
  // The type comes from the fresh encoding, not from the mail: a part labelled "image/gif" goes
  // out as what clean_image made of it.
  co_return image_response(std::move(clean->content_type), std::move(clean->bytes));
}

// Locks the reader just for the one read. A read that throws looks the same to the caller as a
// setting that was never stored.
std::optional<std::string> read_reader_setting(AppState& state, std::string_view key) {
  try {
    auto reader = state.reader.lock();
    return store::read_setting(*reader, key);
  } catch (...) {
    return std::nullopt;
  }
}

// What is known of one sender. A row without a photo is a remembered miss, which differs from
// having no row at all: the miss is trusted until it is 30 days old, while no row means asking the
// service.
struct PhotoRow {
  std::optional<std::pair<std::string, Bytes>> photo;
  std::int64_t checked_at = 0;
};

// Runs on a connection the caller has already locked. A failing read gives none, so the sender
// counts as never asked about.
std::optional<PhotoRow> read_photo_row(store::Connection& connection, const std::string& key) {
  try {
    std::optional<store::SenderPhotoRow> stored = store::get_sender_photo(connection, key);
    if (!stored) return std::nullopt;
    PhotoRow row;
    auto& type = stored->content_type;
    auto& image = stored->image;
    row.checked_at = stored->checked_at;
    // The type and the image count only together; if either is null, or the image is empty, the
    // row reads as a miss.
    if (type && image && !image->empty()) row.photo.emplace(std::move(*type), std::move(*image));
    return row;
  } catch (...) {
    return std::nullopt;
  }
}

// A null photo records a miss. A failure is logged and goes no further, so the caller can still
// serve the picture it has just fetched.
void store_sender_photo(AppState& state, const std::string& key, const CleanImage* photo,
                        std::int64_t checked_at) {
  try {
    auto writer = state.writer->lock();
    if (photo) {
      store::upsert_sender_photo(*writer, key, photo->content_type,
                                 std::span<const std::byte>(photo->bytes), checked_at);
    } else {
      // Null type and null image are what read_photo_row reads back as a miss; `checked_at` is
      // stored all the same, so the miss ages like a photo.
      store::upsert_sender_photo(*writer, key, std::nullopt, std::nullopt, checked_at);
    }
  } catch (...) {
    log_current_failure("storing a sender's photo");
  }
}

}  // namespace

SchemeResponse empty_404() {
  SchemeResponse response;
  response.status = 404;
  return response;
}

SchemeResponse image_response(std::string content_type, Bytes body) {
  // Tested before anything is filled in, so a refused type yields the plain 404 without headers.
  // Callers that add headers must look at the status first.
  if (!valid_header_value(content_type)) return empty_404();
  SchemeResponse response;
  response.status = 200;
  response.content_type = std::move(content_type);
  // 86,400 seconds is one day. The order matters: sender_logo_response inserts a header right
  // after this one. With "nosniff" the browser keeps to the declared type instead of guessing one
  // from the bytes.
  response.headers = {{"Cache-Control", "max-age=86400"},
                      {"X-Content-Type-Options", "nosniff"},
                      // The page's own origin, not "*": nothing else may read these answers.
                      {"Access-Control-Allow-Origin", std::string(kPageOrigin)}};
  response.body = std::move(body);
  return response;
}

std::optional<std::int64_t> parse_attachment_id(std::string_view text) {
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  // std::from_chars accepts a leading "-" but not a "+", so the "+" must go. Only one sign is
  // taken off: "+-5" fails below because "-" isn't a digit.
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  // all_of is true for an empty range, so a lone "-" or "+" needs the separate test for emptiness.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Parsing the sign with the digits lets the most negative value through.
  std::string number = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Catches overflow: "9223372036854775808" is all digits but one above the largest value.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<std::string> part_content_type(std::string_view name, std::string_view mime_type) {
  // Trimmed twice, once round the whole value and once after the cut at ";", so " Text/Plain ;
  // charset=x" becomes "text/plain".
  std::string base = core::ascii_lower(core::trim_white_space(mime_type));
  base = std::string(core::trim_white_space(std::string_view(base).substr(0, base.find(';'))));
  const std::string lowered_name = core::ascii_lower(name);
  const auto dot = lowered_name.rfind('.');
  // What follows the last dot: "a.tar.PDF" gives "pdf", while "report" and "report." both give an
  // empty extension that matches nothing below.
  const std::string extension = dot == std::string::npos ? "" : lowered_name.substr(dot + 1);
  // Must come before the "image/" test, which "image/svg+xml" would pass. Either sign is enough,
  // so "d.svg" labelled "image/png" is refused too.
  if (base.find("svg") != std::string::npos || extension == "svg") return std::nullopt;
  if (base.starts_with("image/") || base.starts_with("audio/") || base.starts_with("video/"))
    return base;
  // The name alone suffices, so "report.pdf" sent as "application/octet-stream" is still shown as
  // a PDF.
  if (base == "application/pdf" || extension == "pdf") return "application/pdf";
  // Types and extensions that are text in some form go out as plain text, which the browser
  // doesn't run as markup: "text/html" named "notes.txt" is served as text/plain, and "page.html"
  // not at all.
  for (std::string_view text : {"text/plain", "text/csv", "text/tab-separated-values"})
    if (base == text) return "text/plain; charset=utf-8";
  for (std::string_view text : {"txt", "csv", "tsv", "log", "md"})
    if (extension == text) return "text/plain; charset=utf-8";
  return std::nullopt;
}

std::string part_cache_name(std::int64_t id, std::int64_t account_id, std::string_view blob_ref,
                            std::string_view name, std::string_view mime_type) {
  // Lengths first, so that no two rows' fields run together into the same text.
  std::string named;
  const std::string account = std::to_string(account_id);
  for (std::string_view field : {std::string_view(account), blob_ref, name, mime_type}) {
    // Account 7 with "b:1:2", "report.pdf" and "application/pdf" gives
    // "1:7;5:b:1:2;10:report.pdf;15:application/pdf;". Without the lengths, a ";" inside a name
    // could pass for a field's end.
    named += std::to_string(field.size()) + ":" + std::string(field) + ";";
  }
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(named.data()), named.size(), digest.data());
  // Sixteen bytes of the digest make 32 hex digits, so id 5 gives "5-" and those digits. The
  // sender's own file name enters only through the digest and can't steer the path.
  return std::to_string(id) + "-" + lower_hex(std::span(digest).first(16));
}

// Goes from the row to its type, then to the cached file and last to the download. The shared
// pointers are taken by value so that they live in the coroutine's frame across its waits.
asio::awaitable<SchemeResponse> mail_part_response(std::shared_ptr<AppState> state,
                                                   std::shared_ptr<PartDownloader> parts,
                                                   std::int64_t id) {
  // Declared outside the try block, so that the reader lock ends with the block, before the first
  // co_await.
  std::optional<store::AttachmentBlob> row;
  try {
    auto reader = state->reader.lock();
    row = store::get_attachment_blob(*reader, id);
  } catch (...) {
    co_return empty_404();
  }
  if (!row) co_return empty_404();
  // Settled before the cache or the server is touched, so a part that can't be shown costs no
  // download.
  std::optional<std::string> served = part_content_type(row->name, row->mime_type);
  if (!served || !valid_header_value(*served)) co_return empty_404();
  const std::filesystem::path cached =
      state->parts / part_cache_name(id, row->account_id, row->blob_ref, row->name, row->mime_type);

  std::error_code ec;
  // With the error code a missing file or directory is simply false instead of an exception.
  if (std::filesystem::is_regular_file(cached, ec)) {
    if (is_picture_type(*served)) {
      // A cached picture that can't be read falls through to the download below.
      if (std::optional<Bytes> bytes = read_whole_file(cached, kLargestPartPicture)) {
        auto answering = picture_part(std::move(*bytes));
        co_return co_await std::move(answering);
      }
    } else if (std::ifstream(cached, std::ios::binary)) {
      // The shell streams the file to the page instead of it being read whole here.
      SchemeResponse response = image_response(std::move(*served), {});
      response.body_file = cached.string();
      co_return response;
    }
  }

  // Without a downloader this is as far as a part gets that isn't in the cache.
  if (!parts || !parts->fetch) co_return empty_404();
  auto fetching = parts->fetch(id);
  std::expected<Bytes, std::string> fetched = co_await std::move(fetching);
  if (!fetched) co_return empty_404();
  std::filesystem::create_directories(state->parts, ec);
  // A failure to cache is no failure to answer. The bytes are kept as downloaded, so a picture is
  // decoded afresh on each serving, and they must be written before the moves below empty them.
  if (!ec) write_whole_file(cached, *fetched);
  if (is_picture_type(*served)) {
    auto answering = picture_part(std::move(*fetched));
    co_return co_await std::move(answering);
  }
  co_return image_response(std::move(*served), std::move(*fetched));
}

SchemeResponse sender_logo_response(AppState& state, std::string_view key) {
  std::optional<store::SenderLogo> logo;
  try {
    auto reader = state.reader.lock();
    // The lock covers this read alone and is gone before the response is built.
    logo = store::get_sender_logo(*reader, key);
  } catch (...) {
    return empty_404();
  }
  // Brand logos are stored drawn as PNG; an SVG document is never handed to the page.
  if (!logo || logo->content_type.find("svg") != std::string::npos) return empty_404();
  SchemeResponse response = image_response(std::move(logo->content_type), std::move(logo->image));
  // The empty 404 has no headers, so `begin() + 1` below would step past the end of its list.
  if (response.status != 200) return response;
  response.headers.insert(
      response.headers.begin() + 1,
      {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"});
  return response;
}

std::string sender_photo_key(std::string_view address) {
  const std::string_view trimmed = core::trim_white_space(address);
  std::string lowered;
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(lowered.data()), lowered.size(), digest.data());
  return lower_hex(digest);
}

// Serves a stored answer younger than 30 days, else asks the avatar service and stores what it
// says. When the service fails, an older photo still serves.
asio::awaitable<SchemeResponse> sender_photo_response(
    std::shared_ptr<AppState> state, std::shared_ptr<const RemoteSettings> settings,
    std::string path) {
  const std::optional<std::string> address = net::base64url_decode(path);
  // ICU would put a replacement character for broken bytes, and different broken addresses would
  // then share a key.
  if (!address || !core::is_valid_utf8(*address)) co_return empty_404();
  const std::string key = sender_photo_key(*address);
  // Taken once, so the same moment judges the row's age and stamps the new one.
  const std::int64_t now = unix_now();
  std::optional<std::string> switched_on;
  std::optional<PhotoRow> row;
  try {
    auto reader = state->reader.lock();
    switched_on = store::read_setting(*reader, "sender_photos");
    // Read under the same lock as the setting; both results are copied out, and the lock ends
    // before the fetch.
    row = read_photo_row(*reader, key);
  } catch (...) {
    co_return empty_404();
  }
  // Only the presence of the setting is tested, not its value.
  if (!switched_on) co_return empty_404();
  // An age of 2,591,999 seconds is still fresh, 2,592,000 is stale.
  if (row && now - row->checked_at <= kPhotoRecheck - 1) {
    if (!row->photo) co_return empty_404();
    co_return image_response(row->photo->first, row->photo->second);
  }
  const std::string url = settings->avatar_base_url + "/avatar/" + key + "?s=96&d=404";
  // Starts as Failed, so with no avatar service configured the code goes straight on to the stale
  // photo or the 404 at the end.
  ImageAnswer answer;
  if (!settings->avatar_base_url.empty()) {
    auto fetching = fetch_image(*settings, url, kLargestImage);
    answer = co_await std::move(fetching);
  }
  if (answer.outcome == ImageAnswer::Outcome::Image) {
    // Must come before the next line, which moves the type and the bytes out of the image.
    store_sender_photo(*state, key, &*answer.image, now);
    co_return image_response(std::move(answer.image->content_type), std::move(answer.image->bytes));
  }
  // Only a 404 means that the service has no photo, and it replaces even a stored one. Any other
  // failure leaves the row alone, so the next request asks again.
  if (answer.outcome == ImageAnswer::Outcome::Status && answer.status == 404) {
    store_sender_photo(*state, key, nullptr, now);
    co_return empty_404();
  }
  if (row && row->photo) co_return image_response(row->photo->first, row->photo->second);
  co_return empty_404();
}

std::optional<std::string> proxied_image_url(const RemoteSettings& settings, std::string_view url) {
  if (settings.image_proxy_base_url.empty()) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> tag{};
  unsigned int length = 0;
  const std::string& key = settings.image_proxy_signing_key;
  // The tag covers the URL's text itself, not its base64url form. HMAC returns null on failure,
  // and then no URL is built.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(url.data()), url.size(), tag.data(), &length)) {
    return std::nullopt;
  }
  // Each character carries 6 bits, so 22 of them keep 132 of the tag's 256.
  const std::string signature =
      net::base64url_encode(std::string_view(reinterpret_cast<const char*>(tag.data()), length))
          .substr(0, 22);
  // In base64url the remote URL has no "/", "?" or "#" that could split the proxy's path.
  std::string proxied =
      settings.image_proxy_base_url + "/" + signature + "/" + net::base64url_encode(url);
  if (!net::parse_url(proxied)) return std::nullopt;
  return proxied;
}

asio::awaitable<ImageAnswer> fetch_image(const RemoteSettings& settings, std::string url,
                                         std::size_t max_body) {
  using Outcome = ImageAnswer::Outcome;
  // Refused before a slot is taken, so such a URL never waits behind real fetches. The default
  // answer is Failed with status 0.
  if (!is_allowed_remote_url(url)) co_return ImageAnswer{};
  auto slot_wait = image_slot().lock();
  // Held until the coroutine returns, through the transfer and the decoding, since the body stays
  // in memory all that time. `settings` is a reference, so the caller must keep it alive just as
  // long.
  net::AsyncLock slot = co_await std::move(slot_wait);
  auto sending = remote_get(settings, std::move(url), max_body);
  auto answer = co_await std::move(sending);
  if (!answer) {
    co_return ImageAnswer{
        answer.error().code() == FailureCode::TooLarge ? Outcome::TooLarge : Outcome::Failed, 0,
        std::nullopt};
  }
  // The status is passed on because sender_photo_response tells a 404 from other failures.
  if (answer->status < 200 || answer->status > 299) {
    co_return ImageAnswer{Outcome::Status, answer->status, std::nullopt};
  }
  // The declared type only opens the way to decoding; the type that is served comes from
  // clean_image.
  if (!image_media_type(answer->header("content-type"))) {
    co_return ImageAnswer{Outcome::NotImage, answer->status, std::nullopt};
  }
  Bytes body = to_bytes(answer->body);
  answer->body.clear();
  auto cleaning = clean_on_pool(std::move(body));
  std::optional<CleanImage> clean = co_await std::move(cleaning);
  // Labelled as an image but not decodable, which counts the same as a wrong label.
  if (!clean) co_return ImageAnswer{Outcome::NotImage, answer->status, std::nullopt};
  co_return ImageAnswer{Outcome::Image, answer->status, std::move(clean)};
}

bool images_load_automatically(const std::optional<std::string>& block_images, bool proxied) {
  if (block_images == "on") return false;
  if (block_images == "off") return true;
  // Reached when the setting is unset and also for any value other than "on" and "off".
  return proxied;
}

asio::awaitable<SchemeResponse> remote_image_response(
    std::shared_ptr<AppState> state, std::shared_ptr<const RemoteSettings> settings,
    std::string path, bool shown) {
  const bool proxied = !settings->image_proxy_base_url.empty();
  // The page asks only when images load, or when the user chose to show a message's pictures;
  // a request from anywhere else still meets the user's choice here.
  if (!shown && !images_load_automatically(read_reader_setting(*state, "block_images"), proxied))
    co_return empty_404();
  const std::optional<std::string> text = net::base64url_decode(path);
  if (!text || !core::is_valid_utf8(*text)) co_return empty_404();
  const auto parsed = net::parse_url(*text);
  // Drops "ftp:" and the like, with or without a proxy. Plain http passes here because the proxy
  // may fetch it.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) co_return empty_404();
  // Without a proxy the picture comes from its own server, under the same rules as every
  // fetch that mail decides: https to a public address only, no cookies, no referrer, an image
  // of limited size, decoded and encoded afresh. The page tells the user why from the same rule.
  if (remote_image_refusal(*settings, *text)) co_return empty_404();
  // The proxy's URL is signed over the text just as the page sent it. Only this target is fetched,
  // so with a proxy configured the picture's own server isn't contacted from here.
  std::optional<std::string> target = proxied ? proxied_image_url(*settings, *text) : *text;
  if (!target) co_return empty_404();
  auto fetching = fetch_image(*settings, std::move(*target), kLargestImage);
  ImageAnswer answer = co_await std::move(fetching);
  // Every other outcome looks alike to the page: a 502, a wrong type and an oversized body all
  // become the empty 404.
  if (answer.outcome != ImageAnswer::Outcome::Image) co_return empty_404();
  co_return image_response(std::move(answer.image->content_type), std::move(answer.image->bytes));
}

namespace {

// True for "?show=1" and for "?a=b&show=1#x", where the fragment is cut off first; "show=true"
// doesn't count. One matching pair is enough when the name is repeated.
bool query_has_show(std::string_view uri) {
  const auto question = uri.find('?');
  if (question == std::string_view::npos) return false;
  std::string_view query = uri.substr(question + 1);
  query = query.substr(0, query.find('#'));
  for (const auto& [name, value] : net::parse_form(query))
    if (name == "show" && value == "1") return true;
  return false;
}

// Runs the body on the runtime and answers with what it gives; a body that throws answers 404.
template <class Body>
void answer_with(App& app, platform::SchemeResponder respond, Body body) {
  // Mutable because a body may move its captures away, as the handlers below do with `path`; it
  // can therefore run only once. Asio keeps the task object alive while its coroutine runs.
  auto task = [respond = std::move(respond),
               body = std::move(body)]() mutable -> asio::awaitable<void> {
    SchemeResponse response = empty_404();
    try {
      auto running = body();
      response = co_await std::move(running);
    } catch (...) {
      response = empty_404();
    }
    // Outside the try block, so that the one call serves success and failure alike and isn't
    // repeated.
    respond(std::move(response));
  };
  // Nobody waits for the task; its result leaves through `respond`.
  asio::co_spawn(app.runtime().executor(), std::move(task), asio::detached);
}

}  // namespace

// The handlers keep a reference to `app`, which must outlive the shell's use of them. They look up
// their states on each request, not here, so a state may be placed after registration.
void register_content_schemes(App& app) {
  auto& shell = app.shell();
  // The environment is read once; later changes to it don't reach the handlers.
  auto remote = std::make_shared<const RemoteSettings>(remote_settings_from_environment());
  // The cast is there because the handlers look the state up under the type without const. The
  // object was made const and must not be changed through this pointer.
  app.states().place(std::const_pointer_cast<RemoteSettings>(remote));

  shell.register_scheme(
      "mailimage", [&app](platform::SchemeRequest request, platform::SchemeResponder respond) {
        auto state = app.states().find<AppState>();
        auto settings = app.states().find<RemoteSettings>();
        if (!state || !settings) return respond(empty_404());
        // Copied, since the request ends when this handler returns while the task runs on.
        std::string path(scheme_body_path(request.path));
        const bool shown = query_has_show(request.uri);
        answer_with(app, std::move(respond),
                    [state, settings, path = std::move(path), shown]() mutable {
                      return remote_image_response(state, settings, std::move(path), shown);
                    });
      });
  shell.register_scheme(
      "senderphoto", [&app](platform::SchemeRequest request, platform::SchemeResponder respond) {
        auto state = app.states().find<AppState>();
        auto settings = app.states().find<RemoteSettings>();
        if (!state || !settings) return respond(empty_404());
        std::string path(scheme_body_path(request.path));
        answer_with(app, std::move(respond), [state, settings, path = std::move(path)]() mutable {
          return sender_photo_response(state, settings, std::move(path));
        });
      });
  shell.register_scheme(
      "mailpart", [&app](platform::SchemeRequest request, platform::SchemeResponder respond) {
        auto state = app.states().find<AppState>();
        const std::optional<std::int64_t> id = parse_attachment_id(scheme_body_path(request.path));
        if (!state || !id) return respond(empty_404());
        // May be null: mail_part_response then serves cached parts only, so this isn't a reason to
        // refuse here.
        auto parts = app.states().find<PartDownloader>();
        answer_with(app, std::move(respond),
                    [state, parts, id = *id]() { return mail_part_response(state, parts, id); });
      });
  shell.register_scheme("senderlogo",
                        [&app](platform::SchemeRequest request, platform::SchemeResponder respond) {
                          auto state = app.states().find<AppState>();
                          if (!state) return respond(empty_404());
                          std::string key = core::ascii_lower(scheme_body_path(request.path));
                          // sender_logo_response reads the store synchronously, so it goes to the
                          // blocking pool rather than through answer_with. The captured `state`
                          // keeps the store alive until the work is done.
                          asio::post(app.runtime().blocking(),
                                     [state, key = std::move(key), respond = std::move(respond)] {
                                       SchemeResponse response = empty_404();
                                       try {
                                         response = sender_logo_response(*state, key);
                                       } catch (...) {
                                         // Store failures are already turned into a 404 inside
                                         // sender_logo_response; what else is thrown is logged,
                                         // and the 404 set above is sent.
                                         log_current_failure("sender logo");
                                       }
                                       respond(std::move(response));
                                     });
                        });
}

}  // namespace envelark::app
