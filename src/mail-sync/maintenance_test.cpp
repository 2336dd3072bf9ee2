// The re-cleaning and link re-check passes over a scripted provider and a real store.
#include "mail-sync/maintenance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "mail-safety/facts.h"
#include "mail-safety/links.h"
#include "mail-safety/sanitise.h"
#include "mail-store/ingest.h"
#include "mail-store/lookups.h"
#include "mail-store/queue.h"
#include "mail-store/safety.h"
#include "mail-store/settings.h"
#include "mail-sync/test_support.h"

namespace envelark::sync {
namespace {

using Strings = std::vector<std::string>;
using Written = std::pair<std::string, std::optional<std::string>>;

// The four settings of account 1 are spelled out here, not built with the key functions, so a
// change to the stored spelling fails these tests. Under a changed key, a version or position
// saved earlier would no longer be found.
constexpr std::string_view kCleanedWith = "cleaned-with:1";
constexpr std::string_view kCleaningFrom = "cleaning-again-from:1";
constexpr std::string_view kLinksWith = "links-checked-with:1";
constexpr std::string_view kLinksFrom = "links-checking-from:1";

// Runs the passes against a real store and a provider whose answers the tests script. A test puts
// the same messages on both sides with add, sets a stored version or position, runs reclean or
// recheck to the end, and then compares the provider's recorded fetches, the ingested batches, the
// log of setting changes and the emitted events. Expected orders and positions are read from the
// store with separate queries, so that they don't depend on the paging under test.
class Maintenance : public testing::EngineTest {
 protected:
  // The log is needed because a finished pass deletes its position: the settings alone would show
  // no trace of the pages in between. Changes made before the triggers exist are not in it.
  Maintenance() {
    provider_.folders = {{"INBOX", "Inbox", store::Role::Inbox}};
    host_.wake_embedding = [this] { ++embedding_wakes_; };
    host_.wake_brand_logos = [this] { ++logo_wakes_; };
    // Every change to `settings`, in order, so that tests see each saved position (deleting a
    // missing key changes nothing and leaves no row).
    run_sql(R"sql(
      CREATE TABLE written (key TEXT, value TEXT);
      CREATE TRIGGER written_insert AFTER INSERT ON settings
        BEGIN INSERT INTO written VALUES (NEW.key, NEW.value); END;
      CREATE TRIGGER written_update AFTER UPDATE ON settings
        BEGIN INSERT INTO written VALUES (NEW.key, NEW.value); END;
      CREATE TRIGGER written_delete AFTER DELETE ON settings
        BEGIN INSERT INTO written VALUES (OLD.key, NULL); END;
    )sql");
  }

  // The remote id doubles as thread id, so messages with different ids never share a thread.
  // Without html the message counts as plain mail, which a pass that redoes only cleaned HTML
  // bodies skips.
  static store::NewMessage message(const std::string& remote_id, std::int64_t sent_at,
                                   std::optional<std::string> html) {
    store::NewMessage m;
    m.account_id = 1;
    m.remote_id = remote_id;
    m.thread_id = remote_id;
    m.from_email = "pat@sender.example";
    m.subject = "Subject of " + remote_id;
    m.text = "Body of " + remote_id;
    m.sanitised_html = std::move(html);
    m.sent_at = sent_at;
    return m;
  }

  // Stores the messages and lets the provider find each of them; returns their ids in order.
  std::vector<std::int64_t> add(const std::vector<store::NewMessage>& batch) {
    // One holding covers the storing and the id lookups, so callers must not hold the writer
    // themselves when they call this.
    auto writer = host_.writer->lock();
    store::store_message(*writer, batch);
    std::vector<std::int64_t> ids;
    for (const auto& m : batch) {
      store::IncomingMessage incoming;
      incoming.message = m;
      incoming.folders = {"INBOX"};
      provider_.messages[m.remote_id] = incoming;
      ids.push_back(*store::message_id_by_remote(*writer, 1, m.remote_id));
    }
    return ids;
  }
  // `count` messages, two to a second, alternately with and without HTML, oldest first.
  std::vector<std::int64_t> add_many(int count) {
    std::vector<store::NewMessage> batch;
    for (int i = 0; i < count; ++i) {
      // Odd numbers get HTML, and the halved number gives the pairs their second: m248 and m249
      // are both sent at 1124, and only the id orders them. Three digits keep the names in step
      // with the numbers up to m999.
      std::optional<std::string> html;
      if (i % 2) html = "<p>Hi</p>";
      batch.push_back(message(fmt::format("m{:03}", i), 1000 + i / 2, html));
    }
    return add(batch);
  }

