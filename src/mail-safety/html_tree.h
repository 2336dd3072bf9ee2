// Parsing message HTML as a body fragment with gumbo and walking the tree without recursion,
// for the sanitiser and the plain-text conversion of this library (not a public header).
#pragma once
#include <gumbo.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace envelark::safety {

class ParseArena;

// Deeper than this, a parse stops: browsers flatten trees at the same depth, and gumbo's tree
// building costs time in proportion to the depth for every element, so that hostile nesting
// would otherwise take minutes.
inline constexpr std::size_t kMaxTreeDepth = 512;

// Attributes past this many in one tag are left out before parsing: gumbo compares every new
// attribute's name with all the tag's earlier ones, so that one tag of 40,000 would take seconds.
// Real mail stays far below it.
inline constexpr std::size_t kMaxAttributes = 128;

// The text with every start and end tag cut to its first kMaxAttributes attributes, read as the
// HTML tokenizer reads tags, comments and the elements whose content is text; a text without such
// a tag comes back unchanged.
std::string bound_attributes(std::string_view html);

// The parse of one HTML text as the content of a body element; owns gumbo's tree. Tags are cut
// to their first kMaxAttributes attributes first. When the tree would grow deeper than
// kMaxTreeDepth, or one tag still brings gumbo far more attributes than that (markup whose
// context the cut read otherwise than the parser, as in a script's escaped text), the text is
// parsed again only up to the last node before, so the result is the same on every machine.
class ParsedFragment {
 public:
  explicit ParsedFragment(std::string_view html);
  ~ParsedFragment();
  ParsedFragment(const ParsedFragment&) = delete;
  ParsedFragment& operator=(const ParsedFragment&) = delete;

  // The element whose children are the fragment's nodes.
  const GumboNode& root() const { return *output_->root; }
  // Whether the text was cut short for being nested too deep or holding too many attributes.
  bool cut() const { return cut_; }

 private:
  std::string bounded_;
  std::unique_ptr<ParseArena> arena_;
  GumboOptions options_;
  GumboOutput* output_ = nullptr;
  bool cut_ = false;
};

enum class ElementAction {
  Drop,    // the element goes with everything inside it
  Unwrap,  // the element goes, its content is walked as if it stood in its place
  Keep,    // the visitor wrote the element's start; its end follows its content
};

// Walks the children of `root` in document order with an explicit stack, so that nesting of
// any depth costs heap, not call stack. The visitor offers:
//   ElementAction open(const GumboNode& element)   elements and templates
//   void close(const GumboNode& element)           after the content of a kept element
//   void text(std::string_view text)               text, white space and CDATA
// Comments are passed over.
template <typename Visitor>
void walk_fragment(const GumboNode& root, Visitor& visitor) {
  struct Level {
    const GumboVector* children;
    unsigned next;
    const GumboNode* kept;  // the element to close when this level ends
  };
  std::vector<Level> stack{{&root.v.element.children, 0, nullptr}};
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.children->length) {
      const GumboNode* kept = level.kept;
      stack.pop_back();
      if (kept) visitor.close(*kept);
      continue;
    }
    const auto* node = static_cast<const GumboNode*>(level.children->data[level.next++]);
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: visitor.text(node->v.text.text); break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const ElementAction action = visitor.open(*node);
        if (action != ElementAction::Drop) {
          stack.push_back(
              {&node->v.element.children, 0, action == ElementAction::Keep ? node : nullptr});
        }
        break;
      }
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_DOCUMENT: break;
    }
  }
}

// Elements removed with their content by both the sanitiser and the text conversion, in any
// name space: their text is never meant to be read.
constexpr bool is_hidden_content(GumboTag tag) {
  return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_TITLE;
}

}  // namespace envelark::safety
