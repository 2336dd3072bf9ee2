// The interactive sign-in and the window it runs in.
#include "mail-auth/sign_in.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "mail-auth/registration.h"
#include "mail-auth/sign_in_text.h"
#include "mail-auth/strict_json.h"
#include "mail-auth/token.h"
#include "net/wake.h"
#include "platform/shell.h"

namespace envelark::auth {

namespace {

// One value handed from the window's thread to the waiting sign-in; the first delivery wins.
template <class T>
class OneShot {
 public:
  bool deliver(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return false;
      value_.emplace(std::move(value));
    }
    wake_.notify();
    return true;
  }
  asio::awaitable<T> take() {
    co_await wake_.wait();
    std::lock_guard lock(mutex_);
    co_return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
  net::WakeSignal wake_;
};

// The caught redirect URL, or none when the window went away first.
using RedirectSlot = OneShot<std::optional<std::string>>;

// Closes the window labelled "sign-in", if one is open. Main thread.
void close_sign_in_window(platform::Shell& shell) {
  if (platform::Window* open = shell.find_window(kSignInWindow)) open->close();
}

std::optional<std::string> user_info_email(const net::HttpResponse& answer) {
  if (answer.status != 200) return std::nullopt;
  StrictObject object(answer.body);
  auto email = object.text("email", Presence::OptionalOrNull);
  if (!object.good() || !email || email->empty()) return std::nullopt;
  return email;
}

}  // namespace

void cancel_sign_in(platform::Shell& shell) {
  shell.post_to_main([&shell] { close_sign_in_window(shell); });
}

asio::awaitable<std::expected<SignedIn, std::string>> sign_in(
    std::shared_ptr<SignInHost> host, store::Service service, std::optional<ServicePreset> preset,
    std::optional<std::string> login_hint) {
  using Failure = std::unexpected<std::string>;
  if (service == store::Service::Imap || !preset || !preset->auth)
    co_return Failure("This account signs in with a password.");
  std::shared_ptr<AuthClient> client = preset->auth;
  const OAuthProvider& provider = client->provider;
  // A build made without the service's client id can't sign in to it at all: saying so beats
  // a sign-in page that refuses an empty id, or a network failure that never happened.
  if (provider.client && provider.client->client_id.empty())
    co_return Failure(provider.name + " sign-in isn't set up in this build.");
  auto failure = [&](AuthError error) {
    return Failure(sign_in_error_text(provider.name, std::move(error)));
  };

  auto metadata = co_await discover_metadata(client);
  if (!metadata) co_return failure(std::move(metadata.error()));

  std::string client_id;
  if (provider.client) {
    client_id = provider.client->client_id;
  } else {
    auto registered = co_await register_client(client, *metadata);
    if (!registered) co_return failure(std::move(registered.error()));
    client_id = std::move(*registered);
  }

  const std::string verifier = new_random_token();
  const std::string state = new_random_token();
  auto url = authorization_url(provider, {(*metadata)->authorization_endpoint, client_id, verifier,
                                          state, std::move(login_hint)});
  if (!url) co_return failure(std::move(url.error()));

  // The window lives on the shell's thread; what it reports comes back through one-shots.
  auto redirect = std::make_shared<RedirectSlot>();
  auto opened = std::make_shared<OneShot<std::optional<std::string>>>();  // the failure, if any
  // Set on the shell's thread when this sign-in's window is gone, so that closing it later can't
  // close a newer sign-in's window instead.
  auto gone = std::make_shared<bool>(false);
  platform::Shell& shell = *host->shell;
  shell.post_to_main([&shell, host, redirect, opened, gone, url = *url,
                      redirect_uri = provider.redirect_uri, domains = provider.sign_in_domains,
                      title = "Sign in to " + provider.name] {
    close_sign_in_window(shell);
    if (!net::parse_url(url)) {
      opened->deliver(std::string("Couldn't open the sign-in page."));
      return;
    }
    platform::SignInWindowConfig config;
    config.label = kSignInWindow;
    config.url = url;
    config.title = title;
    config.width = 480;
    config.height = 720;
    config.parent_label = "main";
    config.trusted_certificate_file = host->trusted_certificate_file;
    config.trusted_host = host->trusted_host;
    platform::SignInWindowHandlers handlers;
    handlers.allow_navigation = [redirect, redirect_uri, domains](const std::string& target) {
      if (redirect_matches(redirect_uri, target)) {
        redirect->deliver(target);
        return false;  // the redirect target itself is never loaded
      }
      if (target == "about:blank") return true;
      return sign_in_page_allowed(domains, target);
    };
    handlers.destroyed = [redirect, gone] {
      *gone = true;
      redirect->deliver(std::nullopt);
    };
    auto window = shell.create_sign_in_window(config, std::move(handlers));
    if (!window) {
      std::fprintf(stderr, "sign-in window: %s\n", window.error().c_str());
      opened->deliver(std::string("Couldn't open the sign-in window. Try again."));
      return;
    }
    opened->deliver(std::nullopt);
  });
  auto window_failure = co_await opened->take();
  if (window_failure) co_return Failure(std::move(*window_failure));

  std::optional<std::string> received = co_await redirect->take();
  shell.post_to_main([&shell, gone] {
    if (!*gone) close_sign_in_window(shell);
  });
  if (!received) co_return Failure(kCancelled);

  if (!redirect_matches(provider.redirect_uri, *received))
    co_return failure(AuthError::failed(kTryAgain));
  auto code = read_authorization_response(*received, state, (*metadata)->issuer);
  if (!code) co_return failure(std::move(code.error()));

  net::FormPairs exchange = {{"client_id", client_id},
                             {"redirect_uri", provider.redirect_uri},
                             {"grant_type", "authorization_code"},
                             {"code", *code},
                             {"code_verifier", verifier}};
  auto answer = co_await request_token(client, std::move(exchange));
  if (!answer) co_return failure(std::move(answer.error()));
  if (!answer->refresh_token)
    co_return failure(AuthError::failed("The server did not grant lasting access."));
  Grant grant{client_id, *answer->refresh_token, answer->scope.value_or(provider.scope)};
  if (!scope_includes(grant.scope, provider.mail_scope)) {
    co_await revoke_grant(client, grant);
    co_return failure(AuthError::failed(kNeedsMailAccess));
  }

  std::optional<std::string> email;
  if (answer->id_token) email = id_token_email(*answer->id_token);
  auto access = bearer_token(std::move(*answer));
  if (!access) co_return failure(std::move(access.error()));

  if (!email && provider.userinfo_endpoint) {
    net::HttpRequest request;
    request.url = *provider.userinfo_endpoint;
    request.headers.push_back({"authorization", "Bearer " + access->access_token});
    auto info = co_await client->http(std::move(request));
    if (info) email = user_info_email(*info);
  }

  std::string address;
  if (service == store::Service::Google) {
    if (!email) {
      co_await revoke_grant(client, grant);
      co_return Failure("Couldn't tell which account you signed in to. Try again.");
    }
    address = *email;
  } else {
    std::expected<std::string, std::string> username =
        std::unexpected(std::string("nothing opens the JMAP session"));
    if (host->first_mail_request)
      username = co_await host->first_mail_request(preset->server_url, access->access_token);
    if (!username) {
      std::fprintf(stderr, "first mail request: %s\n", username.error().c_str());
      co_await revoke_grant(client, grant);
      co_return Failure("Signed in, but your mail didn't load. Try again.");
    }
    address = std::move(*username);
  }
  co_return SignedIn{std::move(grant), std::move(*access), std::move(email), std::move(address)};
}

asio::awaitable<void> discard_orphan_grant(std::shared_ptr<AuthClient> client,
                                           std::vector<std::string> account_addresses,
                                           std::string address, Grant grant) {
  const bool shared = client->provider.client &&
                      std::ranges::find(account_addresses, address) != account_addresses.end();
  if (!shared) co_await revoke_grant(client, std::move(grant));
}

}  // namespace envelark::auth
