// Tests of drafts and masked addresses.
#include "mail-store/drafts.h"

#include <gtest/gtest.h>

#include "mail-store/test_support.h"

namespace envelark::store {
namespace {

// Tests saving drafts and listing masked addresses on a store where account 1 is added before each
// test. The drafts() helper runs its own SELECT through read_draft_row, so the draft test checks
// the upsert and the row reader without list_draft_rows. The masked-address test goes through the
// real save and list functions.
class Drafts : public testing::StoreTest {
 protected:
  void SetUp() override { add_account(1, "me@home.example"); }
  std::vector<DraftRow> drafts() {
    Statement s = db_.prepare(
        "SELECT id, account_id, subject, recipients, payload, updated_at FROM drafts "
        "ORDER BY updated_at DESC, id DESC");
    std::vector<DraftRow> rows;
    while (s.step()) rows.push_back(read_draft_row(s));
    return rows;
  }
};

TEST_F(Drafts, SavingWithoutAnIdCreatesAndWithItUpdates) {
  std::int64_t id = upsert_draft_row(db_, std::nullopt, 1, "Hi", "ann@x", "{\"v\":1}", 100);
  std::int64_t other = upsert_draft_row(db_, std::nullopt, 1, "Other", "", "{}", 50);
  EXPECT_NE(id, other);
  EXPECT_EQ(upsert_draft_row(db_, id, 1, "Hi again", "ann@x, bob@x", "{\"v\":2}", 200), id);
  // Two rows, not three: the third save rewrote the first draft, and its new time of 200 sorts it
  // ahead of the other's 50.
  EXPECT_EQ(drafts(), (std::vector<DraftRow>{{id, 1, "Hi again", "ann@x, bob@x", "{\"v\":2}", 200},
                                             {other, 1, "Other", "", "{}", 50}}));
}

TEST_F(Drafts, MaskedAddressesListNewestFirstWithoutDeletedOnes) {
  auto row = [](std::string id, std::string email, MaskedState state,
                std::optional<std::string> created) {
    return MaskedAddressRow{std::move(id),  std::move(email),   state,       "note",
                            "shop.example", std::move(created), std::nullopt};
  };
  save_masked_address(db_, 1,
                      row("1", "old@mask.example", MaskedState::Enabled, "2024-01-01T00:00:00Z"));
  save_masked_address(db_, 1,
                      row("2", "new@mask.example", MaskedState::Pending, "2024-06-01T00:00:00Z"));
  // The undated rows are saved with b before A, so that listing A first shows the order by address
  // and not by insertion.
  save_masked_address(db_, 1, row("3", "b@mask.example", MaskedState::Disabled, std::nullopt));
  save_masked_address(db_, 1, row("4", "A@mask.example", MaskedState::Enabled, std::nullopt));
  // This row has the newest date, so it would head the list if deleted rows were not filtered out.
  save_masked_address(db_, 1,
                      row("5", "gone@mask.example", MaskedState::Deleted, "2025-01-01T00:00:00Z"));
  save_masked_address(db_, 1,
                      row("1", "old@mask.example", MaskedState::Disabled, "2024-01-01T00:00:00Z"));
  // masked_state_name gives only the four known texts, so an unknown one has to be written by SQL.
  db_.execute_batch("UPDATE masked_addresses SET state = 'weird' WHERE remote_id = '2'");
  auto rows = list_masked_addresses(db_, 1);
  std::vector<std::pair<std::string, MaskedState>> seen;
  for (const auto& r : rows) seen.emplace_back(r.remote_id, r.state);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, MaskedState>>{
                      {"2", MaskedState::Disabled},  // an unknown state reads as disabled
                      {"1", MaskedState::Disabled},  // replaced, not duplicated
                      {"4", MaskedState::Enabled},   // undated ones last, by address
                      {"3", MaskedState::Disabled}}));
  // The pairs above cover only id and state; comparing a whole row shows that the note, the domain
  // and both absent dates survive being stored and read.
  EXPECT_EQ(rows[2], row("4", "A@mask.example", MaskedState::Enabled, std::nullopt));
  EXPECT_EQ(masked_state_name(MaskedState::Deleted), "deleted");
}

}  // namespace
}  // namespace envelark::store
