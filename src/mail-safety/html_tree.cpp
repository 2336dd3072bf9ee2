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
  std::size_t input_size_;
  bool limit_depth_;
};

namespace {

extern "C" void* arena_allocate(void* arena, size_t size) {
  return static_cast<ParseArena*>(arena)->allocate(size);
}

extern "C" void arena_release(void* arena, void* block) {
  static_cast<ParseArena*>(arena)->release(block);
}

}  // namespace

ParsedFragment::ParsedFragment(std::string_view html)
    : arena_(std::make_unique<ParseArena>(html.size(), true)), options_(kGumboDefaultOptions) {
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
