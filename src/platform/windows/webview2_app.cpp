// The Win32 + WebView2 backend of our desktop framework. The decisions live in
// webview_logic.cpp; this file carries WebView2's events to them and their answers back.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "WebView2.h"
#include "platform/bridge_script.h"
#include "platform/desktop.h"
#include "platform/folders.h"
#include "platform/opener.h"
#include "platform/single_instance.h"
#include "platform/windows/com.h"
#include "platform/windows/webview_logic.h"
#include "platform/windows/wide.h"
#include "platform/windows/window_icon.h"

namespace tarvel::platform {
namespace {

using win::Com;
using win::Handler;
using win::to_utf8;
using win::to_wide;

// Posted to the hidden queue window to make the main thread drain the functions that run_on_main
// has queued.
constexpr UINT WM_RUN_QUEUED = WM_APP + 1;
constexpr wchar_t QUEUE_CLASS[] = L"tarvel-main-queue";
constexpr wchar_t WINDOW_CLASS[] = L"tarvel-window";

// The system text comes first, with the code in eight hex digits, e.g. 0x80004005. When the system
// has no text, "error " and the code is returned instead.
std::string hresult_text(HRESULT hr) {
  char code[16];
  // Sixteen bytes hold "0x", eight digits and the terminating NUL.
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

// ---- The loader, taken from beside the program at run time ------------------------------

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

struct Loader {
  CreateEnvironmentFn create = nullptr;
  VersionFn version = nullptr;
};

// The DLL is loaded by full path from the program's folder only. LOAD_WITH_ALTERED_SEARCH_PATH
// makes its own dependencies be looked up from that folder too. The module handle is neither kept
// nor freed, so the DLL stays loaded for the rest of the process.
Result<Loader> load_loader() {
  auto folder = program_folder();
  if (!folder) return fail(folder.error());
  const std::wstring path = (*folder / "WebView2Loader.dll").wstring();
  HMODULE dll = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!dll) return fail("WebView2Loader.dll could not be loaded from beside the program: " + last_os_error());
  Loader l;
  l.create = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(dll, "CreateCoreWebView2EnvironmentWithOptions")));
  l.version = reinterpret_cast<VersionFn>(
      reinterpret_cast<void*>(GetProcAddress(dll, "GetAvailableCoreWebView2BrowserVersionString")));
  // Both exports are needed: the version call checks that a runtime is installed before the create
  // call is used.
  if (!l.create || !l.version) return fail("WebView2Loader.dll lacks the environment calls");
  return l;
}

// ---- Environment options: our two schemes, registered as secure ---------------------------

LPWSTR co_copy(std::wstring_view s) {
  // COM out-strings must come from CoTaskMemAlloc because the receiver frees them with
  // CoTaskMemFree. A null result on allocation failure becomes E_OUTOFMEMORY in the callers.
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (p) {
    s.copy(p, s.size());
    p[s.size()] = L'\0';
  }
  return p;
}

// One custom scheme, reported as secure, with an authority part and open to every origin. The
// setters return S_OK and change nothing, so these values stay fixed.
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