  // None means that the key is absent, which differs from a stored empty text.
  std::optional<std::string> setting(std::string_view key) {
    auto writer = host_.writer->lock();
    return store::read_setting(*writer, key);
  }
  // None as the value deletes the key, as finish_pass does with a position.
  void set(std::string_view key, std::optional<std::string> value) {
    auto writer = host_.writer->lock();
    store::write_setting(*writer, key, value);
  }
  std::vector<Written> written() {
    auto writer = host_.writer->lock();
    // Nothing is deleted from this table, so rowid order is the order of the writes.
    auto select = writer->prepare("SELECT key, value FROM written ORDER BY rowid");
    std::vector<Written> rows;
    while (select.step()) rows.emplace_back(select.column_text(0), select.column_opt_text(1));
    return rows;
  }
  // "{sent_at}:{id}" of the message at this place in newest-first order.
  std::string position_at(int offset) {
    // The id breaks ties between messages of one second, as in the pass. The offset counts from
    // zero, so the position saved after 200 messages is position_at(199). Too large an offset
    // throws and fails the test, where an empty text would look like a malformed position.
    auto writer = host_.writer->lock();
    auto select = writer->prepare(
        "SELECT sent_at, id FROM messages ORDER BY sent_at DESC, id DESC LIMIT 1 OFFSET ?1");
    select.bind(1, std::int64_t{offset});
    if (!select.step()) throw std::runtime_error("no message there");
    return fmt::format("{}:{}", select.column_int(0), select.column_int(1));
  }
  Strings newest_first_remote_ids() {
    auto writer = host_.writer->lock();
    auto select = writer->prepare("SELECT remote_id FROM messages ORDER BY sent_at DESC, id DESC");
    Strings ids;
    while (select.step()) ids.push_back(select.column_text(0));
    return ids;
  }
  // Joins the calls in order, so a message lost or repeated at a page boundary shows up when
  // compared with the store's own order. Requests that failed are included, as the provider
  // records them too.
  Strings all_fetched() const {
    Strings all;
    for (const auto& call : provider_.fetched) all.insert(all.end(), call.begin(), call.end());
    return all;
  }
  std::vector<std::size_t> fetch_sizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& call : provider_.fetched) sizes.push_back(call.size());
    return sizes;
  }
  // Counts exact matches of name and payload, so an event for another account would not be
  // counted.
  long mail_changed() const {
    return std::count(events_.begin(), events_.end(), testing::Event{"mail-changed", "1"});
  }

  // The pass takes the context by reference and uses it across its suspensions, so the context is
  // a named local that lives until run_to_end has the result.
  SyncResult<bool> reclean() {
    SyncContext ctx = context();
    return testing::run_to_end(recleaning_pass(ctx));
  }
  SyncResult<void> recheck() {
    SyncContext ctx = context();
    return testing::run_to_end(link_recheck_pass(ctx));
  }

  // Both counters go up once for each announced change, since tell_mail_changed wakes the
  // background tasks right after it emits the event.
  int embedding_wakes_ = 0;
  int logo_wakes_ = 0;
};

// ---- re-cleaning ----

TEST(CleaningKeys, NameTheAccount) {
  // The id goes into the key as plain decimal, with its sign when negative.
  EXPECT_EQ(cleaned_with_key(42), "cleaned-with:42");
  EXPECT_EQ(links_checked_with_key(-7), "links-checked-with:-7");
}

