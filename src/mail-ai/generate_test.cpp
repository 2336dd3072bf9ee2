// Tests of the parts of generation and embedding that need no runtime: the thinking filter, the
// final text, the context size and the grouping of texts.
#include <gtest/gtest.h>

#include "mail-ai/embed.h"
#include "mail-ai/generate.h"

namespace envelark::ai {
namespace {

// Feeds the pieces one by one and answers what each made visible.
std::vector<std::string> feed(std::initializer_list<std::string_view> pieces, ThinkFilter& filter) {
  std::vector<std::string> shown;
  for (std::string_view piece : pieces) shown.push_back(strip_think(filter, piece));
  return shown;
}

TEST(StripThink, HidesALeadingThinkingBlock) {
  struct Case {
    std::initializer_list<std::string_view> pieces;
    std::vector<std::string> shown;
    std::string final;
  };
  const Case cases[] = {
      {{"<think>", "plan", "</think> ", "Answer"}, {"", "", "", "Answer"}, "Answer"},
      {{"<think>", "plan", "</think>", " Answer"}, {"", "", "", " Answer"}, "Answer"},
      {{"<think>", "never ends"}, {"", ""}, ""},
      {{"  ", "Hello", " world"}, {"", "Hello", " world"}, "Hello world"},
      {{"<thi", "s is"}, {"", "<this is"}, "<this is"},
      {{"<th", "x"}, {"", "<thx"}, "<thx"},
      {{"Hi <think>", "x</think>"}, {"Hi <think>", "x</think>"}, ""},
      {{"<think></thi", "nk>\nDone"}, {"", "Done"}, "Done"},
  };
  for (const Case& c : cases) {
    ThinkFilter filter;
    EXPECT_EQ(feed(c.pieces, filter), c.shown);
    EXPECT_EQ(final_text(filter.text), c.final);
  }
}

TEST(TakeCharacters, HandsOnOnlyWholeCharacters) {
  std::string pending = "a\xC3";  // the second byte of the é comes with the next token
  EXPECT_EQ(take_characters(pending), "a");
  EXPECT_EQ(pending, "\xC3");
  pending += "\xA9\xE2\x82";
  EXPECT_EQ(take_characters(pending), "\u00e9");
  EXPECT_EQ(pending, "\xE2\x82");
  // A byte that can never start a character doesn't hold back what follows.
  pending = "\x80x\xC3(";
  EXPECT_EQ(take_characters(pending), "\uFFFDx\uFFFD(");
  EXPECT_EQ(pending, "");
}

TEST(ComputeContextSize, CountsSparePlacesAndRefusesTooLongPrompts) {
  EXPECT_EQ(compute_context_size(10, 320, false), 2048u);
  EXPECT_EQ(compute_context_size(15000, 400, true), 15416u);
  EXPECT_EQ(compute_context_size(15000, 400, false),
            std::unexpected<std::string>("the prompt is too long"));
  EXPECT_EQ(compute_context_size(16000, 380, true), 16384u);  // 16380 needed: the spare shrinks
  EXPECT_EQ(compute_context_size(16000, 385, true),
            std::unexpected<std::string>("the prompt is too long"));
  // Sums that would wrap around in 32 bits stay too long.
  EXPECT_EQ(compute_context_size(100, 4294967295u, false),
            std::unexpected<std::string>("the prompt is too long"));
}

TEST(GroupTexts, KeepsGroupsWithin32TextsAnd2048Tokens) {
  EXPECT_EQ(group_texts(std::vector<std::size_t>(40, 5)), (std::vector<std::size_t>{32, 8}));
  EXPECT_EQ(group_texts({1024, 1024, 1}), (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(group_texts({1024, 1000, 25}), (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(group_texts({1024, 1000, 24}), (std::vector<std::size_t>{3}));
  EXPECT_TRUE(group_texts({}).empty());
}

TEST(NormaliseVector, MakesUnitLengthAndLeavesZerosAlone) {
  std::vector<float> v = {3.0f, 4.0f};
  normalise_vector(v);
  EXPECT_EQ(v, (std::vector<float>{0.6f, 0.8f}));
  std::vector<float> zeros = {0.0f, 0.0f};
  normalise_vector(zeros);
  EXPECT_EQ(zeros, (std::vector<float>{0.0f, 0.0f}));
}

}  // namespace
}  // namespace envelark::ai
