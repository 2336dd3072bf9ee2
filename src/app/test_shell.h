// A shell without windows of its own for tests: it records scripts, handlers and exits, runs
// main-thread tasks at once, and finds the main window a test gives it.
#pragma once
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "platform/shell.h"
#include "platform/window.h"

namespace envelark::app {

// A main window that counts what it was asked to do.
class FakeWindow final : public platform::Window {
 public:
  FakeWindow() = default;
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  void show() override { ++shown; }
  void hide() override { ++hidden; }
  void minimize() override {}
  void toggle_maximize() override {}
  bool is_maximized() const override { return false; }
  void close() override {}
  void start_dragging() override {}
  int shown = 0, hidden = 0;

 private:
  std::string label_ = "main";
};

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
  platform::Window* find_window(std::string_view label) override {
    return label == "main" ? main_window : nullptr;
  }
  std::expected<platform::Window*, std::string> create_sign_in_window(
      const platform::SignInWindowConfig& config,
      platform::SignInWindowHandlers handlers) override {
    if (!sign_in_page) return std::unexpected("no windows in this shell");
    sign_in_page(config.url, handlers.allow_navigation);
    return &sign_in_window;
  }
  void run_script_in_window(std::string_view, std::string) override {}
  void evaluate_in_pages(std::string script) override { scripts.push_back(std::move(script)); }
  void post_to_main(std::function<void()> task) override { task(); }
  void watch_fd(int, std::function<void()>) override {}
  int run(std::function<void()>) override { return 0; }
  void exit(int code) override { exit_code = code; }
  // What the sign-in window's page does, given its first address and the window's navigation
  // handler; without it no sign-in window opens.
  std::function<void(const std::string& url, const std::function<bool(const std::string&)>& ask)>
      sign_in_page;
  FakeWindow sign_in_window{"sign-in"};
  std::vector<std::string> scripts;
  platform::Window* main_window = nullptr;  // what find_window("main") answers
  int exit_code = -1;                       // the last exit asked for
  platform::MessageHandler messages;
  std::map<std::string, platform::SchemeHandler> schemes;
};

}  // namespace envelark::app