// The stored text is first compared whole, then only by what follows its first dot. "2.3" gives 3,
// the same as the current version, so only HTML bodies are redone. "3.3.1" leaves "3.1", which is
// no whole number, and "2.-3" has a sign that an unsigned number refuses; both count as unreadable
// and redo everything.
TEST_F(Maintenance, TheStoredCleaningVersionDecidesWhatIsFetchedAgain) {
  ASSERT_EQ(safety::kCleaningVersion, "3.3") << "the cases below are written for 3.3";
  add({message("new", 300, "<p>a</p>"), message("plain", 200, std::nullopt),
       message("old", 100, "<p>b</p>")});
  const Strings all = {"new", "plain", "old"};
  const Strings html = {"new", "old"};
  const struct {
    std::optional<std::string> stored;
    std::optional<Strings> fetched;  // none: the pass has nothing to do
  } cases[] = {
      {"3.3", std::nullopt},
      // Only the HTML rules changed.
      {"2.3", html},
      {"9.+3", html},
      // Anything else redoes every message.
      {std::nullopt, all},
      {"3", all},
      {"3.2", all},
      {"3.0", all},
      {"3.3.1", all},
      {"3.", all},
      {"", all},
      {"2.-3", all},
      {"2. 3", all},
      {"2.3 ", all},
      {"2.4294967299", all},  // 2^32 + 3: too large, not 3
  };
  // The cases share one store and provider, and each run leaves the current version behind, so the
  // stored version and the provider's records are set afresh for every case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    set(kCleanedWith, c.stored);
    provider_.fetched.clear();
    provider_.folder_listings = 0;
    const auto done = reclean();
    ASSERT_TRUE(done);
    // False means that the stored version was current, which is different from a failed call.
    EXPECT_EQ(*done, c.fetched.has_value());
    if (c.fetched) {
      // All messages fit in one page, so exactly one call is expected, newest first.
      EXPECT_EQ(provider_.fetched, std::vector<Strings>{*c.fetched});
      EXPECT_EQ(provider_.folder_listings, 1);
    } else {
      EXPECT_TRUE(provider_.fetched.empty());
      // The version check comes before the folder listing, so an account that is up to date costs
      // no request.
      EXPECT_EQ(provider_.folder_listings, 0);
    }
    EXPECT_EQ(setting(kCleanedWith), safety::kCleaningVersion);
    EXPECT_EQ(setting(kCleaningFrom), std::nullopt);
  }
}

// The sizes are those of the fetch calls in order, and they add up to the number of messages.
struct PageCase {
  int messages;
  std::vector<std::size_t> fetches;
};

class RecleaningPages : public Maintenance, public ::testing::WithParamInterface<PageCase> {};

// Positions are saved after every page, the boundaries between pages lose and repeat nothing
// (two messages share each second), and a short page ends the pass without asking again.
TEST_P(RecleaningPages, PagesOf200NewestFirstWithTheirPositionsSaved) {
  const PageCase& c = GetParam();
  add_many(c.messages);
  const auto done = reclean();
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_EQ(fetch_sizes(), c.fetches);
  EXPECT_EQ(all_fetched(), newest_first_remote_ids());
  EXPECT_EQ(provider_.folder_listings, 1);

  // Rebuilds the whole log from the page sizes. For 450 messages the positions are those at
  // offsets 199, 399 and 449, then the position is deleted, and the version comes last. The order
  // matters: with the version stored first, a stop between the two writes would leave a position
  // behind that no later run clears.
  std::vector<Written> expected;
  int done_so_far = 0;
  for (std::size_t size : c.fetches) {
    done_so_far += static_cast<int>(size);
    expected.emplace_back(kCleaningFrom, position_at(done_so_far - 1));
  }
  // Without messages no position was ever saved, so deleting it logs nothing and the version is
  // the only write.
  if (!c.fetches.empty()) expected.emplace_back(kCleaningFrom, std::nullopt);
  expected.emplace_back(kCleanedWith, std::string(safety::kCleaningVersion));
  EXPECT_EQ(written(), expected);

  // Every page reaches the ingest separately but with the same folder ids, as the list is fetched
  // once before the first page.
  ASSERT_EQ(ingested_.size(), c.fetches.size());
  for (const auto& [folders, batch] : ingested_) EXPECT_EQ(folders, (FolderIds{{"INBOX", 1}}));
  EXPECT_EQ(mail_changed(), static_cast<long>(c.fetches.size()));
  EXPECT_EQ(embedding_wakes_, static_cast<int>(c.fetches.size()));
  EXPECT_EQ(logo_wakes_, static_cast<int>(c.fetches.size()));
}

