// The update cycle, its task and commands, and the install at restart.
#include "app-desktop/updates.h"

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <ctime>

#include "app/app.h"
#include "app/app_state.h"
#include "app/command.h"
#include "app/context.h"
#include "app/json_tree.h"
#include "app/runtime.h"
#include "base/log.h"
#include "mail-core/json.h"
#include "mail-core/json_writer.h"
#include "mail-store/settings.h"
#include "net/blocking.h"
#include "platform/update_package.h"

namespace envelark::app {

namespace {

constexpr auto kFirstCheck = std::chrono::seconds(60);
// Counted from the end of a check, not from its start: 21,600 seconds are six hours, so a check
// that takes five minutes puts the next one 6 h 5 min after it began. A failed check waits just as
// long as a good one.
constexpr auto kBetweenChecks = std::chrono::seconds(21'600);
constexpr std::string_view kEndpointSetting = "updates.endpoint";
constexpr std::string_view kPublicKeySetting = "updates.public_key";

#if defined(__aarch64__)
// Has to equal a member name of the feed's "platforms" object exactly; read_feed compares the two
// byte for byte.
constexpr std::string_view kPlatform = "linux-aarch64";
#else
constexpr std::string_view kPlatform = "linux-x86_64";
#endif

// std::time answers -1 when it can't tell the time; the clamp turns that into 0, so "checkedAt" is
// never negative.
std::int64_t now_seconds() { return std::max<std::int64_t>(0, std::time(nullptr)); }

// A failure of the updater facility, with its own text for the diagnostic line.
struct UpdateError {
  std::string text;                       // for the log
  // Left empty by most failures, and the cycle then shows kUpdateCheckFailed. run_check fills it
  // for a missing feed or key, where advice to check the internet would mislead.
  std::optional<std::string> sentence{};  // for the user, when it isn't the connection's fault
};

// Stores the state first and raises the event second, so a page that asks for update_state on the
// event already gets the new one. The lock is a temporary that ends with its statement, so it
// isn't held during the emit. A throwing emit is logged and swallowed: the cycle must go on even
// when the page can't be told.
void emit_update_state(App& app, Updates& updates, UpdateState state) {
  // Written before the next statement moves the state away.
  const std::string json = write_update_state(state);
  *updates.current_state.lock() = std::move(state);
  try {
    app.emit("update-state", json);
  } catch (...) {
    log_current_failure("update-state event");
  }
}

struct FeedConfig {
  std::string endpoint;
  std::string public_key;
};

// Starts from the application configuration (its first endpoint and its key), then lets each
// stored setting replace its own default. The test is whether a value came back, not whether it
// has text, so an empty one replaces the default too and run_check then refuses it. Without an
// AppState the defaults stand.
FeedConfig feed_config(App& app) {
  FeedConfig config;
  const UpdaterSettings& defaults = app.context().updater;
  if (!defaults.endpoints.empty()) config.endpoint = defaults.endpoints.front();
  config.public_key = defaults.public_key;
  if (std::shared_ptr<AppState> state = app.states().find<AppState>()) {
    auto writer = state->writer->lock();
    if (auto endpoint = store::read_setting(*writer, kEndpointSetting)) config.endpoint = *endpoint;
    if (auto key = store::read_setting(*writer, kPublicKeySetting)) config.public_key = *key;
  }
  return config;
}

struct Release {
  std::string version, url, signature;
};

// Takes its options by value, so what is forced here stays in this call, and both parameters live
// in the coroutine's frame while it is suspended. Any final status but 200 counts as a failure,
// even another 2xx, so callers can take the body as the thing they asked for.
asio::awaitable<std::expected<net::HttpResponse, UpdateError>> fetch(net::HttpOptions options,
                                                                     std::string url) {
  options.https_only = true;
  options.follow_redirects = true;
  options.max_redirects = 5;
  net::HttpClient client(std::move(options));
  net::HttpRequest request;
  request.url = std::move(url);
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(UpdateError{response.error().detail()});
  if (response->status != 200)
    co_return std::unexpected(
        UpdateError{"the server answered " + std::to_string(response->status)});
  co_return std::move(*response);
}

// The feed's release for this platform when it is newer than what runs.
std::expected<std::optional<Release>, UpdateError> read_feed(std::string_view body,
                                                             std::string_view current) {
  Release release;
  const Json* platforms = nullptr;
  // Declared outside the try block because `platforms` points into this tree and is still read
  // after the block ends.
  Json feed;
  try {
    feed = parse_json(body);
    read_struct(feed, "struct Feed",
                {{"version", [&](const Json& v) { release.version = json_to_string(v); }},
                 {"platforms", [&](const Json& v) { platforms = &v; }}});
  } catch (const std::exception& error) {
    return std::unexpected(UpdateError{std::string("the feed can't be read: ") + error.what()});
  }
  if (!platforms || !platforms->object())
    return std::unexpected(UpdateError{"the feed's platforms aren't a map"});
  // Compared before the platform is looked up, so a feed with nothing newer means "up to date"
  // even if its entry for this platform is missing or malformed.
  if (!is_newer_version(release.version, current)) return std::nullopt;
  for (const JsonMember& member : *platforms->object()) {
    // Other platforms' entries are skipped unread, so a broken one among them can't fail this
    // check.
    if (member.name != kPlatform) continue;
    try {
      read_struct(member.value, "struct Platform",
                  {{"url", [&](const Json& v) { release.url = json_to_string(v); }},
                   {"signature", [&](const Json& v) { release.signature = json_to_string(v); }}});
    } catch (const std::exception& error) {
      return std::unexpected(UpdateError{std::string("the feed can't be read: ") + error.what()});
    }
    return release;
  }
  return std::nullopt;  // nothing built for this platform
}

// Runs twice for each installed package: after the download and again before the install. The
// order matters: the archive's contents are looked at only after the signature over the same bytes
// has passed.
std::expected<void, UpdateError> check_package_bytes(const std::string& public_key,
                                                     const std::string& signature,
                                                     const std::string& bytes) {
  if (public_key.empty()) return std::unexpected(UpdateError{"no update key is set"});
  if (auto verified = platform::verify_minisign(public_key, signature, bytes); !verified)
    return std::unexpected(UpdateError{verified.error()});
  if (auto checked = platform::check_package(bytes); !checked)
    return std::unexpected(UpdateError{checked.error()});
  return {};
}

// Check and download; the package is kept only once its signature and members passed.
asio::awaitable<std::expected<std::optional<PendingUpdate>, UpdateError>> run_check(
    App& app, Updates& updates) {
  auto read_config = [&app] { return feed_config(app); };
  // Read once, so the whole cycle uses one endpoint and one key even if the settings change during
  // the download. Reading them waits for the database writer's lock, hence the detour through
  // run_blocking.
  const FeedConfig config = co_await net::run_blocking(read_config);
  // What this build lacks is said before anything is fetched: without a key no package could
  // ever be verified, so none is downloaded.
  if (config.endpoint.empty())
    co_return std::unexpected(UpdateError{"no update feed is set", std::string(kNoUpdateFeed)});
  if (config.public_key.empty())
    co_return std::unexpected(UpdateError{"no update key is set", std::string(kNoUpdateKey)});
  auto feed = co_await fetch(updates.http, config.endpoint);
  if (!feed) co_return std::unexpected(feed.error());
  auto release = read_feed(feed->body, updates.current_version);
  if (!release) co_return std::unexpected(release.error());
  // Two layers: the expected holds a value, but the optional inside is empty. The caller reports
  // that as up to date, not as a failure.
  if (!*release) co_return std::nullopt;
  // A copy, so the feed request keeps the limits of `updates.http`. The body may reach 512 * 1024
  // * 1024 = 536,870,912 bytes, a product that still fits an int.
  net::HttpOptions package_options = updates.http;
  package_options.total_limit = std::chrono::minutes(15);
  package_options.max_body = 512 * 1024 * 1024;
  auto package = co_await fetch(package_options, (*release)->url);
  if (!package) co_return std::unexpected(package.error());
  PendingUpdate pending{(*release)->version, (*release)->signature, std::move(package->body)};
  // Captures by reference, which holds because `config` and `pending` are locals of this coroutine
  // and stay in its frame until the awaited work is done.
  auto check = [&] {
    return check_package_bytes(config.public_key, pending.signature, pending.package_bytes);
  };
  auto checked = co_await net::run_blocking(check);
  if (!checked) co_return std::unexpected(checked.error());
  co_return std::optional<PendingUpdate>(std::move(pending));
}

// Runs for as long as the executor does and keeps a reference to the app, which therefore has to
// outlive it.
asio::awaitable<void> update_loop(App& app) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kFirstCheck);
  co_await timer.async_wait(asio::use_awaitable);
  for (;;) {
    co_await check_and_download_update(app);
    timer.expires_after(kBetweenChecks);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Reads dotted numbers: "v0.2.10-beta" loses the "v" and everything from the "-", leaving {0, 2,
// 10}. `ok` turns true only at the very end, so each early return reports failure with an empty
// list.
std::vector<int> version_numbers(std::string_view text, bool& ok) {
  ok = false;
  if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("-+"));
  std::vector<int> numbers;
  while (true) {
    std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    // Nine digits at most, since 999,999,999 fits an int and std::stoi then can't throw. The empty
    // test catches "", "1..2" and "1.", whose last part has no digits.
    if (part.empty() || part.size() > 9 ||
        part.find_first_not_of("0123456789") != std::string_view::npos)
      return {};
    numbers.push_back(std::stoi(std::string(part)));
    // Has to come before the prefix is removed: npos + 1 wraps to 0, so nothing would be cut off
    // and the loop would never end.
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  ok = true;
  return numbers;
}

}  // namespace

bool is_newer_version(std::string_view candidate, std::string_view current) {
  bool candidate_ok = false, current_ok = false;
  std::vector<int> a = version_numbers(candidate, candidate_ok);
  std::vector<int> b = version_numbers(current, current_ok);
  if (!candidate_ok || !current_ok) return false;
  // Padding with zeros makes "0.2" equal to "0.2.0"; a plain vector comparison would call the
  // longer one greater. The numbers are then compared from the left, so 0.2.10 beats 0.2.9 because
  // 10 > 9.
  const std::size_t n = std::max(a.size(), b.size());
  a.resize(n, 0);
  b.resize(n, 0);
  return a > b;
}

// Exactly one branch applies to each alternative of the variant. A new alternative without a
// branch here would still compile and be written as {}.
std::string write_update_state(const UpdateState& state) {
  std::string text;
  core::json::Writer out(text);
  out.begin_object();
  std::visit(
      [&out](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, UpdateIdle>) out.string("state", "idle");
        if constexpr (std::is_same_v<S, UpdateChecking>) out.string("state", "checking");
        if constexpr (std::is_same_v<S, UpdateUpToDate>)
          out.string("state", "upToDate").i64("checkedAt", s.checked_at);
        if constexpr (std::is_same_v<S, UpdateReady>)
          out.string("state", "ready").string("version", s.version);
        if constexpr (std::is_same_v<S, UpdateFailed>)
          out.string("state", "failed").string("reason", s.reason).i64("checkedAt", s.checked_at);
        if constexpr (std::is_same_v<S, UpdateOff>) out.string("state", "off");
      },
      state);
  out.end_object();
  return text;
}

namespace {

// {"version": text}.
std::string version_json(std::string_view version) {
  std::string out;
  core::json::Writer(out).begin_object().string("version", version).end_object();
  return out;
}

}  // namespace

void start_update_task(App& app, std::shared_ptr<Updates> updates) {
  // Placed before the loop is started, because each cycle looks the Updates up in the app's states
  // and does nothing when there are none.
  app.states().place(std::move(updates));
  asio::co_spawn(app.runtime().executor(), update_loop(app), asio::detached);
}

asio::awaitable<void> check_and_download_update(App& app) {
  // The shared pointer keeps the Updates alive across every suspension below.
  std::shared_ptr<Updates> updates = app.states().find<Updates>();
  if (!updates) co_return;
  net::AsyncLock cycle = co_await updates->cycle_lock.lock();
  // Asked only once the cycle lock is held. A second caller waits for the running cycle to end; if
  // that one left a package, the second returns here without a fetch or an event, and otherwise it
  // runs a full cycle of its own.
  if (updates->waiting_update.lock()->has_value()) co_return;
  emit_update_state(app, *updates, UpdateChecking{});
  auto outcome = co_await run_check(app, *updates);
  if (!outcome) {
    std::fprintf(stderr, "update check failed: %s\n", outcome.error().text.c_str());
    emit_update_state(
        app, *updates,
        UpdateFailed{outcome.error().sentence.value_or(std::string(kUpdateCheckFailed)),
                     now_seconds()});
  } else if (!*outcome) {
    emit_update_state(app, *updates, UpdateUpToDate{now_seconds()});
  } else {
    // Copied out first, as the next statement moves the package, version included, into its
    // waiting place.
    const std::string version = (*outcome)->version;
    *updates->waiting_update.lock() = std::move(**outcome);
    emit_update_state(app, *updates, UpdateReady{version});
    app.emit("update-ready", version_json(version));
  }
}

asio::awaitable<std::string> check_for_updates(const Call& call, Updates& updates) {
  co_await check_and_download_update(call.app());
  // Whatever the cycle left, which is "ready" when it had nothing to do because an update was
  // waiting.
  UpdateState state = *updates.current_state.lock();
  co_return write_update_state(state);
}

std::string update_state(const Call&, Updates& updates) {
  UpdateState state = *updates.current_state.lock();
  return write_update_state(state);
}

std::string update_ready(const Call&, Updates& updates) {
  // Only the version is copied under the lock, not the package, which can be hundreds of
  // megabytes.
  std::optional<std::string> version;
  {
    auto waiting = updates.waiting_update.lock();
    if (*waiting) version = (*waiting)->version;
  }
  return version ? version_json(*version) : "null";
}

std::string restart_to_update(const Call& call, Updates& updates) {
  std::optional<PendingUpdate> pending;
  {
    auto waiting = updates.waiting_update.lock();
    // Takes the package out in one step, so a second call finds nothing and can't install it
    // twice. The lock ends with this block, before the slow verification and install. A failed
    // install doesn't put the package back; a later cycle has to download it again.
    pending.swap(*waiting);
  }
  if (!pending) throw UserMessage("There's no update waiting.");
  // Checked once more: the bytes sat in memory since the download.
  std::expected<std::filesystem::path, std::string> installed;
  // The key is read afresh from the settings, so a package accepted under an earlier key is
  // refused if the key has changed since.
  if (auto checked = check_package_bytes(feed_config(call.app()).public_key, pending->signature,
                                         pending->package_bytes);
      !checked)
    installed = std::unexpected(checked.error().text);
  else
    installed =
        platform::install_package(pending->package_bytes, updates.install_root, pending->version);
  // Frees the package's memory before the restart is tried.
  pending.reset();
  std::string failure;
  if (!installed)
    failure = installed.error();
  else if (!updates.restart)
    failure = "the program can't restart itself";
  else
    failure = updates.restart(*installed);  // returns only when the restart failed
  // Reached when the check, the install or the restart failed. The detailed reason goes to the
  // log, while the user gets one fixed sentence for all of them.
  std::fprintf(stderr, "update install failed: %s\n", failure.c_str());
  // Nothing waits any more: the state says so rather than still offering the restart.
  emit_update_state(call.app(), updates,
                    UpdateFailed{std::string(kUpdateInstallFailed), now_seconds()});
  throw UserMessage(kUpdateInstallFailed);
}

}  // namespace envelark::app