// The options passed to environment creation. It implements IUnknown itself with an atomic count
// that starts at 1. It holds one reference on each scheme registration and releases them when its
// last reference goes.
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions, public ICoreWebView2EnvironmentOptions4 {
 public:
  EnvironmentOptions() {
    for (auto scheme : {LOCAL_SCHEME, IPC_SCHEME}) schemes_.push_back(new SchemeRegistration(to_wide(scheme)));
  }
  ~EnvironmentOptions() {
    for (auto* s : schemes_) s->Release();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    // IUnknown maps to the first base, so every query for it yields the same pointer, as COM
    // identity requires.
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
    // The count is taken from the decrement itself, so after delete this no member is read.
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
    // The minimum runtime version is fixed at build time by TARVEL_WEBVIEW2_TARGET_VERSION.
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
    // Each entry handed out gets its own AddRef, because the caller releases the entries and frees
    // the array.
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

// ---- Waiting on the main thread while its messages go on ----------------------------------

// Runs the message loop until done() holds. A quit request met meanwhile is kept for the
// outer loop.
template <class Done>
void pump_until(Done done) {
  MSG msg;
  while (!done()) {
    BOOL r = GetMessageW(&msg, nullptr, 0, 0);
    // GetMessageW returns 0 on WM_QUIT and -1 on error. Either way the wait ends, and a new
    // WM_QUIT is posted so that run_loop still sees it and stops.
    if (r <= 0) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// ---- The application ----------------------------------------------------------------------

class Win32App;

// Per-window state. Once built, it is owned by windows_, and the window also reaches it through
// GWLP_USERDATA and the event handlers, so its address must stay fixed, hence the unique_ptr.
struct WindowEntry {
  Win32App* app = nullptr;
  std::string label;
  HWND hwnd = nullptr;
  int min_width = 0;
  int min_height = 0;
  NavigationRule navigation;
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> webview;
};

// A page call waiting for its answer: kept on the main thread, answered there.
struct PendingCall {
  // The request's args and its deferral are kept together, so finish_call can set the response and
  // then complete the deferral, which releases the answer to the page.
  Com<ICoreWebView2WebResourceRequestedEventArgs> args;
  Com<ICoreWebView2Deferral> deferral;
};

// A hidden message-only window drains the run_on_main queue, each built window carries a WebView2
// controller, and page calls arrive as custom-scheme requests that are answered later on the main
// thread. It is held by shared_ptr because calls keep the app alive and replies refer to it
// weakly.
class Win32App : public App, public std::enable_shared_from_this<Win32App> {
 public:
  Win32App(AppConfig config, Dispatcher dispatch) : config_(std::move(config)), dispatch_(std::move(dispatch)) {}

  // Must run before build_window and run_loop. It makes the invoke key, registers both window
  // classes and creates the queue window. A second init in the same process fails at
  // RegisterClassExW because the classes already exist.
  Result<void> init(const std::vector<std::string>& extensions) {
    key_ = make_invoke_key();
    if (config_.global_page_object) page_object_ = page_object_script(key_, extensions);
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW q{};
    q.cbSize = sizeof q;
    q.lpfnWndProc = &Win32App::queue_procedure;
    q.hInstance = inst;
    q.lpszClassName = QUEUE_CLASS;
    if (!RegisterClassExW(&q)) return fail(last_os_error());
    // HWND_MESSAGE makes the window message-only: it is never shown, yet it receives messages
    // posted from any thread. Passing this as the creation parameter lets queue_procedure find the
    // app.
    queue_window_ = CreateWindowExW(0, QUEUE_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, this);
    if (!queue_window_) return fail(last_os_error());
    HICON icon = win::load_default_icon();
    WNDCLASSEXW w{};
    w.cbSize = sizeof w;
    w.lpfnWndProc = &Win32App::window_procedure;
    w.hInstance = inst;
    w.hIcon = icon;
    w.hIconSm = icon;
    w.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    w.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    w.lpszClassName = WINDOW_CLASS;
    if (!RegisterClassExW(&w)) return fail(last_os_error());
    return ok();
  }

  // Returns false for an unknown label. A minimised window is restored before it is brought
  // forward, and the webview is given keyboard focus.
  bool focus_window(const std::string& label) override {
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    HWND hwnd = it->second->hwnd;
    if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
    SetForegroundWindow(hwnd);
    if (it->second->controller) it->second->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    return true;
  }

  Result<void> build_window(const WindowSpec& spec) override {
    // Labels are the keys of windows_, so a duplicate fails before anything is created.
    if (windows_.count(spec.label)) return fail("a window with label `" + spec.label + "` already exists");
    // The environment is created on the first build and reused for every later window.
    if (auto env = environment(); !env) return fail(env.error());

    auto entry = std::make_unique<WindowEntry>();
    entry->app = this;
    entry->label = spec.label;
    entry->navigation = spec.navigation;
    entry->min_width = spec.min_width;
    entry->min_height = spec.min_height;
    // The requested width and height are scaled for the system DPI and then grown by the frame, so
    // they describe the client area, not the outer window.
    const DWORD style = WS_OVERLAPPEDWINDOW;
    const UINT dpi = GetDpiForSystem();
    RECT r{0, 0, win::scale_to_dpi(spec.width, dpi), win::scale_to_dpi(spec.height, dpi)};
    AdjustWindowRectExForDpi(&r, style, FALSE, 0, dpi);
    HWND hwnd = CreateWindowExW(0, WINDOW_CLASS, to_wide(spec.title).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                                r.right - r.left, r.bottom - r.top, nullptr, nullptr, GetModuleHandleW(nullptr),
                                entry.get());
    if (!hwnd) return fail(last_os_error());
    entry->hwnd = hwnd;

    // Creation completes asynchronously. The handler writes into these locals while pump_until
    // keeps this thread's messages flowing, and E_PENDING stands for "not done yet".
    HRESULT result = E_PENDING;
    Com<ICoreWebView2Controller> controller;
    HRESULT hr = env_->CreateCoreWebView2Controller(
        hwnd, Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>::make(
                  IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                  [&](HRESULT done, ICoreWebView2Controller* c) {
                    result = done;
                    controller = Com<ICoreWebView2Controller>::share(c);
                    return S_OK;
                  }));
    if (SUCCEEDED(hr)) pump_until([&] { return result != E_PENDING; });
    else result = hr;
    // A failed build destroys its window. WM_DESTROY finds no map entry for this entry and so
    // posts no quit, and the unique_ptr frees the entry when this function returns.
    if (FAILED(result) || !controller) {
      DestroyWindow(hwnd);
      return fail("the webview could not be created: " + hresult_text(FAILED(result) ? result : E_FAIL));
    }
    entry->controller = controller;
    controller->get_CoreWebView2(entry->webview.out());
    if (!entry->webview) {
      DestroyWindow(hwnd);
      return fail("the webview could not be created");
    }
    if (auto r2 = attach(*entry, spec); !r2) {
      entry->controller->Close();
      DestroyWindow(hwnd);
      return r2;
    }
    resize(*entry);
    // The reference is taken before the move, because entry is empty afterwards. The object itself
    // keeps its address inside the map.
    WindowEntry& e = *entry;
    windows_[spec.label] = std::move(entry);
    // Navigation starts only after attach has added the scripts and filters, so the first document
    // already gets them.
    e.webview->Navigate(to_wide(spec.url).c_str());
    ShowWindow(hwnd, SW_SHOWNORMAL);
    SetForegroundWindow(hwnd);
    return ok();
  }

  // Routed through the main queue so it works from any thread: PostQuitMessage affects only the
  // calling thread's message queue.
  void exit(int code) override {
    run_on_main([code] { PostQuitMessage(code); });
  }

  void run_on_main(std::function<void()> fn) override {
    // The queue window is woken only when push returns true. Each WM_RUN_QUEUED runs everything
    // that take() hands back.
    if (queue_.push(std::move(fn))) PostMessageW(queue_window_, WM_RUN_QUEUED, 0, 0);
  }

  // Returns WM_QUIT's code, or 0 if GetMessageW fails. It closes the queue once the loop has
  // ended.
  int run_loop() {
    MSG msg;
    int code = 0;
    for (;;) {
      BOOL r = GetMessageW(&msg, nullptr, 0, 0);
      if (r == 0) {
        code = static_cast<int>(msg.wParam);
        break;
      }
      if (r < 0) break;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    queue_.close();
    return code;
  }

 private:
  // The environment, made once for the whole run; its absence is the runtime's.
  Result<void> environment() {
    if (env_) return ok();
    auto loader = load_loader();
    if (!loader) return fail(loader.error());
    win::CoText version;
    // A missing runtime is shown in a message box as well as returned as an error.
    if (FAILED(loader->version(nullptr, version.out())) || !version.p) {
      const std::wstring text = to_wide(win::RUNTIME_MISSING_TEXT);
      MessageBoxW(nullptr, text.c_str(), L"Error", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
      return fail(std::string(win::RUNTIME_MISSING_ERROR));
    }
    auto data = app_data_folder();
    if (!data) return fail(data.error());
    // Browser profile data lives in an EBWebView folder under the app's data folder.
    const std::wstring user_data = (*data / "EBWebView").wstring();
    auto* options = new EnvironmentOptions();
    HRESULT result = E_PENDING;
    Com<ICoreWebView2Environment> env;
    HRESULT hr = loader->create(
        nullptr, user_data.c_str(), static_cast<ICoreWebView2EnvironmentOptions*>(options),
        Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>::make(
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            [&](HRESULT done, ICoreWebView2Environment* e) {
              result = done;
              env = Com<ICoreWebView2Environment>::share(e);
              return S_OK;
            }));
    // This drops the reference from new. The create call keeps its own reference if it holds on to
    // the options, so they are freed with their last holder.
    static_cast<ICoreWebView2EnvironmentOptions*>(options)->Release();
    if (SUCCEEDED(hr)) pump_until([&] { return result != E_PENDING; });
    else result = hr;
    if (FAILED(result) || !env) return fail("the webview environment could not be created: " + hresult_text(FAILED(result) ? result : E_FAIL));
    env_ = env;
    return ok();
  }

  // Handlers capture the entry by pointer. Entries are heap objects that live until their window's
  // WM_DESTROY, and the controller is closed there before the entry is erased.
  Result<void> attach(WindowEntry& e, const WindowSpec& spec) {
    ICoreWebView2* wv = e.webview.get();
    // The global page object is added before the window's own init script, so it runs first. Empty
    // scripts are skipped.
    for (const std::string* script : {static_cast<const std::string*>(&page_object_), &spec.init_script}) {
      if (script->empty()) continue;
      HRESULT hr = wv->AddScriptToExecuteOnDocumentCreated(to_wide(*script).c_str(), nullptr);
      if (FAILED(hr)) return fail("the page script could not be added: " + hresult_text(hr));
    }
    // One token is reused for every registration, because no handler is ever removed.
    EventRegistrationToken token{};
    // The top document's navigations; a frame's go their own way (FrameNavigationStarting).
    wv->add_NavigationStarting(
        Handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>::make(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [entry = &e](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
              win::CoText uri;
              if (SUCCEEDED(args->get_Uri(uri.out())) && uri.p &&
                  !win::allow_top_navigation(entry->navigation, to_utf8(uri.p)))
                args->put_Cancel(TRUE);
              return S_OK;
            }),
        &token);
    wv->add_NewWindowRequested(
        Handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>::make(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [entry = &e](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
              // Marking the request handled without supplying a window means no popup appears. The
              // address goes to hand_on_new_window, which applies the window's navigation rule.
              args->put_Handled(TRUE);  // no new window
              win::CoText uri;
              if (SUCCEEDED(args->get_Uri(uri.out())) && uri.p)
                win::hand_on_new_window(entry->navigation, to_utf8(uri.p));
              return S_OK;
            }),
        &token);
    // Only requests to the two custom schemes reach WebResourceRequested; other loads proceed
    // normally.
    for (auto scheme : {IPC_SCHEME, LOCAL_SCHEME}) {
      const std::wstring filter = to_wide(std::string(scheme) + "://*");
      wv->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    }
    wv->add_WebResourceRequested(
        Handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                ICoreWebView2WebResourceRequestedEventArgs*>::make(IID_ICoreWebView2WebResourceRequestedEventHandler,
                                                                   [this, entry = &e](
                                                                       ICoreWebView2*,
                                                                       ICoreWebView2WebResourceRequestedEventArgs* args) {
                                                                     on_request(*entry, args);
                                                                     return S_OK;
                                                                   }),
        &token);
    // A page that may close its window (window.close()) closes it.
    wv->add_WindowCloseRequested(
        Handler<ICoreWebView2WindowCloseRequestedEventHandler, ICoreWebView2*, IUnknown*>::make(
            IID_ICoreWebView2WindowCloseRequestedEventHandler,
            [hwnd = e.hwnd](ICoreWebView2*, IUnknown*) {
              // Posted rather than acted on here, so the window closes through the normal WM_CLOSE
              // path after this handler returns.
              PostMessageW(hwnd, WM_CLOSE, 0, 0);
              return S_OK;
            }),
        &token);
    return ok();
  }

  // The body is copied into a memory stream and paired with the status, reason and header block.
  // If the response cannot be created, the request is left without one.
  void respond(ICoreWebView2WebResourceRequestedEventArgs* args, const win::HttpAnswer& a) {
    Com<IStream> stream = Com<IStream>::adopt(
        SHCreateMemStream(reinterpret_cast<const BYTE*>(a.body.data()), static_cast<UINT>(a.body.size())));
    Com<ICoreWebView2WebResourceResponse> response;
    const std::wstring reason = to_wide(a.reason);
    const std::wstring headers = to_wide(win::header_block(a.headers));
    if (SUCCEEDED(env_->CreateWebResourceResponse(stream.get(), a.status, reason.c_str(), headers.c_str(),
                                                  response.out())))
      args->put_Response(response.get());
  }

  // Copies the URI, method, headers and body out of the COM request into plain strings. A failed
  // getter leaves its field empty.
  static win::PageRequest read_request(ICoreWebView2WebResourceRequest* req) {
    win::PageRequest in;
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
        // Stops after the last header, when MoveNext reports no more, or when it fails.
        if (FAILED(it->MoveNext(&more)) || !more) break;
      }
    }
    Com<IStream> content;
    if (SUCCEEDED(req->get_Content(content.out())) && content) {
      char buf[65536];
      ULONG got = 0;
      while (SUCCEEDED(content->Read(buf, sizeof buf, &got)) && got > 0) in.body.append(buf, got);
    }
    return in;
  }

  // Asset requests are answered at once, and other scheme requests get no response. A call goes
  // through admit_call, which yields a preflight answer, a 400 refusal, or an accepted call.
  void on_request(WindowEntry& e, ICoreWebView2WebResourceRequestedEventArgs* args) {
    Com<ICoreWebView2WebResourceRequest> req;
    if (FAILED(args->get_Request(req.out())) || !req) return;
    win::PageRequest in = read_request(req.get());
    switch (win::request_kind(in.uri)) {
      case win::RequestKind::Asset:
        respond(args, win::asset_answer(platform::serve_asset(config_, win::request_path(in.uri))));
        return;
      case win::RequestKind::Other:
        return;
      case win::RequestKind::Call:
        break;
    }
    in.webview_label = e.label;
    win::CoText source;
    // The page's current top-level address is attached along with the window label before
    // admission.
    if (SUCCEEDED(e.webview->get_Source(source.out())) && source.p) in.page_url = to_utf8(source.p);
    Admission admission = admit_call(win::to_call_request(std::move(in), key_, &config_.permission_check));
    if (std::holds_alternative<Preflight>(admission.outcome)) {
      respond(args, win::preflight_answer(admission.origin));
      return;
    }
    if (auto* refused = std::get_if<Refusal>(&admission.outcome)) {
      respond(args, win::call_answer(400, "text/plain; charset=utf-8", std::move(refused->text), admission.origin));
      return;
    }
    // Answered later, from whichever thread: the answer is posted back here.
    const std::uint64_t id = ++last_call_;
    PendingCall pending;
    pending.args = Com<ICoreWebView2WebResourceRequestedEventArgs>::share(args);
    if (FAILED(args->GetDeferral(pending.deferral.out()))) return;
    pending_[id] = std::move(pending);
    std::weak_ptr<Win32App> weak = weak_from_this();
    // The reply holds the app only weakly, and the queued function takes a strong reference just
    // while it runs. An answer that arrives after the app is gone is dropped.
    auto reply = std::make_shared<win::PostedReply>(admission.origin, [weak, id](win::HttpAnswer a) {
      if (auto app = weak.lock())
        app->run_on_main([app, id, a = std::move(a)] { app->finish_call(id, a); });
    });
    Call call = std::move(std::get<Call>(admission.outcome));
    call.app = shared_from_this();
    call.reply = reply;
    deliver_call(std::move(call), dispatch_);
  }

  // An unknown id, already answered or never parked, is ignored. The entry is erased before the
  // response is written, so each id is answered at most once.
  void finish_call(std::uint64_t id, const win::HttpAnswer& a) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    PendingCall p = std::move(it->second);
    pending_.erase(it);
    respond(p.args.get(), a);
    p.deferral->Complete();
  }

  // The webview fills the whole client area. This runs on WM_SIZE and once right after building.
  static void resize(WindowEntry& e) {
    if (!e.controller) return;
    RECT r;
    GetClientRect(e.hwnd, &r);
    e.controller->put_Bounds(r);
  }

  static LRESULT CALLBACK window_procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // Messages before WM_NCCREATE, and after WM_DESTROY clears the slot, get default handling.
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* e = reinterpret_cast<WindowEntry*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!e) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case WM_SIZE:
        resize(*e);
        return 0;
      // The minimum tracking size is the minimum client size, scaled for the window's current DPI
      // and grown by its actual frame styles, so the limit follows the window between monitors.
      case WM_GETMINMAXINFO: {
        const UINT dpi = GetDpiForWindow(hwnd);
        RECT r{0, 0, win::scale_to_dpi(e->min_width, dpi), win::scale_to_dpi(e->min_height, dpi)};
        AdjustWindowRectExForDpi(&r, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
                                 static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)), dpi);
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        mm->ptMinTrackSize.x = r.right - r.left;
        mm->ptMinTrackSize.y = r.bottom - r.top;
        return 0;
      }
      // Focus given to the top-level window is passed on to the webview.
      case WM_SETFOCUS:
        if (e->controller) e->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        return 0;
      case WM_DESTROY: {
        // The slot is cleared first, so any message during teardown takes the default path.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        Win32App* self = e->app;
        if (e->controller) e->controller->Close();
        // Only a window that was finished is in the map; one that failed to build is its
        // builder's.
        auto it = self->windows_.find(e->label);
        if (it != self->windows_.end() && it->second.get() == e) {
          self->windows_.erase(it);
          // Closing the last built window ends run_loop with code 0.
          if (self->windows_.empty()) PostQuitMessage(0);
        }
        return 0;
      }
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  // When woken, the queue window runs on the main thread every function that has been queued.
  static LRESULT CALLBACK queue_procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    if (msg == WM_RUN_QUEUED) {
      if (auto* self = reinterpret_cast<Win32App*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)))
        for (auto& fn : self->queue_.take()) fn();
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  AppConfig config_;
  Dispatcher dispatch_;
  // Made in init. It goes into the page object script and is handed to to_call_request for each
  // incoming call.
  std::string key_;
  std::string page_object_;
  HWND queue_window_ = nullptr;
  win::MainQueue queue_;
  Com<ICoreWebView2Environment> env_;
  std::map<std::string, std::unique_ptr<WindowEntry>> windows_;
  std::map<std::uint64_t, PendingCall> pending_;
  // Ids start at 1 and only grow, so a reused id is never matched.
  std::uint64_t last_call_ = 0;
};

