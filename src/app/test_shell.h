// A shell without a window for tests: it records scripts and handlers and runs main-thread
// tasks at once.
#pragma once
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "platform/shell.h"

namespace envelark::app {

class FakeShell final : public platform::Shell {
 public:
  void register_scheme(const std::string& name, platform::SchemeHandler handler) override {
    schemes[name] = std::move(handler);
  }
  void set_page_script(std::string) override {}
  void set_message_handler(platform::MessageHandler handler) override {
    messages = std::move(handler);
  }
  platform::Window& create_window(const platform::WindowConfig&,
                                  platform::WindowHandlers) override {
    std::abort();
  }
  platform::Window* find_window(std::string_view) override { return nullptr; }
  std::expected<platform::Window*, std::string> create_sign_in_window(
      const platform::SignInWindowConfig&, platform::SignInWindowHandlers) override {
    return std::unexpected("no windows in this shell");
  }
  void run_script_in_window(std::string_view, std::string) override {}
  void evaluate_in_pages(std::string script) override { scripts.push_back(std::move(script)); }
  void post_to_main(std::function<void()> task) override { task(); }
  void watch_fd(int, std::function<void()>) override {}
  int run(std::function<void()>) override { return 0; }
  void exit(int) override {}
  std::vector<std::string> scripts;
  platform::MessageHandler messages;
  std::map<std::string, platform::SchemeHandler> schemes;
};

// Calls a command through the dispatcher as the page does and waits for its answer;
// "<unhandled>" when no command has the name.
inline Answer call_command(App& app, std::string name, std::string_view json) {
  std::promise<Answer> answer;
  bool handled = invoke_handler(Call(std::move(name), parse_json(json), &app),
                                [&](Answer a) { answer.set_value(std::move(a)); });
  if (!handled) return {false, "<unhandled>"};
  return answer.get_future().get();
}

}  // namespace envelark::app
