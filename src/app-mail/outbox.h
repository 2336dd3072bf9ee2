// The start-up clean-up of staged attachments: files older than 30 days go, unless a queued send
// or a saved draft still names them.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "mail-store/connection.h"

namespace envelark::app {

inline constexpr std::chrono::seconds kOutboxKeep{2'592'000};

// Deletes each file in `folder` last modified more than kOutboxKeep before `now` for which
// `still_needed` (given the file's name) is false. A folder that can't be listed, an entry whose
// time can't be read or lies in the future, and a failed deletion are all passed over.
void clean_outbox(const std::filesystem::path& folder, std::filesystem::file_time_type now,
                  const std::function<bool(const std::string& name)>& still_needed);

// Whether a staged file's name appears in a queued send or a saved draft.
std::function<bool(const std::string&)> staged_file_references(store::Connection& writer);

}  // namespace envelark::app
