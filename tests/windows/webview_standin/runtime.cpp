// The stand-in's core: the log, the thread rule, the task queue on the UI thread's message
// loop, handler bookkeeping, the environment and the two exported calls.
#include "runtime.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

namespace standin {

// Private message numbers for the runtime's message-only window: a TASK message runs one queued
// task, and a PROBE message detects a message loop pumped inside a handler. STEP_TIMER has the
// same value as the timer the scripted page arms, so both name one timer on this window.
constexpr UINT WM_STANDIN_TASK = WM_APP + 0x5A0;
constexpr UINT WM_STANDIN_PROBE = WM_APP + 0x5A1;
constexpr UINT_PTR STEP_TIMER = 1;

// A function-local static gives one Runtime per process, built on first use and shared by every
// exported call and every thread that reaches rt().
Runtime& rt() {
  static Runtime r;
  return r;
}

// Two passes: the first measures, and because length -1 is passed, n counts the terminator; the
// second converts; the resize drops the terminator. L"ab" gives n = 3, then a 2-byte string. A
// null or empty input gives an empty string.
std::string narrow(const wchar_t* w) {
  if (!w || !*w) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<std::size_t>(n - 1));
  return s;
}

// The length is passed explicitly, so no terminator is counted and none needs trimming, unlike
// narrow.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The copy is allocated with CoTaskMemAlloc, as COM out-strings are, so the receiver frees it with
// CoTaskMemFree; it returns null when allocation fails.
LPWSTR co_text(const std::string& s) {
  std::wstring w = widen(s);
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  if (!p) return nullptr;
  w.copy(p, w.size());
  p[w.size()] = L'\0';
  return p;
}

