/*
 * Builds the page side of the bridge: a per-process random key, and a JavaScript source that
 * defines a frozen page object whose invoke posts to the IPC scheme, plus the opener plugin's
 * extension. The key is spliced into the script text, so only documents that run the script can
 * send it. Extensions are pasted in as function bodies before the object is frozen.
 */
#include "platform/bridge_script.h"

#include <stdexcept>

#include "platform/desktop.h"
#include "platform/os/system.h"

namespace tarvel::platform {

std::string make_invoke_key() {
  unsigned char raw[32];
  // Without random bytes no key is made: the function throws instead of returning a weaker key.
  if (!system_random_bytes(raw, sizeof raw)) throw std::runtime_error("no random source for the invoke key");
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  // Each byte becomes two digits, high nibble first: 0xA7 gives "a7", so 32 bytes give 64
  // characters.
  for (unsigned char b : raw) {
    key.push_back(hex[b >> 4]);
    key.push_back(hex[b & 15]);
  }
  return key;
}

std::string page_object_script(std::string_view key, const std::vector<std::string>& extensions) {
  std::string s;
  s += "(function () {\n";
  s += "  'use strict';\n";
  // If the object is already defined in this window, a second run of the script leaves the first
  // object and its key in place.
  s += "  if (Object.prototype.hasOwnProperty.call(window, '" + std::string(kPageObject) + "')) return;\n";
  // Only a document of the top document's origin may call, so only it gets the key; a frame
  // of another origin (a sandboxed one included) sends its calls without it.
  s += "  var KEY = '';\n";
  // In a frame of another origin, reading window.top.location.origin throws, and the catch leaves
  // KEY empty there.
  s += "  try { if (window.top === window || window.top.location.origin === window.origin) KEY = '" +
       std::string(key) + "'; } catch (x) {}\n";
  s += "  var ORIGIN = String(window.origin);\n";
  s += "  var BASE = '" + std::string(kIpcScheme) + "://" + std::string(kLocalHost) + "/';\n";
  // Taken before any page script runs, so a page cannot see the key by replacing them. The
  // headers and the fetch options are objects without a prototype: no setter or getter that
  // a page puts on Object.prototype is ever reached while they are filled in or read.
  s += R"JS(  var realFetch = window.fetch.bind(window);
  var encode = encodeURIComponent, stringify = JSON.stringify, parse = JSON.parse;
  var isView = ArrayBuffer.isView, AB = ArrayBuffer, freeze = Object.freeze, bare = Object.create.bind(Object, null);
  function copyHeaders(from, to) {
    if (!from) return;
    if (typeof from.forEach === 'function' && !Array.isArray(from)) {
      from.forEach(function (v, k) { to[String(k).toLowerCase()] = String(v); });
    } else if (Array.isArray(from)) {
      from.forEach(function (p) { to[String(p[0]).toLowerCase()] = String(p[1]); });
    } else {
      Object.keys(from).forEach(function (k) { to[k.toLowerCase()] = String(from[k]); });
    }
  }
  function invoke(cmd, args, options) {
    var headers = bare();
    copyHeaders(options && options.headers, headers);
    var body;
    if (args instanceof AB || isView(args)) {
      body = args;
      headers['content-type'] = 'application/octet-stream';
    } else {
      body = stringify(args === undefined ? {} : args);
      headers['content-type'] = 'application/json';
    }
)JS";
  // These are set after the page's own options.headers are copied in, so a page cannot supply or
  // replace the key or the origin header.
  s += "    if (KEY) headers['" + std::string(kInvokeKeyHeader) + "'] = KEY;\n";
  s += "    headers['" + std::string(kDocumentOriginHeader) + "'] = ORIGIN;\n";
  s += R"JS(    var init = bare();
    init.method = 'POST';
    init.body = body;
    init.headers = headers;
    return realFetch(BASE + encode(String(cmd)), init)
      .then(function (r) {
        var type = r.headers.get('content-type') || '';
        if (r.status !== 200) return r.text().then(function (t) { throw t; });
        if (type.indexOf('application/octet-stream') === 0) return r.arrayBuffer();
        return r.text().then(function (t) { return parse(t); });
      });
  }
  var api = { invoke: invoke };
)JS";
  // Each extension runs in its own function scope, in the order given, and sees only api and
  // invoke.
  for (const auto& ext : extensions) {
    s += "  (function (api, invoke) {\n" + ext + "\n  })(api, invoke);\n";
  }
  // Only the api's direct object members are frozen, then the api itself, before the property is
  // defined as non-writable and non-configurable.
  s += "  Object.keys(api).forEach(function (k) { if (typeof api[k] === 'object') freeze(api[k]); });\n";
  s += "  Object.defineProperty(window, '" + std::string(kPageObject) +
       "', { value: freeze(api), writable: false, configurable: false, enumerable: false });\n";
  s += "})();\n";
  return s;
}

// The opener calls are added in every frame, but the click handler below is registered only in the
// top document.
std::string opener_page_extension() {
  return R"JS(    api.opener = {
      openUrl: function (url, w) { return invoke('plugin:opener|open_url', { url: url, with: w }); },
      openPath: function (path, w) { return invoke('plugin:opener|open_path', { path: path, with: w }); },
      revealItemInDir: function (path) { return invoke('plugin:opener|reveal_item_in_dir', { path: path }); }
    };
    if (window !== window.top) return;
    window.addEventListener('click', function (e) {
      if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
      var a = e.target && e.target.closest ? e.target.closest('a') : null;
      if (!a || !a.href) return;
      if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
      var u;
      try { u = new URL(a.href); } catch (x) { return; }
      if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(u.protocol) < 0) return;
      e.preventDefault();
      // The top document asks for the address behind our link scheme; the window never
      // loads it: its rule hands an outside address to the default handler, and one of the
      // application's world opens nothing.
      window.location.assign(')JS" + std::string(kLinkScheme) + R"JS(:' + u.href);
    });)JS";
}

}  // namespace tarvel::platform
