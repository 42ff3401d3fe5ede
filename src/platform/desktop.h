#pragma once
// Our desktop framework's application builder: plugins, the second-start callback, the setup
// hook, one command dispatcher, and the run that builds the application from its
// configuration and drives the event loop. The start-up sequence is written once here
// (run_desktop); each backend (platform/gtk, platform/webview2) implements run_app by making
// its Backend and handing it over. The portable core only fills in the builder.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/invoke.h"
#include "support/result.h"

namespace tarvel::platform {

// Our own scheme: embedded pages are served as tarvel://localhost/<path>; page calls travel
// over tarvel-ipc://localhost/<command>.
inline constexpr std::string_view kLocalScheme = "tarvel";
inline constexpr std::string_view kLocalHost = "localhost";
inline constexpr std::string_view kIpcScheme = "tarvel-ipc";
// The page object our bridge script defines in every top frame: window.__TARVEL__.invoke(...).
inline constexpr std::string_view kPageObject = "__TARVEL__";

// Command name, window label, webview label, the calling page's current address: ok lets the
// call through to the dispatcher; the error text rejects it.
using PermissionCheck = std::function<Result<void>(const std::string& command, const std::string& window_label,
                                                   const std::string& webview_label, const std::string& page_url)>;
// Takes a call that passed the permission check (main thread); false: no handler took the
// name, and the call is rejected with "Command {} not found".
using Dispatcher = std::function<bool(Call call)>;
// Runs on the first instance's main thread for each later start: its arguments (program
// name first) and working folder.
using SecondInstanceCallback =
    std::function<void(const AppHandle& app, std::vector<std::string> args, std::string cwd)>;
using SetupStep = std::function<Result<void>(const AppHandle& app)>;

struct Plugin {
  std::string name;
  SetupStep setup;          // empty: nothing to do
  std::string page_script;  // added to every top frame after the page object; may be empty
};

struct EmbeddedAsset {
  std::string_view bytes;
  bool brotli = false;  // stored compressed; served decompressed
  std::string mime;
};

// What the application is built from (the application context, seen by the framework).
struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  bool global_page_object = true;
  std::map<std::string, EmbeddedAsset> assets;  // by path, "/index.html"
  std::string default_icon_png;                 // empty: windows get no default icon
  PermissionCheck permission_check;             // empty: every call is refused
  // Extra root (PEM file) accepted for pages of one host only; test builds.
  std::string test_ca_path;
  std::string test_ca_host;
};

class AppBuilder {
 public:
  AppBuilder& plugin(Plugin p) {
    plugins.push_back(std::move(p));
    return *this;
  }
  AppBuilder& single_instance(SecondInstanceCallback cb) {
    second_instance = std::move(cb);
    return *this;
  }
  AppBuilder& setup(SetupStep hook) {
    setup_hook = std::move(hook);
    return *this;
  }
  AppBuilder& dispatcher(Dispatcher d) {
    dispatch = std::move(d);
    return *this;
  }

  AppBuilder& arguments(std::vector<std::string> a) {
    args = std::move(a);
    return *this;
  }

  std::vector<Plugin> plugins;
  std::vector<std::string> args;  // the command line, program name first (handed to a running instance)
  std::optional<SecondInstanceCallback> second_instance;
  SetupStep setup_hook;
  Dispatcher dispatch;
};

// The plugins' page scripts in their order, empty ones left out.
std::vector<std::string> plugin_page_scripts(const AppBuilder& builder);
// Each plugin's setup in order; the first failure stops them and reads
// "plugin <name> failed to set up: <error>".
Result<void> set_up_plugins(const AppBuilder& builder, const AppHandle& app);

// Runs the setup hook once the event loop is ready; a failure is written as
// "Failed to setup app: <error>" and ends the application with 101.
void run_setup_hook(const SetupStep& hook, const AppHandle& app);

// What the shared start-up needs of a webview backend beyond the application handle.
class Backend : public App {
 public:
  // The window system and the webview's shared parts, after the single-instance check; the
  // plugins' page scripts go after the page object. The error is the full one-line text.
  virtual Result<void> start(const std::vector<std::string>& page_scripts) = 0;
  virtual bool on_main_thread() const = 0;
  // Opens the address in the system's default handler; main thread, never inside one of the
  // webview's event handlers (the opener queues it).
  virtual void open_url(const std::string& url) = 0;
  // Runs the event loop until the application ends; gives the exit code.
  virtual int run_loop() = 0;
  // Test builds only: a handler that takes every later start in place of the callback, and
  // whose presence keeps the setup hook (so every window) from running.
  using TestSecondStart = std::function<void(std::vector<std::string> args, std::string cwd)>;
  virtual TestSecondStart test_second_start() { return {}; }
};

// The start-up sequence both backends share: the plugins' setup, the single-instance check (a
// later start hands over its arguments and working folder cwd here and gives 0), the
// backend's start, the opener, the setup hook once the loop runs, the loop. The second-start
// callback runs on the main thread; a handler the channel calls elsewhere waits for it.
Result<int> run_desktop(AppBuilder builder, const AppConfig& config, const std::shared_ptr<Backend>& backend,
                        const std::string& cwd);

// Builds the application and runs its event loop; gives the process's exit code. Failures
// before the loop runs give the error: the display cannot be opened, a plugin's setup fails.
// A failing setup hook ends the process with 101 after "Failed to setup app: <error>".
// A later start hands over to the running instance here and gives 0.
Result<int> run_app(AppBuilder builder, AppConfig config);

}  // namespace tarvel::platform
