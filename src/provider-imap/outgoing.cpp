// Building the outgoing message with GMime.
#include "provider-imap/outgoing.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "net/blocking.h"
#include "provider-imap/gmime.h"

namespace envelark::imap {

namespace {

// Refuses mail whose addresses hold control characters, loads attachment files through
// net::run_blocking, and assembles mail and file bytes into one Internet message held in a string.
// The public functions share no state: build_outgoing_message takes the file contents as a list
// matched to mail.attachments by index, so both must be in the same order. It doesn't repeat the
// address check, so check_outgoing_addresses has to pass first. The body grows outward, from the
// text part to an optional alternative to an optional mixed wrapper, each moved into the next
// before everything is written out.
bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// Bytes are compared as unsigned, so the UTF-8 bytes of a name like Zoë (0x80 and up) pass even
// where char is signed. Tab and DEL do count, and empty text gives false.
bool has_control_character(std::string_view text) { return std::ranges::any_of(text, is_control); }

// The bytes are complete only when error is 0 and crashed is false; after a failure they may hold
// just the start of the file.
struct FileRead {
  std::string bytes;
  int error = 0;         // errno of the failed step; 0 when read
  bool crashed = false;  // the work itself failed
};

FileRead read_whole_file(const std::string& path) {
  FileRead result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is saved at once, before another call can overwrite it.
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  try {
    char chunk[64 * 1024];
    while (true) {
      const auto got = ::read(fd, chunk, sizeof chunk);
      if (got < 0) {
        // A signal interrupted the read before any data came; the same read is simply repeated.
        if (errno == EINTR) continue;
        result.error = errno;
        // Leaves the loop instead of returning, so that the descriptor is still closed below.
        break;
      }
      // Zero means end of file. An empty file ends here on the first pass, with no bytes and no
      // error, and counts as read.
      if (got == 0) break;
      result.bytes.append(chunk, static_cast<std::size_t>(got));
    }
  } catch (...) {
    // Out of memory for a large file: the descriptor still goes back.
    result.crashed = true;
  }
  ::close(fd);
  return result;
}

// A name and address as a header's mailbox, its display name encoded as UTF-8 when it needs
// encoding at all (GMime would otherwise pick ISO-8859-1 where it fits).
void add_mailboxes(GMimeMessage* message, GMimeAddressType type,
                   const std::vector<store::Person>& people) {
  // The list belongs to the message, so it is filled in place and not released here.
  InternetAddressList* list = g_mime_message_get_addresses(message, type);
  for (const auto& person : people) {
    // An empty display name is treated like an absent one, leaving the bare address in the header.
    const bool named = person.name && !person.name->empty();
    InternetAddress* address =
        internet_address_mailbox_new(named ? person.name->c_str() : nullptr, person.email.c_str());
    internet_address_set_charset(address, "UTF-8");
    internet_address_list_add(list, address);
    // The list took its own reference when the address was added; this drops the one from its
    // creation.
    g_object_unref(address);
  }
}

// Identifiers taken from received mail; one with a control character could end the header
// early, so it is left out (threading suffers a little, nothing else).
std::string angle_list(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (has_control_character(id)) continue;
    // The separator depends on what was kept, not on the position: if the first id is skipped, the
    // value still starts with "<". When none is kept the result is empty, and the builder then
    // leaves the header out.
    if (!out.empty()) out += ' ';
    out += "<" + id + ">";
  }
  return out;
}

// A part whose content is `bytes` as they stand.
void set_content(GMimePart* part, const std::string& bytes) {
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  // The default encoding marks the stream as not yet transfer-encoded, so the encoding set on the
  // part later is applied when the message is written.
  GPtr<GMimeDataWrapper> wrapper(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
}

// Line ends of a body text as the message needs them: CR LF, whatever the composer gave.
std::string crlf_lines(std::string_view text) {
  std::string out;
  // Leaves room for about one added CR per 32 bytes, so 3200 bytes reserve 3300. Text with shorter
  // lines just makes the string grow.
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      // Steps over the LF of a CR LF pair, which would otherwise give a second line end. A lone CR
      // has no LF to skip, so "a\rb" and "a\r\nb" both become "a\r\nb".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

GPtr<GMimeObject> text_part(const char* subtype, const std::string& text) {
  GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
  set_content(GMIME_PART(part), crlf_lines(text));
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
  // Has to follow set_content, because GMime scans the content to choose. Under the 7-bit
  // constraint, text with UTF-8 letters gets quoted-printable or base64.
  g_mime_part_set_content_encoding(
      GMIME_PART(part),
      g_mime_part_get_best_content_encoding(GMIME_PART(part), GMIME_ENCODING_CONSTRAINT_7BIT));
  return GPtr<GMimeObject>(GMIME_OBJECT(part));
}

// The declared media type, its parameters left off; one that doesn't read as "type/subtype"
// of token characters is sent as application/octet-stream.
std::pair<std::string, std::string> media_type(std::string_view declared) {
  // Refuses empty words, spaces, control characters, bytes from 0x7F up and the listed separators,
  // so a line break in a declared type can't reach the header.
  const auto is_token = [](std::string_view word) {
    if (word.empty()) return false;
    for (char c : word) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte <= 0x20 || byte >= 0x7F ||
          std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) {
        return false;
      }
    }
    return true;
  };
  // Splits at the first slash, and all that follows must be one token: "a/b/c" leaves "b/c", which
  // fails on its slash.
  const auto slash = declared.find('/');
  if (slash != std::string_view::npos) {
    const auto type = declared.substr(0, slash);
    const auto subtype = declared.substr(slash + 1);
    if (is_token(type) && is_token(subtype)) return {std::string(type), std::string(subtype)};
  }
  return {"application", "octet-stream"};
}

// GMime writes an ASCII file name quoted as it stands, so a line break in it would end the
// part's header there; control characters mean nothing in a name shown to recipients anyway.
std::string printable_file_name(std::string name) {
  std::erase_if(name, is_control);
  return name;
}

GPtr<GMimeObject> attachment_part(const store::OutgoingAttachment& attachment,
                                  const std::string& bytes) {
  const auto [type, subtype] = media_type(attachment.mime_type);
  GMimePart* part = g_mime_part_new_with_type(type.c_str(), subtype.c_str());
  GPtr<GMimeContentDisposition> disposition(g_mime_content_disposition_new());
  g_mime_content_disposition_set_disposition(disposition.get(), "attachment");
  g_mime_content_disposition_set_parameter(disposition.get(), "filename",
                                           printable_file_name(attachment.name).c_str());
  // Looks up the parameter set just above to fix its charset, so a name like résumé.txt is written
  // as filename*=UTF-8''r%C3%A9sum%C3%A9.txt.
  GMimeParam* filename = g_mime_param_list_get_parameter(
      g_mime_content_disposition_get_parameters(disposition.get()), "filename");
  if (filename != nullptr) g_mime_param_set_charset(filename, "UTF-8");
  g_mime_object_set_content_disposition(GMIME_OBJECT(part), disposition.get());
  // The bytes go in without crlf_lines, unlike body text: changing line ends would alter the file.
  set_content(part, bytes);
  // Base64 keeps every byte, line ends included, as the file has it.
  g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
  return GPtr<GMimeObject>(GMIME_OBJECT(part));
}

GPtr<GMimeObject> multipart(const char* subtype, std::vector<GPtr<GMimeObject>> parts) {
  GMimeMultipart* whole = g_mime_multipart_new_with_subtype(subtype);
  // The multipart takes its own reference to each part, so the pointers in the vector can be
  // released on return.
  for (const auto& part : parts) g_mime_multipart_add(whole, part.get());
  return GPtr<GMimeObject>(GMIME_OBJECT(whole));
}

}  // namespace

