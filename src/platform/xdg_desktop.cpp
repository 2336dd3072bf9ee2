// Desktop entries, mimeapps.list and the autostart entry, written by the XDG rules.
#include "platform/xdg_desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/error.h"
#include "platform/folders.h"

namespace envelark::platform {

namespace {

// Builds the text of the program's desktop entries, edits the user's list of default link
// handlers, and puts the results on disk. An entry goes through as_run, which picks the path to
// run, then a text builder that escapes each value, then write_file_atomically. The reading side
// splits a file into lines, tracks the group it is in and compares trimmed keys. Nothing is kept
// in memory between calls: the environment and the files are the state, so the folders are worked
// out anew each time. Most failures come back as text, but an unknown home folder is thrown from
// here.
std::filesystem::path home_folder() {
  const char* home = std::getenv("HOME");
  if (!home || *home != '/')
    throw Error("the home folder is unknown (HOME is not set)", FailureCode::Local);
  return home;
}

// Decodes each character rather than just matching byte patterns, so overlong forms, surrogates
// and codes past 0x10ffff are refused too. An empty text is valid.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length: 110 means two bytes, 1110 three, 11110 four. A
    // stray continuation byte or 0xff gets 0 and is refused below.
    std::size_t length = c < 0x80         ? 1
                         : (c >> 5) == 6  ? 2
                         : (c >> 4) == 14 ? 3
                         : (c >> 3) == 30 ? 4
                                          : 0;
    if (length == 0 || i + length > text.size()) return false;
    // The mask keeps the lead byte's payload bits. For E2 82 AC the length is 3 and the mask 0x0f,
    // which gives 0x2, then 0x82, then 0x20AC.
    std::uint32_t code = length == 1 ? c : c & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // The least code that needs each length, indexed by length. C0 80 decodes to 0, below the 0x80
    // that two bytes must reach, so it is refused as overlong.
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
      return false;
    i += length;
  }
  return true;
}

// A string value of a desktop entry: the escapes of the format for backslash and the control
// characters it can hold; none for a text it can't hold.
std::optional<std::string> string_value(std::string_view text) {
  if (!valid_utf8(text)) return std::nullopt;
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // The cast matters where char is signed: the bytes of a multi-byte character would be
        // negative there and count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        out += c;
    }
  }
  return out;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Also drops a carriage return, so lines of a file with CRLF ends compare equal to plain ones.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return std::string(text);
}

// None when the file can't be opened, which callers can tell apart from an empty file.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether `path` is a file of exactly these bytes.
bool holds(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code error;
  // A folder, a missing file or a different size settles it without reading; the content is read
  // and compared only when the sizes agree.
  if (!std::filesystem::is_regular_file(path, error) ||
      std::filesystem::file_size(path, error) != bytes.size() || error)
    return false;
  auto current = read_file(path);
  return current && *current == bytes;
}

// Line ends are dropped and blank lines kept: "a\n\nb\n" gives "a", "" and "b". A final line end
// adds no empty line, so a rewrite that ends each line with "\n" doesn't grow the file.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The key of a "key=value" line, or none for groups, comments and blank lines.
std::optional<std::string> line_key(const std::string& line) {
  std::string text = trimmed(line);
  if (text.empty() || text.front() == '#' || text.front() == '[') return std::nullopt;
  std::size_t equals = text.find('=');
  if (equals == std::string::npos) return std::nullopt;
  // Trimmed again, so that "Hidden = true" yields "Hidden" and not "Hidden ".
  return trimmed(std::string_view(text).substr(0, equals));
}

// Meant for lines in which line_key found a key. The value starts after the first "=", so further
// ones belong to it.
std::string line_value(const std::string& line) {
  return trimmed(std::string_view(line).substr(line.find('=') + 1));
}

bool is_group(const std::string& line) { return trimmed(line).starts_with('['); }

// The lines of the "[Desktop Entry]" group of an entry by which the user turned it off.
std::vector<std::string> user_switch_lines(const std::string& text) {
  // Keeps both keys whatever their value; turned_off decides what the values mean. Lines with
  // these keys in other groups are passed over.
  std::vector<std::string> kept;
  bool in_entry = false;
  for (const std::string& line : split_lines(text)) {
    if (is_group(line)) {
      in_entry = trimmed(line) == "[Desktop Entry]";
      continue;
    }
    auto key = line_key(line);
    if (in_entry && key && (*key == "Hidden" || *key == "X-GNOME-Autostart-enabled"))
      kept.push_back(trimmed(line));
  }
  return kept;
}

