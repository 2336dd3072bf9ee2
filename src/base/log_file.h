// The program's plain-text logs in the data directory ("sync.log", "toasts.log"): appended a line
// at a time, and moved aside once they grow past 1 MiB.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace envelark {

inline constexpr std::uintmax_t kLogRotateAbove = 1'048'576;

// Appends `text` as it is to `log`; a file over 1 MiB is first renamed to the same name with
// "old.log" in place of "log", replacing an older one. Other processes may read, move or delete
// the log meanwhile, so it is opened for each line, and every failure is dropped: the log only
// helps whoever reads it later.
inline void append_to_log_file(const std::filesystem::path& log, std::string_view text) noexcept {
  try {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(log, error);
    if (!error && size > kLogRotateAbove) {
      std::filesystem::path rotated = log;
      rotated.replace_extension("old.log");
      std::filesystem::rename(log, rotated, error);
    }
    std::ofstream file(log, std::ios::binary | std::ios::app);
    if (file) file.write(text.data(), static_cast<std::streamsize>(text.size()));
  } catch (...) {
  }
}

}  // namespace envelark