// Each byte becomes two lowercase digits, high nibble first: byte 0xA7 gives "a7".
std::string to_hex(const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += "\\u00" + to_hex(std::string(1, static_cast<char>(c)));
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Reads pairs of digits into bytes; an odd trailing digit is dropped, so "abc" gives the single
// byte 0xab.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

namespace {

// The buffer holds the largest value an environment variable can have. A missing variable (n == 0)
// and one that does not fit both yield an empty string, so callers treat empty as unset.
std::wstring env_var(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  if (n == 0 || n >= 32768) return {};
  return std::wstring(buf, n);
}

// Opened once, on the first write, in append mode and shared for read, write and delete so several
// processes can write one log. With TARVEL_STANDIN_LOG unset, every write is skipped.
HANDLE log_file() {
  static HANDLE h = [] {
    std::wstring path = env_var(L"TARVEL_STANDIN_LOG");
    if (path.empty()) return INVALID_HANDLE_VALUE;
    return CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }();
  return h;
}

}  // namespace

// Every line is one JSON object that starts with its event and the process id, so lines from
// several processes in one log stay apart. Fields are appended as ,"key":value, and write() adds
// the closing brace.
Line::Line(const char* ev) : text_("{\"ev\":" + quote(ev) + ",\"pid\":" + std::to_string(GetCurrentProcessId())) {}
Line& Line::s(const char* k, const std::string& v) { return raw(k, quote(v)); }
Line& Line::n(const char* k, long long v) { return raw(k, std::to_string(v)); }
Line& Line::b(const char* k, bool v) { return raw(k, v ? "true" : "false"); }
// raw takes JSON that is already encoded; s, n and b encode their value first and go through it.
Line& Line::raw(const char* k, const std::string& json) {
  text_ += "," + quote(k) + ":" + json;
  return *this;
}
// Headers become an array of [name, value] pairs, keeping order and duplicates; the size test puts
// a comma before every pair but the first.
Line& Line::headers(const char* k, const Headers& h) {
  std::string a = "[";
  for (const auto& [name, value] : h) a += (a.size() > 1 ? "," : "") + std::string("[") + quote(name) + "," + quote(value) + "]";
  return raw(k, a + "]");
}
// The text is built outside the lock, so only the single WriteFile is serialized; without a log
// the call returns before locking.
void Line::write() {
  std::string line = text_ + "}\n";
  HANDLE h = log_file();
  if (h == INVALID_HANDLE_VALUE) return;
  // Lines come from the pool's threads too; Wine's appends are not atomic among them.
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  DWORD written = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// A violation is logged and the run goes on; fail below ends the process instead.
void violation(const std::string& text) { Line("violation").s("text", text).write(); }

// Ends the process with exit code 3 right after logging, with no unwinding. The endless sleep
// keeps the call from returning, so callers may treat it as never returning.
void fail(const std::string& text) {
  Line("error").s("text", text).write();
  TerminateProcess(GetCurrentProcess(), 3);
  for (;;) Sleep(1000);
}

// True on the thread that started the runtime; on any other thread it logs a violation and returns
// false, and the caller decides whether to go on.
bool on_ui(const char* what) {
  if (GetCurrentThreadId() == rt().ui_thread) return true;
  violation(std::string(what) + " called on another thread than the one that created the environment");
  return false;
}

// ---- Objects -------------------------------------------------------------------------------
namespace {

// Logs the interface's kind and the index of the vtable slot that the program called without an
// implementation.
void note_unimplemented(Obj* self, std::size_t slot) {
  Line("unimplemented").s("interface", self->kind).n("slot", static_cast<long long>(slot)).write();
}

// One instantiation per slot index N, so the log names the exact slot. It reads only the object
// pointer and returns E_NOTIMPL.
template <std::size_t N>
HRESULT STDMETHODCALLTYPE missing(Obj* self) {
  note_unimplemented(self, N);
  return E_NOTIMPL;
}

// Expands 0..N-1 into an array holding missing<0> through missing<N-1>.
template <std::size_t... I>
std::array<void*, sizeof...(I)> make_stubs(std::index_sequence<I...>) {
  return {reinterpret_cast<void*>(&missing<I>)...};
}

// Any IID in the object's own list, and IUnknown, returns the same object pointer with one more
// reference. *out is cleared first, so a refused query leaves no stale pointer.
HRESULT STDMETHODCALLTYPE obj_query(Obj* self, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  bool known = IsEqualIID(riid, IID_IUnknown);
  for (const IID* iid : self->iids) known = known || IsEqualIID(riid, *iid);
  if (!known) return E_NOINTERFACE;
  InterlockedIncrement(&self->refs);
  *out = self;
  return S_OK;
}

ULONG STDMETHODCALLTYPE obj_add_ref(Obj* self) { return static_cast<ULONG>(InterlockedIncrement(&self->refs)); }

// Release away from the UI thread is logged unless the object is agile; before any environment
// exists (ui_thread 0) nothing is checked. When the count reaches zero, destroy runs if one is
// set.
ULONG STDMETHODCALLTYPE obj_release(Obj* self) {
  if (!self->agile && rt().ui_thread && GetCurrentThreadId() != rt().ui_thread)
    violation(std::string("a ") + self->kind + " was released on another thread than the UI thread");
  LONG n = InterlockedDecrement(&self->refs);
  if (n == 0 && self->destroy) self->destroy(self);
  return static_cast<ULONG>(n);
}

}  // namespace

// Every slot first gets its numbered stub, then slots 0 to 2 get the shared IUnknown methods, so
// real methods must be stored after this call. A table of more than 256 slots ends the run.
void fill_vtable(void* vtbl, std::size_t bytes) {
  static const auto stubs = make_stubs(std::make_index_sequence<256>());
  auto** slots = static_cast<void**>(vtbl);
  const std::size_t n = bytes / sizeof(void*);
  if (n > stubs.size()) fail("a vtable larger than the stand-in's stub table");
  for (std::size_t i = 0; i < n; ++i) slots[i] = stubs[i];
  slots[0] = reinterpret_cast<void*>(&obj_query);
  slots[1] = reinterpret_cast<void*>(&obj_add_ref);
  slots[2] = reinterpret_cast<void*>(&obj_release);
}

// ---- Events --------------------------------------------------------------------------------
HRESULT EventList::add(const char* name, IUnknown* handler, EventRegistrationToken* token) {
  // A null handler or token gives E_INVALIDARG. The static counter is shared by all lists and
  // events, so tokens start at 1 and are unique in the process. The list keeps its own reference
  // until remove or release_all.
  if (!handler || !token) return E_INVALIDARG;
  static long long next = 1;
  handler->lpVtbl->AddRef(handler);
  token->value = next;
  by_name[name].push_back({next++, handler});
  return S_OK;
}

// An unknown token still gives S_OK, and operator[] leaves an empty list under a name that was
// never added.
HRESULT EventList::remove(const char* name, EventRegistrationToken token) {
  auto& list = by_name[name];
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->first == token.value) {
      IUnknown* h = it->second;
      list.erase(it);
      h->lpVtbl->Release(h);
      return S_OK;
    }
  }
  return S_OK;
}

