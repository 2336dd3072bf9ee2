// What the reader waits for, over a store of 100,000 generated messages in two accounts: one
// conversation page (a folder, and the inbox role across both accounts), one conversation's
// message detail and one three-word search, each as median and 99th percentile; then every
// reading command as the page calls it, through the dispatcher with its JSON answer (the body
// runs on the runtime's threads, the caller waits for the answer). The store's own figures run
// on the calling thread; pin the program to cores (taskset -c N,M) for figures to compare.
//
// The filled store is kept in the build tree and reused while the generator and the filling
// are unchanged (the file name carries their version); delete it to build it again.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/app_state.h"
#include "app/runtime.h"
#include "app/test_call.h"
#include "app/test_shell.h"
#include "corpus.h"
#include "mail-store/conversations.h"
#include "mail-store/ingest.h"
#include "mail-store/message_detail.h"
#include "mail-store/schema.h"
#include "mail-store/search.h"

namespace {

using namespace envelark;

// All the benchmarks read one filled store, which opened_store() opens on first use and builds
// when its file is missing. Each one chooses its inputs before the timing starts (list positions,
// conversation ids, queries or JSON arguments) and passes time_each a call that takes an input's
// index and returns a count. The store benchmarks share opened_store()'s reader connection, while
// the command benchmarks go through CommandWorld, which has its own connections to the same file.
// The random choices use fixed seeds, so an unchanged store gives the same inputs in the same
// order on every run.
constexpr std::size_t kMessagesPerAccount = 50'000;
// The name is all that ties the file to its content: opened_store() reuses any file that bears it.
// After a change to fill() or the corpus generator, the old store goes on being measured until the
// version here changes too.
constexpr const char* kStoreName = "reader-store-100k-v1.db";
// Must stay the id that fill() gives the first account's inbox. The SQL that picks the positions
// writes the same id as a literal 1.
constexpr std::int64_t kInbox1 = 1;

std::filesystem::path store_file() {
  return std::filesystem::path(ENVELARK_BENCH_CACHE) / kStoreName;
}

// Two accounts of generated mail, then what ingest alone does not write: a verdict for every
// message (mostly clean, some caution and danger, senders of automated mail proven), logos for
// the brand domains (half checked logos, half favicons) and a few masked addresses.
void fill(const std::filesystem::path& file) {
  store::StoreConnections store = store::open_store(file);
  store::Connection& db = store.writer;
  // Folders 1 to 4 belong to account 1 and folders 5 to 8 to account 2. The corpus shapes below
  // and the inbox ids 1 and 5 in the benchmarks' SQL rely on this numbering.
  db.execute_batch(
      "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) VALUES "
      "(1, 'Home', 'me@home.example', 'imap', 'home', 245, 0.14),"
      "(2, 'Work', 'me@work.example', 'imap', 'work', 145, 0.14);"
      "INSERT INTO folders (id, account_id, remote_id, role, name) VALUES "
      "(1, 1, 'INBOX', 'inbox', 'Inbox'), (2, 1, 'Archive', 'archive', 'Archive'),"
      "(3, 1, 'Sent', 'sent', 'Sent'), (4, 1, 'Receipts', 'custom', 'Receipts'),"
      "(5, 2, 'INBOX', 'inbox', 'Inbox'), (6, 2, 'Archive', 'archive', 'Archive'),"
      "(7, 2, 'Sent', 'sent', 'Sent'), (8, 2, 'Travel', 'custom', 'Travel')");
  const std::pair<std::int64_t, const char*> accounts[] = {{1, "me@home.example"},
                                                           {2, "me@work.example"}};
  for (const auto& [account, address] : accounts) {
    bench::CorpusShape shape;
    shape.messages = kMessagesPerAccount;
    shape.account_id = account;
    shape.folder_ids = account == 1 ? std::vector<std::int64_t>{1, 2, 3, 4}
                                    : std::vector<std::int64_t>{5, 6, 7, 8};
    // The seeds become 20240602 and 20240603: the accounts get different mail, and each gets the
    // same mail whenever the store is built again.
    shape.seed = 20240601 + static_cast<std::uint64_t>(account);
    // Declared inside the loop, so that only one account's 50,000 messages are in memory at a
    // time.
    auto corpus = bench::make_corpus(shape, address);
    std::span<const store::NewMessage> all(corpus);
    for (std::size_t at = 0; at < all.size(); at += 500)
      store::store_message(db, all.subspan(at, std::min<std::size_t>(500, all.size() - at)));
  }
  // CASE takes its first match: message 140 divides by both 20 and 7, so it is 'danger', yet it
  // still gets the reason text. passed_auth repeats the condition behind 'proven'; change both
  // together. DISTINCT leaves one logo row per domain because the kind depends on the address
  // length being odd or even, and "news@" (5) and "no-reply@" (9) are both odd: at shop.example
  // they give 17 and 21, both 'favicon'. The checkpoint must follow the COMMIT, as SQLite can't
  // run one inside a write transaction.
  db.execute_batch(
      "BEGIN;"
      "INSERT INTO safety (message_id, score, tier, reasons, sender, facts, link_checks, "
      "passed_auth) "
      "SELECT id, id % 40, CASE WHEN id % 20 = 0 THEN 'danger' WHEN id % 7 = 0 THEN 'caution' "
      "ELSE 'clean' END, "
      "CASE WHEN id % 7 = 0 THEN '[\"The sender''s address is new to you\"]' ELSE '[]' END, "
      "from_email, "
      "'{\"from_name\":' || json_quote(from_name) || ',\"from_email\":' || json_quote(from_email) "
      "|| ',\"auth\":{\"outcome\":\"' || CASE WHEN from_email LIKE 'news@%' OR from_email LIKE "
      "'no-reply@%' OR id % 3 = 0 THEN 'proven' ELSE 'unknown' END || '\",\"passed\":[' || "
      "json_quote(substr(from_email, instr(from_email, '@') + 1)) || ']},"
      "\"links\":{\"total\":4,\"hosts\":[\"example.com\",\"cdn.example.net\"]}}', "
      "CASE WHEN id % 20 = 0 THEN '[{\"url\":\"https://login.example.net/x\",\"shown\":"
      "\"bank.example\",\"host\":\"login.example.net\"}]' ELSE '[]' END, "
      "from_email LIKE 'news@%' OR from_email LIKE 'no-reply@%' OR id % 3 = 0 "
      "FROM messages;"
      "INSERT INTO sender_logos (domain, image, updated_at, kind) "
      "SELECT DISTINCT lower(substr(from_email, instr(from_email, '@') + 1)), zeroblob(2048), 1, "
      "CASE WHEN length(from_email) % 2 = 0 THEN 'bimi' ELSE 'favicon' END FROM messages "
      "WHERE from_email LIKE 'news@%' OR from_email LIKE 'no-reply@%';"
      "INSERT INTO masked_addresses (account_id, remote_id, email, state, description, "
      "for_domain) VALUES (1, 'm1', 'shop.x1@relay.example', 'enabled', 'Shopping', "
      "'shop.example'), (2, 'm2', 'news.x2@relay.example', 'enabled', '', 'news.example');"
      "COMMIT;"
      "ANALYZE;"
      "PRAGMA wal_checkpoint(TRUNCATE)");
  // Both connections must be closed before opened_store() renames the file: the rename moves only
  // the main file, not a log beside it.
  store::close_connection(store.reader);
  store::close_connection(store.writer);
}

// The static's initialiser runs once, on the first call, and later calls return the same two
// connections. That first call may take as long as the whole filling, so callers make it before
// they start timing.
store::StoreConnections& opened_store() {
  static store::StoreConnections store = [] {
    auto file = store_file();
    if (!std::filesystem::exists(file)) {
      std::filesystem::create_directories(file.parent_path());
      // The store is filled under another name and renamed only when complete, so an interrupted
      // run can't leave a half-filled file that the exists() check above would accept. Its
      // leftovers are removed here before filling starts again.
      auto partial = file;
      partial += ".partial";
      std::filesystem::remove(partial);
      std::filesystem::remove(partial.string() + "-wal");
      std::filesystem::remove(partial.string() + "-shm");
      auto start = std::chrono::steady_clock::now();
      fill(partial);
      std::filesystem::rename(partial, file);
      std::printf("filled %s in %.0f s\n", file.c_str(),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return store::open_store(file);
  }();
  return store;
}

// Reads the first column of each row; a query without rows gives an empty vector, which time_each
// can't take as its inputs.
std::vector<std::int64_t> int_column(store::Connection& db, const std::string& sql) {
  store::Statement select = db.prepare(sql);
  std::vector<std::int64_t> values;
  while (select.step()) values.push_back(select.column_int(0));
  return values;
}

// Times each iteration's call on its own and reports the median and 99th percentile.
template <class Call>
void time_each(benchmark::State& state, const char* name, std::size_t inputs, Call call) {
  // Needs at least one input, for the remainder below, and at least one iteration, for the
  // percentiles. The space is reserved up front so that the vector doesn't grow inside the
  // benchmark loop.
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  std::size_t n = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // Goes round the inputs in order: 2,000 iterations over 1,000 conversations read each one
    // twice, so the second half may find its pages already cached.
    rows += call(n++ % inputs);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(micros.begin(), micros.end());
  // Takes the sample at or just below the wanted rank, without interpolating. With 2,000 samples
  // the median is index 999 and the 99th percentile index 1979; with 20 samples the latter is
  // index 18, the second slowest.
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["rows_per_call"] = static_cast<double>(rows) / static_cast<double>(micros.size());
  std::printf("%-24s median %8.1f us   p99 %8.1f us   (%zu calls, %.1f rows each)\n", name, at(0.5),
              at(0.99), micros.size(),
              static_cast<double>(rows) / static_cast<double>(micros.size()));
}

// Positions to page from: the first page and pages that start at random depths of the list.
std::vector<std::optional<store::ListPosition>> positions(store::Connection& db,
                                                          const std::string& sql) {
  // The query must select the time first and the conversation id second, and return at least one
  // row, because the draw's upper bound is all.size() - 1.
  store::Statement select = db.prepare(sql);
  std::vector<store::ListPosition> all;
  while (select.step()) all.push_back({select.column_int(0), select.column_int(1)});
  std::mt19937_64 random(7);
  // The empty position stands for the first page. With the 499 draws after it, which may repeat a
  // position, there are 500 inputs.
  std::vector<std::optional<store::ListPosition>> picked{std::nullopt};
  for (int i = 0; i < 499; ++i)
    picked.emplace_back(all[std::uniform_int_distribution<std::size_t>(0, all.size() - 1)(random)]);
  return picked;
}

// position_sql has to describe the same list as view; nothing checks that they agree. The
// positions are read before time_each starts, so scanning the whole list isn't part of any sample.
void page_benchmark(benchmark::State& state, const char* name, store::View view,
                    const std::string& position_sql) {
  store::Connection& db = opened_store().reader;
  auto starts = positions(db, position_sql);
  time_each(state, name, starts.size(), [&](std::size_t i) {
    auto rows = store::list_conversations_page(db, store::ListRequest{view, false, starts[i], 100});
    benchmark::DoNotOptimize(rows.data());
    return rows.size();
  });
}

void BM_FolderPage(benchmark::State& state) {
  page_benchmark(state, "folder page", store::FolderView{kInbox1},
                 "SELECT last_at, conversation_id FROM conversation_folders WHERE folder_id = 1");
}

// Folders 1 and 5 are the two inboxes that fill() creates. An inbox added there has to be added to
// this list and to the one in BM_CommandRolePage.
void BM_RolePage(benchmark::State& state) {
  page_benchmark(state, "role page (2 inboxes)", store::RoleView{store::Role::Inbox},
                 "SELECT last_at, conversation_id FROM conversation_folders WHERE folder_id IN "
                 "(1, 5)");
}

// The count returned is the number of details read, so rows_per_call shows how long the
// conversations were on average.
void detail_benchmark(benchmark::State& state, const char* name,
                      std::vector<std::int64_t> conversations) {
  store::Connection& db = opened_store().reader;
  time_each(state, name, conversations.size(), [&](std::size_t i) {
    auto details = store::read_conversation(db, conversations[i]);
    benchmark::DoNotOptimize(details.data());
    return details.size();
  });
}

// Conversations picked at random: most hold one or two messages, as in a real mailbox.
void BM_MessageDetail(benchmark::State& state) {
  // The seed, the query and the count are those of BM_CommandConversation, so both read the same
  // conversations in the same order and their times can be set side by side.
  auto all = int_column(opened_store().reader, "SELECT id FROM conversations");
  std::mt19937_64 random(11);
  std::shuffle(all.begin(), all.end(), random);
  // The store must hold at least 1,000 conversations: resize would fill up a shorter list with id
  // 0.
  all.resize(1000);
  detail_benchmark(state, "message detail", std::move(all));
}

// The 100 longest conversations.
void BM_MessageDetailLongThreads(benchmark::State& state) {
  // 200 iterations over 100 conversations read each of them twice.
  detail_benchmark(
      state, "message detail, long",
      int_column(opened_store().reader,
                 "SELECT id FROM conversations ORDER BY message_count DESC LIMIT 100"));
}

// The search box's statement over the full-text index: the newest 800 matching messages,
// grouped into their conversations, newest match first.
void BM_ThreeWordSearch(benchmark::State& state) {
  store::Connection& db = opened_store().reader;
  const char* queries[] = {
      "project update meeting",  "invoice payment details", "release version feedback",
      "travel flight hotel",     "please review attached",  "team schedule next",
      "customer support ticket", "security password code",  "budget quarter report",
      "order shipping delivery",
  };
  // The inner LIMIT cuts the matches before the joins, so a common word can't make the grouping
  // grow without bound. A conversation ranks by its highest matching key: with keys 90 and 70 in
  // one and 80 in another, the first comes first. The selected columns must stay those of
  // conversation_columns(), since read_conversation_row decodes them below.
  const std::string sql =
      "WITH hits AS (SELECT rowid AS key FROM messages_fts WHERE messages_fts MATCH ?1 "
      "ORDER BY rowid DESC LIMIT ?2) SELECT " +
      store::conversation_columns() +
      " FROM hits JOIN messages m ON m.search_key = hits.key "
      "JOIN conversations c ON c.id = m.conversation_id WHERE 1 "
      "GROUP BY c.id ORDER BY MAX(hits.key) DESC LIMIT ?3";
  time_each(state, "three-word search", std::size(queries), [&](std::size_t i) {
    // Parsing the typed text is inside the timed call, so it counts as part of a search.
    store::SearchQuery query = store::parse_search_query(queries[i]);
    store::Statement select = db.cached(sql);
    select.bind_all(query.match, std::int64_t{800}, std::int64_t{100});
    std::size_t rows = 0;
    while (select.step()) {
      // Each row is decoded and not just stepped over, so that the cost of building the result is
      // measured too.
      benchmark::DoNotOptimize(store::read_conversation_row(select));
      ++rows;
    }
    return rows;
  });
}

// The application around the benchmark store: the dispatcher, the runtime and the store's two
// connections (opened again on the same file) as its state.
struct CommandWorld {
  // Members are initialised in the order they are declared, and the application's initialiser uses
  // the shell and the runtime, so both must stay above it.
  app::FakeShell shell;
  app::Runtime runtime{2, 1};
  app::App application{app::build_app_context(), shell, runtime};
  CommandWorld() {
    // Called for its effect: it makes sure the filled store exists. Without it, open_store below
    // could create an empty store under the final name, and later runs would take that for the
    // finished one.
    opened_store();
    // A data directory whose mail.db is the benchmark store, for the commands that open the
    // file themselves (storage use).
    const std::filesystem::path data = store_file().parent_path() / "reader-commands-data";
    std::filesystem::create_directories(data);
    std::error_code ignored;
    // Takes away the link of an earlier run, not the store it points to. create_symlink would
    // throw if the name were still there.
    std::filesystem::remove(data / "mail.db", ignored);
    std::filesystem::create_symlink(store_file(), data / "mail.db");
    // A second pair of connections beside opened_store()'s, handed over to the AppState, which has
    // to be in place before the first command is called.
    store::StoreConnections store = store::open_store(store_file());
    application.states().place(
        std::make_shared<app::AppState>(std::move(store.writer), std::move(store.reader), data));
  }
};

// Built by the first command benchmark, so a run filtered to the store benchmarks never starts the
// runtime. Its constructor completes opened_store()'s static first, so at exit the world is
// destroyed before those connections.
CommandWorld& command_world() {
  static CommandWorld world;
  return world;
}

// Times each call of `command` with the i-th arguments; a failed call stops the benchmark. Its
// "rows" are the answer's bytes.
void command_benchmark(benchmark::State& state, const char* name, const char* command,
                       const std::vector<std::string>& arguments) {
  // Fetched before time_each, so that building the application doesn't fall into the first sample.
  CommandWorld& world = command_world();
  time_each(state, name, arguments.size(), [&](std::size_t i) -> std::size_t {
    app::Answer answer = app::testing::call_command(world.application, command, arguments[i]);
    if (!answer.ok) {
      state.SkipWithError(answer.text.c_str());
      return 0;
    }
    benchmark::DoNotOptimize(answer.text.data());
    return answer.text.size();
  });
}

// Page requests: the first page and pages from random depths, as JSON arguments.
std::vector<std::string> page_arguments(const std::string& view, const std::string& position_sql) {
  std::vector<std::string> arguments;
  for (const auto& at : positions(opened_store().reader, position_sql)) {
    // A position becomes a pair of time and id, such as [1700000000,42]; the empty one becomes
    // null, which asks for the first page.
    std::string before =
        at ? "[" + std::to_string(at->last_at) + "," + std::to_string(at->id) + "]" : "null";
    // The view is pasted in as it stands, so it has to be complete JSON already.
    arguments.push_back(R"({"view":)" + view + R"(,"unreadOnly":false,"before":)" + before + "}");
  }
  return arguments;
}

// Uses the same query and seed as BM_FolderPage and so the same 500 positions. The difference
// between the two shows what the command path adds to the page itself.
void BM_CommandFolderPage(benchmark::State& state) {
  command_benchmark(state, "list_conversations folder", "list_conversations",
                    page_arguments(R"({"kind":"folder","id":1})",
                                   "SELECT last_at, conversation_id FROM conversation_folders "
                                   "WHERE folder_id = 1"));
}

void BM_CommandRolePage(benchmark::State& state) {
  command_benchmark(state, "list_conversations role", "list_conversations",
                    page_arguments(R"({"kind":"role","role":"inbox"})",
                                   "SELECT last_at, conversation_id FROM conversation_folders "
                                   "WHERE folder_id IN (1, 5)"));
}

// Its positions come from the conversations table, as this list spans folders. The corpus must
// hold at least one flagged conversation.
void BM_CommandFlaggedPage(benchmark::State& state) {
  command_benchmark(state, "list_conversations flagged", "list_conversations",
                    page_arguments(R"({"kind":"flagged"})",
                                   "SELECT last_at, id FROM conversations WHERE flagged = 1"));
}

void BM_CommandConversation(benchmark::State& state) {
  auto all = int_column(opened_store().reader, "SELECT id FROM conversations");
  std::mt19937_64 random(11);
  std::shuffle(all.begin(), all.end(), random);
  all.resize(1000);
  std::vector<std::string> arguments;
  for (std::int64_t id : all) arguments.push_back(R"({"id":)" + std::to_string(id) + "}");
  command_benchmark(state, "get_conversation", "get_conversation", arguments);
}

// Alternates between the two accounts, 500 calls each.
void BM_CommandFolders(benchmark::State& state) {
  command_benchmark(state, "list_folders", "list_folders",
                    {R"({"accountId":1})", R"({"accountId":2})"});
}

void BM_CommandSearch(benchmark::State& state) {
  // The same ten queries as in BM_ThreeWordSearch; keep the lists alike so that the two can be
  // compared. They go into the JSON unescaped, so they can't contain quotes or backslashes.
  std::vector<std::string> arguments;
  for (const char* query :
       {"project update meeting", "invoice payment details", "release version feedback",
        "travel flight hotel", "please review attached", "team schedule next",
        "customer support ticket", "security password code", "budget quarter report",
        "order shipping delivery"})
    arguments.push_back(R"({"query":")" + std::string(query) + R"("})");
  command_benchmark(state, "search three words", "search", arguments);
}

// The three queries take turns, 100 calls each, and share one median. A change that slows only one
// of them may show in the 99th percentile alone.
void BM_CommandSearchFilters(benchmark::State& state) {
  command_benchmark(state, "search operators", "search",
                    {R"({"query":"is:unread"})", R"({"query":"has:attachment is:unread"})",
                     R"({"query":"from:ann budget is:unread"})"});
}

// Typed beginnings of one to three letters, each sent 100 times and for account 1 only.
void BM_CommandSuggestions(benchmark::State& state) {
  std::vector<std::string> arguments;
  for (const char* typed : {"a", "an", "ann", "bo", "ch", "da", "eva", "gr", "ki", "zo"})
    arguments.push_back(R"({"query":")" + std::string(typed) + R"(","accountId":1})");
  command_benchmark(state, "suggest_people", "suggest_people", arguments);
}

// Reads the mail.db link that CommandWorld places in its data directory. It takes no arguments, so
// each call repeats the same input.
void BM_CommandStorageUse(benchmark::State& state) {
  command_benchmark(state, "storage_use", "storage_use", {"{}"});
}

// The fixed counts also set how many samples the percentiles rest on. Here 2,000 calls go four
// times round the 500 positions; a count below the number of inputs would leave some of them
// unread.
BENCHMARK(BM_FolderPage)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RolePage)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageDetail)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageDetailLongThreads)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThreeWordSearch)->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandFolderPage)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandRolePage)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandFlaggedPage)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandConversation)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandFolders)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandSearch)->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandSearchFilters)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandSuggestions)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandStorageUse)->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
