// The scripted page: each line of the test's script is a step a page (or its user) takes in a
// view, played on the UI thread one after another; what the host answered goes to the log.
//
//   {"do": "load", "view": 0, "url": "...", "user": true, "redirects": ["..."]}
//   {"do": "frame", "name": "f", "url": "..."}          a child frame navigates
//   {"do": "call", "cmd": "...", "json": {...} | "raw_hex": "...", "headers": [[n, v]],
//    "frame": "f", "origin": "..." | null, "key": false | "text", "tag": "...",
//    "wait": false, "agile": false, "body_fails_at": 70000}
//                                                       "wait": false plays the next step at
//                                                       once; the body stream may be one that
//                                                       is not agile, or whose read fails there
//   {"do": "wait_calls"}                                 until every call in flight is answered
//   {"do": "note", "text": "..."}                        a line in the log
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
#include <cctype>
#include <cstring>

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

// ---- What a script's conditions come to in a document ---------------------------------------
// The page's scripts decide by conditions such as `window === window.top`: this reads the few
// forms they use (window, self, top and parent and their `window.` forms, origins,
// frameElement, null, texts; ===, !==, ==, !=, !, &&, || and parentheses) and judges them for
// a document as a browser would. Frames are one level deep: a frame's parent is the top. A
// condition it cannot read ends the run, so a script it cannot judge fails a test.
struct Thrown {};  // a SecurityError: a frame of another origin read its top's location

class Condition {
 public:
  Condition(std::string text, const View& v, const Document& d) : t_(std::move(text)), v_(v), d_(d) {}

  // True or false; throws Thrown where the browser would.
  bool judge() {
    const bool r = disjunction();
    space();
    if (at_ != t_.size()) unreadable();
    return r;
  }

 private:
  struct Val {
    enum Kind { Win, Text, Null } kind = Null;
    std::string text;
    int win = 0;
    bool truthy() const { return kind == Win || (kind == Text && !text.empty()); }
    bool equals(const Val& o) const {
      return kind == o.kind && (kind == Null || (kind == Win ? win == o.win : text == o.text));
    }
  };

  [[noreturn]] void unreadable() { fail("the stand-in cannot judge the condition `" + t_ + "`"); }
  void space() {
    while (at_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[at_]))) ++at_;
  }
  bool eat(const char* token) {
    space();
    const std::size_t n = std::strlen(token);
    if (t_.compare(at_, n, token) != 0) return false;
    at_ += n;
    return true;
  }
  // `live` false: read only, as the right side of a || whose left side held (or of a && whose
  // left side failed), which is never evaluated and so throws nothing.
  bool disjunction(bool live = true) {
    bool r = conjunction(live);
    while (eat("||")) {
      const bool right = conjunction(live && !r);
      r = r || right;
    }
    return r;
  }
  bool conjunction(bool live) {
    bool r = unary(live);
    while (eat("&&")) {
      const bool right = unary(live && r);
      r = r && right;
    }
    return r;
  }
  bool unary(bool live) {
    if (eat("!")) return !unary(live);
    if (eat("(")) {
      const bool r = disjunction(live);
      if (!eat(")")) unreadable();
      return r;
    }
    const Val a = value(live);
    for (const char* op : {"===", "!==", "==", "!="}) {
      if (!eat(op)) continue;
      const bool same = a.equals(value(live));
      return op[0] == '=' ? same : !same;
    }
    return a.truthy();
  }
  Val value(bool live) {
    space();
    Val out;
    if (at_ < t_.size() && (t_[at_] == '\'' || t_[at_] == '"')) {
      const char q = t_[at_];
      const std::size_t end = t_.find(q, at_ + 1);
      if (end == std::string::npos) unreadable();
      out.kind = Val::Text;
      out.text = t_.substr(at_ + 1, end - at_ - 1);
      at_ = end + 1;
      return out;
    }
    std::string path;
    while (at_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[at_])) || t_[at_] == '_' ||
                               t_[at_] == '$' || t_[at_] == '.'))
      path += t_[at_++];
    // `window.` and `self.` in front name the same global.
    auto strip = [&path](const char* prefix) {
      const std::size_t n = std::strlen(prefix);
      while (path.compare(0, n, prefix) == 0 && path.size() > n) path.erase(0, n);
    };
    strip("window.");
    strip("self.");
    const bool top_doc = d_.top;
    const int self_win = top_doc ? 0 : 1;
    if (path == "window" || path == "self" || path == "globalThis") {
      out.kind = Val::Win;
      out.win = self_win;
    } else if (path == "top" || path == "parent") {
      out.kind = Val::Win;
      out.win = 0;
    } else if (path == "origin" || path == "location.origin" || path == "document.location.origin") {
      out.kind = Val::Text;
      out.text = d_.origin;
    } else if (path == "top.location.origin" || path == "parent.location.origin") {
      if (live && d_.origin != v_.top.origin) throw Thrown{};
      out.kind = Val::Text;
      out.text = v_.top.origin;
    } else if (path == "frameElement") {
      if (!top_doc && d_.origin == v_.top.origin) {
        out.kind = Val::Text;
        out.text = "[frame element]";
      }
    } else if (path != "null" && path != "undefined") {
      unreadable();
    }
    return out;
  }

  std::string t_;
  const View& v_;
  const Document& d_;
  std::size_t at_ = 0;
};