// Returns a snapshot of the pointers with no reference added; the list's own references keep them
// alive only while they stay registered.
std::vector<IUnknown*> EventList::get(const char* name) const {
  std::vector<IUnknown*> out;
  auto it = by_name.find(name);
  if (it != by_name.end())
    for (const auto& e : it->second) out.push_back(e.second);
  return out;
}

// Each handler goes through drop_handler, which logs any the program still holds; the lists are
// emptied but their names stay.
void EventList::release_all(int view) {
  for (auto& [name, list] : by_name) {
    for (auto& [token, h] : list) drop_handler(h, name, view);
    list.clear();
  }
}

// Drops the runtime's reference. A count left above zero means the program still holds the
// handler, which is logged as a leak; e.g. refs 1 after release. The view field is omitted when
// view is below zero.
void drop_handler(IUnknown* h, const std::string& event, int view) {
  ULONG left = h->lpVtbl->Release(h);
  if (left == 0) return;
  Line l("leak");
  if (view >= 0) l.n("view", view);
  l.s("event", event).n("refs", left).write();
}

// ---- The UI thread's tasks ------------------------------------------------------------------
void in_handler(const char* name, const std::function<void()>& fn) {
  Runtime& r = rt();
  // The probe stays queued unless a message loop inside fn pumps it; then the procedure sees a
  // handler on the stack and logs it. Any leftover probe is removed afterwards so it never fires
  // outside a handler.
  PostMessageW(r.hwnd, WM_STANDIN_PROBE, 0, 0);
  // The stack tells the procedure that a callback is running, and which one, for the violation
  // text.
  r.handlers.push_back(name);
  fn();
  r.handlers.pop_back();
  MSG m;
  while (PeekMessageW(&m, r.hwnd, WM_STANDIN_PROBE, WM_STANDIN_PROBE, PM_REMOVE)) {
  }
  // Tasks that came due while handlers ran are not run inside them, so once the stack is empty
  // they get a fresh TASK message.
  if (r.handlers.empty() && !r.tasks.empty()) PostMessageW(r.hwnd, WM_STANDIN_TASK, 0, 0);
}

// The abort, if given, runs instead of fn when the task comes due inside a handler's nested loop.
// One message is posted per task; the procedure runs one task per message and reposts while more
// remain.
void post(std::function<void()> fn, std::function<void()> abort) {
  rt().tasks.emplace_back(std::move(fn), std::move(abort));
  PostMessageW(rt().hwnd, WM_STANDIN_TASK, 0, 0);
}

