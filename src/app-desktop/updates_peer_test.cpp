// The update cycle and commands against a local HTTPS feed of the test's own, with packages
// signed by a key the test makes: a good package, a bad signature, a truncated body, error
// answers; and the install at restart into a scratch install folder.
#include "app-desktop/updates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/command_test_support.h"
#include "http_peer.h"
#include "mail-store/settings.h"
#include "platform/test_packages.h"

namespace envelark::app {
namespace {

// Stands for the restart into the new program, which in the test is run and then returns.
struct Restarted : std::runtime_error {
  Restarted() : std::runtime_error("restarted") {}
};

class UpdatesTest : public testing::CommandTest {
 protected:
  // Lays out a scratch install of 0.2.1 as the installer expects to find it: a version folder, and
  // a "current" link whose target is the bare folder name. The feed and the key are stored as
  // settings, so the commands find them through feed_config.
  UpdatesTest() {
    install_ = dir_.path() / "install";
    std::filesystem::create_directories(install_ / "envelark-0.2.1");
    std::filesystem::create_directory_symlink("envelark-0.2.1", install_ / "current");
    {
      // The lock has to be released before any command runs, since feed_config takes the same one.
      auto writer = state_->writer->lock();
      store::write_setting(*writer, "updates.endpoint", peer_.base_url() + "/latest.json");
      store::write_setting(*writer, "updates.public_key", key_.public_key());
    }
    updates_ = std::make_shared<Updates>();
    updates_->current_version = "0.2.1";
    updates_->http.extra_ca_file = peer_.ca_file();
    updates_->install_root = install_;
    // The real restart returns only when it failed, so a returned text always means failure.
    // Throwing is how this one reports success: it leaves restart_to_update before the code that
    // records a failed install.
    updates_->restart = [this](const std::filesystem::path& program) -> std::string {
      restarted_into_ = program;
      if (std::system(program.c_str()) != 0) return "the new program didn't run";
      throw Restarted();
    };
    // The test keeps its own pointer to the same object, which lets it place a waiting package
    // directly.
    app_.states().place(updates_);
  }

  // Names this platform second, after an entry for another one with an unusable address and
  // signature, so a good answer also shows that foreign entries are passed over.
  void feed(const std::string& version, const std::string& signature,
            const std::string& package_path = "/pkg.tar.gz") {
    peer_.script(
        "/latest.json",
        {200,
         {{"Content-Type", "application/json"}},
         R"({"version":")" + version +
             R"(","notes":"","pub_date":"2026-12-01T00:00:00Z",)"
             R"("platforms":{"windows-x86_64":{"url":"https://x.invalid/","signature":"x"},)"
             R"("linux-x86_64":{"url":")" +
             peer_.base_url() + package_path + R"(","signature":")" + signature + R"("}}})"});
  }
  void package(const std::string& bytes, int status = 200, std::size_t cut_after = 0) {
    peers::HttpPeer::Route route{status, {}, bytes};
    route.cut_after = cut_after;
    route.cut_every_time = true;
    peer_.script("/pkg.tar.gz", route);
  }

  // The events raised, "name payload" each.
  std::vector<std::string> events() {
    // A script looks like the prefix, then update-state",{"state":"checking"} and a closing
    // parenthesis. Cutting the prefix and that last character leaves the quote at position 12, so
    // the name is the first 12 characters and the payload starts at 14. The scripts are cleared at
    // the end, so each call gives what was raised since the one before.
    std::vector<std::string> out;
    const std::string prefix = "window.envelarkNative&&window.envelarkNative.__emit(\"";
    for (const std::string& script : shell_.scripts) {
      if (!script.starts_with(prefix)) continue;
      std::string rest = script.substr(prefix.size(), script.size() - prefix.size() - 1);
      std::size_t quote = rest.find("\",");
      out.push_back(rest.substr(0, quote) + " " + rest.substr(quote + 2));
    }
    shell_.scripts.clear();
    return out;
  }
  std::vector<std::string> installed() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(install_))
      names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Cuts off the time, which differs on every run, and the closing brace with it; that is why the
  // expected texts have no brace. An answer without a time comes back whole and so can't pass for
  // a failure.
  static std::string failed_state(const std::string& answer) {
    return answer.substr(0, answer.find(",\"checkedAt\":"));
  }

  peers::HttpPeer peer_;
  // The stranger's signatures are well formed but belong to another key than the one in the
  // settings.
  platform::testing::SigningKey key_, stranger_;
  std::filesystem::path install_, restarted_into_;
  std::shared_ptr<Updates> updates_;
  // The program leaves proof that it ran: started as current/envelark, it writes "restarted" one
  // level above its real version folder, which is the install folder.
  const std::string good_ = platform::testing::make_archive(
      {{"envelark", "#!/bin/sh\necho started > \"$(dirname \"$0\")/../restarted\"\n", 0755},
       {"README", "the newer build"}});
};

