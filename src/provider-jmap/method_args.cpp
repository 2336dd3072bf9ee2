// Writing the method calls' arguments and the request around them.
#include "provider-jmap/method_args.h"

namespace envelark::jmap {

namespace {

using core::json::Absent;
using core::json::Writer;

// Writes the arguments of JMAP method calls as JSON text and wraps finished calls into a request
// body. The writers for argument structs open an object, put "accountId" first and add optional
// members only when set, mostly leaving unset ones to the server's defaults. Helpers write the
// shapes that several calls share, such as sets of ids, creation maps and patches. Output follows
// the order of the writer calls, so each begin needs its matching end. MethodCalls gathers calls
// into one array, whose text request_body places under "methodCalls".
void optional_list(Writer& writer, std::string_view name,
                   const std::optional<std::vector<std::string>>& values) {
  if (values) writer.string_list(name, *values);
}

// {"a":true,"b":true}: the JMAP form of a set of ids or keywords.
void true_set(Writer& writer, std::string_view name, std::span<const std::string> members) {
  writer.begin_object(name);
  for (const std::string& member : members) writer.boolean(member, true);
  writer.end_object();
}

void id_to_json(Writer& writer, std::string_view name, const IdToJson& entries) {
  writer.begin_object(name);
  // The values are JSON text already and go in raw, so an unquoted string here would spoil the
  // whole request.
  for (const auto& [id, json] : entries) writer.raw(id, json);
  writer.end_object();
}

void id_to_patch(Writer& writer, std::string_view name,
                 std::span<const std::pair<std::string, Patch>> entries) {
  writer.begin_object(name);
  // The key is written first, and the patch's own object then becomes its value.
  for (const auto& [id, patch] : entries) write(writer.key(id), patch);
  writer.end_object();
}

// The "create" map: each creation id and its object written by `each`.
template <class Object, class Each>
void creations(Writer& writer, std::span<const std::pair<std::string, Object>> create,
               Each&& each) {
  writer.begin_object("create");
  for (const auto& [id, object] : create) {
    // The braces of each object are written here, so the callback adds members only and must close
    // whatever it opens. A mailbox named Work under the id "new" gives
    // "create":{"new":{"name":"Work"}}.
    writer.begin_object(id);
    each(object);
    writer.end_object();
  }
  writer.end_object();
}

void addresses(Writer& writer, std::string_view name, std::span<const EmailAddress> people) {
  writer.array(name, people, [](Writer& writer, const EmailAddress& person) {
    writer.begin_object().optional_string("name", person.name).string("email", person.email);
    writer.end_object();
  });
}

void body_parts(Writer& writer, std::string_view name, std::span<const EmailBodyPart> parts) {
  writer.array(name, parts, [](Writer& writer, const EmailBodyPart& part) {
    // The partId refers to a key of "bodyValues" in the same email, where the part's text is kept.
    writer.begin_object().string("partId", part.part_id).string("type", part.type).end_object();
  });
}

// Writes members into the object that creations has opened, so it opens and closes none of its own
// for the email.
void write_email(Writer& writer, const EmailCreate& email) {
  true_set(writer, "mailboxIds", email.mailbox_ids);
  true_set(writer, "keywords", email.keywords);
  writer.string_list("messageId", email.message_id);
  addresses(writer, "from", email.from);
  addresses(writer, "to", email.to);
  addresses(writer, "cc", email.cc);
  writer.string("subject", email.subject);
  // The loop pairs each name with a pointer to an optional list, hence the double dereference
  // below. An unset list is written as null, not left out.
  for (const auto& [name, list] :
       {std::pair{"inReplyTo", &email.in_reply_to}, std::pair{"references", &email.references}}) {
    if (*list) {
      writer.string_list(name, **list);
    } else {
      writer.null(name);
    }
  }
  // Keyed by part id: a value under "1" is the text of the body part whose partId is "1", so the
  // ids on both sides must agree.
  writer.begin_object("bodyValues");
  for (const auto& [part_id, value] : email.body_values) {
    writer.begin_object(part_id).string("value", value).end_object();
  }
  writer.end_object();
  body_parts(writer, "textBody", email.text_body);
  // "htmlBody" is left out for a message without HTML parts, whereas "textBody" and "attachments"
  // are written even when empty.
  if (!email.html_body.empty()) body_parts(writer, "htmlBody", email.html_body);
  writer.array("attachments", email.attachments, [](Writer& writer, const EmailAttachment& part) {
    writer.begin_object()
        .string("blobId", part.blob_id)
        .string("type", part.type)
        .string("name", part.name)
        .string("disposition", part.disposition)
        .end_object();
  });
}

// Works both as the value after a key and as the element callback of an array, so its parameters
// must keep fitting the second use.
void envelope_address(Writer& writer, std::string_view email) {
  writer.begin_object().string("email", email).null("parameters").end_object();
}

}  // namespace

// A repeated path replaces the earlier value in its old position, so setting "state" twice leaves
// one entry with the later value and no duplicate key in the object. The value is JSON text, so
// strings must be quoted by the caller. Returning the patch allows chained calls.
Patch& Patch::set(std::string path, std::string_view json) {
  for (auto& [existing, value] : entries) {
    if (existing == path) {
      value = json;
      return *this;
    }
  }
  entries.emplace_back(std::move(path), std::string(json));
  return *this;
}

void write(Writer& writer, const Patch& patch) {
  writer.begin_object();
  for (const auto& [path, json] : patch.entries) writer.raw(path, json);
  writer.end_object();
}

void write(Writer& writer, const GetArgs& args) {
  writer.begin_object().string("accountId", args.account_id);
  // Three forms can result: null when every_id is set, whatever ids holds; no member when ids is
  // unset; and an array otherwise, with an empty list giving [].
  if (args.every_id) {
    writer.null("ids");
  } else {
    optional_list(writer, "ids", args.ids);
  }
  optional_list(writer, "properties", args.properties);
  writer.optional_boolean("fetchTextBodyValues", args.fetch_text_body_values, Absent::omit);
  writer.optional_boolean("fetchHTMLBodyValues", args.fetch_html_body_values, Absent::omit);
  if (args.max_body_value_bytes) writer.u64("maxBodyValueBytes", *args.max_body_value_bytes);
  writer.end_object();
}

void write(Writer& writer, const EmailQueryArgs& args) {
  writer.begin_object().string("accountId", args.account_id);
  // A filter that is set but has no conditions still writes "filter":{}.
  if (const auto& filter = args.filter) {
    writer.begin_object("filter");
    if (filter->header) {
      // The header condition is a two-element array, the pair's first string and then its second.
      writer.begin_array("header").string(filter->header->first).string(filter->header->second);
      writer.end_array();
    }
    writer.optional_string("hasKeyword", filter->has_keyword, Absent::omit);
    writer.optional_string("notKeyword", filter->not_keyword, Absent::omit);
    writer.end_object();
  }
  if (args.sort) {
    writer.array("sort", *args.sort, [](Writer& writer, const Comparator& comparator) {
      writer.begin_object()
          .string("property", comparator.property)
          .boolean("isAscending", comparator.is_ascending)
          .end_object();
    });
  }
  if (args.limit) writer.u64("limit", *args.limit);
  writer.optional_string("anchor", args.anchor, Absent::omit);
  writer.optional_i64("anchorOffset", args.anchor_offset, Absent::omit);
  writer.end_object();
}

void write(Writer& writer, const ChangesArgs& args) {
  writer.begin_object().string("accountId", args.account_id).string("sinceState", args.since_state);
  if (args.max_changes) writer.u64("maxChanges", *args.max_changes);
  writer.end_object();
}

void write(Writer& writer, const MailboxSetArgs& args) {
  writer.begin_object().string("accountId", args.account_id);
  // The callback captures the writer by reference, so the name lands inside the object that
  // creations has just opened.
  creations<MailboxCreate>(writer, args.create, [&](const MailboxCreate& mailbox) {
    writer.string("name", mailbox.name);
  });
  writer.end_object();
}

void write(Writer& writer, const EmailSetArgs& args) {
  writer.begin_object().string("accountId", args.account_id);
  // Create, update and destroy are independent, and one call may carry several. The update values
  // here are raw JSON text, not Patch objects as in the masked-address call.
  if (args.create) {
    creations<EmailCreate>(writer, *args.create,
                           [&](const EmailCreate& email) { write_email(writer, email); });
  }
  if (args.update) id_to_json(writer, "update", *args.update);
  optional_list(writer, "destroy", args.destroy);
  writer.end_object();
}

void write(Writer& writer, const EmailSubmissionSetArgs& args) {
  writer.begin_object().string("accountId", args.account_id);
  creations<EmailSubmissionCreate>(writer, args.create, [&](const EmailSubmissionCreate& sub) {
    writer.string("identityId", sub.identity_id).string("emailId", sub.email_id);
    // With no envelope the member is left out, and a JMAP server then derives sender and
    // recipients from the message's headers.
    if (const auto& envelope = sub.envelope) {
      writer.begin_object("envelope");
      // The key comes first because envelope_address writes just the object; for "rcptTo" the
      // array supplies the places instead.
      envelope_address(writer.key("mailFrom"), envelope->mail_from);
      writer.array("rcptTo", envelope->rcpt_to, envelope_address);
      writer.end_object();
    }
  });
  // Sits beside "create" at the top level of the arguments, not inside a submission, and is left
  // out when there is nothing to update.
  if (!args.on_success_update_email.empty())
    id_to_patch(writer, "onSuccessUpdateEmail", args.on_success_update_email);
  writer.end_object();
}

void write(Writer& writer, const MaskedEmailSetArgs& args) {
  writer.begin_object().string("accountId", args.account_id);
  // Each part is written only if set, so a create call carries no "update" member and a state
  // change no "create".
  if (args.create) {
    creations<MaskedEmailCreate>(writer, *args.create, [&](const MaskedEmailCreate& masked) {
      writer.string("state", masked.state).string("description", masked.description);
    });
  }
  if (args.update) id_to_patch(writer, "update", *args.update);
  writer.end_object();
}

MethodCalls& MethodCalls::add_text(std::string_view name, std::string_view arguments,
                                   std::string_view call_id) {
  // Appends one call of the form ["Mailbox/get",{...},"0"] to the array that text() closes. The
  // arguments go in raw and must be a complete JSON object.
  writer_.begin_array().string(name).raw(arguments).string(call_id).end_array();
  return *this;
}

// Callable only on an rvalue, since it closes the array and moves the text out; no call can be
// added afterwards.
std::string MethodCalls::text() && {
  writer_.end_array();
  return std::move(out_);
}

std::string request_body(std::span<const std::string> using_, std::string_view method_calls) {
  std::string out;
  // The temporary writer appends to out and is gone at the end of the statement, before out is
  // returned. The method calls go in raw, so they must be a whole array, already closed.
  Writer(out)
      .begin_object()
      .string_list("using", using_)
      .raw("methodCalls", method_calls)
      .end_object();
  return out;
}

}  // namespace envelark::jmap
