// The masked-address method calls through the raw call.
#include "provider-jmap/masked_calls.h"

#include <utility>

namespace envelark::jmap {

namespace {

// One call, sent with core and the masked-address capability.
asio::awaitable<provider::SyncResult<std::vector<core::json::Value>>> masked_call(
    JmapProvider& provider, std::string calls) {
  // JMAP requires a request to name the capabilities whose methods it uses, so the MaskedEmail
  // calls need the second entry beside core.
  std::vector<std::string> using_{std::string(kCoreCapability), std::string(kMaskedCapability)};
  auto calling = jmap_call(provider, std::move(using_), std::move(calls));
  co_return co_await std::move(calling);
}

}  // namespace

bool has_masked_capability(const JmapProvider& provider) {
  // The local shared pointer keeps the session alive while it is read; with no session the answer
  // is false.
  const std::shared_ptr<const JmapSession> session = provider.session();
  return session && session->has_capability(kMaskedCapability);
}

std::string masked_account_id(const JmapProvider& provider) {
  if (const std::shared_ptr<const JmapSession> session = provider.session()) {
    const auto found = session->primary_accounts.find(std::string(kMaskedCapability));
    // Having no session and having no primary account for this capability both fall through to the
    // mail account.
    if (found != session->primary_accounts.end()) return found->second;
  }
  return provider.account_id;
}

asio::awaitable<provider::SyncResult<std::vector<MaskedAddress>>> fetch_masked_addresses(
    JmapProvider& provider) {
  auto calling = masked_call(
      provider, one_call("MaskedEmail/get", masked_get_arguments(masked_account_id(provider))));
  auto replied = co_await std::move(calling);
  // A failed call keeps its own error; the reply reader runs only on responses that arrived.
  if (!replied) co_return std::unexpected(std::move(replied.error()));
  co_return read_masked_get_reply(*replied);
}

asio::awaitable<provider::SyncResult<MaskedAddress>> create_masked_address(
    JmapProvider& provider, std::string description) {
  // The description is used twice, in the request and again in reading the reply. It is a by-value
  // parameter, so it lives in the coroutine frame across the wait.
  auto calling = masked_call(
      provider, one_call("MaskedEmail/set",
                         masked_create_arguments(masked_account_id(provider), description)));
  auto replied = co_await std::move(calling);
  if (!replied) co_return std::unexpected(std::move(replied.error()));
  co_return read_masked_create_reply(*replied, description);
}

asio::awaitable<provider::SyncResult<void>> update_masked_state(JmapProvider& provider,
                                                                std::string id, MaskedState state) {
  auto calling = masked_call(
      provider,
      one_call("MaskedEmail/set", masked_update_arguments(masked_account_id(provider), id, state)));
  auto replied = co_await std::move(calling);
  if (!replied) co_return std::unexpected(std::move(replied.error()));
  // The id sent is also the key sought in "notUpdated", so the reader must get the same one.
  co_return read_masked_update_reply(*replied, id);
}

}  // namespace envelark::jmap