// With 200 the only page is full, so the store is asked once more and its empty answer ends the
// pass without a fetch. With 201 the boundary splits a pair: the first page ends at m001 and m000
// has the same second, 1000, so it is found only because the position also holds the id.
INSTANTIATE_TEST_SUITE_P(Counts, RecleaningPages,
                         ::testing::Values(PageCase{450, {200, 200, 50}}, PageCase{200, {200}},
                                           PageCase{201, {200, 1}}, PageCase{0, {}}));

// The messages b and c share second 1000, so a position must be compared by both of its numbers.
// Resuming at c leaves b, which has the smaller id, and d, which is older. "-1:-1" is well formed
// and lies below every message here, so that pass finishes without fetching.
TEST_F(Maintenance, RecleaningGoesOnFromASavedPosition) {
  const auto ids = add({message("a", 1001, std::nullopt), message("b", 1000, std::nullopt),
                        message("c", 1000, std::nullopt), message("d", 999, std::nullopt)});
  const std::string c = std::to_string(ids[2]);
  const struct {
    std::string saved;
    Strings fetched;
  } cases[] = {
      // Below 1000, or at 1000 with a smaller id.
      {"1000:" + c, {"b", "d"}},
      {"+1000:+" + c, {"b", "d"}},
      {"-1:-1", {}},
      // Not two numbers at the first colon: from the newest again (c before b: same second,
      // greater id).
      {"1000", {"a", "c", "b", "d"}},
      {"", {"a", "c", "b", "d"}},
      {":", {"a", "c", "b", "d"}},
      {"1000:", {"a", "c", "b", "d"}},
      {":" + c, {"a", "c", "b", "d"}},
      {"1000:" + c + ":1", {"a", "c", "b", "d"}},
      {" 1000:" + c, {"a", "c", "b", "d"}},
      {"1000:99999999999999999999", {"a", "c", "b", "d"}},
      {"x:y", {"a", "c", "b", "d"}},
      {"+-1:-1", {"a", "c", "b", "d"}},
  };
  // Both keys are set for each case, because the run before stored the current version, with which
  // the next pass would return at once, and dropped the position.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.saved);
    set(kCleanedWith, std::nullopt);
    set(kCleaningFrom, t.saved);
    provider_.fetched.clear();
    // This checks only that the call succeeded; what the pass did shows in the fetches below.
    ASSERT_TRUE(reclean());
    EXPECT_EQ(all_fetched(), t.fetched);
    EXPECT_EQ(setting(kCleaningFrom), std::nullopt);
  }
}

// The first page is stored and its position saved; the second fails; the next run fetches only
// what the failed page and the rest hold, and after that the pass is done for good.
TEST_F(Maintenance, AFailedRecleaningPageKeepsTheProgressBeforeIt) {
  set(kCleanedWith, "3.1");
  // Gives a full page and a rest of 50. The stored "3.1" differs from "3.3" in its second number,
  // so plain messages are fetched again as well and the page sizes count all of them.
  add_many(250);
  // The outcomes are used up in call order: the first page succeeds, the second fails, and the
  // later run finds none left and succeeds.
  provider_.fetch_outcomes = {SyncResult<void>{},
                              std::unexpected(SyncError::other("the connection dropped"))};
  EXPECT_EQ(reclean().error(), SyncError::other("the connection dropped"));
  // The failed request is recorded with its 50 ids, but its messages never reached the ingest,
  // hence the single batch.
  EXPECT_EQ(fetch_sizes(), (std::vector<std::size_t>{200, 50}));
  EXPECT_EQ(ingested_.size(), 1u);
  // Offset 199 is the last message of the first page. The old version has to stay beside it, or
  // the next run would take the mail as done and never fetch the other 50.
  EXPECT_EQ(setting(kCleaningFrom), position_at(199));
  EXPECT_EQ(setting(kCleanedWith), "3.1");
  EXPECT_EQ(mail_changed(), 1);

  provider_.fetched.clear();
  const auto resumed = reclean();
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(*resumed);
  const Strings newest_first = newest_first_remote_ids();
  // The first 200 are skipped, so pages that were done are not paid for twice.
  EXPECT_EQ(all_fetched(), Strings(newest_first.begin() + 200, newest_first.end()));
  EXPECT_EQ(setting(kCleaningFrom), std::nullopt);
  EXPECT_EQ(setting(kCleanedWith), safety::kCleaningVersion);

  provider_.fetched.clear();
  provider_.folder_listings = 0;
  // Holds only for a successful result that contains false; an error would not compare equal.
  EXPECT_EQ(reclean(), false);
  EXPECT_TRUE(provider_.fetched.empty());
  EXPECT_EQ(provider_.folder_listings, 0);
}

