// Gumbo's fragment parse with the options the cleaning relies on, on memory of our own that lets
// a parse of hostile nesting be stopped early.
#include "mail-safety/html_tree.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>

namespace envelark::safety {

// Gumbo's memory for one parse. Nodes live in slabs of equal slots, so that a pointer can be
// recognised as one of ours with a range test and followed without risk; other blocks are kept
// in a list. Whenever gumbo asks for a node-sized block, the depth of the block it got before
// (by then placed in the tree, if it is a node) is measured by following parent pointers; past
// kMaxTreeDepth the parse is abandoned with a long jump (gumbo is C: nothing between here and
// the jump's target needs unwinding) and everything it held is freed here. Blocks of node size
// that are not nodes (a string, say) have no parent that is a slot, and are passed over.
//
// Between two nodes gumbo keeps few other blocks, except for the attributes of the tag it is
// reading: three for each (the attribute, its name, its value). Far more than a tag cut to
// kMaxAttributes can hold abandons the parse the same way, at the last node placed before.
class ParseArena {
 public:
  ParseArena(std::size_t input_size, bool limit_depth)
      : input_size_(input_size), limit_depth_(limit_depth) {
    list_.prev = list_.next = &list_;
  }
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;

  ~ParseArena() {
    for (Header* h = list_.next; h != &list_;) {
      Header* next = h->next;
      std::free(h);
      h = next;
    }
  }

  void* allocate(std::size_t size) {
    if (size != sizeof(GumboNode)) {
      if (limit_depth_ && ++kept_since_node_ > kMaxBlocksBetweenNodes) {
        cut_offset_ = last_node_offset_;
        std::longjmp(too_deep, 1);
      }
      auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
      if (!header) std::abort();  // no way to report failure through gumbo
      header->next = list_.next;
      header->prev = &list_;
      list_.next->prev = header;
      list_.next = header;
      return header + 1;
    }
    if (limit_depth_) {
      // A node not yet placed when first looked at gets one more look.
      if (unplaced_) check_depth(unplaced_);
      unplaced_ = nullptr;
      if (newest_ && !check_depth(newest_)) unplaced_ = newest_;
      kept_since_node_ = 0;
    }
    void* slot = take_slot();
    std::memset(slot, 0, kSlot);
    newest_ = static_cast<const GumboNode*>(slot);
    return slot;
  }

  void release(void* block) {
    if (!block) return;
    if (is_slot(block)) {
      if (newest_ == block) newest_ = nullptr;
      if (unplaced_ == block) unplaced_ = nullptr;
      free_slots_.push_back(block);  // capacity reserved when the slab was made
      return;
    }
    if (kept_since_node_ > 0) --kept_since_node_;
    Header* header = static_cast<Header*>(block) - 1;
    header->prev->next = header->next;
    header->next->prev = header->prev;
    std::free(header);
  }

  std::jmp_buf too_deep;
  std::size_t cut_offset() const { return cut_offset_; }

 private:
  struct alignas(16) Header {
    Header* prev;
    Header* next;
  };
  static constexpr std::size_t kSlot = (sizeof(GumboNode) + 15) / 16 * 16;
  static constexpr std::size_t kSlotsPerSlab = 1024;
  static constexpr std::size_t kMaxBlocksBetweenNodes = 32 * kMaxAttributes;

  void* take_slot() {
    if (!free_slots_.empty()) {
      void* slot = free_slots_.back();
      free_slots_.pop_back();
      return slot;
    }
    if (slabs_.empty() || used_in_slab_ == kSlotsPerSlab) {
      auto* slab = new (std::nothrow) std::byte[kSlot * kSlotsPerSlab];
      if (!slab) std::abort();
      try {
        slabs_.emplace_back(slab);
        bases_.insert(std::ranges::upper_bound(bases_, slab), slab);
        free_slots_.reserve(slabs_.size() * kSlotsPerSlab);
      } catch (...) {
        std::abort();
      }
      used_in_slab_ = 0;
    }
    return slabs_.back().get() + kSlot * used_in_slab_++;
  }

