// Opening a JMAP connection, the raw method call, and the JMAP failure kinds.
#include "provider-jmap/provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "provider-jmap/method_args.h"

namespace envelark::jmap {

namespace json = core::json;

namespace {

constexpr std::size_t kExcerptCharacters = 300;

// Method errors that the same request meets again however often it is sent.
bool is_final_method_error(std::string_view type) {
  return type == "requestTooLarge" || type == "invalidArguments";
}

}  // namespace

JmapErrorKind JmapErrorKind::client(JmapClientFailure failure) {
  JmapErrorKind kind(Form::ClientFailure, failure.display_text());
  kind.failure_ = std::move(failure);
  return kind;
}

JmapErrorKind classify_jmap_error(JmapClientFailure failure) {
  switch (failure.failure().code()) {
    case FailureCode::SignInNeeded: return JmapErrorKind::sign_in_needed();
    case FailureCode::Reset: return JmapErrorKind::start_over();
    default: return JmapErrorKind::client(std::move(failure));
  }
}

Failure JmapErrorKind::failure() const {
  switch (form_) {
    case Form::ClientFailure: return failure_->failure();
    case Form::SignInNeeded: return Failure(FailureCode::SignInNeeded, {});
    case Form::StartOver: return Failure(FailureCode::Reset, {});
    case Form::Refused: return Failure(FailureCode::Refused, text_);
    case Form::Temporary: return Failure(code_, text_);
  }
  return Failure(FailureCode::Other, text_);
}

provider::SyncError jmap_error_into(JmapErrorKind kind) {
  return provider::SyncError(kind.failure());
}

provider::SyncError client_failure_into(JmapClientFailure failure) {
  return jmap_error_into(classify_jmap_error(std::move(failure)));
}

asio::awaitable<provider::SyncResult<JmapProvider>> connect_jmap(JmapSettings settings,
                                                                 std::string token) {
  auto client =
      std::make_shared<JmapClient>(token, trusted_host_of(settings.base_url), settings.client);
  std::string base = settings.base_url;
  while (base.ends_with('/')) base.pop_back();
  auto fetching = client->fetch_session(base + "/.well-known/jmap");
  if (auto fetched = co_await std::move(fetching); !fetched) {
    co_return std::unexpected(client_failure_into(std::move(fetched.error())));
  }
  const auto session = client->session();
  const auto mail = session->primary_accounts.find(std::string(kMailCapability));
  if (mail == session->primary_accounts.end()) {
    std::string only = "[";
    for (const auto& [capability, account] : session->primary_accounts) {
      if (only.size() > 1) only += ", ";
      only += json::quote(capability);
    }
    only += "]";
    co_return std::unexpected(
        provider::SyncError::refused("this sign-in has no mail account, only " + only));
  }
  client->set_default_account(mail->second);
  co_return JmapProvider{std::move(client),
                         mail->second,
                         std::move(token),
                         std::move(settings.trusted_authentication_servers),
                         {}};
}

asio::awaitable<JmapResult<std::vector<json::Value>>> jmap_call(JmapProvider& provider,
                                                                std::vector<std::string> using_,
                                                                std::string calls) {
  std::string body = request_body(using_, calls);
  auto posting =
      provider.client->post_api(std::move(body), provider.client->options().request_limit);
  auto answer = co_await std::move(posting);
  if (!answer) {
    co_return std::unexpected(
        JmapErrorKind::temporary(answer.error().text, answer.error().failure().code()));
  }
  if (answer->status == 401) co_return std::unexpected(JmapErrorKind::sign_in_needed());
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(
        JmapErrorKind::temporary(fmt::format("{} {}", status_text(answer->status),
                                             first_characters(answer->body, kExcerptCharacters)),
                                 net::http_status_failure(answer->status, {}).code()));
  }
  auto parsed = json::parse(answer->body, 64);
  if (!parsed) {
    const std::string& message = parsed.error().message;
    co_return std::unexpected(
        JmapErrorKind::temporary(message.empty() ? "the reply is not JSON" : message));
  }
  std::vector<json::Value> responses;
  if (const json::Value* list = json::find(*parsed, "methodResponses").value;
      list != nullptr && list->array() != nullptr) {
    responses = *list->array();
  }
  for (const json::Value& response : responses) {
    const json::Value::Array* invocation = response.array();
    if (invocation == nullptr || invocation->empty()) continue;
    const std::string* name = invocation->front().string();
    if (name == nullptr || *name != "error") continue;
    const std::string* type = nullptr;
    if (invocation->size() > 1) {
      if (const json::Value* found = json::find((*invocation)[1], "type").value) {
        type = found->string();
      }
    }
    if (type != nullptr && is_final_method_error(*type)) {
      co_return std::unexpected(JmapErrorKind::refused(*type));
    }
    if (type == nullptr)
      co_return std::unexpected(JmapErrorKind::temporary("unknown method error"));
    JmapClientFailure method{JmapClientFailure::Kind::Method, *type, std::nullopt, *type};
    co_return std::unexpected(JmapErrorKind::temporary(*type, method.failure().code()));
  }
  co_return responses;
}

}  // namespace envelark::jmap
