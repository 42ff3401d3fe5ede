// Runs in every WebKit web process of the program: refuses a top document's load of an
// address outside the application's world before its request leaves, and tells the window
// (the UI process), which hands the address to the default handler by the navigation rule.
#include <webkit2/webkit-web-extension.h>

#include <string>

#include "lib/shell/site.h"
#include "platform/gtk/web_extension/guard_protocol.h"
#include "platform/navigation.h"

namespace {

using namespace tarvel::platform;

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  const char* page_uri = webkit_web_page_get_uri(page);
  const char* from = redirected ? webkit_uri_response_get_uri(redirected) : nullptr;
  // The top document's own load (see is_top_document_request): WebKit moves the page's address
  // to a new navigation's address when it starts, before its request.
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* dest = headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
  bool top = is_top_document_request(dest ? dest : "", dest != nullptr, uri, page_uri ? page_uri : "", from ? from : "");
  if (top) {
    if (tarvel::shell::is_app_url(uri)) return FALSE;
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(kRefusedMessage.data(), g_variant_new_string(uri)),
                                         nullptr, nullptr, nullptr);
    webkit_uri_request_set_uri(request, (std::string(kRefusedScheme) + ":").c_str());
    return FALSE;
  }
  // A frame's mail and phone addresses (and link-click requests, which only the top
  // document's handler makes) are refused without handing them on.
  return !allow_frame_request(uri);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               GVariant*) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