// From `open` (an opening parenthesis) to its match; npos where there is none.
std::size_t closing(const std::string& t, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < t.size(); ++i) {
    if (t[i] == '(') ++depth;
    if (t[i] == ')' && --depth == 0) return i;
  }
  return std::string::npos;
}

std::string trimmed(const std::string& t) {
  const std::size_t a = t.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  return t.substr(a, t.find_last_not_of(" \t\r\n") - a + 1);
}

// Whether a script's body runs in a document: a script that opens with `if (<condition>) {`
// runs it only where the condition holds (one that throws runs nothing).
bool runs_in(const Script& s, const View& v, const Document& d) {
  const std::size_t at = s.text.find_first_not_of(" \t\r\n");
  if (at == std::string::npos || s.text.compare(at, 2, "if") != 0) return true;
  const std::size_t open = s.text.find_first_not_of(" \t", at + 2);
  if (open == std::string::npos || s.text[open] != '(') return true;
  const std::size_t close = closing(s.text, open);
  if (close == std::string::npos) fail("script " + s.id + " opens with an unclosed guard");
  try {
    return Condition(s.text.substr(open + 1, close - open - 1), v, d).judge();
  } catch (const Thrown&) {
    return false;
  }
}

const Script* script_of(const View& v, const std::string& id) {
  for (const Script& s : v.scripts)
    if (s.id == id) return &s;
  return nullptr;
}

// What the page-object script did in a document: defined the object or not, the key it gave
// the document by its own condition, the key its text holds, whether it names the document's
// origin in a header.
struct PageObject {
  bool present = false;
  std::string key;
  std::string text_key;
  bool names_origin = false;
};

// The bridge may name the calling document's origin in a header of its own.
constexpr const char* kDocumentOriginHeader = "tarvel-document-origin";

// The key in the script's text: a quoted run of exactly 64 hex digits; its position or npos.
std::size_t key_literal(const std::string& t) {
  for (std::size_t i = 0; i + 66 <= t.size(); ++i) {
    if (t[i] != '\'' && t[i] != '"') continue;
    std::size_t n = 0;
    while (n < 64 && std::isxdigit(static_cast<unsigned char>(t[i + 1 + n]))) ++n;
    if (n == 64 && t[i + 65] == t[i]) return i + 1;
  }
  return std::string::npos;
}

