// The desktop's records in temporary XDG folders: launcher entries whose Exec line the desktop
// really runs, the user's default handlers as xdg-mime reads them, the autostart entry and its
// user switch, the runtime folder's stand-in and the icon's PNG.
#include "platform/xdg_desktop.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/folders.h"
#include "platform/icon.h"

namespace envelark::platform {
namespace {

using namespace std::chrono_literals;

// Checks the desktop records by giving each test its own data and config folders through the
// environment, calling the writers and then reading the result back. The readers are mostly
// independent of the code under test: GLib parses and launches the entries, xdg-mime answers for
// the default handler, and raw bytes and inode numbers show what was rewritten. The environment
// belongs to the whole process, so these tests can't run side by side in threads. The last two
// tests cover the runtime folder and the icon, which is decoded again from its PNG.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sets the folders up before each test body and removes them afterwards. The two variables stay
// set, and the next test of the fixture overwrites them.
class XdgFolders : public ::testing::Test {
 protected:
  XdgFolders() {
    // The test's name in the path keeps tests apart when they run as separate processes.
    root_ = std::filesystem::temp_directory_path() /
            ("envelark-xdg-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that was cut short may have left its folder behind, and old entries would change what
    // the tests see.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  ~XdgFolders() override { std::filesystem::remove_all(root_); }

  // A program whose link and icon also lie under the test's folder. The icon file is never made:
  // the entries just carry its path, here one with a space.
  ProgramEntry program(const std::filesystem::path& executable) const {
    return {"com.envelark.test",
            "Envelark",
            "All your email, in one app.",
            executable,
            root_ / "link" / "envelark",
            root_ / "icon folder" / "icon.png",
            {"x-scheme-handler/mailto", "x-scheme-handler/envelark"}};
  }

  // The entries' folders hold nothing but the entries: no half-written file is left behind.
  static std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    // The order of the names isn't defined, so callers compare lists of one name or just the
    // count.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // Parent of "data" and "config", which the writers create themselves when they are missing.
  std::filesystem::path root_;
};

// What the launched program was given, its own path first (the script writes them NUL-ended).
std::vector<std::string> launch_and_read(const std::filesystem::path& entry,
                                         const std::filesystem::path& record,
                                         const std::string& uri) {
  // Loads the entry by its path, so no desktop database has to know the temporary folder. GLib
  // gives null for an entry it won't accept, such as one whose program it can't find.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return {"<unreadable entry>"};
  // A list of one node on the stack, with nothing to free.
  GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
  GError* error = nullptr;
  gboolean ok = g_app_info_launch_uris(G_APP_INFO(info), &uris, nullptr, &error);
  g_object_unref(info);
  // The reason is returned in place of the arguments, so that the caller's comparison fails and
  // prints it.
  if (!ok) {
    std::string why = error ? error->message : "?";
    if (error) g_error_free(error);
    return {"<not launched: " + why + ">"};
  }
  // The launch returns before the script has finished, so this waits up to 200 times 25 ms, or 5
  // seconds. The ".done" file appears only after the record is complete; waiting for the record
  // itself could read it half written.
  for (int i = 0; i < 200 && !std::filesystem::exists(record.string() + ".done"); ++i)
    std::this_thread::sleep_for(25ms);
  std::vector<std::string> arguments;
  std::ifstream in(record);
  // Split at NUL, since an argument may hold a line end, as the path with "new\nline" does.
  for (std::string piece; std::getline(in, piece, '\0');) arguments.push_back(piece);
  return arguments;
}

TEST_F(XdgFolders, TheLaunchersExecLineRunsThisProgramWithTheLinkWhateverItsPath) {
  const std::filesystem::path record = root_ / "arguments";
  // Each name but the first holds something that the shell, the quoting, the field codes or the
  // entry format would read specially.
  for (const char* folder : {"plain", "My Programs", "100% mail", "a\"quote", "$HOME`id`",
                             "back\\slash", "semi;colon & pipe|", "new\nline", "'single'"}) {
    SCOPED_TRACE(folder);
    // Without this the wait would end at once on the previous round's marker and read its
    // arguments.
    std::filesystem::remove(record);
    std::filesystem::remove(record.string() + ".done");
    const std::filesystem::path program_path = root_ / folder / "envelark";
    std::filesystem::create_directories(program_path.parent_path());
    {
      // The inner scope closes the script before it is launched, since Linux refuses to run a file
      // that is still open for writing. The script records "$0" first, so the test sees by which
      // path it was run.
      std::ofstream script(program_path);
      script << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > '"
             << record.string() << "'\ntouch '" << record.string() << ".done'\n";
    }
    // The execute right is needed: GLib won't load an entry whose program can't be run.
    std::filesystem::permissions(program_path, std::filesystem::perms::owner_all);
    ASSERT_TRUE(write_launcher_entry(program(program_path)));
    const std::filesystem::path entry =
        root_ / "data" / "applications" / "com.envelark.test.desktop";
    EXPECT_EQ(names_in(entry.parent_path()), std::vector<std::string>{"com.envelark.test.desktop"});
    // The link is one argument; nothing of the path spills into others. A path with "%" runs
    // through the program's link.
    const bool linked = std::string_view(folder).find('%') != std::string_view::npos;
    const std::string runs =
        linked ? (root_ / "link" / "envelark").string() : program_path.string();
    // Two items exactly: a path split at a space would give more, and one read by a shell would
    // differ. The "%20" in the link must arrive untouched as well.
    EXPECT_EQ(launch_and_read(entry, record, "mailto:ann@example.com?subject=a%20b"),
              (std::vector<std::string>{runs, "mailto:ann@example.com?subject=a%20b"}))
        << read_all(entry);
  }
}

TEST_F(XdgFolders, TheLauncherNamesTheWindowsClass) {
  ASSERT_TRUE(write_launcher_entry(program("/usr/bin/true")));
  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(
      file, (root_ / "data" / "applications" / "com.envelark.test.desktop").c_str(),
      G_KEY_FILE_NONE, nullptr));
  gchar* wm_class = g_key_file_get_string(file, "Desktop Entry", "StartupWMClass", nullptr);
  // A missing key becomes an empty text, so the check fails instead of building a string from
  // null.
  EXPECT_EQ(std::string(wm_class ? wm_class : ""), kWindowClass);
  g_free(wm_class);
  g_key_file_free(file);
}

TEST_F(XdgFolders, TextsAnEntryCantHoldAreRefused) {
  // A control character, a byte that UTF-8 never uses, and DEL, which is refused although it lies
  // above the range below 0x20.
  for (std::string text : {std::string("/a\x01/b"), std::string("/a\xff/b"), std::string("/\x7f")})
    EXPECT_EQ(exec_argument(text), std::nullopt);
  // The refusal must reach the writer's result, not just the escaping function.
  EXPECT_FALSE(write_launcher_entry(program("/bad\x02path")));
  EXPECT_EQ(exec_argument("/a b/%u"), "\"/a b/%%u\"");
  // One backslash becomes two by the quoting and four by the format's escapes; the eight in this
  // literal are four in the text.
  EXPECT_EQ(exec_argument("/a\\b"), "\"/a\\\\\\\\b\"");
}

TEST_F(XdgFolders, DefaultHandlersGoIntoTheUsersMimeappsListKeepingTheRest) {
  const std::filesystem::path list = root_ / "config" / "mimeapps.list";
  // Neither the file nor its folder exists yet.
  EXPECT_EQ(default_handler("x-scheme-handler/mailto"), std::nullopt);
  // A file of the user's own, with another program's choices and comments.
  std::filesystem::create_directories(list.parent_path());
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the next call reads it.
  std::ofstream(list)
      << "# mine\n[Added Associations]\ntext/plain=editor.desktop;\n\n"
         "[Default Applications]\nx-scheme-handler/mailto=other.desktop\n"
         "text/html=browser.desktop\n\n[Removed Associations]\nimage/png=x.desktop;\n";
  // The type has a default already, so its line is replaced where it stands.
  ASSERT_TRUE(set_default_handler("x-scheme-handler/mailto", "com.envelark.test"));
  // This type has none, so its line goes after "text/html" and before the blank line that ends the
  // group.
  ASSERT_TRUE(set_default_handler("x-scheme-handler/envelark", "com.envelark.test"));
  EXPECT_EQ(read_all(list),
            "# mine\n[Added Associations]\ntext/plain=editor.desktop;\n\n"
            "[Default Applications]\nx-scheme-handler/mailto=com.envelark.test.desktop\n"
            "text/html=browser.desktop\nx-scheme-handler/envelark=com.envelark.test.desktop\n\n"
            "[Removed Associations]\nimage/png=x.desktop;\n");
  EXPECT_EQ(default_handler("x-scheme-handler/mailto"), "com.envelark.test.desktop");
  // The type is in the file, but under "[Removed Associations]", which must not count as a
  // default.
  EXPECT_EQ(default_handler("image/png"), std::nullopt);

  // Without a file, one is made; and the desktop's own tool reads the choice.
  std::filesystem::remove(list);
  // Gives the handler's name a real entry in the data folder for the tool to find.
  ASSERT_TRUE(write_launcher_entry(program("/usr/bin/true")));
  ASSERT_TRUE(set_default_handler("x-scheme-handler/mailto", "com.envelark.test"));
  EXPECT_EQ(read_all(list),
            "[Default Applications]\nx-scheme-handler/mailto=com.envelark.test.desktop\n");
  // XDG_DATA_DIRS is set for this command alone; the test's own data and config folders are
  // inherited from the environment.
  std::string command = "XDG_DATA_DIRS=/usr/share xdg-mime query default x-scheme-handler/mailto";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char answer[256] = {};
  // One byte less than the buffer holds; the count read, not a terminator, sets the length of the
  // answer below.
  std::size_t n = std::fread(answer, 1, sizeof answer - 1, pipe);
  ::pclose(pipe);
  EXPECT_EQ(std::string(answer, n), "com.envelark.test.desktop\n");
}

TEST_F(XdgFolders, StartAtLoginFollowsTheEntryAndTheUsersSwitch) {
  const std::filesystem::path entry = root_ / "config" / "autostart" / "com.envelark.test.desktop";
  const ProgramEntry me = program("/opt/My Mail/envelark");
  // Asked before anything is written: a missing entry means off, not an error.
  EXPECT_FALSE(autostart_enabled(me.id));
  EXPECT_TRUE(remove_autostart_entry(me.id));  // nothing there counts as removed

  ASSERT_TRUE(write_autostart_entry(me));
  EXPECT_TRUE(autostart_enabled(me.id));
  ASSERT_TRUE(write_autostart_entry(me));  // twice is the same as once
  EXPECT_EQ(names_in(entry.parent_path()), std::vector<std::string>{"com.envelark.test.desktop"});
  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr));
  // Reading the key undoes the format's escapes and g_shell_parse_argv undoes the quoting, the
  // reverse of how exec_argument built them.
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr));
  // The space in "My Mail" must not split the path, and "--background" must be an argument of its
  // own.
  EXPECT_EQ(std::vector<std::string>(argv, argv + g_strv_length(argv)),
            (std::vector<std::string>{"/opt/My Mail/envelark", "--background"}));
  g_strfreev(argv);
  g_free(exec);
  g_key_file_free(file);

  // The session's settings turn it off in the entry itself.
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    SCOPED_TRACE(off);
    // Written afresh each round, so the second switch is tested without the first one still in the
    // file.
    ASSERT_TRUE(write_autostart_entry(me));
    // Appending is enough to land in "[Desktop Entry]", the entry's only group.
    std::ofstream(entry, std::ios::app) << off << "\n";
    EXPECT_FALSE(autostart_enabled(me.id));
    // A start refreshing the entry for a moved program keeps the user's choice...
    ProgramEntry moved = me;
    moved.executable = "/elsewhere/envelark";
    ASSERT_TRUE(write_autostart_entry(moved, true));
    EXPECT_FALSE(autostart_enabled(me.id));
    // Shows that the entry was really rewritten and not just left alone, which would also have
    // kept the switch.
    EXPECT_NE(read_all(entry).find("/elsewhere/envelark"), std::string::npos);
    // ...while switching it on in the program writes it afresh.
    ASSERT_TRUE(write_autostart_entry(me));
    EXPECT_TRUE(autostart_enabled(me.id));
  }
  // The key alone doesn't switch off; its value has to be "false".
  std::ofstream(entry, std::ios::app) << "X-GNOME-Autostart-enabled=true\n";
  EXPECT_TRUE(autostart_enabled(me.id));

  ASSERT_TRUE(remove_autostart_entry(me.id));
  // The file itself must be gone, since autostart_enabled would also be false for an entry that
  // was merely switched off.
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(autostart_enabled(me.id));
}

