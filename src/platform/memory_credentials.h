// A credential store held in memory, for tests of the code above the store: it keeps what it is
// given and can be told to fail every call the way an unreachable store would.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credentials.h"

namespace envelark::platform {

class MemoryCredentialStore final : public CredentialStore {
 public:
  struct Entry {
    std::string label;
    std::string secret;
  };
  using Key = std::pair<std::string, std::string>;  // service, user

  std::expected<std::optional<std::string>, std::string> read(CredentialKey key) override {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    auto found = entries_.find(key_of(key));
    if (found == entries_.end()) return std::nullopt;
    return found->second.secret;
  }
  std::expected<void, std::string> write(CredentialKey key, std::string_view label,
                                         std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    entries_[key_of(key)] = Entry{std::string(label), std::string(secret)};
    return {};
  }
  std::expected<bool, std::string> remove(CredentialKey key) override {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    return entries_.erase(key_of(key)) > 0;
  }

  // From now on every call fails with `text`; none makes the store work again.
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  std::map<Key, Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  static Key key_of(CredentialKey key) { return {std::string(key.service), std::string(key.user)}; }

  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
  std::optional<std::string> failure_;
};

}  // namespace envelark::platform
