// The AI service's whole road against real peers: the runtime archive (packed here from the
// tests' llama.cpp libraries) and two tiny models served by the HTTPS test server, downloaded,
// checked, unpacked and run by the program's own worker role.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "app-ai/ai.h"
#include "app/command_test_support.h"
#include "http_peer.h"
#include "mail-ai/test_model.h"
#include "mail-store/embeddings.h"

namespace envelark::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Goes to both tiny models and to the record in place of its default of 768. A stored vector takes
// one byte per component, so it is also the length in bytes checked in the embeddings table.
constexpr int kWidth = 32;

// A file that can't be opened gives an empty string, not an error.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lower-case, because the download compares this text with the result of lower_hex. The byte 0xAF
// gives the indexes 10 and 15, so "af".
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// With the default of 0 the body is served whole; the first test passes half the archive's length
// to break that transfer in the middle.
peers::HttpPeer::Route serve(const std::string& body, std::size_t cut_after = 0) {
  peers::HttpPeer::Route route;
  route.body = body;
  route.cut_after = cut_after;
  return route;
}

// Takes the streamed pieces under a lock, as they may come from another thread than the test's.
// The tests judge only the final answers.
class NullChannel final : public Channel {
 public:
  void send(std::string piece) override {
    std::lock_guard lock(mutex);
    pieces.push_back(std::move(piece));
  }
  std::mutex mutex;
  std::vector<std::string> pieces;
};

