// Tests of the sync log's lines and rotation, and of recording a status.
#include "mail-sync/status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mail-store/test_support.h"
#include "mail-sync/host.h"

namespace envelark::sync {
namespace {

using Kind = SyncStatus::Kind;

// One row of the LogLine table. The name becomes part of the test's own name, so it has to be
// unique in the table and made of letters and digits.
struct LineCase {
  const char* name;
  std::int64_t account_id;
  SyncStatus status;
  std::string expected;  // the line after "1700000000 account "
};

// GoogleTest finds this by argument-dependent lookup and names a failing case with it; without it
// the struct would be printed as raw bytes.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class LogLine : public ::testing::TestWithParam<LineCase> {};

// The time is passed in rather than read from the clock, so the whole line can be compared, its
// line feed included.
TEST_P(LogLine, IsExact) {
  const LineCase& c = GetParam();
  EXPECT_EQ(sync_log_line(1'700'000'000, c.account_id, c.status),
            "1700000000 account " + c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogLine,
    ::testing::Values(
        LineCase{"Syncing", 3, {}, "3: Syncing\n"},
        LineCase{"UpToDate", 3, {Kind::UpToDate, {}}, "3: UpToDate\n"},
        LineCase{"SignInNeeded", 12, {Kind::SignInNeeded, {}}, "12: SignInNeeded\n"},
        LineCase{"NegativeId", -4, {Kind::UpToDate, {}}, "-4: UpToDate\n"},
        LineCase{"EmptyReason", 3, SyncStatus::offline(""), "3: Offline(\"\")\n"},
        LineCase{"QuoteAndLineBreakStayOnOneLine", 3,
                 SyncStatus::offline("Server said \"bye\"\r\nand closed"),
                 "3: Offline(\"Server said \\\"bye\\\"\\r\\nand closed\")\n"},
        LineCase{"BackslashTabAndNul", 3, SyncStatus::offline(std::string("a\\b\tc\0d", 7)),
                 "3: Offline(\"a\\\\b\\tc\\0d\")\n"},
        LineCase{"ControlCharacters", 3, SyncStatus::offline("bell\a del\x7f c1\u0085 esc\x1b"),
                 "3: Offline(\"bell\\u{7} del\\u{7f} c1\\u{85} esc\\u{1b}\")\n"},
        LineCase{"CombiningMarks", 3, SyncStatus::offline("e\u0301 \u0e31 \u0903 \u20dd"),
                 "3: Offline(\"e\\u{301} \\u{e31} \\u{903} \\u{20dd}\")\n"},
        LineCase{"FormatAndDirectionCharacters", 3, SyncStatus::offline("a\u200bb\u202ec\ufeff"),
                 "3: Offline(\"a\\u{200b}b\\u{202e}c\\u{feff}\")\n"},
        LineCase{"SeparatorsButThePlainSpace", 3, SyncStatus::offline("a b\u00a0c\u2028d\u2029e"),
                 "3: Offline(\"a b\\u{a0}c\\u{2028}d\\u{2029}e\")\n"},
        LineCase{"PrivateUseAndUnassigned", 3, SyncStatus::offline("\ue000\U0010fffd\u0378"),
                 "3: Offline(\"\\u{e000}\\u{10fffd}\\u{378}\")\n"},
        LineCase{"NonAsciiLettersAsTheyAre", 3,
                 SyncStatus::offline("Zürich, Ελλάδα, 東京 \U0001f600 \ufffd"),
                 "3: Offline(\"Zürich, Ελλάδα, 東京 \U0001f600 \ufffd\")\n"},
        LineCase{"InvalidUtf8IsEscapedNeverRaw", 3,
                 SyncStatus::offline("a\xff"
                                     "b\xe2\x82"
                                     "c\xc0\xaf"
                                     "d\xed\xa0\x80"),
                 "3: Offline(\"a\\u{fffd}b\\u{fffd}\\u{fffd}c\\u{fffd}\\u{fffd}d"
                 "\\u{fffd}\\u{fffd}\\u{fffd}\")\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the sign-in failure maps to none; every other kind tried here must come back with its code
// and detail, even when the detail is empty.
TEST(OfflineReason, PerKind) {
  EXPECT_EQ(offline_reason(SyncError::needs_sign_in()), std::nullopt);
  EXPECT_EQ(offline_reason(SyncError::reset()), Failure(FailureCode::Reset, ""));
  EXPECT_EQ(offline_reason(SyncError::refused("Mailbox is read-only")),
            Failure(FailureCode::Refused, "Mailbox is read-only"));
  const auto timed_out = SyncError::of(FailureCode::TimedOut, "the mail server stopped answering")
                             .at_host("imap.example.com");
  // The argument is const and so is copied into the by-value parameter; the host set on it has to
  // survive that copy and the move out of it.
  const auto kept = offline_reason(timed_out);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->code(), FailureCode::TimedOut);
  EXPECT_EQ(kept->host(), "imap.example.com");
  EXPECT_EQ(offline_reason(SyncError::other("")), Failure(FailureCode::Other, ""));
}

// The code, the protocol's code and the server follow the detail, so that the log says what
// the title bar was told.
TEST(SyncLogLine, OfflineNamesCodeAndHost) {
  Failure failure(FailureCode::QuotaFull, "Mailbox is full", "OVERQUOTA");
  failure.at_host("imap.example.com");
  // QuotaFull stands unquoted because it comes from the fixed code names, while the detail, the
  // protocol code and the host are quoted and escaped. With FailureCode::Other, as in the table
  // above, no code name is written.
  EXPECT_EQ(sync_log_line(7, 2, SyncStatus::offline(failure)),
            "7 account 2: Offline(\"Mailbox is full\" QuotaFull \"OVERQUOTA\" at "
            "\"imap.example.com\")\n");
}

// Binary mode keeps line feeds as they were written. A file that can't be opened reads as an empty
// string, so a missing log shows up as a mismatch.
std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// full size is on disk before a status is recorded.
void write_bytes(const std::filesystem::path& file, std::size_t size, char fill) {
  std::ofstream(file, std::ios::binary) << std::string(size, fill);
}

// Gives record_sync_status a host whose log lies in a temporary directory and whose events are
// collected in order, so that each of its three effects can be checked by itself.
class Record : public ::testing::Test {
 protected:
  Record() {
    host_.sync_log = log_;
    host_.emit = [this](std::string_view event, std::string_view payload) {
      events_.emplace_back(event, payload);
    };
  }

  // Copies the status out while the map is locked; none means that nothing was ever recorded for
  // the account.
  std::optional<SyncStatus> stored(std::int64_t account_id) {
    auto statuses = host_.sync_statuses.lock();
    auto found = statuses->find(account_id);
    if (found == statuses->end()) return std::nullopt;
    return found->second;
  }

  // The order of these members matters: both paths are built from dir_, and host_, whose callback
  // appends to events_, is destroyed before it.
  store::testing::TempDir dir_;
  std::filesystem::path log_ = dir_ / "sync.log";
  std::filesystem::path old_log_ = dir_ / "sync.old.log";
  std::vector<std::pair<std::string, std::string>> events_;
  SyncHost host_;
};

TEST_F(Record, SameStatusTwiceWritesTwoLinesAndRaisesTwoEvents) {
  // The time written can't be foreseen, so it is bracketed by readings of the same clock before
  // and after both calls.
  const std::uint64_t before = now_unix_seconds();
  record_sync_status(host_, 3, SyncStatus::offline("Server said \"bye\"\n"));
  record_sync_status(host_, 3, SyncStatus::offline("Server said \"bye\"\n"));
  const std::uint64_t after = now_unix_seconds();

  const std::string log = read_all(log_);
  // In this raw string `\\n` matches the backslash and letter of the escaped reason, and the final
  // `\n` the real line feed.
  const std::regex line(R"((\d+) account 3: Offline\("Server said \\"bye\\"\\n"\)\n)");
  std::smatch first;
  ASSERT_TRUE(std::regex_search(log, first, line)) << log;
  // A first match at 0, and a remainder that matches as a whole, prove that the log holds two
  // lines and nothing else.
  EXPECT_EQ(first.position(0), 0);
  const std::string rest = first.suffix();
  EXPECT_TRUE(std::regex_match(rest, line)) << log;
  const std::uint64_t time = std::stoull(first[1]);
  EXPECT_GE(time, before);
  EXPECT_LE(time, after);

  using Event = std::pair<std::string, std::string>;
  EXPECT_EQ(events_, (std::vector<Event>{{"sync-status", "3"}, {"sync-status", "3"}}));
  // The map keeps the reason as given, with its real line feed: escaping is for the log alone.
  EXPECT_EQ(stored(3), SyncStatus::offline("Server said \"bye\"\n"));
}

TEST_F(Record, LaterStatusReplacesTheEarlierAndLeavesOtherAccounts) {
  record_sync_status(host_, 1, {Kind::Syncing, {}});
  record_sync_status(host_, 2, SyncStatus::offline("No network"));
  record_sync_status(host_, 1, {Kind::UpToDate, {}});
  EXPECT_EQ(stored(1), (SyncStatus{Kind::UpToDate, {}}));
  EXPECT_EQ(stored(2), SyncStatus::offline("No network"));
  EXPECT_EQ(stored(5), std::nullopt);
}

// The limit is 1,048,576 bytes and only a log above it is moved. The size that counts is the one
// before the new line, so this log may grow past the limit.
TEST_F(Record, LogOfExactlyOneMebibyteIsAppendedTo) {
  write_bytes(log_, 1'048'576, 'x');
  record_sync_status(host_, 3, {Kind::UpToDate, {}});
  const std::string log = read_all(log_);
  ASSERT_GT(log.size(), 1'048'576u);
  EXPECT_EQ(log.substr(0, 1'048'576), std::string(1'048'576, 'x'));
  EXPECT_TRUE(log.ends_with(" account 3: UpToDate\n"));
  EXPECT_FALSE(std::filesystem::exists(old_log_));
}

// One byte over the limit moves the log. The ten bytes of the earlier old copy must be gone, not
// added to, and the new log holds just the new line.
TEST_F(Record, LargerLogReplacesTheOldCopyAndANewLogStarts) {
  write_bytes(log_, 1'048'577, 'x');
  write_bytes(old_log_, 10, 'o');
  record_sync_status(host_, 3, {Kind::UpToDate, {}});
  EXPECT_EQ(read_all(old_log_), std::string(1'048'577, 'x'));
  EXPECT_TRUE(std::regex_match(read_all(log_), std::regex(R"(\d+ account 3: UpToDate\n)")));
}

// Whatever stands in the log's way, the caller sees no difference.
TEST_F(Record, LogThatCannotBeWrittenStillStoresAndRaises) {
  const std::filesystem::path locked = dir_ / "locked";
  // Functions rather than paths, so that each obstacle is set up only when its turn comes.
  const std::vector<std::pair<const char*, std::function<std::filesystem::path()>>> cases{
      {"missing data directory", [&] { return dir_ / "gone" / "sync.log"; }},
      {"log is a directory",
       [&] {
         std::filesystem::create_directory(dir_ / "folder.log");
         return dir_ / "folder.log";
       }},
      {"read-only log in a read-only folder", [&] {
         // Large enough to be moved aside, which the folder doesn't allow either.
         std::filesystem::create_directory(locked);
         write_bytes(locked / "sync.log", 2'000'000, 'x');
         std::filesystem::permissions(locked / "sync.log", std::filesystem::perms::owner_read);
         // Taken away last, since the file must be created first. The execute permission stays so
         // that the log inside can still be reached.
         std::filesystem::permissions(
             locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
         return locked / "sync.log";
       }}};
  std::int64_t account = 0;
  for (const auto& [name, make_log] : cases) {
    SCOPED_TRACE(name);
    host_.sync_log = make_log();
    events_.clear();
    // A fresh id for each case, 1 to 3, so that a status stored by an earlier case can't pass for
    // this one's.
    record_sync_status(host_, ++account, SyncStatus::offline("No network"));
    EXPECT_EQ(stored(account), SyncStatus::offline("No network"));
    EXPECT_EQ(events_, (std::vector<std::pair<std::string, std::string>>{
                           {"sync-status", std::to_string(account)}}));
  }
  // Deleting the log needs write permission on its folder, so it is given back before the
  // temporary directory goes. The loop only uses EXPECT, so a failed case still gets here.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

// Covers a callback that throws and one that is empty, which would throw when called. The status
// is stored before the event is raised, so it is there in both cases.
TEST_F(Record, EventThatFailsOrHasNowhereToGoIsDropped) {
  host_.emit = [](std::string_view, std::string_view) { throw std::runtime_error("page gone"); };
  record_sync_status(host_, 3, {Kind::UpToDate, {}});
  host_.emit = nullptr;
  record_sync_status(host_, 4, {Kind::SignInNeeded, {}});
  EXPECT_EQ(stored(3), (SyncStatus{Kind::UpToDate, {}}));
  EXPECT_EQ(stored(4), (SyncStatus{Kind::SignInNeeded, {}}));
}

}  // namespace
}  // namespace envelark::sync