TEST_F(XdgFolders, AFileIsReplacedWholeOrNotAtAll) {
  const std::filesystem::path path = root_ / "config" / "deep" / "file";
  // Neither "config" nor "deep" exists, so this also shows that missing parents are created.
  ASSERT_TRUE(write_file_atomically(path, "one"));
  ASSERT_TRUE(write_file_atomically(path, "two"));
  EXPECT_EQ(read_all(path), "two");
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"file"});
  // A folder where the file should be: the old state stays and no stray file is left.
  std::filesystem::create_directories(root_ / "config" / "taken");
  // The temporary file is written in full and the rename then fails, as a file can't replace a
  // folder.
  auto refused = write_file_atomically(root_ / "config" / "taken", "x");
  EXPECT_FALSE(refused);
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "config" / "taken"));
  // "deep" and "taken"; a temporary file left behind would be a third name.
  EXPECT_EQ(names_in(root_ / "config").size(), 2u);
}

// The file's identity on the disk: a replacement through a new file gets a new one.
ino_t file_number(const std::filesystem::path& path) {
  struct stat facts {};
  // lstat looks at a link itself and not at its target, which the program link's case needs. 0
  // stands for a file that isn't there.
  return ::lstat(path.c_str(), &facts) == 0 ? facts.st_ino : 0;
}

