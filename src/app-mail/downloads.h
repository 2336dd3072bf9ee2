// Saving fetched files into the user's download folder and taking the last save back.
//
// The attachment and message-source saves write a FolderSave; undo_save is the page's Undo.
// A save never replaces or writes through anything already in the folder.
#pragma once
#include <asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "app/call.h"

namespace envelark::app {

struct AppState;

// A file saved into a folder as its bytes come, under the first free name made from `name`
// (made safe, then "stem (n).ext" for n = 1, 2, … while a name is taken), created exclusively and
// never through a link, and at most 255 bytes long. The file is made with the first bytes (or by
// finish, when none came), and only finish keeps it: a save that goes before takes its file with
// it, so a download that fails halfway leaves nothing and the last save stays the one to undo.
// Its writes may come from another thread than the one it was made on, one after the other and
// all before finish.
class FolderSave {
 public:
  FolderSave(std::filesystem::path folder, std::string_view name);
  ~FolderSave();
  FolderSave(const FolderSave&) = delete;
  FolderSave& operator=(const FolderSave&) = delete;

  // Fails with the user's sentence (the file goes).
  void write(std::string_view bytes);
  // Remembers the file as the last save and answers its name.
  std::string finish(AppState& state);

 private:
  void create();
  void drop();

  std::filesystem::path folder_;
  std::string safe_;
  int fd_ = -1;
  std::filesystem::path path_;
};

// The user's download folder, created when missing.
std::filesystem::path download_folder();

// All of `bytes` saved at once with a FolderSave.
std::string save_to_folder(AppState& state, const std::filesystem::path& folder,
                           std::string_view name, std::string_view bytes);
// save_to_folder into the download folder.
std::string save_to_downloads(AppState& state, std::string_view name, std::string_view bytes);

// The name a message's source is saved under: the subject's first 80 characters, trimmed, or
// "Email", followed by ".eml".
std::string source_file_name(std::string_view subject);

// No arguments → null: deletes the last saved file, when it is still the file the save made.
asio::awaitable<std::string> undo_save(const Call& call, AppState& state);

}  // namespace envelark::app
