// The notifications' forms and text rules.
#include "app-desktop/toast_rules.h"

#include <algorithm>
#include <map>

#include "app-desktop/activation.h"
#include "app-desktop/toasts.h"
#include "mail-ai/codes.h"
#include "mail-core/unicode.h"

namespace envelark::app {

namespace {

// Turns batches of new messages into show and remove orders for the desktop, then applies them. A
// batch goes through build_toast_xml, which weighs it against the recent history and picks either
// one notification per conversation or a running summary; the builders above it clean and shorten
// all mail text on the way. The history is changed as the orders are made, so each batch should be
// passed once and its orders applied in sequence.
constexpr std::int64_t kRecentMs = 30'000;
constexpr std::size_t kSnippetChars = 110;
constexpr std::size_t kSnippetMinCut = 56;
constexpr std::size_t kTextChars = 200;

// A time stamp later than now counts as age 0, so such an entry stays recent instead of getting a
// negative age.
std::int64_t age(std::int64_t now, std::int64_t at) { return now > at ? now - at : 0; }

// The ranges cover the direction marks, embeddings, overrides and isolates, which could make text
// read in a different order than it is stored. U+FFFE and U+FFFF are not allowed in XML.
bool removed_from_toasts(char32_t c) {
  return core::is_control(c) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFFFE || c == 0xFFFF;
}

// What follows a repeated subject at the start of a snippet: "Re: Lunch — Lunch is at noon".
bool subject_separator(char32_t c) {
  return core::is_white_space(c) || c == U'-' || c == U':' || c == U'|' || c == 0xB7 ||
         c == 0x2013 || c == 0x2014;
}

// The address stands in only for a missing or empty name; a name made of blanks is still used.
std::string sender_of(const NotificationCandidate& candidate) {
  if (candidate.sender_name && !candidate.sender_name->empty()) return *candidate.sender_name;
  return candidate.sender_address;
}

std::string subject_line(const NotificationCandidate& candidate) {
  if (core::trim_white_space(candidate.subject).empty()) return "(no subject)";
  return candidate.subject;
}

std::string conversation_tag(std::int64_t id) {
  return std::string(kConversationTagPrefix) + std::to_string(id);
}

std::string action_url(std::string_view action, std::int64_t id, std::string_view key) {
  return "envelark://" + std::string(action) + "/" + std::to_string(id) + "?k=" + std::string(key);
}

// The subject line comes first, then the snippet and the account label, each of these two only if
// something is left after cleaning. The raw subject goes to toast_snippet, which cleans it itself
// before comparing.
platform::Notification conversation_notification(const NotificationCandidate& m,
                                                 std::string_view key) {
  platform::Notification n;
  n.summary = clean_toast_text(sender_of(m));
  const std::string subject = subject_line(m);
  n.body_lines.push_back(clean_toast_text(subject));
  if (std::string snippet = toast_snippet(m.snippet, subject); !snippet.empty())
    n.body_lines.push_back(std::move(snippet));
  if (std::string label = clean_toast_text(m.account_label); !label.empty())
    n.body_lines.push_back(std::move(label));
  n.launch = action_url("open", m.conversation_id, key);
  if (!m.flagged) {
    // The code appears only in the button's label; the URL carries just the conversation id and
    // the key.
    if (auto code = ai::find_one_time_code(m.subject, m.snippet))
      n.buttons.push_back(
          {"Copy " + clean_toast_text(code->shown), action_url("copy", m.conversation_id, key)});
  }
  n.buttons.push_back({"Archive", action_url("archive", m.conversation_id, key)});
  n.buttons.push_back({"Mark as read", action_url("read", m.conversation_id, key)});
  return n;
}

platform::Notification summary_notification(const SummaryToast& summary) {
  platform::Notification n;
  n.summary = clean_toast_text(std::to_string(summary.count) + " new messages");
  n.body_lines.push_back(sender_list_text(summary.senders));
  // A summary stands for several conversations, so its link names none and it gets no buttons.
  n.launch = "envelark://open";
  return n;
}

}  // namespace

// Advances by whole decoded characters, so the cut never lands inside one: \"héllo\" with n = 2
// keeps three bytes, \"hé\".
std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < n; ++count)
    at += core::decode_utf8(text, at).length;
  return std::string(text.substr(0, at));
}

std::string clean_toast_text(std::string_view text) {
  std::string mapped;
  for (std::size_t i = 0; i < text.size();) {
    const core::Decoded d = core::decode_utf8(text, i);
    i += d.length;
    // White space is tested before removal because tabs and line breaks are control characters
    // too; in the other order \"a\\tb\" would become \"ab\" instead of \"a b\".
    if (core::is_white_space(d.code))
      mapped += ' ';
    else if (!removed_from_toasts(d.code))
      core::append_utf8(mapped, d.code);
  }
  std::string joined;
  core::for_each_word(mapped, [&](std::string_view word) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  });
  // The limit is applied after folding, so runs of blanks do not use up the 200 characters.
  return truncate_chars(joined, kTextChars);
}

