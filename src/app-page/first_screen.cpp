// The first screen in the served page. Its markup follows the page's own components (App, the
// title bar, the sidebar, the list and its rows) class for class; the real-window test that
// compares the frame before the interface mounts with the frame after it is what keeps the two
// in step.
#include "app-page/first_screen.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cmath>
#include <ctime>

#include "app/app.h"
#include "app/app_state.h"
#include "mail-core/unicode.h"
#include "mail-store/accounts.h"
#include "mail-store/conversations.h"
#include "mail-store/settings.h"
#include "mail-sync/status.h"
#include "platform/notifications.h"

namespace envelark::app {
namespace {

using platform::xml_escape;

// ---- Times, as the page's format helpers tell them (en-GB, local zone) ----

std::tm local(std::int64_t at) {
  // localtime_r fills a struct of the caller's own, where localtime would share one between
  // threads.
  std::time_t t = static_cast<std::time_t>(at);
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

// Local midnight of a day, in seconds.
double start_of_day(const std::tm& day) {
  // Only the date is copied over, so hour, minute and second stay 0.
  std::tm midnight{};
  midnight.tm_year = day.tm_year;
  midnight.tm_mon = day.tm_mon;
  midnight.tm_mday = day.tm_mday;
  // -1 has mktime work out whether summer time held at that midnight. Copying the day's own flag
  // would be an hour off on a day the clocks change, when the afternoon and the midnight before it
  // differ.
  midnight.tm_isdst = -1;
  return static_cast<double>(std::mktime(&midnight));
}

// Whole calendar days from `at`'s day to today's; rounding absorbs 23- and 25-hour days.
long days_ago(std::int64_t at, std::int64_t now) {
  // Two midnights 23 hours apart give 82800 / 86400 = 0.96, which rounds to 1 where cutting off
  // would give 0; 25 hours give 1.04, also 1. A time on a later day than today comes out negative.
  return std::lround((start_of_day(local(now)) - start_of_day(local(at))) / 86400.0);
}

// Indexed by tm_wday, which counts from Sunday as 0, so the order must stay.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
// en-GB's short month names: September is "Sept".
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar",  "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sept", "Oct", "Nov", "Dec"};

// The limits are tested in rising order, so each case needs only its upper end: 6 days ago is
// "This week", 7 is "This month", 31 is "Earlier". These are counts of days, not calendar weeks or
// months. Later days fall under "Today". The views point at literals, so message_list may keep one
// from row to row.
std::string_view day_group(std::int64_t at, std::int64_t now) {
  const long days = days_ago(at, now);
  if (days <= 0) return "Today";
  if (days == 1) return "Yesterday";
  if (days <= 6) return "This week";
  if (days <= 30) return "This month";
  return "Earlier";
}

// ---- People ----

std::string display_name(const store::Person& person) {
  // A name made up only of white space counts as no name, and the email stands in for it.
  if (person.name) {
    std::string_view name = core::trim_white_space(*person.name);
    if (!name.empty()) return std::string(name);
  }
  return person.email;
}

// The first letters of the name's first two pieces (split at white space, "@" and "."),
// upper-cased.
std::string initials(const store::Person& person) {
  // Works on the shown name, so a person without a name gets letters from the email. "first second
  // third" gives "FS", and so does "first.second".
  const std::string name = display_name(person);
  std::string out;
  int pieces = 0;
  bool in_piece = false;
  // U8_NEXT moves i on, so the loop header has no step. The loop ends once the second piece has
  // given its letter.
  for (std::int32_t i = 0, size = static_cast<std::int32_t>(name.size()); i < size && pieces < 2;) {
    const std::int32_t at = i;
    UChar32 c = 0;
    // Reads one whole code point, however many bytes it takes, and sets c below 0 for malformed
    // UTF-8. `at` keeps where it began.
    U8_NEXT(name.data(), i, size, c);
    const bool separator = c == '@' || c == '.' || u_isUWhiteSpace(c);
    if (separator) {
      in_piece = false;
      continue;
    }
    // Past the first letter of a piece, the rest is skipped until a separator ends it.
    if (in_piece) continue;
    in_piece = true;
    ++pieces;
    // Malformed bytes have no upper case, so they are copied as they stand, and still count as the
    // piece's first letter.
    if (c < 0) {
      out.append(name, at, i - at);
      continue;
    }
    // The page upper-cases the letter as a whole text, so ß becomes SS.
    icu::UnicodeString(c).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  }
  return out;
}

// ---- Markup ----

std::string icon(const FirstScreen& screen, std::string_view name) {
  // A name that isn't in the map gives empty text, so the markup is drawn without that icon. The
  // result is a copy, which callers may change without touching the map.
  auto found = screen.icons.find(name);
  return found == screen.icons.end() ? std::string() : found->second;
}

std::string count_of(std::int64_t count, bool strong) {
  // Zero gives no markup at all, so an entry without unread mail shows no number.
  if (count == 0) return {};
  return fmt::format(R"(<span class="text-meta tabular-nums {}">{}</span>)",
                     strong ? "font-semibold text-ink" : "text-ink-3", count);
}

constexpr std::string_view kNavItem =
    "flex w-full shrink-0 items-center gap-2.5 rounded-item px-2.5 text-left font-medium "
    "text-ink-2 hover:bg-hover h-[34px]";
// Differs from kNavItem only in its text colour, background and shadow; a change to the shared
// classes belongs in both.
constexpr std::string_view kNavItemActive =
    "flex w-full shrink-0 items-center gap-2.5 rounded-item px-2.5 text-left font-medium "
    "h-[34px] bg-selected text-ink shadow-item hover:bg-selected";

// Only the label is escaped here. The icon, `status` and `end` go in as markup, so text from an
// account or a mail must not be passed through them unescaped. They are drawn in the order icon,
// label, status, count, end.
std::string nav_item(std::string_view classes, std::string_view icon_markup, std::string_view label,
                     std::int64_t count, std::string_view status = {}, std::string_view end = {}) {
  return fmt::format(
      R"(<button type="button" class="{}"><span class="flex shrink-0 items-center justify-center [&amp;>svg]:size-full size-5">{}</span><span class="min-w-0 flex-1 truncate">{}</span>{}{}{}</button>)",
      classes, icon_markup, xml_escape(label), status, count_of(count, true), end);
}

std::string title_bar(const FirstScreen& screen) {
  std::string sync;
  if (!screen.sync_summary.empty()) {
    // A missing icon comes back empty. The test for "<svg " before the insert also keeps position
    // 5 inside the string; inserting past the end would throw. The same test guards the other
    // icons that are given classes.
    std::string spinner = icon(screen, "arrow-sync-16-regular");
    // The page's icon takes its classes on the svg element itself.
    if (spinner.starts_with("<svg ")) spinner.insert(5, R"(class="size-3.5 shrink-0" )");
    sync = fmt::format(
        R"(<button type="button" aria-label="Check for new mail" class="mr-2 flex h-7 min-w-0 items-center gap-1.5 rounded-[8px] px-2 text-xs whitespace-nowrap text-ink-2 hover:bg-hover hover:text-ink">{}<span class="truncate">{}</span></button>)",
        spinner, xml_escape(screen.sync_summary));
  }
  // Shared by the three window buttons, which add their own hover colours in the markup: Close
  // turns red, the other two take the usual hover.
  constexpr std::string_view kWindowButton =
      "flex h-10 w-[46px] cursor-default items-center justify-center text-ink "
      "focus-visible:outline-offset-[-2px]";
  // The arguments fill the places in order: the app's mark, the search icon, the compose icon, the
  // sync button, then the window button classes three times. They are all text, so two in the
  // wrong order would still compile. A literal brace added to this markup has to be doubled, since
  // fmt reads a single one as a place.
  return fmt::format(
      R"(<header class="col-span-2 grid h-10 grid-cols-[1fr_minmax(0,520px)_1fr] items-center gap-4">)"
      R"(<div class="flex min-w-0 items-center gap-2.5 text-meta font-semibold pl-5">)"
      R"(<span class="flex size-5 shrink-0 items-center justify-center rounded-[6px] bg-primary text-on-primary">{}</span>)"
      R"(<span class="truncate">Envelark</span></div>)"
      R"(<div class="flex min-w-0 items-center gap-2">)"
      R"(<div class="flex cursor-text items-center focus-within:shadow-focus bg-field text-ink-2 [&amp;_input]:placeholder:text-ink-2 h-6 gap-[7px] rounded-[8px] pr-1 pl-[9px] text-meta leading-4 min-w-0 flex-1">)"
      R"({}<input placeholder="Search all accounts" aria-label="Search all accounts" spellcheck="false" class="h-full min-w-0 flex-1 bg-transparent outline-none select-text focus-visible:outline-none">)"
      R"(<kbd class="rounded-[5px] bg-hover px-[5px] font-sans text-mini leading-4 font-medium">/</kbd></div>)"
      R"(<button type="button" class="inline-flex shrink-0 items-center justify-center whitespace-nowrap [&amp;_svg]:shrink-0 disabled:opacity-40 bg-primary font-semibold text-on-primary h-6 gap-1.5 rounded-[8px] px-2 text-meta [&amp;_svg]:size-3.5">{}New message</button></div>)"
      R"(<div class="flex h-10 min-w-0 items-center justify-end">{})"
      R"(<span class="pointer-events-auto relative z-60 flex h-full items-center">)"
      R"(<button type="button" aria-label="Minimise" class="{} hover:bg-hover"><svg viewBox="0 0 10 10" class="size-2.5" fill="none" stroke="currentColor"><path d="M0 5.5h10"></path></svg></button>)"
      R"(<button type="button" aria-label="Maximise" class="{} hover:bg-hover"><svg viewBox="0 0 10 10" class="size-2.5" fill="none" stroke="currentColor"><rect x="0.5" y="0.5" width="9" height="9" rx="1.5"></rect></svg></button>)"
      R"(<button type="button" aria-label="Close" class="{} hover:bg-[#c42b1c] hover:text-white"><svg viewBox="0 0 10 10" class="size-2.5" fill="none" stroke="currentColor"><path d="M0 0l10 10M10 0L0 10"></path></svg></button>)"
      R"(</span></div></header>)",
      [&] {
        // Called on the spot, so the class can be put into this copy of the icon while the
        // argument list is being built.
        std::string mark = icon(screen, "mail-20-filled");
        if (mark.starts_with("<svg ")) mark.insert(5, R"(class="size-3.5" )");
        return mark;
      }(),
      [&] {
        std::string glass = icon(screen, "search-16-regular");
        if (glass.starts_with("<svg ")) glass.insert(5, R"(class="size-3.5 shrink-0" )");
        return glass;
      }(),
      icon(screen, "compose-20-regular"), sync, kWindowButton, kWindowButton, kWindowButton);
}

// "home" has no case of its own: it gets the last icon, as does a glyph this list doesn't know.
std::string_view glyph_icon(std::string_view glyph) {
  if (glyph == "briefcase") return "briefcase-16-filled";
  if (glyph == "water") return "water-16-filled";
  if (glyph == "bicycle") return "vehicle-bicycle-16-filled";
  if (glyph == "archive") return "archive-16-filled";
  return "home-16-filled";
}

// A number as the page's style text writes it: JavaScript's shortest form.
std::string number_text(double value) {
  // An infinite or not-a-number value would be written as "inf" or "nan", which CSS doesn't take
  // as a number here, so 0 is written. Other values get the shortest digits that read back as the
  // same number, such as 0.12.
  if (!std::isfinite(value)) return "0";
  return fmt::format("{}", value);
}

std::string sidebar(const FirstScreen& screen) {
  std::int64_t total = 0;
  // The number beside "All inboxes" is the sum of the accounts' own, so 3 and 4 unread show 7. The
  // entries below it pass 0 and so show none.
  for (const FirstScreenAccount& account : screen.accounts) total += account.unread;
  std::string out =
      R"(<aside class="flex min-h-0 flex-col px-2.5 pb-2"><nav aria-label="Mailboxes" class="-mx-1 -mt-0.5 flex min-h-0 flex-1 flex-col gap-0.5 overflow-y-auto px-1 pt-0.5 pb-1 [scrollbar-width:none]">)";
  // Drawn as the selected entry because the rows that read_first_screen fetches are those of the
  // inbox view, under the same title in message_list.
  out += nav_item(kNavItemActive, icon(screen, "mail-inbox-20-regular"), "All inboxes", total);
  out += nav_item(kNavItem, icon(screen, "flag-20-regular"), "Flagged", 0);
  out += nav_item(kNavItem, icon(screen, "drafts-20-regular"), "Drafts", 0);
  out += nav_item(kNavItem, icon(screen, "send-20-regular"), "Sent", 0);
  out += nav_item(kNavItem, icon(screen, "archive-20-regular"), "Archive", 0);
  out += fmt::format(
      R"(<div class="flex items-center justify-between px-2.5 pt-3.5 pb-[3px] text-meta font-medium text-ink-3"><span>Accounts</span><button type="button" aria-label="Add an account" class="inline-flex shrink-0 items-center justify-center hover:bg-hover hover:text-ink size-6 rounded-[8px] [&amp;_svg]:size-4 text-ink-3">{}</button></div>)",
      icon(screen, "add-16-regular"));
  out += R"(<div class="flex flex-col gap-0.5">)";
  for (const FirstScreenAccount& account : screen.accounts) {
    // Hue and chroma are handed over as CSS properties on the tile itself, so each account can
    // have its own colour under one class.
    const std::string tile = fmt::format(
        R"(<span style="--tile-hue: {}; --tile-chroma: {};" class="tile inline-flex shrink-0 items-center justify-center size-[22px] rounded-tile [&amp;_svg]:size-3.5">{}</span>)",
        number_text(account.hue), number_text(account.chroma),
        icon(screen, glyph_icon(account.glyph)));
    std::string warning;
    // The warning goes into nav_item's status place, between the label and the unread count;
    // without it that place stays empty.
    if (account.sign_in_needed) {
      warning = icon(screen, "warning-16-filled");
      if (warning.starts_with("<svg "))
        warning.insert(
            5, R"(role="img" aria-label="Sign in again" class="size-4 shrink-0 text-warn" )");
    }
    std::string chevron = icon(screen, "chevron-right-16-regular");
    if (chevron.starts_with("<svg ")) chevron.insert(5, R"(class="size-3.5 shrink-0 text-ink-3" )");
    out += R"(<div class="flex flex-col gap-0.5">)";
    // The label is passed as it is, since nav_item escapes it; escaping it here as well would show
    // the entities as text.
    out += nav_item(
        "flex w-full shrink-0 items-center gap-2.5 rounded-item px-2.5 text-left font-medium "
        "hover:bg-hover h-[34px] text-ink",
        tile, account.label, account.unread, warning, chevron);
    out += "</div>";
  }
  out += "</div></nav>";
  // Added after the nav has been closed. The nav is the part that scrolls, so Settings stays in
  // view at the bottom however many accounts there are.
  std::string settings = nav_item(
      "flex w-full shrink-0 items-center gap-2.5 rounded-item px-2.5 text-left font-medium "
      "text-ink-2 hover:bg-hover h-[34px] mt-1.5",
      icon(screen, "settings-20-regular"), "Settings", 0);
  out += settings + "</aside>";
  return out;
}

// Builds the pieces that depend on the conversation first, each left empty when it doesn't apply,
// and then sets them into one fixed frame. The name, subject and snippet come from mail, so they
// are escaped on their way into the markup; dot, count, marks and avatar are markup already and
// must not be.
std::string row(const FirstScreen& screen, const store::ConversationRow& conversation) {
  const bool unread = conversation.unread_count > 0;
  const std::string name = display_name(conversation.from);
  std::string dot;
  if (unread)
    dot =
        R"(<span role="img" aria-label="Unread" class="absolute -top-px -right-px size-[11px] rounded-full bg-accent ring-2 ring-surface group-hover:ring-[color-mix(in_srgb,var(--surface),var(--ink)_5%)]"></span>)";
  std::string count;
  // A conversation of one message shows no count.
  if (conversation.message_count > 1)
    count = fmt::format(R"(<span class="shrink-0 text-xs text-ink-3">{}</span>)",
                        conversation.message_count);
  std::string marks;
  // The clip is added before the flag, so a conversation with both shows them in that order.
  if (conversation.has_attachments) {
    std::string clip = icon(screen, "attach-16-regular");
    if (clip.starts_with("<svg "))
      clip.insert(5, R"(class="size-3.5" aria-label="Has attachments" role="img" )");
    marks += clip;
  }
  if (conversation.flagged) {
    std::string flag = icon(screen, "flag-16-filled");
    if (flag.starts_with("<svg "))
      flag.insert(5, R"(class="size-3.5 text-accent" aria-label="Flagged" role="img" )");
    marks += flag;
  }
  // A brand's logo or a sender's photo comes in over its scheme once the interface asks: the
  // first screen draws the picture's place as the interface does while it loads.
  std::string avatar;
  // A brand comes before the sender-photo setting, and initials are drawn only when neither
  // applies. All three are 34 pixels square, the width of the grid's first column, so the text
  // beside them starts at the same place.
  if (conversation.brand)
    avatar =
        R"(<span style="width: 34px; height: 34px;" class="shrink-0 rounded-full bg-white object-cover"></span>)";
  else if (screen.sender_photos)
    avatar =
        R"(<span style="width: 34px; height: 34px;" class="shrink-0 rounded-full object-cover"></span>)";
  else
    avatar = fmt::format(
        R"(<span role="img" aria-label="{}" style="width: 34px; height: 34px; font-size: 12px;" class="flex shrink-0 items-center justify-center rounded-full bg-field leading-none font-semibold text-ink-2">{}</span>)",
        xml_escape(name), xml_escape(initials(conversation.from)));
  // The row is 80 pixels high, of which the button takes 78, and the texts are cut off, not
  // wrapped, so a long subject can't change the height. The places are filled in the order avatar,
  // dot, name weight, name, count, marks, time colour, time, subject weight, subject, snippet. The
  // time colour starts with a space because it follows another class directly.
  return fmt::format(
      R"(<div class="h-[80px] pb-0.5"><button type="button" class="group grid h-[78px] w-full grid-cols-[34px_minmax(0,1fr)] gap-[11px] rounded-[10px] px-2 py-2.5 text-left text-ink-2 hover:bg-hover">)"
      R"(<span class="relative size-[34px]">{}{}</span>)"
      R"(<span class="flex min-w-0 flex-col"><span class="flex h-5 min-w-0 items-center gap-[5px]">)"
      R"(<span class="min-w-0 truncate text-ink {}">{}</span>{})"
      R"(<span class="ml-auto flex shrink-0 items-center gap-[5px] text-ink-3">{}<span class="text-xs whitespace-nowrap tabular-nums{}">{}</span></span></span>)"
      R"(<span class="truncate text-[13px] leading-[19px] {}">{}</span>)"
      R"(<span class="truncate text-meta leading-[18px] text-ink-3">{}</span></span></button></div>)",
      avatar, dot, unread ? "[font-weight:var(--weight-unread)]" : "font-medium", xml_escape(name),
      count, marks, unread ? " text-ink" : "",
      xml_escape(list_time(conversation.last_at, screen.now)),
      unread ? "[font-weight:var(--weight-unread-sub)] text-ink" : "font-normal",
      xml_escape(conversation.subject.empty() ? "(No subject)" : conversation.subject),
      xml_escape(conversation.snippet));
}

std::string message_list(const FirstScreen& screen) {
  std::string rows;
  std::string_view shown_day;
  // A heading is written when the day group differs from that of the row before, so rows from
  // today, today, yesterday and three days ago get three headings. This needs the rows in order of
  // time; otherwise a heading would come up twice. shown_day starts empty, which no group is, so
  // the first row gets a heading too.
  for (const store::ConversationRow& conversation : screen.rows) {
    std::string_view day = day_group(conversation.last_at, screen.now);
    if (day != shown_day)
      rows += fmt::format(
          R"(<div><h2 class="h-[30px] truncate px-2 pt-2 pb-1 text-meta leading-[18px] font-medium text-ink-3">{}</h2></div>)",
          day);
    shown_day = day;
    rows += row(screen, conversation);
  }
  std::string empty;
  // Takes the place of the rows when the inbox is empty; the list's own container is still
  // written, with nothing in it.
  if (screen.rows.empty())
    empty = R"(<p class="px-2 pt-6 text-center text-[13px] text-ink-3">No messages here.</p>)";
  // "All" is drawn as the chosen filter because the rows were read without asking for unread ones
  // only.
  return fmt::format(
      R"(<section aria-label="Messages" class="flex min-h-0 min-w-0 flex-col border-r border-line bg-surface">)"
      R"(<div class="flex min-w-0 items-center gap-3 px-[18px] pt-3.5 pb-2"><h1 class="min-w-0 flex-1 truncate text-lg leading-[26px] font-semibold tracking-[-0.012em]">All inboxes</h1>)"
      R"(<div role="group" aria-label="Filter messages" class="inline-flex shrink-0 gap-0.5 rounded-inner bg-field p-0.5">)"
      R"(<button type="button" data-state="on" class="flex h-6 items-center justify-center rounded-[8px] px-2.5 text-meta font-medium text-ink-2 data-[state=on]:bg-selected data-[state=on]:text-ink data-[state=on]:shadow-item">All</button>)"
      R"(<button type="button" data-state="off" class="flex h-6 items-center justify-center rounded-[8px] px-2.5 text-meta font-medium text-ink-2 data-[state=on]:bg-selected data-[state=on]:text-ink data-[state=on]:shadow-item">Unread</button></div></div>)"
      R"(<div class="scroll-quiet min-h-0 flex-1 overflow-y-auto px-2.5 pt-0.5 pb-2"><div><div>{}</div></div>{}</div></section>)",
      rows, empty);
}

}  // namespace

// Gives the shortest text that still tells the day: "09:05" for today, "Yesterday", "Wed" for up
// to 6 days ago, "14 Mar" for earlier in this year, and day, month and year before that. A time on
// a later day is shown as a clock time, like today's.
std::string list_time(std::int64_t at, std::int64_t now) {
  const long days = days_ago(at, now);
  const std::tm when = local(at);
  if (days <= 0) return fmt::format("{:02}:{:02}", when.tm_hour, when.tm_min);
  if (days == 1) return "Yesterday";
  if (days <= 6) return std::string(kWeekdays[when.tm_wday]);
  // Reached only from 7 days back, so on 2 January a mail of 30 December still shows its weekday,
  // while one of 20 December shows its year. Both years count from 1900, so they compare as they
  // are.
  if (when.tm_year == local(now).tm_year)
    return fmt::format("{} {}", when.tm_mday, kMonths[when.tm_mon]);
  return fmt::format("{} {} {}", when.tm_mday, kMonths[when.tm_mon], when.tm_year + 1900);
}

// Puts the title bar, the sidebar and the list into the same grid, where the title bar spans both
// columns and the list shares the second with an empty reading pane. `inert` keeps clicks and
// focus out, since the buttons drawn here have nothing behind them.
std::string first_screen_html(const FirstScreen& screen) {
  // Above the interface while it mounts beneath; the page removes it once it shows the same.
  return fmt::format(
      R"(<div id="first-screen" aria-hidden="true" inert style="position: fixed; inset: 0; z-index: 2147483647;">)"
      R"(<div class="grid h-screen grid-cols-[252px_minmax(0,1fr)] grid-rows-[40px_minmax(0,1fr)] overflow-hidden bg-shell text-ink">)"
      R"({}{})"
      R"(<div aria-hidden="true" class="pointer-events-none relative col-start-2 row-start-2 mr-2 mb-2">)"
      R"(<span class="absolute inset-0 rounded-card shadow-card [clip-path:inset(-48px_-48px_calc(100%-var(--radius-card))_-48px)]"></span>)"
      R"(<span class="absolute inset-0 rounded-card shadow-card [clip-path:inset(calc(100%-var(--radius-card))_-48px_-48px_-48px)]"></span>)"
      R"(<span class="absolute inset-0 rounded-card shadow-card [clip-path:inset(var(--radius-card)_calc(100%-var(--radius-card))_var(--radius-card)_-48px)]"></span>)"
      R"(<span class="absolute inset-0 rounded-card shadow-card [clip-path:inset(var(--radius-card)_-48px_var(--radius-card)_calc(100%-var(--radius-card)))]"></span></div>)"
      R"(<main class="rounded-card bg-panel relative col-start-2 row-start-2 mr-2 mb-2 grid min-h-0 min-w-0 grid-cols-[376px_minmax(0,1fr)] overflow-hidden shadow-none">)"
      R"({}<div class="min-h-0 min-w-0"><div class="flex h-full items-center justify-center text-[13.5px] text-ink-3">Choose an email to read it</div></div></main></div></div>)",
      title_bar(screen), sidebar(screen), message_list(screen));
}

std::string with_first_screen(std::string_view page, std::string_view first_screen) {
  // Has to match the served page's element character for character. If it isn't found, the page
  // goes out unchanged, without a first screen.
  constexpr std::string_view kMount = R"(<div id="app"></div>)";
  const std::size_t at = page.find(kMount);
  if (at == std::string_view::npos) return std::string(page);
  std::string out;
  // The three pieces appended below add up to exactly this size, so the text isn't moved while it
  // grows.
  out.reserve(page.size() + first_screen.size());
  // The cut comes after the closing tag, so the first screen stands beside the mount element and
  // not inside it, where the interface puts its own content.
  out.append(page.substr(0, at + kMount.size()));
  out.append(first_screen);
  out.append(page.substr(at + kMount.size()));
  return out;
}

// Gathers what the markup needs into one value, so drawing it touches neither the store nor the
// sync state. `now` is taken once by the caller, so the day groups and the times in the list are
// measured from the same moment. Gives nothing when there is no state yet or no account.
std::optional<FirstScreen> read_first_screen(App& app, std::int64_t now) {
  std::shared_ptr<AppState> state = app.states().find<AppState>();
  if (!state) return std::nullopt;
  FirstScreen screen;
  screen.now = now;
  std::vector<store::AccountRow> rows;
  // Pairs of account id and unread count, matched to the accounts by id further down.
  std::vector<std::pair<std::int64_t, std::int64_t>> unread;
  {
    // The store is read in full under this one lock, which is let go before the sync statuses are
    // locked, so the two are not held together here.
    auto reader = state->reader.lock();
    rows = store::list_accounts_rows(*reader);
    unread = store::unread_inbox_counts(*reader);
    // Without accounts nothing would be drawn, so the setting and the conversations aren't read.
    if (!rows.empty()) {
      // Only whether the setting is stored matters, not its text.
      screen.sender_photos = store::read_setting(*reader, "sender_photos").has_value();
      store::ListRequest request;
      request.view = store::RoleView{store::Role::Inbox};
      request.limit = kFirstScreenRows;
      screen.rows = store::list_conversations_page(*reader, request);
    }
  }
  bool any_syncing = false, any_sign_in = false, any_offline = false;
  {
    // Kept for the whole loop, because `found` points into the locked map.
    auto statuses = state->sync->sync_statuses.lock();
    for (store::AccountRow& row : rows) {
      // Filled by position, so this follows the order of the struct's fields. The label and glyph
      // are moved out of the row; its id is still good and is used below.
      FirstScreenAccount account{std::move(row.label), std::move(row.glyph), row.hue, row.chroma};
      for (const auto& [id, count] : unread) {
        if (id == row.id) account.unread = count;
      }
      // An account not heard from yet is syncing, as the page is told.
      auto found = statuses->find(row.id);
      const auto kind =
          found == statuses->end() ? sync::SyncStatus::Kind::Syncing : found->second.kind;
      account.sign_in_needed = kind == sync::SyncStatus::Kind::SignInNeeded;
      // These gather over all accounts, so one account in a state is enough to set its flag.
      any_sign_in |= account.sign_in_needed;
      any_syncing |= kind == sync::SyncStatus::Kind::Syncing;
      any_offline |= kind == sync::SyncStatus::Kind::Offline;
      screen.accounts.push_back(std::move(account));
    }
  }
  // No account means no first screen; the caller gets nothing and not an empty sidebar.
  if (screen.accounts.empty()) return std::nullopt;
  // The first state that applies wins, with the one that needs the user ahead of the rest: if one
  // account must sign in again while another is syncing, the text is "Sign-in needed". "Up to
  // date" is left for when no account is in any of the three.
  screen.sync_summary = any_sign_in   ? "Sign-in needed"
                        : any_syncing ? "Syncing"
                        : any_offline ? "Can't sync right now"
                                      : "Up to date";
  return screen;
}

}  // namespace envelark::app