// One line that switches off is enough, whatever the others say. Each line must have a key, as
// those from user_switch_lines do, because the result of line_key is used unchecked.
bool turned_off(const std::vector<std::string>& user_switch) {
  for (const std::string& line : user_switch) {
    std::string key = *line_key(line), value = line_value(line);
    if ((key == "Hidden" && value == "true") ||
        (key == "X-GNOME-Autostart-enabled" && value == "false"))
      return true;
  }
  return false;
}

std::string system_text(int error) { return std::generic_category().message(error); }

// The program as the entries run it: through its link when its own path holds a "%".
std::expected<ProgramEntry, std::string> as_run(const ProgramEntry& program) {
  const std::string path = program.executable.string();
  if (path.find('%') == std::string::npos || program.link.empty() ||
      program.link.string().find('%') != std::string::npos)
    return program;
  // Only the executable changes; the id, name and icon stay, so the entry keeps its file name and
  // looks.
  ProgramEntry linked = program;
  linked.executable = program.link;
  std::error_code error;
  // A link that already points at the executable is left alone, so a start with nothing changed
  // writes nothing. If the link is missing, the call yields an empty path, which doesn't match.
  if (std::filesystem::read_symlink(program.link, error) == program.executable) return linked;
  std::filesystem::create_directories(program.link.parent_path(), error);
  std::filesystem::path temporary = program.link;
  temporary += ".new";
  // Clears a leftover of an interrupted run, since create_symlink fails when the name is taken.
  std::filesystem::remove(temporary, error);
  std::filesystem::create_symlink(program.executable, temporary, error);
  // Renaming over the old link swaps it in one step, so entries that run it never find it missing.
  if (!error) std::filesystem::rename(temporary, program.link, error);
  if (error) return std::unexpected(error.message());
  return linked;
}

}  // namespace

// Throws through home_folder when neither variable holds an absolute path; HOME isn't looked at
// when XDG_CONFIG_HOME will do.
std::filesystem::path user_config_folder() {
  const char* value = std::getenv("XDG_CONFIG_HOME");
  // Relative values are invalid by the XDG rules and ignored.
  if (value && *value == '/') return value;
  return home_folder() / ".config";
}

std::expected<std::filesystem::path, std::string> executable_path() {
  std::error_code error;
  // The kernel keeps this link pointing at the running file, so the answer doesn't depend on how
  // the program was called or on PATH.
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return path;
}

std::optional<std::string> exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    // Inside quotes these four keep their meaning unless escaped; "%" starts a field code.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // Doubled, so "/a b/%u" is written "/a b/%%u" and reads back as a plain "%u" instead of being
    // replaced by a link.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The format's own escapes come on top, so a backslash ends up written four times.
  return string_value(quoted);
}

std::optional<std::string> launcher_entry_text(const ProgramEntry& program) {
  auto exec = exec_argument(program.executable.string());
  auto icon = string_value(program.icon.string());
  auto name = string_value(program.name);
  auto comment = string_value(program.description);
  if (!exec || !icon || !name || !comment) return std::nullopt;
  std::string types;
  // Each type gets its own ";", the last one too, as the format's lists are written.
  for (const std::string& type : program.mime_types) types += type + ";";
  // The "%u" stands outside the quoted argument because exec_argument would double its "%". The
  // desktop replaces it with the one link to open.
  return "[Desktop Entry]\nType=Application\nVersion=1.5\nName=" + *name + "\nComment=" + *comment +
         "\nExec=" + *exec + " %u\nIcon=" + *icon +
         "\nTerminal=false\nCategories=Network;Email;\nMimeType=" + types +
         "\nStartupNotify=true\nStartupWMClass=" + std::string(kWindowClass) + "\n";
}

std::optional<std::string> autostart_entry_text(const ProgramEntry& program,
                                                const std::vector<std::string>& user_switch) {
  auto exec = exec_argument(program.executable.string());
  auto icon = string_value(program.icon.string());
  auto name = string_value(program.name);
  if (!exec || !icon || !name) return std::nullopt;
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.5\nName=" + *name +
                     "\nExec=" + *exec + " --background\nIcon=" + *icon +
                     "\nTerminal=false\nNoDisplay=true\n";
  // The text has a single group, so lines added at its end land in "[Desktop Entry]", where
  // user_switch_lines finds them next time.
  for (const std::string& line : user_switch) text += line + "\n";
  return text;
}

std::filesystem::path launcher_entry_path(std::string_view id) {
  return user_data_folder() / "applications" / (std::string(id) + ".desktop");
}

