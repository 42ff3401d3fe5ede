/*
 * Routes a request of the two local schemes to the call gate or the asset server, and builds the
 * HTTP answers handed back to the webview. A page call is answered through PostedReply, which
 * delivers once from any thread; its deliver callback posts the answer to the main thread.
 * MainQueue holds that work until the main thread's drain runs it, and only the first push after a
 * take asks for a wake-up.
 */
#include "platform/webview_logic.h"

#include "platform/bridge_script.h"
#include "platform/desktop.h"
#include "support/url.h"

namespace tarvel::platform {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

std::string_view reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    default: return "Internal Server Error";
  }
}

}  // namespace

RequestKind request_kind(std::string_view uri) {
  auto url = support::url_parse(uri);
  // The host must be kLocalHost for either scheme; the same scheme on another host is Other.
  if (!url || url->hostname() != kLocalHost) return RequestKind::Other;
  if (url->scheme() == kIpcScheme) return RequestKind::Call;
  if (url->scheme() == kLocalScheme) return RequestKind::Asset;
  return RequestKind::Other;
}

std::string body_read_refusal(std::string system_text) {
  for (char& c : system_text)
    if (c == '\r' || c == '\n') c = ' ';
  return "the call's body could not be read: " + system_text;
}

std::string request_path(std::string_view uri) {
  auto url = support::url_parse(uri);
  if (!url) return "/";
  std::string path = url->pathname();
  return path.empty() ? "/" : path;
}

std::string header_block(const Headers& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    // Separators go only between lines, so no headers give an empty block, and there is no
    // trailing CR LF.
    if (!out.empty()) out += "\r\n";
    out += name + ": " + value;
  }
  return out;
}

CallRequest to_call_request(PageRequest request, std::string_view invoke_key, const PermissionCheck* check) {
  CallRequest out;
  out.method = std::move(request.method);
  out.path = request_path(request.uri);
  out.headers = std::move(request.headers);
  out.body = std::move(request.body);
  out.webview_label = std::move(request.webview_label);
  out.page_url = std::move(request.page_url);
  out.invoke_key = invoke_key;
  out.permission_check = check;
  return out;
}

HttpAnswer preflight_answer(std::string_view origin) {
  return HttpAnswer{204, std::string(reason_for(204)), cors_headers(origin), {}};
}

HttpAnswer call_answer(int status, std::string_view content_type, std::string body, std::string_view origin) {
  HttpAnswer a{status, std::string(reason_for(status)), cors_headers(origin), std::move(body)};
  a.headers.emplace_back("Content-Type", std::string(content_type));
  return a;
}

HttpAnswer asset_answer(AssetResponse asset) {
  // Assets carry no CORS headers, unlike call answers, and an empty content type adds no
  // Content-Type header.
  HttpAnswer a{asset.status, std::string(reason_for(asset.status)), {}, std::move(asset.body)};
  if (!asset.content_type.empty()) a.headers.emplace_back("Content-Type", std::move(asset.content_type));
  return a;
}

PostedReply::PostedReply(std::string origin, Deliver deliver)
    : origin_(std::move(origin)), deliver_(std::move(deliver)) {}

// Because of call_once, this rejection goes out only when no resolve or reject came first.
PostedReply::~PostedReply() { answer(400, kPlainText, "the command gave no answer"); }

void PostedReply::resolve_json(std::string compact_json) { answer(200, "application/json", std::move(compact_json)); }
void PostedReply::resolve_bytes(std::string bytes) { answer(200, "application/octet-stream", std::move(bytes)); }
void PostedReply::reject(std::string text) { answer(400, kPlainText, std::move(text)); }

void PostedReply::answer(int status, std::string_view type, std::string body) {
  std::call_once(once_, [&] {
    if (deliver_) deliver_(call_answer(status, type, std::move(body), origin_));
  });
}

MainQueue::Pushed MainQueue::push(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (closed_) return Pushed::Closed;
  work_.push_back(std::move(fn));
  // Only the first push after a take reports Wake, so a burst of pushes costs one wake-up.
  if (wake_sent_) return Pushed::Queued;
  wake_sent_ = true;
  return Pushed::Wake;
}

std::vector<std::function<void()>> MainQueue::take() {
  std::lock_guard lock(mutex_);
  wake_sent_ = false;
  return std::exchange(work_, {});
}

void MainQueue::drain() {
  if (draining_) return;
  struct Guard {
    bool& flag;
    ~Guard() { flag = false; }
  } guard{draining_ = true};
  // Batches are taken until one comes back empty, so work pushed while a batch runs still runs in
  // this drain.
  for (auto batch = take(); !batch.empty(); batch = take())
    for (auto& fn : batch) fn();
}

void MainQueue::close() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // The dropped work is destroyed when this function returns, after the lock is released. A
    // destructor that pushes therefore does not lock the mutex a second time, and it gets Closed.
    dropped = std::exchange(work_, {});
  }
}

}  // namespace tarvel::platform
