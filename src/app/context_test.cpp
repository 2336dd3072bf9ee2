// The configuration's fixed values and the page's rights.
#include "app/context.h"

#include <gtest/gtest.h>

namespace envelark::app {
namespace {

// Pins the built configuration and checks refuse_call against a table of keys, windows and page
// addresses. The identifier and policy are checked by length only, so an edit that changes either
// length must update the number here.
TEST(AppContext, DescribesTheMainWindowAndPolicy) {
  AppContext context = build_app_context();
  EXPECT_EQ(context.identifier.size(), 23u);
  // An assertion rather than an expectation, because the next lines index the first window and
  // must not run on an empty list.
  ASSERT_EQ(context.windows.size(), 1u);
  EXPECT_EQ(context.windows[0].label, "main");
  EXPECT_EQ(context.windows[0].min_width, 960);
  EXPECT_FALSE(context.windows[0].decorations);
  EXPECT_EQ(context.policy.size(), 416u);
}

TEST(PageRights, OnlyTheOwnPageInTheMainWindow) {
  struct Case {
    std::string key, window, page;
    bool allowed;
  } cases[] = {
      {"plugin:window|minimize", "main", "app://local/index.html", true},
      {"plugin:window|start_dragging", "main", "app://local/", true},
      {"plugin:app|version", "main", "app://local/", true},
      {"list_accounts", "main", "app://local/index.html", true},
      {"plugin:window|set_size", "main", "app://local/", false},
      {"plugin:opener|open_url", "main", "app://local/", false},
      {"plugin:window|close", "main", "https://example.com/", false},
      {"list_accounts", "main", "https://example.com/", false},
      {"list_accounts", "main", "app://localhost.evil/", false},
      {"plugin:window|close", "sign-in", "app://local/", false},
      {"list_accounts", "sign-in", "app://local/", false},
  };
  for (const Case& c : cases) {
    auto refusal = refuse_call(c.key, c.window, c.page);
    // A refusal that is present means not allowed, hence the negation; the streamed values tell
    // which row failed.
    EXPECT_EQ(!refusal, c.allowed) << c.key << " " << c.window << " " << c.page;
    if (refusal) {
      EXPECT_EQ(*refusal, "Command " + c.key + " not allowed by ACL");
    }
  }
}

}  // namespace
}  // namespace envelark::app
