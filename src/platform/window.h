// The main window as the core asks the desktop shell for it, and what the core may do with it
// once it is built.
#pragma once
#include <functional>
#include <string>

namespace envelark::platform {

// How a window looks and behaves when built; sizes are logical pixels.
struct WindowConfig {
  std::string label;  // the name the page's rights and the back end look windows up by
  std::string url;    // the page, relative to the app's own origin
  std::string title;
  double width = 800, height = 600;
  double min_width = 0, min_height = 0;
  bool center = true;
  bool decorations = true;  // false: the page draws its own title bar; edges still resize
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool zoom_hotkeys = false;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void show() = 0;  // shows, unminimises and brings to the front
  virtual void hide() = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual bool is_maximized() const = 0;
  // Asks to close; the window's close handler decides (the main window hides).
  virtual void close() = 0;
  // Starts a move with the pointer press that is in progress, if any.
  virtual void start_dragging() = 0;
};

}  // namespace envelark::platform