std::optional<SyncError> check_outgoing_addresses(const store::OutgoingMail& mail) {
  const auto bad = [](const store::Person& person) {
    return has_control_character(person.email) ||
           (person.name && has_control_character(*person.name));
  };
  // The Message-ID is checked along with the sender because the builder puts it between angle
  // brackets as it stands.
  bool found = bad(mail.from) || has_control_character(mail.message_id);
  // Bcc is included although the builder never writes it: those addresses can still be used as
  // recipients when sending.
  for (const auto* list : {&mail.to, &mail.cc, &mail.bcc}) {
    for (const auto& person : *list) found = found || bad(person);
  }
  if (!found) return std::nullopt;
  return SyncError::refused(
      "An address in this email has characters that can't be sent. Check the names and "
      "addresses and try again.");
}

// The list is held by reference across suspensions, so the caller must keep it alive until the
// coroutine finishes.
asio::awaitable<SyncResult<std::vector<std::string>>> read_attachment_files(
    const std::vector<store::OutgoingAttachment>& attachments) {
  std::vector<std::string> contents;
  for (const auto& attachment : attachments) {
    // The work owns a copy of the path, so it doesn't reach into the caller's list while running
    // elsewhere.
    auto work = [path = attachment.path] { return read_whole_file(path); };
    FileRead read;
    try {
      read = co_await net::run_blocking(std::move(work));
    } catch (const std::system_error&) {
      read.crashed = true;
    }
    if (read.error == 0 && !read.crashed) {
      contents.push_back(std::move(read.bytes));
      continue;
    }
    const std::string description =
        read.crashed ? std::string("background task failed")
                     : std::error_code(read.error, std::system_category()).message();
    std::fprintf(stderr, "attachment %s: %s\n", attachment.name.c_str(), description.c_str());
    std::string text =
        "Couldn't attach " + attachment.name + ". It may have been moved or deleted.";
    // These errors would come back on a retry without the user's help, so they are refused.
    // Anything else, such as an I/O error or failed background work, is reported as other.
    const bool for_good = !read.crashed && (read.error == ENOENT || read.error == EACCES ||
                                            read.error == EPERM || read.error == ENOTDIR);
    co_return std::unexpected(for_good ? SyncError::refused(std::move(text))
                                       : SyncError::other(std::move(text)));
  }
  co_return contents;
}