TEST_F(UpdatesTest, OnlyACorrectlySignedWholePackageBecomesReady) {
  EXPECT_EQ(ok("update_state", "{}"), R"({"state":"idle"})");
  EXPECT_EQ(ok("update_ready", "{}"), "null");
  const std::string failed =
      R"({"state":"failed","reason":"Couldn't check for updates. Check your internet.")";
  // The rows fail at different depths: the feed's status, its parsing, the signature, the
  // transfer, the package's status and the unpacking. All have to end in the same state, with
  // nothing waiting.
  struct Case {
    std::string name;
    std::function<void()> script;
  } cases[] = {
      {"the feed fails",
       [&] {
         peer_.script("/latest.json", {500, {}, "oops"});
       }},
      {"the feed isn't JSON",
       [&] {
         peer_.script("/latest.json", {200, {}, "<html>"});
       }},
      {"a bad signature",
       [&] {
         feed("0.3.0", stranger_.sign(good_));
         package(good_);
       }},
      {"a truncated body",
       [&] {
         feed("0.3.0", key_.sign(good_));
         package(good_, 200, good_.size() / 2);
       }},
      {"the package fails",
       [&] {
         feed("0.3.0", key_.sign(good_));
         package(good_, 500);
       }},
      {"a signed package that doesn't unpack",
       [&] {
         // Signed after the cut, so the signature matches and only the check of the archive itself
         // can refuse it.
         const std::string broken = good_.substr(0, good_.size() - 30);
         feed("0.3.0", key_.sign(broken));
         package(broken);
       }},
  };
  for (const Case& c : cases) {
    c.script();
    const std::string answer = ok("check_for_updates", "{}");
    EXPECT_EQ(failed_state(answer), failed) << c.name;
    EXPECT_EQ(ok("update_ready", "{}"), "null") << c.name;
    EXPECT_EQ(failed_state(ok("update_state", "{}")), failed) << c.name;
    EXPECT_EQ(events().size(), 2u) << c.name;  // "checking", then "failed"
  }
  EXPECT_EQ(installed(), (std::vector<std::string>{"current", "envelark-0.2.1"}));

  feed("0.2.1", key_.sign(good_));  // nothing newer
  EXPECT_TRUE(ok("check_for_updates", "{}").starts_with(R"({"state":"upToDate","checkedAt":)"));
  // Drops the events of this check, so that the comparison below sees those of the good package
  // alone.
  events();

  feed("0.3.0", key_.sign(good_));
  package(good_);
  EXPECT_EQ(ok("check_for_updates", "{}"), R"({"state":"ready","version":"0.3.0"})");
  EXPECT_EQ(events(),
            (std::vector<std::string>{R"(update-state {"state":"checking"})",
                                      R"(update-state {"state":"ready","version":"0.3.0"})",
                                      R"(update-ready {"version":"0.3.0"})"}));
  EXPECT_EQ(ok("update_ready", "{}"), R"({"version":"0.3.0"})");
  // While it waits, a check asks nobody and changes nothing.
  const std::string asked = peer_.log();
  EXPECT_EQ(ok("check_for_updates", "{}"), R"({"state":"ready","version":"0.3.0"})");
  EXPECT_EQ(peer_.log(), asked);
  EXPECT_EQ(events(), std::vector<std::string>{});
  // Nothing was written anywhere by the cycle.
  EXPECT_EQ(installed(), (std::vector<std::string>{"current", "envelark-0.2.1"}));
}

