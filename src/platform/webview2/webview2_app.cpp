// The Win32 + WebView2 backend of our desktop framework. It carries WebView2's events to the
// shared decisions (platform/navigation.h, platform/webview_logic.h, platform/webview2_logic.h)
// and their answers back; the start-up sequence is desktop.cpp's.
//
// Threading, as the SDK's threading model asks: every WebView2 call is made on the main
// thread; an event handler or a completion only records what happened and queues the rest on
// the main queue (a message-only window), so a command body, a window build, a dialog or the
// opener never runs inside a handler, and no handler ever waits in a nested message loop.
// A window build is asynchronous: its entry is in the map under its label from the start, and
// the environment, the controller and the page scripts arrive one completion after another.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>

#include "WebView2.h"
#include "platform/bridge_script.h"
#include "platform/desktop.h"
#include "platform/os/folders.h"
#include "platform/navigation.h"
#include "platform/webview2_logic.h"
#include "platform/webview_logic.h"
#include "platform/webview2/com.h"
#include "platform/os/windows/known_folder.h"
#include "platform/os/windows/wide.h"
#include "platform/windows/window_icon.h"
#include "support/ascii.h"
#include "support/runtime.h"

namespace tarvel::platform {
namespace {

using win::Com;
using win::Handler;
using win::to_utf8;
using win::to_wide;

constexpr UINT kRunQueuedMessage = WM_APP + 1;
constexpr wchar_t kQueueClass[] = L"tarvel-main-queue";
constexpr wchar_t kWindowClass[] = L"tarvel-window";
// GetMessageW failures in a row after which the loop gives up.
constexpr int kUnreadMessageLimit = 100;

std::string hresult_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = text ? to_utf8(text) : std::string();
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return message.empty() ? std::string("error ") + code : message + " (" + code + ")";
}

std::optional<std::wstring> env_path(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  if (n == 0 || n >= 32768) return std::nullopt;
  return std::wstring(buf, n);
}

// Appends one line (its line end added) to a log file, opened for each line.
void append_line(const std::wstring& path, std::string line) {
  line += "\n";
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(h);
}

// ---- The loader, taken from beside the program at run time ------------------------------

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
using VersionWithOptionsFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, ICoreWebView2EnvironmentOptions*, LPWSTR*);
using CompareFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, int*);

struct Loader {
  CreateEnvironmentFn create = nullptr;
  VersionFn version = nullptr;
  VersionWithOptionsFn version_with_options = nullptr;  // older loaders lack it
  CompareFn compare = nullptr;
};

template <class Fn>
Fn loader_export(HMODULE dll, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

Result<Loader> load_loader() {
  auto folder = program_folder();
  if (!folder) return fail(folder.error());
  const std::wstring path = (*folder / "WebView2Loader.dll").wstring();
  HMODULE dll = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!dll) return fail(last_os_error());
  Loader l;
  l.create = loader_export<CreateEnvironmentFn>(dll, "CreateCoreWebView2EnvironmentWithOptions");
  l.version = loader_export<VersionFn>(dll, "GetAvailableCoreWebView2BrowserVersionString");
  l.version_with_options =
      loader_export<VersionWithOptionsFn>(dll, "GetAvailableCoreWebView2BrowserVersionStringWithOptions");
  l.compare = loader_export<CompareFn>(dll, "CompareBrowserVersions");
  if (!l.create || !l.version) return fail("it lacks the environment calls");
  return l;
}

// ---- Environment options: our two schemes, registered as secure ---------------------------

LPWSTR co_copy(std::wstring_view s) {
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (p) {
    s.copy(p, s.size());
    p[s.size()] = L'\0';
  }
  return p;
}

class SchemeRegistration final : public win::Unknown<ICoreWebView2CustomSchemeRegistration> {
 public:
  explicit SchemeRegistration(std::wstring name)
      : Unknown(IID_ICoreWebView2CustomSchemeRegistration), name_(std::move(name)) {}
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
    *name = co_copy(name_);
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* v) override {
    *v = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return S_OK; }
  // Pages of any origin may call it (CORS); the call gate decides who is answered.
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    *origins = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR)));
    if (!*origins) return E_OUTOFMEMORY;
    (*origins)[0] = co_copy(L"*");
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* v) override {
    *v = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return S_OK; }

 private:
  std::wstring name_;
};

class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions, public ICoreWebView2EnvironmentOptions4 {
 public:
  EnvironmentOptions() {
    for (auto scheme : {kLocalScheme, kIpcScheme}) schemes_.push_back(new SchemeRegistration(to_wide(scheme)));
  }
  ~EnvironmentOptions() {
    for (auto* s : schemes_) s->Release();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    } else if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions4)) {
      *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // No browser options of our own: the framework's defaults.
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* v) override { return give(L"", v); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* v) override { return give(L"", v); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* v) override {
    return give(TARVEL_WEBVIEW2_TARGET_VERSION, v);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* v) override {
    *v = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                         ICoreWebView2CustomSchemeRegistration*** out) override {
    auto** list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(schemes_.size() * sizeof(ICoreWebView2CustomSchemeRegistration*)));
    if (!list) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < schemes_.size(); ++i) {
      schemes_[i]->AddRef();
      list[i] = schemes_[i];
    }
    *count = static_cast<UINT32>(schemes_.size());
    *out = list;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return S_OK;
  }

 private:
  static HRESULT give(std::wstring_view s, LPWSTR* v) {
    *v = co_copy(s);
    return *v ? S_OK : E_OUTOFMEMORY;
  }
  std::vector<ICoreWebView2CustomSchemeRegistration*> schemes_;
  std::atomic<ULONG> refs_{1};
};

