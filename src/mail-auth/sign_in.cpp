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

// Why the account can't take this sign-in, if it can't.
std::optional<std::string> sign_in_refusal(store::Service service,
                                           const std::optional<ServicePreset>& preset) {
  if (service == store::Service::Imap || !preset || !preset->auth)
    return "This account signs in with a password.";
  const OAuthProvider& provider = preset->auth->provider;
  // A build made without the service's client id can't sign in to it at all: saying so beats
  // a sign-in page that refuses an empty id, or a network failure that never happened.
  if (provider.client && provider.client->client_id.empty())
    return provider.name + " sign-in isn't set up in this build.";
  return std::nullopt;
}

// The build's own client id for the service, else one the service registers.
asio::awaitable<AuthResult<std::string>> sign_in_client_id(
    std::shared_ptr<AuthClient> client, std::shared_ptr<const Metadata> metadata) {
  if (client->provider.client) co_return client->provider.client->client_id;
  co_return co_await register_client(client, std::move(metadata));
}

// The page the window opens and what it may go on to.
struct SignInPage {
  std::string url;
  std::string title;
  std::string redirect_uri;
  std::optional<std::vector<std::string>> domains;
};

// The window lives on the shell's thread; what it reports comes back through one-shots.
struct SignInWindow {
  std::shared_ptr<RedirectSlot> redirect = std::make_shared<RedirectSlot>();
  // The failure to open, if any.
  std::shared_ptr<OneShot<std::optional<std::string>>> opened =
      std::make_shared<OneShot<std::optional<std::string>>>();
  // Set on the shell's thread when this sign-in's window is gone, so that closing it later can't
  // close a newer sign-in's window instead.
  std::shared_ptr<bool> gone = std::make_shared<bool>(false);
};

platform::SignInWindowConfig sign_in_window_config(const SignInHost& host, const SignInPage& page) {
  platform::SignInWindowConfig config;
  config.label = kSignInWindow;
  config.url = page.url;
  config.title = page.title;
  config.width = 480;
  config.height = 720;
  config.parent_label = "main";
  config.trusted_certificate_file = host.trusted_certificate_file;
  config.trusted_host = host.trusted_host;
  return config;
}

platform::SignInWindowHandlers sign_in_window_handlers(const SignInWindow& window,
                                                       const SignInPage& page) {
  platform::SignInWindowHandlers handlers;
  handlers.allow_navigation = [redirect = window.redirect, redirect_uri = page.redirect_uri,
                               domains = page.domains](const std::string& target) {
    if (redirect_matches(redirect_uri, target)) {
      redirect->deliver(target);
      return false;  // the redirect target itself is never loaded
    }
    if (target == "about:blank") return true;
    return sign_in_page_allowed(domains, target);
  };
  handlers.destroyed = [redirect = window.redirect, gone = window.gone] {
    *gone = true;
    redirect->deliver(std::nullopt);
  };
  return handlers;
}

// Main thread: this sign-in's window in place of any other's.
void show_sign_in_window(platform::Shell& shell, const SignInHost& host, const SignInWindow& window,
                         const SignInPage& page) {
  close_sign_in_window(shell);
  if (!net::parse_url(page.url)) {
    window.opened->deliver(std::string("Couldn't open the sign-in page."));
    return;
  }
  auto opened = shell.create_sign_in_window(sign_in_window_config(host, page),
                                            sign_in_window_handlers(window, page));
  if (!opened) {
    std::fprintf(stderr, "sign-in window: %s\n", opened.error().c_str());
    window.opened->deliver(std::string("Couldn't open the sign-in window. Try again."));
    return;
  }
  window.opened->deliver(std::nullopt);
}

// The redirect the window caught, or the user's sentence when it caught none.
asio::awaitable<std::expected<std::string, std::string>> caught_redirect(
    std::shared_ptr<SignInHost> host, SignInPage page) {
  SignInWindow window;
  platform::Shell& shell = *host->shell;
  shell.post_to_main(
      [&shell, host, window, page] { show_sign_in_window(shell, *host, window, page); });
  auto window_failure = co_await window.opened->take();
  if (window_failure) co_return std::unexpected(std::move(*window_failure));

  std::optional<std::string> received = co_await window.redirect->take();
  shell.post_to_main([&shell, gone = window.gone] {
    if (!*gone) close_sign_in_window(shell);
  });
  if (!received) co_return std::unexpected(std::string(kCancelled));
  co_return std::move(*received);
}

// The authorization code, from a redirect that goes where this sign-in asked.
AuthResult<std::string> authorization_code(const OAuthProvider& provider, std::string_view redirect,
                                           std::string_view state, std::string_view issuer) {
  if (!redirect_matches(provider.redirect_uri, redirect))
    return std::unexpected(AuthError::failed(kTryAgain));
  return read_authorization_response(redirect, state, issuer);
}

struct Granted {
  Grant grant;
  TokenResponse answer;
};

