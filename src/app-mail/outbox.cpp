// Cleaning the outbox at start-up.
#include "app-mail/outbox.h"

#include <system_error>
#include <vector>

#include "mail-store/drafts.h"

namespace envelark::app {

void clean_outbox(const std::filesystem::path& folder, std::filesystem::file_time_type now,
                  const std::function<bool(const std::string& name)>& still_needed) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) return;
  for (const auto& entry : entries) {
    std::error_code entry_ec;
    auto modified = entry.last_write_time(entry_ec);
    if (entry_ec || modified > now) continue;
    if (now - modified <= kOutboxKeep) continue;
    if (!entry.is_regular_file(entry_ec) || entry_ec) continue;  // subfolders stay
    if (still_needed(entry.path().filename().string())) continue;
    std::filesystem::remove(entry.path(), entry_ec);
  }
}

std::function<bool(const std::string&)> staged_file_references(store::Connection& writer) {
  // Staged names are long and unique (the staging time in nanoseconds and the size), so a
  // plain search of the texts that may carry them is enough and needs no knowledge of their
  // layout.
  std::vector<std::string> texts = store::staged_file_payloads(writer);
  return [texts = std::move(texts)](const std::string& name) {
    for (const std::string& text : texts) {
      if (text.find(name) != std::string::npos) return true;
    }
    return false;
  };
}

}  // namespace envelark::app
