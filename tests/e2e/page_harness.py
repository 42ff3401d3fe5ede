"""One running program serving many page cases, for the page script's tests and benchmark.

    h = PageSession().start()          # the test site on 443, Xvfb, the program on "/"
    r = h.visit("/platform/mosswright/t/a.html", "await report({tag: 'done'});", tag="done")
    h.stop()

Every page the harness serves carries helpers (report, sync, cacheGet, get, sleep) and a
poller that follows `/ctl/go`, so one program start walks through many pages. A test-build
prelude stretches nothing but the page script's three-hour timer (to 1.5 s).
"""
import json
import os
import urllib.parse

from desktop_harness import Desktop, artifacts_dir, wait_for

from tarvel_site import Site

# Timers of an hour or more run 7200 times faster: the update check every 10,800,000 ms
# comes every 1.5 s. Shorter timers keep their real length. window.__tarvelTestLongTimers counts
# the long ones set (the page script's update check sets one as it starts).
PRELUDE = """(function () {
  var st = window.setTimeout, si = window.setInterval;
  window.__tarvelTestLongTimers = 0;
  function scale(args) {
    args = Array.prototype.slice.call(args);
    if (Number(args[1]) >= 3600000) {
      args[1] = Number(args[1]) / 7200;
      window.__tarvelTestLongTimers++;
    }
    return args;
  }
  window.setTimeout = function () { return st.apply(window, scale(arguments)); };
  window.setInterval = function () { return si.apply(window, scale(arguments)); };
})();"""

HELPERS = r"""
var T = window.__TARVEL__;
function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
function report(o) {
  var q = Object.keys(o).map(function (k) {
    return encodeURIComponent(k) + '=' + encodeURIComponent(JSON.stringify(o[k]));
  }).join('&');
  return fetch('/report?' + q, { cache: 'no-store' }).catch(function () {});
}
// Report, then wait until the test says go on (it sets /ctl/ack-<tag>).
async function sync(tag) {
  await report({ tag: 'sync:' + tag });
  for (;;) {
    try {
      var r = await fetch('/ctl/ack-' + tag, { cache: 'no-store' });
      if (r.status === 200) return;
    } catch (e) {}
    await sleep(100);
  }
}
function decodeAnswer(buf) {
  var b = new Uint8Array(buf || new ArrayBuffer(0));
  if (b.length < 4) return null;
  var n = new DataView(b.buffer).getUint32(0, true);
  return { meta: JSON.parse(new TextDecoder().decode(b.subarray(4, 4 + n))),
           body: new TextDecoder().decode(b.subarray(4 + n)) };
}
function cacheGet(key) { return T.invoke('mw_cache_get', { url: key }).then(decodeAnswer); }
// Waits until the cache's copy of key passes pred (default: any copy).
async function waitCache(key, pred, ms) {
  pred = pred || function (c) { return !!c; };
  var end = Date.now() + (ms || 10000), c = null;
  for (;;) {
    c = await cacheGet(key);
    if (pred(c) || Date.now() > end) return c;
    await sleep(50);
  }
}
// One fetch, summed up; a rejected fetch gives { error }.
async function get(input, init) {
  try {
    var r = await fetch(input, init);
    return { status: r.status, cache: r.headers.get('X-Tarvel-Cache'), type: r.headers.get('Content-Type'),
             etag: r.headers.get('ETag'), body: await r.text() };
  } catch (e) {
    return { error: e && e.name ? e.name : String(e) };
  }
}
async function until(pred, ms) {
  var end = Date.now() + ms, v;
  while (!(v = pred()) && Date.now() < end) await sleep(50);
  return v;
}
async function sha256hex(text) {
  var d = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(d)).map(function (x) { return x.toString(16).padStart(2, '0'); }).join('');
}
"""

POLLER = r"""
(function () {
  var seen = Number(sessionStorage.getItem('tarvel-test-go') || 0);
  var go = window.fetch;
  function poll() {
    go('/ctl/go', { cache: 'no-store' }).then(function (r) { return r.status === 200 ? r.json() : null; })
      .then(function (g) {
        if (g && g.n > seen) {
          sessionStorage.setItem('tarvel-test-go', String(g.n));
          location.href = g.to;
        } else setTimeout(poll, 150);
      }, function () { setTimeout(poll, 150); });
  }
  setTimeout(poll, 150);
})();
"""


