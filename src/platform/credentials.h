// The desktop's credential store: text secrets kept by the system under a service name and a
// user name, so that no password or token is ever written to a file of ours.
//
// Every call blocks on the store (on Linux a D-Bus round trip to the Secret Service, which may
// wait for the keyring to start): run it on the blocking pool, never on the main thread or a
// runtime worker. Any thread may call; implementations never log a secret.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace envelark::platform {

// Where an entry lives: the program's service name and the user name within it.
struct CredentialKey {
  std::string_view service;
  std::string_view user;
};

// The store's failures carry its own text, for the standard error stream; they never contain
// the secret.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The entry's secret; none when there is no such entry, which is not a failure.
  virtual std::expected<std::optional<std::string>, std::string> read(CredentialKey key) = 0;
  // Creates the entry or replaces its secret. `label` is what the desktop's keyring manager
  // shows for it. On a failure an earlier secret stays as it was.
  virtual std::expected<void, std::string> write(CredentialKey key, std::string_view label,
                                                 std::string_view secret) = 0;
  // Whether there was an entry to delete; a missing one is not a failure here.
  virtual std::expected<bool, std::string> remove(CredentialKey key) = 0;
};

// The freedesktop Secret Service (gnome-keyring, KWallet) through libsecret, in the default
// collection. There is no fallback: without a running service every call fails.
std::unique_ptr<CredentialStore> secret_service_store();

}  // namespace envelark::platform
