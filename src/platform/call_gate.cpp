#include "platform/call_gate.h"

#include <openssl/crypto.h>

#include <map>

#include "platform/bridge_script.h"
#include "support/ascii.h"
#include "support/url.h"
#include "support/utf8.h"

namespace tarvel::platform {
namespace {

// Compares in time that does not depend on where the texts differ.
bool same_key(std::string_view given, std::string_view key) {
  return !key.empty() && given.size() == key.size() && CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

}  // namespace

std::string address_origin(std::string_view address) {
  auto url = support::url_parse(address);
  if (!url || url->hostname().empty()) return {};
  std::string out = url->scheme() + "://" + std::string(url->hostname());
  if (auto port = url->port_number()) out += ":" + std::to_string(*port);
  return out;
}

Admission admit_call(CallRequest request) {
  // Lower-cased names; of a repeated header the last one counts.
  std::map<std::string, std::string> headers;
  for (auto& [name, value] : request.headers) headers[support::ascii_lowered(name)] = std::move(value);
  auto header = [&](std::string_view name) -> const std::string* {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? nullptr : &it->second;
  };

  Admission out;
  if (const std::string* origin = header("origin")) {
    out.origin = *origin;
    out.origin_header = true;
  } else if (const std::string* own = header(kDocumentOriginHeader)) {
    out.origin = *own;
  }
  if (request.method == "OPTIONS") {
    // A preflight carries no header of ours and reveals nothing: without an Origin any
    // caller may go on to the call, which is judged on its own.
    if (!out.origin_header) out.origin = "*";
    out.outcome = Preflight{};
    return out;
  }
  std::string_view encoded = request.path;
  if (!encoded.empty() && encoded.front() == '/') encoded.remove_prefix(1);
  std::string command = support::percent_decode_bytes(encoded);
  auto refuse = [&](std::string text) {
    out.outcome = Refusal{std::move(text)};
    return std::move(out);
  };
  // The name as sent, kept on one line: a decoded NUL or line feed must not cut or split the text.
  const std::string refused = "Command " + support::debug_escaped_text(command) + " not allowed by ACL";

  const std::string* key = header(kInvokeKeyHeader);
  if (!request.webview_label || !key || !same_key(*key, request.invoke_key)) return refuse(refused);
  // A frame of another origin shares the top page's address; its own Origin tells it apart.
  if (out.origin.empty() || out.origin != address_origin(request.page_url)) return refuse(refused);
  if (!request.permission_check || !*request.permission_check) return refuse(refused);
  const std::string& label = *request.webview_label;
  if (auto allowed = (*request.permission_check)(command, label, label, request.page_url); !allowed)
    return refuse(allowed.error());

  Call call;
  call.command = std::move(command);
  const std::string* type = header("content-type");
  if (type && type->rfind("application/json", 0) == 0) {
    // Parsed by the dispatcher where the command runs, not on the thread that carries it.
    call.payload = JsonText{std::move(request.body)};
  } else {
    headers.erase(std::string(kInvokeKeyHeader));
    headers.erase(std::string(kDocumentOriginHeader));
    call.payload = RawBody{std::move(request.body), std::move(headers)};
  }
  out.outcome = std::move(call);
  return out;
}

void deliver_call(Call call, const Dispatcher& dispatch) {
  auto reply = call.reply;
  std::string command = call.command;
  try {
    if (!dispatch || !dispatch(std::move(call))) reply->reject("Command " + support::debug_escaped_text(command) + " not found");
  } catch (const std::exception& ex) {
    reply->reject(ex.what());
  }
}

std::vector<std::pair<std::string, std::string>> cors_headers(std::string_view origin) {
  if (origin.empty()) return {};
  return {{"Access-Control-Allow-Origin", std::string(origin)},
          {"Access-Control-Allow-Methods", "POST, OPTIONS"},
          {"Access-Control-Allow-Headers", "*"},
          {"Access-Control-Max-Age", "600"},
          {"Vary", "Origin"}};
}

}  // namespace tarvel::platform
