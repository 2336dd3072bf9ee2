// The outgoing message read back with GMime's parser: headers and their order, the body
// structure, 7-bit CR LF lines, UTF-8 names, attachments byte for byte; and the address check.
#include "provider-imap/outgoing.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "provider-imap/test_support.h"

namespace envelark::imap {
namespace {

using store::OutgoingAttachment;
using store::OutgoingMail;
using store::Person;

// Builds messages from small variations of one sample mail and checks them twice: as raw bytes,
// for header order, line ends and 7-bit content, and through GMime's parser, for what a recipient
// would see. The helpers split along the same line, with header_names and expect_7bit_crlf working
// on the bytes, and parse, shape and decoded on the parsed tree. The sample's text mixes LF and a
// lone CR on purpose, so the line end conversion is exercised. The last two tests leave the
// builder aside and cover the address check and the reading of real files from a temporary folder.
OutgoingMail sample() {
  OutgoingMail mail;
  mail.message_id = "m1@envelark.test";
  mail.from = {"Zoë Ång", "zoe@example.org"};
  mail.to = {{"Bob", "bob@example.org"}, {std::nullopt, "carol@example.org"}};
  mail.subject = "Plans";
  mail.text = "Hello.\n.\rBye.\n";
  return mail;
}

// Owns the one reference to the parsed message and drops it at the end of the test, even when an
// assertion returns early. A copy would drop it twice, so it is passed by reference.
struct Parsed {
  GMimeMessage* message = nullptr;
  ~Parsed() {
    if (message) g_object_unref(message);
  }
};

// Fills an argument instead of returning the message because ASSERT_NE needs a void function. A
// failure leaves only this helper, not the calling test.
void parse(const std::string& bytes, Parsed& out) {
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  out.message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  ASSERT_NE(out.message, nullptr);
}

// Walks the lines up to the first empty one, which ends the headers. Lines starting with a space
// or tab continue a folded header and add no name: "To: a,\r\n b\r\n\r\n" gives just "To".
std::vector<std::string> header_names(const std::string& bytes) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (true) {
    const auto end = bytes.find("\r\n", at);
    // A line end found right at the start of a line is the empty line; finding none at all means
    // the bytes ran out.
    if (end == std::string::npos || end == at) break;
    if (bytes[at] != ' ' && bytes[at] != '\t')
      names.push_back(bytes.substr(at, bytes.find(':', at) - at));
    at = end + 2;
  }
  return names;
}

// The parts as a tree of content types: "multipart/mixed(text/plain,application/pdf)".
std::string shape(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  std::string out = std::string(g_mime_content_type_get_media_type(type)) + "/" +
                    g_mime_content_type_get_media_subtype(type);
  if (GMIME_IS_MULTIPART(object)) {
    out += "(";
    const int count = g_mime_multipart_get_count(GMIME_MULTIPART(object));
    for (int i = 0; i < count; ++i) {
      if (i) out += ",";
      // Recurses into nested multiparts, so an alternative inside a mixed shows up as its own
      // bracketed group.
      out += shape(g_mime_multipart_get_part(GMIME_MULTIPART(object), i));
    }
    out += ")";
  }
  return out;
}

// Writing the wrapper out undoes the transfer encoding, so the result can be compared with the
// original bytes. It works on leaf parts only, since a multipart has no content of its own.
std::string decoded(GMimeObject* object) {
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
  GMimeStream* out = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, out);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  // Copied before the stream is released, because the array belongs to the stream.
  std::string text(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(out);
  return text;
}

// Checks the pair from both sides, LF needing a CR before it and CR needing an LF after it, so a
// stray one of either kind fails with its position.
void expect_7bit_crlf(const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_LT(static_cast<unsigned char>(bytes[i]), 0x80) << "8-bit byte at " << i;
    if (bytes[i] == '\n') {
      ASSERT_TRUE(i > 0 && bytes[i - 1] == '\r') << "bare LF at " << i;
    }
    if (bytes[i] == '\r') {
      ASSERT_TRUE(i + 1 < bytes.size() && bytes[i + 1] == '\n') << "bare CR at " << i;
    }
  }
}

