#pragma once
// The WebView2 backend's decisions, apart from COM and windows: what a top document's
// navigation and a new-window request come to, how a request of our schemes reaches the call
// gate or the asset server, how an answer is posted back, the main thread's queue. The
// backend (webview2_app.cpp) only carries events in and answers out.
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

namespace tarvel::platform::win {

// A top document's navigation: true lets it load. The link-click handler's "tarvel-link:"
// addresses never load; the address behind the prefix goes to the rule, which hands an
// outside one to the default handler.
bool allow_top_navigation(const NavigationRule& rule, std::string_view uri);

// A new-window request (window.open, a "_blank" link) opens no window: the rule only sees the
// address, so an outside one goes to the default handler.
void hand_on_new_window(const NavigationRule& rule, std::string_view uri);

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
  // False once closed: the work is dropped.
  bool push(std::function<void()> fn);
  // Everything pushed so far, in order.
  std::vector<std::function<void()>> take();
  void close();

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> work_;
  bool closed_ = false;
};

// What the error dialog says without the WebView2 runtime, and the error after it.
inline constexpr std::string_view RUNTIME_MISSING_TEXT =
    "The WebView2 Runtime was not found on this computer.\n\n"
    "Tarvel needs it to show its window. Get the Evergreen WebView2 Runtime from "
    "https://developer.microsoft.com/microsoft-edge/webview2/ and start Tarvel again.";
inline constexpr std::string_view RUNTIME_MISSING_ERROR =
    "the WebView2 runtime was not found (https://developer.microsoft.com/microsoft-edge/webview2/)";

// Outer window size for an inner size in logical pixels at a DPI (96 = 100 %).
int scale_to_dpi(int logical, unsigned dpi);

}  // namespace tarvel::platform::win
