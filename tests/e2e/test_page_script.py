"""The page script in the real program's webview, against the local test site as SITE.

One program start serves every case of a class: each case is a page that the harness
sends the window to.
"""
import hashlib
import json
import os
import shutil
import tempfile
import unittest

from desktop_harness import SITE, PlainHttp, SiteTest, wait_for
from page_harness import PageSession, header

from tarvel_site import Site

O = "/platform/mosswright/api/objects/"
LIB = "/platform/mosswright/api/mw/library"
IMMUTABLE = ("Cache-Control", "public, max-age=31536000, immutable")
OFFER = {"version": "27.1.0", "files": [{"file": "tarvel-setup.exe", "sha256": "0" * 64, "bytes": 0}]}


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


class SessionTest(unittest.TestCase):
    """One program on the page harness for the whole class; the site's log cleared per test."""

    @classmethod
    def start_session(cls, h):
        h.start()

    @classmethod
    def setUpClass(cls):
        cls.h = PageSession()
        try:
            cls.start_session(cls.h)
        except BaseException:
            cls.h.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()

    def setUp(self):
        self.site = self.h.site
        self.site.clear_log()


class CacheInterceptionTest(SessionTest):
    """The fetch hook on the authoring tool's page: every row of what the page gets."""

    @classmethod
    def start_session(cls, h):
        # An offer that no page of a module window may show.
        h.open_site().set("/downloads/downloads.json", body=json.dumps(OFFER), conditional=False)
        h.start()

    def count(self, path, method="GET"):
        return len([e for e in self.h.requests(path) if e["method"] == method])

    def test_hook_only_on_a_document_loaded_on_the_tool_path(self):
        # Changing the address in place does not install the hook.
        r = self.h.visit("/platform/t/inplace.html", """
          history.pushState(null, '', '/platform/mosswright/x');
          await report({ tag: 'inplace', path: location.pathname, native: /native code/.test(String(window.fetch)) });
        """, tag="inplace")
        self.assertEqual((r["path"], r["native"]), ("/platform/mosswright/x", True))
        # The port plays no part: the tool's page on the site's host under another port is hooked.
        other = Site().start()
        self.addCleanup(other.stop)
        other.set("/platform/mosswright/port.html", headers=[("Content-Type", "text/html")], body=(
            "<!doctype html><script>fetch('%s/report?tag=%%22port%%22&native=' +"
            " /native code/.test(String(window.fetch)), { mode: 'no-cors' }).then(function () {"
            " location.href = '%s/'; });</script>" % (SITE, SITE)).encode())
        self.h.navigate(other.url + "/platform/mosswright/port.html")
        self.assertEqual(self.h.wait_report("port"), {"tag": "port", "native": False})

    def test_what_the_page_gets_with_and_without_a_copy(self):
        s = self.site
        def etagged(name, body=None, etag=None):
            s.set(O + name + "/file", body=body or "copy-" + name, conditional=True,
                  headers=[("Content-Type", "text/plain"), ("ETag", etag or '"v-%s"' % name)])
        for name in ("w304", "w500", "wfail", "w404", "w200", "w203"):
            etagged(name)
        s.set(O + "hit/file", body="copy-hit", headers=[("Content-Type", "text/javascript"), IMMUTABLE])
        s.set(O + "notype/file", body="copy-notype", headers=[("Content-Type", ""), IMMUTABLE])
        s.set(O + "noetag/file", body="copy-noetag", headers=[("Content-Type", "text/plain")])
        etagged("n304", etag='"n"')
        s.set(O + "n500/file", status=500, body="down")
        s.alias(O + "nfail/file", "/drop")
        s.set(O + "n404/file", status=404, body="none")

        r = self.h.visit("/platform/mosswright/t/table.html", """
          var O = '%s', ns = { cache: 'no-store' };
          var kept = ['w304', 'w500', 'wfail', 'w404', 'w200', 'w203', 'hit', 'notype'];
          var first = {};
          var times = {}, t = performance.now();
          for (var n of kept.concat(['noetag', 'n500', 'nfail', 'n404'])) { first[n] = await get(O + n + '/file', ns); times[n] = performance.now() - t; t = performance.now(); }
          first.n304 = await get(O + 'n304/file', { cache: 'no-store', headers: { 'If-None-Match': '"n"' } });
          for (var n of kept) await waitCache(O + n + '/file');
          await sleep(500);
          var uncached = {};
          for (var n of ['noetag', 'n500', 'n404', 'n304']) uncached[n] = await cacheGet(O + n + '/file');
          await sync('stored');
          var second = {};
          for (var n of kept.concat(['noetag'])) { second[n] = await get(O + n + '/file', ns); times['2' + n] = performance.now() - t; t = performance.now(); }
          second.range = await get(O + 'hit/file', { cache: 'reload', headers: { Range: 'bytes=0-3' } });
          var after = {
            w200: await waitCache(O + 'w200/file', function (c) { return c && c.body === 'fresh'; }),
            w203: await cacheGet(O + 'w203/file'), w404: await cacheGet(O + 'w404/file') };
          await report({ tag: 'table', times: times, first: first, uncached: uncached, second: second, after: after });
        """ % O, tag="sync:stored")
        s.set(O + "w500/file", status=500, body="boom")
        s.alias(O + "wfail/file", "/drop")
        s.set(O + "w404/file", status=404, body="gone")
        s.set(O + "w200/file", body="fresh", headers=[("Content-Type", "text/plain"), ("ETag", '"v2"')])
        s.set(O + "w203/file", status=203, body="partial", headers=[("ETag", '"v3"')])
        self.h.ack("stored")
        r = self.h.wait_report("table")
        first, second, after = r["first"], r["second"], r["after"]

        # Without a copy every answer and failure reaches the page as it came.
        self.assertEqual(first["n304"], {"status": 304, "cache": None, "type": "text/plain", "etag": '"n"',
                                         "body": ""})
        self.assertEqual((first["n500"]["status"], first["n500"]["body"], first["n500"]["cache"]),
                         (500, "down", None))
        self.assertEqual(first["nfail"], {"error": "TypeError"})
        self.assertEqual((first["n404"]["status"], first["n404"]["cache"]), (404, None))
        for name in ("w304", "hit", "noetag"):
            self.assertEqual((first[name]["status"], first[name]["cache"], first[name]["body"]),
                             (200, None, "copy-" + name))
        # Stored: with an ETag or immutable; never a 200 without both, nor another status.
        self.assertEqual(r["uncached"], {"noetag": None, "n500": None, "n404": None, "n304": None})

        # With a copy.
        def copy(name, how, type_="text/plain", etag=None):
            return {"status": 200, "cache": how, "type": type_, "etag": etag or '"v-%s"' % name,
                    "body": "copy-" + name}
        self.assertEqual(second["w304"], copy("w304", "revalidated"))
        self.assertEqual(second["w500"], copy("w500", "offline"))
        self.assertEqual(second["wfail"], copy("wfail", "offline"))
        self.assertEqual(second["hit"], {"status": 200, "cache": "hit", "type": "text/javascript", "etag": None,
                                         "body": "copy-hit"})
        # A range request gets the whole copy; an empty type gives no Content-Type.
        self.assertEqual(second["range"], second["hit"])
        self.assertEqual(second["notype"], {"status": 200, "cache": "hit", "type": None, "etag": None,
                                            "body": "copy-notype"})
        self.assertEqual((second["w404"]["status"], second["w404"]["cache"], second["w404"]["body"]),
                         (404, None, "gone"))
        self.assertEqual((second["w200"]["status"], second["w200"]["cache"], second["w200"]["body"]),
                         (200, None, "fresh"))
        self.assertEqual((second["w203"]["status"], second["w203"]["cache"], second["w203"]["body"]),
                         (203, None, "partial"))
        self.assertEqual((second["noetag"]["status"], second["noetag"]["cache"]), (200, None))
        # A new 200 with an ETag replaces the copy; other statuses leave it.
        self.assertEqual(after["w200"]["meta"], {"url": O + "w200/file", "sha": sha("fresh"), "type": "text/plain",
                                                 "etag": '"v2"', "immutable": False, "feed": False})
        self.assertEqual(after["w203"]["body"], "copy-w203")
        self.assertEqual(after["w404"]["body"], "copy-w404")

        # What the site saw: the copy's ETag on revalidation, none without a copy; no request for a hit.
        self.assertEqual([header(e, "If-None-Match") for e in self.h.requests(O + "w304/file")],
                         [None, '"v-w304"'])
        self.assertEqual([header(e, "If-None-Match") for e in self.h.requests(O + "noetag/file")], [None, None])
        self.assertEqual(self.count(O + "hit/file"), 1)
        self.assertEqual(self.count(O + "notype/file"), 1)


    def test_keys_and_requests_the_hook_passes_by(self):
        s = self.site
        K = O + "keys/file"
        s.set(K, body="k", headers=[("Content-Type", "text/plain"), IMMUTABLE])
        s.set("/lib/godotx/a.js", body="outside", headers=[IMMUTABLE])
        other = Site().start()
        self.addCleanup(other.stop)
        other.set(K, body="other", headers=[IMMUTABLE])
        r = self.h.visit("/platform/mosswright/t/keys.html", """
          var K = '%s', ns = { cache: 'no-store' };
          var out = {};
          out.first = await get(K + '?a=1', ns);
          await waitCache(K + '?a=1');
          out.text = await get(K + '?a=1', ns);
          out.url = await get(new URL(K + '?a=1#part', location.href), ns);
          out.request = await get(new Request(K + '?a=1', ns));
          out.noQuery = await get(K, ns);
          await waitCache(K);
          out.bare = await get(K + '?', ns);
          out.post = await get(K, { method: 'POST', body: 'abc' });
          out.postRequest = await get(new Request(K, { method: 'POST', body: 'hello' }));
          out.head = await get(K, { method: 'HEAD', cache: 'no-store' });
          out.other = await get('%s' + K, { mode: 'no-cors', cache: 'no-store' });
          out.outside1 = await get('/lib/godotx/a.js', ns);
          await sleep(300);
          out.outside2 = await get('/lib/godotx/a.js', ns);
          out.outsideCopy = await cacheGet('/lib/godotx/a.js');
          await report(Object.assign({ tag: 'keys' }, out));
        """ % (K, other.url), tag="keys")
        hit = {"status": 200, "cache": "hit", "type": "text/plain", "etag": None, "body": "k"}
        # Text, address object and request object give one key; so do a fragment and a bare "?".
        for case in ("text", "url", "request", "bare"):
            self.assertEqual(r[case], hit, case)
        # With a query and without it: two keys, each asked of the site once.
        self.assertEqual(r["noQuery"]["cache"], None)
        self.assertEqual(self.count(K + "?a=1"), 1)
        self.assertEqual(self.count(K), 1)
        self.assertEqual(self.count(K + "?"), 0)
        # POST, HEAD, another origin and a path outside the prefixes reach the site untouched.
        self.assertEqual((r["post"]["cache"], r["postRequest"]["cache"], r["head"]["cache"]), (None, None, None))
        posts = [e for e in self.h.requests(K) if e["method"] == "POST"]
        self.assertEqual([header(e, "Content-Length") for e in posts], ["3", "5"])
        self.assertEqual(self.count(K, "HEAD"), 1)
        self.assertEqual([e["method"] for e in other.log(K)], ["GET"])
        self.assertEqual((r["outside1"]["body"], r["outside2"]["body"]), ("outside", "outside"))
        self.assertEqual((r["outside1"]["cache"], r["outside2"]["cache"], r["outsideCopy"]), (None, None, None))
        self.assertEqual(self.count("/lib/godotx/a.js"), 2)

    def test_module_window_on_the_site_works_from_the_site(self):
        s = self.site
        K = O + "module/file"
        s.set(K, body="mod", headers=[("Content-Type", "text/plain"), IMMUTABLE])
        self.h.serve("/platform/mosswright/mod.html", """
          var K = '%s';
          var a = await get(K, { cache: 'no-store' });
          await sleep(500);
          var b = await get(K, { cache: 'no-store' });
          var lib = await get('%s', { cache: 'no-store' });
          var refused = await T.invoke('mw_cache_get', { url: K }).then(function () { return 'answered'; },
                                                                       function (e) { return String(e); });
          await sleep(3000);
          await report({ tag: 'module', a: a, b: b, lib: lib.status, refused: refused,
                         bar: document.querySelectorAll('[role=status]').length,
                         hooked: !/native code/.test(String(window.fetch)) });
        """ % (K, LIB), poller=False)
        s.set(LIB, body=json.dumps({"items": [{"type": "object", "id": "m1", "hash": sha("m1")}]}))
        self.h.desktop.install_app_module("demo", "Demo", SITE + "/platform/mosswright/mod.html")
        code, _, _ = self.h.desktop.run("--module", "demo")
        self.assertEqual(code, 0)
        r = self.h.wait_report("module")
        # The script runs in full (the hook is in place) but every call is refused.
        self.assertTrue(r["hooked"])
        self.assertEqual(r["refused"], "Command mw_cache_get not allowed by ACL")
        for got in (r["a"], r["b"]):
            self.assertEqual((got["status"], got["cache"], got["body"]), (200, None, "mod"))
        self.assertEqual(r["lib"], 200)
        self.assertEqual(r["bar"], 0)
        self.assertEqual(self.count(K), 2)
        self.assertEqual(self.count(O + "m1/file"), 0)
        self.assertEqual(self.h.requests(LIB)[0]["method"], "GET")



