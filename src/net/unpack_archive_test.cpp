// Unpacking archives made here with libarchive's writer: good members land in the folder, and no
// member can write outside it.
#include "net/unpack_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace envelark::net {
namespace {

namespace fs = std::filesystem;

// Builds small gzipped tar or zip archives from plain lists of members, runs unpack_archive on
// them and looks at what reached the disk. The fixture gives each test a fresh root with the
// archive `a` and the target folder `into` side by side, so a member that climbed one level would
// show up in that root. write_archive closes the archive before it returns, so the unpacking reads
// a finished file.
struct Member {
  std::string name;
  std::string content;
  enum Kind { File, Directory, Symlink, Hardlink } kind = File;
  // Used for the two link kinds only, as `content` is for File only.
  std::string target;
};

void write_archive(const fs::path& file, const std::vector<Member>& members, bool zip = false) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  // A failure here ends this helper, not the calling test, which goes on with the failure
  // recorded.
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const Member& member : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.name.c_str());
    archive_entry_set_perm(entry, 0644);
    switch (member.kind) {
      case Member::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The header is written before the data and carries the length, so the size has to be set
        // by then.
        archive_entry_set_size(entry, static_cast<la_int64_t>(member.content.size()));
        break;
      case Member::Directory: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Member::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, member.target.c_str());
        break;
      case Member::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, member.target.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (member.kind == Member::File)
      archive_write_data(a, member.content.data(), member.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class UnpackTest : public ::testing::Test {
 protected:
  UnpackTest() {
    // mkdtemp fills in the X's in place, so this has to be a writable array.
    char pattern[] = "/tmp/envelark-unpack-XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(root_ / "into");
  }
  ~UnpackTest() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(UnpackTest, TarAndZipMembersLandInTheFolder) {
  for (bool zip : {false, true}) {
    // The unpacking refuses to overwrite, so the zip round needs an empty folder; it also can't
    // pass on files the tar round left.
    fs::remove_all(root_ / "into");
    fs::create_directories(root_ / "into");
    const std::vector<Member> members = {{"lib", "", Member::Directory, ""},
                                         {"lib/libllama.so", "llama bytes", Member::File, ""},
                                         {"libggml.so", "ggml bytes", Member::File, ""},
                                         {"lib/current.so", "", Member::Symlink, "libllama.so"}};
    write_archive(root_ / "a", members, zip);
    ASSERT_TRUE(unpack_archive(root_ / "a", root_ / "into")) << zip;
    EXPECT_EQ(read_text(root_ / "into/lib/libllama.so"), "llama bytes");
    EXPECT_EQ(read_text(root_ / "into/libggml.so"), "ggml bytes");
    if (!zip) {
      EXPECT_TRUE(fs::is_symlink(root_ / "into/lib/current.so"));
    }
  }
}

TEST_F(UnpackTest, MembersThatWouldLeaveTheFolderFailTheUnpack) {
  const std::vector<std::vector<Member>> hostile = {
      {{"../escaped", "x", Member::File, ""}},
      {{"lib/../../escaped", "x", Member::File, ""}},
      {{"/tmp/envelark-absolute-escape", "x", Member::File, ""}},
      {{"out", "", Member::Symlink, "../escaped"}},
      {{"out", "", Member::Symlink, "/etc/passwd"}},
      {{"inside", "x", Member::File, ""}, {"twin", "", Member::Hardlink, "inside"}},
      // A link inside followed by a member written through it.
      {{"dir", "", Member::Symlink, "."}, {"dir/../../escaped", "x", Member::File, ""}},
  };
  // The rounds share `into`, and what was written before a refusal stays: the hard link case
  // leaves "inside" there. In the last case the link to "." is accepted, then "dir/../../escaped"
  // is refused by its name alone, its depth going 1, 0, -1.
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    write_archive(root_ / "a", hostile[i]);
    EXPECT_FALSE(unpack_archive(root_ / "a", root_ / "into")) << i;
    EXPECT_FALSE(fs::exists(root_ / "escaped")) << i;
  }
  EXPECT_FALSE(fs::exists("/tmp/envelark-absolute-escape"));
}

TEST_F(UnpackTest, ANonArchiveFails) {
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // unpacking reads it.
  std::ofstream(root_ / "a") << "not an archive at all";
  EXPECT_FALSE(unpack_archive(root_ / "a", root_ / "into"));
  EXPECT_FALSE(unpack_archive(root_ / "missing", root_ / "into"));
}

}  // namespace
}  // namespace envelark::net