TEST_F(Maintenance, AStoreFailureInTheIngestLeavesThePageToBeRedone) {
  // As with a failed fetch, the second page holds the last 50 messages, but here they arrive and
  // can't be stored.
  add_many(250);
  int batches = 0;
  // This context has its own ingest, which stores nothing and throws on its second batch. The
  // exception passes through the coroutine to the caller and is not turned into a SyncError.
  SyncContext ctx{host_, 1, provider_, [&](const FolderIds&, std::vector<store::IncomingMessage>) {
                    if (++batches == 2) throw store::DbError(13, "database or disk is full");
                  }};
  EXPECT_THROW(testing::run_to_end(recleaning_pass(ctx)), store::DbError);
  // A page's position is written only after its ingest has returned, so the throw leaves the
  // position of the page before.
  EXPECT_EQ(setting(kCleaningFrom), position_at(199));
  EXPECT_EQ(setting(kCleanedWith), std::nullopt);
}

TEST_F(Maintenance, AFolderListingFailureReadsNoMessages) {
  add_many(3);
  provider_.folder_failure = SyncError::needs_sign_in();
  EXPECT_EQ(reclean().error(), SyncError::needs_sign_in());
  EXPECT_TRUE(provider_.fetched.empty());
  // The listing comes before the first page, so its failure leaves neither a position nor a
  // version and the next run starts the same way.
  EXPECT_TRUE(written().empty());
}

// The server's copy is fetched only after local changes have reached it, or the stored message
// would show the change undone until the op ran.
TEST_F(Maintenance, DueOpsGoToTheServerBeforeEachPage) {
  add_many(250);
  {
    auto writer = host_.writer->lock();
    // m249 is the newest message and so in the first page; its change must be sent before anything
    // is fetched.
    store::enqueue_op(*writer, 1, store::SetRead{{"m249"}, true}, 0);
  }
  std::vector<std::size_t> fetches_before_apply;
  // Notes how many fetches had been made when an op reached the server.
  provider_.on_apply = [&](const store::MailOp&) {
    fetches_before_apply.push_back(provider_.fetched.size());
  };
  // While the first page is stored, this queues a change to m000, which is in the second page.
  // Later batches queue nothing. The callback can take the writer because the pass lets go of it
  // before it starts a fetch.
  SyncContext ctx{host_, 1, provider_, [&](const FolderIds&, std::vector<store::IncomingMessage>) {
                    if (provider_.fetched.size() > 1) return;
                    auto writer = host_.writer->lock();
                    store::enqueue_op(*writer, 1, store::SetFlagged{{"m000"}, true}, 0);
                  }};
  ASSERT_TRUE(testing::run_to_end(recleaning_pass(ctx)));
  // The first op went out before any fetch and the second after one, so the queue is replayed
  // before each page and not just at the start.
  EXPECT_EQ(fetches_before_apply, (std::vector<std::size_t>{0, 1}));
}