  bool is_slot(const void* pointer) const {
    const auto* p = static_cast<const std::byte*>(pointer);
    const auto after = std::ranges::upper_bound(bases_, p);
    if (after == bases_.begin()) return false;
    const std::byte* base = *(after - 1);
    const auto offset = static_cast<std::size_t>(p - base);
    return offset < kSlot * kSlotsPerSlab && offset % kSlot == 0;
  }

  // False when the block has no parent yet.
  bool check_depth(const GumboNode* block) {
    if (!block->parent) return false;
    const GumboNode* node = block;
    for (std::size_t depth = 1; node; ++depth) {
      if (depth > kMaxTreeDepth) {
        cut_offset_ = std::min(start_offset(*block), input_size_);
        std::longjmp(too_deep, 1);
      }
      const GumboNode* parent = node->parent;
      if (parent && !is_slot(parent)) return true;
      node = parent;
    }
    // A block of node size whose second word points at a node may be something else that
    // holds nodes (a vector's storage): only a node has a node type in its first.
    static_assert(sizeof(GumboNodeType) == sizeof(unsigned));
    unsigned type = 0;
    std::memcpy(&type, block, sizeof type);
    if (type <= GUMBO_NODE_TEMPLATE) {
      last_node_offset_ = std::max(last_node_offset_, std::min(start_offset(*block), input_size_));
    }
    return true;
  }

  static std::size_t start_offset(const GumboNode& node) {
    switch (node.type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: return node.v.element.start_pos.offset;
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_WHITESPACE: return node.v.text.start_pos.offset;
      default: return 0;
    }
  }

