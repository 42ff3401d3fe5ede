#pragma once
// What the portable core needs of the desktop application: windows by label, the main
// thread, and ending the process. The GTK backend (platform/gtk) implements it; tests
// use recording stand-ins.
#include <functional>
#include <memory>
#include <string>

#include "support/result.h"

namespace tarvel::platform {

// Asked about every top-level navigation and new-window request: true lets the window load it.
using NavigationRule = std::function<bool(const std::string& url)>;

struct WindowSpec {
  std::string label;
  std::string url;    // outside https address, or a local page
  std::string title;
  int width = 1280;   // inner size, logical pixels
  int height = 820;
  int min_width = 400;
  int min_height = 600;
  std::string init_script;    // runs in the top frame of every document before the page's scripts
  NavigationRule navigation;  // empty: everything allowed
};

class App {
 public:
  virtual ~App() = default;
  // An open window of that label is un-minimised and focused; false when there is none.
  virtual bool focus_window(const std::string& label) = 0;
  // Builds a new window; the error is the framework's display text.
  virtual Result<void> build_window(const WindowSpec& spec) = 0;
  // Ends the event loop and the process with the code; callable from any thread.
  virtual void exit(int code) = 0;
  // Runs fn on the main thread (soon, in order); callable from any thread.
  virtual void run_on_main(std::function<void()> fn) = 0;
};

// The application handle: the same for every window, cheap to copy across threads.
using AppHandle = std::shared_ptr<App>;

}  // namespace tarvel::platform