TEST_F(XdgFolders, AStartThatFindsItsRecordsAsTheyShouldBeWritesNothing) {
  const std::filesystem::path plain = root_ / "plain" / "envelark";
  const std::filesystem::path moved = root_ / "moved" / "envelark";
  const std::filesystem::path odd = root_ / "100% mail" / "envelark";
  const std::filesystem::path launcher =
      root_ / "data" / "applications" / "com.envelark.test.desktop";
  const std::filesystem::path autostart =
      root_ / "config" / "autostart" / "com.envelark.test.desktop";
  const std::filesystem::path link = root_ / "link" / "envelark";
  // One record: how it is written for a given executable, and the file whose identity is watched.
  struct Case {
    const char* what;
    std::function<bool(const std::filesystem::path& executable)> write;
    std::filesystem::path file;
  };
  // The link has no writer of its own: it is made on the way when the launcher entry is written
  // for a path with a "%".
  const Case cases[] = {
      {"launcher entry", [&](const auto& exe) { return bool(write_launcher_entry(program(exe))); },
       launcher},
      {"autostart entry",
       [&](const auto& exe) { return bool(write_autostart_entry(program(exe), true)); }, autostart},
      {"program link", [&](const auto& exe) { return bool(write_launcher_entry(program(exe))); },
       link},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The link is made only for a path an entry can't run as it is.
    const bool linked = c.file == link;
    // The second path for the link's case is "200% mail" under the test's root. It needs a "%"
    // too, or the entry would run the program directly and leave the link as it was. None of these
    // programs exist; just their paths are written.
    const std::filesystem::path first = linked ? odd : plain,
                                second = linked ? odd.parent_path().parent_path() / "200% mail" /
                                                      "envelark"
                                                : moved;
    ASSERT_TRUE(c.write(first));
    const std::string text = read_all(c.file);
    const ino_t written = file_number(c.file);
    // Rules out a missing file, whose 0 would make the next comparison pass for nothing.
    ASSERT_NE(written, 0u);
    ASSERT_TRUE(c.write(first));
    // The same number means that no new file was put in place. It is the check that counts for the
    // link, whose target doesn't exist and so reads as empty text both times.
    EXPECT_EQ(file_number(c.file), written);
    EXPECT_EQ(read_all(c.file), text);
    // The program moved: the record follows it.
    ASSERT_TRUE(c.write(second));
    // The new file is made while the old one still exists, so it can't be given the same number.
    EXPECT_NE(file_number(c.file), written);
    if (linked)
      EXPECT_EQ(std::filesystem::read_symlink(link), second);
    else
      EXPECT_NE(read_all(c.file).find(second.string()), std::string::npos) << read_all(c.file);
  }
  // A file that differs in its last byte only is replaced.
  const std::filesystem::path file = root_ / "config" / "file";
  // Both texts are six bytes long, so the size can't tell them apart and the bytes have to be
  // compared.
  ASSERT_TRUE(write_file_atomically(file, "bytes1"));
  const ino_t before = file_number(file);
  ASSERT_TRUE(write_file_atomically(file, "bytes1"));
  EXPECT_EQ(file_number(file), before);
  ASSERT_TRUE(write_file_atomically(file, "bytes2"));
  EXPECT_NE(file_number(file), before);
  EXPECT_EQ(read_all(file), "bytes2");
}

