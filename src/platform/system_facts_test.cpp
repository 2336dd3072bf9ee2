// Which device folders count as having a graphics processor.
#include "platform/system_facts.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace envelark::platform {
namespace {

TEST(GraphicsDevice, FoundByItsNode) {
  struct Case {
    const char* name;
    std::vector<const char*> nodes;
    bool found;
  } cases[] = {
      {"no dri folder", {}, false},
      {"display only, no render node", {"dri/card0"}, false},
      {"render node", {"dri/card0", "dri/renderD128"}, true},
      {"NVIDIA's own node", {"nvidia0", "nvidiactl"}, true},
      {"a look-alike name", {"dri/render", "nvidia"}, false},
  };
  // Of this process alone, so that two test runs side by side don't share it.
  auto root = std::filesystem::temp_directory_path() /
              ("envelark-graphics-device-test-" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    for (const char* node : c.nodes) {
      std::filesystem::create_directories((root / node).parent_path());
      std::ofstream(root / node).put('\0');
    }
    EXPECT_EQ(has_graphics_device(root), c.found);
  }
  std::filesystem::remove_all(root);
  EXPECT_FALSE(has_graphics_device(root));  // a folder that isn't there
}

}  // namespace
}  // namespace envelark::platform
