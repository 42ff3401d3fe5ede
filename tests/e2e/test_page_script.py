"""The page script in the real program's webview, against the local test site as SITE.

One program start serves every case of a class: each case is a page that the harness
sends the window to.
"""
import hashlib
import json
import unittest

from desktop_harness import SITE, wait_for
from page_harness import PageSession, header

O = "/platform/mosswright/api/objects/"
LIB = "/platform/mosswright/api/mw/library"
IMMUTABLE = ("Cache-Control", "public, max-age=31536000, immutable")
OFFER = {"version": "27.1.0", "files": [{"file": "tarvel-setup.exe", "sha256": "0" * 64, "bytes": 0}]}


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


class CacheInterceptionTest(unittest.TestCase):
    """The fetch hook on the authoring tool's page: every row of what the page gets."""

    @classmethod
    def setUpClass(cls):
        cls.h = PageSession()
        try:
            # An offer that no page of a module window may show.
            cls.h.open_site().set("/downloads/downloads.json", body=json.dumps(OFFER), conditional=False)
            cls.h.start()
        except BaseException:
            cls.h.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()

    def setUp(self):
        self.site = self.h.site
        self.site.clear_log()

    def count(self, path, method="GET", host=None):
        return len([e for e in self.h.requests(path) if e["method"] == method
                    and (host is None or header(e, "Host") == host)])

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


if __name__ == "__main__":
    unittest.main()
