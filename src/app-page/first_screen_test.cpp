// The first screen's markup: mail text can't change its structure, and it tells what the page
// tells (times, initials, counts, the empty state).
#include "app-page/first_screen.h"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <cstdlib>
#include <ctime>

namespace envelark::app {
namespace {

// The parsed document as one line per element (its tag and attributes, names and values) and,
// apart, its text: what the markup builds, and what it shows.
struct Parsed {
  std::string shape;
  std::string text;
  std::string pictures;  // the text of pictures drawn with letters (role=img)
};

bool is_picture(const GumboNode* node) {
  if (!node || node->type != GUMBO_NODE_ELEMENT) return false;
  const GumboAttribute* role = gumbo_get_attribute(&node->v.element.attributes, "role");
  return role && std::string_view(role->value) == "img";
}

void walk(const GumboNode* node, Parsed& out, int depth) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) {
    std::string& into = is_picture(node->parent) ? out.pictures : out.text;
    into += node->v.text.text;
    into += '|';
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT) return;
  const GumboElement& element = node->v.element;
  out.shape += std::string(depth, ' ') + gumbo_normalized_tagname(element.tag);
  if (element.tag == GUMBO_TAG_UNKNOWN) {
    GumboStringPiece name = element.original_tag;
    gumbo_tag_from_original_text(&name);
    out.shape += std::string(name.data, name.length);
  }
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
    out.shape += std::string(" ") + attribute->name + "=" + attribute->value;
  }
  out.shape += '\n';
  for (unsigned i = 0; i < element.children.length; ++i)
    walk(static_cast<const GumboNode*>(element.children.data[i]), out, depth + 1);
}

Parsed parse(const std::string& html) {
  GumboOutput* output = gumbo_parse(html.c_str());
  Parsed parsed;
  walk(output->root, parsed, 0);
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return parsed;
}

// Every occurrence of `from` in `text` replaced.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

class FirstScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    if (zone) saved_zone_ = zone;
    had_zone_ = zone != nullptr;
    // The page's tests pin the same zone: one with summer time, so days vary in length.
    setenv("TZ", "Europe/London", 1);
    tzset();
  }
  void TearDown() override {
    if (had_zone_)
      setenv("TZ", saved_zone_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  // Wednesday 16 September 2026, 10:30 in London (summer time).
  static constexpr std::int64_t kNow = 1789551000;

  // One account and one unread conversation, every store text being `text`.
  static FirstScreen screen_with(const std::string& text) {
    FirstScreen screen;
    screen.now = kNow;
    screen.sync_summary = "Syncing";
    screen.icons = {{"attach-16-regular", "<svg viewBox=\"0 0 16 16\"><path d=\"M1\"/></svg>"}};
    screen.accounts.push_back({text, "home", 245, 0.14, 3, false});
    store::ConversationRow row;
    row.id = 7;
    row.account_id = 1;
    row.subject = text;
    row.snippet = text;
    row.from = {text, text};
    row.last_at = kNow - 3600;
    row.message_count = 2;
    row.unread_count = 1;
    row.has_attachments = true;
    screen.rows.push_back(row);
    return screen;
  }

 private:
  std::string saved_zone_;
  bool had_zone_ = false;
};

TEST_F(FirstScreenTest, MailTextStaysTextWhereverItStands) {
  // The sender's name, address, the subject, the snippet and the account's name all carry it;
  // a benign text marks where it stands.
  const std::string benign = "Plain";
  const Parsed expected = parse(first_screen_html(screen_with(benign)));
  const std::string hostile[] = {
      "<script>alert(1)</script>",
      "\"><img src=x onerror=alert(1)>",
      "' onmouseover='alert(1)",
      "</span></button></div></main><div id=\"app\">",
      "&lt;b&gt; is not <b>bold</b> &amp; &#60;i&#62;",
      "<!-- a comment --><![CDATA[x]]>",
      "<style>*{display:none}</style><svg onload=alert(1)>",
      "<textarea><title><plaintext>",
      "Ann & Bob <ann@example.com>",
  };
  for (const std::string& text : hostile) {
    SCOPED_TRACE(text);
    const Parsed got = parse(first_screen_html(screen_with(text)));
    // The same elements with the same attributes: the avatar's name is the one attribute value
    // the text reaches, and stays inside it.
    EXPECT_EQ(replaced(got.shape, "aria-label=" + text, "aria-label=" + benign), expected.shape);
    // What is shown is the text itself, entities and all, wherever the benign one is shown.
    EXPECT_EQ(got.text, replaced(expected.text, benign, text));
  }
}

TEST_F(FirstScreenTest, TimesAreToldAsTheListTellsThem) {
  // Monday 30 March 2026, 10:00 in London: the day after the change to summer time.
  constexpr std::int64_t kAfterChange = 1774861200;
  struct Case {
    std::int64_t at;
    std::int64_t now;
    const char* shown;
  } cases[] = {
      {kNow - 3600, kNow, "09:30"},
      {kNow - 10 * 3600 - 1800, kNow, "00:00"},
      {kNow - 10 * 3600 - 1801, kNow, "Yesterday"},
      {kNow - 3 * 86400, kNow, "Sun"},
      {kNow - 6 * 86400, kNow, "Thu"},
      {kNow - 7 * 86400, kNow, "9 Sept"},
      {kNow - 400 * 86400, kNow, "12 Aug 2025"},
      // Saturday 23:00, before a 23-hour Sunday: two days, though under 48 hours.
      {1774738800, kAfterChange, "Sat"},
      {1774738800 + 3600, kAfterChange, "Yesterday"},
  };
  for (const Case& c : cases) EXPECT_EQ(list_time(c.at, c.now), c.shown) << c.at;
}

TEST_F(FirstScreenTest, RowsShowTheirSenderCountsAndHeadings) {
  FirstScreen screen = screen_with("x");
  screen.rows[0].from = {std::nullopt, "bob.stone@example.com"};
  screen.rows[0].subject = "";
  store::ConversationRow older = screen.rows[0];
  older.from = {
      "  \xC3\x9F"
      "en Ode  ",
      "b@example.com"};  // "ßen Ode", padded
  older.last_at = kNow - 2 * 86400;
  older.unread_count = 0;
  older.message_count = 1;
  screen.rows.push_back(older);
  const Parsed got = parse(first_screen_html(screen));
  for (const char* shown : {"|Today|bob.stone@example.com|2|09:30|(No subject)|x|",
                            "|This week|\xC3\x9F"
                            "en Ode|Mon|(No subject)|x|",
                            "|x|3|", "|All inboxes|3|", "|Syncing|"}) {
    EXPECT_NE(got.text.find(shown), std::string::npos) << shown << " in " << got.text;
  }
  // The page upper-cases a letter as a whole text: ß becomes SS.
  EXPECT_EQ(got.pictures, "BS|SSO|");
  // A brand's logo, or with the setting a sender's photo, comes in later over its scheme: no
  // letters are drawn where it will be.
  screen.rows[0].brand = "example.com";
  EXPECT_EQ(parse(first_screen_html(screen)).pictures, "SSO|");
  screen.sender_photos = true;
  EXPECT_EQ(parse(first_screen_html(screen)).pictures, "");
  EXPECT_EQ(got.text.find("No messages here."), std::string::npos);

  screen.rows.clear();
  EXPECT_NE(parse(first_screen_html(screen)).text.find("|No messages here.|"), std::string::npos);
}

TEST_F(FirstScreenTest, GoesAfterTheMountPointOnly) {
  EXPECT_EQ(with_first_screen("<body><div id=\"app\"></div><p></p></body>", "<i></i>"),
            "<body><div id=\"app\"></div><i></i><p></p></body>");
  EXPECT_EQ(with_first_screen("<body><div id=\"main\"></div></body>", "<i></i>"),
            "<body><div id=\"main\"></div></body>");
}

}  // namespace
}  // namespace envelark::app