# Page-side record of the fetches made ahead: they are the only window.fetch calls without options.
AHEAD_JS = """
var O = '%s', LIB = '%s', ns = { cache: 'no-store' };
var calls = [], inflight = 0, maxInflight = 0, t0 = performance.now(), hooked = window.fetch;
window.fetch = function (input, init) {
  if (init !== undefined) return hooked(input, init);
  calls.push({ key: String(input), at: Math.round(performance.now() - t0) });
  inflight++;
  maxInflight = Math.max(maxInflight, inflight);
  var p = hooked(input);
  p.then(function () { inflight--; }, function () { inflight--; });
  return p;
};
async function settle(count, ms) {
  var end = Date.now() + ms;
  while (calls.length < count && Date.now() < end) await sleep(100);
}
""" % (O, LIB)


def item(id_, hash_=None, thumb=None, version=None, type_="object", **more):
    it = {"type": type_, "id": id_}
    if hash_ is not None:
        it["hash"] = hash_
    if thumb is not None:
        it["thumb"] = thumb
    if version is not None:
        it["version"] = version
    it.update(more)
    return it


# A page that reports to the site what the page script did on it, then goes back to the site.
PROBE = """<!doctype html><script>
var r = { tag: %s, host: location.hostname, header: typeof window.TarvelApp,
          hooked: !/native code/.test(String(window.fetch)), timers: window.__tarvelTestLongTimers };
fetch('%s/report?' + Object.keys(r).map(function (k) { return k + '=' + encodeURIComponent(JSON.stringify(r[k])); })
  .join('&'), { mode: 'no-cors' }).then(function () { location.href = '%s/'; });
</script>"""