// Deleted on the server, say: the pass goes on past it and the stored copy stays.
TEST_F(Maintenance, AMessageTheServerNoLongerReturnsIsLeftAsItWas) {
  add({message("a", 300, std::nullopt), message("b", 200, std::nullopt),
       message("gone", 100, std::nullopt)});
  // The position is read beforehand and belongs to the message that is then removed from the
  // provider but not from the store.
  const std::string last = position_at(2);
  provider_.messages.erase("gone");
  ASSERT_EQ(reclean(), true);
  // The missing message is asked for once. As the position comes from the page and not from the
  // answer, the pass moves past it and does not request it again at the next run.
  EXPECT_EQ(provider_.fetched, (std::vector<Strings>{{"a", "b", "gone"}}));
  ASSERT_EQ(ingested_.size(), 1u);
  EXPECT_EQ(ingested_[0].second.size(), 2u);
  EXPECT_EQ(written().front(), (Written{kCleaningFrom, last}));
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE remote_id = 'gone'"), 1);
}

// ---- link re-check ----

class LinkRecheck : public Maintenance {
 protected:
  // The first link shows one host as its text and leads to another, which is what produces a
  // check; the second shows a plain word and names no host.
  static constexpr std::string_view kHtml =
      R"(<p><a href="https://login.bank.example/x" rel="noopener noreferrer">paypal.com</a>)"
      R"( <a href="https://news.example/" rel="noopener noreferrer">more</a></p>)";

  // The stored host doesn't occur in kHtml, so old and new links can't be confused. The sender
  // fields are there to show that a re-check leaves them alone.
  static safety::Facts old_facts() {
    safety::Facts facts;
    facts.from_email = "pat@sender.example";
    facts.reply_to = {"other@elsewhere.example"};
    facts.links.total = 9;
    facts.links.hosts = {"stale.example"};
    return facts;
  }
  // Messages with a safety row made from the old facts; `html` says which have a cleaned body.
  std::vector<std::int64_t> add_assessed(const std::vector<bool>& html) {
    std::vector<store::NewMessage> batch;
    for (std::size_t i = 0; i < html.size(); ++i) {
      std::optional<std::string> body;
      if (html[i]) body = std::string(kHtml);
      batch.push_back(message(fmt::format("m{:03}", i), 1000 + static_cast<int>(i), body));
    }
    // The ids rise in the order of the flags, which the paging by message id relies on below. The
    // writer is taken only after add has returned, since add holds it itself.
    const auto ids = add(batch);
    std::vector<store::FactsItem> items;
    for (auto id : ids) items.emplace_back(id, old_facts());
    auto writer = host_.writer->lock();
    // Assessed as settled, so a provisional mark seen later must come from the pass.
    store::assess_message(*writer, std::move(items), true);
    return ids;
  }
  // Resets the facts of all safety rows but not what was assessed from them, so a test that runs
  // the pass repeatedly can tell which rows the latest run changed.
  void make_facts_stale() {
    auto writer = host_.writer->lock();
    writer->prepare("UPDATE safety SET facts = ?1")
        .bind(1, *safety::write_facts_json(old_facts()))
        .run();
  }
  safety::Facts facts_of(std::int64_t id) {
    auto writer = host_.writer->lock();
    auto select = writer->prepare("SELECT facts FROM safety WHERE message_id = ?1");
    select.bind(1, id);
    if (!select.step()) throw std::runtime_error("no safety row");
    return safety::read_facts_json(select.column_text(0));
  }
  // Tells a change only against the old facts, so they must have been put back before the run in
  // question.
  bool rechecked(std::int64_t id) { return facts_of(id) != old_facts(); }
  // Only the links differ from the old facts; comparing whole facts therefore also proves that the
  // sender and reply addresses survived.
  static safety::Facts rechecked_facts() {
    safety::Facts facts = old_facts();
    facts.links = safety::extract_links(kHtml);
    return facts;
  }
};