TEST_F(UpdatesTest, WithoutAKeyOrAFeedTheCheckSaysWhichAndFetchesNothing) {
  // Feed and package are good, so a refusal can come only from the emptied setting.
  feed("0.3.0", key_.sign(good_));
  package(good_);
  struct Case {
    const char* setting;
    std::string reason;
  } cases[] = {
      {"updates.public_key", std::string(kNoUpdateKey)},
      {"updates.endpoint", std::string(kNoUpdateFeed)},
  };
  // The changes add up: in the second round the key is still empty as well, and the answer names
  // the feed, which shows that the endpoint is checked first.
  for (const Case& c : cases) {
    sql(std::string("UPDATE settings SET value = '' WHERE key = '") + c.setting + "'");
    EXPECT_EQ(failed_state(ok("check_for_updates", "{}")),
              R"({"state":"failed","reason":")" + c.reason + "\"")
        << c.setting;
  }
  EXPECT_EQ(peer_.log(), "");
  EXPECT_EQ(ok("update_ready", "{}"), "null");
}

TEST_F(UpdatesTest, RestartInstallsTheWaitingPackageAndStartsIt) {
  EXPECT_EQ(failed("restart_to_update", "{}"), "There's no update waiting.");
  feed("0.3.0", key_.sign(good_));
  package(good_);
  EXPECT_EQ(ok("check_for_updates", "{}"), R"({"state":"ready","version":"0.3.0"})");
  failed("restart_to_update", "{}");  // the stand-in restart ran the program and came back
  // The program is started through the "current" link rather than by its version folder, so only
  // the install folder's own path is resolved here.
  EXPECT_EQ(restarted_into_, std::filesystem::canonical(install_) / "current" / "envelark");
  EXPECT_EQ(std::filesystem::read_symlink(install_ / "current"), "envelark-0.3.0");
  std::ifstream marker(install_ / "restarted");
  std::string word;
  marker >> word;
  EXPECT_EQ(word, "started");
  EXPECT_EQ(ok("update_ready", "{}"), "null");
}

TEST_F(UpdatesTest, AnInstallThatFailsLeavesNothingAndSaysSo) {
  *updates_->waiting_update.lock() = PendingUpdate{"0.3.0", key_.sign(good_), good_ + "tampered"};
  // The package was put in place without a cycle, so the check at install is the one thing that
  // can notice the extra bytes.
  EXPECT_EQ(failed("restart_to_update", "{}"), "Couldn't install the update. Try again later.");
  EXPECT_EQ(failed_state(ok("update_state", "{}")),
            R"({"state":"failed","reason":"Couldn't install the update. Try again later.")");
  EXPECT_EQ(ok("update_ready", "{}"), "null");
  EXPECT_EQ(installed(), (std::vector<std::string>{"current", "envelark-0.2.1"}));
  EXPECT_TRUE(restarted_into_.empty());
}

TEST(UpdateVersions, NewerMeansAHigherDottedNumber) {
  // The rows cover a plain step up, equality, 10 against 9 as numbers, a missing last part counted
  // as zero, a suffix that is ignored, and texts that don't read as versions on the candidate's
  // side, which are never newer.
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {{"0.3.0", "0.2.1", true},   {"0.2.1", "0.2.1", false},   {"v0.2.10", "0.2.9", true},
               {"0.2", "0.2.0", false},    {"1.0.0-beta", "0.9", true}, {"0.1.9", "0.2.1", false},
               {"latest", "0.2.1", false}, {"0.3.x", "0.2.1", false}};
  for (const Case& c : cases)
    EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate << " " << c.current;
}

}  // namespace
}  // namespace envelark::app