// The code exchanged for lasting access that reaches the mail; a grant short of the mail is
// given back at once.
asio::awaitable<AuthResult<Granted>> exchange_code(std::shared_ptr<AuthClient> client,
                                                   std::string client_id, std::string code,
                                                   std::string verifier) {
  const OAuthProvider& provider = client->provider;
  net::FormPairs exchange = {{"client_id", client_id},
                             {"redirect_uri", provider.redirect_uri},
                             {"grant_type", "authorization_code"},
                             {"code", code},
                             {"code_verifier", verifier}};
  auto answer = co_await request_token(client, std::move(exchange));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->refresh_token)
    co_return std::unexpected(AuthError::failed("The server did not grant lasting access."));
  Grant grant{client_id, *answer->refresh_token, answer->scope.value_or(provider.scope)};
  if (!scope_includes(grant.scope, provider.mail_scope)) {
    co_await revoke_grant(client, grant);
    co_return std::unexpected(AuthError::failed(kNeedsMailAccess));
  }
  co_return Granted{std::move(grant), std::move(*answer)};
}

// The email the service's user-info endpoint gives for the token, if it gives one.
asio::awaitable<std::optional<std::string>> user_info_address(std::shared_ptr<AuthClient> client,
                                                              std::string access_token) {
  net::HttpRequest request;
  request.url = *client->provider.userinfo_endpoint;
  request.headers.push_back({"authorization", "Bearer " + access_token});
  auto info = co_await client->http(std::move(request));
  if (!info) co_return std::nullopt;
  co_return user_info_email(*info);
}

// The account's address: Google's is the email signed in to, a JMAP service's the user name
// its session gives. Without one the grant is given back, since no account will keep it.
asio::awaitable<std::expected<std::string, std::string>> account_address(
    std::shared_ptr<SignInHost> host, std::shared_ptr<AuthClient> client, store::Service service,
    std::string server_url, Grant grant, std::optional<std::string> email,
    std::string access_token) {
  if (service == store::Service::Google) {
    if (!email) {
      co_await revoke_grant(client, grant);
      co_return std::unexpected(
          std::string("Couldn't tell which account you signed in to. Try again."));
    }
    co_return std::move(*email);
  }
  std::expected<std::string, std::string> username =
      std::unexpected(std::string("nothing opens the JMAP session"));
  if (host->first_mail_request)
    username = co_await host->first_mail_request(std::move(server_url), std::move(access_token));
  if (!username) {
    std::fprintf(stderr, "first mail request: %s\n", username.error().c_str());
    co_await revoke_grant(client, grant);
    co_return std::unexpected(std::string("Signed in, but your mail didn't load. Try again."));
  }
  co_return std::move(*username);
}

}  // namespace

void cancel_sign_in(platform::Shell& shell) {
  shell.post_to_main([&shell] { close_sign_in_window(shell); });
}

asio::awaitable<std::expected<SignedIn, std::string>> sign_in(
    std::shared_ptr<SignInHost> host, store::Service service, std::optional<ServicePreset> preset,
    std::optional<std::string> login_hint) {
  using Failure = std::unexpected<std::string>;
  if (auto refusal = sign_in_refusal(service, preset)) co_return Failure(std::move(*refusal));
  std::shared_ptr<AuthClient> client = preset->auth;
  const OAuthProvider& provider = client->provider;
  auto failure = [&](AuthError error) {
    return Failure(sign_in_error_text(provider.name, std::move(error)));
  };

  auto metadata = co_await discover_metadata(client);
  if (!metadata) co_return failure(std::move(metadata.error()));
  auto client_id = co_await sign_in_client_id(client, *metadata);
  if (!client_id) co_return failure(std::move(client_id.error()));

  const std::string verifier = new_random_token();
  const std::string state = new_random_token();
  auto url = authorization_url(provider, {(*metadata)->authorization_endpoint, *client_id, verifier,
                                          state, std::move(login_hint)});
  if (!url) co_return failure(std::move(url.error()));

  SignInPage page{*url, "Sign in to " + provider.name, provider.redirect_uri,
                  provider.sign_in_domains};
  auto received = co_await caught_redirect(host, std::move(page));
  if (!received) co_return Failure(std::move(received.error()));
  auto code = authorization_code(provider, *received, state, (*metadata)->issuer);
  if (!code) co_return failure(std::move(code.error()));

  auto granted = co_await exchange_code(client, *client_id, std::move(*code), verifier);
  if (!granted) co_return failure(std::move(granted.error()));
  std::optional<std::string> email;
  if (granted->answer.id_token) email = id_token_email(*granted->answer.id_token);
  auto access = bearer_token(std::move(granted->answer));
  if (!access) co_return failure(std::move(access.error()));
  if (!email && provider.userinfo_endpoint) {
    email = co_await user_info_address(client, access->access_token);
  }

  auto address = co_await account_address(host, client, service, preset->server_url, granted->grant,
                                          email, access->access_token);
  if (!address) co_return Failure(std::move(address.error()));
  co_return SignedIn{std::move(granted->grant), std::move(*access), std::move(email),
                     std::move(*address)};
}

asio::awaitable<void> discard_orphan_grant(std::shared_ptr<AuthClient> client,
                                           std::vector<std::string> account_addresses,
                                           std::string address, Grant grant) {
  const bool shared = client->provider.client &&
                      std::ranges::find(account_addresses, address) != account_addresses.end();
  if (!shared) co_await revoke_grant(client, std::move(grant));
}

}  // namespace envelark::auth
