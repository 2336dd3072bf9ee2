// Mailbox/get as the account's folders, the diagnosis of a refused listing, and Mailbox/set.
#include "provider-jmap/mailboxes.h"

#include <fmt/format.h>

#include <utility>

#include "provider-jmap/method_args.h"

namespace envelark::jmap {

namespace json = core::json;

namespace {

// Lists the account's mailboxes as folders and creates new ones, each through one JMAP method
// call. Listing reads mailboxes strictly, so one malformed entry fails the whole reply, while an
// entry without an id is passed over. When a listing is refused by a bare HTTP status other than
// 401, a second, plain request is posted and its finding becomes part of the error text. Creation
// names its mailbox "new" in the request and looks the same key up in the reply. The limit below
// applies to the second request alone.
constexpr std::chrono::milliseconds kDiagnosisLimit{30'000};

// Folds ASCII capitals only, independent of the locale, so "INBOX" and "Inbox" both give
// Role::Inbox. A name outside the list, or an empty one, becomes Custom instead of an error, so an
// unfamiliar role doesn't fail the listing.
provider::FolderRole role_of(std::string_view role) {
  std::string lower(role);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  using Role = provider::FolderRole;
  if (lower == "inbox") return Role::Inbox;
  if (lower == "drafts") return Role::Drafts;
  if (lower == "sent") return Role::Sent;
  if (lower == "archive") return Role::Archive;
  if (lower == "junk") return Role::Spam;
  if (lower == "trash") return Role::Trash;
  return Role::Custom;
}

// A mailbox read strictly: a member of the wrong type makes the whole reply unusable, since a
// folder list read around it would lose or misfile folders.
std::expected<std::optional<provider::RemoteFolder>, std::string> read_mailbox(
    const json::Value& mailbox) {
  if (mailbox.object() == nullptr) return std::unexpected("a mailbox is not an object");
  const json::Value* id = json::find(mailbox, "id").value;
  // A missing id is a success that holds no folder, distinct from the error returns below:
  // list_remote_folders skips the first and gives up the reply on the second.
  if (id == nullptr) return std::optional<provider::RemoteFolder>();
  if (id->string() == nullptr) return std::unexpected("a mailbox id is not a string");
  provider::RemoteFolder folder{*id->string(), {}, provider::FolderRole::Custom};
  // A null name counts as a missing one and leaves display_name empty; only a present value of
  // another type is an error.
  if (const json::Value* name = json::find(mailbox, "name").value; name && !name->is_null()) {
    if (name->string() == nullptr) return std::unexpected("a mailbox name is not a string");
    folder.display_name = *name->string();
  }
  // Null and missing leave the role at Custom: {"id":"a","role":null} is a Custom folder,
  // {"id":"a","role":5} an error.
  if (const json::Value* role = json::find(mailbox, "role").value; role && !role->is_null()) {
    if (role->string() == nullptr) return std::unexpected("a mailbox role is not a string");
    folder.role = role_of(*role->string());
  }
  return std::optional<provider::RemoteFolder>(std::move(folder));
}

}  // namespace

std::optional<provider::RemoteFolder> mailbox_to_folder(const json::Value& mailbox) {
  // Merges the two ways of having no folder: the error text of a malformed mailbox is dropped, and
  // the result equals that of a mailbox without an id.
  auto read = read_mailbox(mailbox);
  return read ? std::move(*read) : std::nullopt;
}

asio::awaitable<std::string> diagnose_refusal(JmapProvider& provider, std::string status_text) {
  // The id list is present but empty, so "ids":[] is sent and no mailbox is asked for. Leaving ids
  // unset would drop the member, which in JMAP asks for all of them.
  const GetArgs get{.account_id = provider.account_id, .ids = std::vector<std::string>{}};
  const std::string using_[] = {std::string(kCoreCapability), std::string(kMailCapability)};
  auto posting = provider.client->post_api(request_body(using_, one_call("Mailbox/get", get)),
                                           kDiagnosisLimit);
  auto answer = co_await std::move(posting);
  std::string finding;
  if (!answer) {
    // A failed second request still yields text, so the caller has something to append whatever
    // happens.
    finding = "could not ask again: " + answer.error().detail();
  } else if (answer->status >= 200 && answer->status <= 299) {
    finding = "a plain request worked, so the refused one was malformed";
  } else {
    // The jmap:: prefix is needed because the parameter status_text hides the function of that
    // name. The body is cut at 300 characters to keep a long error page out of the message.
    finding = fmt::format("asked again: {} {}", jmap::status_text(answer->status),
                          first_characters(answer->body, 300));
  }
  co_return status_text + "; " + finding;
}

asio::awaitable<provider::SyncResult<std::vector<provider::RemoteFolder>>> list_remote_folders(
    JmapProvider& provider) {
  const GetArgs get{.account_id = provider.account_id,
                    .properties = std::vector<std::string>{"id", "name", "role"}};
  auto calling = provider.client->call_method("Mailbox/get", json_text(get));
  auto reply = co_await std::move(calling);
  if (!reply) {
    JmapClientFailure& failed = reply.error();
    // A 401 skips the diagnosis and goes through client_failure_into, like the failures that carry
    // no bare status.
    if (failed.answer == JmapClientFailure::Answer::Status && failed.status != 401) {
      auto diagnosing = diagnose_refusal(provider, status_text(failed.status));
      co_return std::unexpected(provider::SyncError::refused(co_await std::move(diagnosing)));
    }
    co_return std::unexpected(client_failure_into(std::move(failed)));
  }
  // The pointer leads into *reply, which must therefore outlive the loop below.
  const json::Value* list = json::find(*reply, "list").value;
  if (list == nullptr || list->array() == nullptr) {
    co_return std::unexpected(
        client_failure_into(unreadable_reply("the Mailbox/get reply has no list")));
  }
  std::vector<provider::RemoteFolder> folders;
  for (const json::Value& mailbox : *list->array()) {
    auto folder = read_mailbox(mailbox);
    if (!folder) {
      // Folders gathered so far are discarded with the reply, so the caller gets either the
      // complete list or an error.
      co_return std::unexpected(client_failure_into(unreadable_reply(folder.error())));
    }
    if (*folder) folders.push_back(std::move(**folder));
  }
  co_return folders;
}

asio::awaitable<provider::SyncResult<std::string>> create_folder(JmapProvider& provider,
                                                                 std::string name) {
  const MailboxSetArgs set{provider.account_id, {{"new", MailboxCreate{std::move(name)}}}};
  auto calling = jmap_call(provider, {std::string(kCoreCapability), std::string(kMailCapability)},
                           one_call("Mailbox/set", set));
  auto responses = co_await std::move(calling);
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  const json::Value* arguments = nullptr;
  // One call was sent, so only the first response matters. It has the form [name, arguments, call
  // id], which puts the arguments at index 1. An empty or short response leaves the pointer null
  // and ends in the Unreadable error at the bottom.
  if (!responses->empty()) {
    if (const auto* invocation = responses->front().array(); invocation && invocation->size() > 1) {
      arguments = &(*invocation)[1];
    }
  }
  if (arguments != nullptr) {
    const json::Value* not_created = json::find(*arguments, "notCreated").value;
    if (const json::Value* refusal =
            not_created ? json::find(*not_created, "new").value : nullptr) {
      const json::Value* description = json::find(*refusal, "description").value;
      const json::Value* type = json::find(*refusal, "type").value;
      // The server's own sentence is preferred, then the error type, then a fixed word:
      // {"type":"forbidden"} alone gives the text "forbidden".
      if (description && description->string()) {
        co_return std::unexpected(provider::SyncError::refused(*description->string()));
      }
      if (type && type->string())
        co_return std::unexpected(provider::SyncError::refused(*type->string()));
      co_return std::unexpected(provider::SyncError::ours(FailureCode::Refused, "refused"));
    }
    const json::Value* created = json::find(*arguments, "created").value;
    // Each lookup depends on the one before, so a gap anywhere leaves id null.
    // {"created":{"new":{"id":"mb7"}}} returns "mb7".
    const json::Value* made = created ? json::find(*created, "new").value : nullptr;
    const json::Value* id = made ? json::find(*made, "id").value : nullptr;
    if (id != nullptr && id->string() != nullptr) co_return *id->string();
  }
  // This says that the reply was unusable, not that no mailbox was made.
  co_return std::unexpected(
      provider::SyncError::of(FailureCode::Unreadable, "the server didn't say what it made"));
}

}  // namespace envelark::jmap
