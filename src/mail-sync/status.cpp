// Recording how an account stands: the sync log line, the status map and the page's event.
#include "mail-sync/status.h"

#include <unicode/uchar.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/log.h"
#include "base/log_file.h"
#include "mail-core/unicode.h"
#include "mail-sync/host.h"

namespace envelark::sync {

namespace {

// Characters that could break a line, hide text or change how the text next to them reads:
// controls, format and private characters, surrogates, unassigned code points, every separator
// but the plain space, and combining marks.
bool needs_escape(char32_t c) {
  if (c == U' ') return false;
  constexpr std::uint32_t kEscaped = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK |
                                     U_GC_CN_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK | U_GC_ZS_MASK |
                                     U_GC_MN_MASK | U_GC_MC_MASK | U_GC_ME_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & kEscaped) != 0;
}

// The reason between double quotes, so that it stays on its line and shows what it holds.
std::string quoted_reason(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const core::Decoded d = core::decode_utf8(text, i);
    switch (d.code) {
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        // An invalid byte decodes as U+FFFD and is written escaped, never raw.
        if (!d.valid || needs_escape(d.code)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.code));
        } else {
          out.append(text.substr(i, d.length));
        }
    }
    i += d.length;
  }
  out += '"';
  return out;
}

std::string log_name(const SyncStatus& status) {
  switch (status.kind) {
    case SyncStatus::Kind::Syncing: return "Syncing";
    case SyncStatus::Kind::UpToDate: return "UpToDate";
    case SyncStatus::Kind::SignInNeeded: return "SignInNeeded";
    case SyncStatus::Kind::Offline: {
      const Failure& reason = status.reason;
      std::string name = "Offline(" + quoted_reason(reason.detail());
      if (reason.code() != FailureCode::Other)
        name += fmt::format(" {}", failure_code_name(reason.code()));
      if (!reason.protocol_code().empty()) name += " " + quoted_reason(reason.protocol_code());
      if (!reason.host().empty()) name += " at " + quoted_reason(reason.host());
      return name + ")";
    }
  }
  return "Syncing";
}

void append_to_log(const std::filesystem::path& log, std::int64_t account_id,
                   const SyncStatus& status) {
  try {
    append_to_log_file(log, sync_log_line(now_unix_seconds(), account_id, status));
  } catch (...) {
    log_current_failure("sync log line");
  }
}

}  // namespace

std::string_view status_page_name(SyncStatus::Kind kind) {
  switch (kind) {
    case SyncStatus::Kind::Syncing: return "syncing";
    case SyncStatus::Kind::UpToDate: return "up-to-date";
    case SyncStatus::Kind::SignInNeeded: return "sign-in-needed";
    case SyncStatus::Kind::Offline: return "offline";
  }
  return "syncing";
}

std::string sync_log_line(std::uint64_t time, std::int64_t account_id, const SyncStatus& status) {
  return fmt::format("{} account {}: {}\n", time, account_id, log_name(status));
}

void record_sync_status(SyncHost& host, std::int64_t account_id, SyncStatus status) {
  append_to_log(host.sync_log, account_id, status);
  host.sync_statuses.lock()->insert_or_assign(account_id, std::move(status));
  emit_account_event(host, "sync-status", account_id);
}

std::optional<Failure> offline_reason(SyncError error) {
  if (error.code() == FailureCode::SignInNeeded) return std::nullopt;
  return std::move(error).failure();
}

std::uint64_t now_unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace envelark::sync
