// Prompts for the local language model built from mail, and the cleaning of what it writes.
//
// Only the chat template's own markers travel as trusted segments: the system text, the user's
// words and the mails are untrusted, so a marker written in a mail reaches the model as plain
// characters. Pure functions; any thread may call them.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/protocol.h"

namespace envelark::ai {

// One message of a conversation, oldest first.
struct PromptMessage {
  std::string from;  // "Name <address>", or the bare address
  std::string sent;  // a short date text
  std::string text;  // the sender's own words (cut_quoted_text)
};

// The user's habits found in their sent mail; every part may be unknown.
struct WritingStyle {
  std::optional<unsigned> words;
  std::vector<std::string> openings;
  std::vector<std::string> signoffs;
};

// The style of the user's sent bodies, newest first: each cut to the sender's own words, its
// non-blank lines (device sign-offs left out) counted for the usual length (the median, the upper
// middle for an even count), its first line read for a greeting ("Hi <name>,") and its last one
// or two lines for a sign-off ("Thanks, Anna"); at most two distinct greetings and sign-offs.
WritingStyle writing_style_from_samples(const std::vector<std::string>& sent_bodies);

extern const std::string_view kDraftRules;
extern const std::string_view kEmailDataGuard;

std::vector<Segment> chat_template(std::string_view system_text, std::vector<Segment> user);

std::vector<Segment> build_reply_prompt(std::string_view user_name, const WritingStyle& style,
                                        const std::vector<PromptMessage>& messages,
                                        const std::optional<std::string>& instruction);
std::vector<Segment> build_compose_prompt(std::string_view user_name, const WritingStyle& style,
                                          const std::vector<std::string>& recipients,
                                          std::string_view subject, std::string_view notes);
std::vector<Segment> build_summary_prompt(const std::vector<PromptMessage>& messages);

// " Name usually opens with "Hi", signs off with "Thanks", writes about 80 words." or empty.
std::string style_sentence(std::string_view user_name, const WritingStyle& style);
// "a" or "b" or "c", each quoted.
std::string quote_list(const std::vector<std::string>& texts);
// The newest messages that fit 24000 bytes (the newest always), each cut to 6000 bytes.
std::string format_conversation(const std::vector<PromptMessage>& messages);

// The draft without a leading "Subject:" line.
std::string split_subject_line(std::string_view text);
// The draft without device sign-offs and long bracketed notes, its blank lines run together.
std::string tidy_draft(std::string_view text);
// A summary with its web links replaced by "[link removed]".
std::string clean_text_for_summary(std::string_view text);
std::string replace_links(std::string_view piece);
// "Sent from my phone" and the like, which mail apps add by themselves.
bool is_device_signoff(std::string_view line);

}  // namespace envelark::ai
