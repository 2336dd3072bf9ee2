// The worker started as the local AI service starts it: the real executable with --ai-worker, the
// real runtime and the tests' tiny models, spoken to over its pipes.
#include "mail-ai/worker_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cstdio>

#include "mail-ai/protocol.h"
#include "mail-ai/test_model.h"

namespace envelark::ai {
namespace {

namespace fs = std::filesystem;

// A running worker and the replies read from it line by line.
class Worker {
 public:
  Worker(const fs::path& folder, const std::string& device, const fs::path& errors) {
    const int error_file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto started = start_worker_process(ENVELARK_PROGRAM, folder, device, error_file);
    close(error_file);
    if (!started) throw std::runtime_error(started.error());
    process_ = *started;
  }
  ~Worker() {
    close_input();
    if (process_.output >= 0) close(process_.output);
    if (process_.pid > 0) waitpid(process_.pid, nullptr, 0);
  }

  void send(std::string_view line) {
    ASSERT_EQ(write(process_.input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void send(const Request& request) { send(*encode_request(request)); }
  void close_input() {
    if (process_.input >= 0) close(process_.input);
    process_.input = -1;
  }

  // The next reply line as text; empty at the end of the output.
  std::string next_line() {
    for (;;) {
      if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t got = read(process_.output, chunk, sizeof chunk);
      if (got <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  Reply next() {
    const std::string line = next_line();
    auto reply = parse_reply(line);
    if (!reply) throw std::runtime_error("not a reply: " + line);
    return *reply;
  }
  void close_output() {
    if (process_.output >= 0) close(process_.output);
    process_.output = -1;
  }
  int exit_code() {
    int status = 0;
    waitpid(process_.pid, &status, 0);
    process_.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  WorkerProcess process_;
  std::string buffer_;
};

class WorkerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("envelark-worker-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    testing::write_tiny_model(dir_ / "chat.gguf", {});
    testing::write_tiny_model(dir_ / "embed.gguf", {.embedding_width = 40, .mean_pooling = true});
  }
  void TearDown() override { fs::remove_all(dir_); }

  GenerateRequest generate(std::uint64_t id) {
    return {id,
            (dir_ / "chat.gguf").string(),
            {{"<s>", true}, {"Write a line", false}},
            20,
            std::nullopt,
            0.7f,
            1};
  }

  // The pieces of a generation and its "done".
  std::pair<std::string, DoneReply> read_generation(Worker& worker, std::uint64_t id) {
    std::string pieces;
    for (;;) {
      Reply reply = worker.next();
      if (auto* piece = std::get_if<PieceReply>(&reply)) {
        EXPECT_EQ(piece->id, id);
        pieces += piece->text;
        continue;
      }
      auto* done = std::get_if<DoneReply>(&reply);
      if (!done) {
        ADD_FAILURE() << encode_reply(reply);
        return {};
      }
      EXPECT_EQ(done->id, id);
      return {pieces, *done};
    }
  }

  fs::path dir_;
};

TEST_F(WorkerProcessTest, ServesRequestsUntilItsInputEnds) {
  Worker worker(testing::runtime_folder(), "cpu", dir_ / "helper.log");
  EXPECT_EQ(worker.next_line(), R"({"event":"ready","gpu":null,"gpus":[]})");

  worker.send(LoadRequest{1, (dir_ / "chat.gguf").string()});
  EXPECT_EQ(worker.next(), Reply(LoadedReply{1}));

  worker.send(generate(2));
  const auto [pieces, done] = read_generation(worker, 2);
  EXPECT_FALSE(done.cancelled);
  EXPECT_GT(done.tokens, 0u);

  // A malformed line is answered with id 0 and the loop goes on.
  worker.send("{\"op\":\"load\"}\n");
  EXPECT_EQ(worker.next(), Reply(FailedReply{0, "unreadable request: missing field `id`"}));
  worker.send("\n");
  EXPECT_EQ(
      worker.next(),
      Reply(FailedReply{0, "unreadable request: EOF while parsing a value at line 1 column 0"}));

  worker.send(generate(3));
  const auto [again_pieces, again] = read_generation(worker, 3);
  EXPECT_EQ(again.text, done.text);
  EXPECT_EQ(again_pieces, pieces);

  // A model never loaded is loaded on first use, without a "loaded" reply.
  worker.send(EmbedRequest{4, (dir_ / "embed.gguf").string(), {"one", "two"}, 1});
  const Reply vectors = worker.next();
  ASSERT_TRUE(std::holds_alternative<VectorsReply>(vectors)) << encode_reply(vectors);
  EXPECT_EQ(std::get<VectorsReply>(vectors).vectors.size(), 2u);
  EXPECT_EQ(std::get<VectorsReply>(vectors).vectors[0].size(), 40u);

  // Queued work is still served after the input has ended; a last line without its line feed
  // counts.
  worker.send(generate(5));
  worker.send(R"({"op":"load","id":6,"model":"/nowhere.gguf"})");
  worker.close_input();
  read_generation(worker, 5);
  EXPECT_EQ(worker.next(), Reply(FailedReply{6, "llama.cpp couldn't load the model"}));
  EXPECT_EQ(worker.next_line(), "");
  EXPECT_EQ(worker.exit_code(), 0);
}

TEST_F(WorkerProcessTest, TakesACancelForAQueuedGeneration) {
  Worker worker(testing::runtime_folder(), "gpu=Some Card 3000", dir_ / "helper.log");
  // No graphics device on this build: the card is not found and there is none to fall back to.
  EXPECT_EQ(worker.next(), Reply(ReadyReply{}));
  GenerateRequest slow = generate(7);
  // Long enough to still be running when the cancel for the queued one arrives.
  slow.max_tokens = 400;
  slow.prompt = {{std::string(1000, 'z'), false}};
  worker.send(slow);
  worker.send(generate(8));
  worker.send(CancelRequest{8});
  worker.close_input();
  read_generation(worker, 7);
  EXPECT_EQ(worker.next(), Reply(DoneReply{8, "", 0, true}));
  EXPECT_EQ(worker.exit_code(), 0);
}

TEST_F(WorkerProcessTest, StopsReadingAtALineThatIsNotUtf8) {
  Worker worker(testing::runtime_folder(), "cpu", dir_ / "helper.log");
  EXPECT_EQ(worker.next(), Reply(ReadyReply{}));
  worker.send(LoadRequest{1, (dir_ / "chat.gguf").string()});
  worker.send("{\"op\":\"load\",\"id\":2,\"model\":\"\xFF\"}\n");
  worker.send(LoadRequest{3, (dir_ / "chat.gguf").string()});
  EXPECT_EQ(worker.next(), Reply(LoadedReply{1}));
  EXPECT_EQ(worker.next_line(), "");  // nothing after the bad line is read
  EXPECT_EQ(worker.exit_code(), 0);
}

TEST_F(WorkerProcessTest, GoesOnServingWhenItsOutputIsGone) {
  Worker worker(testing::runtime_folder(), "cpu", dir_ / "helper.log");
  EXPECT_EQ(worker.next(), Reply(ReadyReply{}));
  worker.close_output();
  for (std::uint64_t id = 1; id <= 3; ++id) worker.send(generate(id));
  worker.close_input();
  EXPECT_EQ(worker.exit_code(), 0);
}

TEST_F(WorkerProcessTest, FailsToStartWithoutItsLibraries) {
  Worker worker(dir_, "cpu", dir_ / "helper.log");
  const Reply first = worker.next();
  ASSERT_TRUE(std::holds_alternative<FailedReply>(first));
  const FailedReply& failed = std::get<FailedReply>(first);
  EXPECT_EQ(failed.id, 0u);
  EXPECT_TRUE(failed.reason.starts_with(
      "couldn't load llama.cpp: " + (dir_ / "libggml-base.so").string() + ": dlopen failed"))
      << failed.reason;
  EXPECT_EQ(worker.next_line(), "");
  EXPECT_EQ(worker.exit_code(), 1);
}

}  // namespace
}  // namespace envelark::ai
