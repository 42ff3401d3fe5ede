// The scripted page: each line of the test's script is a step a page (or its user) takes in a
// view, played on the UI thread one after another; what the host answered goes to the log.
//
//   {"do": "load", "view": 0, "url": "...", "user": true, "redirects": ["..."]}
//   {"do": "frame", "name": "f", "url": "..."}          a child frame navigates
//   {"do": "call", "cmd": "...", "json": {...} | "raw_hex": "...", "headers": [[n, v]],
//    "frame": "f", "origin": "..." | null, "key": false | "text", "tag": "..."}
//   {"do": "open", "url": "...", "user": false}         window.open / a "_blank" link
//     "frame": "f"                                       ... of a frame
//     "frame_info": false                                a runtime without the asking frame's info
//   {"do": "launch", "url": "...", "frame": "f"}         the runtime hands an address to the
//                                                        system's handler for its scheme
//   {"do": "close"}                                      window.close()
//   {"do": "window", "action": "minimize" | "restore" | "move" | "dpi" | "measure"}
//   {"do": "wait_file", "path": "..."}, {"do": "sleep", "ms": 100}
//   {"do": "config", "hold_controller": "<file>", "origin_reaches_host": false,
//    "preflight_reaches_host": false}                   read before the first step
#include <algorithm>

#include "runtime.h"

namespace standin {

void navigate_frame(View& v, const std::string& name, const std::string& uri, std::function<void(bool)> done);
void request_window(View& v, const std::string& uri, bool user, std::function<void()> done);
void request_window_from(View& v, const std::string& frame, const std::string& uri, bool user, bool frame_info,
                         std::function<void()> done);
void launch_external(View& v, const std::string& uri, const std::string& frame, bool user, std::function<void()> done);
void request_close(View& v);

namespace {

constexpr UINT_PTR STEP_TIMER = 1;
constexpr DWORD STEP_PATIENCE_MS = 30000;

void later(UINT ms) { SetTimer(rt().hwnd, STEP_TIMER, ms, nullptr); }

void step_done() {
  Runtime& r = rt();
  r.step_running = false;
  ++r.next_step;
  r.step_since = GetTickCount();
  later(1);
}

std::string json_text(const Json& v) {
  switch (v.kind) {
    case Json::Null: return "null";
    case Json::Bool: return v.b ? "true" : "false";
    case Json::Number: {
      char buf[64];
      if (v.num == static_cast<long long>(v.num)) snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.num));
      else snprintf(buf, sizeof buf, "%.17g", v.num);
      return buf;
    }
    case Json::String: return quote(v.str);
    case Json::Array: {
      std::string s = "[";
      for (const auto& i : v.arr) s += (s.size() > 1 ? "," : "") + json_text(i);
      return s + "]";
    }
    case Json::Object: {
      std::string s = "{";
      for (const auto& [k, m] : v.obj) s += (s.size() > 1 ? "," : "") + quote(k) + ":" + json_text(m);
      return s + "}";
    }
  }
  return "null";
}

// The key the page object was given: the first run of 64 hex digits in a script that defines it.
std::string key_of(const View& v, const Document& d) {
  for (const std::string& id : d.scripts)
    for (const Script& s : v.scripts) {
      if (s.id != id || s.text.find("__TARVEL__") == std::string::npos) continue;
      for (std::size_t i = 0; i + 64 <= s.text.size(); ++i) {
        std::size_t n = 0;
        while (n < 64 && std::isxdigit(static_cast<unsigned char>(s.text[i + n]))) ++n;
        if (n == 64 && (i + 64 == s.text.size() || !std::isxdigit(static_cast<unsigned char>(s.text[i + 64]))))
          return s.text.substr(i, 64);
        i += n;
      }
    }
  return {};
}

bool has_page_object(const View& v, const Document& d, const char* also = nullptr) {
  for (const std::string& id : d.scripts)
    for (const Script& s : v.scripts)
      if (s.id == id && s.text.find("__TARVEL__") != std::string::npos &&
          (!also || s.text.find(also) != std::string::npos))
        return true;
  return false;
}

// The bridge may name the calling document's origin in a header of its own.
constexpr const char* kDocumentOriginHeader = "tarvel-document-origin";

void log_answer(const std::string& tag, const char* ev, const Answer& a, bool cors_ok) {
  Line l(ev);
  l.s("tag", tag);
  if (a.failed) {
    l.s("error", a.error).write();
    return;
  }
  l.n("status", a.status).s("reason", a.reason).headers("headers", a.headers).s("body_hex", to_hex(a.body))
      .b("cors_ok", cors_ok).write();
}