// A NavigationStarting handler, the top document's or a frame's: it cancels the navigation
// where `refuse` says so of the address.
template <class F>
Com<ICoreWebView2NavigationStartingEventHandler> cancel_navigation_when(F refuse) {
  return Handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>::make(
      IID_ICoreWebView2NavigationStartingEventHandler,
      [refuse](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        win::CoText uri;
        if (SUCCEEDED(args->get_Uri(uri.out())) && uri.p && refuse(to_utf8(uri.p))) args->put_Cancel(TRUE);
        return S_OK;
      });
}

// The frame a new-window request came from, beside the webview's top frame; none where the
// runtime names no frame (it lacks OriginalSourceFrameInfo, or gives null).
std::optional<SourceFrame> source_frame(const Com<ICoreWebView2>& webview,
                                        ICoreWebView2NewWindowRequestedEventArgs* args) {
  auto args3 = Com<ICoreWebView2NewWindowRequestedEventArgs>::share(args).as<ICoreWebView2NewWindowRequestedEventArgs3>(
      IID_ICoreWebView2NewWindowRequestedEventArgs3);
  Com<ICoreWebView2FrameInfo> info;
  if (!args3 || FAILED(args3->get_OriginalSourceFrameInfo(info.out())) || !info) return std::nullopt;
  SourceFrame frame;
  win::CoText source, top_source;
  if (SUCCEEDED(info->get_Source(source.out())) && source.p) frame.source = to_utf8(source.p);
  if (SUCCEEDED(webview->get_Source(top_source.out())) && top_source.p) frame.top_source = to_utf8(top_source.p);
  if (auto info2 = info.as<ICoreWebView2FrameInfo2>(IID_ICoreWebView2FrameInfo2)) {
    UINT32 id = 0;
    if (SUCCEEDED(info2->get_FrameId(&id))) frame.id = id;
    COREWEBVIEW2_FRAME_KIND kind = COREWEBVIEW2_FRAME_KIND_UNKNOWN;
    if (SUCCEEDED(info2->get_FrameKind(&kind)))
      frame.kind = kind == COREWEBVIEW2_FRAME_KIND_MAIN_FRAME ? SourceFrameKind::Top
                   : kind == COREWEBVIEW2_FRAME_KIND_UNKNOWN  ? SourceFrameKind::Unknown
                                                              : SourceFrameKind::Child;
  }
  if (auto wv20 = webview.as<ICoreWebView2_20>(IID_ICoreWebView2_20)) {
    UINT32 id = 0;
    if (SUCCEEDED(wv20->get_FrameId(&id))) frame.top_id = id;
  }
  return frame;
}

// ---- The application ----------------------------------------------------------------------

class Win32App;

struct WindowEntry {
  Win32App* app = nullptr;
  std::string label;
  HWND hwnd = nullptr;
  int min_width = 0;
  int min_height = 0;
  NavigationRule navigation;
  std::wstring url;                   // loaded once the page scripts are in
  std::vector<std::wstring> scripts;  // page object (every frame), page script (top frame)
  int scripts_pending = 0;
  bool ready = false;  // navigated and shown
  bool minimized = false;
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> webview;
};

// A page call waiting for its answer: kept on the main thread, answered there.
struct PendingCall {
  std::weak_ptr<WindowEntry> window;
  Com<ICoreWebView2WebResourceRequestedEventArgs> args;
  Com<ICoreWebView2Deferral> deferral;
  RequestLogEntry log;
  std::string origin;  // the caller's, once the gate has judged the call
};

class Win32App : public Backend, public std::enable_shared_from_this<Win32App> {
 public:
  // Made on the main thread, whose message loop serves every window.
  Win32App(AppConfig config, Dispatcher dispatch)
      : config_(std::move(config)), dispatch_(std::move(dispatch)), main_thread_(GetCurrentThreadId()) {
    request_log_ = env_path(L"TARVEL_WEBVIEW_LOG");
#ifdef TARVEL_WINDOWS_TEST_START
    // Test builds: what would be opened or shown is written to these files instead.
    opener_log_ = env_path(L"TARVEL_TEST_OPENER_LOG");
    dialog_log_ = env_path(L"TARVEL_TEST_DIALOG_LOG");
    second_start_log_ = env_path(L"TARVEL_TEST_SECOND_START_LOG");
#endif
  }

