// Update packages: signatures against the configured key, members that could leave their
// folder, and the install's switch through the "current" link.
#include "platform/update_package.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/test_packages.h"

namespace envelark::platform {
namespace {

using testing::Member;

// Runs signing, checking and installing on packages built in memory by the test_packages helpers.
// The package here is the accepted one; refusal tests spoil it, its signature or its key, or list
// a bad member of their own. The install tests start from an older version in a temporary folder
// and compare the folder's whole listing afterwards, so a leftover shows up as well as a missing
// entry.
const std::vector<Member> kGood = {{"envelark", "#!/bin/sh\necho started\n", 0755},
                                   {"lib", "", 0755, 'd'},
                                   {"lib/data.txt", "data"},
                                   {"lib/link", "", 0777, 'l', "data.txt"}};

TEST(UpdateSignature, OnlyTheConfiguredKeysSignaturePasses) {
  testing::SigningKey key, other;
  const std::string package = testing::make_archive(kGood);
  EXPECT_TRUE(verify_minisign(key.public_key(), key.sign(package), package));
  EXPECT_TRUE(verify_minisign(key.public_key(), key.sign(package, false), package));
  // Each case spoils one input and keeps the others good, so a failure here points at the check
  // for that input.
  struct Case {
    std::string name, public_key, signature, data;
  } refused[] = {
      {"another key", key.public_key(), other.sign(package), package},
      {"changed data", key.public_key(), key.sign(package), package + "x"},
      {"cut data", key.public_key(), key.sign(package), package.substr(0, package.size() - 10)},
      {"not base64", key.public_key(), "%%%", package},
      {"no key", "", key.sign(package), package},
  };
  for (const Case& c : refused)
    EXPECT_FALSE(verify_minisign(c.public_key, c.signature, c.data)) << c.name;
  // A trusted comment changed after signing is refused too.
  const std::string signature = key.sign(package);
  std::string file(4096, '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), signature.data(),
                    signature.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  file.resize(length);
  // Ten characters replace ten and only the colon changes, so the file keeps its form and its
  // signature over the data; the global signature over the comment is what refuses it.
  file.replace(file.find("timestamp:"), 10, "timestamp;");
  EXPECT_FALSE(verify_minisign(key.public_key(), testing::base64(file), package));
}

TEST(UpdatePackage, MembersThatCouldLeaveTheFolderAreRefused) {
  EXPECT_TRUE(check_package(testing::make_archive(kGood)));
  // The cases about a bad member also hold an executable "envelark"; without it the refusal could
  // come from the missing program instead.
  struct Case {
    std::string name;
    std::vector<Member> members;
  } refused[] = {
      {"absolute", {{"envelark", "x", 0755}, {"/etc/passwd", "x"}}},
      {"dot dot", {{"envelark", "x", 0755}, {"lib/../../out", "x"}}},
      {"link out", {{"envelark", "x", 0755}, {"lib/up", "", 0777, 'l', "../../out"}}},
      {"absolute link", {{"envelark", "x", 0755}, {"lib/abs", "", 0777, 'l', "/etc"}}},
      {"hard link", {{"envelark", "x", 0755}, {"copy", "", 0644, 'h', "envelark"}}},
      {"device", {{"envelark", "x", 0755}, {"dev", "", 0644, 'c'}}},
      {"no program", {{"lib/data.txt", "data"}}},
      {"program not executable", {{"envelark", "x", 0644}}},
  };
  for (const Case& c : refused)
    EXPECT_FALSE(check_package(testing::make_archive(c.members))) << c.name;
  EXPECT_FALSE(check_package("not an archive at all"));
  const std::string good = testing::make_archive(kGood);
  // Half a package still begins as a proper gzip stream, so this one breaks on the way through,
  // unlike the plain text above.
  EXPECT_FALSE(check_package(good.substr(0, good.size() / 2)));
}

// Gives each test an installed 0.2.1 with "current" pointing to it. The process id and the test's
// name in the path keep parallel runs out of each other's folder, and leftovers under the same
// name are cleared first.
class Install : public ::testing::Test {
 protected:
  Install() {
    root_ = std::filesystem::temp_directory_path() /
            ("envelark-install-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "envelark-0.2.1");
    std::filesystem::create_directory_symlink("envelark-0.2.1", root_ / "current");
  }
  ~Install() override { std::filesystem::remove_all(root_); }
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_))
      names.push_back(entry.path().filename().string());
    // Directory order isn't specified, so the names are sorted to compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::filesystem::path root_;
};

TEST_F(Install, ANewFolderIsSwitchedInThroughTheLink) {
  auto program = install_package(testing::make_archive(kGood), root_, "0.3.0");
  ASSERT_TRUE(program) << program.error();
  // install_package resolves links in the root it is given, so the expected path has to be
  // resolved too.
  EXPECT_EQ(*program, std::filesystem::canonical(root_) / "current" / "envelark");
  EXPECT_EQ(std::filesystem::read_symlink(root_ / "current"), "envelark-0.3.0");
  // Reads through two links, "current" and the package's own lib/link, so the text arrives only if
  // both targets resolve.
  std::ifstream data(root_ / "current" / "lib" / "link");
  std::string text;
  data >> text;
  EXPECT_EQ(text, "data");
  EXPECT_NE(std::filesystem::status(*program).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
  // The older version stays, while the staging folder and the temporary link must be gone.
  EXPECT_EQ(entries(), (std::vector<std::string>{"current", "envelark-0.2.1", "envelark-0.3.0"}));
}

TEST_F(Install, AFailedUnpackLeavesNothingBehind) {
  const std::string good = testing::make_archive(kGood);
  for (const std::string& broken :
       {good.substr(0, good.size() - 40),
        testing::make_archive({{"envelark", "x", 0755}, {"../escape", "x"}})}) {
    EXPECT_FALSE(install_package(broken, root_, "0.3.0"));
    // From a staging folder in the root, "../escape" would land in the root itself, so this
    // listing would show it.
    EXPECT_EQ(entries(), (std::vector<std::string>{"current", "envelark-0.2.1"}));
    EXPECT_EQ(std::filesystem::read_symlink(root_ / "current"), "envelark-0.2.1");
  }
  // The archive is good here, so only the version can be the cause; it is refused before anything
  // is written.
  EXPECT_FALSE(install_package(good, root_, "../0.3.0"));
  EXPECT_FALSE(std::filesystem::exists(root_.parent_path() / "escape"));
}

}  // namespace
}  // namespace envelark::platform
