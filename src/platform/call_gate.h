#pragma once
// The gate every page call passes before the dispatcher, apart from any webview: the backend
// fills a CallRequest from its webview's request and carries the outcome back. A call needs
// the process's invoke key, a webview we built, an Origin equal to the origin of that
// webview's current address, and the permission check's consent; the payload is then the
// JSON arguments' text (unparsed) or the raw body with its headers.
//
// Where the webview shows no Origin header, the bridge's kDocumentOriginHeader stands in for
// it. That is the same value: the bridge takes window.origin before any page script runs and
// writes the header over whatever the page passed, and a document's origin never changes;
// only the bridge knows the key, so a request with the key carries the bridge's header. A
// request with an Origin header is judged by it alone.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/desktop.h"
#include "platform/invoke.h"

namespace tarvel::platform {

struct CallRequest {
  std::string method;  // "POST"; "OPTIONS" is a CORS preflight
  std::string path;    // the tarvel-ipc address's path: "/" and the percent-encoded command name
  std::vector<std::pair<std::string, std::string>> headers;  // as sent; names in any case
  std::string body;
  std::optional<std::string> webview_label;  // set only for a webview we built
  std::string page_url;                      // that webview's current address
  std::string_view invoke_key;               // the process's key
  const PermissionCheck* permission_check = nullptr;  // none: every call is refused
};

// Answer 204 with the CORS headers and nothing else.
struct Preflight {};
// Answer 400 with this text.
struct Refusal {
  std::string text;
};

struct Admission {
  // The caller's origin, echoed by cors_headers: the request's Origin header; without one, the
  // bridge's document-origin header; a preflight without either gets "*". "" when unknown.
  std::string origin;
  bool origin_header = false;  // the request carried an Origin header
  // A Call carries command and payload; the backend adds its app and reply channel.
  std::variant<Preflight, Refusal, Call> outcome;
};

Admission admit_call(CallRequest request);

// Hands an admitted call to the dispatcher. A name no handler takes is rejected with
// "Command {} not found", and an exception's text rejects the call.
void deliver_call(Call call, const Dispatcher& dispatch);

// The headers every reply to a page call carries; none when the request had no Origin.
std::vector<std::pair<std::string, std::string>> cors_headers(std::string_view origin);

// "scheme://host[:port]" of an address with a non-empty host (a default port left out, as the
// web does); "" for one without, or one that does not parse. Unlike the web's origin, our own
// non-special schemes get this form too: WebKit gives tarvel://localhost pages that Origin.
std::string address_origin(std::string_view address);

}  // namespace tarvel::platform
