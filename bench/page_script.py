#!/usr/bin/env python3
"""The authoring tool's page loading 500 objects of 64 KiB through the page script.

    python3 bench/page_script.py [--objects 500] [--size 65536]

Needs the test build (build/test: tarvel with SITE https://localhost and its test root) and
takes the test site's port-443 lock. Prints one line per visit: wall time, per-object time
and how the objects were answered ("site" for answers that did not come from the copy).

  plain fetch            the same objects on a path the page script leaves alone, no-store: the
                         site's own cost (a naive figure: no cache answers it)
  plain 304s             the same with the page's own If-None-Match: the site's cost of a revalidation
  first visit            immutable objects, from the site, stored
  second visit           the same, all "hit"
  webview cache          the peer of the hits: cacheable objects on a path the page script leaves
                         alone, answered by the webview's own HTTP cache from the second visit on
                         (the site sees no request for them then)

Hit visits and webview-cache visits alternate, three of each after the first; their
min/median/max and the ratio of medians are printed.
  revalidating visit     objects with an ETag only, second visit: all "revalidated" (304s)
  offline visit          the ETag objects again with the site stopped: all "offline"
"""
import argparse
import fcntl
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("TARVEL_BUILD_DIR") or os.path.join(ROOT, "build", "test")
os.environ.setdefault("TARVEL_BUILD_DIR", BUILD)
os.environ.setdefault("TARVEL_BIN", os.path.join(BUILD, "tarvel"))
os.environ.setdefault("TARVEL_TEST_CA", os.path.join(BUILD, "testca", "ca.pem"))
sys.path[:0] = [os.path.join(ROOT, "tests"), os.path.join(ROOT, "tests", "e2e")]

from page_harness import PageSession  # noqa: E402
from tarvel_site import LOCK_443_PATH, Site  # noqa: E402

O = "/platform/mosswright/api/objects/"

PAGE = """
var N = %d, O = '%s';
function summary(ms, kinds) { return { ms: Math.round(ms), kinds: kinds }; }
async function visit(prefix, etags, mode) {
  var t = performance.now(), kinds = {}, bytes = 0, failed = 0;
  var all = [];
  for (var i = 0; i < N; i++) {
    var init = { cache: mode || 'no-store' };
    if (etags) init.headers = { 'If-None-Match': '"e' + i + '"' };
    all.push(fetch(prefix + i + '/file', init).then(async function (r) {
      var k = r.headers.get('X-Tarvel-Cache') || ('site ' + r.status);
      kinds[k] = (kinds[k] || 0) + 1;
      var got = (await r.arrayBuffer()).byteLength;
      bytes += got;
    }, function () { failed++; }));
  }
  await Promise.all(all);
  if (failed) kinds.failed = failed;
  var out = summary(performance.now() - t, kinds);
  out.bytes = bytes;
  return out;
}
async function stored(prefix) {
  for (var i = 0; i < N; i++) await waitCache(prefix + i + '/file', null, 30000);
}
var out = {};
out.plain = await visit('/bench/plain/');
out.plain304 = await visit('/bench/e304/', true);
out.first = await visit(O + 'i');
await stored(O + 'i');
out.etagFirst = await visit(O + 'e');
await stored(O + 'e');
out.cacheFirst = await visit('/bench/cached/', false, 'default');
out.hits = [];
out.cached = [];
for (var r = 0; r < 3; r++) {
  out.hits.push(await visit(O + 'i'));
  out.cached.push(await visit('/bench/cached/', false, 'default'));
}
out.second = out.hits[0];
out.revalidating = await visit(O + 'e');
await report({ tag: 'online', out: out });
// The test stops the site now; go on once it cannot be reached.
for (;;) {
  try { await fetch('/ctl/alive', { cache: 'no-store' }); } catch (e) { break; }
  await sleep(50);
}
var off = {};
off.offline = await visit(O + 'e');
off.offlineHit = await visit(O + 'i');
for (;;) {
  try { if ((await fetch('/ctl/back', { cache: 'no-store' })).status === 200) break; } catch (e) {}
  await sleep(200);
}
await report({ tag: 'offline', out: off });
"""


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def hold_443_lock():
    """Keeps other test sites off port 443 while ours is stopped."""
    fd = os.open(LOCK_443_PATH, os.O_RDWR | os.O_CREAT, 0o666)
    end = time.monotonic() + 10
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return fd
        except BlockingIOError:
            if time.monotonic() > end:
                os.close(fd)
                return None
            time.sleep(0.005)


