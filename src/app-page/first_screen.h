// The window's first screen written into the served page as plain HTML: the title bar, the
// sidebar and the first rows of the start's view, drawn with the page's own classes so that the
// web engine paints them with the document's first layout, before any script runs. The page's
// interface mounts beneath it and takes it away once it shows the same.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-store/records.h"

namespace envelark::app {

class App;

struct FirstScreenAccount {
  std::string label;
  std::string glyph;
  double hue = 0;
  double chroma = 0;
  std::int64_t unread = 0;  // its inbox's unread conversations
  bool sign_in_needed = false;
};

struct FirstScreen {
  std::vector<FirstScreenAccount> accounts;
  std::string sync_summary;                  // as the title bar words it; empty hides it
  std::vector<store::ConversationRow> rows;  // the start's view, newest first
  std::int64_t now = 0;                      // Unix seconds; the rows' times are told from it
  bool sender_photos = false;                // the setting: senders' pictures are asked for
  // The icons by name, as the page build drew them.
  std::map<std::string, std::string, std::less<>> icons;
};

// The rows a window of the page's size shows at most; the screen is drawn for them.
inline constexpr std::uint32_t kFirstScreenRows = 14;

// The first screen's markup: every text from the store is escaped, and nothing in it runs.
std::string first_screen_html(const FirstScreen& screen);

// The page with the first screen placed after its mount point; a page without one is left as it
// is.
std::string with_first_screen(std::string_view page, std::string_view first_screen);

// The list's time of a row, as the page tells it in en-GB in the local zone.
std::string list_time(std::int64_t at, std::int64_t now);

// What the start's view and the accounts hold now, read from the store; none while the store
// is not open yet.
std::optional<FirstScreen> read_first_screen(App& app, std::int64_t now);

}  // namespace envelark::app