TEST(OutgoingMessage, HeadersInOrderWithUtf8NamesAndNoBcc) {
  auto mail = sample();
  // The empty name must come out as a bare address, without quotes or angle brackets.
  mail.cc = {{"", "dave@example.org"}};
  mail.bcc = {{"Secret", "hidden@example.org"}};
  mail.subject = "Über «plans»";
  mail.in_reply_to = {"a@x"};
  mail.references = {"r1@x", "r2@x", "a@x"};
  auto built = build_outgoing_message(mail, {});
  ASSERT_TRUE(built) << built.error().text();
  const std::string& bytes = *built;
  expect_7bit_crlf(bytes);
  // The full list is compared, so a missing, extra or misplaced header fails, a Bcc among them.
  EXPECT_EQ(header_names(bytes),
            (std::vector<std::string>{"Message-ID", "From", "Subject", "To", "Cc", "In-Reply-To",
                                      "References", "Date", "MIME-Version", "Content-Type"}));
  // The name fits ISO-8859-1, so this shows that UTF-8 was forced.
  EXPECT_NE(bytes.find("\r\nFrom: =?UTF-8?"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("Cc: dave@example.org\r\n"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("hidden"), std::string::npos);
  EXPECT_NE(bytes.find("In-Reply-To: <a@x>\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("References: <r1@x> <r2@x> <a@x>\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("MIME-Version: 1.0\r\n"), std::string::npos);
  const auto date = bytes.find("\r\nDate: ");
  ASSERT_NE(date, std::string::npos);
  // The match in date starts at the CR LF before the header, so searching from date + 2 finds the
  // end of the Date line itself. The six characters before that end are the zone.
  EXPECT_EQ(bytes.substr(bytes.find("\r\n", date + 2) - 6, 6), " +0000");

  Parsed parsed;
  parse(bytes, parsed);
  EXPECT_STREQ(g_mime_message_get_message_id(parsed.message), "m1@envelark.test");
  EXPECT_STREQ(g_mime_message_get_subject(parsed.message), "Über «plans»");
  InternetAddress* from =
      internet_address_list_get_address(g_mime_message_get_from(parsed.message), 0);
  EXPECT_STREQ(internet_address_get_name(from), "Zoë Ång");
  char* to = internet_address_list_to_string(g_mime_message_get_to(parsed.message), nullptr, FALSE);
  EXPECT_STREQ(to, "Bob <bob@example.org>, carol@example.org");
  g_free(to);
  GMimeObject* body = g_mime_message_get_mime_part(parsed.message);
  EXPECT_EQ(shape(body), "text/plain");
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(body, "charset"), "utf-8");
  // The sample's LF, lone CR and LF have each become one CR LF, and the line with a single dot is
  // unchanged: dot stuffing is not done at this stage.
  EXPECT_EQ(decoded(body), "Hello.\r\n.\r\nBye.\r\n");
}

TEST(OutgoingMessage, StructureFollowsTheParts) {
  // The explicit length keeps the NUL after "%PDF", where a plain literal would stop at 4 bytes.
  // It counts the ten characters written plus the literal's closing NUL. With a bare LF and an
  // 8-bit byte as well, damage from text handling would show.
  const std::string pdf("%PDF\0\r\n\x01\xff\n", 11);
  struct Case {
    std::optional<std::string> html;
    std::vector<OutgoingAttachment> attachments;
    std::string shape;
  };
  // The path can be anything here, because the builder takes the bytes from contents and never
  // opens a file.
  const OutgoingAttachment report{"report.pdf", "application/pdf", "unused"};
  const OutgoingAttachment notes{"notes.txt", "text/plain", "unused"};
  const Case cases[] = {
      {std::nullopt, {}, "text/plain"},
      {"", {}, "multipart/alternative(text/plain,text/html)"},
      {std::nullopt, {report, notes}, "multipart/mixed(text/plain,application/pdf,text/plain)"},
      {"<p>hi</p>",
       {report},
       "multipart/mixed(multipart/alternative(text/plain,text/html),application/pdf)"},
  };
  for (const auto& c : cases) {
    auto mail = sample();
    mail.text = "";
    mail.html = c.html;
    mail.attachments = c.attachments;
    std::vector<std::string> contents;
    // The text attachment has a bare LF, which must survive even though body text has its line
    // ends converted.
    for (const auto& a : c.attachments) contents.push_back(a.name == "notes.txt" ? "a\nb" : pdf);
    auto built = build_outgoing_message(mail, contents);
    ASSERT_TRUE(built);
    expect_7bit_crlf(*built);
    Parsed parsed;
    parse(*built, parsed);
    GMimeObject* body = g_mime_message_get_mime_part(parsed.message);
    EXPECT_EQ(shape(body), c.shape);
    // Without attachments there is no mixed wrapper, so the loop below would have no attachment
    // parts to look at.
    if (c.attachments.empty()) continue;
    const int count = g_mime_multipart_get_count(GMIME_MULTIPART(body));
    // Part 0 is the body, so attachment part i belongs to entry i - 1 of both lists.
    for (int i = 1; i < count; ++i) {
      GMimeObject* part = g_mime_multipart_get_part(GMIME_MULTIPART(body), i);
      EXPECT_EQ(decoded(part), contents[i - 1]) << c.shape;
      EXPECT_EQ(g_mime_object_get_content_type_parameter(part, "charset"), nullptr);
      EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(part)), c.attachments[i - 1].name.c_str());
    }
  }
}

