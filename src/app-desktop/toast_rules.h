// What new mail looks like as desktop notifications: a batch of new messages becomes one
// notification per conversation, or one summary when mail comes quickly, each with the
// activation URLs of its buttons; the text rules that keep mail text short and harmless there;
// and the memory of what was shown lately, which decides between the two forms.
//
// Pure functions; the notification thread owns the history and is the only caller of
// build_toast_xml and show_pending_toast.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/notifications.h"

namespace envelark::app {

// One new message that passed the notification rules.
struct NotificationCandidate {
  std::string account_label;
  std::optional<std::string> sender_name;
  std::string sender_address;
  std::string subject;
  std::string snippet;
  std::int64_t conversation_id = 0;
  // The safety verdict flags the message (caution or danger): no code is offered from it, since
  // a code in suspicious mail is how people are talked into handing one over.
  bool flagged = false;
};

struct RecentToast {
  std::string sender;
  std::int64_t shown_at = 0;  // ms on the thread's monotonic clock
  std::int64_t conversation_id = 0;
};

struct SummaryToast {
  std::vector<std::string> senders;      // each once, in order of first appearance
  std::set<std::int64_t> conversations;  // folded in
  std::uint64_t count = 0;               // messages folded in
  std::int64_t shown_at = 0;
};

struct ToastHistory {
  std::deque<RecentToast> recent;  // oldest first
  std::optional<SummaryToast> summary;
};

// One change to the notifications on screen.
struct ShowToast {
  std::string tag;
  platform::Notification notification;
  bool suppress_popup = false;  // update quietly, without drawing attention again
};
struct RemoveToast {
  std::string tag;
};
using PendingToast = std::variant<ShowToast, RemoveToast>;

inline constexpr std::string_view kSummaryTag = "summary";
inline constexpr std::string_view kConversationTagPrefix = "conversation-";

// At most `n` whole characters of `text`, nothing appended.
std::string truncate_chars(std::string_view text, std::size_t n);
// White space as spaces, control and direction-changing characters removed, runs of spaces
// folded, at most 200 characters.
std::string clean_toast_text(std::string_view text);
// The snippet line for a message whose subject line is `subject_line`: a repeated subject
// removed, cut near 110 characters with "…"; empty for no line.
std::string toast_snippet(std::string_view snippet, std::string_view subject_line);
// "A, B" or "A, B and 2 more", cleaned.
std::string sender_list_text(const std::vector<std::string>& senders);
void add_to_summary(SummaryToast& summary, std::int64_t conversation_id, const std::string& sender);

// The conversation ids named by "conversation-{id}" tags, in tag order.
std::vector<std::int64_t> conversation_ids_from_tags(const std::vector<std::string>& tags);

// The notifications for one batch of candidates (oldest first), `now` in ms on the history's
// clock; the history is brought up to date.
std::vector<PendingToast> build_toast_xml(ToastHistory& history, std::int64_t now,
                                          const std::vector<NotificationCandidate>& candidates,
                                          std::string_view action_key);

// Applies the changes in order; each failure is one "toast failed: {}" line in "toasts.log".
void show_pending_toast(platform::NotificationCentre& centre, const std::filesystem::path& data_dir,
                        std::vector<PendingToast> toasts);

}  // namespace envelark::app