class HostRulesTest(SessionTest):
    """Where the page script acts, and how long a page's fetch waits on the cache."""

    def test_the_site_host_and_its_subdomains_whatever_the_port(self):
        plain = PlainHttp()
        self.addCleanup(plain.close)
        plain.routes["/platform/mosswright/probe.html"] = (PROBE % ("'plain'", SITE, SITE)).encode()
        # A page without a host (the window loads no other host): the header runs, the script stops.
        self.h.serve("/blob.html", "location.href = URL.createObjectURL(new Blob([%s], { type: 'text/html' }));"
                     % json.dumps(PROBE % ("'no host'", SITE, SITE)).replace("</", "<\\/"), poller=False)
        cases = [
            ("a.b.localhost", "http://a.b.localhost:%d/platform/mosswright/probe.html" % plain.port, True),
            ("localhost", "http://localhost:%d/platform/mosswright/probe.html" % plain.port, True),
            ("", SITE + "/blob.html", False),
        ]
        for host, address, runs in cases:
            with self.subTest(address):
                self.site.clear_log()
                self.h.navigate(address)
                r = self.h.wait_report("no host" if not host else "plain")
                self.assertEqual((r["host"], r["header"]), (host, "object"))
                # The fetch hook on the tool's path and the update check's timer, or neither.
                self.assertEqual((r["hooked"], r["timers"]), (runs, 1 if runs else 0))
                self.h.wait_report("home")

    def test_a_cache_answer_later_than_4000_ms_is_a_miss(self):
        K = O + "late/file"
        s = self.site
        s.set(K, body="kept", headers=[("Content-Type", "text/plain"), IMMUTABLE])
        # Opening a game holds the main thread, where every call arrives, for its pack's request.
        folder = os.path.join(self.h.desktop.data_folder(), "modules", "slow")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "module.json"), "w") as f:
            json.dump(dict(id="slow", name="Slow", kind="game", version="1", site=SITE, url=SITE + "/m/slow",
                           start=SITE + "/m/slow", token="t", packVersion=""), f)
        s.set("/api/device/pack", body="PACK", delay=7)
        self.h.serve("/platform/mosswright/t/late.html", """
          var K = '%s', ns = { cache: 'no-store' };
          await get(K, ns);
          await waitCache(K);
          await sync('kept');
          var opened = T.invoke('open_module', { id: 'slow' }).then(function () {}, function () {});
          await sync('held');
          var t = performance.now();
          var r = await get(K, ns);
          var took = performance.now() - t;
          await opened;
          await sleep(300);
          var after = await cacheGet(K);
          await report({ tag: 'late', r: r, took: took, after: after && after.body });
        """ % K)
        self.h.navigate("/platform/mosswright/t/late.html")
        self.h.wait_sync("kept")
        s.set(K, body="fresh", headers=[("Content-Type", "text/plain")])
        self.h.ack("kept")
        self.h.wait_sync("held")
        self.assertTrue(wait_for(lambda: self.h.requests("/api/device/pack"), 10))
        self.h.ack("held")
        r = self.h.wait_report("late")
        # The copy did not come in time: the site's answer, as it came.
        self.assertEqual((r["r"]["status"], r["r"]["cache"], r["r"]["body"]), (200, None, "fresh"))
        self.assertGreaterEqual(r["took"], 3900)
        self.assertLess(r["took"], 6000)
        # The late copy changed nothing: kept as it was, and the site asked once more only.
        self.assertEqual(r["after"], "kept")
        self.assertEqual(len(self.h.requests(K)), 2)