TEST_F(XdgFolders, AMissingRuntimeFolderGetsAPrivateStandInWithOneWarning) {
  const char* before = std::getenv("XDG_RUNTIME_DIR");
  // Copied, because the calls to setenv below may invalidate the pointer; afterwards that is used
  // only to tell whether the variable was set.
  std::string saved = before ? before : "";
  std::filesystem::path stand_in;
  // Not set at all (the empty text stands for that), a folder that doesn't exist, and a relative
  // path.
  for (const char* given : {"", "/no/such/folder", "relative/path"}) {
    SCOPED_TRACE(given);
    if (*given)
      ::setenv("XDG_RUNTIME_DIR", given, 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    ::testing::internal::CaptureStderr();
    std::filesystem::path folder = user_runtime_folder();
    std::string warning = ::testing::internal::GetCapturedStderr();
    // Counts line ends: exactly one line of warning for each round.
    EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask picks the rights of the group and of others; none of them may be set.
    EXPECT_EQ(info.st_mode & 077, 0u);
    if (!stand_in.empty()) {
      EXPECT_EQ(folder, stand_in);
    }
    stand_in = folder;
    EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), folder.string());
  }
  ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  ::testing::internal::CaptureStderr();
  // A folder that can be used is returned as it is and without a warning.
  EXPECT_EQ(user_runtime_folder(), root_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Puts the process's own value back for the tests that follow, or clears the variable if there
  // was none.
  if (before)
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(EnvelopeIcon, APngOfTheArtworkThatNeverChanges) {
  const std::string png = envelope_icon_png(128);
  // Two calls must give the same bytes, not just the same picture.
  EXPECT_EQ(png, envelope_icon_png(128));
  // The stream reads from the string's own memory without copying, so png has to outlive it.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  // Null if the bytes aren't an image it can decode; the assertion below stops the test before the
  // pixels are read.
  GdkPixbuf* image = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(image), 128);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 128);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image));
  const guchar* pixels = gdk_pixbuf_get_pixels(image);
  // Rows may be padded, so the offset of a row comes from the stride and not from the width times
  // 4.
  const int stride = gdk_pixbuf_get_rowstride(image);
  auto at = [&](int x, int y) {
    // Four bytes a pixel (red, green, blue, alpha), which holds because the image has an alpha
    // channel.
    const guchar* p = pixels + y * stride + x * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(0, 0)[3], 0);                                         // the rounded corner is clear
  // Near the left edge at half height, past the rounded corners and outside the envelope.
  EXPECT_EQ(at(10, 64), (std::vector<int>{0x25, 0x63, 0xeb, 255}));  // blue square
  EXPECT_EQ(at(64, 80), (std::vector<int>{255, 255, 255, 255}));     // white envelope
  g_object_unref(image);
  // 32 by 32 pixels of four bytes each make 4096.
  EXPECT_EQ(envelope_icon_rgba(32).size(), 4096u);
}

}  // namespace
}  // namespace envelark::platform
