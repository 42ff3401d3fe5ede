#!/usr/bin/env python3
"""1 MiB through the real bridge (a raw mw_cache_get answer, page to program and back) next to
a fetch of the same bytes from the local site in the same page. Medians of many, in ms."""
import json

from desktop_common import Desktop, Site, page, reports, stats, wait_for

N = 60
SIZE = 1 << 20

SCRIPT = """
var N = %d, KEY = '/lib/mw/bench-1mib.bin';
function median(a) { a = a.slice().sort(function (x, y) { return x - y; }); return a[a.length >> 1]; }
async function main() {
  var inv = window.__TARVEL__.invoke;
  var bytes = new Uint8Array(await (await fetch('/bytes/%d', { cache: 'no-store' })).arrayBuffer());
  var meta = encodeURIComponent(JSON.stringify({ url: KEY, type: 'application/octet-stream', immutable: true }));
  await inv('mw_cache_put', bytes, { headers: { 'x-tq-meta': meta } });
  var bridge = [], net = [], got = 0;
  for (var i = 0; i < N; i++) {
    var t = performance.now();
    var a = await inv('mw_cache_get', { url: KEY });
    bridge.push(performance.now() - t);
    got = a.byteLength;
    t = performance.now();
    var b = await (await fetch('/bytes/%d', { cache: 'no-store' })).arrayBuffer();
    net.push(performance.now() - t);
  }
  report({ tag: 'bench', bridge: median(bridge), fetch: median(net), bridgeMin: Math.min.apply(null, bridge),
           fetchMin: Math.min.apply(null, net), answerBytes: got });
}
main().catch(function (e) { report({ tag: 'bench', error: String(e) }); });
""" % (N, SIZE, SIZE)

with Site(port=443) as site, Desktop() as d:
    site.set("/", body=page("bridge benchmark", SCRIPT), headers=[("Content-Type", "text/html")])
    p = d.start()
    r = wait_for(lambda: [x for x in reports(site) if x.get("tag") == "bench"], 300)
    p.terminate()
    if not r or "error" in r[0]:
        raise SystemExit("benchmark failed: %r" % (r,))
    r = {k: v for k, v in r[0].items() if k != "tag"}
    print("bridge: 1 MiB mw_cache_get round trip, median ms %.2f (min %.2f), answer %s bytes"
          % (float(r["bridge"]), float(r["bridgeMin"]), r["answerBytes"]))
    print("bridge: 1 MiB fetch from the local site, median ms %.2f (min %.2f)"
          % (float(r["fetch"]), float(r["fetchMin"])))
    print("bridge: ratio bridge/fetch %.2f (goal <= 1)" % (float(r["bridge"]) / float(r["fetch"])))