TEST(OutgoingMessage, NamesOfFilesInUtf8AndOddMediaTypes) {
  auto mail = sample();
  mail.to.clear();
  mail.cc = {{"Cé", "c@example.org"}};
  // The second media type and the third file name carry line breaks that would start new headers
  // if written as they stand. The type falls back to application/octet-stream, and the name loses
  // its control characters.
  mail.attachments = {{"résumé.txt", "text/plain", "-"},
                      {"résumé.txt", "text/plain\r\nBcc: x@example.org", "-"},
                      {"plan\r\nX-Injected: 1\r\n.txt", "text/plain", "-"}};
  auto built = build_outgoing_message(mail, {"one", "two", "three"});
  ASSERT_TRUE(built);
  expect_7bit_crlf(*built);
  EXPECT_EQ(built->find("\r\nTo:"), std::string::npos);
  EXPECT_NE(built->find("filename*=UTF-8''r%C3%A9sum%C3%A9.txt"), std::string::npos) << *built;
  EXPECT_EQ(built->find("Bcc"), std::string::npos);
  EXPECT_NE(built->find("Content-Type: application/octet-stream"), std::string::npos);
  // A line break in a file name must not end the part's header early.
  EXPECT_EQ(built->find("\r\nX-Injected"), std::string::npos) << *built;
  Parsed parsed;
  parse(*built, parsed);
  GMimeObject* body = g_mime_message_get_mime_part(parsed.message);
  // One body part and three attachments make four, so index 3 below is the last attachment.
  ASSERT_EQ(g_mime_multipart_get_count(GMIME_MULTIPART(body)), 4);
  GMimeObject* third = g_mime_multipart_get_part(GMIME_MULTIPART(body), 3);
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(third)), "planX-Injected: 1.txt");
  EXPECT_EQ(decoded(third), "three");
}

TEST(OutgoingMessage, ControlCharactersInAddressesAreRefused) {
  struct Case {
    Person person;
    bool refused;
  };
  // Covers a line break in the address and in the name, an embedded NUL, a tab and DEL, next to
  // two names that must pass, one of them with UTF-8 letters.
  const Case cases[] = {
      {{"Ann", "ann@example.org"}, false},
      {{std::nullopt, "ann@example.org\r\nRCPT TO:<x@example.org>"}, true},
      {{"Ann\nBcc: x@example.org", "ann@example.org"}, true},
      {{std::string("An\0n", 4), "ann@example.org"}, true},
      {{"Ann", "ann@example.org\t"}, true},
      {{"Ann\x7f", "ann@example.org"}, true},
      {{"Zoë", "zoe@example.org"}, false},
  };
  for (const auto& c : cases) {
    // Each person is tried in To, Cc, Bcc (0 to 2) and as the sender (3). The rest of the sample
    // is acceptable, so a refusal can only come from the person put in.
    for (int where = 0; where < 4; ++where) {
      auto mail = sample();
      std::vector<Person>* lists[] = {&mail.to, &mail.cc, &mail.bcc};
      if (where == 3) {
        mail.from = c.person;
      } else {
        lists[where]->push_back(c.person);
      }
      const auto refusal = check_outgoing_addresses(mail);
      EXPECT_EQ(refusal.has_value(), c.refused) << c.person.email << " in list " << where;
      if (refusal) {
        EXPECT_EQ(refusal->code(), FailureCode::Refused);
      }
    }
  }
}

TEST(OutgoingMessage, AttachmentFilesAreReadInOrderAndAMissingOneIsNamed) {
  const auto dir = std::filesystem::temp_directory_path() / "envelark-outgoing-test";
  std::filesystem::create_directories(dir);
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  const std::vector<OutgoingAttachment> attachments = {
      {"a.txt", "text/plain", write("a", "first")},
      {"empty.bin", "application/octet-stream", write("e", "")},
      {"gone.pdf", "application/pdf", (dir / "missing").string()},
      {"c.txt", "text/plain", write("c", "third")},
  };
  asio::io_context io;
  // The empty file comes back as an empty string, not as a failure.
  auto two = run_until_done(io, read_attachment_files({attachments[0], attachments[1]}));
  EXPECT_EQ(two, (std::vector<std::string>{"first", ""}));
  // The third file is missing, so the whole call fails with its name, although a readable one
  // follows.
  auto failed = run_until_done(io, read_attachment_files(attachments));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            SyncError::refused("Couldn't attach gone.pdf. It may have been moved or deleted."));
  // A folder in its place reads as an error of another kind: worth trying again later.
  auto odd = run_until_done(io, read_attachment_files({{"odd", "text/plain", dir.string()}}));
  // Stops the test here if the read succeeded, since error() may only be called on a failure.
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().code(), FailureCode::Other);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace envelark::imap