class LibraryTest(SessionTest):
    """Library notes and fetching ahead on the authoring tool's page."""

    def count(self, path):
        return len(self.h.requests(path))

    def test_polls_are_noted_whole_answers_noted_and_fetched_ahead(self):
        s = self.site
        s.set("/lib/mw/held.bin", body="held-content", headers=[IMMUTABLE])
        held = sha("held-content")
        served = {"a1/file": "a1-file", "a1/thumb?v=2": "a1-thumb", "a2/file": "a2-file", "a3/thumb?v=0": "a3-thumb"}
        for path, body in served.items():
            s.set(O + path, body=body, headers=[("ETag", '"%s"' % body)])
        slow = ["s%d" % i for i in range(9)]
        for name in slow:
            s.set(O + name + "/file", body=name, headers=[("ETag", '"%s"' % name)], delay=0.4)
        poll = {"items": [item("p1", held, version=3), item("p2", sha("p2"))]}
        s.set(LIB + "?since=5", body=json.dumps(poll))
        s.set(LIB + "?since=", body=json.dumps({"items": [item("p3", sha("p3"))]}))
        whole = {"items": [
            item("a1", sha("a1-file"), sha("a1-thumb"), 2), item("a2", sha("a2-file")),
            item("a3", thumb=sha("a3-thumb")), item("x", sha("x"), type_="folder"),
            item("d", sha("d"), deleted=True), {"type": "object", "hash": sha("noid")}, item(0, sha("zero")),
            item("bad", "XYZ"), item("held2", held)] + [item(n, sha(n)) for n in slow]}
        s.set(LIB, body=json.dumps(whole), headers=[("Content-Type", "application/json")])

        self.h.serve("/platform/mosswright/t/library.html", AHEAD_JS + """
          var out = {};
          await get('/lib/mw/held.bin', ns);
          await waitCache('/lib/mw/held.bin');
          out.poll = (await get(LIB + '?since=5', ns)).status;
          out.pollEmpty = (await get(LIB + '?since=', ns)).status;
          await waitCache(O + 'p1/file', function (c) { return c && c.meta.feed; });
          out.p1 = await get(O + 'p1/file', ns);
          out.pollCopy = await cacheGet(LIB + '?since=5');
          await sleep(4500);
          out.afterPoll = calls.length;
          t0 = performance.now();
          out.whole = (await get(LIB, ns)).status;
          await settle(13, 20000);
          await sleep(800);
          out.calls = calls.slice();
          out.maxInflight = maxInflight;
          out.a1 = await get(O + 'a1/file', ns);
          out.held2 = await get(O + 'held2/file', ns);
          out.libCopy = !!(await cacheGet(LIB));
          await sync('second');
          await get(LIB, ns);
          await waitCache(O + 'late/file', function (c) { return c && c.meta.feed; });
          out.late = await get(O + 'late/file', ns);
          await sleep(5000);
          out.callsAfterSecond = calls.length - out.calls.length;
          await report(Object.assign({ tag: 'library' }, out));
        """)
        self.h.navigate("/platform/mosswright/t/library.html")
        self.h.wait_sync("second", timeout=90)
        s.set(LIB, body=json.dumps({"items": [item("late", held), item("late2", sha("late2"))]}))
        self.h.ack("second")
        r = self.h.wait_report("library", timeout=60)

        # A poll goes to the site, is noted, is never stored and never fetched ahead.
        self.assertEqual((r["poll"], r["pollEmpty"]), (200, 200))
        self.assertEqual((r["p1"]["cache"], r["p1"]["body"]), ("hit", "held-content"))
        self.assertIsNone(r["pollCopy"])
        self.assertEqual(r["afterPoll"], 0)
        self.assertEqual(self.count(O + "p2/file"), 0)
        self.assertEqual(self.count(O + "p3/file"), 0)

        # The whole library: stored (no ETag needed), its missing content fetched ahead in note order,
        # not before 4 s, at most three at once.
        self.assertTrue(r["libCopy"])
        keys = [c["key"] for c in r["calls"]]
        expected = [O + k for k in served] + [O + n + "/file" for n in slow]
        self.assertEqual(keys[:4], expected[:4])
        self.assertEqual(sorted(keys), sorted(expected))
        self.assertGreaterEqual(min(c["at"] for c in r["calls"]), 4000)
        self.assertEqual(r["maxInflight"], 3)
        # What was fetched ahead, with the noted hash, answers from then on without the site.
        self.assertEqual((r["a1"]["cache"], r["a1"]["body"]), ("hit", "a1-file"))
        self.assertEqual(self.count(O + "a1/file"), 1)
        # Content held already is answered and not fetched.
        self.assertEqual((r["held2"]["cache"], r["held2"]["body"]), ("hit", "held-content"))
        self.assertEqual(self.count(O + "held2/file"), 0)

        # A second whole answer is noted again but does not fetch ahead again; the stored feed
        # had no ETag, so it was asked without one.
        self.assertEqual((r["late"]["cache"], r["late"]["body"]), ("hit", "held-content"))
        self.assertEqual(r["callsAfterSecond"], 0)
        self.assertEqual([header(e, "If-None-Match") for e in self.h.requests(LIB)], [None, None])

    def test_hidden_page_gives_up_only_with_more_than_200_left(self):
        results = {}
        for n in (500, 201):
            self.site.set(LIB, body=json.dumps({"items": [item("h%d-%d" % (n, i), sha("h%d-%d" % (n, i)))
                                                          for i in range(n)]}))
            results[n] = self.h.visit("/platform/mosswright/t/hidden%d.html" % n, AHEAD_JS + """
              Object.defineProperty(document, 'hidden', { get: function () { return true; }, configurable: true });
              await get(LIB, ns);
              await settle(%d, %d);
              await sleep(500);
              await report({ tag: 'hidden%d', keys: calls.map(function (c) { return c.key; }) });
            """ % ((201, 60000, n) if n == 201 else (1, 6500, n)), tag="hidden%d" % n, timeout=120)
        self.assertEqual(results[500]["keys"], [])
        self.assertEqual(results[201]["keys"], [O + "h201-%d/file" % i for i in range(201)])