std::string toast_snippet(std::string_view snippet, std::string_view subject_line) {
  std::string s = clean_toast_text(snippet);
  const std::string t = clean_toast_text(subject_line);
  // Repeats because a snippet may carry the subject more than once: \"LUNCH: lunch | x\" with
  // subject \"Lunch\" loses \"LUNCH: \" and then \"lunch | \", leaving \"x\". An empty subject
  // must stay out, since it would match forever without removing anything. The continuation-byte
  // test keeps the erase on a character boundary.
  while (!t.empty() && t.size() <= s.size() &&
         (t.size() == s.size() || (static_cast<unsigned char>(s[t.size()]) & 0xC0) != 0x80) &&
         core::starts_with_ascii_caseless(s, t)) {
    std::size_t at = t.size();
    while (at < s.size()) {
      const core::Decoded d = core::decode_utf8(s, at);
      if (!subject_separator(d.code)) break;
      at += d.length;
    }
    s.erase(0, at);
  }
  if (truncate_chars(s, kSnippetChars).size() == s.size()) return s;
  std::string cut = truncate_chars(s, kSnippetChars);
  // The last space is used only from byte 56 on; an earlier one would throw away too much text, so
  // the cut then stays at 110 characters. Note that the minimum is in bytes while the limit is in
  // characters.
  if (std::size_t space = cut.rfind(' '); space != std::string::npos && space >= kSnippetMinCut)
    cut.resize(space);
  while (!cut.empty() && std::string_view(",. :;").find(cut.back()) != std::string_view::npos)
    cut.pop_back();
  return cut + "…";
}

std::string sender_list_text(const std::vector<std::string>& senders) {
  std::string line;
  for (std::size_t i = 0; i < std::min<std::size_t>(2, senders.size()); ++i)
    line += (i ? ", " : "") + senders[i];
  if (senders.size() > 2) line += " and " + std::to_string(senders.size() - 2) + " more";
  return clean_toast_text(line);
}

// The count grows with every message, while conversations and senders are kept once each. Senders
// are compared as exact text, before any cleaning.
void add_to_summary(SummaryToast& summary, std::int64_t conversation_id,
                    const std::string& sender) {
  summary.conversations.insert(conversation_id);
  ++summary.count;
  if (std::find(summary.senders.begin(), summary.senders.end(), sender) == summary.senders.end())
    summary.senders.push_back(sender);
}

std::vector<std::int64_t> conversation_ids_from_tags(const std::vector<std::string>& tags) {
  std::vector<std::int64_t> ids;
  for (const std::string& tag : tags) {
    if (!tag.starts_with(kConversationTagPrefix)) continue;
    // Tags whose rest does not parse as an id are dropped without an error, so the result may be
    // shorter than the input.
    if (auto id = parse_id(std::string_view(tag).substr(kConversationTagPrefix.size())))
      ids.push_back(*id);
  }
  return ids;
}

std::vector<PendingToast> build_toast_xml(ToastHistory& history, std::int64_t now,
                                          const std::vector<NotificationCandidate>& candidates,
                                          std::string_view action_key) {
  // An empty batch leaves the history as it is, without even dropping expired entries.
  if (candidates.empty()) return {};
  std::erase_if(history.recent,
                [&](const RecentToast& r) { return age(now, r.shown_at) >= kRecentMs; });
  // Taken before shown_at is renewed below, because it also decides whether the summary updates
  // quietly. At exactly 30 seconds the summary is no longer fresh, just as a recent entry is then
  // dropped.
  const bool fresh = history.summary && age(now, history.summary->shown_at) < kRecentMs;
  std::set<std::int64_t> conversations;
  for (const RecentToast& r : history.recent) conversations.insert(r.conversation_id);
  for (const NotificationCandidate& c : candidates) conversations.insert(c.conversation_id);

  std::vector<PendingToast> out;
  // Distinct conversations count here, not messages: five messages in one conversation do not
  // trigger a summary, but two recent conversations plus a new third do. While a summary is fresh,
  // even a single message joins it.
  if (conversations.size() >= 3 || fresh) {
    // An existing summary is continued even when it is no longer fresh, so its count and senders
    // carry on.
    if (!history.summary) history.summary.emplace();
    SummaryToast& summary = *history.summary;
    std::set<std::int64_t> removals;
    for (const RecentToast& r : history.recent) {
      add_to_summary(summary, r.conversation_id, r.sender);
      removals.insert(r.conversation_id);
    }
    // Folded entries must leave the recent list, or the next batch would count them again.
    history.recent.clear();
    for (const NotificationCandidate& c : candidates) {
      add_to_summary(summary, c.conversation_id, sender_of(c));
      // The batch's own conversations are removed as well, since an older notification for one of
      // them may still be on screen after its recent entry expired.
      removals.insert(c.conversation_id);
    }
    summary.shown_at = now;
    for (std::int64_t id : removals) out.emplace_back(RemoveToast{conversation_tag(id)});
    out.emplace_back(ShowToast{std::string(kSummaryTag), summary_notification(summary), fresh});
    return out;
  }

  std::map<std::int64_t, const NotificationCandidate*> newest;
  for (const NotificationCandidate& c : candidates) {
    // Candidates arrive oldest first, so the last assignment leaves the newest message of each
    // conversation. The pointers refer into the caller's vector, which outlives this map.
    newest[c.conversation_id] = &c;
    // One entry per message, not per conversation, so that a later summary counts them all.
    history.recent.push_back({sender_of(c), now, c.conversation_id});
  }
  for (const auto& [id, candidate] : newest)
    out.emplace_back(
        ShowToast{conversation_tag(id), conversation_notification(*candidate, action_key), false});
  return out;
}

void show_pending_toast(platform::NotificationCentre& centre, const std::filesystem::path& data_dir,
                        std::vector<PendingToast> toasts) {
  for (const PendingToast& toast : toasts) {
    std::expected<void, std::string> done;
    // Catching inside the loop turns a thrown error into the same logged failure as a returned
    // one, and the remaining entries are still applied.
    try {
      if (const auto* show = std::get_if<ShowToast>(&toast))
        done = centre.show(show->tag, show->notification, show->suppress_popup);
      else
        done = centre.remove(std::get<RemoveToast>(toast).tag);
    } catch (const std::exception& error) {
      done = std::unexpected(std::string(error.what()));
    }
    if (!done) append_toast_log(data_dir, "toast failed: " + done.error());
  }
}

}  // namespace envelark::app