bool allows(const std::string& list, const std::string& item) {
  if (list.find('*') != std::string::npos) return true;
  std::string l = list, i = item;
  std::transform(l.begin(), l.end(), l.begin(), ::tolower);
  std::transform(i.begin(), i.end(), i.begin(), ::tolower);
  std::size_t at = 0;
  while (at <= l.size()) {
    std::size_t end = l.find(',', at);
    std::string part = l.substr(at, end == std::string::npos ? std::string::npos : end - at);
    part.erase(0, part.find_first_not_of(' '));
    part.erase(part.find_last_not_of(' ') + 1);
    if (part == i) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

// A page call as the page object makes it: the preflight a cross-origin POST with these
// headers needs, then the POST itself.
void call(View& v, const Json& step) {
  const std::string tag = step.text("tag", step.text("cmd"));
  const std::string frame = step.text("frame");
  const Document* doc = &v.top;
  if (!frame.empty()) {
    auto it = v.frames.find(frame);
    if (it == v.frames.end()) fail("no frame " + frame + " in view " + std::to_string(v.index));
    doc = &it->second;
  }
  const bool cross_origin_frame = doc != &v.top && doc->origin != v.top.origin;
  if (!has_page_object(v, *doc)) {
    Line("answer").s("tag", tag).s("error", "no page object in this document").write();
    return step_done();
  }
  // Only documents of the top document's origin are given the key.
  std::string key = doc->origin == v.top.origin ? key_of(v, *doc) : "";
  // "key": false sends none, true the page object's own even where it would not send it (a
  // leaked key), a text that text.
  if (const Json* k = step.get("key"))
    key = k->kind == Json::String ? k->str : k->kind == Json::Bool && k->b ? key_of(v, *doc) : "";
  bool send_origin = true;
  std::string origin = doc->origin;
  if (const Json* o = step.get("origin")) {
    if (o->kind == Json::Null) send_origin = false;
    else origin = o->str;
  }
  Request post_req;
  post_req.method = "POST";
  post_req.uri = "tarvel-ipc://localhost/" + step.text("cmd");
  post_req.has_body = true;
  std::string type;
  if (step.get("raw_hex")) {
    post_req.body = from_hex(step.text("raw_hex"));
    type = "application/octet-stream";
  } else {
    const Json* args = step.get("json");
    post_req.body = args ? json_text(*args) : "{}";
    type = "application/json";
  }
  Headers extra;
  if (const Json* h = step.get("headers"))
    for (const Json& pair : h->arr)
      if (pair.arr.size() == 2) extra.emplace_back(pair.arr[0].str, pair.arr[1].str);
  const bool origin_header = send_origin && rt().origin_reaches_host;
  if (origin_header) post_req.headers.emplace_back("Origin", origin);
  post_req.headers.emplace_back("Content-Type", type);
  for (const auto& h : extra) post_req.headers.push_back(h);
  if (!key.empty()) post_req.headers.emplace_back("tarvel-invoke-key", key);
  const bool names_origin =
      step.flag("document_origin", true) && has_page_object(v, *doc, kDocumentOriginHeader);
  if (names_origin) post_req.headers.emplace_back(kDocumentOriginHeader, doc->origin);

  auto send_post = [&v, post_req, tag, cross_origin_frame, origin, doc] {
    Line("request").s("tag", tag).headers("headers", post_req.headers).write();
    send_request(v, *doc, cross_origin_frame, post_req, [tag, origin](Answer a) {
      const std::string allow = a.header("Access-Control-Allow-Origin");
      log_answer(tag, "answer", a, allow == "*" || allow == origin);
      step_done();
    });
  };
  // Same-origin calls (a page of the scheme itself) need no preflight.
  if (origin == "tarvel-ipc://localhost") return send_post();
  std::vector<std::string> names;
  names.push_back("content-type");
  for (const auto& h : extra) {
    std::string n = h.first;
    std::transform(n.begin(), n.end(), n.begin(), ::tolower);
    names.push_back(n);
  }
  if (!key.empty()) names.push_back("tarvel-invoke-key");
  if (names_origin) names.push_back(kDocumentOriginHeader);
  std::sort(names.begin(), names.end());
  std::string wanted;
  for (const auto& n : names) wanted += (wanted.empty() ? "" : ",") + n;
  if (!rt().preflight_reaches_host) {
    Line("preflight").s("tag", tag).s("by", "runtime").write();
    return send_post();
  }
  Request pre;
  pre.method = "OPTIONS";
  pre.uri = post_req.uri;
  if (rt().origin_reaches_host) pre.headers.emplace_back("Origin", origin);
  pre.headers.emplace_back("Access-Control-Request-Method", "POST");
  pre.headers.emplace_back("Access-Control-Request-Headers", wanted);
  send_request(v, *doc, cross_origin_frame, pre, [tag, origin, names, send_post](Answer a) {
    bool ok = !a.failed && a.status >= 200 && a.status < 300;
    const std::string allow = a.header("Access-Control-Allow-Origin");
    ok = ok && (allow == "*" || allow == origin);
    ok = ok && allows(a.header("Access-Control-Allow-Methods"), "POST");
    for (const auto& n : names) ok = ok && allows(a.header("Access-Control-Allow-Headers"), n);
    log_answer(tag, "preflight", a, ok);
    if (!ok) {
      Line("answer").s("tag", tag).s("error", "the preflight did not allow the call").write();
      return step_done();
    }
    send_post();
  });
}

// What the user or the system does to the host's window; its rectangle afterwards is logged.
void window_action(View& v, const std::string& action) {
  HWND w = v.parent;
  while (GetParent(w)) w = GetParent(w);
  RECT before{};
  GetWindowRect(w, &before);
  if (action == "minimize") {
    ShowWindow(w, SW_MINIMIZE);
  } else if (action == "restore") {
    ShowWindow(w, SW_RESTORE);
  } else if (action == "move") {
    SetWindowPos(w, nullptr, before.left + 40, before.top + 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  } else if (action == "measure") {
    // Nothing done: the webview's bounds (the window's inner size) as the host set them.
    Line("bounds").n("view", v.index).n("width", v.bounds.right - v.bounds.left)
        .n("height", v.bounds.bottom - v.bounds.top).write();
  } else if (action == "dpi") {
    // Moved to a monitor of another scale: the system suggests a rectangle for it (smaller
    // here, since the screen of Wine's null driver already bounds the window's size).
    RECT suggested{before.left, before.top, before.right - 200, before.bottom - 100};
    SendMessageW(w, WM_DPICHANGED, MAKEWPARAM(96, 96), reinterpret_cast<LPARAM>(&suggested));
  } else {
    fail("unknown window action " + action);
  }
  RECT after{};
  GetWindowRect(w, &after);
  Line("window").n("view", v.index).s("action", action).n("width_before", before.right - before.left)
      .n("width", after.right - after.left).n("height_before", before.bottom - before.top)
      .n("height", after.bottom - after.top).b("iconic", IsIconic(w)).write();
}

std::vector<std::string> strings(const Json* list) {
  std::vector<std::string> out;
  if (list)
    for (const Json& i : list->arr) out.push_back(i.str);
  return out;
}

}  // namespace

void run_steps() {
  Runtime& r = rt();
  if (r.step_running) return;
  if (r.next_step >= r.steps.size()) {
    if (!r.steps.empty() && r.next_step == r.steps.size()) {
      Line("script_done").write();
      ++r.next_step;
    }
    return;
  }
  if (r.step_since == 0) r.step_since = GetTickCount();
  const Json& step = r.steps[r.next_step];
  const std::string what = step.text("do");
  // Every step but waiting plays in a view whose top document has loaded.
  if (what == "wait_file") {
    if (GetFileAttributesW(widen(step.text("path")).c_str()) == INVALID_FILE_ATTRIBUTES) {
      if (GetTickCount() - r.step_since > STEP_PATIENCE_MS) fail("step " + std::to_string(r.next_step) + ": no file");
      return later(20);
    }
    return step_done();
  }
  if (what == "sleep") {
    r.step_running = true;
    r.step_since = GetTickCount();
    auto ms = static_cast<UINT>(step.number("ms", 100));
    r.steps[r.next_step].get("do")->str = "wait_idle";
    r.step_running = false;
    return later(ms);
  }
  if (what == "wait_idle") return step_done();
  const auto index = static_cast<std::size_t>(step.number("view", 0));
  const int loads = static_cast<int>(step.number("loads", 1));
  if (index >= r.views.size() || r.views[index]->loads < loads || !r.views[index]->top.loaded) {
    if (GetTickCount() - r.step_since > STEP_PATIENCE_MS)
      fail("step " + std::to_string(r.next_step) + " (" + what + "): view " + std::to_string(index) +
           " never showed a document");
    return later(20);
  }
  View& v = *r.views[index];
  if (v.closed) fail("step " + std::to_string(r.next_step) + ": view " + std::to_string(index) + " is closed");
  r.step_running = true;
  Line("step").n("n", static_cast<long long>(r.next_step)).s("do", what).n("view", v.index).write();
  if (what == "load") {
    navigate(v, step.text("url"), step.flag("user"), strings(step.get("redirects")), [](bool) { step_done(); });
  } else if (what == "frame") {
    navigate_frame(v, step.text("name", "frame"), step.text("url"), [](bool) { step_done(); });
  } else if (what == "call") {
    call(v, step);
  } else if (what == "open") {
    request_window_from(v, step.text("frame"), step.text("url"), step.flag("user"), step.flag("frame_info", true),
                        [] { step_done(); });
  } else if (what == "launch") {
    launch_external(v, step.text("url"), step.text("frame", "top"), step.flag("user"), [] { step_done(); });
  } else if (what == "window") {
    window_action(v, step.text("action"));
    step_done();
  } else if (what == "close") {
    request_close(v);
    step_done();
  } else {
    fail("unknown step " + what);
  }
}

}  // namespace standin
