// The folder-list step over a scripted provider and a real store.
#include "mail-sync/context.h"

#include <gtest/gtest.h>

#include "mail-sync/test_support.h"

namespace envelark::sync {
namespace {

using store::Role;

class FolderList : public testing::EngineTest {
 protected:
  std::string folder_rows() {
    auto writer = host_.writer->lock();
    auto rows = writer->prepare("SELECT id, remote_id, role, name FROM folders ORDER BY id");
    std::string text;
    while (rows.step()) {
      text += std::to_string(rows.column_int(0)) + " " + rows.column_text(1) + " " +
              rows.column_text(2) + " " + rows.column_text(3) + "\n";
    }
    return text;
  }
  SyncResult<FolderIds> list() {
    SyncContext ctx = context();
    return testing::run_to_end(sync_folder_list(ctx));
  }
};

TEST_F(FolderList, WritesFoldersKeepsVanishedOnesAndFollowsRenamesAndRoles) {
  provider_.folders = {
      {"INBOX", "Inbox", Role::Inbox}, {"Old", "Old", Role::Custom}, {"Bin", "Bin", Role::Custom}};
  auto first = list();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (FolderIds{{"Bin", 3}, {"INBOX", 1}, {"Old", 2}}));

  // "Old" is gone from the server, "Bin" became the trash and "Renamed" is listed twice.
  provider_.folders = {{"INBOX", "Inbox", Role::Inbox},
                       {"Bin", "Bin", Role::Trash},
                       {"Renamed", "First", Role::Custom},
                       {"Renamed", "Second", Role::Custom}};
  auto second = list();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (FolderIds{{"Bin", 3}, {"INBOX", 1}, {"Renamed", 4}}));
  EXPECT_EQ(folder_rows(),
            "1 INBOX inbox Inbox\n2 Old custom Old\n3 Bin trash Bin\n4 Renamed custom Second\n");
}

// An empty listing is a broken answer, not an account without folders: the stored folders stay
// and the round fails, rather than mail being stored without its folders.
TEST_F(FolderList, NoFoldersOrAFailedListingChangesNothing) {
  provider_.folders = {{"INBOX", "Inbox", Role::Inbox}};
  ASSERT_TRUE(list());
  provider_.folders.clear();
  EXPECT_EQ(list().error(), SyncError::other("The mail server didn't list any folders."));
  provider_.folder_failure = SyncError::needs_sign_in();
  EXPECT_EQ(list().error(), SyncError::needs_sign_in());
  EXPECT_EQ(folder_rows(), "1 INBOX inbox Inbox\n");
}

TEST_F(FolderList, AStoreFailureKeepsTheFoldersWrittenBeforeIt) {
  run_sql(
      "CREATE TRIGGER no_third BEFORE INSERT ON folders WHEN NEW.remote_id = 'C' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  provider_.folders = {{"A", "A", Role::Inbox}, {"B", "B", Role::Custom}, {"C", "C", Role::Custom}};
  EXPECT_THROW(list(), store::DbError);
  EXPECT_EQ(folder_rows(), "1 A inbox A\n2 B custom B\n");
}

}  // namespace
}  // namespace envelark::sync
