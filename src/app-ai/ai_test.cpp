// The AI service against a real store and a stand-in worker process (tests/peers/
// fake_ai_worker.py): readiness, status, switches and removal, the worker's life and its time
// limits, streamed writing, the vector index, search by meaning and background indexing.
#include "app-ai/ai.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/command_test_support.h"
#include "mail-core/json.h"
#include "mail-store/embeddings.h"

namespace envelark::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what a streaming command sends.
class RecordingChannel final : public Channel {
 public:
  // The lock lets a command send from a runtime thread while the test reads the list.
  void send(std::string piece_json) override {
    std::lock_guard lock(mutex_);
    pieces_.push_back(std::move(piece_json));
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> pieces() {
    std::lock_guard lock(mutex_);
    return pieces_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> pieces_;
};

// Creates missing folders and replaces earlier content. The temporary stream is closed at the end
// of the statement, so the file is complete when this returns.
void write_file(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// A missing file reads as empty, which lets the tests poll for a file the worker hasn't written
// yet.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AiTest : public testing::CommandTest {
 protected:
  AiTest() {
    ai_ = std::make_shared<Ai>(dir_.path());
    ai_->program = std::string(ENVELARK_PEERS_DIR) + "/fake_ai_worker.py";
    // Matches the four-number vectors the tests use. load_vector_index skips stored rows of
    // another width.
    ai_->vector_width = 4;
    // The URLs point at the local machine, so a download started by accident reaches no real
    // server.
    for (DownloadItem& item : ai_->items) item.url = "https://127.0.0.1:1/" + item.file;
    app_.states().place(ai_);
    mode("echo");
    sql("INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) VALUES "
        "(1, 'Home', 'me@home.example', 'imap', 'h', 1, 0.1);"
        "INSERT INTO folders (id, account_id, remote_id, role, name) VALUES "
        "(1, 1, 'INBOX', 'inbox', 'Inbox'), (2, 1, 'Sent', 'sent', 'Sent')");
  }
  // The tasks are told to stop first, so that the indexing loop doesn't ask for a new worker after
  // this one is stopped. The wait keeps the promise alive until the coroutine has finished and ai_
  // is no longer needed by it.
  ~AiTest() override {
    // The worker goes with the test.
    stop_ai_tasks(app_, *ai_);
    std::promise<void> stopped;
    asio::co_spawn(runtime_.executor(), stop_ai_helper(ai_),
                   [&](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().wait();
  }

  void mode(std::string_view mode) { write_file(ai_->dir / "mode", mode); }

  // Every item in place as a finished, checked download.
  void make_ready() {
    for (const char* library : {"libggml-base.so", "libggml.so", "libllama.so"}) {
      write_file(ai_->dir / "llama-b12058" / library, "library");
    }
    for (DownloadItem& item : ai_->items) {
      // The runtime counts as ready by its unpacked libraries, written above, so it needs no
      // downloaded file or stamp.
      if (item.name == "runtime") continue;
      // The length of "model", the content written below, so that size and file agree.
      item.size = 5;
      const fs::path file = ai_->dir / "downloads" / item.file;
      write_file(file, "model");
      struct stat info {};
      ::lstat(file.c_str(), &info);
      (*ai_->verified.lock())[item.name] =
          FileStamp{5, static_cast<std::uint64_t>(info.st_ino),
                    info.st_mtim.tv_sec * 1'000'000'000 + info.st_mtim.tv_nsec};
    }
    sql("INSERT INTO settings (key, value) VALUES ('ai_search', 'on'), ('ai_writing', 'on')");
  }

  // The arguments of a summary of the one stored conversation, everything being ready.
  std::string ready_with_one_conversation() {
    make_ready();
    store({message(1, "r1", "t1", 100, 1)});
    return R"({"conversationId":)" +
           std::to_string(scalar("SELECT conversation_id FROM messages")) +
           R"(,"token":1,"onPiece":{"channel":1}})";
  }

  Answer stream(std::string name, std::string_view json, RecordingChannel& channel) {
    // The channel belongs to the test, so the shared pointer gets a deleter that does nothing. The
    // same channel is returned for whatever id the arguments name, and it must outlive the call.
    return testing::call_with(Call(
        std::move(name), parse_json(json), &app_,
        [&channel](std::uint64_t) { return std::shared_ptr<Channel>(&channel, [](Channel*) {}); }));
  }

  std::shared_ptr<Ai> ai_;
};

TEST_F(AiTest, ReadinessNeedsTheCheckedFileAndEveryRuntimeLibrary) {
  const DownloadItem& runtime = download_item(*ai_, "runtime");
  for (DownloadItem& item : ai_->items) {
    // With the size matching the five bytes written below, the missing check is what keeps the
    // model from being ready.
    if (item.name == "search-model") item.size = 5;
  }
  const DownloadItem& model = download_item(*ai_, "search-model");
  const fs::path file = ai_->dir / "downloads" / model.file;
  write_file(file, "model");
  // The right size is not enough: the file's digest was never found right. Its bytes still
  // count as present, so that a switched-off feature's space can be freed.
  EXPECT_FALSE(download_ready(*ai_, model));
  EXPECT_NE(ok("ai_status", "{}").find(R"("search":{"on":false,"ready":false,"downloaded":5,)"),
            std::string::npos);
  make_ready();
  EXPECT_TRUE(download_ready(*ai_, download_item(*ai_, "search-model")));
  // Changed after the check: checked again before use.
  write_file(file, "MODEL");
  // "MODEL" has the same length and is written into the same file, so size and inode still match
  // the stamp. The modification time gives the change away.
  EXPECT_FALSE(download_ready(*ai_, download_item(*ai_, "search-model")));

  EXPECT_TRUE(download_ready(*ai_, runtime));
  fs::remove(ai_->dir / "llama-b12058/libggml.so");
  EXPECT_FALSE(download_ready(*ai_, runtime));
  // A folder with the library's name must not pass for the library, so existence alone is not
  // enough.
  fs::create_directories(ai_->dir / "llama-b12058/libggml.so");
  EXPECT_FALSE(download_ready(*ai_, runtime));
  // A folder that doesn't exist gives false instead of an exception.
  EXPECT_FALSE(runtime_libraries_present(ai_->dir / "nothing"));
}

TEST_F(AiTest, StatusOfAFreshStart) {
  sql("INSERT INTO settings (key, value) VALUES ('ai_writing', '')");
  const std::string status = ok("ai_status", "{}");
  // The runtime is part of the search total, because the feature needs it as well as its own
  // model.
  const std::string search_total = std::to_string(download_item(*ai_, "runtime").size +
                                                  download_item(*ai_, "search-model").size);
  // The comparison stops before memoryGb, whose value depends on the machine running the test.
  EXPECT_EQ(status.substr(0, status.find(",\"memoryGb\"")),
            "{\"search\":{\"on\":false,\"ready\":false,\"downloaded\":0,\"total\":" + search_total +
                ",\"downloading\":false,\"error\":null},\"writing\":{\"on\":true,\"ready\":false,"
                "\"downloaded\":0,\"total\":1099627808,\"downloading\":false,\"error\":null},"
                "\"gpu\":false,\"gpuFound\":null,\"gpus\":[],\"gpuCard\":null,\"indexed\":0,"
                "\"messages\":0");
}

TEST_F(AiTest, SwitchesAndRemoval) {
  // Feature names are matched with their case, so "Search" is refused and the error names the
  // field.
  EXPECT_NE(failed("ai_set_feature", R"({"feature":"Search","on":true})").find("feature"),
            std::string::npos);
  make_ready();
  store({message(1, "r1", "t1", 100, 1)});
  // A vector row to watch: it must survive while search is on and go when search's downloads are
  // removed.
  sql("INSERT INTO embeddings (model, message_id, chunk, vector) "
      "SELECT 'old-model', id, 0, x'01' FROM messages");
  ok("ai_set_feature", R"({"feature":"writing","on":false})");
  // Switching off deletes the settings row instead of storing another value.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM settings WHERE key = 'ai_writing'"), 0);
  ok("ai_remove_downloads", "{}");
  // Only writing is off: its model goes, the runtime and the search model stay.
  EXPECT_FALSE(fs::exists(ai_->dir / "downloads" / download_item(*ai_, "writing-model").file));
  EXPECT_TRUE(fs::exists(ai_->dir / "downloads" / download_item(*ai_, "search-model").file));
  EXPECT_TRUE(fs::exists(ai_->dir / "llama-b12058"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM embeddings"), 1);
  ok("ai_set_feature", R"({"feature":"search","on":false})");
  ok("ai_remove_downloads", "{}");
  EXPECT_FALSE(fs::exists(ai_->dir / "downloads" / download_item(*ai_, "search-model").file));
  // The runtime is shared by both features, so it goes only now that neither is on.
  EXPECT_FALSE(fs::exists(ai_->dir / "llama-b12058"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM embeddings"), 0);
  // Removing again with nothing left is no error.
  EXPECT_EQ(ok("ai_remove_downloads", "{}"), "null");
}

TEST_F(AiTest, GpuChoiceRestartsTheWorkerAndReportsItsDevice) {
  make_ready();
  // A card name of blanks alone stores no choice. The next call shows that a real name keeps its
  // outer spaces, in the settings and on the way to the worker.
  ok("ai_set_gpu_card", R"({"card":"   "})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM settings WHERE key = 'ai_gpu_card'"), 0);
  ok("ai_set_gpu_card", R"({"card":" Card A "})");
  ok("ai_set_gpu", R"({"on":true})");
  // The device in gpuFound is the worker's own answer, and it contains the chosen card. That shows
  // the choice reached a worker started with it.
  const std::string status = ok("ai_status", "{}");
  EXPECT_NE(
      status.find(R"("gpu":true,"gpuFound":"gpu= Card A ","gpus":["Card A"],"gpuCard":" Card A ")"),
      std::string::npos)
      << status;
  ok("ai_set_gpu", R"({"on":false})");
  // The device found is forgotten with the GPU off, but the list of cards stays, so one can still
  // be chosen.
  EXPECT_NE(ok("ai_status", "{}").find(R"("gpu":false,"gpuFound":null,"gpus":["Card A"])"),
            std::string::npos);
}

TEST_F(AiTest, WritingCommandsStreamAndTidy) {
  RecordingChannel unused;
  // The refusal comes before the conversation is looked up: none is stored yet, and the message is
  // still the one about Settings.
  EXPECT_EQ(
      stream("ai_summarise", R"({"conversationId":1,"token":1,"onPiece":{"channel":1}})", unused)
          .text,
      "Turn on Summaries and reply drafts in Settings first.");
  make_ready();
  store({message(1, "r1", "t1", 100, 1)});
  const std::int64_t conversation = scalar("SELECT conversation_id FROM messages");
  // The pieces break inside words and inside a link, to show that a word is held back until it is
  // complete. "Th" sends nothing, "e meet" completes "The ", and the link is replaced only once
  // "mple/a moved " has brought its end. "Friday" has no space after it and goes out when the
  // stream ends.
  write_file(ai_->dir / "pieces",
             R"(["Th", "e meet", "ing at https://x.exa", "mple/a moved ", "Friday"])");
  RecordingChannel summary;
  Answer answer = stream("ai_summarise",
                         R"({"conversationId":)" + std::to_string(conversation) +
                             R"(,"token":7,"onPiece":{"channel":1}})",
                         summary);
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, R"("The meeting at [link removed] moved Friday")");
  EXPECT_EQ(summary.pieces(),
            (std::vector<std::string>{R"("The ")", R"("meeting at ")", R"("[link removed] moved ")",
                                      R"("Friday")"}));

  // The subject line arrives without its line break, so it is held until the next piece shows
  // where it ends. It and the blank line are dropped, and "Sure," is the first text sent. The
  // final newline is still streamed, but trimmed from the answer.
  write_file(ai_->dir / "pieces", R"(["Subject: Re: Lunch", "\n\nSure,", " see you", "\n"])");
  RecordingChannel reply;
  answer = stream("ai_draft_reply",
                  R"({"conversationId":)" + std::to_string(conversation) +
                      R"(,"instruction":null,"token":8,"onPiece":{"channel":1}})",
                  reply);
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, R"("Sure, see you")");
  EXPECT_EQ(reply.pieces(), (std::vector<std::string>{R"("Sure,")", R"(" see you")", R"("\n")"}));
  // An unknown conversation gives the general message, with no detail about what was missing.
  EXPECT_EQ(stream("ai_draft_reply",
                   R"({"conversationId":999,"instruction":null,"token":8,"onPiece":{"channel":1}})",
                   unused)
                .text,
            "Something went wrong. Try again.");

  // Here the subject line is wanted: it becomes the subject of the answer, and the lines after the
  // blank one become the text.
  write_file(ai_->dir / "pieces", R"(["Subject: Lunch on Friday\n", "\nHi Sam,\n", "See you."])");
  RecordingChannel draft;
  answer = stream("ai_draft_new",
                  R"({"accountId":1,"to":[{"name":"  ","email":"sam@example.com"}],)"
                  R"("subject":"","notes":"lunch friday","token":9,"onPiece":{"channel":1}})",
                  draft);
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, R"({"subject":"Lunch on Friday","text":"Hi Sam,\nSee you."})");
  EXPECT_EQ(draft.pieces().front(), R"("")");
  // The recipient's name is blank, so the address itself has to be in what the worker is sent.
  const std::string requests = read_file(ai_->dir / "requests");
  EXPECT_NE(requests.find("sam@example.com"), std::string::npos);
  // A recipient without an address fails while the arguments are read, and the error names the
  // field.
  EXPECT_EQ(failed("ai_draft_new", R"({"accountId":1,"to":[{"name":"x"}],"subject":"",)"
                                   R"("notes":"n","token":9,"onPiece":{"channel":1}})")
                    .find("missing field `email`") != std::string::npos,
            true);
}

TEST_F(AiTest, AWorkerThatDiesFailsItsRequestAndIsReplaced) {
  const std::string args = ready_with_one_conversation();
  RecordingChannel channel;
  // The worker ends without answering. The request must fail with a message instead of waiting,
  // and the same request must work afterwards with a new worker.
  mode("die");
  Answer answer = stream("ai_summarise", args, channel);
  EXPECT_EQ(answer.text, "The AI stopped unexpectedly. Try again.");
  mode("echo");
  answer = stream("ai_summarise", args, channel);
  EXPECT_TRUE(answer.ok) << answer.text;
}

TEST_F(AiTest, EveryWaitForTheWorkerHasATimeLimit) {
  const std::string args = ready_with_one_conversation();
  RecordingChannel channel;
  // One second keeps the test short, as the worker in this mode never reports that it has started.
  ai_->start_limit = 1s;
  mode("never");
  EXPECT_EQ(stream("ai_summarise", args, channel).text, "The AI didn't start.");
  // Put back so that the following workers have time to start. The cases below are about a start
  // that fails with a reason, passed on word for word, and about a missing reply.
  ai_->start_limit = 30s;
  // This limit also holds for the last request, which the echoing worker must answer within 300
  // milliseconds.
  ai_->reply_limit = 300ms;
  mode("fail-start");
  EXPECT_EQ(stream("ai_summarise", args, channel).text, "no runtime here");
  mode("silent");
  EXPECT_EQ(stream("ai_summarise", args, channel).text,
            "The AI took too long to answer. Try again.");
  // The silent worker was stopped: the next request gets a new one.
  mode("echo");
  EXPECT_TRUE(stream("ai_summarise", args, channel).ok);
}

TEST_F(AiTest, AStaleLoadNeverReplacesTheIndexInPlace) {
  store({message(1, "r1", "t1", 100, 1)});
  // Four bytes, the width set in the fixture, so the load accepts the row. As signed values they
  // are 127, 0, 0, 0.
  sql("INSERT INTO embeddings (model, message_id, chunk, vector) "
      "SELECT 'embeddinggemma-300m-q8', id, 0, x'7f000000' FROM messages");
  std::thread loader;
  {
    // The load waits for the reader while an index is put in place and the table changes.
    auto reader = state_->reader.lock();
    loader = std::thread([&] { EXPECT_TRUE(load_vector_index(app_, *ai_)); });
    // Time for the thread to reach the reader. If it is slower, it finds the index in place at its
    // first check and the result is the same.
    std::this_thread::sleep_for(100ms);
    auto slot = ai_->vector_index.lock();
    // Id 42 belongs to no stored message, so finding it afterwards proves that the loaded copy was
    // dropped.
    slot->index = ai::VectorIndex{4, {42}, {0, 127, 0, 0}};
    ++slot->changes;
  }
  loader.join();
  EXPECT_EQ(ai_->vector_index.lock()->index->ids, std::vector<std::int64_t>{42});
  // Cleared while a load reads: the load reads again instead of storing what it saw.
  ai_->vector_index.lock()->index.reset();
  EXPECT_TRUE(load_vector_index(app_, *ai_));
  // With no index in place, the one stored row is read and becomes the index.
  EXPECT_EQ(ai_->vector_index.lock()->index->ids.size(), 1u);
}

TEST_F(AiTest, BackgroundIndexingAndSearchByMeaning) {
  make_ready();
  store({message(1, "r1", "t1", 100, 1), message(1, "r2", "t2", 200, 1)});
  const std::int64_t near = scalar("SELECT id FROM messages WHERE remote_id = 'r1'");
  // The batch's vectors, newest message first: r2 far from the query, r1 near it.
  write_file(ai_->dir / "vectors", "[[0,1,0,0],[1,0,0,0]]");
  setup_ai(app_, ai_);
  // Waits up to five seconds for the background task, which does its work on the runtime's
  // executor.
  for (int i = 0; i < 100 && scalar("SELECT COUNT(*) FROM embeddings") < 2; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM embeddings WHERE chunk = 0"), 2);
  // Replaced only after both messages are stored, as the worker answers the query from the same
  // file. The query's vector equals r1's and is at a right angle to r2's, so r1's conversation
  // must come first.
  write_file(ai_->dir / "vectors", "[[1,0,0,0]]");
  const std::string found = ok("search_meaning", R"({"query":"lunch plans"})");
  const std::string first_conversation = std::to_string(
      scalar("SELECT conversation_id FROM messages WHERE id = " + std::to_string(near)));
  EXPECT_TRUE(found.starts_with("[{\"id\":" + first_conversation + ",")) << found;
  // Two bytes are below the minimum of three, and the next query has a colon. Both give null
  // although an index is loaded.
  EXPECT_EQ(ok("search_meaning", R"({"query":"ab"})"), "null");
  EXPECT_EQ(ok("search_meaning", R"({"query":"from:anna"})"), "null");
}

TEST_F(AiTest, AReplyWithTheWrongNumberOfVectorsMarksNothing) {
  make_ready();
  store({message(1, "r1", "t1", 100, 1), message(1, "r2", "t2", 200, 1)});
  write_file(ai_->dir / "vectors", "[]");  // no vector for any text, every time
  setup_ai(app_, ai_);
  // The batch and each message alone are asked, and refused by the count of vectors.
  const auto asked = [&] {
    const std::string requests = read_file(ai_->dir / "requests");
    return std::count(requests.begin(), requests.end(), '\n');
  };
  // Up to 20 seconds for three requests: the batch of two messages, then each of them alone.
  for (int i = 0; i < 400 && asked() < 3; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(asked(), 3);
  // No marker rows either. A wrong count is not a refusal, so both messages stay open for
  // indexing.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM embeddings"), 0);
}

TEST_F(AiTest, WarmUpLoadsTheWritingModelOnceAndCancelOfNothingWritesNothing) {
  EXPECT_EQ(ok("ai_warm", "{}"), "null");  // not ready: nothing starts
  make_ready();
  // Repeated calls, as from a window opened again and again, must lead to a single load request.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ok("ai_warm", "{}"), "null");
  // The line break shows that the first request is written completely.
  for (int i = 0; i < 100 && !read_file(ai_->dir / "requests").ends_with("\n"); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  // A second load request would be written a little later, so the count waits for it to show up.
  std::this_thread::sleep_for(300ms);
  const std::string requests = read_file(ai_->dir / "requests");
  EXPECT_EQ(std::count(requests.begin(), requests.end(), '\n'), 1) << requests;
  EXPECT_NE(requests.find(R"("op":"load")"), std::string::npos);
  // No running request has this token, so the worker must not be sent a cancel. The unchanged
  // requests file shows that.
  EXPECT_EQ(ok("ai_cancel", R"({"token":12345})"), "null");
  EXPECT_EQ(read_file(ai_->dir / "requests"), requests);
}

TEST_F(AiTest, OneTimeCode) {
  // An unknown message gives null, not an error.
  EXPECT_EQ(ok("one_time_code", R"({"messageId":99})"), "null");
  store::NewMessage with_code = message(1, "r1", "t1", 100, 1);
  with_code.subject = "Your verification code";
  with_code.text = "Your verification code is 482913.";
  store({with_code});
  const std::int64_t id = scalar("SELECT id FROM messages");
  EXPECT_EQ(ok("one_time_code", R"({"messageId":)" + std::to_string(id) + "}"),
            R"({"shown":"482913","copied":"482913"})");
  // Mail the verdict flags offers no code here either, as its notification and copy action
  // don't.
  for (const char* tier : {"caution", "danger"}) {
    // The old row is deleted first, so one verdict exists in each round. The score stays at 50
    // while the tier changes.
    sql(std::string("DELETE FROM safety; INSERT INTO safety (message_id, score, tier) "
                    "SELECT id, 50, '") +
        tier + "' FROM messages");
    EXPECT_EQ(ok("one_time_code", R"({"messageId":)" + std::to_string(id) + "}"), "null") << tier;
  }
}

}  // namespace
}  // namespace envelark::app