BAR_STYLE = ("position:fixed;left:50%;bottom:16px;transform:translateX(-50%);z-index:2147483000;display:flex;"
             "align-items:center;gap:12px;flex-wrap:wrap;max-width:calc(100% - 32px);box-sizing:border-box;"
             "padding:10px 12px 10px 16px;border-radius:12px;background:#1f2937;color:#f9fafb;"
             "font:14px/1.4 system-ui,sans-serif;box-shadow:0 8px 24px rgba(0,0,0,.35)")
UPDATE_STYLE = ("border:0;border-radius:8px;padding:7px 14px;background:#22c55e;color:#06210f;"
                "font:600 14px system-ui,sans-serif;cursor:pointer")
LATER_STYLE = ("border:0;border-radius:8px;padding:7px 10px;background:transparent;color:#d1d5db;"
               "font:14px system-ui,sans-serif;cursor:pointer")

BAR_JS = """
var STYLES = %s;
function norm(css) { var d = document.createElement('div'); d.style.cssText = css; return d.style.cssText; }
function bars() { return document.querySelectorAll('[role=status]'); }
function describe(bar) {
  var kids = Array.from(bar.children);
  return { tag: bar.tagName, attrs: Array.from(bar.attributes).map(function (a) { return a.name; }),
           kids: kids.map(function (k) { return [k.tagName, k.textContent, Array.from(k.attributes).map(function (a) { return a.name; })]; }),
           styles: [bar, kids[1], kids[2]].map(function (e, i) { return e.getAttribute('style') === norm(STYLES[i]); }),
           parent: bar.parentNode.tagName, last: bar.parentNode.lastElementChild === bar };
}
function state(bar) {
  var kids = bar.children;
  return { msg: kids[0].textContent, disabled: [kids[1].disabled, kids[2].disabled], shown: bar.isConnected };
}
""" % json.dumps([BAR_STYLE, UPDATE_STYLE, LATER_STYLE])


