// Reading command arguments and the shared records, with the texts the page sees.
#include "app/call.h"

#include <gtest/gtest.h>

#include "app/records.h"

namespace envelark::app {
namespace {

// Checks the argument and record readers from JSON text to the resulting value or refusal text.
// call_with parses the text into a Call, a reader runs on it, and refusal turns a thrown
// CallRefused into a string to compare. The tables of refused cases compare the full wording,
// since the page receives it unchanged: Call::refuse adds the key and command name, and the rest
// comes from the look-up or the converter. The last two tests exercise parse_json alone, for
// syntax errors and nesting depth.
Call call_with(std::string_view json, std::string name = "some_command") {
  return Call(std::move(name), parse_json(json));
}

// The refusal text of `read`, or "" when it succeeded.
template <class F>
std::string refusal(F&& read) {
  try {
    read();
  } catch (const CallRefused& error) {
    return error.what();
  }
  return "";
}

// The upper bound is that of a signed 64-bit integer: 9223372036854775807 is 2^63-1 and is read,
// while one more has the right type but is out of range, so it is refused as an invalid value
// rather than an invalid type.
TEST(Arguments, Integers) {
  EXPECT_EQ(read_integer_argument(call_with(R"({"id":-7})"), "id"), -7);
  EXPECT_EQ(read_integer_argument(call_with(R"({"id":9223372036854775807})"), "id"),
            9223372036854775807);
  // 5.0 is refused though it is whole, as the type follows how the number is written. Null counts
  // as a wrong type and {} as a missing field, so a required reader words the two differently.
  struct Case {
    std::string json, message;
  } refused[] = {
      {R"({"id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":5.0})", "invalid type: floating point `5.0`, expected i64"},
      {R"({"id":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"5"})", "invalid type: string \"5\", expected i64"},
      {R"({"id":null})", "invalid type: null, expected i64"},
      {R"({"id":true})", "invalid type: boolean `true`, expected i64"},
      {R"({"id":[1]})", "invalid type: sequence, expected i64"},
      {R"({})", "missing field `id`"},
      {R"({"id":1,"id":2})", "duplicate field `id`"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(refusal([&] { read_integer_argument(call_with(c.json, "get_conversation"), "id"); }),
              "invalid args `id` for command `get_conversation`: " + c.message)
        << c.json;
  }
}

// Optional readers treat an absent key and a null alike, but not a value of the wrong type:
// {"value":5} is refused just as a required reader would refuse it.
TEST(Arguments, OptionalsFlagsTextsAndCounts) {
  EXPECT_EQ(read_optional_integer_argument(call_with("{}"), "id"), std::nullopt);
  EXPECT_EQ(read_optional_integer_argument(call_with(R"({"id":null})"), "id"), std::nullopt);
  EXPECT_EQ(read_optional_integer_argument(call_with(R"({"id":3})"), "id"), 3);
  EXPECT_EQ(read_optional_text_argument(call_with(R"({"value":null})"), "value"), std::nullopt);
  // Empty text is a value of its own and must not collapse into nullopt.
  EXPECT_EQ(read_optional_text_argument(call_with(R"({"value":""})"), "value"), "");
  EXPECT_EQ(refusal([] { read_optional_text_argument(call_with(R"({"value":5})"), "value"); }),
            "invalid args `value` for command `some_command`: invalid type: integer `5`, expected "
            "a string");
  EXPECT_TRUE(read_flag_argument(call_with(R"({"on":true})"), "on"));
  EXPECT_EQ(refusal([] { read_flag_argument(call_with(R"({"on":1})"), "on"); }),
            "invalid args `on` for command `some_command`: invalid type: integer `1`, expected a "
            "boolean");
  // This is 2^64-1, beyond what a signed 64-bit integer holds, so it must arrive without passing
  // through one. The -1 below is an integer too, but outside the unsigned range.
  EXPECT_EQ(read_count_argument(call_with(R"({"token":18446744073709551615})"), "token"),
            18446744073709551615u);
  EXPECT_EQ(refusal([] { read_count_argument(call_with(R"({"token":-1})"), "token"); }),
            "invalid args `token` for command `some_command`: invalid value: integer `-1`, "
            "expected u64");
  EXPECT_EQ(read_text_argument(call_with(R"({"key":"a\"b\n","other":1})"), "key"), "a\"b\n");
  EXPECT_EQ(refusal([] { read_text_argument(call_with(R"({"key":"a\"b\n"})"), "other"); }),
            "invalid args `other` for command `some_command`: missing field `other`");
}

// A raw body has no keys to look up, so asking for one is refused; its details travel in the
// headers. Their values are not decoded: a%20b comes back with the escape intact.
TEST(Arguments, RawBodiesCarryNoKeys) {
  Call raw("set_setting", RawBody{{std::byte{1}}, {{"x-file-name", "a%20b"}}});
  EXPECT_NE(refusal([&] { read_text_argument(raw, "key"); }), "");
  EXPECT_EQ(raw.raw()->header("x-file-name"), "a%20b");
  EXPECT_EQ(raw.raw()->header("x-file-type"), std::nullopt);
}

TEST(Records, Views) {
  auto view = [](std::string_view json) { return view_from_json(parse_json(json)); };
  EXPECT_EQ(view(R"({"kind":"role","role":"inbox"})"),
            store::View(store::RoleView{store::Role::Inbox}));
  // kind may come after the other keys, so the reader cannot rely on meeting it first.
  EXPECT_EQ(view(R"({"id":7,"kind":"folder"})"), store::View(store::FolderView{7}));
  // Keys that belong to another variant are ignored: role on a folder view here, id on a flagged
  // one below.
  EXPECT_EQ(view(R"({"kind":"folder","id":3,"role":"inbox"})"), store::View(store::FolderView{3}));
  EXPECT_EQ(view(R"({"kind":"flagged","id":7})"), store::View(store::FlaggedView{}));
  // A role may also be written as an object whose single key is the role's name, with null as the
  // value.
  EXPECT_EQ(view(R"({"kind":"role","role":{"trash":null}})"),
            store::View(store::RoleView{store::Role::Trash}));

  // These complaints concern the view itself. The loop below nests each case under the key view,
  // so a field missing inside it, such as id, is still reported as a fault of the argument view.
  struct Case {
    std::string json, message;
  } refused[] = {
      {"null", "invalid type: null, expected internally tagged enum View"},
      {R"("role")", "invalid type: string \"role\", expected internally tagged enum View"},
      {"{}", "missing field `kind`"},
      {R"({"kind":"flagged","kind":"flagged"})", "duplicate field `kind`"},
      {R"({"kind":"Folder","id":7})",
       "unknown variant `Folder`, expected one of `role`, `folder`, `flagged`"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":"folder"})", "missing field `id`"},
      {R"({"kind":"role"})", "missing field `role`"},
      {R"({"kind":"folder","id":1,"id":2})", "duplicate field `id`"},
      {R"({"kind":"folder","id":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"kind":"folder","id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"kind":"role","role":"Inbox"})",
       "unknown variant `Inbox`, expected one of `inbox`, `drafts`, `sent`, `archive`, `spam`, "
       "`trash`, `custom`"},
      {R"({"kind":"role","role":{}})", "invalid value: map, expected map with a single key"},
      {R"({"kind":"role","role":{"inbox":null,"sent":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":"role","role":7})", "invalid type: integer `7`, expected string or map"},
  };
  for (const Case& c : refused) {
    Call call = call_with(R"({"view":)" + c.json + "}", "move_to_folder");
    EXPECT_EQ(refusal([&] { read_view(call, "view"); }),
              "invalid args `view` for command `move_to_folder`: " + c.message)
        << c.json;
  }
}

TEST(Records, RolesAndServices) {
  EXPECT_EQ(read_role(call_with(R"({"role":"archive"})"), "role"), store::Role::Archive);
  EXPECT_EQ(read_service(call_with(R"({"service":"imap"})"), "service"), store::Service::Imap);
  EXPECT_EQ(read_service(call_with(R"({"service":"google"})"), "service"), store::Service::Google);
  EXPECT_EQ(
      refusal([] { read_service(call_with(R"({"service":"gmail"})", "add_account"), "service"); }),
      "invalid args `service` for command `add_account`: unknown variant `gmail`, expected "
      "one of `fastmail`, `google`, `imap`");
}

TEST(Records, AccountsAndMoves) {
  EXPECT_EQ(read_mail_servers(
                call_with(R"({"servers":{"username":"me","imap":"imaps://a","smtp":"smtps://b"}})"),
                "servers"),
            (store::MailServers{"imaps://a", "smtps://b", "me"}));
  EXPECT_EQ(read_account_details(
                call_with(R"({"details":{"label":"Home","glyph":"home","hue":245,"chroma":0.14}})"),
                "details"),
            (store::AccountDetails{"Home", "home", 245, 0.14}));
  // Other keys are ignored; the four values in order are read as well.
  EXPECT_EQ(read_account_details(call_with(R"({"details":{"label":"W","glyph":"briefcase",)"
                                           R"("hue":255,"chroma":0.15,"extra":[1]}})"),
                                 "details"),
            (store::AccountDetails{"W", "briefcase", 255, 0.15}));
  // The array form gives the fields by position: label, glyph, hue, chroma. A hue of -1 and a
  // chroma of 2 are accepted, so the reader checks types and leaves ranges alone.
  EXPECT_EQ(read_account_details(call_with(R"({"details":["W","g",-1,2]})"), "details"),
            (store::AccountDetails{"W", "g", -1, 2}));
  EXPECT_EQ(
      read_moved(call_with(R"({"moved":{"messageIds":[3,1],"from":7,"to":9,"x":null}})"), "moved"),
      (store::Moved{{3, 1}, 7, 9}));
  struct Case {
    std::string json, message;
  } refused[] = {
      {R"({"servers":{"imap":"a","smtp":"b"}})", "missing field `username`"},
      {R"({"servers":{"imap":"a","imap":"a","smtp":"b","username":"c"}})",
       "duplicate field `imap`"},
      {R"({"servers":"imaps://a"})",
       "invalid type: string \"imaps://a\", expected struct MailServers"},
      {R"({"details":{"label":"a","glyph":"b","hue":"red","chroma":0}})",
       "invalid type: string \"red\", expected f64"},
      {R"({"details":{"label":"a","hue":1,"chroma":0}})", "missing field `glyph`"},
      {R"({"details":{"label":"a","label":"b","glyph":"g","hue":1,"chroma":0}})",
       "duplicate field `label`"},
      {R"({"details":7})", "invalid type: integer `7`, expected struct AccountDetails"},
      {R"({"moved":{"messageIds":[1.5],"from":1,"to":2}})",
       "invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& c : refused) {
    Call call = call_with(c.json, "undo_move");
    // Takes the argument's name from the case itself. The name starts at index 2, after the brace
    // and the quote; for servers the next quote is at index 9, which gives a length of 7.
    std::string key = c.json.substr(2, c.json.find('"', 2) - 2);
    std::string got = refusal([&] {
      if (key == "servers") read_mail_servers(call, key);
      if (key == "details") read_account_details(call, key);
      if (key == "moved") read_moved(call, key);
    });
    EXPECT_EQ(got, "invalid args `" + key + "` for command `undo_move`: " + c.message) << c.json;
  }
}

TEST(Json, RefusesMalformedAndTooDeepInput) {
  EXPECT_THROW(parse_json("{"), JsonReadError);
  EXPECT_THROW(parse_json("{} x"), JsonReadError);
  // Balanced brackets do not help past the depth limit: 200 nested arrays throw, while 100 are
  // read.
  EXPECT_THROW(parse_json(std::string(200, '[') + std::string(200, ']')), JsonReadError);
  EXPECT_NO_THROW(parse_json(std::string(100, '[') + std::string(100, ']')));
}

TEST(Json, WordsWhyATextDoesNotParse) {
  // Byte positions count from 1: the stray ] in [1,] and the x in {} x both stand at byte 4. The
  // depth limit lies between 128 levels, which parse, and 129, which do not.
  struct Case {
    std::string text;
    std::string_view message;
  } cases[] = {
      {"[1,]",
       "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at "
       "byte 4"},
      {"{} x",
       "syntax error while parsing value - invalid literal; last read: '{} x'; expected end of "
       "input at byte 4"},
      {std::string(128, '[') + std::string(128, ']'), "parsed"},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    // This starting value stands for success, so accepted and refused texts can share one table.
    std::string got = "parsed";
    try {
      parse_json(c.text);
    } catch (const JsonReadError& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.message) << c.text;
  }
}

}  // namespace
}  // namespace envelark::app