  Header list_;
  std::vector<std::unique_ptr<std::byte[]>> slabs_;
  std::vector<const std::byte*> bases_;  // slab addresses, sorted
  std::vector<void*> free_slots_;
  std::size_t used_in_slab_ = 0;
  const GumboNode* newest_ = nullptr;
  const GumboNode* unplaced_ = nullptr;
  std::size_t cut_offset_ = 0;
  std::size_t last_node_offset_ = 0;  // where the last node placed in the tree starts
  std::size_t kept_since_node_ = 0;   // other blocks gumbo holds that came after it
  std::size_t input_size_;
  bool limit_depth_;
};

namespace {

constexpr bool is_tag_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

// Elements whose content the tokenizer reads as text up to their own end tag.
bool holds_text(std::string_view name) {
  for (const std::string_view n :
       {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"}) {
    if (equals_lower(name, n)) return true;
  }
  return false;
}

// Reads one tag from just after its name: its attributes, up to and with its ">". Appends the
// text of the first kMaxAttributes attributes and the rest from the ">" on; returns the position
// after the tag (the end of the text when it is never closed).
std::size_t copy_tag_attributes(std::string_view html, std::size_t at, std::string& out) {
  const std::size_t start = at;
  std::size_t count = 0;
  std::size_t cut = std::string_view::npos;  // where the attributes left out begin
  for (;;) {
    while (at < html.size() && (is_tag_space(html[at]) || html[at] == '/')) ++at;
    if (at == html.size() || html[at] == '>') break;
    if (++count == kMaxAttributes + 1) cut = at;
    // The name: a first "=" belongs to it.
    ++at;
    while (at < html.size() && !is_tag_space(html[at]) && html[at] != '/' && html[at] != '>' &&
           html[at] != '=')
      ++at;
    while (at < html.size() && is_tag_space(html[at])) ++at;
    if (at == html.size() || html[at] != '=') continue;
    ++at;
    while (at < html.size() && is_tag_space(html[at])) ++at;
    if (at == html.size() || html[at] == '>') break;
    if (html[at] == '"' || html[at] == '\'') {
      const std::size_t close = html.find(html[at], at + 1);
      at = close == std::string_view::npos ? html.size() : close + 1;
    } else {
      while (at < html.size() && !is_tag_space(html[at]) && html[at] != '>') ++at;
    }
  }
  out.append(html.substr(start, std::min(cut, at) - start));
  if (at < html.size()) out.push_back('>');
  return at == html.size() ? at : at + 1;
}

// The end of a comment whose "<!--" ends just before `at`, as the tokenizer finds it.
std::size_t comment_end(std::string_view html, std::size_t at) {
  if (html.substr(at, 1) == ">") return at + 1;
  if (html.substr(at, 2) == "->") return at + 2;
  for (std::size_t i = at; i < html.size(); ++i) {
    if (html.substr(i, 3) == "-->") return i + 3;
    if (html.substr(i, 4) == "--!>") return i + 4;
  }
  return html.size();
}

// Where the text content of the element `name` ends: at its end tag, or the end of the text.
std::size_t text_content_end(std::string_view html, std::size_t at, std::string_view name) {
  for (std::size_t i = html.find("</", at); i != std::string_view::npos;
       i = html.find("</", i + 2)) {
    const std::size_t after = i + 2 + name.size();
    if (after <= html.size() && equals_lower(html.substr(i + 2, name.size()), name) &&
        (after == html.size() || is_tag_space(html[after]) || html[after] == '/' ||
         html[after] == '>'))
      return i;
  }
  return html.size();
}

}  // namespace

std::string bound_attributes(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t at = 0;
  while (at < html.size()) {
    const std::size_t open = html.find('<', at);
    if (open == std::string_view::npos || open + 1 == html.size()) break;
    out.append(html.substr(at, open - at));
    at = open + 1;
    const char next = html[at];
    const bool end_tag = next == '/' && at + 1 < html.size() && is_ascii_alpha(html[at + 1]);
    if (is_ascii_alpha(next) || end_tag) {
      const std::size_t name_start = end_tag ? at + 1 : at;
      std::size_t name_end = name_start;
      while (name_end < html.size() && !is_tag_space(html[name_end]) && html[name_end] != '/' &&
             html[name_end] != '>')
        ++name_end;
      const std::string_view name = html.substr(name_start, name_end - name_start);
      out.append(html.substr(open, name_end - open));
      at = copy_tag_attributes(html, name_end, out);
      if (end_tag) continue;
      if (equals_lower(name, "plaintext")) break;
      if (holds_text(name)) {
        std::string lower(name);
        for (char& c : lower) c = ascii_lower(c);
        const std::size_t end = text_content_end(html, at, lower);
        out.append(html.substr(at, end - at));
        at = end;
      }
    } else if (html.substr(at, 3) == "!--") {
      const std::size_t end = comment_end(html, at + 3);
      out.append(html.substr(open, end - open));
      at = end;
    } else if (next == '!' || next == '?' || next == '/') {
      // A declaration or a bogus comment runs to the first ">".
      const std::size_t close = html.find('>', at);
      const std::size_t end = close == std::string_view::npos ? html.size() : close + 1;
      out.append(html.substr(open, end - open));
      at = end;
    } else {
      out.push_back('<');
    }
  }
  out.append(html.substr(std::min(at, html.size())));
  return out;
}

namespace {

extern "C" void* arena_allocate(void* arena, size_t size) {
  return static_cast<ParseArena*>(arena)->allocate(size);
}

extern "C" void arena_release(void* arena, void* block) {
  static_cast<ParseArena*>(arena)->release(block);
}

}  // namespace

ParsedFragment::ParsedFragment(std::string_view input)
    : bounded_(bound_attributes(input)),
      arena_(std::make_unique<ParseArena>(bounded_.size(), true)),
      options_(kGumboDefaultOptions) {
  const std::string_view html = bounded_;
  options_.allocator = &arena_allocate;
  options_.deallocator = &arena_release;
  options_.userdata = arena_.get();
  options_.fragment_context = GUMBO_TAG_BODY;
  options_.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options_.max_errors = 0;  // parse errors are of no use here and cost memory on hostile input
  if (setjmp(arena_->too_deep) == 0) {
    output_ = gumbo_parse_with_options(&options_, html.data(), html.size());
    return;
  }
  // Parsing is streaming: the text before the node that went too deep builds the same tree up
  // to that node, and no node of it is deep enough to cost much.
  const std::size_t cut = arena_->cut_offset();
  arena_ = std::make_unique<ParseArena>(cut, false);
  options_.userdata = arena_.get();
  output_ = gumbo_parse_with_options(&options_, html.data(), cut);
  cut_ = true;
}

ParsedFragment::~ParsedFragment() {
  if (output_) gumbo_destroy_output(&options_, output_);
}

}  // namespace envelark::safety
