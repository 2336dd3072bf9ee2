// Tests of the runtime binding, generation and embeddings on the real llama.cpp libraries with
// tiny models the tests write.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>

#include "mail-ai/embed.h"
#include "mail-ai/generate.h"
#include "mail-ai/test_model.h"
#include "mail-core/unicode.h"

namespace envelark::ai {
namespace {

namespace fs = std::filesystem;

// Sends requests through serve_request to the runtime and compares the replies it hands back.
// Suite set-up writes three small model files into a temporary folder and opens the runtime once,
// so the fixture's tests share one LoadedModels and one set of files. A test builds a request, run
// collects its replies in order, and finished splits them into the joined pieces and the closing
// DoneReply. The last test stands outside the fixture and opens the runtime on folders with too
// few or wrong libraries.
class Runtime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = new fs::path(fs::temp_directory_path() / ("envelark-ai-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    testing::write_tiny_model(*dir_ / "chat.gguf", {});
    // The embedding test relies on the width of 48 and on the pooling. chat.gguf is written
    // without pooling, and RefusesModelsItCantUse relies on that.
    testing::write_tiny_model(*dir_ / "embed.gguf", {.embedding_width = 48, .mean_pooling = true});
    testing::write_tiny_model(*dir_ / "broken.gguf", {.broken_weight = true});
    auto opened = open_runtime(testing::runtime_folder());
    ASSERT_TRUE(opened.has_value()) << runtime_error_text(opened.error());
    models_ = new LoadedModels{*opened, std::nullopt, {}};
  }
  static void TearDownTestSuite() {
    // The models go before the folder that holds their files. Deleting a null models_ does
    // nothing.
    delete models_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  static std::string path(const char* name) { return (*dir_ / name).string(); }

  // The slot holds the id of the request to cancel. Ids from generate start at 11, so the default
  // 0 cancels none of them. The callback captures a local vector by reference, which works only
  // while serve_request is still running.
  std::vector<Reply> run(const Request& request, std::uint64_t cancel = 0) {
    std::vector<Reply> replies;
    std::atomic<std::uint64_t> slot{cancel};
    serve_request(request, *models_, slot, [&](const Reply& r) { replies.push_back(r); });
    return replies;
  }

  // Each call takes a new id and leaves it in id_, so a test can read id_ afterwards to know which
  // id the reply must carry.
  GenerateRequest generate(std::uint32_t max_tokens, float temperature = 0.8f) {
    return GenerateRequest{
        ++id_,      path("chat.gguf"), {{"<s>", true}, {"hello there, how are you", false}},
        max_tokens, std::nullopt,      temperature,
        1};
  }

  // The pieces joined and the final reply, which must be "done".
  static std::pair<std::string, DoneReply> finished(const std::vector<Reply>& replies) {
    std::string pieces;
    // Written as i + 1 < size because size() - 1 would wrap around for an empty list. std::get
    // throws if anything but a piece comes before the last reply.
    for (std::size_t i = 0; i + 1 < replies.size(); ++i)
      pieces += std::get<PieceReply>(replies[i]).text;
    if (replies.empty() || !std::holds_alternative<DoneReply>(replies.back())) {
      ADD_FAILURE() << "no done reply";
      return {};
    }
    return {pieces, std::get<DoneReply>(replies.back())};
  }

  static fs::path* dir_;
  static LoadedModels* models_;
  // gtest builds a new fixture object for each test, so the count starts again at 10 every time.
  std::uint64_t id_ = 10;
};

fs::path* Runtime::dir_ = nullptr;
LoadedModels* Runtime::models_ = nullptr;

TEST_F(Runtime, SeesNoGraphicsDeviceOnThisBuild) {
  EXPECT_TRUE(list_gpu_devices(*models_->binding).empty());
  EXPECT_EQ(first_gpu_device(*models_->binding), nullptr);
}

TEST_F(Runtime, TokenisesMarkersOnlyInTrustedText) {
  auto model = get_or_load_model(*models_, path("chat.gguf"));
  ASSERT_TRUE(model.has_value()) << model.error();
  const RuntimeBinding& binding = (*model)->binding();
  // The last argument decides whether markers are recognised. With it "</s>" becomes its single
  // token, id 2 in the test vocabulary; without it the same text is spelled out in several
  // ordinary tokens.
  EXPECT_EQ(tokenize_text(binding, (*model)->vocab(), "</s>", false, true), std::vector<Token>{2});
  EXPECT_GT(tokenize_text(binding, (*model)->vocab(), "</s>", false, false).size(), 1u);
  // More tokens than bytes + 8 (every byte its own token, plus the start token) costs a retry.
  const std::string bytes(40, '\x01');
  // The 42 are 40 byte tokens, the start token and the word-start mark the tokenizer puts before
  // the text.
  EXPECT_EQ(tokenize_text(binding, (*model)->vocab(), bytes, true, false).size(), 42u);
  EXPECT_TRUE(tokenize_text(binding, (*model)->vocab(), "", false, false).empty());
}

TEST_F(Runtime, GeneratesTheSameTextForTheSameRequest) {
  const auto [pieces, done] = finished(run(generate(24)));
  EXPECT_FALSE(done.cancelled);
  EXPECT_GT(done.tokens, 0u);
  EXPECT_LE(done.tokens, 24u);
  EXPECT_EQ(done.text, std::string(core::trim_white_space(pieces)));
  // The second request differs only in its id, so equal output shows that sampling at temperature
  // 0.8 depends on neither the id nor what ran before.
  const auto [again_pieces, again] = finished(run(generate(24)));
  EXPECT_EQ(again.text, done.text);
  EXPECT_EQ(again_pieces, pieces);
  EXPECT_EQ(again.tokens, done.tokens);

  const auto [greedy_pieces, greedy] = finished(run(generate(16, 0.0f)));
  const auto [greedy_again_pieces, greedy_again] = finished(run(generate(16, 0.0f)));
  EXPECT_EQ(greedy.text, greedy_again.text);
}

TEST_F(Runtime, StopsAtZeroTokensAndOnCancel) {
  const auto [none_pieces, none] = finished(run(generate(0)));
  EXPECT_EQ(none, (DoneReply{id_, "", 0, false}));
  // A cancel already naming the request stops it before the prompt is read.
  GenerateRequest request = generate(16);
  // The slot already holds this request's id, so the only reply is a DoneReply with cancelled set,
  // and no piece comes before it.
  const std::vector<Reply> cancelled = run(request, request.id);
  EXPECT_EQ(cancelled, std::vector<Reply>{Reply(DoneReply{request.id, "", 0, true})});
}

TEST_F(Runtime, KeepsToTheGrammarWithAFreshSamplerEachTime) {
  GenerateRequest request = generate(8);
  request.grammar = R"(root ::= "yes" | "no")";
  // Two rounds, because a grammar sampler kept from the first would already stand at the end of
  // its grammar in the second.
  for (int round = 0; round < 2; ++round) {
    request.id = ++id_;
    const auto [pieces, done] = finished(run(request));
    EXPECT_TRUE(done.text == "yes" || done.text == "no") << done.text;
  }
  request.grammar = "root ::= (";
  EXPECT_EQ(
      run(request),
      std::vector<Reply>{Reply(FailedReply{request.id, "llama.cpp couldn't parse the grammar"})});
  // The length of 13 counts the NUL. Without it the string would end before the NUL and the
  // grammar would be valid.
  request.grammar = std::string("root ::= \"a\"\0", 13);
  EXPECT_EQ(run(request), std::vector<Reply>{Reply(FailedReply{
                              request.id, "llama.cpp couldn't read a grammar with a NUL in it"})});
}

TEST_F(Runtime, DecodesLongPromptsInBatchSizedChunks) {
  GenerateRequest request = generate(4);
  request.prompt = {{std::string(1500, 'q'), false}};  // far more tokens than one batch holds
  const auto [pieces, done] = finished(run(request));
  EXPECT_FALSE(done.cancelled);
  // About 16000 tokens would still fit the 16384 the test model declares, so the refusal comes
  // from a tighter limit than the model's own.
  request.prompt = {{std::string(16000, 'q'), false}};
  EXPECT_EQ(run(request),
            std::vector<Reply>{Reply(FailedReply{request.id, "the prompt is too long"})});
}

TEST_F(Runtime, EmbedsEachTextAsAUnitVectorOfTheModelsWidth) {
  // The empty text must get a vector too, so that vectors[i] still belongs to texts[i].
  std::vector<std::string> texts = {"first text", "", "another one"};
  for (int i = 0; i < 37; ++i) texts.push_back("text number " + std::to_string(i));
  const std::vector<Reply> replies = run(EmbedRequest{77, path("embed.gguf"), texts, 1});
  ASSERT_EQ(replies.size(), 1u);
  const auto& vectors = std::get<VectorsReply>(replies[0]).vectors;
  ASSERT_EQ(vectors.size(), texts.size());
  for (const std::vector<float>& v : vectors) {
    ASSERT_EQ(v.size(), 48u);
    float sum = 0;
    for (float x : v) sum += x * x;
    EXPECT_NEAR(sum, 1.0f, 1e-4f);
  }
  // The same text gives the same vector in any group.
  const auto again =
      std::get<VectorsReply>(run(EmbedRequest{79, path("embed.gguf"), {"another one"}, 1})[0]);
  for (std::size_t k = 0; k < 48; ++k) {
    // Compared with a tolerance, since grouping texts differently can change the rounding of the
    // floats.
    EXPECT_NEAR(again.vectors[0][k], vectors[2][k], 1e-4f);
  }
  // An empty list is answered with an empty VectorsReply, not a failure.
  EXPECT_EQ(run(EmbedRequest{80, path("embed.gguf"), {}, 1}),
            std::vector<Reply>{Reply(VectorsReply{80, {}})});
}

TEST_F(Runtime, RefusesModelsItCantUse) {
  EXPECT_EQ(run(LoadRequest{5, path("broken.gguf")}),
            std::vector<Reply>{Reply(FailedReply{5, "llama.cpp couldn't load the model"})});
  EXPECT_EQ(run(LoadRequest{6, path("missing.gguf")}),
            std::vector<Reply>{Reply(FailedReply{6, "llama.cpp couldn't load the model"})});
  EXPECT_EQ(run(LoadRequest{7, path("chat.gguf")}), std::vector<Reply>{Reply(LoadedReply{7})});
  // Loading the same file again succeeds too, and the reply carries the new request's id.
  EXPECT_EQ(run(LoadRequest{8, path("chat.gguf")}), std::vector<Reply>{Reply(LoadedReply{8})});
  // Without a pooling the model gives no vectors.
  EXPECT_EQ(run(EmbedRequest{9, path("chat.gguf"), {"x"}, 1}),
            std::vector<Reply>{Reply(FailedReply{9, "no vector came back"})});
}

TEST(OpenRuntime, NamesTheLibraryThatIsMissing) {
  const fs::path dir =
      fs::temp_directory_path() / ("envelark-noruntime-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The folder is still empty, so the first library looked for is the one named. Each later step
  // adds a file and moves the failure one place further.
  auto opened = open_runtime(dir);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(runtime_error_text(opened.error())
                  .starts_with("couldn't load llama.cpp: " + (dir / "libggml-base.so").string() +
                               ": dlopen failed: "))
      << opened.error().text;
  // With only the base library present, the next one is named.
  fs::create_symlink(testing::runtime_folder() / "libggml-base.so", dir / "libggml-base.so");
  opened = open_runtime(dir);
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().text.find((dir / "libggml.so").string() + ": dlopen failed"),
            std::string::npos)
      << opened.error().text;
  // With a "llama" library that lacks the functions, the first one looked up there is named.
  fs::create_symlink(testing::runtime_folder() / "libggml.v0.5.0.so", dir / "libggml.so");
  fs::create_symlink(ENVELARK_FAKE_LLAMA, dir / "libllama.so");
  opened = open_runtime(dir);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(runtime_error_text(opened.error())
                  .starts_with("couldn't load llama.cpp: llama_backend_init: dlsym failed"))
      << opened.error().text;
  // This removes the links, not the libraries they point to.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace envelark::ai
