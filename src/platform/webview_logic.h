#pragma once
// What both webview backends share apart from their webview: how a request of our schemes
// reaches the call gate or the asset server, how an answer is posted back once from any
// thread, and the main thread's queue. A backend only carries events in and answers out.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app.h"
#include "platform/assets.h"
#include "platform/call_gate.h"
#include "platform/invoke.h"

namespace tarvel::platform {

enum class RequestKind { Call, Asset, Other };
// tarvel-ipc://localhost/... is a page call, tarvel://localhost/... an embedded page.
RequestKind request_kind(std::string_view uri);
// The path of such an address ("/" when it has none), without query or fragment.
std::string request_path(std::string_view uri);

using Headers = std::vector<std::pair<std::string, std::string>>;

// A response as WebView2 takes it: status, reason phrase, a header block, the body.
struct HttpAnswer {
  int status = 200;
  std::string reason;
  Headers headers;
  std::string body;
  bool operator==(const HttpAnswer&) const = default;
};

// "Name: value" lines joined by CR LF, as CreateWebResourceResponse wants them.
std::string header_block(const Headers& headers);

// The request's parts as WebView2 gives them, to the call gate's form.
struct PageRequest {
  std::string method;
  std::string uri;
  Headers headers;
  std::string body;
  std::optional<std::string> webview_label;  // set for a webview we built
  std::string page_url;                      // that webview's current address
};
CallRequest to_call_request(PageRequest request, std::string_view invoke_key, const PermissionCheck* check);

HttpAnswer preflight_answer(std::string_view origin);
// The refusal of a call whose body broke off, the system's text on one line.
std::string body_read_refusal(std::string system_text);
HttpAnswer call_answer(int status, std::string_view content_type, std::string body, std::string_view origin);
HttpAnswer asset_answer(AssetResponse asset);

// Answers one page call once, from any thread: the answer goes to `deliver`, which posts it to
// the main thread. A channel dropped unanswered delivers a rejection.
class PostedReply : public ReplyChannel {
 public:
  using Deliver = std::function<void(HttpAnswer)>;
  PostedReply(std::string origin, Deliver deliver);
  ~PostedReply() override;
  void resolve_json(std::string compact_json) override;
  void resolve_bytes(std::string bytes) override;
  void reject(std::string text) override;

 private:
  void answer(int status, std::string_view type, std::string body);
  std::string origin_;
  Deliver deliver_;
  std::once_flag once_;
};

// Work handed to the main thread from any thread, run there in the order it came.
class MainQueue {
 public:
  // Wake: the queue had no wake-up on its way, so the pusher sends the main thread one.
  enum class Pushed { Closed, Queued, Wake };
  // Closed: the work is dropped.
  Pushed push(std::function<void()> fn);
  // Everything pushed so far, in order; the next push asks for a wake-up again.
  std::vector<std::function<void()>> take();
  // Main thread: runs the work until none is left. A call from inside the work (a modal
  // dialog's loop) returns at once, so queued work never runs inside other queued work.
  void drain();
  // Drops what is queued (destroyed outside the lock) and refuses more.
  void close();

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> work_;
  bool closed_ = false;
  bool wake_sent_ = false;
  bool draining_ = false;  // main thread only
};

}  // namespace tarvel::platform
