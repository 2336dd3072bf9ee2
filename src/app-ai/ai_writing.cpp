// The writing commands: summaries, reply drafts and new drafts streamed from the writing model,
// the user's writing style read from their sent mail, and the one-time code of a message.
#include <asio/awaitable.hpp>

#include "app-ai/ai_internal.h"
#include "app-desktop/activation.h"
#include "app-mail/compose.h"
#include "app/app.h"
#include "app/app_state.h"
#include "app/command.h"
#include "app/errors.h"
#include "app/runtime.h"
#include "mail-ai/codes.h"
#include "mail-ai/prompts.h"
#include "mail-ai/text.h"
#include "mail-core/json.h"
#include "mail-core/json_writer.h"
#include "mail-core/unicode.h"
#include "mail-store/accounts.h"
#include "mail-store/lookups.h"
#include "mail-store/message_detail.h"

namespace envelark::app {

namespace {

// What the reply and compose prompts need to know about the writer. load_writing_style fills both
// fields for one account, so a draft takes the name and manner of the account it is written from.
struct UserStyle {
  std::string name;
  ai::WritingStyle style;
};

// The caller holds the writer.
UserStyle load_writing_style(store::Connection& connection, std::int64_t account_id) {
  // Stays empty when no row has this id; the name below can then come out empty too.
  std::string address;
  for (const store::AccountRow& account : store::list_accounts_rows(connection)) {
    if (account.id == account_id) address = account.address;
  }
  UserStyle out;
  if (std::optional<std::string> name = store::most_used_sent_name(connection, account_id)) {
    out.name = std::move(*name);
  } else {
    out.name = address.substr(0, address.find('@'));
  }
  const std::vector<std::string> samples = store::recent_sent_texts(connection, account_id, 8);
  out.style = ai::writing_style_from_samples(samples);
  return out;
}

// Starts at Thursday because day 0, 1 January 1970, was a Thursday, so the day count modulo 7 is
// the index.
constexpr std::array<std::string_view, 7> kWeekdays = {"Thu", "Fri", "Sat", "Sun",
                                                       "Mon", "Tue", "Wed"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Thu 1 Jan 1970" in UTC, from days since the epoch in the proleptic Gregorian calendar.
std::string prompt_date(std::int64_t sent_at) {
  std::int64_t days = sent_at / 86400;
  // Integer division rounds towards zero, so times before 1970 need a step down. For sent_at -1
  // the quotient is 0 and the remainder -1, which gives day -1, 31 December 1969, instead of day
  // 0.
  if (sent_at % 86400 < 0) --days;
  // The remainder of a negative count is negative; adding 7 brings it into 0 to 6. Day -1 becomes
  // 6, "Wed".
  const std::string_view weekday = kWeekdays[static_cast<std::size_t>(((days % 7) + 7) % 7)];
  // Civil date from the day count (Howard Hinnant's algorithm).
  const std::int64_t z = days + 719468;
  // The shifted count z starts at 1 March of year 0 and is cut into eras of 400 years, 146097 days
  // each. Subtracting 146096 first makes the division round down for negative z. Day 0 has z
  // 719468 and era 4.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Year within the era, 0 to 399, with the leap days taken out before dividing by 365. For day 0,
  // doe is 135080 and yoe is 369.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // Days since 1 March, so that a leap day comes last in the year and shifts no other month. Day 0
  // gives 306.
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February. Day 0 has mp 10,
  // hence month 1.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the calendar year after the March-based one: 369 + 1600 + 1 is
  // 1970.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return std::string(weekday) + " " + std::to_string(day) + " " +
         std::string(kMonths[static_cast<std::size_t>(month - 1)]) + " " + std::to_string(year);
}

// The body when it has any text, else the snippet.
const std::string& message_text(const store::MessageDetail& detail) {
  // Trimming only decides whether there is text; the body is returned untrimmed. The result refers
  // into detail, which must outlive it.
  if (detail.body_text && !core::trim_white_space(*detail.body_text).empty()) {
    return *detail.body_text;
  }
  return detail.snippet;
}

ai::PromptMessage prompt_message_from_detail(const store::MessageDetail& detail) {
  ai::PromptMessage message;
  const std::string_view name =
      detail.from.name ? core::trim_white_space(*detail.from.name) : std::string_view();
  message.from =
      name.empty() ? detail.from.email : std::string(name) + " <" + detail.from.email + ">";
  message.sent = prompt_date(detail.sent_at);
  message.text = ai::cut_quoted_text(message_text(detail));
  return message;
}

std::vector<ai::PromptMessage> prompt_messages_from_details(
    const std::vector<store::MessageDetail>& details) {
  std::vector<ai::PromptMessage> messages;
  messages.reserve(details.size());
  for (const store::MessageDetail& detail : details) {
    messages.push_back(prompt_message_from_detail(detail));
  }
  return messages;
}

// The three writing commands call this before they read the store or start the model, so a feature
// that is off costs nothing. one_time_code doesn't use the model and doesn't ask.
void require_writing(App& app, const Ai& ai) {
  if (!feature_usable(app, ai, AiFeature::writing)) throw UserMessage(kTurnOnWriting);
}

// Sends one piece, ignoring a page that has gone.
void send_piece(Channel& channel, std::string_view text) {
  try {
    channel.send(core::json::quote(text));
  } catch (...) {
    // The page closed the channel: nobody is left to read the rest, and the writing stops
    // with the next check of the request.
  }
}

// Holds the first line back until it is complete, so that a "Subject:" line never reaches the
// page; everything after it goes through as it comes.
class HeadHeldBack {
 public:
  // The channel is shared because this object is handed to generate_text as its callback. With
  // active false, every piece passes straight through.
  HeadHeldBack(std::shared_ptr<Channel> channel, bool active)
      : channel_(std::move(channel)), active_(active) {}
  void operator()(std::string_view piece) {
    if (!active_) {
      send_piece(*channel_, piece);
      return;
    }
    head_ += piece;
    // The line may arrive in parts: "Subj" is held, and "ect: Hi\nHello" completes it. A draft
    // with no line break sends no piece at all; the page gets it from the command's result.
    if (head_.find('\n') == std::string::npos) return;
    active_ = false;
    send_piece(*channel_, ai::split_subject_line(head_));
    head_.clear();
  }

 private:
  std::shared_ptr<Channel> channel_;
  bool active_;
  std::string head_;
};

// The index just past the last white-space character, or 0 when there is none.
std::size_t after_last_white_space(std::string_view text) {
  // Decodes whole characters so that the cut can't fall inside a multi-byte one. "Hello wor" gives
  // 6.
  std::size_t after = 0;
  for (std::size_t i = 0; i < text.size();) {
    const core::Decoded d = core::decode_utf8(text, i);
    i += d.length;
    if (core::is_white_space(d.code)) after = i;
  }
  return after;
}

std::string throw_or_take(std::expected<std::string, std::string> result) {
  if (!result) throw UserMessage(result.error());
  return std::move(*result);
}

}  // namespace

asio::awaitable<std::string> one_time_code(const Call& call, AppState& state) {
  const std::int64_t message_id = read_integer_argument(call, "messageId");
  std::optional<store::MessageDetail> message;
  {
    // The lock lasts for this block only; the search for the code works on the copied message.
    auto writer = state.writer->lock();
    const auto place = store::message_account_and_conversation(*writer, message_id);
    if (!place) co_return reply_null();
    for (store::MessageDetail& detail : store::read_conversation(*writer, place->second)) {
      if (detail.id == message_id) message = std::move(detail);
    }
  }
  if (!message) co_return reply_null();
  if (!offers_one_time_code(*message)) co_return reply_null();
  const auto code = ai::find_one_time_code(message->subject, message_text(*message));
  if (!code) co_return reply_null();
  std::string out;
  core::json::Writer(out)
      .begin_object()
      .string("shown", code->shown)
      .string("copied", code->copied)
      .end_object();
  co_return out;
}

asio::awaitable<std::string> ai_summarise(const Call& call, AppState& state) {
  std::shared_ptr<Ai> ai = call_ai(call);
  const std::int64_t conversation_id = read_integer_argument(call, "conversationId");
  const std::uint64_t token = read_count_argument(call, "token");
  std::shared_ptr<Channel> channel = read_channel_argument(call, "onPiece");
  require_writing(call.app(), *ai);
  std::vector<ai::PromptMessage> messages;
  {
    // Released before the co_await below, so that the store isn't locked while the model writes.
    auto writer = state.writer->lock();
    messages = prompt_messages_from_details(store::read_conversation(*writer, conversation_id));
  }
  // Shared with the callback, which is moved into generate_text, because the tail it leaves is
  // needed afterwards.
  auto held = std::make_shared<std::string>();
  auto on_piece = [channel, held](std::string_view piece) {
    held->append(piece);
    // Only text up to the last white space is cleaned and sent, so a mark split between pieces is
    // seen whole. After "The **mee", "The " goes out and "**mee" waits; "ting** is" then releases
    // "**meeting** ".
    const std::size_t cut = after_last_white_space(*held);
    if (cut == 0) return;
    send_piece(*channel, ai::clean_text_for_summary(std::string_view(*held).substr(0, cut)));
    held->erase(0, cut);
  };
  auto generated = co_await generate_text(ai, ai::build_summary_prompt(messages), 320, 0.1f, token,
                                          std::move(on_piece));
  // Throws on failure, before the tail is sent.
  const std::string text = throw_or_take(std::move(generated));
  // The last word usually has no white space after it and is still held here.
  send_piece(*channel, ai::clean_text_for_summary(*held));
  // Cleaned again from the whole text, so the result doesn't depend on which pieces arrived.
  co_return core::json::quote(ai::clean_text_for_summary(text));
}

asio::awaitable<std::string> ai_draft_reply(const Call& call, AppState& state) {
  std::shared_ptr<Ai> ai = call_ai(call);
  const std::int64_t conversation_id = read_integer_argument(call, "conversationId");
  const std::optional<std::string> instruction = read_optional_text_argument(call, "instruction");
  const std::uint64_t token = read_count_argument(call, "token");
  std::shared_ptr<Channel> channel = read_channel_argument(call, "onPiece");
  require_writing(call.app(), *ai);
  UserStyle style;
  std::vector<ai::PromptMessage> messages;
  {
    auto writer = state.writer->lock();
    std::vector<store::MessageDetail> details = store::read_conversation(*writer, conversation_id);
    // details.back() below needs at least one message.
    if (details.empty())
      throw Error(Failure::ours(FailureCode::NotFound, "the conversation is empty"));
    // The call names only a conversation; its last message leads to the account whose style is
    // used.
    const auto place = store::message_account_and_conversation(*writer, details.back().id);
    if (!place) throw UserMessage("That conversation isn't available any more.");
    style = load_writing_style(*writer, place->first);
    messages = prompt_messages_from_details(details);
  }
  auto prompt = ai::build_reply_prompt(style.name, style.style, messages, instruction);
  auto generated =
      co_await generate_text(ai, std::move(prompt), 400, 0.3f, token, HeadHeldBack(channel, true));
  const std::string text = throw_or_take(std::move(generated));
  // The streamed pieces aren't tidied, so this final text can differ from them.
  co_return core::json::quote(ai::tidy_draft(ai::split_subject_line(text)));
}

asio::awaitable<std::string> ai_draft_new(const Call& call, AppState& state) {
  std::shared_ptr<Ai> ai = call_ai(call);
  const std::int64_t account_id = read_integer_argument(call, "accountId");
  const std::vector<store::Person> to = read_record_argument(call, "to", read_address_list);
  const std::string subject = read_text_argument(call, "subject");
  const std::string notes = read_text_argument(call, "notes");
  const std::uint64_t token = read_count_argument(call, "token");
  std::shared_ptr<Channel> channel = read_channel_argument(call, "onPiece");
  require_writing(call.app(), *ai);
  if (core::trim_white_space(notes).empty()) throw UserMessage("Write a few words first.");
  UserStyle style;
  {
    auto writer = state.writer->lock();
    style = load_writing_style(*writer, account_id);
  }
  std::vector<std::string> names;
  for (const store::Person& person : to) {
    // A blank name counts as none, and the address takes its place in the prompt.
    const bool named = person.name && !core::trim_white_space(*person.name).empty();
    names.push_back(named ? *person.name : person.email);
  }
  // Decides both whether the first line is held back from the page and whether a subject is read
  // from it below.
  const bool subject_wanted = core::trim_white_space(subject).empty();
  auto prompt = ai::build_compose_prompt(style.name, style.style, names, subject, notes);
  auto generated = co_await generate_text(ai, std::move(prompt), 500, 0.3f, token,
                                          HeadHeldBack(channel, subject_wanted));
  const std::string whole = throw_or_take(std::move(generated));
  const std::string_view trimmed = core::trim_white_space(whole);
  // Drops leading white space only: "\n\nSubject: Hi" starts at offset 2, which puts the subject
  // on the first line. The empty case is kept apart because an empty view need not point into
  // whole, and the subtraction would then be invalid. text refers into whole.
  const std::string_view text = trimmed.empty()
                                    ? std::string_view()
                                    : std::string_view(whole).substr(trimmed.data() - whole.data());
  std::optional<std::string> proposed;
  if (subject_wanted) {
    // Without a line break, find gives npos and the whole text is the first line.
    std::string_view first = text.substr(0, text.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    // 8 is the length of "subject:", so "Subject: Lunch" proposes "Lunch". A line with nothing
    // after the colon proposes an empty subject, not none.
    if (first.size() >= 8 && core::starts_with_ascii_caseless(first, "subject:")) {
      proposed = std::string(core::trim_white_space(first.substr(8)));
    }
  }
  std::string out;
  core::json::Writer(out)
      .begin_object()
      .optional_string("subject", proposed)
      .string("text", ai::tidy_draft(ai::split_subject_line(text)))
      .end_object();
  co_return out;
}

}  // namespace envelark::app