namespace {

// Logged once per nesting; the flag is cleared when a TASK message arrives with no handler
// running.
void nested_loop_seen() {
  Runtime& r = rt();
  if (r.nested_noted) return;
  r.nested_noted = true;
  violation(std::string("a message loop ran inside the ") + r.handlers.back() +
            " handler: the runtime delivers nothing there, so whatever it waits for never comes");
}

LRESULT CALLBACK standin_procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Runtime& r = rt();
  if (msg == WM_STANDIN_PROBE) {
    if (!r.handlers.empty()) nested_loop_seen();
    return 0;
  }
  if (msg == WM_STANDIN_TASK) {
    if (!r.handlers.empty()) {
      nested_loop_seen();
      // A completion waited for in that loop would never come: it gets an error instead, so
      // the test fails rather than hangs. Everything else waits for the handler's end.
      std::vector<std::function<void()>> aborts;
      // Tasks that have an abort are taken out and aborted; tasks without one stay queued for
      // after the handler. The aborts run after the loop, so one that queues more work cannot
      // disturb the iteration.
      for (auto it = r.tasks.begin(); it != r.tasks.end();) {
        if (it->second) {
          aborts.push_back(std::move(it->second));
          it = r.tasks.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& a : aborts) a();
      return 0;
    }
    r.nested_noted = false;
    if (r.tasks.empty()) return 0;
    auto task = std::move(r.tasks.front().first);
    r.tasks.pop_front();
    // Reposting before the task runs keeps the queue draining one task per message, whatever the
    // task itself does.
    if (!r.tasks.empty()) PostMessageW(hwnd, WM_STANDIN_TASK, 0, 0);
    task();
    return 0;
  }
  // The timer is killed first because SetTimer repeats. Steps run only with no handler on the
  // stack; otherwise the timer is re-armed to try again in 20 ms.
  if (msg == WM_TIMER && wp == STEP_TIMER) {
    KillTimer(hwnd, STEP_TIMER);
    if (r.handlers.empty()) run_steps();
    else SetTimer(hwnd, STEP_TIMER, 20, nullptr);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// Each non-blank line must be a JSON object, or the run ends. Config lines take their current
// values as defaults, so a later config line overrides only what it names; they are not steps.
// Every other line becomes a step in file order. With the variable unset there are no steps.
void load_script() {
  Runtime& r = rt();
  std::wstring path = env_var(L"TARVEL_STANDIN_SCRIPT");
  if (path.empty()) return;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("the script " + narrow(path.c_str()) + " cannot be read");
  std::string text;
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
  CloseHandle(h);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json step;
    try {
      step = fixture::parse(line);
    } catch (const std::exception&) {
    }
    if (step.kind != Json::Object) fail("a script line is not a JSON object: " + line);
    if (step.text("do") == "config") {
      r.hold_controller = step.text("hold_controller", r.hold_controller);
      r.origin_reaches_host = step.flag("origin_reaches_host", r.origin_reaches_host);
      r.preflight_reaches_host = step.flag("preflight_reaches_host", r.preflight_reaches_host);
      if (const Json* refuse = step.get("refuse_controller"))
        for (const Json& n : refuse->arr) r.refuse_controller.push_back(static_cast<long long>(n.num));
      continue;
    }
    r.steps.push_back(std::move(step));
  }
}

// The deadline arrives as the thread argument; when it passes, the process ends whatever the run
// is doing.
DWORD WINAPI watchdog(void* arg) {
  Sleep(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(arg)));
  fail("the stand-in's deadline passed: the program hangs or the script never ended");
}

// The UI thread's side: a message-only window whose procedure delivers our tasks.
HRESULT start_runtime() {
  Runtime& r = rt();
  // A repeat call on the UI thread does nothing more; from another thread it is a violation and
  // RPC_E_WRONG_THREAD.
  if (r.hwnd) {
    if (GetCurrentThreadId() != r.ui_thread) {
      violation("an environment was created on a second thread");
      return RPC_E_WRONG_THREAD;
    }
    return S_OK;
  }
  // The calling thread must be in a single-threaded apartment and becomes the UI thread: without
  // COM the call gives CO_E_NOTINITIALIZED, and in a multithreaded apartment RPC_E_CHANGED_MODE.
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  HRESULT hr = CoGetApartmentType(&type, &qualifier);
  if (FAILED(hr)) return CO_E_NOTINITIALIZED;
  if (type != APTTYPE_STA && type != APTTYPE_MAINSTA) return RPC_E_CHANGED_MODE;
  r.ui_thread = GetCurrentThreadId();
  WNDCLASSEXW c{};
  c.cbSize = sizeof c;
  c.lpfnWndProc = &standin_procedure;
  c.hInstance = GetModuleHandleW(nullptr);
  c.lpszClassName = L"tarvel-webview-standin";
  RegisterClassExW(&c);
  // A message-only window is never shown; its posted messages and timers are handled only while
  // this thread pumps messages.
  r.hwnd = CreateWindowExW(0, c.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, c.hInstance, nullptr);
  if (!r.hwnd) return HRESULT_FROM_WIN32(GetLastError());
  // The script is loaded before the 20 ms timer is armed, so the first step attempt finds the
  // steps in place. The deadline defaults to 90000 ms, and the watchdog's handle is closed at once
  // while its thread keeps running.
  load_script();
  SetTimer(r.hwnd, STEP_TIMER, 20, nullptr);
  std::wstring deadline = env_var(L"TARVEL_STANDIN_DEADLINE_MS");
  std::uintptr_t ms = deadline.empty() ? 90000 : std::wcstoul(deadline.c_str(), nullptr, 10);
  CloseHandle(CreateThread(nullptr, 0, &watchdog, reinterpret_cast<void*>(ms), 0, nullptr));
  return S_OK;
}

// The value "none" means no runtime is present; an unset variable gives a fixed default version.
std::string runtime_version() {
  std::wstring v = env_var(L"TARVEL_STANDIN_VERSION");
  return v.empty() ? "131.0.2903.40" : narrow(v.c_str());
}

// Compares dotted versions part by part.
int compare_versions(const std::string& a, const std::string& b) {
  std::istringstream x(a), y(b);
  for (int i = 0; i < 4; ++i) {
    long p = 0, q = 0;
    char dot;
    x >> p;
    x >> dot;
    y >> q;
    y >> dot;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

// target stays unchanged when options are null or give no version. Through Options4, each custom
// scheme's name and allowed origins go into schemes and scheme_origins at the same index and are
// logged. Every returned string is freed and every interface released; options without Options4
// record no schemes.
void read_options(ICoreWebView2EnvironmentOptions* options, std::string& target) {
  Runtime& r = rt();
  if (!options) return;
  LPWSTR text = nullptr;
  if (SUCCEEDED(options->lpVtbl->get_TargetCompatibleBrowserVersion(options, &text)) && text) target = narrow(text);
  CoTaskMemFree(text);
  ICoreWebView2EnvironmentOptions4* o4 = nullptr;
  if (FAILED(options->lpVtbl->QueryInterface(options, IID_ICoreWebView2EnvironmentOptions4,
                                            reinterpret_cast<void**>(&o4))) || !o4)
    return;
  UINT32 count = 0;
  ICoreWebView2CustomSchemeRegistration** list = nullptr;
  if (SUCCEEDED(o4->lpVtbl->GetCustomSchemeRegistrations(o4, &count, &list)) && list) {
    for (UINT32 i = 0; i < count; ++i) {
      ICoreWebView2CustomSchemeRegistration* s = list[i];
      LPWSTR name = nullptr;
      s->lpVtbl->get_SchemeName(s, &name);
      UINT32 n = 0;
      LPWSTR* origins = nullptr;
      std::vector<std::string> allowed;
      if (SUCCEEDED(s->lpVtbl->GetAllowedOrigins(s, &n, &origins)) && origins) {
        for (UINT32 k = 0; k < n; ++k) {
          allowed.push_back(narrow(origins[k]));
          CoTaskMemFree(origins[k]);
        }
        CoTaskMemFree(origins);
      }
      BOOL secure = FALSE;
      s->lpVtbl->get_TreatAsSecure(s, &secure);
      r.schemes.push_back(narrow(name));
      r.scheme_origins.push_back(allowed);
      Line("scheme").s("name", narrow(name)).b("secure", secure).n("allowed_origins", n).write();
      CoTaskMemFree(name);
      s->lpVtbl->Release(s);
    }
    CoTaskMemFree(list);
  }
  o4->lpVtbl->Release(o4);
}

// A monitor of another scale than the system's (Wine gives every monitor the system's): with
// TARVEL_STANDIN_MONITOR_DPI set, the program's own calls of GetDpiForWindow answer that DPI.
// The loader is loaded before the program makes its first window, so the import is patched
// in time.
UINT g_monitor_dpi = 0;

// Every window answers the configured DPI, regardless of the window or its monitor.
UINT WINAPI monitor_dpi_for_window(HWND) { return g_monitor_dpi; }

// Walks the module's import descriptors for `dll`, case-insensitively, matching names through the
// original thunks, or the bound ones when those are absent, and overwrites the parallel import
// slot with fn. Ordinal imports are skipped, and only this module's table changes, so lookups
// through GetProcAddress still reach the real function.
void patch_import(HMODULE module, const char* dll, const char* name, void* fn) {
  auto* base = reinterpret_cast<BYTE*>(module);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!dir.VirtualAddress) return;
  for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name; ++imp) {
    if (_stricmp(reinterpret_cast<const char*>(base + imp->Name), dll) != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
        base + (imp->OriginalFirstThunk ? imp->OriginalFirstThunk : imp->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), name) != 0) continue;
      DWORD was = 0;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &was);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(fn);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, was, &was);
    }
  }
}

