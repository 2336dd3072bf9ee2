// Tests of the HTML sanitiser's output and of the plain-text conversion.
#include "mail-safety/sanitise.h"

#include <gtest/gtest.h>

#include <string>

namespace envelark::safety {
namespace {

// One row of a table test; the name is printed when the row fails.
struct Case {
  const char* name;
  // A string rather than a literal pointer, since some rows are joined from pieces at run time.
  std::string input;
  std::string expected;
};

// Starts with a space because the sanitiser writes it straight after the link's other attributes.
constexpr std::string_view kRel = " rel=\"noopener noreferrer\"";

// The link the sanitiser is expected to write. The attributes are empty or start with a space;
// a("", "1") is a link that lost its address but kept its rel and its text.
std::string a(std::string_view attributes, std::string_view text) {
  return "<a" + std::string(attributes) + std::string(kRel) + ">" + std::string(text) + "</a>";
}

// Rows compare the whole output byte for byte, so the order of attributes, the quoting and the end
// tags added by the parser all count.
TEST(SanitiseHtml, Table) {
  // Some results come from HTML's parsing rules rather than from the allow-lists. In the void
  // elements row, <hr> closes the open paragraph, so the later </p> matches nothing and the parser
  // makes an empty <p></p> of it. Tables gain a tbody in the same way. An element whose attributes
  // are all refused still stays, hence the bare <img>, and a style filtered down to nothing is
  // written as style="".
  const Case cases[] = {
      {"allowed markup unchanged", "<p>Hello <b>world</b></p>", "<p>Hello <b>world</b></p>"},
      {"script and title go with their text",
       "<title>T</title><script>alert(1)</script><p>x</p><SCRIPT>y</SCRIPT>", "<p>x</p>"},
      {"unknown elements go, their text stays", "<custom>text</custom><form>hi<input></form>",
       "texthi"},
      {"font keeps face, colour and size", "<font face=\"Arial\" color=red size=2>x</font>",
       "<font face=\"Arial\" color=\"red\" size=\"2\">x</font>"},
      {"attributes filtered, styles filtered",
       "<p onclick=\"x()\" style=\"color:red;position:absolute\" class=c data-x=1>x</p>",
       "<p style=\"color:red\" class=\"c\">x</p>"},
      {"a style with nothing left stays empty", "<span style=\"width:expression(1)\">x</span>",
       "<span style=\"\">x</span>"},
      {"per-element attributes",
       "<table summary=s><tr><td colspan=2 href=\"https://x.example/\" "
       "scope=row>x</td></tr></table>",
       "<table summary=\"s\"><tbody><tr><td colspan=\"2\">x</td></tr></tbody></table>"},
      {"every link gets rel, its own rel and target go",
       "<a href=\"https://x.example/\" target=_blank rel=opener hreflang=en>x</a>",
       a(" href=\"https://x.example/\" hreflang=\"en\"", "x")},
      {"link schemes",
       "<a href=\"javascript:alert(1)\">1</a><a href=\"data:text/html,x\">2</a>"
       "<a href=\"page.html\">3</a><a href=\"#top\">4</a><a href=\"//x.example/\">5</a>"
       "<a href=\"mailto:a@x.example\">6</a><a href=\"HTTP://x.example/\">7</a>",
       a("", "1") + a("", "2") + a("", "3") + a("", "4") + a("", "5") +
           a(" href=\"mailto:a@x.example\"", "6") + a(" href=\"HTTP://x.example/\"", "7")},
      {"schemes as the browser reads them",
       "<a href=\"java&#x09;script:alert(1)\">1</a><a href=\" &#1;javascript:x\">2</a>",
       a("", "1") + a("", "2")},
      {"links to message parts lose href",
       "<a href=\"  CID:part\">1</a><a href=\"&#1;cid:p\">2</a>", a("", "1") + a("", "2")},
      {"images keep cid and web sources only",
       "<img src=\"cid:logo\" alt=L><img src=\"https://x.example/a.png\"><img "
       "src=\"data:image/png;base64,AA\">"
       "<img src=\"a.png\" srcset=\"https://x.example/b.png 2x\">",
       "<img src=\"cid:logo\" alt=\"L\"><img src=\"https://x.example/a.png\"><img><img>"},
      {"text escapes", "a &amp; b &lt; c > d&nbsp;e \"q\"", "a &amp; b &lt; c &gt; d&nbsp;e \"q\""},
      {"attribute escapes", "<p title='say \"hi\" &amp; <bye>&nbsp;'>x</p>",
       "<p title=\"say &quot;hi&quot; &amp; <bye>&nbsp;\">x</p>"},
      {"void elements have no end tag", "<p>a<br>b<hr><wbr></p>", "<p>a<br>b</p><hr><wbr><p></p>"},
      {"svg elements are not html elements",
       "<svg><a href=\"https://x.example/\"><text>x</text></a><script>y</script></svg>", "x"},
      {"html inside a math text point is html", "<math><mi><b>x</b></mi></math>", "<b>x</b>"},
      {"noscript goes with its content",
       "<noscript><img src=\"https://x.example/p.png\"><p>Enable scripts</p></noscript>after",
       "after"},
      {"template content is unwrapped", "<template><b>x</b></template>", "<b>x</b>"},
      {"textarea content is text", "<textarea><img src=x onerror=alert(1)></textarea>",
       "&lt;img src=x onerror=alert(1)&gt;"},
      {"comments go", "a<!-- hidden -->b<!-->c", "abc"},
      {"document wrappers do not survive",
       "<html><head><title>t</title><meta charset=utf-8></head><body "
       "bgcolor=red><p>x</p></body></html>",
       "<p>x</p>"},
      {"style sheets come back filtered in front", "<style>p{color:red}</style><p>x</p>",
       "<style>p{color:red}</style><p>x</p>"},
      {"colour-scheme media rules are dropped",
       "<style>@media (prefers-color-scheme: dark){p{color:white}} p{color:red}</style>x",
       "<style>p{color:red}</style>x"},
      {"a sheet with nothing left adds nothing", "<style>p{position:fixed}</style>x", "x"},
      {"text that is not html comes back escaped", "1 < 2 && 3 > 2",
       "1 &lt; 2 &amp;&amp; 3 &gt; 2"},
      {"invalid UTF-8 becomes replacement characters",
       "a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"tables", "<table border=1><tr><td>x</td></tr></table>",
       "<table border=\"1\"><tbody><tr><td>x</td></tr></tbody></table>"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide those after it.
  for (const Case& c : cases) EXPECT_EQ(sanitise_html(c.input), c.expected) << c.name;
}

// An address whose quote is never closed runs on over the text that follows, up to the next
// quote; the browser drops the line breaks and would carry that text off in the request.
TEST(SanitiseHtml, AddressesThatRunOnOverTheTextAreDropped) {
  // Holds no quote of either kind, so the whole of it ends up inside the address in both quoted
  // forms. It has line breaks as well as "<", and either is enough to drop the address.
  const std::string secret = "\nYour code is 123456.\n<p>Account: 4711</p>\n";
  const Case cases[] = {
      {"double quotes", "<img src=\"https://x.example/p?" + secret + "\">", "<img>"},
      {"single quotes", "<a href='https://x.example/c?" + secret + "'>x</a>",
       "<a" + std::string(kRel) + ">x</a>"},
      {"unquoted, up to a tag", "<img src=https://x.example/p?<b>Your code is 123456</b>",
       "<img>Your code is 123456"},
      {"quotations cite addresses too",
       "<blockquote cite=\"https://x.example/q?" + secret + "\">x</blockquote>",
       "<blockquote>x</blockquote>"},
      {"a tab", "<img src=\"https://x.example/a\tb.png\">", "<img>"},
      {"a carriage return", "<img src=\"https://x.example/a\rb.png\">", "<img>"},
      {"a line break written as a reference", "<img src=\"https://x.example/a&#10;b.png\">",
       "<img>"},
      {"a less-than sign written as a reference", "<img src=\"https://x.example/?a&lt;b\">",
       "<img>"},
      // Without quotes an address ends only at white space the parser knows.
      {"unquoted, over no-break spaces",
       "<img src=https://x.example/p?c=Your&nbsp;code&nbsp;is&nbsp;123456>", "<img>"},
      {"unquoted link, over a written no-break space",
       "<a href=https://x.example/c?Account\u00A04711>x</a>", "<a" + std::string(kRel) + ">x</a>"},
      {"other spaces", "<img src=\"https://x.example/p?a\u3000b\u2009c\">", "<img>"},
      {"a quotation over no-break spaces", "<q cite=https://x.example/q?a&nbsp;b>x</q>",
       "<q>x</q>"},
      {"spaces and escapes are no run-on",
       "<img src=\"https://x.example/a b.png?q=%0A&amp;r=1\" alt=\"a\nb\">",
       "<img src=\"https://x.example/a b.png?q=%0A&amp;r=1\" alt=\"a\nb\">"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitise_html(c.input), c.expected) << c.name;
}

TEST(SanitiseHtml, NestingDeeperThanBrowsersKeepIsCutOff) {
  // Within the limit, every level and the text inside survive.
  std::string html;
  // Left unclosed: the parser closes the divs at the end of the input.
  for (int i = 0; i < 400; ++i) html += "<div>";
  std::string out = sanitise_html(html + "inside");
  // The text sits directly in a div that is closed right after it, so the innermost level was
  // kept.
  EXPECT_NE(out.find("<div>inside</div>"), std::string::npos);
  std::size_t divs = 0;
  // Counts opening tags only, as "</div>" does not contain "<div>".
  for (std::size_t at = out.find("<div>"); at != std::string::npos; at = out.find("<div>", at + 1))
    ++divs;
  EXPECT_EQ(divs, 400u);

  // Far beyond it (each level would cost gumbo time for every later element), the rest of the
  // text after the first element that goes too deep is left out, quickly.
  html.clear();
  // The ul between them stops a new li from closing the one before, so each pair adds two levels:
  // 400,000 in all, from 1.6 million bytes.
  for (int i = 0; i < 200000; ++i) html += "<li><ul>";
  out = sanitise_html("<p>before</p>" + html + "after");
  EXPECT_TRUE(out.starts_with("<p>before</p>"));
  EXPECT_EQ(out.find("after"), std::string::npos);
  // A pair comes out as "<li><ul></ul></li>", 18 bytes, so this bound leaves room for about 1,110
  // pairs out of the 200,000.
  EXPECT_LT(out.size(), 20000u);
  // The text conversion parses through the same ParsedFragment, so it stops at the same place.
  EXPECT_EQ(html_to_text("<p>before</p>" + html + "after"), "before");
}

// `count` attributes of distinct names, the way gumbo compares each with all before it.
std::string attributes(int count) {
  // Each attribute starts with a space, so the result can follow a tag name directly:
  // attributes(2) is " a0=1 a1=1".
  std::string text;
  for (int i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=1";
  return text;
}

TEST(SanitiseHtml, ATagKeepsOnlyItsFirstAttributes) {
  // Comparing each of 40,000 names with all before it would take about 800 million comparisons for
  // a single tag.
  const std::string many = attributes(40000);
  // The filler names are not on the allow-list and never appear in the output, so allowed
  // attributes placed around them show where the cut fell. In the quoted row, title is the 1st
  // attribute, the fillers take 2 to 127, class is the 128th and stays, and lang is the 139th and
  // goes. Were the title's ">" taken as the tag's end, the count would go wrong. In the comment
  // row, a quote wrongly seen as opening a value would hide the span up to the last quote.
  const Case cases[] = {
      {"the first ones stay, the text after the tag too",
       "<p>before</p><span class=first" + many + " title=last>inside</span>after",
       "<p>before</p><span class=\"first\">inside</span>after"},
      {"a quoted value with spaces and \">\" is one attribute",
       "<span title=\"a > b c\"" + attributes(126) + " class=c" + attributes(10) +
           " lang=x>t</span>",
       "<span title=\"a > b c\" class=\"c\">t</span>"},
      {"an end tag's attributes", "<b>x</b" + many + ">y", "<b>x</b>y"},
      {"a self-closed foreign tag", "<svg><path" + many + "/></svg>after", "after"},
      {"a tag inside a comment is no tag",
       "<!-- <p title=\" -->" + std::string("<span class=first") + many + " title=last>t</span>\"",
       "<span class=\"first\">t</span>\""},
      {"a textarea's text is not cut", "<textarea><p" + attributes(200) + "></textarea>",
       "&lt;p" + attributes(200) + "&gt;"},
      // Text the cut reads as markup while the parser reads it as a script's: the tag's
      // attributes still stop the parse, at the last node before them.
      {"a tag the cut can't see",
       "<p>before</p><script><!--<script></script><p title=\"</script><span" + attributes(5000) +
           ">inside</span>after\"",
       "<p>before</p>"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitise_html(c.input), c.expected) << c.name;
  // The text conversion has the same limit, and text inside and after the overlong tag is still
  // kept.
  EXPECT_EQ(html_to_text("<p>before</p><div" + many + ">inside</div>after"), "before inside after");
}

TEST(HtmlToText, Table) {
  // The space put before each "<" turns "ab<b>cd</b>ef" into "ab <b>cd </b>ef", hence "ab cd ef".
  // References are decoded exactly once: "&amp;lt;" becomes the visible text "&lt;", and a second
  // pass would wrongly make it "<". Input of markup alone leaves only spaces, which collapse to
  // nothing.
  const Case cases[] = {
      {"paragraphs", "<p>one</p><p>two</p>", "one two"},
      {"a space at every tag", "ab<b>cd</b>ef", "ab cd ef"},
      {"line breaks", "one<br>two", "one two"},
      {"title, styles and scripts say nothing",
       "<html><head><title>T</title><style>p{}</style></head><body><script>x()</script>body</"
       "body></html>",
       "body"},
      {"no-break spaces merge", "a&nbsp; &nbsp;b", "a b"},
      {"character references", "&#72;&#x69; &copy; caf&eacute;", "Hi © café"},
      {"visible text reading &lt; stays", "&amp;lt;b&amp;gt; &lt;b&gt;", "&lt;b&gt; <b>"},
      {"white space of every kind collapses", "  a\n\t b\u3000c\u2028 ", "a b c"},
      {"only markup", "<div> <br> </div><!-- x -->", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_text(c.input), c.expected) << c.name;
}

}  // namespace
}  // namespace envelark::safety