std::filesystem::path autostart_entry_path(std::string_view id) {
  return user_config_folder() / "autostart" / (std::string(id) + ".desktop");
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes) {
  // Most starts find their files as the last one left them: those cost a read, not a flush.
  if (holds(path, bytes)) return {};
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(error.message());
  // Beside the target, because a rename can't cross file systems. mkstemp fills in the six X's in
  // place, hence a string that can be changed.
  std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX"));
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return std::unexpected(system_text(errno));
  // mkstemp creates the file readable by its owner alone; this gives it the usual rights of a
  // configuration file.
  bool ok = ::fchmod(fd, 0644) == 0;
  for (std::size_t written = 0; ok && written < bytes.size();) {
    // A write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from where it got to; a write of nothing counts as failure.
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that after a crash the name doesn't stand for a file whose bytes
  // never reached the disk.
  ok = ok && ::fsync(fd) == 0;
  int saved = errno;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return {};
  saved = errno ? errno : saved;
  ::unlink(temporary.c_str());
  return std::unexpected(system_text(saved));
}

std::expected<void, std::string> write_launcher_entry(const ProgramEntry& entry) {
  // Before the text is built, since the Exec line must name the link when one is needed.
  auto program = as_run(entry);
  if (!program) return std::unexpected(program.error());
  auto text = launcher_entry_text(*program);
  if (!text) return std::unexpected("the program's path can't be written in a desktop entry");
  return write_file_atomically(launcher_entry_path(program->id), *text);
}

std::optional<std::string> default_handler(std::string_view mime_type) {
  auto text = read_file(user_config_folder() / "mimeapps.list");
  if (!text) return std::nullopt;
  bool in_defaults = false;
  for (const std::string& line : split_lines(*text)) {
    if (is_group(line)) {
      in_defaults = trimmed(line) == "[Default Applications]";
      continue;
    }
    if (in_defaults && line_key(line) == mime_type) {
      std::string value = line_value(line);
      // A value may list several entries: "a.desktop;b.desktop" gives "a.desktop". Without a ";"
      // the whole value is returned.
      return value.substr(0, value.find(';'));
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> set_default_handler(std::string_view mime_type,
                                                     std::string_view id) {
  const std::filesystem::path path = user_config_folder() / "mimeapps.list";
  // A missing file starts from no lines, which leads to the new-group case below.
  std::vector<std::string> lines = split_lines(read_file(path).value_or(""));
  const std::string entry = std::string(mime_type) + "=" + std::string(id) + ".desktop";
  // The line goes in place of the type's current default, or last in the group, or into a new
  // group at the end.
  std::optional<std::size_t> group, last_in_group, current;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_group(lines[i])) {
      // The next group's heading ends the defaults group. If none follows, last_in_group stays
      // unset and the end of the file serves instead.
      if (group && !last_in_group) last_in_group = i - 1;
      if (trimmed(lines[i]) == "[Default Applications]" && !group) group = i;
      continue;
    }
    if (group && !last_in_group && line_key(lines[i]) == mime_type) current = i;
  }
  if (current) {
    lines[*current] = entry;
  } else if (group) {
    // Steps back over blank lines, so the new entry joins the others and the gap before the next
    // group stays. With the heading at 4, entries at 5 and 6, a blank at 7 and the next heading at
    // 8, it goes from 7 to 6 and inserts at 7. In an empty group it stops at the heading.
    std::size_t after = last_in_group.value_or(lines.size() - 1);
    while (after > *group && trimmed(lines[after]).empty()) --after;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(after + 1), entry);
  } else {
    // One blank line sets the new group apart, unless the file is empty or already ends with one.
    if (!lines.empty() && !trimmed(lines.back()).empty()) lines.push_back("");
    lines.push_back("[Default Applications]");
    lines.push_back(entry);
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return write_file_atomically(path, text);
}

// Tells only that the entry is there; one the user switched off counts too.
bool autostart_exists(std::string_view id) {
  std::error_code error;
  return std::filesystem::is_regular_file(autostart_entry_path(id), error);
}

bool autostart_enabled(std::string_view id) {
  try {
    auto text = read_file(autostart_entry_path(id));
    // A missing entry is off, and an entry with no switch lines is on.
    return text && !turned_off(user_switch_lines(*text));
  } catch (const std::exception&) {
    return false;  // no home folder: nothing can start at login
  }
}

std::expected<void, std::string> write_autostart_entry(const ProgramEntry& entry,
                                                       bool keep_user_switch) {
  auto program = as_run(entry);
  if (!program) return std::unexpected(program.error());
  const std::filesystem::path path = autostart_entry_path(program->id);
  std::vector<std::string> user_switch;
  // Read before the file is replaced, since the old entry is the only place the user's switch is
  // kept.
  if (keep_user_switch) user_switch = user_switch_lines(read_file(path).value_or(""));
  auto text = autostart_entry_text(*program, user_switch);
  if (!text) return std::unexpected("the program's path can't be written in a desktop entry");
  return write_file_atomically(path, *text);
}

std::expected<void, std::string> remove_autostart_entry(std::string_view id) {
  if (::unlink(autostart_entry_path(id).c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(system_text(errno));
}

}  // namespace envelark::platform
