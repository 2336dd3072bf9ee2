// Tests of the style filter: declarations, whole sheets, and gathering style elements.
#include "mail-safety/css.h"

#include <gtest/gtest.h>

#include <string>

namespace envelark::safety {
namespace {

// Pins the exact text the style filter returns for ordinary, refused and malformed CSS. Inputs and
// expected results sit in tables of Case, and a loop hands the rows one at a time to a single
// filter function, so a new edge case is usually just a new row. The tests move from declaration
// lists to whole sheets and then to style elements gathered from HTML. Nesting depth and the size
// budget have tests of their own because their inputs are built or traced level by level. No state
// is shared, so the tests can run in any order.
struct Case {
  std::string input;
  std::string expected;
};

// Property names come out trimmed and in lower case, while values are trimmed but keep their case.
// A forbidden fragment costs the whole declaration, not just the fragment. The search runs after
// "!important" is taken out, so "im!importantport" turns into "import" and is refused. In the
// quoted "a;b" row the split leaves a second piece without a colon, which is dropped.
TEST(FilterDeclarations, Table) {
  const Case cases[] = {
      {"color:red;position:absolute;width:expression(1)", "color:red"},
      {"  COLOR : Red ;  Width:  10px  ", "color:Red;width:10px"},
      {"color:red !important", "color:red !important"},
      {"color:red !IMPORTANT", "color:red !IMPORTANT"},
      {"background:url(x.png)", ""},
      {"background:URL(x.png)", ""},
      {"background:image-set('x.png' 1x)", ""},
      {"background:-webkit-image-set('x.png' 1x)", ""},
      {"background:cross-fade(image(x.png), red)", ""},
      {"color:\\72 ed", ""},
      {"font-family:'a<b'", ""},
      {"font-family:x@y", ""},
      {"color:javascript", ""},
      {"color:im!importantport", ""},
      {"font-family:\"a;b\"", "font-family:\"a"},  // the split ignores quotes
      {"font-family:\"Helvetica Neue\", Arial", "font-family:\"Helvetica Neue\", Arial"},
      {"behavior:url(x.htc);-moz-binding:x;content:'x';cursor:pointer", ""},
      {"color", ""},
      {"", ""},
      {";;color:blue;;", "color:blue"},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_declarations(c.input), c.expected) << c.input;
}

// A refused at-rule must be skipped together with its block, and a statement at-rule up to its
// semicolon, so that the rule after it survives. Braces inside a quoted value do not end the body:
// '}' in font-family leaves the later color in place. The at-rule name is matched by case, so
// "@MEDIA" yields nothing. A rule cut off by the end of the sheet is closed in the output, and
// stray closing braces are passed over.
TEST(FilterStyleSheet, Table) {
  const Case cases[] = {
      {"p{color:red}", "p{color:red}"},
      {"@media (prefers-color-scheme: dark){p{color:white}} p{color:red}", "p{color:red}"},
      {"@media screen and (max-width:600px){td{width:100% !important}}",
       "@media screen and (max-width:600px){td{width:100% !important}}"},
      {"@MEDIA screen{p{color:red}}", ""},
      {"@media screen{p{color:red}}", "@media screen{p{color:red}}"},
      {"@media print and (min-resolution:2dppx){p{color:red}}",
       "@media print and (min-resolution:2dppx){p{color:red}}"},
      {"@media screen and (x:'y'){p{color:red}}", ""},
      {"@media (url:1){p{color:red}}", ""},
      {"@media screen{@media print{}}", ""},
      {"@media screen{}", ""},
      {"@import url(x.css); @font-face{font-family:x} a{color:blue}", "a{color:blue}"},
      {"@charset \"utf-8\"; @namespace x; @keyframes k{from{color:red}} b{color:red}",
       "b{color:red}"},
      {"@supports (display:grid){p{color:red}} @page{margin:0} i{color:red}", "i{color:red}"},
      {"td{background:url(x.png);color:red}", "td{color:red}"},
      {"td{BACKGROUND-COLOR:Red}", "td{background-color:Red}"},
      {"p{color:red; a{b:c} ; width:1px}", "p{color:red;width:1px}"},
      {"p{position:fixed}", ""},
      {"a<b{color:red}", ""},
      {"a@b{color:red}", ""},
      {"a\\62{color:red}", ""},
      {"a;b{color:red}", "b{color:red}"},
      {"a[title=\"x;y\"]{color:red}", ""},
      {"a[title=\"{}\"]{color:red}", ""},
      {"a[title=\"(}\"]{color:red}", ""},
      {"a[href*=\"x\"]:not([id=\"}\"]){color:red}", ""},
      {"a[data-x=\"(\"]{color:red}", "a[data-x=\"(\"]{color:red}"},
      {"div[data-url]{color:red}", ""},
      {".import-list{color:red}", ""},
      {"p{color:red}}}q{color:blue}", "p{color:red}q{color:blue}"},
      {"p{color:red", "p{color:red}"},
      {"p{color:red;{", "p{color:red}"},
      {"p{font-family:'}';color:red}", "p{font-family:'}';color:red}"},
      {"p{font-family:'\\'}';color:red}", "p{color:red}"},
      {"p{width:calc((100% - 2px) / 2)}", "p{width:calc((100% - 2px) / 2)}"},
      {"  \n h1 , h2 \t{ color : red } ", "h1 , h2{color:red}"},
      {"@media screen{p{color:red}} @media x{", "@media screen{p{color:red}}"},
      {"@bogus; p{color:red}", "p{color:red}"},
      {"@bogus}p{color:red}", "p{color:red}"},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_style_sheet(c.input), c.expected) << c.input;
}

TEST(FilterStyleSheet, KeepsFourLevelsOfMediaRules) {
  std::string sheet;
  // Five openings are one more than the four levels kept.
  for (int i = 0; i < 5; ++i) sheet += "@media screen{";
  sheet += "p{color:red}";
  for (int i = 0; i < 5; ++i) sheet += "}";
  // This rule shows that skipping the too-deep block still pairs up its braces; losing count would
  // swallow the rule or misplace it.
  sheet += "q{color:blue}";
  // The innermost rule held the only declarations, so every level above it is empty too.
  EXPECT_EQ(filter_style_sheet(sheet), "q{color:blue}");

  // Here the fourth level has a rule of its own, so dropping the fifth must leave its sibling
  // i{color:red} and the four wrappers intact.
  sheet = "@media a{@media b{@media c{@media d{i{color:red}@media e{p{color:red}}}}}}";
  EXPECT_EQ(filter_style_sheet(sheet), "@media a{@media b{@media c{@media d{i{color:red}}}}}");
}

TEST(FilterStyleElements, GathersTextually) {
  const Case cases[] = {
      {"<p>no style</p>", ""},
      {"<style>p{color:red}</style><STYLE type=text/css>q{color:blue}</Style>",
       "p{color:red}q{color:blue}"},
      {"<styles>p{color:red}</styles><style/>i{color:red}", "i{color:red}"},
      {"<!-- <style>p{color:red}</style> -->", "p{color:red}"},
      {"<style>p{color:red}", "p{color:red}"},
      {"<style", ""},
      {"<style x", ""},
      {"<style>p{/* } */color:red}</style>", "p{color:red}"},
      {"<style>p{color:red}/* unterminated q{color:blue}</style>", "p{color:red}"},
      {"<style>p{col/**/or:red}</style>", ""},
      {"<style>p{color:red}\xFF</style>", "p{color:red}"},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_style_elements(c.input), c.expected) << c.input;
}

TEST(FilterStyleElements, CutsGatheredTextAtTheBudgetOnACharacterBoundary) {
  // The budget ends inside the two bytes of the last rule's "é": the cut moves back before it,
  // leaving that rule unclosed with an empty value; the rule after the budget is gone.
  const std::string one = "a{color:red}";
  const std::string two = "c{color:blue}   ";
  // The 14 is the length of "b{font-family:" and the 1 is the first byte of "é". With 12 bytes in
  // one and 16 in two, the padding is 204757 spaces, so "é" starts at offset 204799 and its second
  // byte falls just past the 204800-byte budget. Changing the last rule's text means changing the
  // 14.
  const std::string padding(204800 - 1 - 14 - one.size() - two.size(), ' ');
  const std::string html = "<style>" + one + padding + two + "b{font-family:é}" +
                           std::string(100000, ' ') + "d{color:green}</style>";
  EXPECT_EQ(filter_style_elements(html), "a{color:red}c{color:blue}b{font-family:}");
}

}  // namespace
}  // namespace envelark::safety
