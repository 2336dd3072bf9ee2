// The arguments of the JMAP method calls the program sends, as small structs, each written as
// its arguments object by write(); and the request around them: "using" and "methodCalls".
//
// Optional members are left out when unset; where a member is written as null instead, its
// comment says so. Every member has an initializer, so a call site names only what it sets.
// Pure functions; any thread may call them.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail-core/json_writer.h"

namespace envelark::jmap {

// A /set patch or a result reference's update: paths and the JSON text of the values they get,
// in order. A later set() of a path already there replaces its value in its first position.
struct Patch {
  std::vector<std::pair<std::string, std::string>> entries{};
  Patch& set(std::string path, std::string_view json);
};
void write(core::json::Writer& writer, const Patch& patch);

// An id that gets a pre-written JSON object (a patch shared by many ids, say).
using IdToJson = std::vector<std::pair<std::string, std::string>>;

// Any /get: Email, Mailbox, Identity, MaskedEmail.
struct GetArgs {
  std::string account_id{};
  std::optional<std::vector<std::string>> ids{};
  bool every_id = false;  // "ids":null, in place of a list
  std::optional<std::vector<std::string>> properties{};
  // Email/get only.
  std::optional<bool> fetch_text_body_values{};
  std::optional<bool> fetch_html_body_values{};
  std::optional<std::uint64_t> max_body_value_bytes{};
};
void write(core::json::Writer& writer, const GetArgs& args);

struct EmailFilter {
  std::optional<std::pair<std::string, std::string>> header{};  // name and value
  std::optional<std::string> has_keyword{};
  std::optional<std::string> not_keyword{};
};

struct Comparator {
  std::string property{};
  bool is_ascending = true;
};

struct EmailQueryArgs {
  std::string account_id{};
  std::optional<EmailFilter> filter{};
  std::optional<std::vector<Comparator>> sort{};
  std::optional<std::uint64_t> limit{};
  std::optional<std::string> anchor{};
  std::optional<std::int64_t> anchor_offset{};
};
void write(core::json::Writer& writer, const EmailQueryArgs& args);

// Any /changes.
struct ChangesArgs {
  std::string account_id{};
  std::string since_state{};
  std::optional<std::uint64_t> max_changes{};
};
void write(core::json::Writer& writer, const ChangesArgs& args);

struct MailboxCreate {
  std::string name{};
};

struct MailboxSetArgs {
  std::string account_id{};
  std::vector<std::pair<std::string, MailboxCreate>> create{};  // creation id → mailbox
};
void write(core::json::Writer& writer, const MailboxSetArgs& args);

struct EmailAddress {
  std::optional<std::string> name{};  // null when absent
  std::string email{};
};

struct EmailBodyPart {
  std::string part_id{};
  std::string type{};
};

struct EmailAttachment {
  std::string blob_id{};
  std::string type{};
  std::string name{};
  std::string disposition{};
};

// A message to create. Every member is written; the lists of references are null when absent.
struct EmailCreate {
  std::vector<std::string> mailbox_ids{};  // each true
  std::vector<std::string> keywords{};     // each true
  std::vector<std::string> message_id{};
  std::vector<EmailAddress> from{};
  std::vector<EmailAddress> to{};
  std::vector<EmailAddress> cc{};
  std::string subject{};
  std::optional<std::vector<std::string>> in_reply_to{};
  std::optional<std::vector<std::string>> references{};
  std::vector<std::pair<std::string, std::string>> body_values{};  // part id → value
  std::vector<EmailBodyPart> text_body{};
  std::vector<EmailBodyPart> html_body{};  // left out when empty
  std::vector<EmailAttachment> attachments{};
};

struct EmailSetArgs {
  std::string account_id{};
  std::optional<std::vector<std::pair<std::string, EmailCreate>>> create{};
  std::optional<IdToJson> update{};  // id → patch
  std::optional<std::vector<std::string>> destroy{};
};
void write(core::json::Writer& writer, const EmailSetArgs& args);

// The SMTP envelope of a submission; every address's "parameters" is null.
struct Envelope {
  std::string mail_from{};
  std::vector<std::string> rcpt_to{};
};

struct EmailSubmissionCreate {
  std::string identity_id{};
  std::string email_id{};
  std::optional<Envelope> envelope{};
};

struct EmailSubmissionSetArgs {
  std::string account_id{};
  std::vector<std::pair<std::string, EmailSubmissionCreate>> create{};
  std::vector<std::pair<std::string, Patch>> on_success_update_email{};  // left out when empty
};
void write(core::json::Writer& writer, const EmailSubmissionSetArgs& args);

struct MaskedEmailCreate {
  std::string state{};
  std::string description{};
};

struct MaskedEmailSetArgs {
  std::string account_id{};
  std::optional<std::vector<std::pair<std::string, MaskedEmailCreate>>> create{};
  std::optional<std::vector<std::pair<std::string, Patch>>> update{};
};
void write(core::json::Writer& writer, const MaskedEmailSetArgs& args);

// Any of these on its own, as JSON text.
template <class Args>
std::string json_text(const Args& args) {
  std::string out;
  core::json::Writer writer(out);
  write(writer, args);
  return out;
}

// The "methodCalls" array of one request: each call [name, arguments, call id] in order.
class MethodCalls {
 public:
  MethodCalls() : writer_(out_) { writer_.begin_array(); }
  MethodCalls(const MethodCalls&) = delete;
  MethodCalls& operator=(const MethodCalls&) = delete;

  template <class Args>
  MethodCalls& add(std::string_view name, const Args& args, std::string_view call_id) {
    writer_.begin_array().string(name);
    write(writer_, args);
    writer_.string(call_id).end_array();
    return *this;
  }
  // With arguments already written as JSON text.
  MethodCalls& add_text(std::string_view name, std::string_view arguments,
                        std::string_view call_id);
  // The array's text; the calls are done with.
  std::string text() &&;

 private:
  std::string out_;
  core::json::Writer writer_;
};

// One call's "methodCalls" text, its call id "0".
template <class Args>
std::string one_call(std::string_view name, const Args& args) {
  return std::move(MethodCalls().add(name, args, "0")).text();
}

// A request: {"using": using_, "methodCalls": method_calls (JSON text)}.
std::string request_body(std::span<const std::string> using_, std::string_view method_calls);

}  // namespace envelark::jmap