def feed(version, bytes_, sha256="0" * 64):
    return json.dumps({"version": version, "files": [
        {"file": "tarvel.msi", "sha256": "1" * 64, "bytes": 1},
        {"file": "tarvel-setup.exe", "sha256": sha256, "bytes": bytes_}]})


class UpdateBarTest(SiteTest):
    """The update bar. The program keeps the feed's answer for three hours, so each offer
    needs a program start of its own."""

    def session(self, home):
        h = PageSession(site=self.site)
        self.addCleanup(h.stop)
        return h.start(home=home)

    def test_bar_texts_styles_failed_install_and_later(self):
        self.site.set("/downloads/downloads.json", body=feed("27.1.0", 52428800), conditional=False)
        # The download stalls for a moment, then ends with bytes that are not the listed file.
        self.site.alias("/downloads/tarvel-setup.exe", "/stall/body?bytes=2000&after=100&seconds=2")
        h = self.session(BAR_JS + """
          var phase = sessionStorage.getItem('bar-phase') || 'one';
          if (phase === 'one') {
            var bar = await until(function () { return bars()[0]; }, 20000);
            var desc = describe(bar);
            await sync('bar');
            var kids = bar.children;
            kids[1].click();
            var during = state(bar);
            kids[1].click();
            await until(function () { return /did not install/.test(kids[0].textContent); }, 30000);
            var failed = state(bar);
            sessionStorage.setItem('bar-phase', 'two');
            kids[2].click();
            await report({ tag: 'bar-one', desc: desc, during: during, failed: failed, bars: bars().length,
                           later: sessionStorage.getItem('tarvel-update-later') });
            location.reload();
          } else if (phase === 'two') {
            // The load check and two checks of the (shortened) three-hour timer.
            await sleep(4000);
            var none = bars().length;
            sessionStorage.setItem('tarvel-update-later', '26.0');
            sessionStorage.setItem('bar-phase', 'three');
            var again = await until(function () { return bars()[0]; }, 10000);
            await sleep(3500);
            await report({ tag: 'bar-two', none: none, again: !!again, count: bars().length });
          }
        """)
        h.wait_sync("bar", timeout=60)
        shot = h.screenshot("update-bar.png")
        h.ack("bar")
        one = h.wait_report("bar-one", timeout=60)
        two = h.wait_report("bar-two", timeout=60)

        self.assertEqual(one["desc"], {
            "tag": "DIV", "attrs": ["role", "style"], "styles": [True, True, True], "parent": "BODY", "last": True,
            "kids": [["SPAN", "A new version of Tarvel is ready (27.1.0).", []],
                     ["BUTTON", "Update", ["style"]], ["BUTTON", "Later", ["style"]]]})
        self.assertEqual(one["during"], {"msg": "Downloading the update (50 MB)...", "disabled": [True, True],
                                         "shown": True})
        self.assertEqual(one["failed"], {
            "msg": "The update did not install: the download was not the file the site listed "
                   "(its SHA-256 differs) - try again", "disabled": [False, False], "shown": True})
        # The second click while busy started nothing.
        self.assertEqual(len([e for e in self.site.log() if e["path"] == "/downloads/tarvel-setup.exe"]), 1)
        self.assertEqual((one["bars"], one["later"]), (0, "27.1.0"))
        # Later outlives a reload; another postponed version lets the timer's check show the bar, once.
        self.assertEqual(two, {"tag": "bar-two", "none": 0, "again": True, "count": 1})
        self.assertTrue(os.path.getsize(shot) > 0)

        # A page without a body gets the bar under the document element.
        r = h.visit("/upd/nobody.html", BAR_JS + """
          document.body.remove();
          var bar = await until(function () { return bars()[0]; }, 20000);
          await report({ tag: 'nobody', parent: bar ? bar.parentNode.tagName : null });
        """, tag="nobody")
        self.assertEqual(r["parent"], "HTML")

    def test_size_rounding_and_a_successful_install(self):
        click = BAR_JS + """
          var bar = await until(function () { return bars()[0]; }, 20000);
          bar.children[1].click();
          var during = state(bar);
          await report({ tag: 'during', during: during });
          await until(function () { return !/^Downloading/.test(bar.children[0].textContent); }, 30000);
          await report({ tag: 'after', after: state(bar) });
        """
        self.site.set("/downloads/downloads.json", body=feed("27.2.0", 500000), conditional=False)
        self.site.unset("/downloads/tarvel-setup.exe")
        h = self.session(click)
        self.assertEqual(h.wait_report("during")["during"]["msg"], "Downloading the update (0 MB)...")
        h.stop()

        folder = tempfile.mkdtemp(prefix="tarvel-installer-")
        self.addCleanup(shutil.rmtree, folder, True)
        marker = os.path.join(folder, "ran")
        installer = ("#!/bin/sh\nprintf '%%s ' \"$@\" > %s.tmp && mv %s.tmp %s\n" % (marker, marker, marker)).encode()
        self.site.set("/downloads/downloads.json", body=feed("27.3.0", 0, hashlib.sha256(installer).hexdigest()),
                      conditional=False)
        self.site.set("/downloads/tarvel-setup.exe", body=installer)
        h = self.session(click)
        self.assertEqual(h.wait_report("during")["during"]["msg"], "Downloading the update...")
        self.assertEqual(h.wait_report("after")["after"], {
            "msg": "Installing the update - Tarvel will start again.", "disabled": [True, True], "shown": True})
        self.assertEqual(h.proc.wait(20), 0)
        self.assertTrue(wait_for(lambda: os.path.exists(marker), 10))
        with open(marker) as f:
            self.assertEqual(f.read(), "/P /UPDATE /R ")


if __name__ == "__main__":
    unittest.main()
