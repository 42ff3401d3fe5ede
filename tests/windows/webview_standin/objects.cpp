// The environment, controller, webview and settings objects the host holds.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "runtime.h"

namespace standin {

void request_window(View& v, const std::string& uri, bool user, std::function<void()> done);

namespace {

// This is the base of the settings, webview and controller objects. Each one points at the same
// View, so state set through one interface, such as visible or closed, shows through the others.
struct ViewObj : Obj {
  View* view = nullptr;
};

// This casts the raw self of a vtable call. It is only valid for objects built on ViewObj, which
// SettingsObj also is.
View& of(void* self) { return *static_cast<ViewObj*>(self)->view; }

// The environment has no View, so it keeps its own list of event handlers.
struct EnvObj : Obj {
  EventList events;
};

// ---- Events --------------------------------------------------------------------------------
// An event's name as a template argument.
template <std::size_t N>
struct EventName {
  char text[N];
  // N counts the closing NUL and copy_n copies it, so text is a C string. The constexpr
  // constructor lets a string literal become a class-type template argument, which STANDIN_EVENT
  // relies on through #name.
  constexpr EventName(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// These overloads let one add_event/remove_event template serve both owners. A view's handlers
// live on its View, the environment's on itself, and the environment is never treated as closed.
EventList& events_of(ViewObj* self) { return of(self).events; }
EventList& events_of(EnvObj* self) { return self->events; }
bool is_closed(ViewObj* self) { return of(self).closed; }
bool is_closed(EnvObj*) { return false; }

// Every add_/remove_ pair keeps its handlers in its owner's list under the event's name; a
// closed view takes none.
template <class O, EventName E>
HRESULT STDMETHODCALLTYPE add_event(O* self, IUnknown* h, EventRegistrationToken* token) {
  STANDIN_UI((std::string("add_") + E.text).c_str());
  // Adding fails with ERROR_INVALID_STATE once the view is closed. remove_event has no such check,
  // so handlers added earlier can still be removed after Close.
  if (is_closed(self)) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  return events_of(self).add(E.text, h, token);
}
template <class O, EventName E>
HRESULT STDMETHODCALLTYPE remove_event(O* self, EventRegistrationToken token) {
  STANDIN_UI((std::string("remove_") + E.text).c_str());
  return events_of(self).remove(E.text, token);
}
// Each use fills both the add_ and remove_ slots. #name turns the event's identifier into the
// string literal that becomes E.
#define STANDIN_EVENT(t, O, name)                      \
  STANDIN_SET(t, add_##name, (&add_event<O, #name>)); \
  STANDIN_SET(t, remove_##name, (&remove_event<O, #name>))

// ---- Settings ------------------------------------------------------------------------------
struct SettingsObj : ViewObj {
  // Flags are keyed by the getter's vtable offset (see STANDIN_FLAG). The user agent starts from
  // the fixed string here until put_UserAgent replaces it.
  std::map<std::size_t, BOOL> flags;
  std::string user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) tarvel-standin";
};

template <std::size_t Slot>
HRESULT STDMETHODCALLTYPE get_flag(SettingsObj* self, BOOL* out) {
  STANDIN_UI("ICoreWebView2Settings get");
  // A flag never put reads as TRUE. For example, get_IsScriptEnabled before any
  // put_IsScriptEnabled gives TRUE; after put FALSE it gives FALSE.
  auto it = self->flags.find(Slot);
  *out = it == self->flags.end() ? TRUE : it->second;
  return S_OK;
}
template <std::size_t Slot>
HRESULT STDMETHODCALLTYPE put_flag(SettingsObj* self, BOOL v) {
  STANDIN_UI("ICoreWebView2Settings put");
  self->flags[Slot] = v;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE get_agent(SettingsObj* self, LPWSTR* out) { return *out = co_text(self->user_agent), S_OK; }
// The agent is stored narrowed and handed back as a fresh co_text copy on each get.
HRESULT STDMETHODCALLTYPE put_agent(SettingsObj* self, LPCWSTR v) { return self->user_agent = narrow(v), S_OK; }

// The getter and the setter both use the offset of get_name as Slot, so they read and write one
// map entry. Each property still gets its own key, because every getter sits at a different offset
// in the vtable.
#define STANDIN_FLAG(t, name)                                                                          \
  STANDIN_SET(t, get_##name, (&get_flag<offsetof(ICoreWebView2Settings9Vtbl, get_##name)>));          \
  STANDIN_SET(t, put_##name, (&put_flag<offsetof(ICoreWebView2Settings9Vtbl, get_##name)>))

IUnknown* new_settings(View* view) {
  // The table is built once, on the first call, and shared by every settings object; the lambda
  // fills in only the listed slots.
  static const auto v = make_vtable<ICoreWebView2Settings9Vtbl>([](auto& t) {
    STANDIN_FLAG(t, IsScriptEnabled);
    STANDIN_FLAG(t, IsWebMessageEnabled);
    STANDIN_FLAG(t, AreDefaultScriptDialogsEnabled);
    STANDIN_FLAG(t, IsStatusBarEnabled);
    STANDIN_FLAG(t, AreDevToolsEnabled);
    STANDIN_FLAG(t, AreDefaultContextMenusEnabled);
    STANDIN_FLAG(t, AreHostObjectsAllowed);
    STANDIN_FLAG(t, IsZoomControlEnabled);
    STANDIN_FLAG(t, IsBuiltInErrorPageEnabled);
    STANDIN_FLAG(t, AreBrowserAcceleratorKeysEnabled);
    STANDIN_FLAG(t, IsPasswordAutosaveEnabled);
    STANDIN_FLAG(t, IsGeneralAutofillEnabled);
    STANDIN_FLAG(t, IsPinchZoomEnabled);
    STANDIN_FLAG(t, IsSwipeNavigationEnabled);
    STANDIN_FLAG(t, IsReputationCheckingRequired);
    STANDIN_FLAG(t, IsNonClientRegionSupportEnabled);
    STANDIN_SET(t, get_UserAgent, &get_agent);
    STANDIN_SET(t, put_UserAgent, &put_agent);
  });
  // The IID list runs from Settings to Settings9. The Settings9 vtable begins with the methods of
  // each earlier version in order, so this one table serves all nine.
  auto* o = make_object<SettingsObj>(
      &v, "ICoreWebView2Settings",
      {&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3, &IID_ICoreWebView2Settings4,
       &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6, &IID_ICoreWebView2Settings7, &IID_ICoreWebView2Settings8,
       &IID_ICoreWebView2Settings9});
  o->view = view;
  return reinterpret_cast<IUnknown*>(o);
}

// ---- The webview ---------------------------------------------------------------------------
#define STANDIN_CLOSED_CHECK(self) \
  if (of(self).closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE)

HRESULT STDMETHODCALLTYPE wv_settings(ViewObj* self, IUnknown** out) {
  STANDIN_UI("ICoreWebView2::get_Settings");
  // A closed view refuses. Otherwise the caller receives the view's settings object through
  // add_ref, as a COM out-parameter.
  STANDIN_CLOSED_CHECK(self);
  return *out = add_ref(of(self).settings), S_OK;
}
HRESULT STDMETHODCALLTYPE wv_source(ViewObj* self, LPWSTR* out) {
  STANDIN_UI("ICoreWebView2::get_Source");
  // A view that has never been given a source reports about:blank rather than an empty string.
  return *out = co_text(of(self).source.empty() ? "about:blank" : of(self).source), S_OK;
}
HRESULT STDMETHODCALLTYPE wv_navigate(ViewObj* self, LPCWSTR uri) {
  STANDIN_UI("ICoreWebView2::Navigate");
  STANDIN_CLOSED_CHECK(self);
  std::string u = narrow(uri);
  View& v = of(self);
  Line("navigate").n("view", v.index).s("uri", u).write();
  // Navigate answers S_OK at once; the completion callback given to navigate() ignores its result.
  navigate(v, u, false, {}, [](bool) {});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE wv_add_script(ViewObj* self, LPCWSTR text,
                                        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
  STANDIN_UI("ICoreWebView2::AddScriptToExecuteOnDocumentCreated");
  STANDIN_CLOSED_CHECK(self);
  View& v = of(self);
  Script s;
  // Ids have the form "<view index>.<count>"; the third script added to view 0 is "0.3". They stay
  // unique because scripts are never erased, only marked removed.
  s.id = std::to_string(v.index) + "." + std::to_string(v.scripts.size() + 1);
  s.text = narrow(text);
  Line("script").n("view", v.index).s("id", s.id).s("text", s.text).write();
  v.scripts.push_back(s);
  // An index is kept, not a reference, because later push_backs may reallocate scripts. Positions
  // never move, since nothing is erased.
  const std::size_t at = v.scripts.size() - 1;
  // The handler gets a reference here so it outlives the post. deliver releases it through
  // drop_handler after invoking it.
  if (handler) handler->lpVtbl->AddRef(handler);
  auto deliver = [&v, at, handler](HRESULT hr) {
    // Only a successful completion marks the script ready. On failure the handler is invoked with
    // a null id.
    if (SUCCEEDED(hr)) v.scripts[at].ready = true;
    Line("script_ready").n("view", v.index).s("id", v.scripts[at].id).n("hr", hr).write();
    if (!handler) return;
    std::wstring id = widen(v.scripts[at].id);
    in_handler("AddScriptToExecuteOnDocumentCreatedCompleted",
               [&] { handler->lpVtbl->Invoke(handler, hr, SUCCEEDED(hr) ? id.c_str() : nullptr); });
    drop_handler(reinterpret_cast<IUnknown*>(handler), "AddScriptToExecuteOnDocumentCreatedCompleted", v.index);
  };
  // post gets two callbacks, one delivering S_OK and one delivering ERROR_POSSIBLE_DEADLOCK. Both
  // go through deliver, so the log line, the Invoke and the release happen the same way whichever
  // runs.
  post([deliver] { deliver(S_OK); }, [deliver] { deliver(HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK)); });
  return S_OK;
}
HRESULT STDMETHODCALLTYPE wv_remove_script(ViewObj* self, LPCWSTR id) {
  STANDIN_UI("ICoreWebView2::RemoveScriptToExecuteOnDocumentCreated");
  // Every script with this id is marked removed, with no closed check. An unknown id changes
  // nothing and still returns S_OK.
  for (Script& s : of(self).scripts)
    if (s.id == narrow(id)) s.removed = true;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE wv_execute(ViewObj* self, LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) {
  STANDIN_UI("ICoreWebView2::ExecuteScript");
  STANDIN_CLOSED_CHECK(self);
  Line("execute_script").n("view", of(self).index).s("text", narrow(script)).write();
  // Without a handler nothing is posted; the script is only logged.
  if (!handler) return S_OK;
  handler->lpVtbl->AddRef(handler);
  auto deliver = [handler](HRESULT hr) {
    // Every script result is the JSON text null, and the reference taken above is released right
    // after the call.
    in_handler("ExecuteScriptCompleted", [&] { handler->lpVtbl->Invoke(handler, hr, L"null"); });
    handler->lpVtbl->Release(handler);
  };
  post([deliver] { deliver(S_OK); }, [deliver] { deliver(HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK)); });
  return S_OK;
}
HRESULT STDMETHODCALLTYPE wv_add_filter(ViewObj* self, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  STANDIN_UI("ICoreWebView2::AddWebResourceRequestedFilter");
  Line("filter").n("view", of(self).index).s("uri", narrow(uri)).n("context", context).b("source_kinds", false).write();
  // The plain form stores pattern, context and false, because it takes no source kinds.
  of(self).filters.push_back({narrow(uri), context, false});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE wv_add_filter_kinds(ViewObj* self, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                                              COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) {
  STANDIN_UI("ICoreWebView2_22::AddWebResourceRequestedFilterWithRequestSourceKinds");
  // An empty set of kinds is rejected before anything is logged or stored.
  if (kinds == 0) return E_INVALIDARG;
  Line("filter").n("view", of(self).index).s("uri", narrow(uri)).n("context", context).b("source_kinds", true)
      .n("kinds", static_cast<long long>(kinds)).write();
  of(self).filters.push_back(
      {narrow(uri), context, (kinds & COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT) != 0});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE wv_remove_filter(ViewObj* self, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  STANDIN_UI("ICoreWebView2::RemoveWebResourceRequestedFilter");
  auto& f = of(self).filters;
  // Only the first filter whose pattern string and context both match exactly is removed. An
  // identical second entry stays, and finding no match still returns S_OK.
  for (auto it = f.begin(); it != f.end(); ++it)
    if (it->pattern == narrow(uri) && it->context == context) {
      f.erase(it);
      break;
    }
  return S_OK;
}
HRESULT STDMETHODCALLTYPE wv_stop(ViewObj* self) {
  STANDIN_UI("ICoreWebView2::Stop");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE wv_title(ViewObj* self, LPWSTR* out) {
  STANDIN_UI("ICoreWebView2::get_DocumentTitle");
  return *out = co_text("page"), S_OK;
}
HRESULT STDMETHODCALLTYPE wv_false(ViewObj* self, BOOL* out) {
  STANDIN_UI("ICoreWebView2 get");
  return *out = FALSE, S_OK;
}
// This is declared ahead because new_webview's vtable names it, while its body needs
// g_environment, which is defined further down.
HRESULT STDMETHODCALLTYPE wv_environment(ViewObj* self, IUnknown** out);
// Reports the id of the process this code runs in.
HRESULT STDMETHODCALLTYPE wv_process_id(ViewObj* self, UINT32* out) {
  STANDIN_UI("ICoreWebView2::get_BrowserProcessId");
  return *out = GetCurrentProcessId(), S_OK;
}

// The top frame's id: one per view, never 0 (the runtime's "no frame").
HRESULT STDMETHODCALLTYPE wv_frame_id(ViewObj* self, UINT32* out) {
  STANDIN_UI("ICoreWebView2_20::get_FrameId");
  // View 0 reports frame 1 and view 1 reports frame 2, so no view ever reports 0.
  return *out = static_cast<UINT32>(of(self).index + 1), S_OK;
}

IUnknown* new_webview(View* view) {
  // The ICoreWebView2_22 vtable begins with the methods of every earlier version, so this one
  // table serves all 22 IIDs listed below. The events share the view's EventList under their
  // names.
  static const auto v = make_vtable<ICoreWebView2_22Vtbl>([](auto& t) {
    STANDIN_SET(t, get_Settings, &wv_settings);
    STANDIN_SET(t, get_Source, &wv_source);
    STANDIN_SET(t, Navigate, &wv_navigate);
    STANDIN_SET(t, AddScriptToExecuteOnDocumentCreated, &wv_add_script);
    STANDIN_SET(t, RemoveScriptToExecuteOnDocumentCreated, &wv_remove_script);
    STANDIN_SET(t, ExecuteScript, &wv_execute);
    STANDIN_SET(t, AddWebResourceRequestedFilter, &wv_add_filter);
    STANDIN_SET(t, RemoveWebResourceRequestedFilter, &wv_remove_filter);
    STANDIN_SET(t, AddWebResourceRequestedFilterWithRequestSourceKinds, &wv_add_filter_kinds);
    STANDIN_SET(t, Stop, &wv_stop);
    STANDIN_SET(t, get_DocumentTitle, &wv_title);
    STANDIN_SET(t, get_CanGoBack, &wv_false);
    STANDIN_SET(t, get_CanGoForward, &wv_false);
    STANDIN_SET(t, get_ContainsFullScreenElement, &wv_false);
    STANDIN_SET(t, get_Environment, &wv_environment);
    STANDIN_SET(t, get_BrowserProcessId, &wv_process_id);
    STANDIN_SET(t, get_FrameId, &wv_frame_id);
    STANDIN_EVENT(t, ViewObj, NavigationStarting);
    STANDIN_EVENT(t, ViewObj, ContentLoading);
    STANDIN_EVENT(t, ViewObj, SourceChanged);
    STANDIN_EVENT(t, ViewObj, HistoryChanged);
    STANDIN_EVENT(t, ViewObj, NavigationCompleted);
    STANDIN_EVENT(t, ViewObj, FrameNavigationStarting);
    STANDIN_EVENT(t, ViewObj, FrameNavigationCompleted);
    STANDIN_EVENT(t, ViewObj, ScriptDialogOpening);
    STANDIN_EVENT(t, ViewObj, PermissionRequested);
    STANDIN_EVENT(t, ViewObj, ProcessFailed);
    STANDIN_EVENT(t, ViewObj, WebMessageReceived);
    STANDIN_EVENT(t, ViewObj, NewWindowRequested);
    STANDIN_EVENT(t, ViewObj, DocumentTitleChanged);
    STANDIN_EVENT(t, ViewObj, ContainsFullScreenElementChanged);
    STANDIN_EVENT(t, ViewObj, WebResourceRequested);
    STANDIN_EVENT(t, ViewObj, WindowCloseRequested);
    STANDIN_EVENT(t, ViewObj, WebResourceResponseReceived);
    STANDIN_EVENT(t, ViewObj, DOMContentLoaded);
    STANDIN_EVENT(t, ViewObj, FrameCreated);
    STANDIN_EVENT(t, ViewObj, DownloadStarting);
    STANDIN_EVENT(t, ViewObj, ClientCertificateRequested);
    STANDIN_EVENT(t, ViewObj, BasicAuthenticationRequested);
    STANDIN_EVENT(t, ViewObj, ContextMenuRequested);
    STANDIN_EVENT(t, ViewObj, StatusBarTextChanged);
    STANDIN_EVENT(t, ViewObj, ServerCertificateErrorDetected);
    STANDIN_EVENT(t, ViewObj, FaviconChanged);
    STANDIN_EVENT(t, ViewObj, LaunchingExternalUriScheme);
  });
  auto* o = make_object<ViewObj>(
      &v, "ICoreWebView2",
      {&IID_ICoreWebView2,    &IID_ICoreWebView2_2,  &IID_ICoreWebView2_3,  &IID_ICoreWebView2_4,
       &IID_ICoreWebView2_5,  &IID_ICoreWebView2_6,  &IID_ICoreWebView2_7,  &IID_ICoreWebView2_8,
       &IID_ICoreWebView2_9,  &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12,
       &IID_ICoreWebView2_13, &IID_ICoreWebView2_14, &IID_ICoreWebView2_15, &IID_ICoreWebView2_16,
       &IID_ICoreWebView2_17, &IID_ICoreWebView2_18, &IID_ICoreWebView2_19, &IID_ICoreWebView2_20,
       &IID_ICoreWebView2_21, &IID_ICoreWebView2_22});
  o->view = view;
  return reinterpret_cast<IUnknown*>(o);
}

// ---- The controller ------------------------------------------------------------------------
HRESULT STDMETHODCALLTYPE c_get_visible(ViewObj* self, BOOL* out) {
  STANDIN_UI("ICoreWebView2Controller::get_IsVisible");
  // The getters for visibility, bounds and parent still answer after Close. Only the calls that
  // use STANDIN_CLOSED_CHECK refuse.
  return *out = of(self).visible, S_OK;
}
HRESULT STDMETHODCALLTYPE c_put_visible(ViewObj* self, BOOL v) {
  STANDIN_UI("ICoreWebView2Controller::put_IsVisible");
  STANDIN_CLOSED_CHECK(self);
  // The new value is stored on the shared View first and then logged, so the log line records the
  // value get_IsVisible now returns.
  of(self).visible = v;
  Line("visible").n("view", of(self).index).b("visible", v).write();
  return S_OK;
}
HRESULT STDMETHODCALLTYPE c_get_bounds(ViewObj* self, RECT* out) {
  STANDIN_UI("ICoreWebView2Controller::get_Bounds");
  return *out = of(self).bounds, S_OK;
}
HRESULT STDMETHODCALLTYPE c_put_bounds(ViewObj* self, RECT r) {
  STANDIN_UI("ICoreWebView2Controller::put_Bounds");
  STANDIN_CLOSED_CHECK(self);
  of(self).bounds = r;
  return S_OK;
}
// Zoom always reads 1.0; put_ZoomFactor accepts any value and drops it.
HRESULT STDMETHODCALLTYPE c_get_zoom(ViewObj* self, double* out) {
  STANDIN_UI("ICoreWebView2Controller::get_ZoomFactor");
  return *out = 1.0, S_OK;
}
HRESULT STDMETHODCALLTYPE c_put_zoom(ViewObj* self, double) {
  STANDIN_UI("ICoreWebView2Controller::put_ZoomFactor");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE c_focus(ViewObj* self, COREWEBVIEW2_MOVE_FOCUS_REASON) {
  STANDIN_UI("ICoreWebView2Controller::MoveFocus");
  STANDIN_CLOSED_CHECK(self);
  Line("focus").n("view", of(self).index).write();
  return S_OK;
}
HRESULT STDMETHODCALLTYPE c_get_parent(ViewObj* self, HWND* out) {
  STANDIN_UI("ICoreWebView2Controller::get_ParentWindow");
  return *out = of(self).parent, S_OK;
}
HRESULT STDMETHODCALLTYPE c_put_parent(ViewObj* self, HWND h) {
  STANDIN_UI("ICoreWebView2Controller::put_ParentWindow");
  // The parent is stored without a closed check or a log line, so get_ParentWindow returns
  // whatever was last put.
  return of(self).parent = h, S_OK;
}
HRESULT STDMETHODCALLTYPE c_moved(ViewObj* self) {
  STANDIN_UI("ICoreWebView2Controller::NotifyParentWindowPositionChanged");
  Line("parent_moved").n("view", of(self).index).write();
  return S_OK;
}
HRESULT STDMETHODCALLTYPE c_close(ViewObj* self) {
  STANDIN_UI("ICoreWebView2Controller::Close");
  // Close is handed to close_view for the shared View. There is no closed check here, so a second
  // Close also returns S_OK.
  close_view(of(self));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE c_webview(ViewObj* self, IUnknown** out) {
  STANDIN_UI("ICoreWebView2Controller::get_CoreWebView2");
  STANDIN_CLOSED_CHECK(self);
  return *out = add_ref(of(self).webview), S_OK;
}
HRESULT STDMETHODCALLTYPE c_get_color(ViewObj* self, COREWEBVIEW2_COLOR* out) {
  STANDIN_UI("ICoreWebView2Controller2::get_DefaultBackgroundColor");
  *out = COREWEBVIEW2_COLOR{255, 255, 255, 255};
  return S_OK;
}
HRESULT STDMETHODCALLTYPE c_put_color(ViewObj* self, COREWEBVIEW2_COLOR) {
  STANDIN_UI("ICoreWebView2Controller2::put_DefaultBackgroundColor");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE c_get_scale(ViewObj* self, double* out) {
  STANDIN_UI("ICoreWebView2Controller3::get_RasterizationScale");
  return *out = 1.0, S_OK;
}
HRESULT STDMETHODCALLTYPE c_put_scale(ViewObj* self, double s) {
  STANDIN_UI("ICoreWebView2Controller3::put_RasterizationScale");
  // The scale is logged in whole percent, rounded half up: 1.25 gives 125.5 and is cut to 125, and
  // 1.333 gives 133.8 and is cut to 133.
  Line("scale").n("view", of(self).index).n("percent", static_cast<long long>(s * 100 + 0.5)).write();
  return S_OK;
}
// This is shared by ShouldDetectMonitorScaleChanges and AllowExternalDrop: both always read TRUE,
// and c_put_bool ignores writes.
HRESULT STDMETHODCALLTYPE c_get_bool(ViewObj* self, BOOL* out) {
  STANDIN_UI("ICoreWebView2Controller get");
  return *out = TRUE, S_OK;
}
HRESULT STDMETHODCALLTYPE c_put_bool(ViewObj* self, BOOL) {
  STANDIN_UI("ICoreWebView2Controller put");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE c_get_mode(ViewObj* self, COREWEBVIEW2_BOUNDS_MODE* out) {
  STANDIN_UI("ICoreWebView2Controller3::get_BoundsMode");
  return *out = COREWEBVIEW2_BOUNDS_MODE_USE_RAW_PIXELS, S_OK;
}
HRESULT STDMETHODCALLTYPE c_put_mode(ViewObj* self, COREWEBVIEW2_BOUNDS_MODE) {
  STANDIN_UI("ICoreWebView2Controller3::put_BoundsMode");
  return S_OK;
}

IUnknown* new_controller(View* view) {
  // This table is built once and shared by all controllers. Each controller is a ViewObj on the
  // same View as its webview and settings.
  static const auto v = make_vtable<ICoreWebView2Controller4Vtbl>([](auto& t) {
    STANDIN_SET(t, get_IsVisible, &c_get_visible);
    STANDIN_SET(t, put_IsVisible, &c_put_visible);
    STANDIN_SET(t, get_Bounds, &c_get_bounds);
    STANDIN_SET(t, put_Bounds, &c_put_bounds);
    STANDIN_SET(t, get_ZoomFactor, &c_get_zoom);
    STANDIN_SET(t, put_ZoomFactor, &c_put_zoom);
    STANDIN_SET(t, MoveFocus, &c_focus);
    STANDIN_SET(t, get_ParentWindow, &c_get_parent);
    STANDIN_SET(t, put_ParentWindow, &c_put_parent);
    STANDIN_SET(t, NotifyParentWindowPositionChanged, &c_moved);
    STANDIN_SET(t, Close, &c_close);
    STANDIN_SET(t, get_CoreWebView2, &c_webview);
    STANDIN_SET(t, get_DefaultBackgroundColor, &c_get_color);
    STANDIN_SET(t, put_DefaultBackgroundColor, &c_put_color);
    STANDIN_SET(t, get_RasterizationScale, &c_get_scale);
    STANDIN_SET(t, put_RasterizationScale, &c_put_scale);
    STANDIN_SET(t, get_ShouldDetectMonitorScaleChanges, &c_get_bool);
    STANDIN_SET(t, put_ShouldDetectMonitorScaleChanges, &c_put_bool);
    STANDIN_SET(t, get_BoundsMode, &c_get_mode);
    STANDIN_SET(t, put_BoundsMode, &c_put_mode);
    STANDIN_SET(t, get_AllowExternalDrop, &c_get_bool);
    STANDIN_SET(t, put_AllowExternalDrop, &c_put_bool);
    STANDIN_EVENT(t, ViewObj, ZoomFactorChanged);
    STANDIN_EVENT(t, ViewObj, MoveFocusRequested);
    STANDIN_EVENT(t, ViewObj, GotFocus);
    STANDIN_EVENT(t, ViewObj, LostFocus);
    STANDIN_EVENT(t, ViewObj, AcceleratorKeyPressed);
    STANDIN_EVENT(t, ViewObj, RasterizationScaleChanged);
  });
  auto* o = make_object<ViewObj>(&v, "ICoreWebView2Controller",
                                 {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2,
                                  &IID_ICoreWebView2Controller3, &IID_ICoreWebView2Controller4});
  o->view = view;
  return reinterpret_cast<IUnknown*>(o);
}

// ---- The environment -----------------------------------------------------------------------
IUnknown* g_environment = nullptr;  // the first one, for get_Environment

HRESULT STDMETHODCALLTYPE env_create_controller(EnvObj*, HWND parent,
                                                ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  STANDIN_UI("ICoreWebView2Environment::CreateCoreWebView2Controller");
  // A null handler or a parent that is not a window is rejected before the counter moves, so those
  // attempts do not count toward refuse_controller.
  if (!handler) return E_POINTER;
  if (!IsWindow(parent)) return E_INVALIDARG;
  Runtime& r = rt();
  // Counted calls are numbered from 0. For example, refuse_controller holding {1} refuses the
  // second counted call and lets the first and third through.
  const long long call = r.controller_calls++;
  if (std::find(r.refuse_controller.begin(), r.refuse_controller.end(), call) != r.refuse_controller.end()) {
    // As a runtime whose browser process is gone: refused at once, no completion to come.
    Line("controller_refused").n("call", call).write();
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  }
  // S_OK here means only that the request was taken. The controller, or a failure, arrives later
  // through the handler.
  create_controller(parent, handler);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE env_response(EnvObj*, IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                       IUnknown** out) {
  STANDIN_UI("ICoreWebView2Environment::CreateWebResourceResponse");
  *out = new_response(content, status, narrow(reason), narrow(headers));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE env_version(EnvObj*, LPWSTR* out) {
  STANDIN_UI("ICoreWebView2Environment::get_BrowserVersionString");
  return *out = co_text(rt().version), S_OK;
}
HRESULT STDMETHODCALLTYPE env_user_data(EnvObj*, LPWSTR* out) {
  STANDIN_UI("ICoreWebView2Environment7::get_UserDataFolder");
  return *out = co_text(rt().user_data), S_OK;
}
HRESULT STDMETHODCALLTYPE wv_environment(ViewObj* self, IUnknown** out) {
  STANDIN_UI("ICoreWebView2_2::get_Environment");
  (void)self;
  // Every webview returns the first environment created, whichever environment actually made it.
  return *out = add_ref(g_environment), S_OK;
}

}  // namespace

IUnknown* new_environment() {
  static const auto v = make_vtable<ICoreWebView2Environment14Vtbl>([](auto& t) {
    STANDIN_SET(t, CreateCoreWebView2Controller, &env_create_controller);
    STANDIN_SET(t, CreateWebResourceResponse, &env_response);
    STANDIN_SET(t, get_BrowserVersionString, &env_version);
    STANDIN_SET(t, get_UserDataFolder, &env_user_data);
    STANDIN_EVENT(t, EnvObj, NewBrowserVersionAvailable);
    STANDIN_EVENT(t, EnvObj, BrowserProcessExited);
    STANDIN_EVENT(t, EnvObj, ProcessInfosChanged);
  });
  auto* o = make_object<EnvObj>(
      &v, "ICoreWebView2Environment",
      {&IID_ICoreWebView2Environment,   &IID_ICoreWebView2Environment2,  &IID_ICoreWebView2Environment3,
       &IID_ICoreWebView2Environment4,  &IID_ICoreWebView2Environment5,  &IID_ICoreWebView2Environment6,
       &IID_ICoreWebView2Environment7,  &IID_ICoreWebView2Environment8,  &IID_ICoreWebView2Environment9,
       &IID_ICoreWebView2Environment10, &IID_ICoreWebView2Environment11, &IID_ICoreWebView2Environment12,
       &IID_ICoreWebView2Environment13, &IID_ICoreWebView2Environment14});
  // Only the first environment is remembered. The extra reference keeps it alive for
  // get_Environment even after the host releases its own.
  if (!g_environment) {
    g_environment = reinterpret_cast<IUnknown*>(o);
    o->refs++;  // kept for get_Environment
  }
  return reinterpret_cast<IUnknown*>(o);
}

namespace {

// This is the id of the timer on rt().hwnd that polls held creations. One timer serves every
// waiting creation, and SetTimer with the same id restarts it rather than adding another.
constexpr UINT_PTR kHoldTimer = 2;

// True while a path is set and no file exists there. An empty path means creations are never held.
bool held(const std::string& path) {
  return !path.empty() && GetFileAttributesW(widen(path).c_str()) == INVALID_FILE_ATTRIBUTES;
}

}  // namespace

void create_controller(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  Runtime& r = rt();
  // The handler gets a reference that lasts until deliver has invoked it and passed it to
  // drop_handler.
  handler->lpVtbl->AddRef(handler);
  // This is the index the view would get if it were created now, logged as asked_as. The real
  // index is taken at delivery, when other views may have been added first.
  const int index = static_cast<int>(r.views.size());
  Line("controller_requested").n("view", index).write();
  auto deliver = [handler, parent, index](HRESULT hr) {
    Runtime& r = rt();
    IUnknown* controller = nullptr;
    // A parent window destroyed while creation was pending turns success into E_ABORT, and the
    // handler then gets a null controller.
    if (SUCCEEDED(hr) && !IsWindow(parent)) hr = E_ABORT;
    if (SUCCEEDED(hr)) {
      // The View is pushed before its objects are made, so settings, webview and controller all
      // receive its final pointer and index.
      auto* v = new View;
      v->index = static_cast<int>(r.views.size());
      v->parent = parent;
      r.views.push_back(v);
      v->settings = new_settings(v);
      v->webview = new_webview(v);
      v->controller = new_controller(v);
      controller = v->controller;
      Line("controller_created").n("view", v->index).n("asked_as", index).write();
    } else {
      Line("controller_failed").n("view", index).n("hr", hr).write();
    }
    in_handler("CreateCoreWebView2ControllerCompleted", [&] {
      handler->lpVtbl->Invoke(handler, hr, reinterpret_cast<ICoreWebView2Controller*>(controller));
    });
    // The handler's reference is dropped whether creation succeeded or failed, tagged with the
    // index it was requested as.
    drop_handler(reinterpret_cast<IUnknown*>(handler), "CreateCoreWebView2ControllerCompleted", index);
  };
  auto abort = [deliver] { deliver(HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK)); };
  // A test may hold the creation until a file of its appears (or 20 s pass). It is looked for
  // on a timer, so the UI thread goes on with everything else meanwhile, the script's timed
  // steps included.
  if (held(r.hold_controller)) {
    // This list is static, so every held creation joins one list, each paired with the tick at
    // which it began waiting.
    static std::vector<std::pair<DWORD, std::function<void(HRESULT)>>> waiting;
    waiting.emplace_back(GetTickCount(), deliver);
    auto poll = [](HWND, UINT, UINT_PTR, DWORD) {
      for (auto it = waiting.begin(); it != waiting.end();) {
        // A creation keeps waiting while the file is absent and less than 20000 ms have passed.
        // Unsigned subtraction keeps the age right across a GetTickCount wrap-around.
        if (held(rt().hold_controller) && GetTickCount() - it->first < 20000) {
          ++it;
          continue;
        }
        // The deliver is moved out before erase and then posted like an unheld creation, so the
        // handler never runs inside the timer callback.
        auto deliver = std::move(it->second);
        it = waiting.erase(it);
        post([deliver] { deliver(S_OK); }, [deliver] { deliver(HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK)); });
      }
      // The timer stops once nothing is left waiting; a later held creation starts it again.
      if (waiting.empty()) KillTimer(rt().hwnd, kHoldTimer);
    };
    SetTimer(r.hwnd, kHoldTimer, 20, poll);
    return;
  }
  // An unheld creation is posted at once, with the same deadlock fallback as a held one.
  post([deliver] { deliver(S_OK); }, abort);
}

}  // namespace standin