// The statement that gives the key decides who gets it: `var KEY = '<key>'` gives it to every
// document; `if (<condition>) KEY = '<key>'` where the condition holds, and inside `try {` a
// condition that throws gives none (outside one, the whole script fails).
PageObject page_object_of(const View& v, const Document& d) {
  PageObject po;
  for (const std::string& id : active_scripts(v, d)) {
    const Script* s = script_of(v, id);
    if (!s || s->text.find("__TARVEL__") == std::string::npos) continue;
    const std::string& t = s->text;
    po.present = true;
    po.names_origin = po.names_origin || t.find(kDocumentOriginHeader) != std::string::npos;
    const std::size_t lit = key_literal(t);
    if (lit == std::string::npos) continue;
    po.text_key = t.substr(lit, 64);
    // Back from the literal: `<name> = ` and what comes before the name.
    std::size_t i = lit - 1;
    auto back_space = [&] {
      while (i > 0 && std::isspace(static_cast<unsigned char>(t[i - 1]))) --i;
    };
    back_space();
    if (i == 0 || t[i - 1] != '=') fail("the stand-in cannot tell which documents get the key in script " + id);
    --i;
    back_space();
    while (i > 0 && (std::isalnum(static_cast<unsigned char>(t[i - 1])) || t[i - 1] == '_' || t[i - 1] == '$')) --i;
    back_space();
    const std::string before = t.substr(0, i);
    auto ends_with = [&before](const char* word) {
      const std::size_t n = std::strlen(word);
      return before.size() >= n && before.compare(before.size() - n, n, word) == 0;
    };
    if (ends_with("var") || ends_with("let") || ends_with("const") || ends_with(";") || ends_with("{")) {
      po.key = po.text_key;
      continue;
    }
    if (!ends_with(")")) fail("the stand-in cannot tell which documents get the key in script " + id);
    // The condition: back to the `(` that this `)` closes, with `if` before it, and `try {`
    // (or not) before that.
    const std::size_t close = i - 1;
    std::size_t open = close;
    for (int depth = 0;; --open) {
      if (t[open] == ')') ++depth;
      if (t[open] == '(' && --depth == 0) break;
      if (open == 0) fail("the stand-in cannot tell which documents get the key in script " + id);
    }
    const std::string head = trimmed(t.substr(0, open));
    if (head.size() < 2 || head.compare(head.size() - 2, 2, "if") != 0)
      fail("the stand-in cannot tell which documents get the key in script " + id);
    const std::string lead = trimmed(head.substr(0, head.size() - 2));
    const bool caught = lead.size() >= 5 && lead.compare(lead.size() - 5, 5, "try {") == 0;
    try {
      if (Condition(t.substr(open + 1, close - open - 1), v, d).judge()) po.key = po.text_key;
    } catch (const Thrown&) {
      // Uncaught, the script ends there and the page object is never defined.
      if (!caught) po.present = false;
    }
  }
  return po;
}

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
// headers needs, then the POST itself. `answered` runs once the page has its answer (or none).
void start_call(View& v, const Json& step, std::function<void()> answered) {
  const std::string tag = step.text("tag", step.text("cmd"));
  const std::string frame = step.text("frame");
  Document doc = v.top;
  if (!frame.empty()) {
    auto it = v.frames.find(frame);
    if (it == v.frames.end()) fail("no frame " + frame + " in view " + std::to_string(v.index));
    doc = it->second;
  }
  const bool cross_origin_frame = !doc.top && doc.origin != v.top.origin;
  const PageObject po = page_object_of(v, doc);
  if (!po.present) {
    Line("answer").s("tag", tag).s("error", "no page object in this document").write();
    return answered();
  }
  // The key the page object's own script gave this document. "key": false sends none, true
  // the one in the script's text even where the script gives none (a leaked key), a text that
  // text.
  std::string key = po.key;
  if (const Json* k = step.get("key"))
    key = k->kind == Json::String ? k->str : k->kind == Json::Bool && k->b ? po.text_key : "";
  bool send_origin = true;
  std::string origin = doc.origin;
  if (const Json* o = step.get("origin")) {
    if (o->kind == Json::Null) send_origin = false;
    else origin = o->str;
  }
  Request post_req;
  post_req.method = "POST";
  post_req.uri = "tarvel-ipc://localhost/" + step.text("cmd");
  post_req.has_body = true;
  post_req.tag = tag;
  post_req.agile_body = step.flag("agile", true);
  post_req.body_fails_at = static_cast<long long>(step.number("body_fails_at", -1));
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
  const bool names_origin = step.flag("document_origin", true) && po.names_origin;
  if (names_origin) post_req.headers.emplace_back(kDocumentOriginHeader, doc.origin);

  auto send_post = [&v, post_req, tag, cross_origin_frame, origin, doc, answered] {
    Line("request").s("tag", tag).headers("headers", post_req.headers).n("in_flight", rt().calls_in_flight)
        .write();
    send_request(v, doc, cross_origin_frame, post_req, [tag, origin, answered](Answer a) {
      const std::string allow = a.header("Access-Control-Allow-Origin");
      log_answer(tag, "answer", a, allow == "*" || allow == origin);
      answered();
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
  pre.tag = tag;
  if (rt().origin_reaches_host) pre.headers.emplace_back("Origin", origin);
  pre.headers.emplace_back("Access-Control-Request-Method", "POST");
  pre.headers.emplace_back("Access-Control-Request-Headers", wanted);
  send_request(v, doc, cross_origin_frame, pre, [tag, origin, names, send_post, answered](Answer a) {
    bool ok = !a.failed && a.status >= 200 && a.status < 300;
    const std::string allow = a.header("Access-Control-Allow-Origin");
    ok = ok && (allow == "*" || allow == origin);
    ok = ok && allows(a.header("Access-Control-Allow-Methods"), "POST");
    for (const auto& n : names) ok = ok && allows(a.header("Access-Control-Allow-Headers"), n);
    log_answer(tag, "preflight", a, ok);
    if (!ok) {
      Line("answer").s("tag", tag).s("error", "the preflight did not allow the call").write();
      return answered();
    }
    send_post();
  });
}

// A call step: the next step waits for its answer, or with "wait": false plays at once.
void call(View& v, const Json& step) {
  if (step.flag("wait", true)) return start_call(v, step, [] { step_done(); });
  Runtime& r = rt();
  ++r.calls_in_flight;
  start_call(v, step, [] { --rt().calls_in_flight; });
  // The next step plays in the same turn, so calls in a row go out together as a page's loop
  // sends them, each in flight before any is answered.
  r.step_running = false;
  ++r.next_step;
  r.step_since = GetTickCount();
  run_steps();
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

std::vector<std::string> active_scripts(const View& v, const Document& d) {
  std::vector<std::string> ids;
  for (const std::string& id : d.scripts)
    if (const Script* s = script_of(v, id); s && runs_in(*s, v, d)) ids.push_back(id);
  return ids;
}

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
  if (what == "note") {
    Line("note").s("text", step.text("text")).write();
    return step_done();
  }
  if (what == "wait_calls") {
    if (r.calls_in_flight > 0) {
      if (GetTickCount() - r.step_since > STEP_PATIENCE_MS)
        fail("step " + std::to_string(r.next_step) + ": calls still unanswered");
      return later(20);
    }
    return step_done();
  }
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