SyncResult<std::string> build_outgoing_message(const store::OutgoingMail& mail,
                                               const std::vector<std::string>& contents) {
  ensure_gmime();
  // FALSE turns off GMime's own header ordering, so headers come out in the order they are set
  // below.
  GPtr<GMimeMessage> message(g_mime_message_new(FALSE));
  GMimeObject* headers = GMIME_OBJECT(message.get());
  g_mime_object_append_header(headers, "Message-ID", ("<" + mail.message_id + ">").c_str(),
                              nullptr);
  add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_FROM, {mail.from});
  g_mime_message_set_subject(message.get(), mail.subject.c_str(), "UTF-8");
  if (!mail.to.empty()) add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_TO, mail.to);
  if (!mail.cc.empty()) add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_CC, mail.cc);
  for (const auto& [name, ids] :
       {std::pair{"In-Reply-To", &mail.in_reply_to}, std::pair{"References", &mail.references}}) {
    const std::string value = angle_list(*ids);
    if (!value.empty()) g_mime_object_append_header(headers, name, value.c_str(), nullptr);
  }
  GDateTime* now = g_date_time_new_now_utc();
  g_mime_message_set_date(message.get(), now);
  g_date_time_unref(now);

  GPtr<GMimeObject> body = text_part("plain", mail.text);
  // Tests for presence, not content: an empty HTML string still produces an alternative. Plain
  // text goes first because readers prefer the last alternative they can show.
  if (mail.html) {
    std::vector<GPtr<GMimeObject>> alternatives;
    alternatives.push_back(std::move(body));
    alternatives.push_back(text_part("html", *mail.html));
    body = multipart("alternative", std::move(alternatives));
  }
  if (!mail.attachments.empty()) {
    std::vector<GPtr<GMimeObject>> parts;
    parts.push_back(std::move(body));
    for (std::size_t i = 0; i < mail.attachments.size(); ++i) {
      // The index check keeps a shorter contents list from being read past its end; an attachment
      // without an entry gets an empty part.
      parts.push_back(
          attachment_part(mail.attachments[i], i < contents.size() ? contents[i] : std::string()));
    }
    body = multipart("mixed", std::move(parts));
  }
  // Set last: GMime adds MIME-Version with the body, after every header set so far.
  g_mime_message_set_mime_part(message.get(), body.get());

  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  GPtr<GMimeStream> out(g_mime_stream_mem_new());
  const auto written = g_mime_object_write_to_stream(headers, options, out.get());
  // Freed before the result is tested, so both ways out release it.
  g_mime_format_options_free(options);
  if (written < 0) {
    return std::unexpected(SyncError::of(FailureCode::Local, "couldn't write the message"));
  }
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  // Copies by length, so the string outlives the stream that owns the array.
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace envelark::imap
