// Brand logos of sending domains: the sweep that looks, for every domain whose mail proved
// where it came from and that is due, for a BIMI logo from a verified mark certificate and
// otherwise for the favicon through the image proxy, and stores what it found; and the
// background task that runs a sweep 10 s after start, 10 s after new mail and every 1800 s.
//
// A sweep holds the store's writer only around the few statements that store one domain's
// result, never across DNS or the network.
#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app-remote/remote.h"
#include "mail-accounts/dns.h"
#include "mail-store/connection.h"

namespace envelark::net {
class WakeSignal;
}

namespace envelark::app {

class App;
struct AppState;

// What a sweep reaches outside.
struct BrandSources {
  RemoteSettings remote;
  accounts::DnsConfig dns;              // tests point it at their own server
  std::vector<std::string> mark_roots;  // the mark-certificate authorities' roots, DER
};

// The mark-certificate authorities' roots a logo is checked against: the built-in ones, then
// those of the PEM file that ENVELARK_MARK_ROOTS names, if any.
std::vector<std::string> mark_roots();

struct BrandLogo {
  store::Bytes image;
  std::string kind;  // "bimi" or "favicon"
  std::string content_type;
};
struct NoLogo {};
struct RetryLater {};
using LogoOutcome = std::variant<BrandLogo, NoLogo, RetryLater>;

// Up to `limit` sending domains with proven mail that are due at `now`, newest mail first. A
// message whose facts aren't JSON counts as not proven; a store error gives an empty list.
std::vector<std::string> due_logo_domains(store::Connection& connection, std::int64_t now,
                                          int limit);

asio::awaitable<LogoOutcome> find_domain_logo(std::shared_ptr<const BrandSources> sources,
                                              std::string domain);

// Stores one look's result and when the domain is next due; true when the stored logos changed.
// Throws a store error when the logo or the next look can't be written.
bool store_logo_outcome(store::Connection& connection, const std::string& domain,
                        const LogoOutcome& outcome, std::int64_t now);

// One sweep; `changed` is called once at its end when the stored logos changed. Never fails.
asio::awaitable<void> refresh_brand_logos(std::shared_ptr<AppState> state,
                                          std::shared_ptr<const BrandSources> sources,
                                          std::function<void()> changed);

// Starts the background task on the runtime; `wake` is what the sync engine raises after new
// mail. The last step of start-up.
void start_brand_logo_task(App& app, std::shared_ptr<net::WakeSignal> wake);

}  // namespace envelark::app