// Prepares the files, the server and the record but starts nothing. Each test scripts its routes,
// and alters items where needed, before it calls setup_ai, which can start downloads at once.
class AiPeerTest : public testing::CommandTest {
 protected:
  AiPeerTest() {
    sql("INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) VALUES "
        "(1, 'Home', 'me@home.example', 'imap', 'h', 1, 0.1);"
        "INSERT INTO folders (id, account_id, remote_id, role, name) VALUES "
        "(1, 1, 'INBOX', 'inbox', 'Inbox'), (2, 1, 'Sent', 'sent', 'Sent')");
    const fs::path work = dir_.path() / "served";
    fs::create_directories(work);
    archive_ = pack_runtime(work / "runtime.tar.gz", ai::testing::runtime_folder());
    ai::testing::write_tiny_model(work / "writing.gguf", {kWidth, 1, false, false});
    ai::testing::write_tiny_model(work / "search.gguf", {kWidth, 1, true, false});
    writing_ = read_file(work / "writing.gguf");
    search_ = read_file(work / "search.gguf");

    // The fields set below have no lock of their own, so they are filled in while no task uses the
    // record yet.
    ai_ = std::make_shared<Ai>(dir_.path());
    // The worker is otherwise the running executable, which here would be the test binary.
    ai_->program = ENVELARK_PROGRAM;
    ai_->extra_ca_file = peer_.ca_file();
    ai_->vector_width = kWidth;
    ai_->fixed_threads = 1;
    set_item("runtime", "/runtime.tar.gz", archive_);
    set_item("writing-model", "/writing.gguf", writing_);
    set_item("search-model", "/search.gguf", search_);
    // Downloads raise this event from the blocking pool, hence the atomic counter.
    app_.listen([this](std::string_view event, std::string_view) {
      if (event == "ai-changed") ++changes_;
    });
  }
  // The long-lived tasks end first, so that indexing can't ask for a worker again after the stop.
  // The wait keeps the promise, the record and the app alive until the worker is gone, and the
  // handler sets the value even when the stop threw.
  ~AiPeerTest() override {
    stop_ai_tasks(app_, *ai_);
    std::promise<void> stopped;
    asio::co_spawn(runtime_.executor(), stop_ai_helper(ai_),
                   [&](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().wait();
  }

  // Packs "." from inside the folder, so the entries are called "./name" and leave_out has to be
  // written that way too. Answers the archive's bytes.
  static std::string pack_runtime(const fs::path& archive, const fs::path& libraries,
                                  const std::string& leave_out = "") {
    std::string command = "tar -czf '" + archive.string() + "' -C '" + libraries.string() + "'";
    if (!leave_out.empty()) command += " --exclude='" + leave_out + "'";
    command += " .";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return read_file(archive);
  }

  // Size and digest come from the bytes given here, not from what the server sends, so a test can
  // serve other bytes and have them refused.
  void set_item(const std::string& name, const std::string& path, const std::string& bytes) {
    for (DownloadItem& item : ai_->items) {
      if (item.name != name) continue;
      item.url = peer_.base_url() + path;
      item.sha256 = sha256_hex(bytes);
      item.size = bytes.size();
    }
  }

  // Polls the status until `done` holds for it; the last status.
  std::string wait_for_status(const std::function<bool(const std::string&)>& done) {
    std::string status;
    // At most 600 polls with 100 ms between them, about a minute. Running out isn't a failure
    // here: the last status is returned and the caller has to check it.
    for (int i = 0; i < 600; ++i) {
      status = ok("ai_status", "{}");
      if (done(status)) break;
      std::this_thread::sleep_for(100ms);
    }
    return status;
  }

  // Looks for two separate matches, one per feature; the second search starts past the first match
  // so that it isn't counted twice.
  static bool both_ready(const std::string& status) {
    const auto first = status.find("\"ready\":true");
    return first != std::string::npos &&
           status.find("\"ready\":true", first + 1) != std::string::npos;
  }
  // Also true after failures. start_ai_downloads marks an item as downloading before it posts the
  // work, so a run still waiting for a thread doesn't look finished.
  static bool settled(const std::string& status) {
    return status.find("\"downloading\":true") == std::string::npos;
  }

  // Whatever channel id the JSON names, the call gets this channel. The test owns it, so the
  // shared pointer's deleter does nothing and the channel must outlive the call.
  Answer stream(std::string name, const std::string& json, NullChannel& channel) {
    return testing::call_with(Call(
        std::move(name), parse_json(json), &app_,
        [&channel](std::uint64_t) { return std::shared_ptr<Channel>(&channel, [](Channel*) {}); }));
  }

  peers::HttpPeer peer_;
  // The right bytes of the three items, to be served as they are, damaged, or compared with what
  // ended up on disk.
  std::string archive_, writing_, search_;
  std::shared_ptr<Ai> ai_;
  std::atomic<int> changes_{0};
};

TEST_F(AiPeerTest, FromNoFilesToReadyAndThroughEveryFeature) {
  // The break comes after some progress, so the same run tries again. With an archive of 1000
  // bytes the first request brings 500 and the second asks for "bytes=500-".
  peer_.script("/runtime.tar.gz", serve(archive_, archive_.size() / 2));
  peer_.script("/writing.gguf", serve(writing_));
  peer_.script("/search.gguf", serve(search_));
  store({message(1, "r1", "t1", 100, 1), message(1, "r2", "t2", 200, 1),
         message(1, "r3", "t3", 300, 1)});
  setup_ai(app_, ai_);
  // Both features need the runtime, but start_ai_downloads skips an item that is ready or already
  // downloading, so a single run fetches it.
  ok("ai_set_feature", R"({"feature":"writing","on":true})");
  ok("ai_set_feature", R"({"feature":"search","on":true})");
  const std::string status = wait_for_status(both_ready);
  ASSERT_TRUE(both_ready(status)) << status;
  // The cut transfer was resumed where it stopped, and the archive went once it was unpacked.
  const std::string log = peer_.log();
  // Two requests for the archive and one for each model; a fifth would mean that something was
  // fetched twice.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
  EXPECT_NE(peer_.last_request("/runtime.tar.gz").find("Range: bytes="), std::string::npos);
  EXPECT_TRUE(fs::exists(ai_->dir / "llama-b12058"));
  EXPECT_FALSE(fs::exists(ai_->dir / "downloads" / download_item(*ai_, "runtime").file));
  // Each of the three runs raises the event once at its end, so more than 3 shows that others were
  // sent as well.
  EXPECT_GT(changes_.load(), 3);

  const std::string conversation =
      std::to_string(scalar("SELECT conversation_id FROM messages WHERE remote_id = 'r1'"));
  NullChannel summary, reply, draft;
  Answer answer = stream(
      "ai_summarise",
      R"({"conversationId":)" + conversation + R"(,"token":1,"onPiece":{"channel":1}})", summary);
  EXPECT_TRUE(answer.ok) << answer.text;
  // Only the shape is checked, a JSON string here and an object for the new draft below, not the
  // words the tiny model writes.
  EXPECT_TRUE(answer.text.starts_with("\"")) << answer.text;
  answer = stream("ai_draft_reply",
                  R"({"conversationId":)" + conversation +
                      R"(,"instruction":"say yes","token":2,"onPiece":{"channel":1}})",
                  reply);
  EXPECT_TRUE(answer.ok) << answer.text;
  answer = stream("ai_draft_new",
                  R"({"accountId":1,"to":[{"name":"Sam","email":"sam@example.com"}],)"
                  R"("subject":"","notes":"lunch on friday","token":3,"onPiece":{"channel":1}})",
                  draft);
  EXPECT_TRUE(answer.ok) << answer.text;
  EXPECT_TRUE(answer.text.starts_with("{\"subject\":")) << answer.text;

  // Background indexing embeds every stored message with the real search model.
  for (int i = 0; i < 300 && scalar("SELECT COUNT(DISTINCT message_id) FROM embeddings") < 3; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(scalar("SELECT COUNT(DISTINCT message_id) FROM embeddings"), 3);
  EXPECT_EQ(scalar("SELECT MIN(length(vector)) FROM embeddings"), kWidth);

  // Give one message the query's own vector: search by meaning must rank it first.
  ai::EmbedRequest embed;
  embed.model = (ai_->dir / "downloads" / download_item(*ai_, "search-model").file).string();
  // Must be the same words as the search below, or the stored vector would no longer be the
  // query's own.
  embed.texts = {ai::query_embedding_text("weekend hiking trip")};
  embed.threads = 1;
  std::promise<std::vector<float>> query;
  asio::co_spawn(
      runtime_.executor(),
      [&]() -> asio::awaitable<void> {
        auto sent = co_await send_ai_request(ai_, embed);
        std::optional<ai::Reply> reply = co_await next_reply(ai_, *sent);
        // One text was sent, so the first vector is the query's.
        query.set_value(std::get<ai::VectorsReply>(*reply).vectors.at(0));
      },
      asio::detached);
  const std::vector<std::int8_t> nearest = ai::quantise_vector(query.get_future().get());
  const std::int64_t target = scalar("SELECT id FROM messages WHERE remote_id = 'r2'");
  {
    // The block gives the writer back before the search runs.
    auto writer = state_->writer->lock();
    store::Bytes bytes(nearest.size());
    std::memcpy(bytes.data(), nearest.data(), nearest.size());
    const store::MessageVectors replaced{target, {bytes}};
    store::store_embeddings(*writer, std::span(&replaced, 1));
  }
  {
    // The table was changed behind the service's back. Without the reset the search would use the
    // old vectors in memory, and the raised count tells a load already under way that what it read
    // is out of date.
    auto slot = ai_->vector_index.lock();
    slot->index.reset();
    ++slot->changes;
  }
  const std::string found = ok("search_meaning", R"({"query":"weekend hiking trip"})");
  const std::string expected = std::to_string(
      scalar("SELECT conversation_id FROM messages WHERE id = " + std::to_string(target)));
  // The comma after the id matters: without it, an expected 2 would also match a first result of
  // 25.
  EXPECT_TRUE(found.starts_with("[{\"id\":" + expected + ",")) << found;

  // Switching a feature off and freeing the space removes its files.
  ok("ai_set_feature", R"({"feature":"writing","on":false})");
  ok("ai_remove_downloads", "{}");
  EXPECT_FALSE(fs::exists(ai_->dir / "downloads" / download_item(*ai_, "writing-model").file));
  // Search is still on, so its model has to survive the clean-up.
  EXPECT_TRUE(fs::exists(ai_->dir / "downloads" / download_item(*ai_, "search-model").file));
  ok("ai_set_feature", R"({"feature":"search","on":false})");
  ok("ai_remove_downloads", "{}");
  EXPECT_FALSE(fs::exists(ai_->dir / "downloads" / download_item(*ai_, "search-model").file));
  // The runtime serves both features and may go only now that both are off.
  EXPECT_FALSE(fs::exists(ai_->dir / "llama-b12058"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM embeddings"), 0);
}

TEST_F(AiPeerTest, FailedDownloadsAreNeverReady) {
  // The runtime lacks a library the worker needs, the writing model has the wrong digest, the
  // search model isn't there.
  const std::string lacking = pack_runtime(dir_.path() / "served" / "lacking.tar.gz",
                                           ai::testing::runtime_folder(), "./libggml-base.so");
  // Size and digest are those of the incomplete archive, so it passes the download checks and
  // fails only at the library test after unpacking.
  set_item("runtime", "/runtime.tar.gz", lacking);
  peer_.script("/runtime.tar.gz", serve(lacking));
  std::string damaged = writing_;
  // One flipped bit leaves the size right, so only the digest can give it away.
  damaged[damaged.size() / 2] ^= 1;
  peer_.script("/writing.gguf", serve(damaged));
  setup_ai(app_, ai_);
  ok("ai_set_feature", R"({"feature":"writing","on":true})");
  ok("ai_set_feature", R"({"feature":"search","on":true})");
  const std::string status = wait_for_status(settled);
  EXPECT_NE(status.find(R"("error":"Couldn't set up the AI on this computer.")"), std::string::npos)
      << status;
  EXPECT_EQ(status.find("\"ready\":true"), std::string::npos) << status;
  EXPECT_EQ(ai_->download_status.lock()->at("writing-model").error,
            "The download was damaged, so it was thrown away.");
  // A refusal by the server is no cut transfer, so it isn't tried again.
  EXPECT_EQ(ai_->download_status.lock()->at("search-model").error,
            "The download didn't work (404 Not Found). Try again later.");
  EXPECT_FALSE(
      fs::exists(ai_->dir / "downloads" / (download_item(*ai_, "writing-model").file + ".part")));
  // Unpacking goes into "llama-b12058.part", which is renamed only after the library test, so the
  // real folder never appears.
  EXPECT_FALSE(fs::exists(ai_->dir / "llama-b12058"));
}

TEST_F(AiPeerTest, AFileLeftByAnEarlierRunIsCheckedBeforeUse) {
  peer_.script("/writing.gguf", serve(writing_));
  peer_.script("/runtime.tar.gz", serve(archive_));
  // Right size, wrong content, as if an earlier run had left it.
  std::string wrong(writing_.size(), 'x');
  fs::create_directories(ai_->dir / "downloads");
  std::ofstream(ai_->dir / "downloads" / download_item(*ai_, "writing-model").file,
                std::ios::binary)
      << wrong;
  // Written before setup_ai, so start-up itself has to find the feature on and start its
  // downloads; no command switches it on.
  sql("INSERT INTO settings (key, value) VALUES ('ai_writing', 'on')");
  setup_ai(app_, ai_);
  const std::string status = wait_for_status(settled);
  EXPECT_NE(status.find(R"("writing":{"on":true,"ready":true)"), std::string::npos) << status;
  EXPECT_EQ(read_file(ai_->dir / "downloads" / download_item(*ai_, "writing-model").file),
            writing_);
  // The request shows that the right content came from the server after the wrong file was
  // removed.
  EXPECT_NE(peer_.log().find("GET /writing.gguf"), std::string::npos);
}

}  // namespace
}  // namespace envelark::app
