// The hidden-start rule, activation URLs, the worker's arguments and scheme paths.
#include "app-desktop/launch.h"

#include <gtest/gtest.h>

#include "app-desktop/activation.h"
#include "app/worker_role.h"

namespace envelark::app {
namespace {

// Checks the command-line rules through tables and single calls: which starts stay hidden, which
// argument counts as the activation URL, how the worker's device argument parses, and how request
// paths lose their slashes. The cases pin down case handling in particular, since the scheme
// ignores case while the host does not.
TEST(StartHidden, BackgroundAndQuietActions) {
  struct Case {
    std::vector<std::string> arguments;
    bool hidden;
  } cases[] = {
      {{"envelark"}, false},
      {{"envelark", "--background"}, true},
      {{"envelark", "mailto:a@example.com", "--background"}, true},
      {{"--background"}, false},
      {{"envelark", "envelark://archive/42?k=wrong"}, true},
      {{"envelark", "ENVELARK://read/42"}, true},
      {{"envelark", "envelark://copy/42"}, true},
      {{"envelark", "envelark://open/42?k=x"}, false},
      {{"envelark", "envelark://Archive/42"}, false},
      {{"envelark", "envelark:archive"}, false},
      {{"envelark", "mailto:a@example.com"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(start_hidden(c.arguments), c.hidden) << c.arguments.back();
}

// The earlier argument wins and comes back in its original spelling. A URL at index 0 stands where
// the program path belongs, so it is not found.
TEST(ActivationUrl, FirstEnvelarkArgumentWins) {
  EXPECT_EQ(find_activation_url({"p", "x", "EnVeLaRk://open", "envelark://read/1"}),
            "EnVeLaRk://open");
  EXPECT_EQ(find_activation_url({"envelark://open"}), std::nullopt);
  EXPECT_EQ(find_activation_url({"p", "xenvelark://open"}), std::nullopt);
  EXPECT_EQ(split_activation_url("envelark://user@read:80/1?k=2")->host, "read");
}

// An empty string means a GPU was asked for without a name, while nullopt means the argument asked
// for none.
TEST(WorkerRole, DeviceChoice) {
  EXPECT_EQ(parse_gpu_argument(nullptr), std::nullopt);
  EXPECT_EQ(parse_gpu_argument("cpu"), std::nullopt);
  EXPECT_EQ(parse_gpu_argument("gpu"), "");
  EXPECT_EQ(parse_gpu_argument("gpu="), "");
  EXPECT_EQ(parse_gpu_argument("gpu=Radeon RX 7600"), "Radeon RX 7600");
  EXPECT_EQ(parse_gpu_argument("GPU"), std::nullopt);
  EXPECT_EQ(parse_gpu_argument("gpu:1"), std::nullopt);
}

// A path made only of slashes ends as an empty view.
TEST(SchemePath, LeadingSlashesGo) {
  EXPECT_EQ(scheme_body_path("/42"), "42");
  EXPECT_EQ(scheme_body_path("//42"), "42");
  EXPECT_EQ(scheme_body_path("///"), "");
}

}  // namespace
}  // namespace envelark::app
