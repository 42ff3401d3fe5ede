// The stand-in's environment, controller, webview and settings, its web resource requests
// and answers, and what a document's load does.
#include "runtime.h"

#include <shlwapi.h>

#include <algorithm>
#include <cstring>

namespace standin {

std::string origin_of(const std::string& uri) {
  auto colon = uri.find(':');
  if (colon == std::string::npos) return "null";
  std::string scheme = uri.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  if (uri.compare(colon, 3, "://") != 0) return "null";
  auto start = colon + 3;
  auto end = uri.find_first_of("/?#", start);
  std::string host = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if ((scheme == "https" && host.size() > 4 && host.compare(host.size() - 4, 4, ":443") == 0) ||
      (scheme == "http" && host.size() > 3 && host.compare(host.size() - 3, 3, ":80") == 0))
    host.erase(host.rfind(':'));
  return scheme + "://" + host;
}

// Makes a bracketed, comma-separated list of quoted ids, for example "[" + quote("a") + "," +
// quote("b") + "]". An empty vector gives "[]". The comma test works because `a` is longer than
// "[" only once an id has been added.
std::string id_list(const std::vector<std::string>& ids) {
  std::string a = "[";
  for (const auto& id : ids) a += (a.size() > 1 ? "," : "") + quote(id);
  return a + "]";
}

// Name lookup ignores case and returns the first match. An absent header gives an empty string,
// the same as a header that is present but empty.
std::string Answer::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (_stricmp(n.c_str(), name.c_str()) == 0) return v;
  return {};
}

