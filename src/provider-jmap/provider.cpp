// Opening a JMAP connection, the raw method call, and the JMAP failure kinds.
#include "provider-jmap/provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "provider-jmap/method_args.h"

namespace envelark::jmap {

namespace json = core::json;

namespace {

// Limits how much of an error reply's body ends up in the failure's words.
constexpr std::size_t kExcerptCharacters = 300;

// Method errors that the same request meets again however often it is sent.
bool is_final_method_error(std::string_view type) {
  return type == "requestTooLarge" || type == "invalidArguments";
}

}  // namespace

provider::SyncError client_failure_into(JmapClientFailure failure) {
  switch (failure.failure.code()) {
    case FailureCode::SignInNeeded: return provider::SyncError::needs_sign_in();
    case FailureCode::Reset: return provider::SyncError::reset();
    default: return provider::SyncError(std::move(failure.failure));
  }
}

asio::awaitable<provider::SyncResult<JmapProvider>> connect_jmap(JmapSettings settings,
                                                                 std::string token) {
  // The token is copied here because the returned JmapProvider takes the original at the end.
  auto client =
      std::make_shared<JmapClient>(token, trusted_host_of(settings.base_url), settings.client);
  // Trailing slashes go first so that the joined path has exactly one: "host//" becomes "host" and
  // then "host/.well-known/jmap".
  std::string base = settings.base_url;
  while (base.ends_with('/')) base.pop_back();
  auto fetching = client->fetch_session(base + "/.well-known/jmap");
  if (auto fetched = co_await std::move(fetching); !fetched) {
    co_return std::unexpected(client_failure_into(std::move(fetched.error())));
  }
  // Read only after the fetch succeeded. The local pointer keeps the session alive while mail, an
  // iterator into its map, is used down to the return.
  const auto session = client->session();
  const auto mail = session->primary_accounts.find(std::string(kMailCapability));
  if (mail == session->primary_accounts.end()) {
    // Lists the capabilities that do have an account, for the error text. A size above 1 means
    // something follows the bracket, so the comma goes only between entries; with no accounts at
    // all the text is "[]".
    std::string only = "[";
    for (const auto& [capability, account] : session->primary_accounts) {
      if (only.size() > 1) only += ", ";
      only += json::quote(capability);
    }
    only += "]";
    co_return std::unexpected(provider::SyncError::ours(
        FailureCode::Refused, "this sign-in has no mail account, only " + only));
  }
  // The client's default account and account_id below take the same value and must stay equal.
  // This has to come before client is moved away.
  client->set_default_account(mail->second);
  co_return JmapProvider{std::move(client),
                         mail->second,
                         std::move(token),
                         std::move(settings.trusted_authentication_servers),
                         {}};
}

asio::awaitable<provider::SyncResult<std::vector<json::Value>>> jmap_call(
    JmapProvider& provider, std::vector<std::string> using_, std::string calls) {
  using provider::SyncError;
  std::string body = request_body(using_, calls);
  auto posting =
      provider.client->post_api(std::move(body), provider.client->options().request_limit);
  auto answer = co_await std::move(posting);
  if (!answer) {
    co_return std::unexpected(SyncError::of(answer.error().code(), answer.error().detail()));
  }
  // Tested ahead of the general status check, so that a 401 becomes the bare sign-in failure
  // without status text or body.
  if (answer->status == 401) co_return std::unexpected(SyncError::needs_sign_in());
  if (answer->status < 200 || answer->status > 299) {
    // Only the code comes from http_status_failure; the words are the status text and the start of
    // the server's body.
    co_return std::unexpected(
        SyncError::of(net::http_status_failure(answer->status, {}).code(),
                      fmt::format("{} {}", status_text(answer->status),
                                  first_characters(answer->body, kExcerptCharacters))));
  }
  auto parsed = json::parse(answer->body, 64);
  if (!parsed) {
    const std::string& message = parsed.error().message;
    co_return std::unexpected(SyncError::of(FailureCode::Unreadable,
                                            message.empty() ? "the reply is not JSON" : message));
  }
  std::vector<json::Value> responses;
  // A methodResponses that is missing or isn't an array leaves the list empty, which counts as
  // success.
  if (const json::Value* list = json::find(*parsed, "methodResponses").value;
      list != nullptr && list->array() != nullptr) {
    responses = *list->array();
  }
  // The first method error fails the whole request, and the answers of other calls in the same
  // reply are dropped with it. Entries that are not a non-empty array are passed over here but
  // still returned.
  for (const json::Value& response : responses) {
    const json::Value::Array* invocation = response.array();
    if (invocation == nullptr || invocation->empty()) continue;
    const std::string* name = invocation->front().string();
    if (name == nullptr || *name != "error") continue;
    // An invocation is [name, arguments, call id], so the type sits in the second element:
    // ["error", {"type":"invalidArguments"}, "0"] ends as Refused. It stays null when the
    // arguments or the type are missing, or the type isn't a string.
    const std::string* type = nullptr;
    if (invocation->size() > 1) {
      if (const json::Value* found = json::find((*invocation)[1], "type").value) {
        type = found->string();
      }
    }
    if (type != nullptr && is_final_method_error(*type)) {
      co_return std::unexpected(SyncError::refused(*type));
    }
    // Has to precede the last return, which dereferences type.
    if (type == nullptr)
      co_return std::unexpected(SyncError::of(FailureCode::Unreadable, "unknown method error"));
    co_return std::unexpected(SyncError::of(method_error_code(*type), *type));
  }
  co_return responses;
}

}  // namespace envelark::jmap