void open_with_shell(const std::string& url) {
  // The result is not reported: a missing handler leaves the address unopened.
  (void)ShellExecuteW(nullptr, L"open", to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// Returns an empty string when the current folder cannot be read.
std::string current_folder() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : to_utf8(p.wstring());
}

#ifdef TARVEL_WINDOWS_TEST_START
// Test builds: with TARVEL_TEST_SECOND_START_LOG set, the first instance opens no window and
// appends each later start it is handed to that file, one line a start: the working folder,
// then each argument, separated by TAB. Its single-instance part runs as in a normal start.
std::optional<std::wstring> test_second_start_log() {
  // 32768 wide characters covers the largest environment value. 0 means unset or empty, and n at
  // or above the size means the value did not fit.
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(L"TARVEL_TEST_SECOND_START_LOG", buf, 32768);
  if (n == 0 || n >= 32768) return std::nullopt;
  return std::wstring(buf, n);
}

// The file is opened for appending on each start and shared for reading and writing, so every
// start adds one line. Open and write failures are ignored.
void append_line(const std::wstring& path, const SecondStart& m) {
  std::string line = m.cwd;
  for (const auto& a : m.args) line += "\t" + a;
  line += "\n";
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(h);
}
#endif

}  // namespace

// Order: DPI awareness and COM come first, then plugins, then the single-instance check, so a
// second start leaves before any window class or window is made. The loop runs last, and the
// server is torn down on this thread afterwards.
Result<int> run_app(AppBuilder builder, AppConfig config) {
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  if (HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(hr))
    return fail("COM could not be initialised: " + hresult_text(hr));

  const std::vector<std::string> extensions = plugin_page_scripts(builder);
  auto app = std::make_shared<Win32App>(config, builder.dispatch);
  if (auto r = set_up_plugins(builder, app); !r) return fail(r.error());

  std::unique_ptr<InstanceServer> server;
  std::optional<std::wstring> test_log;
#ifdef TARVEL_WINDOWS_TEST_START
  test_log = test_second_start_log();
#endif
  if (builder.second_instance) {
    auto names = instance_paths(config.identifier);
    // A second start sends its folder and arguments to the running instance, ignores whether that
    // worked, and exits with 0.
    if (!take_instance_lock(names->lock)) {
      const std::string payload = encode_second_start(current_folder(), builder.args);
      (void)send_to_running_instance(names->socket, SECOND_START_DATA, payload);
      CoUninitialize();
      return 0;
    }
    auto cb = *builder.second_instance;
    std::weak_ptr<Win32App> weak = app;
    // The handler holds the app weakly, so the server does not keep it alive. A start that arrives
    // after the app is gone is dropped.
    InstanceServer::Handler handler = [cb, weak](SecondStart m) {
      if (auto a = weak.lock()) cb(a, std::move(m.args), std::move(m.cwd));
    };
#ifdef TARVEL_WINDOWS_TEST_START
    if (test_log) handler = [path = *test_log](SecondStart m) { append_line(path, m); };
#endif
    // The window is made on this thread, whose message loop serves it.
    if (auto s = InstanceServer::listen(names->socket, std::move(handler))) server = std::move(*s);
  }

  if (auto r = app->init(extensions); !r) return fail("the window system could not be set up: " + r.error());
  set_opener(open_with_shell);
  // The setup hook is queued, so it runs once the loop starts. Test-log runs skip it and open no
  // window.
  if (!test_log) app->run_on_main([app, hook = builder.setup_hook] { run_setup_hook(hook, app); });
  int code = app->run_loop();
  // Destroys the server's window on the thread that created it, after the loop has ended.
  server.reset();
  return code;
}

}  // namespace tarvel::platform