namespace {

// Returns the lowercased text before the first colon, or "" when there is none. Unlike origin_of
// it needs no "://", so "mailto:x" gives "mailto".
std::string scheme_of(const std::string& uri) {
  auto colon = uri.find(':');
  std::string s = colon == std::string::npos ? "" : uri.substr(0, colon);
  std::transform(s.begin(), s.end(), s.begin(), ::tolower);
  return s;
}

// An exact, case-sensitive match against the environment's registered schemes. Callers pass
// schemes already lowercased by scheme_of.
bool registered_scheme(const std::string& scheme) {
  for (const auto& s : rt().schemes)
    if (s == scheme) return true;
  return false;
}

// The filters' glob: '*' any run, '?' one character, '\' escapes.
bool glob(const char* p, const char* s) {
  while (*p) {
    if (*p == '*') {
      for (const char* t = s;; ++t) {
        if (glob(p + 1, t)) return true;
        if (!*t) return false;
      }
    }
    // A backslash followed by a character steps over the backslash, so the next character is
    // compared literally at the check below, even '*' or '?'. A backslash at the very end of the
    // pattern is itself compared literally.
    if (*p == '\\' && p[1]) ++p;
    else if (*p == '?') {
      if (!*s) return false;
      ++p, ++s;
      continue;
    }
    if (*p != *s) return false;
    ++p, ++s;
  }
  // The pattern is used up, so the match holds only if the string is too. "a?" matches "ab" but
  // not "abc".
  return !*s;
}

// Splits a raw header block into name/value pairs in order, keeping duplicates. For example, "A:
// 1\r\nB:  2\r\nbad\r\n" gives ("A","1") and ("B","2"), and the line "bad" is dropped. Names are
// not trimmed. Only leading spaces of a value are removed, not tabs or trailing spaces.
Headers parse_header_block(const std::string& block) {
  Headers h;
  std::size_t i = 0;
  while (i < block.size()) {
    std::size_t end = block.find('\n', i);
    std::string line = block.substr(i, end == std::string::npos ? std::string::npos : end - i);
    // A last line with no newline is still taken, and `i` then jumps to the end so the loop stops.
    i = end == std::string::npos ? block.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // When the value is all spaces, find_first_not_of returns npos and erase(0, npos) leaves an
    // empty value.
    value.erase(0, value.find_first_not_of(' '));
    h.emplace_back(line.substr(0, colon), value);
  }
  return h;
}

// Reads from the stream's current position in 64 KiB chunks until a read fails or returns no
// bytes. A short read that returns S_FALSE still counts as success, so the loop goes on until a
// read gives zero. A failure part way through keeps what was read before it. A null stream gives
// "".
std::string read_stream(IStream* s) {
  std::string out;
  if (!s) return out;
  char buf[65536];
  ULONG got = 0;
  while (SUCCEEDED(s->lpVtbl->Read(s, buf, sizeof buf, &got)) && got > 0) out.append(buf, got);
  return out;
}

// ---- Headers and their iterator -----------------------------------------------------------
struct HeaderList : Obj {
  // Ordered pairs in which a name may appear more than once. Each operation below compares names
  // without regard to case.
  Headers items;
};

// Walks its own copy of the headers, so changes made to the list after the iterator was made are
// not seen. `at` is the index of the current header.
struct Iterator : Obj {
  Headers items;
  std::size_t at = 0;
};

// Past the end it returns E_BOUNDS and leaves the out parameters untouched. Otherwise it hands out
// fresh copies made by co_text.
HRESULT STDMETHODCALLTYPE it_current(Iterator* self, LPWSTR* name, LPWSTR* value) {
  STANDIN_UI("ICoreWebView2HttpHeadersCollectionIterator::GetCurrentHeader");
  if (self->at >= self->items.size()) return static_cast<HRESULT>(0x8000000BL);  // E_BOUNDS
  *name = co_text(self->items[self->at].first);
  *value = co_text(self->items[self->at].second);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE it_has(Iterator* self, BOOL* has) {
  STANDIN_UI("ICoreWebView2HttpHeadersCollectionIterator::get_HasCurrentHeader");
  *has = self->at < self->items.size();
  return S_OK;
}
// Advancing stops at the end, so calling MoveNext again there keeps `at` equal to the size and
// reports no current header.
HRESULT STDMETHODCALLTYPE it_next(Iterator* self, BOOL* has) {
  STANDIN_UI("ICoreWebView2HttpHeadersCollectionIterator::MoveNext");
  if (self->at < self->items.size()) ++self->at;
  *has = self->at < self->items.size();
  return S_OK;
}

Iterator* new_iterator(const Headers& h) {
  // The vtable is a function-local static, built once and shared by every iterator.
  static const auto v = make_vtable<ICoreWebView2HttpHeadersCollectionIteratorVtbl>([](auto& t) {
    STANDIN_SET(t, GetCurrentHeader, &it_current);
    STANDIN_SET(t, get_HasCurrentHeader, &it_has);
    STANDIN_SET(t, MoveNext, &it_next);
  });
  auto* o = make_object<Iterator>(&v, "ICoreWebView2HttpHeadersCollectionIterator",
                                  {&IID_ICoreWebView2HttpHeadersCollectionIterator});
  o->items = h;
  return o;
}

// Gives the first header whose name matches without regard to case. When none does, *value is null
// and the result is the not-found HRESULT, not S_OK.
HRESULT STDMETHODCALLTYPE hl_get(HeaderList* self, LPCWSTR name, LPWSTR* value) {
  STANDIN_UI("headers GetHeader");
  std::string n = narrow(name);
  for (const auto& [k, v] : self->items)
    if (_stricmp(k.c_str(), n.c_str()) == 0) return *value = co_text(v), S_OK;
  *value = nullptr;
  return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}
// Scans the whole list with no early exit. The result is TRUE if any name matches.
HRESULT STDMETHODCALLTYPE hl_contains(HeaderList* self, LPCWSTR name, BOOL* has) {
  STANDIN_UI("headers Contains");
  std::string n = narrow(name);
  *has = FALSE;
  for (const auto& kv : self->items)
    if (_stricmp(kv.first.c_str(), n.c_str()) == 0) *has = TRUE;
  return S_OK;
}
// The iterator holds a snapshot of only the matching pairs, in list order. It is empty, not an
// error, when nothing matches.
HRESULT STDMETHODCALLTYPE hl_get_all(HeaderList* self, LPCWSTR name, void** out) {
  STANDIN_UI("headers GetHeaders");
  std::string n = narrow(name);
  Headers some;
  for (const auto& kv : self->items)
    if (_stricmp(kv.first.c_str(), n.c_str()) == 0) some.push_back(kv);
  *out = new_iterator(some);
  return S_OK;
}
// Replaces only the first match, so later duplicates of the same name stay. When nothing matches,
// the header is appended under the name exactly as given.
HRESULT STDMETHODCALLTYPE hl_set(HeaderList* self, LPCWSTR name, LPCWSTR value) {
  STANDIN_UI("headers SetHeader");
  std::string n = narrow(name);
  for (auto& kv : self->items)
    if (_stricmp(kv.first.c_str(), n.c_str()) == 0) return kv.second = narrow(value), S_OK;
  self->items.emplace_back(n, narrow(value));
  return S_OK;
}
// Always appends, so repeated names pile up. This is how a response ends up with, say, two
// Set-Cookie entries.
HRESULT STDMETHODCALLTYPE hl_append(HeaderList* self, LPCWSTR name, LPCWSTR value) {
  STANDIN_UI("headers AppendHeader");
  self->items.emplace_back(narrow(name), narrow(value));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE hl_remove(HeaderList* self, LPCWSTR name) {
  STANDIN_UI("headers RemoveHeader");
  std::string n = narrow(name);
  // The erase/remove_if pair drops every matching entry, not just the first.
  self->items.erase(std::remove_if(self->items.begin(), self->items.end(),
                                   [&](const auto& kv) { return _stricmp(kv.first.c_str(), n.c_str()) == 0; }),
                    self->items.end());
  return S_OK;
}
HRESULT STDMETHODCALLTYPE hl_iterate(HeaderList* self, void** out) {
  STANDIN_UI("headers GetIterator");
  *out = new_iterator(self->items);
  return S_OK;
}

// A request's headers may be changed; a response's only added to.
HeaderList* new_request_headers(const Headers& h) {
  // This vtable includes SetHeader and RemoveHeader, while the response's below has only
  // AppendHeader. Both share the same functions over HeaderList.
  static const auto v = make_vtable<ICoreWebView2HttpRequestHeadersVtbl>([](auto& t) {
    STANDIN_SET(t, GetHeader, &hl_get);
    STANDIN_SET(t, GetHeaders, &hl_get_all);
    STANDIN_SET(t, Contains, &hl_contains);
    STANDIN_SET(t, SetHeader, &hl_set);
    STANDIN_SET(t, RemoveHeader, &hl_remove);
    STANDIN_SET(t, GetIterator, &hl_iterate);
  });
  auto* o = make_object<HeaderList>(&v, "ICoreWebView2HttpRequestHeaders", {&IID_ICoreWebView2HttpRequestHeaders});
  o->items = h;
  return o;
}

HeaderList* new_response_headers(const Headers& h) {
  static const auto v = make_vtable<ICoreWebView2HttpResponseHeadersVtbl>([](auto& t) {
    STANDIN_SET(t, AppendHeader, &hl_append);
    STANDIN_SET(t, Contains, &hl_contains);
    STANDIN_SET(t, GetHeader, &hl_get);
    STANDIN_SET(t, GetHeaders, &hl_get_all);
    STANDIN_SET(t, GetIterator, &hl_iterate);
  });
  auto* o = make_object<HeaderList>(&v, "ICoreWebView2HttpResponseHeaders", {&IID_ICoreWebView2HttpResponseHeaders});
  o->items = h;
  return o;
}

// ---- Responses -----------------------------------------------------------------------------
struct Response : Obj {
  // A counted reference that the destructor releases. When a handler's response is settled, this
  // stream is rewound and read.
  IStream* content = nullptr;
  // Defaults to 200. No range check is made on what a host puts here.
  int status = 200;
  std::string reason;
  // Owned by the response and released with it. settle copies its items into the Answer.
  HeaderList* headers = nullptr;
  ~Response() {
    release(content);
    release(headers);
  }
};

HRESULT STDMETHODCALLTYPE resp_get_content(Response* self, IStream** out) {
  STANDIN_UI("ICoreWebView2WebResourceResponse::get_Content");
  // The caller gets the stream with an added reference, as COM getters do.
  return *out = add_ref(self->content), S_OK;
}
HRESULT STDMETHODCALLTYPE resp_put_content(Response* self, IStream* s) {
  STANDIN_UI("ICoreWebView2WebResourceResponse::put_Content");
  // Replaces the body. What the runtime reads is whatever stream is held when the outcome is
  // taken.
  hold(self->content, s);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE resp_headers(Response* self, void** out) {
  STANDIN_UI("ICoreWebView2WebResourceResponse::get_Headers");
  return *out = add_ref(self->headers), S_OK;
}
HRESULT STDMETHODCALLTYPE resp_get_status(Response* self, int* out) { return *out = self->status, S_OK; }
HRESULT STDMETHODCALLTYPE resp_put_status(Response* self, int v) { return self->status = v, S_OK; }
HRESULT STDMETHODCALLTYPE resp_get_reason(Response* self, LPWSTR* out) { return *out = co_text(self->reason), S_OK; }
HRESULT STDMETHODCALLTYPE resp_put_reason(Response* self, LPCWSTR v) { return self->reason = narrow(v), S_OK; }

}  // namespace

// Parses `headers` as a raw block, for example "Content-Type: text/html\r\nX: 1". The content
// stream gets its own added reference, so the caller keeps and must release its own.
IUnknown* new_response(IStream* content, int status, const std::string& reason, const std::string& headers) {
  static const auto v = make_vtable<ICoreWebView2WebResourceResponseVtbl>([](auto& t) {
    STANDIN_SET(t, get_Content, &resp_get_content);
    STANDIN_SET(t, put_Content, &resp_put_content);
    STANDIN_SET(t, get_Headers, &resp_headers);
    STANDIN_SET(t, get_StatusCode, &resp_get_status);
    STANDIN_SET(t, put_StatusCode, &resp_put_status);
    STANDIN_SET(t, get_ReasonPhrase, &resp_get_reason);
    STANDIN_SET(t, put_ReasonPhrase, &resp_put_reason);
  });
  auto* o = make_object<Response>(&v, "ICoreWebView2WebResourceResponse", {&IID_ICoreWebView2WebResourceResponse});
  o->content = add_ref(content);
  o->status = status;
  o->reason = reason;
  o->headers = new_response_headers(parse_header_block(headers));
  return reinterpret_cast<IUnknown*>(o);
}

namespace {

// ---- Requests, their event args and deferrals ---------------------------------------------
struct RequestObj : Obj {
  // A copy of the request, so later changes to the caller's Request are not seen.
  Request r;
  // Built from r.headers. Edits a host makes through it stay in this list and are not written back
  // to `r`.
  HeaderList* headers = nullptr;
  ~RequestObj() { release(headers); }
};

HRESULT STDMETHODCALLTYPE req_uri(RequestObj* self, LPWSTR* out) {
  STANDIN_UI("ICoreWebView2WebResourceRequest::get_Uri");
  return *out = co_text(self->r.uri), S_OK;
}
HRESULT STDMETHODCALLTYPE req_method(RequestObj* self, LPWSTR* out) {
  STANDIN_UI("ICoreWebView2WebResourceRequest::get_Method");
  return *out = co_text(self->r.method), S_OK;
}
// A request's body: a stream that notes the thread that reads it. An agile one (as the SDK asks
// of one) may be read anywhere; any other only on the UI thread, its apartment. A test may have
// a read fail part way, as a page's upload that breaks off does.
struct Body : Obj {
  std::string data;
  // Read position. It may pass the end after a seek.
  std::size_t at = 0;
  // Set on the first read, so the body_read line is logged once per stream.
  bool noted = false;
  // -1 means reads never fail. Otherwise it is the byte offset at which reading breaks off.
  long long fails_at = -1;
  std::string tag;
};

// Trace with 10 bytes of data and fails_at 6, reading 4 bytes at a time. The first read: at 0, 0+4
// does not pass 6, so 4 bytes and S_OK. The second: 4+4 passes 6, so end becomes 6 and k is 2;
// `at` reaches 6, which lies inside the data, so *got is 2 and the result is STG_E_READFAULT.
// Without fails_at, reads give 4, 4 and 2 bytes, the last with S_FALSE.
HRESULT STDMETHODCALLTYPE body_read(Body* self, void* buf, ULONG n, ULONG* got) {
  if (got) *got = 0;
  const bool ui = GetCurrentThreadId() == rt().ui_thread;
  if (!self->noted) {
    self->noted = true;
    Line("body_read").s("tag", self->tag).b("ui_thread", ui).b("agile", self->agile)
        .n("bytes", static_cast<long long>(self->data.size())).write();
  }
  // The thread check comes before any copy, so a read on the wrong thread moves nothing and
  // reports zero bytes.
  if (!self->agile && !ui) {
    violation("a request body that is not agile was read on another thread than the UI thread");
    return RPC_E_WRONG_THREAD;
  }
  std::size_t end = self->data.size();
  const bool breaks = self->fails_at >= 0 && self->at + n > static_cast<std::size_t>(self->fails_at);
  if (breaks) end = std::min(end, static_cast<std::size_t>(self->fails_at));
  // The inner min keeps the subtraction from wrapping when a seek put `at` past the end. Such a
  // read copies 0 bytes.
  const std::size_t k = std::min<std::size_t>(n, end - std::min(self->at, end));
  if (k) std::memcpy(buf, self->data.data() + self->at, k);
  self->at += k;
  if (got) *got = static_cast<ULONG>(k);
  // The fault fires only when the break point lies inside the data. A fails_at at or past the size
  // reads to the end normally.
  if (breaks && self->at >= end && static_cast<std::size_t>(self->fails_at) < self->data.size()) {
    Line("body_failed").n("at", static_cast<long long>(self->at)).write();
    return STG_E_READFAULT;
  }
  // A short read returns S_FALSE, which tells the reader the end was reached.
  return k < n ? S_FALSE : S_OK;
}
// The body is read-only, so every write is refused.
HRESULT STDMETHODCALLTYPE body_write(Body*, const void*, ULONG, ULONG*) { return STG_E_ACCESSDENIED; }
// Any origin other than SET or CUR counts as END. A negative target is refused. A target past the
// end is allowed, and later reads there return 0 bytes.
HRESULT STDMETHODCALLTYPE body_seek(Body* self, LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) {
  long long base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? static_cast<long long>(self->at)
                                                                             : static_cast<long long>(self->data.size());
  long long to = base + move.QuadPart;
  if (to < 0) return STG_E_INVALIDFUNCTION;
  self->at = static_cast<std::size_t>(to);
  if (pos) pos->QuadPart = self->at;
  return S_OK;
}
// Fills in only the type and size. The flag argument is ignored, so no name is returned.
HRESULT STDMETHODCALLTYPE body_stat(Body* self, STATSTG* st, DWORD) {
  *st = STATSTG{};
  st->type = STGTY_STREAM;
  st->cbSize.QuadPart = self->data.size();
  return S_OK;
}

// Each call gives a new stream at position 0, so two get_Content calls do not share a read
// position or the one-time log.
IStream* new_body(const Request& r) {
  static const auto v = make_vtable<IStreamVtbl>([](auto& t) {
    STANDIN_SET(t, Read, &body_read);
    STANDIN_SET(t, Write, &body_write);
    STANDIN_SET(t, Seek, &body_seek);
    STANDIN_SET(t, Stat, &body_stat);
  });
  auto* o = make_object<Body>(&v, "IStream", {&IID_ISequentialStream, &IID_IStream, &IID_IAgileObject});
  // pop_back removes IAgileObject only because it is listed last above. Reordering that list would
  // drop a different interface.
  if (!r.agile_body) o->iids.pop_back();
  o->agile = r.agile_body;
  o->data = r.body;
  o->fails_at = r.body_fails_at;
  o->tag = r.tag;
  return reinterpret_cast<IStream*>(o);
}

HRESULT STDMETHODCALLTYPE req_content(RequestObj* self, IStream** out) {
  STANDIN_UI("ICoreWebView2WebResourceRequest::get_Content");
  *out = self->r.has_body ? new_body(self->r) : nullptr;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE req_headers(RequestObj* self, void** out) {
  STANDIN_UI("ICoreWebView2WebResourceRequest::get_Headers");
  return *out = add_ref(self->headers), S_OK;
}

// The request object is handed out as IUnknown and holds copies of the request and its headers.
IUnknown* new_request(const Request& r) {
  static const auto v = make_vtable<ICoreWebView2WebResourceRequestVtbl>([](auto& t) {
    STANDIN_SET(t, get_Uri, &req_uri);
    STANDIN_SET(t, get_Method, &req_method);
    STANDIN_SET(t, get_Content, &req_content);
    STANDIN_SET(t, get_Headers, &req_headers);
  });
  auto* o = make_object<RequestObj>(&v, "ICoreWebView2WebResourceRequest", {&IID_ICoreWebView2WebResourceRequest});
  o->r = r;
  o->headers = new_request_headers(r.headers);
  return reinterpret_cast<IUnknown*>(o);
}

struct Deferral : Obj {
  // Takes the outcome at once and gives what to deliver later.
  std::function<std::function<void()>()> complete;
  bool done = false;
  ~Deferral() {
    // Releasing a deferral that was never completed is reported. The event's outcome is then never
    // delivered.
    if (!done) violation("a deferral was released without being completed");
  }
};

// The order matters. First the thread is checked, then a second completion is refused, and only
// then is the deferral marked done. The outcome is taken at once and its delivery is posted, so
// the host's callback runs on a later turn rather than inside Complete.
HRESULT STDMETHODCALLTYPE deferral_complete(Deferral* self) {
  if (GetCurrentThreadId() != rt().ui_thread) {
    violation("a deferral was completed on another thread than the UI thread");
    return RPC_E_WRONG_THREAD;
  }
  if (self->done) {
    violation("a deferral was completed twice");
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  }
  self->done = true;
  // The outcome is read now, as the SDK documents: what the host sets after this is not seen.
  auto deliver = std::move(self->complete)();
  post(deliver);
  return S_OK;
}

Deferral* new_deferral(std::function<std::function<void()>()> complete) {
  static const auto v =
      make_vtable<ICoreWebView2DeferralVtbl>([](auto& t) { STANDIN_SET(t, Complete, &deferral_complete); });
  auto* o = make_object<Deferral>(&v, "ICoreWebView2Deferral", {&IID_ICoreWebView2Deferral});
  o->complete = std::move(complete);
  return o;
}

// Event args whose handlers may put off the outcome: `settle` reads it once they returned, or
// when the deferral one of them took is completed, and gives what happens next; the host's
// changes after that are a violation.
struct DeferrableArgs : Obj {
  // Set by the first GetDeferral. It makes a second GetDeferral fail and stops
  // finish_unless_deferred from settling the event.
  bool deferred = false;
  // Set just before `settle` runs, so any setter guarded by late_change fails from then on.
  bool settled = false;
  std::function<std::function<void()>()> settle;
};

// Marks the args settled before taking the outcome, so a change made during or after settling is
// caught.
std::function<void()> settle_now(DeferrableArgs* args) {
  args->settled = true;
  return args->settle();
}

// Returns true, after reporting a violation, when the outcome was already taken. Callers then
// refuse the change with ERROR_INVALID_STATE.
bool late_change(DeferrableArgs* self, const char* what) {
  if (!self->settled) return false;
  violation(std::string(what) +
            " after the event's outcome was taken (its deferral completed or its handler returned)");
  return true;
}

HRESULT STDMETHODCALLTYPE args_deferral(DeferrableArgs* self, IUnknown** out) {
  STANDIN_UI((std::string(self->kind) + "::GetDeferral").c_str());
  // Only one deferral per event. A second request fails and leaves `deferred` as it was.
  if (self->deferred) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  self->deferred = true;
  // This added reference keeps the args alive after the raiser's release in
  // finish_unless_deferred. The deferral's callback drops it once the outcome is read.
  add_ref(self);
  *out = reinterpret_cast<IUnknown*>(new_deferral([self] {
    auto deliver = settle_now(self);
    release(self);
    return deliver;
  }));
  return S_OK;
}

// Raises a view's event: each handler runs with the webview as its sender and `args` seen as
// the interface A.
template <class Handler, class A>
void raise_event(View& v, const char* event, Obj* args) {
  // Handlers receive the args object with no added reference, so it lives only as long as the
  // caller's reference and any deferral's.
  auto* sender = reinterpret_cast<ICoreWebView2*>(v.webview);
  for (IUnknown* h : v.events.get(event))
    in_handler(event, [&] { invoke_handler<Handler>(h, sender, reinterpret_cast<A*>(args)); });
}

// After raising: the outcome now unless a handler took a deferral; the raiser's reference goes.
void finish_unless_deferred(DeferrableArgs* args) {
  // Without a deferral the outcome is taken and delivered right here, synchronously. With one,
  // delivery is posted when Complete is called.
  if (!args->deferred) settle_now(args)();
  release(args);
}

struct RequestArgs : DeferrableArgs {
  // Released by the destructor. Given to handlers with an added reference.
  IUnknown* request = nullptr;
  // Null until a handler sets it. settle reports "no response was set" if it is still null.
  IUnknown* response = nullptr;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
  ~RequestArgs() {
    release(request);
    release(response);
  }
};

HRESULT STDMETHODCALLTYPE ra_request(RequestArgs* self, IUnknown** out) {
  STANDIN_UI("ICoreWebView2WebResourceRequestedEventArgs::get_Request");
  return *out = add_ref(self->request), S_OK;
}
HRESULT STDMETHODCALLTYPE ra_get_response(RequestArgs* self, IUnknown** out) {
  STANDIN_UI("ICoreWebView2WebResourceRequestedEventArgs::get_Response");
  return *out = add_ref(self->response), S_OK;
}
HRESULT STDMETHODCALLTYPE ra_put_response(RequestArgs* self, IUnknown* r) {
  STANDIN_UI("ICoreWebView2WebResourceRequestedEventArgs::put_Response");
  // The check comes before hold, so a late response is not kept.
  if (late_change(self, "ICoreWebView2WebResourceRequestedEventArgs::put_Response"))
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  hold(self->response, r);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ra_context(RequestArgs* self, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) {
  STANDIN_UI("ICoreWebView2WebResourceRequestedEventArgs::get_ResourceContext");
  return *out = self->context, S_OK;
}
HRESULT STDMETHODCALLTYPE ra_source_kind(RequestArgs*, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS* out) {
  STANDIN_UI("ICoreWebView2WebResourceRequestedEventArgs2::get_RequestedSourceKind");
  // Every request reports the document source kind.
  return *out = COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT, S_OK;
}

}  // namespace

// Raises WebResourceRequested where a filter takes the request; the answer comes to `done`
// once the handler returned, or once its deferral completed.
void send_request(View& v, const Document& from, bool cross_origin_frame, Request r, std::function<void(Answer)> done) {
  // A closed webview answers at once, before any filter is checked or any event raised.
  if (v.closed) {
    Answer a;
    a.failed = true;
    a.error = "the webview is closed";
    return done(a);
  }
  const std::string scheme = scheme_of(r.uri);
  std::string bare = r.uri.substr(0, r.uri.find('#'));
  bool taken = false;
  // Any filter that matches takes the request. It matches when its context is ALL or equals the
  // request's, and when it allows any frame or the request is not from a cross-origin frame.
  for (const Filter& f : v.filters)
    if ((f.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || f.context == r.context) &&
        (f.any_frame || !cross_origin_frame) && glob(f.pattern.c_str(), bare.c_str()))
      taken = true;
  // Anything but http, https and file counts as custom here, so about: and data: also need
  // registering.
  const bool custom = scheme != "http" && scheme != "https" && scheme != "file";
  // An unregistered custom scheme fails even when a filter would have taken it, because this check
  // comes first.
  if (custom && !registered_scheme(scheme)) {
    Answer a;
    a.failed = true;
    a.error = "the scheme " + scheme + " is not registered with the environment";
    return done(a);
  }
  // A matching filter is not enough. Some WebResourceRequested handler must also be registered, or
  // the request fails.
  if (!taken || v.events.get("WebResourceRequested").empty()) {
    Answer a;
    a.failed = true;
    a.error = "not intercepted: no filter took the request";
    return done(a);
  }
  (void)from;
  static const auto vt = make_vtable<ICoreWebView2WebResourceRequestedEventArgs2Vtbl>([](auto& t) {
    STANDIN_SET(t, get_Request, &ra_request);
    STANDIN_SET(t, get_Response, &ra_get_response);
    STANDIN_SET(t, put_Response, &ra_put_response);
    STANDIN_SET(t, GetDeferral, &args_deferral);
    STANDIN_SET(t, get_ResourceContext, &ra_context);
    STANDIN_SET(t, get_RequestedSourceKind, &ra_source_kind);
  });
  auto* args = make_object<RequestArgs>(
      &vt, "ICoreWebView2WebResourceRequestedEventArgs",
      {&IID_ICoreWebView2WebResourceRequestedEventArgs, &IID_ICoreWebView2WebResourceRequestedEventArgs2});
  args->request = new_request(r);
  args->context = r.context;
  // `v` is captured by reference, so the View must outlive a deferred completion. The response is
  // read as a Response, which holds only for objects made by new_response.
  args->settle = [args, done, &v, method = r.method, tag = r.tag]() -> std::function<void()> {
    Answer a;
    if (!args->response) {
      a.failed = true;
      a.error = "no response was set";
    } else {
      auto* resp = reinterpret_cast<Response*>(args->response);
      a.status = resp->status;
      a.reason = resp->reason;
      a.headers = resp->headers->items;
      if (resp->content) {
        LARGE_INTEGER zero{};
        // Rewinding first means a host that wrote into the stream and left its position at the end
        // still delivers the whole body. The Seek result is ignored.
        resp->content->lpVtbl->Seek(resp->content, zero, STREAM_SEEK_SET, nullptr);
        a.body = read_stream(resp->content);
      }
    }
    // What the runtime took, and when: a page whose webview closed first gets nothing.
    if (!tag.empty())
      Line("settled").n("view", v.index).s("tag", tag).s("method", method).b("view_closed", v.closed)
          .n("status", a.failed ? 0 : a.status).s("body_hex", to_hex(a.body)).write();
    // The Answer is copied into the returned closure. The caller either runs it at once or posts
    // it.
    return [done, a] { done(a); };
  };
  raise_event<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2WebResourceRequestedEventArgs>(
      v, "WebResourceRequested", args);
  // When no handler took a deferral, `done` has run by the time this returns.
  finish_unless_deferred(args);
}

namespace {

// ---- Navigation events --------------------------------------------------------------------
struct NavArgs : Obj {
  std::string uri;
  bool user = false;
  bool redirected = false;
  // Settable at any time with no late_change guard. It is read right after the handlers return.
  bool cancel = false;
  long long id = 0;
  HeaderList* headers = nullptr;
  ~NavArgs() { release(headers); }
};

HRESULT STDMETHODCALLTYPE na_uri(NavArgs* self, LPWSTR* out) {
  STANDIN_UI("ICoreWebView2NavigationStartingEventArgs::get_Uri");
  return *out = co_text(self->uri), S_OK;
}
HRESULT STDMETHODCALLTYPE na_user(NavArgs* self, BOOL* out) {
  STANDIN_UI("ICoreWebView2NavigationStartingEventArgs::get_IsUserInitiated");
  return *out = self->user, S_OK;
}
HRESULT STDMETHODCALLTYPE na_redirected(NavArgs* self, BOOL* out) {
  STANDIN_UI("ICoreWebView2NavigationStartingEventArgs::get_IsRedirected");
  return *out = self->redirected, S_OK;
}
HRESULT STDMETHODCALLTYPE na_headers(NavArgs* self, void** out) {
  STANDIN_UI("ICoreWebView2NavigationStartingEventArgs::get_RequestHeaders");
  return *out = add_ref(self->headers), S_OK;
}
HRESULT STDMETHODCALLTYPE na_get_cancel(NavArgs* self, BOOL* out) {
  STANDIN_UI("ICoreWebView2NavigationStartingEventArgs::get_Cancel");
  return *out = self->cancel, S_OK;
}
HRESULT STDMETHODCALLTYPE na_put_cancel(NavArgs* self, BOOL v) {
  STANDIN_UI("ICoreWebView2NavigationStartingEventArgs::put_Cancel");
  return self->cancel = v, S_OK;
}
HRESULT STDMETHODCALLTYPE na_id(NavArgs* self, UINT64* out) {
  STANDIN_UI("ICoreWebView2NavigationStartingEventArgs::get_NavigationId");
  return *out = static_cast<UINT64>(self->id), S_OK;
}
HRESULT STDMETHODCALLTYPE na_kind(NavArgs*, COREWEBVIEW2_NAVIGATION_KIND* out) {
  STANDIN_UI("ICoreWebView2NavigationStartingEventArgs3::get_NavigationKind");
  // Every navigation reports the new-document kind.
  return *out = COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT, S_OK;
}

// Raises NavigationStarting (or FrameNavigationStarting); true when a handler cancelled it.
bool raise_starting(View& v, const char* event, const std::string& uri, bool user, bool redirected, long long id) {
  static const auto vt = make_vtable<ICoreWebView2NavigationStartingEventArgs3Vtbl>([](auto& t) {
    STANDIN_SET(t, get_Uri, &na_uri);
    STANDIN_SET(t, get_IsUserInitiated, &na_user);
    STANDIN_SET(t, get_IsRedirected, &na_redirected);
    STANDIN_SET(t, get_RequestHeaders, &na_headers);
    STANDIN_SET(t, get_Cancel, &na_get_cancel);
    STANDIN_SET(t, put_Cancel, &na_put_cancel);
    STANDIN_SET(t, get_NavigationId, &na_id);
    STANDIN_SET(t, get_NavigationKind, &na_kind);
  });
  auto* a = make_object<NavArgs>(&vt, "ICoreWebView2NavigationStartingEventArgs",
                                 {&IID_ICoreWebView2NavigationStartingEventArgs,
                                  &IID_ICoreWebView2NavigationStartingEventArgs2,
                                  &IID_ICoreWebView2NavigationStartingEventArgs3});
  a->uri = uri;
  a->user = user;
  a->redirected = redirected;
  a->id = id;
  a->headers = new_request_headers({});
  raise_event<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationStartingEventArgs>(v, event, a);
  bool cancelled = a->cancel;
  release(a);
  return cancelled;
}

struct DoneArgs : Obj {
  bool success = true;
  long long id = 0;
  // Never set here, so it stays 200 for every completion, failed ones included.
  int status = 200;
};
HRESULT STDMETHODCALLTYPE da_success(DoneArgs* self, BOOL* out) {
  STANDIN_UI("ICoreWebView2NavigationCompletedEventArgs::get_IsSuccess");
  return *out = self->success, S_OK;
}
HRESULT STDMETHODCALLTYPE da_error(DoneArgs* self, COREWEBVIEW2_WEB_ERROR_STATUS* out) {
  STANDIN_UI("ICoreWebView2NavigationCompletedEventArgs::get_WebErrorStatus");
  // UNKNOWN on success and OPERATION_CANCELED on any failure, whatever caused it.
  return *out = self->success ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN : COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED,
         S_OK;
}
HRESULT STDMETHODCALLTYPE da_id(DoneArgs* self, UINT64* out) {
  STANDIN_UI("ICoreWebView2NavigationCompletedEventArgs::get_NavigationId");
  return *out = static_cast<UINT64>(self->id), S_OK;
}
HRESULT STDMETHODCALLTYPE da_status(DoneArgs* self, int* out) {
  STANDIN_UI("ICoreWebView2NavigationCompletedEventArgs::get_HttpStatusCode");
  return *out = self->status, S_OK;
}

void raise_completed(View& v, const char* event, bool success, long long id) {
  // When no handler is registered, no args object is built.
  if (v.events.get(event).empty()) return;
  static const auto vt = make_vtable<ICoreWebView2NavigationCompletedEventArgs2Vtbl>([](auto& t) {
    STANDIN_SET(t, get_IsSuccess, &da_success);
    STANDIN_SET(t, get_WebErrorStatus, &da_error);
    STANDIN_SET(t, get_NavigationId, &da_id);
    STANDIN_SET(t, get_HttpStatusCode, &da_status);
  });
  auto* a = make_object<DoneArgs>(
      &vt, "ICoreWebView2NavigationCompletedEventArgs",
      {&IID_ICoreWebView2NavigationCompletedEventArgs, &IID_ICoreWebView2NavigationCompletedEventArgs2});
  a->success = success;
  a->id = id;
  raise_event<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2NavigationCompletedEventArgs>(v, event, a);
  release(a);
}

// Takes the scripts that are ready and not removed, in the order of v.scripts.
std::vector<std::string> ready_scripts(const View& v) {
  std::vector<std::string> ids;
  for (const Script& s : v.scripts)
    if (s.ready && !s.removed) ids.push_back(s.id);
  return ids;
}

// The built-in schemes, plus any scheme registered with the environment, load a document. Any
// other scheme goes to launch_external.
bool loads_in_a_document(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "file" || scheme == "about" || scheme == "data" ||
         registered_scheme(scheme);
}

// ---- The system's handler for a scheme ----------------------------------------------------
struct LaunchArgs : DeferrableArgs {
  std::string uri;
  std::string origin;
  bool user = false;
  bool cancel = false;
};
HRESULT STDMETHODCALLTYPE la_uri(LaunchArgs* self, LPWSTR* out) {
  STANDIN_UI("ICoreWebView2LaunchingExternalUriSchemeEventArgs::get_Uri");
  return *out = co_text(self->uri), S_OK;
}
HRESULT STDMETHODCALLTYPE la_origin(LaunchArgs* self, LPWSTR* out) {
  STANDIN_UI("ICoreWebView2LaunchingExternalUriSchemeEventArgs::get_InitiatingOrigin");
  return *out = co_text(self->origin), S_OK;
}
HRESULT STDMETHODCALLTYPE la_user(LaunchArgs* self, BOOL* out) {
  STANDIN_UI("ICoreWebView2LaunchingExternalUriSchemeEventArgs::get_IsUserInitiated");
  return *out = self->user, S_OK;
}
HRESULT STDMETHODCALLTYPE la_get_cancel(LaunchArgs* self, BOOL* out) {
  STANDIN_UI("ICoreWebView2LaunchingExternalUriSchemeEventArgs::get_Cancel");
  return *out = self->cancel, S_OK;
}
HRESULT STDMETHODCALLTYPE la_put_cancel(LaunchArgs* self, BOOL v) {
  STANDIN_UI("ICoreWebView2LaunchingExternalUriSchemeEventArgs::put_Cancel");
  if (late_change(self, "ICoreWebView2LaunchingExternalUriSchemeEventArgs::put_Cancel"))
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  return self->cancel = v, S_OK;
}

}  // namespace

// The runtime hands an address of a scheme no page shows to the system's handler for it (its
// launch dialog, then the other program), unless a LaunchingExternalUriScheme handler cancels.
// `frame` names the document that asked ("top" or a frame's name).
void launch_external(View& v, const std::string& uri, const std::string& frame, bool user, std::function<void()> done) {
  static const auto vt = make_vtable<ICoreWebView2LaunchingExternalUriSchemeEventArgsVtbl>([](auto& t) {
    STANDIN_SET(t, get_Uri, &la_uri);
    STANDIN_SET(t, get_InitiatingOrigin, &la_origin);
    STANDIN_SET(t, get_IsUserInitiated, &la_user);
    STANDIN_SET(t, get_Cancel, &la_get_cancel);
    STANDIN_SET(t, put_Cancel, &la_put_cancel);
    STANDIN_SET(t, GetDeferral, &args_deferral);
  });
  auto* a = make_object<LaunchArgs>(&vt, "ICoreWebView2LaunchingExternalUriSchemeEventArgs",
                                    {&IID_ICoreWebView2LaunchingExternalUriSchemeEventArgs});
  a->uri = uri;
  auto it = v.frames.find(frame);
  a->origin = it != v.frames.end() ? it->second.origin : v.top.origin;
  a->user = user;
  a->settle = [a, &v, uri, frame, done]() -> std::function<void()> {
    // The launch itself only writes a log line. Cancelling changes which line is written.
    Line(a->cancel ? "launch_cancelled" : "external_launch").n("view", v.index).s("uri", uri).s("frame", frame).write();
    return done;
  };
  raise_event<ICoreWebView2LaunchingExternalUriSchemeEventHandler, ICoreWebView2LaunchingExternalUriSchemeEventArgs>(
      v, "LaunchingExternalUriScheme", a);
  finish_unless_deferred(a);
}

// The script snapshot and the id are taken now, before the posted task. Two navigations started
// back to back get consecutive ids, and each keeps the scripts that were ready when it began.
void navigate(View& v, const std::string& uri, bool user, const std::vector<std::string>& redirects,
              std::function<void(bool)> done) {
  // The scripts that are ready when the navigation starts are the ones its document runs.
  const std::vector<std::string> scripts = ready_scripts(v);
  const long long id = v.next_nav++;
  // `v` is captured by reference into the posted task, so the View must outlive it. A view closed
  // in the meantime finishes with done(false) and raises no events.
  post([&v, uri, user, redirects, done, scripts, id] {
    if (v.closed) return done(false);
    std::string at = uri;
    bool cancelled = raise_starting(v, "NavigationStarting", at, user, false, id);
    // Each redirect raises NavigationStarting again with the same id and redirected set, and the
    // loop stops at the first cancel. For example, with redirects {b, c} and a cancel on b, `at`
    // is b and c is never raised.
    for (std::size_t i = 0; !cancelled && i < redirects.size(); ++i) {
      at = redirects[i];
      cancelled = raise_starting(v, "NavigationStarting", at, user, true, id);
    }
    if (cancelled) {
      Line("navigation").n("view", v.index).s("uri", at).b("cancelled", true).write();
      raise_completed(v, "NavigationCompleted", false, id);
      return done(false);
    }
    const std::string scheme = scheme_of(at);
    if (!loads_in_a_document(scheme)) {
      // The runtime hands an address of another scheme to the system's handler.
      return launch_external(v, at, "top", user, [&v, id, done] {
        raise_completed(v, "NavigationCompleted", false, id);
        done(false);
      });
    }
    // Committing replaces the top document, clears every frame and counts a load. It first checks
    // closed, because a registered-scheme page arrives later, through the request's answer.
    auto commit = [&v, at, scripts, id, done](int status) {
      if (v.closed) return done(false);
      v.top = Document{at, origin_of(at), scripts, true, true};
      v.frames.clear();
      v.source = at;
      ++v.loads;
      Line("document").n("view", v.index).s("frame", "top").s("uri", at).n("status", status)
          .raw("scripts", id_list(scripts)).raw("active", id_list(active_scripts(v, v.top))).write();
      raise_completed(v, "NavigationCompleted", true, id);
      done(true);
    };
    if (scheme == "http" || scheme == "https" || scheme == "file" || scheme == "about" || scheme == "data")
      return commit(200);
    // A page of a registered scheme comes from the host's WebResourceRequested.
    Request r;
    r.uri = at;
    r.context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
    // A failed answer still commits, with status 0 in the log. The failure does not stop the
    // document from loading.
    send_request(v, v.top, false, r, [commit, at, &v](Answer a) {
      Line("page").n("view", v.index).s("uri", at).n("status", a.status).s("error", a.error)
          .n("bytes", static_cast<long long>(a.body.size())).write();
      commit(a.failed ? 0 : a.status);
    });
  });
}

// A frame of the top document navigates: FrameNavigationStarting, then its document.
void navigate_frame(View& v, const std::string& name, const std::string& uri, std::function<void(bool)> done) {
  const std::vector<std::string> scripts = ready_scripts(v);
  const long long id = v.next_nav++;
  bool cancelled = raise_starting(v, "FrameNavigationStarting", uri, false, false, id);
  if (cancelled) {
    Line("frame_navigation").n("view", v.index).s("frame", name).s("uri", uri).b("cancelled", true).write();
    raise_completed(v, "FrameNavigationCompleted", false, id);
    return done(false);
  }
  // A scheme that loads no document goes to launch_external under this frame's name. No
  // FrameNavigationCompleted is raised on that path.
  if (!loads_in_a_document(scheme_of(uri))) return launch_external(v, uri, name, false, [done] { done(false); });
  // Replaces any earlier document of that frame name and leaves the top document alone.
  const Document& d = v.frames[name] = Document{uri, origin_of(uri), scripts, true, false};
  Line("document").n("view", v.index).s("frame", name).s("uri", uri).raw("scripts", id_list(scripts))
      .raw("active", id_list(active_scripts(v, d))).write();
  raise_completed(v, "FrameNavigationCompleted", true, id);
  done(true);
}

namespace {

// ---- New windows and closing --------------------------------------------------------------
struct WindowArgs : DeferrableArgs {
  std::string uri;
  bool user = false;
  // Set through put_Handled, which late_change guards. settle reads it together with new_window to
  // decide whether the runtime opens its own popup.
  bool handled = false;
  IUnknown* new_window = nullptr;
  IUnknown* source_frame = nullptr;
  ~WindowArgs() {
    release(new_window);
    release(source_frame);
  }
};
HRESULT STDMETHODCALLTYPE wa_uri(WindowArgs* self, LPWSTR* out) {
  STANDIN_UI("ICoreWebView2NewWindowRequestedEventArgs::get_Uri");
  return *out = co_text(self->uri), S_OK;
}
HRESULT STDMETHODCALLTYPE wa_put_new(WindowArgs* self, IUnknown* w) {
  STANDIN_UI("ICoreWebView2NewWindowRequestedEventArgs::put_NewWindow");
  if (late_change(self, "ICoreWebView2NewWindowRequestedEventArgs::put_NewWindow"))
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  hold(self->new_window, w);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE wa_get_new(WindowArgs* self, IUnknown** out) {
  STANDIN_UI("ICoreWebView2NewWindowRequestedEventArgs::get_NewWindow");
  return *out = add_ref(self->new_window), S_OK;
}
HRESULT STDMETHODCALLTYPE wa_put_handled(WindowArgs* self, BOOL v) {
  STANDIN_UI("ICoreWebView2NewWindowRequestedEventArgs::put_Handled");
  if (late_change(self, "ICoreWebView2NewWindowRequestedEventArgs::put_Handled"))
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  return self->handled = v, S_OK;
}
HRESULT STDMETHODCALLTYPE wa_get_handled(WindowArgs* self, BOOL* out) {
  STANDIN_UI("ICoreWebView2NewWindowRequestedEventArgs::get_Handled");
  return *out = self->handled, S_OK;
}
HRESULT STDMETHODCALLTYPE wa_user(WindowArgs* self, BOOL* out) {
  STANDIN_UI("ICoreWebView2NewWindowRequestedEventArgs::get_IsUserInitiated");
  return *out = self->user, S_OK;
}
HRESULT STDMETHODCALLTYPE wa_name(WindowArgs*, LPWSTR* out) {
  STANDIN_UI("ICoreWebView2NewWindowRequestedEventArgs::get_Name");
  // The name is always empty.
  return *out = co_text(""), S_OK;
}

// A snapshot of the frame a new window was asked from: its name and address. Its id and kind
// are left unset, as the runtime documents them filled in only for a process's frame list.
struct FrameInfoObj : Obj {
  std::string name;
  std::string source;
};
HRESULT STDMETHODCALLTYPE fi_name(FrameInfoObj* self, LPWSTR* out) {
  STANDIN_UI("ICoreWebView2FrameInfo::get_Name");
  return *out = co_text(self->name), S_OK;
}
HRESULT STDMETHODCALLTYPE fi_source(FrameInfoObj* self, LPWSTR* out) {
  STANDIN_UI("ICoreWebView2FrameInfo::get_Source");
  return *out = co_text(self->source), S_OK;
}
// No parent, an id of 0 and the unknown kind.
HRESULT STDMETHODCALLTYPE fi_parent(FrameInfoObj*, IUnknown** out) { return *out = nullptr, S_OK; }
HRESULT STDMETHODCALLTYPE fi_id(FrameInfoObj*, UINT32* out) { return *out = 0, S_OK; }
HRESULT STDMETHODCALLTYPE fi_kind(FrameInfoObj*, COREWEBVIEW2_FRAME_KIND* out) {
  return *out = COREWEBVIEW2_FRAME_KIND_UNKNOWN, S_OK;
}

// Each call makes a fresh snapshot, so a later change to the frame does not affect it.
IUnknown* new_frame_info(const std::string& name, const std::string& source) {
  static const auto vt = make_vtable<ICoreWebView2FrameInfo2Vtbl>([](auto& t) {
    STANDIN_SET(t, get_Name, &fi_name);
    STANDIN_SET(t, get_Source, &fi_source);
    STANDIN_SET(t, get_ParentFrameInfo, &fi_parent);
    STANDIN_SET(t, get_FrameId, &fi_id);
    STANDIN_SET(t, get_FrameKind, &fi_kind);
  });
  auto* o = make_object<FrameInfoObj>(&vt, "ICoreWebView2FrameInfo",
                                      {&IID_ICoreWebView2FrameInfo, &IID_ICoreWebView2FrameInfo2});
  o->name = name;
  o->source = source;
  return reinterpret_cast<IUnknown*>(o);
}

HRESULT STDMETHODCALLTYPE wa_source_frame(WindowArgs* self, IUnknown** out) {
  STANDIN_UI("ICoreWebView2NewWindowRequestedEventArgs3::get_OriginalSourceFrameInfo");
  return *out = add_ref(self->source_frame), S_OK;
}

}  // namespace

void request_window_from(View& v, const std::string& frame, const std::string& uri, bool user, bool frame_info,
                         std::function<void()> done);

// Asks from the top document, with OriginalSourceFrameInfo available.
void request_window(View& v, const std::string& uri, bool user, std::function<void()> done) {
  request_window_from(v, "", uri, user, true, std::move(done));
}

// A new window asked for by the top document (frame "") or a frame of it; `frame_info` false
// plays a runtime older than OriginalSourceFrameInfo.
void request_window_from(View& v, const std::string& frame, const std::string& uri, bool user, bool frame_info,
                         std::function<void()> done) {
  static const auto vt = make_vtable<ICoreWebView2NewWindowRequestedEventArgs3Vtbl>([](auto& t) {
    STANDIN_SET(t, get_Uri, &wa_uri);
    STANDIN_SET(t, put_NewWindow, &wa_put_new);
    STANDIN_SET(t, get_NewWindow, &wa_get_new);
    STANDIN_SET(t, put_Handled, &wa_put_handled);
    STANDIN_SET(t, get_Handled, &wa_get_handled);
    STANDIN_SET(t, get_IsUserInitiated, &wa_user);
    STANDIN_SET(t, GetDeferral, &args_deferral);
    STANDIN_SET(t, get_Name, &wa_name);
    STANDIN_SET(t, get_OriginalSourceFrameInfo, &wa_source_frame);
  });
  auto* a = make_object<WindowArgs>(&vt, "ICoreWebView2NewWindowRequestedEventArgs",
                                    {&IID_ICoreWebView2NewWindowRequestedEventArgs,
                                     &IID_ICoreWebView2NewWindowRequestedEventArgs2,
                                     &IID_ICoreWebView2NewWindowRequestedEventArgs3});
  a->uri = uri;
  a->user = user;
  // pop_back removes NewWindowRequestedEventArgs3, the last IID above. The source frame is still
  // built below but cannot be reached through that interface.
  if (!frame_info) a->iids.pop_back();
  if (frame.empty()) {
    a->source_frame = new_frame_info("", v.top.uri);
  } else {
    auto it = v.frames.find(frame);
    // An unknown frame name goes to fail with the view's index.
    if (it == v.frames.end()) fail("no frame " + frame + " in view " + std::to_string(v.index));
    a->source_frame = new_frame_info(frame, it->second.uri);
  }
  // `done` runs whether or not the event was handled. The log records a popup when neither Handled
  // nor a new window was set.
  a->settle = [a, &v, uri, user, frame, done]() -> std::function<void()> {
    // Not handled and no window given: the runtime opens a popup window of its own.
    Line("new_window").n("view", v.index).s("uri", uri).b("user", user).b("handled", a->handled)
        .b("host_window", a->new_window != nullptr).b("popup", !a->handled && !a->new_window)
        .s("frame", frame.empty() ? "top" : frame).write();
    return done;
  };
  raise_event<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2NewWindowRequestedEventArgs>(
      v, "NewWindowRequested", a);
  finish_unless_deferred(a);
}

void request_close(View& v) {
  Line("close_requested").n("view", v.index).write();
  // Handlers receive null as their args.
  raise_event<ICoreWebView2WindowCloseRequestedEventHandler, IUnknown>(v, "WindowCloseRequested", nullptr);
}

// Returns at once when the view is already closed. `closed` is set before the handlers are
// released, so send_request and a pending navigation see it from then on.
void close_view(View& v) {
  if (v.closed) return;
  v.closed = true;
  Line("closed").n("view", v.index).b("ui_thread", GetCurrentThreadId() == rt().ui_thread).write();
  v.events.release_all(v.index);
}

}  // namespace standin