TEST_F(LinkRecheck, TheLinksOfTheCleanedBodyReplaceTheStoredOnes) {
  ASSERT_EQ(safety::extract_links(kHtml).checks.size(), 1u);  // the fixture shows a mismatch
  const auto ids = add_assessed({true, false});
  ASSERT_TRUE(recheck());
  EXPECT_EQ(facts_of(ids[0]), rechecked_facts());
  EXPECT_EQ(facts_of(ids[1]), old_facts());  // no cleaned body: nothing to check
  // The checks column is made from the facts when a message is assessed, so a filled one shows
  // that the message was assessed anew and not just given new links.
  EXPECT_EQ(
      scalar(fmt::format("SELECT link_checks <> '[]' FROM safety WHERE message_id = {}", ids[0])),
      1);
  EXPECT_EQ(setting(kLinksWith), safety::kLinkCheckVersion);
  EXPECT_EQ(setting(kLinksFrom), std::nullopt);
  EXPECT_EQ(events_, (std::vector<testing::Event>{{"mail-changed", "1"}}));
  EXPECT_EQ(embedding_wakes_, 1);
  EXPECT_EQ(logo_wakes_, 1);
  // The pass works from the stored bodies and needs nothing from the server.
  EXPECT_TRUE(provider_.fetched.empty());
}

TEST_F(LinkRecheck, UnreadableFactsAreLeftAsTheyAreAndTheRestOfThePageIsChecked) {
  const auto ids = add_assessed({true, true});
  // The doubled braces are fmt's escape for one brace, so the stored text is a JSON object cut off
  // after its first key.
  run_sql(
      fmt::format("UPDATE safety SET facts = '{{\"from_email\": ' WHERE message_id = {}", ids[0]));
  ASSERT_TRUE(recheck());
  const auto untouched = fmt::format(
      "SELECT facts = '{{\"from_email\": ' AND link_checks = '[]' FROM safety WHERE message_id = "
      "{}",
      ids[0]);
  // The empty checks show that the row was not assessed either, although its body has the
  // mismatched link.
  EXPECT_EQ(scalar(untouched), 1);
  EXPECT_EQ(facts_of(ids[1]), rechecked_facts());
  EXPECT_EQ(setting(kLinksWith), safety::kLinkCheckVersion);
}

TEST_F(LinkRecheck, APageOfOnlyUnreadableFactsEndsThePassWithoutAChange) {
  const auto ids = add_assessed({true});
  // This is valid JSON but not an object, so it can't be read as facts.
  run_sql("UPDATE safety SET facts = '[1]'");
  ASSERT_TRUE(recheck());
  EXPECT_EQ(scalar(fmt::format("SELECT facts = '[1]' FROM safety WHERE message_id = {}", ids[0])),
            1);
  // The version is stored even though no row could be redone; otherwise the pass would go over the
  // same unreadable rows at each sync.
  EXPECT_EQ(setting(kLinksWith), safety::kLinkCheckVersion);
  EXPECT_EQ(setting(kLinksFrom), std::nullopt);
  EXPECT_TRUE(events_.empty());
}

// Unlike a cleaning version, this one is compared only as a whole text: "6.0" and " 6" are
// different versions from "6" and start the pass.
TEST_F(LinkRecheck, TheStoredVersionDecidesWhetherItRuns) {
  ASSERT_EQ(safety::kLinkCheckVersion, "6") << "the cases below are written for 6";
  const auto ids = add_assessed({true});
  const struct {
    std::optional<std::string> stored;
    bool runs;
  } cases[] = {{"6", false},  {std::nullopt, true}, {"5", true},
               {"6.0", true}, {" 6", true},         {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    // A case that runs replaces the facts, so they are made old again before the next one is
    // judged.
    make_facts_stale();
    set(kLinksWith, c.stored);
    events_.clear();
    ASSERT_TRUE(recheck());
    EXPECT_EQ(rechecked(ids[0]), c.runs);
    EXPECT_EQ(setting(kLinksWith), safety::kLinkCheckVersion);
    EXPECT_EQ(events_.empty(), !c.runs);
  }
}

TEST_F(LinkRecheck, WithoutCleanedBodiesItOnlyStoresTheVersion) {
  add_assessed({false, false});
  ASSERT_TRUE(recheck());
  // The first page is already empty, so no position is saved and deleting the absent key logs
  // nothing.
  EXPECT_EQ(written(), (std::vector<Written>{{std::string(kLinksWith), "6"}}));
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(embedding_wakes_ + logo_wakes_, 0);
}

// Only ids greater than the saved one are taken, so saving the second id leaves just the third
// message. "-5" is a valid number below all ids, while a malformed text counts as 0; both cover
// every message.
TEST_F(LinkRecheck, GoesOnAfterASavedMessageId) {
  const auto ids = add_assessed({true, true, true});
  const struct {
    std::string saved;
    std::vector<bool> rechecked;
  } cases[] = {
      {std::to_string(ids[1]), {false, false, true}},
      {"+" + std::to_string(ids[0]), {false, true, true}},
      {"-5", {true, true, true}},
      // Malformed: from the start.
      {"", {true, true, true}},
      {"abc", {true, true, true}},
      {std::to_string(ids[1]) + "x", {true, true, true}},
      {"+-" + std::to_string(ids[1]), {true, true, true}},
      {"99999999999999999999", {true, true, true}},
  };
  // Version, position and facts are all reset for each case, since the run before changed all
  // three.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    make_facts_stale();
    set(kLinksWith, std::nullopt);
    set(kLinksFrom, c.saved);
    ASSERT_TRUE(recheck());
    std::vector<bool> done;
    for (auto id : ids) done.push_back(rechecked(id));
    EXPECT_EQ(done, c.rechecked);
  }
}