  Result<void> start(const std::vector<std::string>& extensions) override {
    key_ = make_invoke_key();
    if (config_.global_page_object) page_object_ = page_object_script(key_, extensions);
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW q{};
    q.cbSize = sizeof q;
    q.lpfnWndProc = &Win32App::queue_procedure;
    q.hInstance = inst;
    q.lpszClassName = kQueueClass;
    if (!RegisterClassExW(&q)) return fail("the window system could not be set up: " + last_os_error());
    HWND queue = CreateWindowExW(0, kQueueClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, this);
    if (!queue) return fail("the window system could not be set up: " + last_os_error());
    queue_window_.store(queue);
    // Work queued before the window was there (a plugin's setup) asked for a wake-up that
    // could not be sent.
    PostMessageW(queue, kRunQueuedMessage, 0, 0);
    HICON icon = win::load_default_icon();
    WNDCLASSEXW w{};
    w.cbSize = sizeof w;
    w.lpfnWndProc = &Win32App::window_procedure;
    w.hInstance = inst;
    w.hIcon = icon;
    w.hIconSm = icon;
    w.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    w.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    w.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&w)) return fail("the window system could not be set up: " + last_os_error());
    return ok();
  }

  bool on_main_thread() const override { return GetCurrentThreadId() == main_thread_; }

  TestSecondStart test_second_start() override {
    if (!second_start_log_) return {};
    return [path = *second_start_log_](std::vector<std::string> args, std::string cwd) {
      std::string line = cwd;
      for (const auto& a : args) line += "\t" + a;
      append_line(path, line);
    };
  }

  // A window still being built counts as open: it is shown and focused once it is ready.
  bool focus_window(const std::string& label) override {
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    WindowEntry& e = *it->second;
    if (!e.ready) return true;
    if (IsIconic(e.hwnd)) ShowWindow(e.hwnd, SW_RESTORE);
    SetForegroundWindow(e.hwnd);
    if (e.controller) e.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    return true;
  }

  // Checks the runtime, makes the window and records it under its label, and starts the
  // webview's creation; the rest follows from the main queue.
  Result<void> build_window(const WindowSpec& spec) override {
    if (windows_.count(spec.label)) return fail("a window with label `" + spec.label + "` already exists");
    if (auto problem = runtime_problem_once()) return fail(problem->error);

    auto entry = std::make_shared<WindowEntry>();
    entry->app = this;
    entry->label = spec.label;
    entry->navigation = spec.navigation;
    entry->min_width = spec.min_width;
    entry->min_height = spec.min_height;
    entry->url = to_wide(spec.url);
    if (!page_object_.empty()) entry->scripts.push_back(to_wide(page_object_));
    if (!spec.init_script.empty()) entry->scripts.push_back(to_wide(top_frame_only(spec.init_script)));
    const DWORD style = WS_OVERLAPPEDWINDOW;
    const UINT dpi = GetDpiForSystem();
    RECT r{0, 0, scale_to_dpi(spec.width, dpi), scale_to_dpi(spec.height, dpi)};
    AdjustWindowRectExForDpi(&r, style, FALSE, 0, dpi);
    HWND hwnd = CreateWindowExW(0, kWindowClass, to_wide(spec.title).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                                r.right - r.left, r.bottom - r.top, nullptr, nullptr, GetModuleHandleW(nullptr),
                                entry.get());
    if (!hwnd) return fail(last_os_error());
    // Sized for the monitor the window opened on, known only once it exists (and where the
    // system's scale is not that monitor's); later moves come as WM_DPICHANGED.
    if (const UINT monitor_dpi = GetDpiForWindow(hwnd); monitor_dpi != 0 && monitor_dpi != dpi) {
      RECT m{0, 0, scale_to_dpi(spec.width, monitor_dpi), scale_to_dpi(spec.height, monitor_dpi)};
      AdjustWindowRectExForDpi(&m, style, FALSE, 0, monitor_dpi);
      SetWindowPos(hwnd, nullptr, 0, 0, m.right - m.left, m.bottom - m.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    entry->hwnd = hwnd;
    windows_[spec.label] = entry;
    if (env_) {
      // A webview refused at once fails this build: its caller gets the error and no window stays.
      if (auto made = create_controller(entry); !made) {
        forget(*entry);
        DestroyWindow(hwnd);
        return fail(made.error());
      }
    } else {
      env_waiting_.push_back(entry);
      start_environment();
    }
    return ok();
  }

  // Closes every window and its webview on the main thread, then ends the loop.
  void exit(int code) override {
    run_on_main([this, code] {
      exiting_ = true;
      close_all();
      PostQuitMessage(code);
    });
  }

  void run_on_main(std::function<void()> fn) override {
    if (queue_.push(std::move(fn)) != MainQueue::Pushed::Wake) return;
    if (HWND queue = queue_window_.load()) PostMessageW(queue, kRunQueuedMessage, 0, 0);
  }

  void open_url(const std::string& url) override {
    if (opener_log_) return append_line(*opener_log_, opener_log_line(url));
    // The result is not reported: a missing handler leaves the address unopened.
    (void)ShellExecuteW(nullptr, L"open", to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }

  int run_loop() override {
    MSG msg;
    int code = 0;
    int failed_in_a_row = 0;
    for (;;) {
      BOOL r = GetMessageW(&msg, nullptr, 0, 0);
      if (r == 0) {
        code = static_cast<int>(msg.wParam);
        break;
      }
      if (r < 0) {
        // An error, not the end of the loop: one message could not be read (under Wine, a
        // WM_COPYDATA of 2 MiB or more, answered with a status code in place of -1), and the
        // windows go on. Only a loop that reads nothing any more ends, and never as a success.
        const std::string why = r == -1 ? last_os_error() : hresult_text(static_cast<HRESULT>(r));
        if (++failed_in_a_row < kUnreadMessageLimit) {
          std::fprintf(stderr, "Tarvel: a window message could not be read: %s\n", why.c_str());
          std::fflush(stderr);
          continue;
        }
        std::fprintf(stderr, "Tarvel: the window messages could not be read %d times in a row: %s\n",
                     kUnreadMessageLimit, why.c_str());
        std::fflush(stderr);
        code = 101;
        break;
      }
      failed_in_a_row = 0;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    queue_.close();
    // Every WebView2 object is released here, on the main thread, whoever holds the
    // application handle last.
    exiting_ = true;
    close_all();
    end_calls_of(nullptr);
    env_waiting_.clear();
    env_ = Com<ICoreWebView2Environment>();
    return code;
  }

 private:
  // ---- Runtime, environment, controller, scripts: one completion after another -----------

  // The runtime check, made once: a problem shows its dialog the first time (from the main
  // queue) and fails every build after it without another.
  const std::optional<RuntimeProblem>& runtime_problem_once() {
    if (runtime_checked_) return runtime_problem_;
    runtime_checked_ = true;
    RuntimeFound found;
    if (auto l = load_loader()) {
      loader_ = *l;
      auto* options = new EnvironmentOptions();
      win::CoText version;
      HRESULT hr = loader_.version_with_options
                       ? loader_.version_with_options(nullptr, static_cast<ICoreWebView2EnvironmentOptions*>(options),
                                                      version.out())
                       : loader_.version(nullptr, version.out());
      static_cast<ICoreWebView2EnvironmentOptions*>(options)->Release();
      if (SUCCEEDED(hr) && version.p) {
        found.version = to_utf8(version.p);
        int order = 0;
        if (loader_.compare && SUCCEEDED(loader_.compare(version.p, TARVEL_WEBVIEW2_TARGET_VERSION, &order)))
          found.older_than_target = order < 0;
      }
    } else {
      found.loader_error = l.error();
    }
    runtime_problem_ = runtime_problem(found, to_utf8(TARVEL_WEBVIEW2_TARGET_VERSION));
    if (runtime_problem_) show_dialog_later(runtime_problem_->dialog_text);
    return runtime_problem_;
  }

  void show_dialog_later(std::string text) {
    run_on_main([this, text = std::move(text)] {
      if (dialog_log_) return append_line(*dialog_log_, dialog_log_line(kRuntimeDialogTitle, text));
      const std::wstring title = to_wide(kRuntimeDialogTitle);
      MessageBoxW(nullptr, to_wide(text).c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    });
  }

  // The environment, made once for the whole run; its user-data folder (the webview's cache,
  // cookies and storage) is in the local application-data folder, which roaming profiles
  // leave alone.
  void start_environment() {
    if (env_starting_) return;
    env_starting_ = true;
    auto folder = webview_data_folder();
    if (!folder) return run_on_main([this, e = folder.error()] { environment_ready(E_FAIL, {}, e); });
    auto* options = new EnvironmentOptions();
    std::weak_ptr<Win32App> weak = weak_from_this();
    auto done = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                        ICoreWebView2Environment*>::make(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                                         [weak](HRESULT result, ICoreWebView2Environment* e) {
                                                           auto env = Com<ICoreWebView2Environment>::share(e);
                                                           if (auto app = weak.lock())
                                                             app->run_on_main([app, result, env] {
                                                               app->environment_ready(result, env, {});
                                                             });
                                                           return S_OK;
                                                         });
    const std::wstring data = folder->wstring();
    HRESULT hr = loader_.create(nullptr, data.c_str(), static_cast<ICoreWebView2EnvironmentOptions*>(options), done.get());
    static_cast<ICoreWebView2EnvironmentOptions*>(options)->Release();
    if (FAILED(hr)) run_on_main([this, hr] { environment_ready(hr, {}, {}); });
  }

  static Result<std::filesystem::path> webview_data_folder() {
    auto local = win::known_folder(FOLDERID_LocalAppData, "no local application-data folder");
    if (!local) return fail(local.error());
    return *local / identifier_folder_name() / "EBWebView";
  }

  void environment_ready(HRESULT result, Com<ICoreWebView2Environment> env, const std::string& why) {
    env_starting_ = false;
    auto waiting = std::exchange(env_waiting_, {});
    if (SUCCEEDED(result) && env) {
      env_ = env;
      for (auto& w : waiting)
        if (auto e = w.lock())
          if (auto made = create_controller(e); !made) build_failed(e, made.error());
      return;
    }
    std::string error;
    if (runtime_gone(result)) {
      // The runtime went away since the check (or its options found none): its dialog.
      if (!runtime_problem_) {
        runtime_problem_ = RuntimeProblem{std::string(kRuntimeMissingText), std::string(kRuntimeMissingError)};
        show_dialog_later(runtime_problem_->dialog_text);
      }
      error = runtime_problem_->error;
    } else {
      error = "the webview environment could not be created: " + (why.empty() ? hresult_text(result) : why);
    }
    for (auto& w : waiting)
      if (auto e = w.lock()) build_failed(e, error);
  }

  // Starts the webview's creation; the completion goes on from the main queue.
  Result<void> create_controller(const std::shared_ptr<WindowEntry>& e) {
    std::weak_ptr<Win32App> weak_app = weak_from_this();
    std::weak_ptr<WindowEntry> weak = e;
    auto done = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                        ICoreWebView2Controller*>::make(IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                                        [weak_app, weak](HRESULT result, ICoreWebView2Controller* c) {
                                                          auto controller = Com<ICoreWebView2Controller>::share(c);
                                                          if (auto app = weak_app.lock())
                                                            app->run_on_main([app, weak, result, controller] {
                                                              app->controller_ready(weak, result, controller);
                                                            });
                                                          return S_OK;
                                                        });
    HRESULT hr = env_->CreateCoreWebView2Controller(e->hwnd, done.get());
    if (FAILED(hr)) return fail("the webview could not be created: " + hresult_text(hr));
    return ok();
  }

  void controller_ready(const std::weak_ptr<WindowEntry>& weak, HRESULT result,
                        const Com<ICoreWebView2Controller>& controller) {
    auto e = weak.lock();
    if (!e || exiting_) {  // the window was closed meanwhile
      if (controller) controller->Close();
      return;
    }
    if (FAILED(result) || !controller) {
      build_failed(e, "the webview could not be created: " + hresult_text(FAILED(result) ? result : E_FAIL));
      return;
    }
    e->controller = controller;
    controller->get_CoreWebView2(e->webview.out());
    if (!e->webview) return build_failed(e, "the webview could not be created");
    if (e->minimized) controller->put_IsVisible(FALSE);
    attach(e);
    resize(*e);
    // The scripts must be in before the first document: Navigate waits for their completions.
    e->scripts_pending = static_cast<int>(e->scripts.size());
    for (const auto& script : e->scripts) {
      std::weak_ptr<Win32App> weak_app = weak_from_this();
      auto added = Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>::make(
          IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
          [weak_app, weak](HRESULT r, LPCWSTR) {
            if (auto app = weak_app.lock()) app->run_on_main([app, weak, r] { app->script_added(weak, r); });
            return S_OK;
          });
      HRESULT hr = e->webview->AddScriptToExecuteOnDocumentCreated(script.c_str(), added.get());
      if (FAILED(hr)) return build_failed(e, "the page script could not be added: " + hresult_text(hr));
    }
    if (e->scripts.empty()) finish_build(e);
  }

  void script_added(const std::weak_ptr<WindowEntry>& weak, HRESULT result) {
    auto e = weak.lock();
    if (!e || e->ready || e->scripts_pending <= 0) return;
    if (FAILED(result)) {
      e->scripts_pending = 0;
      return build_failed(e, "the page script could not be added: " + hresult_text(result));
    }
    if (--e->scripts_pending == 0) finish_build(e);
  }

  void finish_build(const std::shared_ptr<WindowEntry>& e) {
    e->ready = true;
    e->webview->Navigate(e->url.c_str());
    ShowWindow(e->hwnd, SW_SHOWNORMAL);
    SetForegroundWindow(e->hwnd);
  }

  // A build that failed after build_window answered. With no other window the program has
  // nothing to show: it ends as a failed setup does; otherwise the error is only written.
  void build_failed(const std::shared_ptr<WindowEntry>& e, const std::string& error) {
    forget(*e);
    end_calls_of(e.get());
    if (e->controller) e->controller->Close();
    e->webview = Com<ICoreWebView2>();
    e->controller = Com<ICoreWebView2Controller>();
    if (e->hwnd) DestroyWindow(e->hwnd);
    if (exiting_) return;
    if (windows_.empty()) {
      std::fprintf(stderr, "Failed to setup app: %s\n", error.c_str());
      std::fflush(stderr);
      exit(101);
    } else {
      std::fprintf(stderr, "Tarvel: %s\n", error.c_str());
      std::fflush(stderr);
    }
  }

  // Takes the entry out of the map (when it is the one there), so its window's end ends
  // nothing else.
  void forget(const WindowEntry& e) {
    auto it = windows_.find(e.label);
    if (it != windows_.end() && it->second.get() == &e) windows_.erase(it);
  }

  void close_all() {
    auto windows = std::exchange(windows_, {});
    for (auto& [label, e] : windows) {
      end_calls_of(e.get());
      if (e->controller) e->controller->Close();
      e->webview = Com<ICoreWebView2>();
      e->controller = Com<ICoreWebView2Controller>();
      if (e->hwnd && IsWindow(e->hwnd)) DestroyWindow(e->hwnd);
    }
  }

  // ---- The webview's events ---------------------------------------------------------------

  void attach(const std::shared_ptr<WindowEntry>& entry) {
    ICoreWebView2* wv = entry->webview.get();
    std::weak_ptr<WindowEntry> weak = entry;
    std::weak_ptr<Win32App> weak_app = weak_from_this();
    EventRegistrationToken token{};
    // The top document's navigations.
    auto top = cancel_navigation_when([weak](const std::string& address) {
      auto e = weak.lock();
      return e && (names_unserved_local_host(address) || !allow_top_navigation(e->navigation, address));
    });
    wv->add_NavigationStarting(top.get(), &token);
    // A frame's: only what a page can show loads; nothing is handed on.
    auto frame = cancel_navigation_when([](const std::string& address) { return !allow_frame_navigation(address); });
    wv->add_FrameNavigationStarting(frame.get(), &token);
    // The runtime's own hand-over of an address to the system's handler for its scheme (its
    // launch dialog, then the other program): never. Only the top document's rule hands an
    // address on, through the opener.
    if (auto wv18 = entry->webview.as<ICoreWebView2_18>(IID_ICoreWebView2_18))
      wv18->add_LaunchingExternalUriScheme(
          Handler<ICoreWebView2LaunchingExternalUriSchemeEventHandler, ICoreWebView2*,
                  ICoreWebView2LaunchingExternalUriSchemeEventArgs*>::make(
              IID_ICoreWebView2LaunchingExternalUriSchemeEventHandler,
              [](ICoreWebView2*, ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) {
                args->put_Cancel(TRUE);
                return S_OK;
              })
              .get(),
          &token);
    // No new window ever; only one the user asked for in the top document hands its address on.
    wv->add_NewWindowRequested(
        Handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>::make(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [weak](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
              args->put_Handled(TRUE);
              auto e = weak.lock();
              win::CoText uri;
              BOOL user = FALSE;
              if (!e || FAILED(args->get_Uri(uri.out())) || !uri.p || FAILED(args->get_IsUserInitiated(&user)))
                return S_OK;
              const bool top = from_top_document(source_frame(e->webview, args));
              hand_on_new_window(e->navigation, to_utf8(uri.p), user == TRUE && top);
              return S_OK;
            })
            .get(),
        &token);
    // Our schemes' requests from every frame and worker: the form with request source kinds
    // where the runtime has it (the older form misses frames of other origins).
    auto wv22 = entry->webview.as<ICoreWebView2_22>(IID_ICoreWebView2_22);
    for (auto scheme : {kIpcScheme, kLocalScheme}) {
      const std::wstring filter = to_wide(std::string(scheme) + "://*");
      if (wv22)
        wv22->AddWebResourceRequestedFilterWithRequestSourceKinds(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                                                                  COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
      else
        wv->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    }
    wv->add_WebResourceRequested(
        Handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                ICoreWebView2WebResourceRequestedEventArgs*>::make(IID_ICoreWebView2WebResourceRequestedEventHandler,
                                                                   [weak_app, weak](
                                                                       ICoreWebView2*,
                                                                       ICoreWebView2WebResourceRequestedEventArgs* args) {
                                                                     auto app = weak_app.lock();
                                                                     auto e = weak.lock();
                                                                     if (app && e) app->on_request(e, args);
                                                                     return S_OK;
                                                                   })
            .get(),
        &token);
    // A page that may close its window (window.close()) closes it.
    wv->add_WindowCloseRequested(Handler<ICoreWebView2WindowCloseRequestedEventHandler, ICoreWebView2*, IUnknown*>::make(
                                     IID_ICoreWebView2WindowCloseRequestedEventHandler,
                                     [hwnd = entry->hwnd](ICoreWebView2*, IUnknown*) {
                                       PostMessageW(hwnd, WM_CLOSE, 0, 0);
                                       return S_OK;
                                     })
                                     .get(),
                                 &token);
  }

  // ---- Requests of our schemes -------------------------------------------------------------

  void respond(ICoreWebView2WebResourceRequestedEventArgs* args, const HttpAnswer& a) {
    if (!env_) return;
    Com<IStream> stream = Com<IStream>::adopt(
        SHCreateMemStream(reinterpret_cast<const BYTE*>(a.body.data()), static_cast<UINT>(a.body.size())));
    Com<ICoreWebView2WebResourceResponse> response;
    const std::wstring reason = to_wide(a.reason);
    const std::wstring headers = to_wide(header_block(a.headers));
    if (SUCCEEDED(env_->CreateWebResourceResponse(stream.get(), a.status, reason.c_str(), headers.c_str(),
                                                  response.out())))
      args->put_Response(response.get());
  }

  static void read_head(ICoreWebView2WebResourceRequest* req, PageRequest& in) {
    win::CoText uri, method;
    if (SUCCEEDED(req->get_Uri(uri.out())) && uri.p) in.uri = to_utf8(uri.p);
    if (SUCCEEDED(req->get_Method(method.out())) && method.p) in.method = to_utf8(method.p);
    Com<ICoreWebView2HttpRequestHeaders> headers;
    Com<ICoreWebView2HttpHeadersCollectionIterator> it;
    if (SUCCEEDED(req->get_Headers(headers.out())) && headers && SUCCEEDED(headers->GetIterator(it.out())) && it) {
      BOOL has = FALSE;
      while (SUCCEEDED(it->get_HasCurrentHeader(&has)) && has) {
        win::CoText name, value;
        if (SUCCEEDED(it->GetCurrentHeader(name.out(), value.out())) && name.p && value.p)
          in.headers.emplace_back(to_utf8(name.p), to_utf8(value.p));
        BOOL more = FALSE;
        if (FAILED(it->MoveNext(&more)) || !more) break;
      }
    }
  }

  // The whole body, or the failed read's error: a body cut short is never passed on.
  static HRESULT read_body(IStream* content, std::string& body) {
    char buf[65536];
    for (;;) {
      ULONG got = 0;
      HRESULT hr = content->Read(buf, sizeof buf, &got);
      if (FAILED(hr)) {
        body.clear();
        return hr;
      }
      if (got == 0) return S_OK;
      body.append(buf, got);
    }
  }

  static std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
      if (support::equals_ascii_nocase(n, name)) return v;
    return std::nullopt;
  }

  // Inside the handler only the request is read: an embedded page is answered at once, a page
  // call takes a deferral and goes on from the main queue (its body, when the runtime's stream
  // may be read from any thread, read on the blocking pool first).
  void on_request(const std::shared_ptr<WindowEntry>& e, ICoreWebView2WebResourceRequestedEventArgs* args) {
    Com<ICoreWebView2WebResourceRequest> req;
    if (FAILED(args->get_Request(req.out())) || !req) return;
    PageRequest in;
    read_head(req.get(), in);
    RequestLogEntry log;
    if (request_log_) {
      log.method = in.method;
      log.uri = in.uri;
      log.origin = header_value(in.headers, "origin");
      COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kind = COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_NONE;
      auto args2 = Com<ICoreWebView2WebResourceRequestedEventArgs>::share(args)
                       .as<ICoreWebView2WebResourceRequestedEventArgs2>(IID_ICoreWebView2WebResourceRequestedEventArgs2);
      if (!args2 || FAILED(args2->get_RequestedSourceKind(&kind))) kind = COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_NONE;
      log.source_kind = std::string(source_kind_name(static_cast<int>(kind)));
      log.invoke_key = header_value(in.headers, kInvokeKeyHeader).has_value();
    }
    switch (request_kind(in.uri)) {
      case RequestKind::Asset:
        respond(args, asset_answer(platform::serve_asset(config_, request_path(in.uri))));
        log.outcome = "asset";
        write_log(log);
        return;
      case RequestKind::Other:
        log.outcome = "not ours";
        write_log(log);
        return;
      case RequestKind::Call:
        break;
    }
    in.webview_label = e->label;
    win::CoText source;
    if (SUCCEEDED(e->webview->get_Source(source.out())) && source.p) in.page_url = to_utf8(source.p);

    PendingCall pending;
    pending.window = e;
    pending.args = Com<ICoreWebView2WebResourceRequestedEventArgs>::share(args);
    pending.log = std::move(log);
    if (FAILED(args->GetDeferral(pending.deferral.out())) || !pending.deferral) return;
    const std::uint64_t id = ++last_call_;
    pending_[id] = std::move(pending);

    Com<IStream> content;
    if (FAILED(req->get_Content(content.out())) || !content) {
      run_on_main([this, id, in = std::move(in)]() mutable { admit(id, std::move(in)); });
      return;
    }
    // The SDK: a stream "should be agile or be created from a background STA"; one that says
    // it is agile is read off the main thread. Any other may only be read in its apartment.
    if (content.as<IUnknown>(IID_IAgileObject)) {
      std::weak_ptr<Win32App> weak = weak_from_this();
      support::blocking_pool().submit(support::Work([weak, id, in = std::move(in), content]() mutable {
        HRESULT read = read_body(content.get(), in.body);
        content = Com<IStream>();
        if (auto app = weak.lock())
          app->run_on_main([app, id, read, in = std::move(in)]() mutable { app->admit(id, std::move(in), read); });
      }));
      return;
    }
    HRESULT read = read_body(content.get(), in.body);
    run_on_main([this, id, read, in = std::move(in)]() mutable { admit(id, std::move(in), read); });
  }

  void write_log(const RequestLogEntry& log) {
    if (request_log_) append_line(*request_log_, request_log_line(log));
  }

  // body_read: how reading the request's body went.
  void admit(std::uint64_t id, PageRequest in, HRESULT body_read = S_OK) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    Admission admission = admit_call(to_call_request(std::move(in), key_, &config_.permission_check));
    it->second.origin = admission.origin;
    if (std::holds_alternative<Preflight>(admission.outcome)) {
      it->second.log.outcome = "preflight";
      return finish_call(id, preflight_answer(admission.origin));
    }
    if (auto* refused = std::get_if<Refusal>(&admission.outcome)) {
      it->second.log.outcome = "refused: " + refused->text;
      return finish_call(id, call_answer(400, "text/plain; charset=utf-8", std::move(refused->text), admission.origin));
    }
    // A call whose body broke off is refused: its command would take the part as the whole.
    if (FAILED(body_read)) {
      std::string text = body_read_refusal(hresult_text(body_read));
      it->second.log.outcome = "refused: " + text;
      return finish_call(id, call_answer(400, "text/plain; charset=utf-8", std::move(text), admission.origin));
    }
    it->second.log.outcome = "call";
    std::weak_ptr<Win32App> weak = weak_from_this();
    auto reply = std::make_shared<PostedReply>(admission.origin, [weak, id](HttpAnswer a) {
      auto app = weak.lock();
      if (!app) return;
      if (app->on_main_thread()) app->finish_call(id, a);
      else app->run_on_main([app, id, a = std::move(a)] { app->finish_call(id, a); });
    });
    Call call = std::move(std::get<Call>(admission.outcome));
    call.app = shared_from_this();
    call.reply = std::move(reply);
    deliver_call(std::move(call), dispatch_);
  }

  void finish_call(std::uint64_t id, const HttpAnswer& a) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    PendingCall p = std::move(it->second);
    pending_.erase(it);
    write_log(p.log);
    if (!p.window.expired()) respond(p.args.get(), a);
    p.deferral->Complete();
  }

  // Answers every call still waiting on this window (null: on no window that is still there)
  // with an error and completes its deferral, before the webview closes: the runtime is owed
  // each deferral it handed out, and the request log its line.
  void end_calls_of(const WindowEntry* e) {
    for (auto it = pending_.begin(); it != pending_.end();) {
      auto window = it->second.window.lock();
      if (window && window.get() != e) {
        ++it;
        continue;
      }
      PendingCall p = std::move(it->second);
      it = pending_.erase(it);
      p.log.outcome = (p.log.outcome.empty() ? "" : p.log.outcome + ", ") + "unanswered: its window closed";
      write_log(p.log);
      if (window)
        respond(p.args.get(), call_answer(400, "text/plain; charset=utf-8",
                                          "the window closed before the call was answered", p.origin));
      p.deferral->Complete();
    }
  }

  // ---- Windows ------------------------------------------------------------------------------

  static void resize(WindowEntry& e) {
    if (!e.controller) return;
    RECT r;
    GetClientRect(e.hwnd, &r);
    e.controller->put_Bounds(r);
  }

  static LRESULT CALLBACK window_procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* e = reinterpret_cast<WindowEntry*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!e) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case WM_SIZE:
        // A minimised window's webview is hidden, so it stops drawing and its page sees it hidden.
        if (wp == SIZE_MINIMIZED) {
          e->minimized = true;
          if (e->controller) e->controller->put_IsVisible(FALSE);
          return 0;
        }
        if (e->minimized) {
          e->minimized = false;
          if (e->controller) e->controller->put_IsVisible(TRUE);
        }
        resize(*e);
        return 0;
      case WM_MOVE:
        // The webview places its own pop-ups (selects, tooltips) by the window's position.
        if (e->controller) e->controller->NotifyParentWindowPositionChanged();
        return 0;
      case WM_DPICHANGED: {
        const auto* r = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_GETMINMAXINFO: {
        const UINT dpi = GetDpiForWindow(hwnd);
        RECT r{0, 0, scale_to_dpi(e->min_width, dpi), scale_to_dpi(e->min_height, dpi)};
        AdjustWindowRectExForDpi(&r, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
                                 static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)), dpi);
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        mm->ptMinTrackSize.x = r.right - r.left;
        mm->ptMinTrackSize.y = r.bottom - r.top;
        return 0;
      }
      case WM_SETFOCUS:
        if (e->controller) e->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        return 0;
      case WM_DESTROY: {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        Win32App* self = e->app;
        // Only an entry still in the map is this window's to end; a failed build or exit()
        // took its own out first.
        auto it = self->windows_.find(e->label);
        if (it != self->windows_.end() && it->second.get() == e) {
          std::shared_ptr<WindowEntry> entry = it->second;
          self->windows_.erase(it);
          self->end_calls_of(entry.get());
          if (entry->controller) entry->controller->Close();
          entry->webview = Com<ICoreWebView2>();
          entry->controller = Com<ICoreWebView2Controller>();
          if (self->windows_.empty() && !self->exiting_) PostQuitMessage(0);
        }
        return 0;
      }
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  static LRESULT CALLBACK queue_procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    if (msg == kRunQueuedMessage) {
      if (auto* self = reinterpret_cast<Win32App*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) self->queue_.drain();
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  AppConfig config_;
  Dispatcher dispatch_;
  const DWORD main_thread_;
  std::string key_;
  std::string page_object_;
  std::atomic<HWND> queue_window_{nullptr};
  MainQueue queue_;
  bool runtime_checked_ = false;
  std::optional<RuntimeProblem> runtime_problem_;
  Loader loader_;
  Com<ICoreWebView2Environment> env_;
  bool env_starting_ = false;
  std::vector<std::weak_ptr<WindowEntry>> env_waiting_;
  std::map<std::string, std::shared_ptr<WindowEntry>> windows_;
  std::map<std::uint64_t, PendingCall> pending_;
  std::uint64_t last_call_ = 0;
  bool exiting_ = false;
  std::optional<std::wstring> request_log_;
  std::optional<std::wstring> opener_log_;
  std::optional<std::wstring> dialog_log_;
  std::optional<std::wstring> second_start_log_;
};

std::string current_folder() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : to_utf8(p.wstring());
}

}  // namespace

Result<int> run_app(AppBuilder builder, AppConfig config) {
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  if (HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(hr))
    return fail("COM could not be initialised: " + hresult_text(hr));
  Result<int> code = [&]() -> Result<int> {
    auto app = std::make_shared<Win32App>(config, builder.dispatch);
    return run_desktop(std::move(builder), config, app, current_folder());
  }();
  CoUninitialize();
  return code;
}

}  // namespace tarvel::platform
