// The style filter of message HTML: style sheets and inline styles keep only plain properties
// whose values can neither fetch anything nor run anything.
//
// No CSS library: the filter works on characters, so its behaviour is exactly what is written
// here. Pure functions; any thread may call them.
#pragma once
#include <array>
#include <string>
#include <string_view>

namespace envelark::safety {

inline constexpr std::array<std::string_view, 47> kAllowedStyleProperties{
    "background",     "background-color", "border",         "border-bottom",  "border-collapse",
    "border-color",   "border-left",      "border-radius",  "border-right",   "border-spacing",
    "border-style",   "border-top",       "border-width",   "color",          "display",
    "font",           "font-family",      "font-size",      "font-style",     "font-weight",
    "height",         "letter-spacing",   "line-height",    "margin",         "margin-bottom",
    "margin-left",    "margin-right",     "margin-top",     "max-height",     "max-width",
    "min-height",     "min-width",        "opacity",        "overflow",       "padding",
    "padding-bottom", "padding-left",     "padding-right",  "padding-top",    "table-layout",
    "text-align",     "text-decoration",  "text-transform", "vertical-align", "white-space",
    "width",          "word-break"};

// No kept value, selector or media query contains one of these, looked for in its ASCII lower
// case with every "!important" removed (so "red !important" passes although it holds "import").
inline constexpr std::array<std::string_view, 9> kForbiddenValueFragments{
    "url", "expression", "import", "javascript", "image-set", "image(", "\\", "<", "@"};

// A list of declarations (an inline style, or a rule's body) reduced to the allowed ones, each
// written name:value, joined with ";". Nothing kept gives the empty text.
std::string filter_declarations(std::string_view declarations);

// A whole style sheet (comments already removed) reduced to plain rules and screen media rules,
// with no separators between rules: p{color:red}@media screen{td{width:100%}}.
std::string filter_style_sheet(std::string_view sheet);

// The filtered text of every style element of a message's HTML, found textually, at most
// 200 KiB of it, with comments removed; empty when nothing survives.
std::string filter_style_elements(std::string_view html);

}  // namespace envelark::safety