// The application closed (here: the store failed) during the third page: the two pages before
// are kept and the next run starts after the second page's last message.
TEST_F(LinkRecheck, AnInterruptedPassResumesAfterTheLastPageDone) {
  // Pages of 100 put indexes 0 to 199 in the first two pages, 200 to 299 in the third and 300 to
  // 349 in the last.
  const auto ids = add_assessed(std::vector<bool>(350, true));
  make_facts_stale();
  // Index 220 lies inside the third page, so the failure comes after other rows of that page were
  // updated. The trigger is made after the facts are reset, as that update touches the same row.
  run_sql(
      fmt::format("CREATE TRIGGER fail_page AFTER UPDATE ON safety WHEN NEW.message_id = {} "
                  "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END",
                  ids[220]));
  EXPECT_THROW(recheck(), store::DbError);
  // The position is the last id of the second page, written under the same holding as that page's
  // assessments.
  EXPECT_EQ(setting(kLinksFrom), std::to_string(ids[199]));
  EXPECT_EQ(setting(kLinksWith), std::nullopt);
  EXPECT_TRUE(rechecked(ids[199]));
  EXPECT_FALSE(rechecked(ids[200]));  // the failed page is rolled back whole
  // The change is announced only after the last page, so a run that throws emits nothing even
  // though two pages were stored.
  EXPECT_TRUE(events_.empty());

  // Has to go before the facts are reset, or that update would fail on the same row.
  run_sql("DROP TRIGGER fail_page");
  make_facts_stale();
  ASSERT_TRUE(recheck());
  // All facts were made old again, so the first two pages still being old proves that the second
  // run did not touch them.
  EXPECT_FALSE(rechecked(ids[0]));
  EXPECT_FALSE(rechecked(ids[199]));
  EXPECT_TRUE(rechecked(ids[200]));
  EXPECT_TRUE(rechecked(ids[349]));
  EXPECT_EQ(setting(kLinksFrom), std::nullopt);
  EXPECT_EQ(setting(kLinksWith), "6");
  EXPECT_EQ(mail_changed(), 1);  // once for the two pages of this run
}

// Before the first sync has a resume point the sender history is incomplete, so the scores
// stay provisional and are made again later.
TEST_F(LinkRecheck, AssessmentsAreProvisionalUntilTheAccountHasASyncState) {
  // The row starts out settled, so the mark expected in the first case can only come from the new
  // assessment.
  const auto ids = add_assessed({true});
  const struct {
    std::optional<std::string> sync_state;
    std::int64_t provisional;
  } cases[] = {{std::nullopt, 1}, {"mark", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sync_state.value_or("(none)"));
    {
      auto writer = host_.writer->lock();
      // Any stored state counts as a finished first sync here; the pass looks only at whether
      // there is one, not at its text.
      store::set_sync_state(*writer, 1, c.sync_state);
    }
    set(kLinksWith, std::nullopt);
    ASSERT_TRUE(recheck());
    EXPECT_EQ(scalar(fmt::format("SELECT provisional FROM safety WHERE message_id = {}", ids[0])),
              c.provisional);
  }
}

}  // namespace
}  // namespace envelark::sync