def page_html(script, poller=True, body="<p>test page</p>"):
    """A test page: helpers, the poller, then the case's script inside an async function."""
    return ("<!doctype html><html><head><meta charset=utf-8><title>page</title></head><body>%s"
            "<script>%s\n%s\n(async function () {\n%s\n})().catch(function (e) {"
            " report({ tag: 'page-error', error: String(e && e.stack || e) }); });</script></body></html>"
            % (body, HELPERS, POLLER if poller else "", script)).encode()


def parse_reports(log):
    out = []
    for e in log:
        if e["path"].startswith("/report?"):
            q = urllib.parse.urlsplit(e["path"]).query
            out.append({k: json.loads(v[0]) for k, v in urllib.parse.parse_qs(q).items()})
    return out


class PageSession:
    def __init__(self, site=None, env=None):
        self.site = site
        self.own_site = site is None
        self.extra_env = env or {}
        self.desktop = None
        self.proc = None
        self.go = 0

    def open_site(self):
        """The test site on 443 (waits for its lock); start() opens it when not yet open."""
        if self.site is None:
            self.site = Site(port=443).start()
        return self.site

    def start(self, args=(), home=None):
        """Starts the program on "/": by default a page that reports "home", waited for;
        with home (a page script) that page instead, not waited for."""
        self.open_site()
        # A new window has fresh session storage: an old /ctl/go would send it away.
        self.site.unset("/ctl/go")
        self.site.clear_log()
        self.desktop = Desktop().__enter__()
        prelude = self.desktop.path("prelude.js")
        with open(prelude, "w") as f:
            f.write(PRELUDE)
        self.serve("/", home or "await report({ tag: 'home' });")
        self.proc = self.desktop.start(*args, env=self.desktop.env(TARVEL_TEST_PAGE_PRELUDE=prelude,
                                                                  **self.extra_env))
        if home is None:
            self.wait_report("home", timeout=60)
        return self

    def stop(self):
        if self.desktop:
            self.desktop.__exit__(None, None, None)
            self.desktop = None
        if self.own_site and self.site:
            self.site.stop()
            self.site = None

    # ---- pages ----
    def serve(self, path, script, poller=True, body="<p>test page</p>"):
        self.site.set(path, body=page_html(script, poller, body), headers=[("Content-Type", "text/html")],
                      conditional=False)

    def navigate(self, path):
        """The page on screen moves to path (the poller of every page follows /ctl/go)."""
        self.go += 1
        self.site.set("/ctl/go", body=json.dumps({"n": self.go, "to": path}),
                      headers=[("Content-Type", "application/json")], conditional=False)

    def visit(self, path, script, tag, timeout=60):
        self.serve(path, script)
        self.navigate(path)
        return self.wait_report(tag, timeout)

    def screenshot(self, name, title="Tarvel"):
        """The window itself (a capture of the root window misses the webview's drawing)."""
        wid = self.desktop.windows(title)[0]
        path = os.path.join(artifacts_dir(), name)
        self.desktop.x("import", "-display", self.desktop.display, "-window", wid, path, timeout=30, check=True)
        return path

    # ---- what pages said ----
    def reports(self):
        return parse_reports(self.site.log())

    def wait_report(self, tag, timeout=60):
        def find():
            for r in self.reports():
                if r.get("tag") == "page-error":
                    raise AssertionError("page error: %s" % r.get("error"))
                if r.get("tag") == tag:
                    return r
            return None
        found = wait_for(find, timeout, step=0.25)
        if not found:
            raise AssertionError("no report %r; last requests: %r"
                                 % (tag, [e["path"] for e in self.site.log()][-20:]))
        return found

    def wait_sync(self, tag, timeout=60):
        return self.wait_report("sync:" + tag, timeout)

    def ack(self, tag):
        self.site.set("/ctl/ack-" + tag, body="ok", conditional=False)

    def requests(self, path):
        """Requests the site got for exactly this path (with its query)."""
        return [e for e in self.site.log() if e["path"] == path]


def header(entry, name):
    for k, v in entry["headers"]:
        if k.lower() == name.lower():
            return v
    return None
