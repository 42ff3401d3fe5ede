// The GTK 3 + WebKitGTK 4.1 backend of our desktop framework. It carries WebKit's events to the
// shared decisions (platform/navigation.h, platform/webview_logic.h) and their answers back;
// the start-up sequence is desktop.cpp's.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "platform/assets.h"
#include "platform/bridge_script.h"
#include "platform/call_gate.h"
#include "platform/desktop.h"
#include "platform/gtk/web_extension/guard_protocol.h"
#include "platform/navigation.h"
#include "platform/os/folders.h"
#include "platform/webview2_logic.h"
#include "platform/webview_logic.h"
#include "support/ascii.h"

namespace tarvel::platform {
namespace {

std::string host_of(const std::string& uri) {
  GUri* u = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!u) return {};
  std::string h = g_uri_get_host(u) ? g_uri_get_host(u) : "";
  g_uri_unref(u);
  support::lower_ascii_in_place(h);
  return h;
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// A reply body handed to WebKit in pieces that fit one of its IPC messages (4 KiB with the
// message's own fields). WebKit reads 8 KiB at a time, and every larger message travels
// through a shared-memory file of its own (create, size, map, seal, pass, map, unmap): for a
// 64 KiB body that costs far more than twice as many plain messages.
constexpr gsize kReplyPiece = 3840;
// WebKit asks for the next piece from inside its handler of the last one. Answering at once
// hands over a whole body in one turn of the main loop (a turn costs more than a piece); past
// this many nested answers the next one waits for the next turn, which bounds the stack.
constexpr int kNestedReads = 32;

struct ReplyStream {
  GInputStream parent;
  std::string* body;
  gsize offset;
  int depth;
};
struct ReplyStreamClass {
  GInputStreamClass parent_class;
};

gssize reply_stream_take(ReplyStream* s, void* buffer, gsize count) {
  const gsize n = std::min({count, kReplyPiece, s->body->size() - s->offset});
  if (n) std::memcpy(buffer, s->body->data() + s->offset, n);
  s->offset += n;
  return static_cast<gssize>(n);
}

G_DEFINE_TYPE(ReplyStream, reply_stream, G_TYPE_INPUT_STREAM)

void reply_stream_init(ReplyStream* s) {
  s->body = nullptr;
  s->offset = 0;
  s->depth = 0;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// GSimpleAsyncResult is the result GIO gives for an answer made at once, in the caller's turn.
void reply_stream_read_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                             GAsyncReadyCallback callback, gpointer data) {
  auto* s = reinterpret_cast<ReplyStream*>(stream);
  GSimpleAsyncResult* result =
      g_simple_async_result_new(G_OBJECT(stream), callback, data, reinterpret_cast<gpointer>(reply_stream_read_async));
  GError* error = nullptr;
  if (g_cancellable_set_error_if_cancelled(cancellable, &error)) g_simple_async_result_take_error(result, error);
  else g_simple_async_result_set_op_res_gssize(result, reply_stream_take(s, buffer, count));
  if (s->depth < kNestedReads) {
    ++s->depth;
    g_simple_async_result_complete(result);
    --s->depth;
  } else {
    g_simple_async_result_complete_in_idle(result);
  }
  g_object_unref(result);
}

gssize reply_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  auto* simple = G_SIMPLE_ASYNC_RESULT(result);
  if (g_simple_async_result_propagate_error(simple, error)) return -1;
  return g_simple_async_result_get_op_res_gssize(simple);
}
G_GNUC_END_IGNORE_DEPRECATIONS

void reply_stream_class_init(ReplyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = [](GObject* o) {
    delete reinterpret_cast<ReplyStream*>(o)->body;
    G_OBJECT_CLASS(reply_stream_parent_class)->finalize(o);
  };
  GInputStreamClass* input = G_INPUT_STREAM_CLASS(klass);
  input->read_fn = [](GInputStream* s, void* buffer, gsize count, GCancellable*, GError**) -> gssize {
    return reply_stream_take(reinterpret_cast<ReplyStream*>(s), buffer, count);
  };
  input->read_async = reply_stream_read_async;
  input->read_finish = reply_stream_read_finish;
}

GInputStream* reply_stream_new(std::string body) {
  auto* s = static_cast<ReplyStream*>(g_object_new(reply_stream_get_type(), nullptr));
  s->body = new std::string(std::move(body));
  return G_INPUT_STREAM(s);
}

void finish_request(WebKitURISchemeRequest* req, HttpAnswer answer) {
  const auto size = static_cast<gint64>(answer.body.size());
  GInputStream* stream = reply_stream_new(std::move(answer.body));
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(resp, answer.status, nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(resp, value.c_str());
    soup_message_headers_append(h, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

class GtkApp;

struct WindowEntry {
  GtkApp* app;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  NavigationRule navigation;
};

class GtkApp : public Backend, public std::enable_shared_from_this<GtkApp> {
 public:
  GtkApp(AppConfig config, Dispatcher dispatch)
      : config_(std::move(config)), dispatch_(std::move(dispatch)), request_log_(env_value("TARVEL_WEBVIEW_LOG")) {}

  Result<void> start(const std::vector<std::string>& extensions) override {
    if (!gtk_init_check(nullptr, nullptr)) return fail("failed to initialize GTK: cannot open display");
    key_ = make_invoke_key();
    if (config_.global_page_object) page_object_ = page_object_script(key_, extensions);
    context_ = webkit_web_context_new();
    // Our web process extension (web-extensions/ beside the program) refuses a top document's
    // outside address before its request leaves; see on_user_message.
    if (auto folder = program_folder()) {
      std::string dir = (*folder / "web-extensions").string();
      webkit_web_context_set_web_extensions_directory(context_, dir.c_str());
    }
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
    for (auto scheme : {kLocalScheme, kIpcScheme}) {
      std::string s(scheme);
      webkit_security_manager_register_uri_scheme_as_secure(sec, s.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, s.c_str());
    }
    webkit_web_context_register_uri_scheme(
        context_, std::string(kLocalScheme).c_str(),
        [](WebKitURISchemeRequest* req, gpointer self) { static_cast<GtkApp*>(self)->serve_asset(req); }, this,
        nullptr);
    webkit_web_context_register_uri_scheme(
        context_, std::string(kIpcScheme).c_str(),
        [](WebKitURISchemeRequest* req, gpointer self) { static_cast<GtkApp*>(self)->serve_call(req); }, this,
        nullptr);
    if (!config_.test_ca_path.empty()) {
      test_ca_ = g_tls_certificate_new_from_file(config_.test_ca_path.c_str(), nullptr);
    }
    if (!config_.default_icon_png.empty()) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      const auto* data = reinterpret_cast<const guchar*>(config_.default_icon_png.data());
      if (gdk_pixbuf_loader_write(loader, data, config_.default_icon_png.size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(pb);
      }
      g_object_unref(loader);
    }
    return ok();
  }

  bool focus_window(const std::string& label) override {
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    GtkWindow* w = GTK_WINDOW(it->second->window);
    gtk_window_deiconify(w);
    gtk_window_present(w);
    return true;
  }

  Result<void> build_window(const WindowSpec& spec) override {
    if (windows_.count(spec.label)) return fail("a window with label `" + spec.label + "` already exists");
    auto* entry = new WindowEntry{this, spec.label, nullptr, nullptr, spec.navigation};
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    auto add_script = [&](const std::string& text, WebKitUserContentInjectedFrames frames) {
      if (text.empty()) return;
      WebKitUserScript* s = webkit_user_script_new(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                   nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, s);
      webkit_user_script_unref(s);
    };
    add_script(page_object_, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    add_script(spec.init_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    entry->view = view;
    entry->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(entry->window);
    gtk_window_set_title(w, spec.title.c_str());
    gtk_window_set_default_size(w, spec.width, spec.height);
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), entry);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), entry);
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), entry);
    g_signal_connect(view, "create", G_CALLBACK(on_create), entry);
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), entry);
    // A page that may close its window (window.close()) closes it, from the main queue.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       auto* e = static_cast<WindowEntry*>(data);
                       e->app->close_later(e->label);
                     }), entry);
    g_signal_connect(entry->window, "destroy", G_CALLBACK(on_destroy), entry);

    windows_[spec.label] = entry;
    views_[view] = spec.label;
    webkit_web_view_load_uri(view, spec.url.c_str());
    gtk_widget_show_all(entry->window);
    gtk_window_present(w);
    return ok();
  }

  void exit(int code) override {
    run_on_main([this, code] {
      exit_code_ = code;
      quit_ = true;
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  void run_on_main(std::function<void()> fn) override {
    if (queue_.push(std::move(fn)) != MainQueue::Pushed::Wake) return;
    std::weak_ptr<GtkApp> weak = weak_from_this();
    auto* heap = new std::weak_ptr<GtkApp>(std::move(weak));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          if (auto app = static_cast<std::weak_ptr<GtkApp>*>(p)->lock()) app->queue_.drain();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::weak_ptr<GtkApp>*>(p); });
  }

  bool on_main_thread() const override { return g_main_context_is_owner(g_main_context_default()); }

  void open_url(const std::string& url) override {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) g_clear_error(&err);
  }

  int run_loop() override {
    if (!quit_) gtk_main();
    queue_.close();
    return exit_code_;
  }

 private:
  void close_later(const std::string& label) {
    run_on_main([this, label] {
      if (auto it = windows_.find(label); it != windows_.end()) gtk_widget_destroy(it->second->window);
    });
  }

  // The navigation rule. WebKitGTK does not say here whether a navigation is the top
  // document's, so http, https, mailto and tel go on to the web process, where our extension
  // refuses the top document's outside ones before their request and reports them
  // (on_user_message), and drops a frame's non-http ones. Other schemes are decided here.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* e = static_cast<WindowEntry*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitURIRequest* req = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
        if (allow_navigation_action(e->navigation, webkit_uri_request_get_uri(req))) webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        // No second window, and no load in this one.
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        webkit_policy_decision_ignore(decision);
        hand_on_new_window(e->navigation, uri, webkit_navigation_action_is_user_gesture(action));
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(rd)) return FALSE;
        if (refuse_main_response(e->navigation, webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd)))) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        return FALSE;
      }
      default:
        return FALSE;
    }
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
    auto* e = static_cast<WindowEntry*>(data);
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
      return FALSE;
    std::string uri = failing_uri ? failing_uri : "";
    // The extension's refusal (already handed on): no error page, the window keeps its page.
    if (scheme_of(uri) == kRefusedScheme) return TRUE;
    return refuse_main_response(e->navigation, uri);
  }

  static gboolean on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* cert, GTlsCertificateFlags,
                                gpointer data) {
    auto* self = static_cast<WindowEntry*>(data)->app;
    std::string host = host_of(failing_uri);
    if (!self->test_ca_ || host.empty() || host != self->config_.test_ca_host) return FALSE;
    GSocketConnectable* id = g_network_address_new(host.c_str(), 443);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GTlsCertificateFlags flags = g_tls_certificate_verify(cert, id, self->test_ca_);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(id);
    if (flags != 0) return FALSE;
    webkit_web_context_allow_tls_certificate_for_host(self->context_, cert, host.c_str());
    webkit_web_view_load_uri(view, failing_uri);
    return TRUE;
  }

  // The extension refused a top document's address before its request: the rule decides
  // again here (it allows nothing the extension refuses) and hands it to the default handler.
  // The link-click handler's addresses come here too and are never loaded.
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    if (std::string_view(webkit_user_message_get_name(message)) != kRefusedMessage) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) return TRUE;
    hand_on_refused(static_cast<WindowEntry*>(data)->navigation, g_variant_get_string(params, nullptr));
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* e = static_cast<WindowEntry*>(data);
    GtkApp* self = e->app;
    self->windows_.erase(e->label);
    self->views_.erase(e->view);
    delete e;
    if (self->windows_.empty() && !self->quit_) {
      self->quit_ = true;
      gtk_main_quit();
    }
  }

  void serve_asset(WebKitURISchemeRequest* req) {
    if (request_log_) {
      const char* method = webkit_uri_scheme_request_get_http_method(req);
      write_log({method ? method : "", webkit_uri_scheme_request_get_uri(req), std::nullopt, "unknown", "asset"});
    }
    finish_request(req, asset_answer(platform::serve_asset(config_, webkit_uri_scheme_request_get_path(req))));
  }

  // The request log's line, as the Windows backend writes it (WebKit shows no source kind).
  void write_log(const RequestLogEntry& entry) {
    if (!request_log_) return;
    if (std::FILE* f = std::fopen(request_log_->c_str(), "ab")) {
      const std::string line = request_log_line(entry) + "\n";
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }

  // A page call: read and judged here; the dispatcher runs from the main queue, never inside
  // WebKit's handler, and the answer comes back whenever it is given.
  void serve_call(WebKitURISchemeRequest* req) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    CallRequest in;
    in.method = method ? method : "";
    in.path = webkit_uri_scheme_request_get_path(req);
    if (headers) {
      SoupMessageHeadersIter it;
      soup_message_headers_iter_init(&it, headers);
      const char *name, *value;
      while (soup_message_headers_iter_next(&it, &name, &value)) in.headers.emplace_back(name, value);
    }
    // A body that breaks off refuses the call: its command would take the part as the whole.
    std::string body_error;
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(req)) {
      char buf[65536];
      for (;;) {
        GError* error = nullptr;
        gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, &error);
        if (n < 0) {
          body_error = body_read_refusal(error ? error->message : "the stream failed");
          if (error) g_error_free(error);
          in.body.clear();
          break;
        }
        if (n == 0) break;
        in.body.append(buf, static_cast<std::size_t>(n));
      }
      g_object_unref(body);
    }
    if (auto vit = views_.find(view); vit != views_.end()) {
      in.webview_label = vit->second;
      const char* current = webkit_web_view_get_uri(view);
      in.page_url = current ? current : "";
    }
    in.invoke_key = key_;
    in.permission_check = &config_.permission_check;

    RequestLogEntry log;
    if (request_log_) {
      log.method = in.method;
      log.uri = webkit_uri_scheme_request_get_uri(req);
      log.source_kind = "unknown";
      for (const auto& [name, value] : in.headers) {
        if (support::equals_ascii_nocase(name, "origin")) log.origin = value;
        if (support::equals_ascii_nocase(name, kInvokeKeyHeader)) log.invoke_key = true;
      }
    }
    Admission admission = admit_call(std::move(in));
    if (!body_error.empty() && std::holds_alternative<Call>(admission.outcome))
      admission.outcome = Refusal{std::move(body_error)};
    if (request_log_) {
      log.outcome = std::holds_alternative<Preflight>(admission.outcome) ? std::string("preflight")
                    : std::holds_alternative<Refusal>(admission.outcome)
                        ? "refused: " + std::get<Refusal>(admission.outcome).text
                        : std::string("call");
      write_log(log);
    }
    if (std::holds_alternative<Preflight>(admission.outcome)) {
      finish_request(req, preflight_answer(admission.origin));
      return;
    }
    // WebKitGTK's request (its finish and its last unref) is the main thread's alone: an answer
    // from a worker is queued there with the channel's reference to the request.
    g_object_ref(req);
    std::weak_ptr<GtkApp> weak = weak_from_this();
    auto reply = std::make_shared<PostedReply>(admission.origin, [req, weak](HttpAnswer a) {
      auto app = weak.lock();
      if (!app) return;  // the loop has ended: the request goes with the process
      if (app->on_main_thread()) {
        finish_request(req, std::move(a));
        g_object_unref(req);
        return;
      }
      app->run_on_main([req, a = std::move(a)]() mutable {
        finish_request(req, std::move(a));
        g_object_unref(req);
      });
    });
    if (auto* refused = std::get_if<Refusal>(&admission.outcome)) {
      reply->reject(std::move(refused->text));
      return;
    }
    Call call = std::move(std::get<Call>(admission.outcome));
    call.app = shared_from_this();
    call.reply = std::move(reply);
    run_on_main([this, call = std::move(call)]() mutable { deliver_call(std::move(call), dispatch_); });
  }

  AppConfig config_;
  Dispatcher dispatch_;
  std::string key_;
  std::string page_object_;
  WebKitWebContext* context_ = nullptr;
  GTlsCertificate* test_ca_ = nullptr;
  std::map<std::string, WindowEntry*> windows_;
  std::map<WebKitWebView*, std::string> views_;
  MainQueue queue_;
  int exit_code_ = 0;
  bool quit_ = false;
  std::optional<std::string> request_log_;
};

}  // namespace

Result<int> run_app(AppBuilder builder, AppConfig config) {
  auto app = std::make_shared<GtkApp>(config, builder.dispatch);
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  return run_desktop(std::move(builder), config, app, cwd);
}

}  // namespace tarvel::platform