def line(name, v, n):
    kinds = ", ".join("%s %d" % kv for kv in sorted(v["kinds"].items()))
    print("%-20s %8.0f ms  %6.2f ms/object  %5.1f MiB  (%s)"
          % (name, v["ms"], v["ms"] / n, v.get("bytes", 0) / 1048576, kinds))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objects", type=int, default=500)
    ap.add_argument("--size", type=int, default=65536)
    args = ap.parse_args()
    n = args.objects

    load_before = load_average()
    h = PageSession()
    site = h.open_site()
    try:
        for i in range(n):
            site.alias("/bench/plain/%d/file" % i, "/bytes/%d" % args.size)
            site.set(O + "i%d/file" % i, body=os.urandom(args.size),
                     headers=[("Cache-Control", "public, max-age=31536000, immutable"), ("ETag", '"i%d"' % i)])
            body = os.urandom(args.size)
            site.set(O + "e%d/file" % i, body=body, headers=[("ETag", '"e%d"' % i)])
            site.set("/bench/e304/%d/file" % i, body=body, headers=[("ETag", '"e%d"' % i)])
            site.set("/bench/cached/%d/file" % i, body=body, headers=[("Cache-Control", "public, max-age=31536000")])
        h.start()
        page = "/platform/mosswright/bench.html"
        h.visit(page, PAGE % (n, O), tag="online", timeout=600)
        online = h.wait_report("online")["out"]
        cached_requests = len([e for e in h.site.log() if e["path"].startswith("/bench/cached/")])

        # Stop the site, keeping its port ours, let the page visit offline, then bring it back.
        site.stop()
        fd = hold_443_lock()
        time.sleep(max(5.0, online["revalidating"]["ms"] / 1000 * 6))
        if fd is not None:
            os.close(fd)
        h.site = Site(port=443).start()
        h.site.set("/ctl/back", body="ok", conditional=False)
        offline = h.wait_report("offline", timeout=300)["out"]
    finally:
        h.stop()

    print("page script: %d objects of %d bytes, all requested at once" % (n, args.size))
    line("plain fetch", online["plain"], n)
    line("plain 304s", online["plain304"], n)
    line("first visit", online["first"], n)
    line("second visit", online["second"], n)
    line("webview cache, 1st", online["cacheFirst"], n)
    for i, (hit, cached) in enumerate(zip(online["hits"], online["cached"])):
        line("hit visit %d" % (i + 2), hit, n)
        line("webview cache, %d" % (i + 2), cached, n)
    line("revalidating visit", online["revalidating"], n)
    line("offline visit", offline["offline"], n)
    line("offline, immutable", offline["offlineHit"], n)
    print("second visit: %.2f ms/object less than the first; offline visit takes %.2fx the second" %
          ((online["first"]["ms"] - online["second"]["ms"]) / n, offline["offline"]["ms"] / online["second"]["ms"]))
    hits = sorted(v["ms"] for v in online["hits"])
    cached = sorted(v["ms"] for v in online["cached"])
    print("hit visits      ms %.0f / %.0f / %.0f (min/median/max)" % (hits[0], hits[len(hits) // 2], hits[-1]))
    print("webview cache   ms %.0f / %.0f / %.0f; the site was asked %d times for %d objects over %d visits"
          % (cached[0], cached[len(cached) // 2], cached[-1], cached_requests, n, len(cached) + 1))
    print("hits / webview cache (medians) %.2f; hits / plain no-store fetch %.2f (naive)"
          % (hits[len(hits) // 2] / cached[len(cached) // 2], hits[len(hits) // 2] / online["plain"]["ms"]))
    print("load average: %s -> %s" % (load_before, load_average()))


if __name__ == "__main__":
    main()
