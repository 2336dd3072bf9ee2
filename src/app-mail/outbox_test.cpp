// The start-up clean-up of staged files.
#include "app-mail/outbox.h"

#include <gtest/gtest.h>

#include <fstream>

#include "mail-store/schema.h"
#include "mail-store/test_support.h"

namespace envelark::app {
namespace {

namespace fs = std::filesystem;

// Checks the clean-up on real files in a temporary folder, and the search for references on a real
// store database. Files get their age relative to now_, and the same now_ is passed to
// clean_outbox, so the clock moving on during a test changes nothing. Each test has a folder named
// after it, emptied before and removed after.
class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("envelark-outbox-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "outbox");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(const std::string& name, std::chrono::seconds age) {
    fs::path path = dir_ / "outbox" / name;
    std::ofstream(path) << "x";
    // Set after the write, which would otherwise leave the current time. The temporary stream is
    // closed by the end of its statement. A negative age gives a time in the future.
    fs::last_write_time(path, now_ - age);
    return path;
  }

  fs::path dir_;
  fs::file_time_type now_ = fs::file_time_type::clock::now();
};

TEST_F(OutboxTest, DeletesOnlyOldUnneededFiles) {
  fs::path old = file("1-1", kOutboxKeep + std::chrono::seconds(1));
  // Exactly at the limit the file stays; one second more, as for "1-1", and it goes.
  fs::path exact = file("2-1", kOutboxKeep);
  fs::path young = file("3-1", std::chrono::seconds(10));
  fs::path future = file("4-1", -std::chrono::seconds(3600));
  fs::path needed = file("5-1", kOutboxKeep * 2);
  fs::create_directory(dir_ / "outbox" / "folder");
  // Old enough to be deleted, so only its being a folder keeps it.
  fs::last_write_time(dir_ / "outbox" / "folder", now_ - kOutboxKeep * 2);

  clean_outbox(dir_ / "outbox", now_, [](const std::string& name) { return name == "5-1"; });
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(exact));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(future));
  EXPECT_TRUE(fs::exists(needed));
  EXPECT_TRUE(fs::exists(dir_ / "outbox" / "folder"));
  // Passes if a folder that doesn't exist is passed over without a throw.
  clean_outbox(dir_ / "missing", now_, [](const std::string&) { return false; });
}

TEST_F(OutboxTest, QueuedSendsAndDraftsKeepTheirFiles) {
  store::StoreConnections store = store::open_store(dir_ / "mail.db");
  store.writer.execute_batch(
      "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) "
      "VALUES (1, 'a', 'a@example.com', 'imap', 'g', 1, 1);"
      "INSERT INTO ops (account_id, kind, payload) VALUES (1, 'send', "
      "'{\"kind\":\"send\",\"attachments\":[{\"name\":\"a\",\"mime_type\":\"x\",\"path\":\"/d/"
      "outbox/111-5\"}]}');"
      "INSERT INTO ops (account_id, kind, payload) VALUES (1, 'move', '{\"x\":\"333-5\"}');"
      "INSERT INTO drafts (account_id, subject, recipients, payload, updated_at) VALUES (1, 's', "
      "'r', '{\"attachments\":[{\"id\":\"222-5\"}]}', 0);");
  auto needed = staged_file_references(store.writer);
  EXPECT_TRUE(needed("111-5"));
  EXPECT_TRUE(needed("222-5"));
  // This name is in the store, but only in a queued move, which must not count as a reference.
  EXPECT_FALSE(needed("333-5"));
  EXPECT_FALSE(needed("444-5"));
}

}  // namespace
}  // namespace envelark::app