// Only the main executable is patched, and only when TARVEL_STANDIN_MONITOR_DPI is set.
void place_on_monitor() {
  std::wstring dpi = env_var(L"TARVEL_STANDIN_MONITOR_DPI");
  if (dpi.empty()) return;
  g_monitor_dpi = static_cast<UINT>(std::wcstoul(dpi.c_str(), nullptr, 10));
  patch_import(GetModuleHandleW(nullptr), "user32.dll", "GetDpiForWindow",
               reinterpret_cast<void*>(&monitor_dpi_for_window));
}

}  // namespace

}  // namespace standin

using namespace standin;

// With "none" it fails as if no runtime were found and sets the output to null; otherwise the
// caller frees the returned text with CoTaskMemFree.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(
    PCWSTR, LPWSTR* version) {
  if (!version) return E_POINTER;
  std::string v = runtime_version();
  Line("version_asked").s("version", v).write();
  if (v == "none") {
    *version = nullptr;
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  *version = co_text(v);
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  if (HRESULT hr = start_runtime(); FAILED(hr)) return hr;
  Runtime& r = rt();
  ++r.environments;
  r.version = runtime_version();
  r.user_data = narrow(user_data);
  std::string target;
  read_options(options, target);
  Line("environment").n("count", r.environments).s("user_data", r.user_data).s("target", target)
      .s("version", r.version).write();
  HRESULT outcome = S_OK;
  // No runtime that meets the target: the loader finds none it may use.
  if (r.version == "none" || (!target.empty() && compare_versions(r.version, target) < 0))
    outcome = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // The added reference keeps the handler alive until delivery; drop_handler then drops it and
  // logs a leak if the program still holds one.
  handler->lpVtbl->AddRef(handler);
  auto deliver = [handler](HRESULT hr) {
    IUnknown* env = SUCCEEDED(hr) ? new_environment() : nullptr;
    in_handler("CreateCoreWebView2EnvironmentCompleted", [&] {
      handler->lpVtbl->Invoke(handler, hr, reinterpret_cast<ICoreWebView2Environment*>(env));
    });
    // After Invoke the runtime gives up its reference to the environment, so the program keeps it
    // only by taking its own.
    release(env);
    drop_handler(reinterpret_cast<IUnknown*>(handler), "CreateCoreWebView2EnvironmentCompleted");
  };
  // If the task comes due inside another handler's nested loop, the handler receives
  // ERROR_POSSIBLE_DEADLOCK instead of the planned outcome.
  post([deliver, outcome] { deliver(outcome); },
       [deliver] { deliver(HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK)); });
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2Environment(
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, handler);
}

// The result is -1, 0 or 1 by the same part-by-part comparison used for the target version.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CompareBrowserVersions(PCWSTR a, PCWSTR b, int* result) {
  if (!a || !b || !result) return E_INVALIDARG;
  *result = compare_versions(narrow(a), narrow(b));
  return S_OK;
}

// On attach, the DPI import patch is applied before the program makes windows; on detach, each
// view still open is logged, then the total count of views.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) place_on_monitor();
  if (reason == DLL_PROCESS_DETACH) {
    Runtime& r = rt();
    for (View* v : r.views) {
      if (!v->closed) Line("unclosed").n("view", v->index).write();
    }
    Line("unload").n("views", static_cast<long long>(r.views.size())).write();
  }
  return TRUE;
}
