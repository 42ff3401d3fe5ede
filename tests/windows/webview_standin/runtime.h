#pragma once
// The stand-in webview runtime's shared state: the UI thread, its task queue, the log, the
// views, and the page each view plays from the test's script.
#define CINTERFACE
#define COBJMACROS
#include <windows.h>
#include <objbase.h>

#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "WebView2.h"
#include "common/fixture_json.h"

namespace standin {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Json = fixture::Value;

std::string narrow(const wchar_t* w);
std::wstring widen(const std::string& s);
LPWSTR co_text(const std::string& s);
// A JSON string literal of UTF-8 text (bytes that are not UTF-8 pass as they are).
std::string quote(const std::string& text);
// Lower-case hex of bytes, and back.
std::string to_hex(const std::string& bytes);
std::string from_hex(const std::string& hex);

// ---- The log: one JSON object a line ------------------------------------------------------
class Line {
 public:
  explicit Line(const char* ev);
  Line& s(const char* k, const std::string& v);
  Line& n(const char* k, long long v);
  Line& b(const char* k, bool v);
  Line& raw(const char* k, const std::string& json);
  Line& headers(const char* k, const Headers& h);
  void write();

 private:
  std::string text_;
};
void violation(const std::string& text);
// Ends the process with a clear line in the log: the script cannot go on.
[[noreturn]] void fail(const std::string& text);

// ---- COM objects ---------------------------------------------------------------------------
// Every object starts with its vtable pointer (a C-interface struct), then our header.
struct Obj {
  const void* lpVtbl = nullptr;
  LONG refs = 1;
  const char* kind = "";
  std::vector<const IID*> iids;
  void (*destroy)(Obj*) = nullptr;
  bool agile = false;  // may be used and released on any thread
};
// Adds our QueryInterface/AddRef/Release and fills every other slot with a stub that logs the
// call and answers E_NOTIMPL.
void fill_vtable(void* vtbl, std::size_t bytes);
#define STANDIN_SET(v, name, fn) (v).name = reinterpret_cast<decltype((v).name)>(fn)

// A vtable of type V: our stubs, and the slots `set` fills with STANDIN_SET.
template <class V, class F>
V make_vtable(F set) {
  V t;
  fill_vtable(&t, sizeof t);
  set(t);
  return t;
}

// A new T (an Obj) with one reference: the name it logs under and the interfaces it answers
// to. The last Release deletes it as a T, so T's destructor drops what it holds.
template <class T>
T* make_object(const void* vtbl, const char* kind, std::initializer_list<const IID*> iids) {
  auto* o = new T;
  o->lpVtbl = vtbl;
  o->kind = kind;
  o->iids = iids;
  o->destroy = [](Obj* p) { delete static_cast<T*>(p); };
  return o;
}

// A reference more or one less on a COM object, ours (an Obj) or the host's; null is left be.
template <class T>
T* add_ref(T* p) {
  if (p) reinterpret_cast<IUnknown*>(p)->lpVtbl->AddRef(reinterpret_cast<IUnknown*>(p));
  return p;
}
template <class T>
void release(T* p) {
  if (p) reinterpret_cast<IUnknown*>(p)->lpVtbl->Release(reinterpret_cast<IUnknown*>(p));
}
// A property's setter: holds `p` in place of what `slot` held.
template <class T>
void hold(T*& slot, T* p) {
  add_ref(p);
  release(slot);
  slot = p;
}

// On the UI thread: false (and a violation logged) elsewhere.
bool on_ui(const char* what);
#define STANDIN_UI(what) \
  if (!::standin::on_ui(what)) return RPC_E_WRONG_THREAD

// Handlers kept for an event; released when the owner closes.
struct EventList {
  std::map<std::string, std::vector<std::pair<long long, IUnknown*>>> by_name;
  HRESULT add(const char* name, IUnknown* handler, EventRegistrationToken* token);
  HRESULT remove(const char* name, EventRegistrationToken token);
  std::vector<IUnknown*> get(const char* name) const;
  // Releases every handler; one still referenced by someone else after that is a leak.
  void release_all(int view);
};
// Releases a handler the runtime is done with, noting a leak where someone else still holds
// it (`view` -1: none of a view's).
void drop_handler(IUnknown* h, const std::string& event, int view = -1);

// Runs a handler of the backend: a message loop it runs inside is noticed.
void in_handler(const char* name, const std::function<void()>& fn);
// Work for the UI thread's message loop. `abort` (for a completion) answers it with an error
// where running it would wait inside a handler's nested loop for ever.
void post(std::function<void()> fn, std::function<void()> abort = nullptr);

template <class H, class... A>
void invoke_handler(IUnknown* h, A... a) {
  H* handler = reinterpret_cast<H*>(h);
  handler->lpVtbl->Invoke(handler, a...);
}

// ---- Requests and answers ------------------------------------------------------------------
struct Answer {
  bool failed = false;
  std::string error;
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  std::string header(const std::string& name) const;
};

struct Request {
  std::string method = "GET";
  std::string uri;
  Headers headers;
  std::string body;
  bool has_body = false;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
  std::string tag;          // the script's name for the call
  bool agile_body = true;   // the body stream may be read on any thread
  long long body_fails_at = -1;  // a read reaching this offset fails (-1: never)
};

// ---- Views and their documents ------------------------------------------------------------
struct Script {
  std::string id;
  std::string text;
  bool ready = false;
  bool removed = false;
};

struct Document {
  std::string uri;
  std::string origin;
  std::vector<std::string> scripts;  // ids run in it
  bool loaded = false;
  bool top = true;  // the top document, else a frame of it
};

struct Filter {
  std::string pattern;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
  bool any_frame;  // added with request source kinds
};

struct View {
  int index = 0;
  HWND parent = nullptr;
  IUnknown* controller = nullptr;  // ours, not counted
  IUnknown* webview = nullptr;
  IUnknown* settings = nullptr;
  bool closed = false;
  bool visible = true;
  RECT bounds{};
  EventList events;
  std::vector<Script> scripts;
  std::vector<Filter> filters;
  Document top;
  std::map<std::string, Document> frames;
  std::string source;
  long long next_nav = 1;
  int loads = 0;  // top documents loaded
};

struct Runtime {
  DWORD ui_thread = 0;
  HWND hwnd = nullptr;
  std::deque<std::pair<std::function<void()>, std::function<void()>>> tasks;
  std::vector<const char*> handlers;  // running now, innermost last
  bool nested_noted = false;
  std::vector<View*> views;
  std::vector<std::string> schemes;
  std::vector<std::vector<std::string>> scheme_origins;
  int environments = 0;
  std::string version;
  std::string user_data;
  // The page's script.
  std::vector<Json> steps;
  std::size_t next_step = 0;
  bool step_running = false;
  DWORD step_since = 0;
  std::string hold_controller;
  int calls_in_flight = 0;  // calls of "wait": false steps not yet answered
  bool origin_reaches_host = true;
  bool preflight_reaches_host = true;
  // CreateCoreWebView2Controller calls (0 the first) that fail at once, before any completion.
  std::vector<long long> refuse_controller;
  long long controller_calls = 0;
};
Runtime& rt();

// ---- Entry points of the parts -------------------------------------------------------------
IUnknown* new_environment();
void create_controller(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler);
IUnknown* new_response(IStream* content, int status, const std::string& reason, const std::string& headers);
// The host's own navigation (Navigate) or the page's (a link, a redirect).
void navigate(View& v, const std::string& uri, bool user, const std::vector<std::string>& redirects,
              std::function<void(bool loaded)> done);
void send_request(View& v, const Document& from, bool cross_origin_frame, Request r, std::function<void(Answer)> done);
void close_view(View& v);
void run_steps();
std::string origin_of(const std::string& uri);
// Of the scripts a document runs, those whose body runs there: a script that opens with a
// guard `if (<condition>) {` runs its body only where the condition holds.
std::vector<std::string> active_scripts(const View& v, const Document& d);
std::string id_list(const std::vector<std::string>& ids);

}  // namespace standin
