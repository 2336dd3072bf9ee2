// The commands that read and write the user's key/value settings.
#pragma once
#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "app/call.h"

namespace envelark::app {

struct AppState;
struct RemoteSettings;

inline constexpr std::string_view kUnknownSetting = "That isn't a setting Envelark keeps.";

// The keys the page reads and writes: "sender_photos", "block_images", and "signature:" or
// "your-name:" followed by an account id.
bool is_page_setting(std::string_view key);

// key: text → the stored text, or null.
asio::awaitable<std::string> get_setting(const Call& call, AppState& state);
// key: text, value: optional text (none deletes) → null.
asio::awaitable<std::string> set_setting(const Call& call, AppState& state);

// → {"proxied": whether an image proxy fetches the pictures in mail}: without one they come
// from the senders' own servers, so they don't load until asked unless the user chose so.
std::string remote_images(const Call& call, RemoteSettings& remote);

// urls: texts → for each, in order, why the picture at that address is never asked for:
// "insecure" (plain http without an image proxy), "private" (not on the public internet, without
// an image proxy) or null (it may be asked for, so a picture that failed failed at its server).
std::string remote_image_refusals(const Call& call, RemoteSettings& remote);

}  // namespace envelark::app
