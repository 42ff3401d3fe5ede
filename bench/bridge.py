#!/usr/bin/env python3
"""Page calls through the real bridge next to a bare WebKitGTK peer, in the same run.

    python3 bench/bridge.py [--rounds 7] [--calls 200] [--programs 2]

Small calls: 100-byte mw_cache_get and mw_cache_put, one after another from the page, in
ms/call; each round is the mean of --calls calls, and min/median/max are over the rounds of
every program start (--programs starts of each, alternating). The peer
(build/test/bench/bench_bridge_peer) is a plain WebKitGTK program that answers the same POSTs
(same headers and bodies, CORS preflight included) on a custom scheme from a GLib thread pool
and finishes each request on the main thread; it keeps the bodies in memory and hands them
to WebKit as we do (pieces of at most 3840 bytes, each read answered at once). The same peer
with a plain memory stream (--memory-stream: 8 KiB reads, each answered in a later turn)
runs once beside it, to show what the delivery alone is worth. Our other rows (refused before
dispatch, an inline command, mw_cache_info) and the peer's main-thread answer show where the
time goes.

Last, a 1 MiB mw_cache_get next to the peer's (from memory, through the same kind of
stream), next to the webview's own HTTP cache answering a cacheable 1 MiB response (no
request reaches the site), and, as a naive figure, a no-store fetch of 1 MiB from the site.
"""
import argparse
import json
import os
import subprocess
import tempfile

from desktop_common import Desktop, Site, load_average, page, reports, wait_for

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEER = os.path.join(os.environ["TARVEL_BUILD_DIR"], "bench", "bench_bridge_peer")
SIZE = 1 << 20
BIG_N = 60

# The same invoke as our bridge script's (lib: platform/bridge_script.cpp), on the peer's scheme.
PEER_INVOKE = r"""
var PEER_KEY = 'k'.repeat(64);
var peerInvoke = (function () {
  var realFetch = window.fetch.bind(window);
  var encode = encodeURIComponent, stringify = JSON.stringify, parse = JSON.parse;
  var isView = ArrayBuffer.isView, AB = ArrayBuffer, bare = Object.create.bind(Object, null);
  function copyHeaders(from, to) {
    if (!from) return;
    Object.keys(from).forEach(function (k) { to[k.toLowerCase()] = String(from[k]); });
  }
  return function invoke(cmd, args, options) {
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
    headers['tarvel-invoke-key'] = PEER_KEY;
    var init = bare();
    init.method = 'POST';
    init.body = body;
    init.headers = headers;
    return realFetch('peer-ipc://localhost/' + encode(String(cmd)), init).then(function (r) {
      var type = r.headers.get('content-type') || '';
      if (r.status !== 200) return r.text().then(function (t) { throw t; });
      if (type.indexOf('application/octet-stream') === 0) return r.arrayBuffer();
      return r.text().then(function (t) { return parse(t); });
    });
  };
})();
"""

# rounds(inv, extra): per kind, a list of per-round means in ms/call.
SMALL = r"""
var ROUNDS = %d, CALLS = %d;
async function rounds(inv, extra) {
  var KEY = '/lib/mw/bench-100.bin';
  var body = new Uint8Array(100);
  for (var i = 0; i < body.length; i++) body[i] = i;
  var meta = encodeURIComponent(JSON.stringify({ url: KEY, type: 'application/octet-stream', immutable: true }));
  var kinds = {
    get: function () { return inv('mw_cache_get', { url: KEY }); },
    put: function () { return inv('mw_cache_put', body, { headers: { 'x-tq-meta': meta } }); }
  };
  Object.keys(extra).forEach(function (k) { kinds[k] = extra[k]; });
  await kinds.put();
  var got = await kinds.get();
  if (!got || got.byteLength < 100) throw new Error('get answered ' + (got && got.byteLength) + ' bytes');
  var out = {};
  for (var k in kinds) {
    out[k] = [];
    for (var w = 0; w < 50; w++) await kinds[k]();
  }
  for (var r = 0; r < ROUNDS; r++) {
    for (var k in kinds) {
      var t = performance.now();
      for (var i = 0; i < CALLS; i++) await kinds[k]();
      out[k].push((performance.now() - t) / CALLS);
    }
  }
  // A burst as the page script's second visit makes it: 500 gets of a 64 KiB body at once.
  var big = new Uint8Array(65536);
  for (var i = 0; i < big.length; i++) big[i] = i * 7;
  var BKEY = '/lib/mw/bench-64k.bin';
  var bmeta = encodeURIComponent(JSON.stringify({ url: BKEY, type: 'application/octet-stream', immutable: true }));
  await inv('mw_cache_put', big, { headers: { 'x-tq-meta': bmeta } });
  out.burst = [];
  for (var r = 0; r < 3; r++) {
    var all = [], t = performance.now();
    for (var i = 0; i < 500; i++) all.push(inv('mw_cache_get', { url: BKEY }));
    var got = await Promise.all(all);
    if (got[499].byteLength < 65536) throw new Error('burst answer of ' + got[499].byteLength + ' bytes');
    out.burst.push(performance.now() - t);
  }
  return out;
}
// Per round, the mean ms of N gets of a 1 MiB body put first (the page's clock counts whole
// milliseconds).
async function bigGets(inv, rounds, n) {
  var big = new Uint8Array(1 << 20);
  for (var i = 0; i < big.length; i++) big[i] = i * 13;
  var KEY = '/lib/mw/bench-1mib.bin';
  var meta = encodeURIComponent(JSON.stringify({ url: KEY, type: 'application/octet-stream', immutable: true }));
  await inv('mw_cache_put', big, { headers: { 'x-tq-meta': meta } });
  var out = [];
  for (var r = 0; r < rounds; r++) {
    var t = performance.now();
    for (var i = 0; i < n; i++) {
      var a = await inv('mw_cache_get', { url: KEY });
      if (a.byteLength < big.length) throw new Error('1 MiB get answered ' + a.byteLength + ' bytes');
    }
    out.push((performance.now() - t) / n);
  }
  return out;
}
function settle(p) { return p.then(function () {}, function () {}); }
"""

OURS = r"""
var N = %d, BIG_ROUNDS = %d;
async function main() {
  var inv = window.__TARVEL__.invoke;
  var small = await rounds(inv, {
    refused: function () { return settle(inv('bench_not_a_command', {})); },
    inline: function () { return inv('installed_modules', {}); },
    info: function () { return inv('mw_cache_info', {}); }
  });
  await report({ tag: 'small', out: small });
  // Rounds of the three kinds in turn, each round's figure the mean of N.
  async function timed(f) {
    var t = performance.now();
    for (var i = 0; i < N; i++) await f();
    return (performance.now() - t) / N;
  }
  var bridge = [], cached = [], net = [];
  await (await fetch('/bench/cached-1mib')).arrayBuffer();  // stored by the webview's cache
  for (var r = 0; r < BIG_ROUNDS; r++) {
    bridge = bridge.concat(await bigGets(inv, 1, N));
    cached.push(await timed(async function () { await (await fetch('/bench/cached-1mib')).arrayBuffer(); }));
    net.push(await timed(async function () { await (await fetch('/bytes/%d', { cache: 'no-store' })).arrayBuffer(); }));
  }
  report({ tag: 'big', bridge: bridge, cached: cached, fetch: net });
}
main().catch(function (e) { report({ tag: 'small', error: String(e) }); });
"""

PEER_PAGE = r"""<!doctype html><html><head><meta charset=utf-8><title>peer</title></head><body><script>
%s
%s
rounds(peerInvoke, { inline: function () { return peerInvoke('inline', {}); } })
  .then(async function (out) { out.big = await bigGets(peerInvoke, %d, %d); return out; })
  .then(function (out) { return out; }, function (e) { return { error: String(e) }; })
  .then(function (out) { return fetch('peer-ipc://localhost/__report', { method: 'POST', body: JSON.stringify(out) }); });
</script></body></html>
"""


def run_ours(site, d):
    before = len([x for x in reports(site) if x.get("tag") == "small"])
    before_big = len([x for x in reports(site) if x.get("tag") == "big"])
    p = d.start()
    try:
        r = wait_for(lambda: [x for x in reports(site) if x.get("tag") == "small"][before:], 600)
        if not r or "error" in r[0]:
            raise SystemExit("benchmark failed: %r" % (r,))
        small = json.loads(r[0]["out"])
        big = wait_for(lambda: [x for x in reports(site) if x.get("tag") == "big"][before_big:], 300)
        return small, (big[0] if big else None)
    finally:
        p.terminate()
        p.wait()


def run_peer(d, page_path, memory_stream=False):
    p = subprocess.run([PEER] + (["--memory-stream"] if memory_stream else []) + [page_path], env=d.env(), capture_output=True, timeout=600, cwd=d.path("home"))
    lines = [l for l in p.stdout.decode().splitlines() if l.startswith("{")]
    if p.returncode != 0 or not lines:
        raise SystemExit("peer failed (%d): %s" % (p.returncode, p.stderr.decode()[-2000:]))
    out = json.loads(lines[-1])
    if "error" in out:
        raise SystemExit("peer page failed: %s" % out["error"])
    return out


def mmm(values):
    v = sorted(values)
    return v[0], v[len(v) // 2], v[-1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--calls", type=int, default=200)
    ap.add_argument("--programs", type=int, default=2)
    args = ap.parse_args()
    small = SMALL % (args.rounds, args.calls)
    ours, peer, naive, big = {}, {}, {}, {}
    load = [load_average()]
    with Site(port=443) as site, Desktop() as d, tempfile.TemporaryDirectory() as tmp:
        peer_page = os.path.join(tmp, "peer.html")
        with open(peer_page, "w") as f:
            f.write(PEER_PAGE % (PEER_INVOKE, small, args.rounds, BIG_N))
        site.set("/", body=page("bridge benchmark", small + OURS % (BIG_N, args.rounds, SIZE)),
                 headers=[("Content-Type", "text/html")])
        site.set("/bench/cached-1mib", body=os.urandom(SIZE),
                 headers=[("Content-Type", "application/octet-stream"), ("Cache-Control", "public, max-age=31536000")])
        for i in range(args.programs):
            for k, v in run_peer(d, peer_page).items():
                peer.setdefault(k, []).extend(v)
            if i == 0:
                naive = run_peer(d, peer_page, memory_stream=True)
            s, b = run_ours(site, d)
            for k, v in s.items():
                ours.setdefault(k, []).extend(v)
            for k in ("bridge", "cached", "fetch"):
                if b and k in b:
                    big.setdefault(k, []).extend(json.loads(b[k]))
            load.append(load_average())
        cached_requests = len([e for e in site.log() if e["path"] == "/bench/cached-1mib"])

    print("bridge: small page calls (100-byte bodies; a get answers meta and body), ms/call min/median/max over %d rounds of %d calls"
          % (len(ours["get"]), args.calls))
    rows = [("100-byte mw_cache_get", "get", "get"), ("100-byte mw_cache_put", "put", "put"),
            ("refused before dispatch", "refused", "inline"), ("inline command", "inline", "inline"),
            ("mw_cache_info task", "info", None)]
    for name, ok, pk in rows:
        o = mmm(ours[ok])
        line = "  %-26s ours %5.3f / %5.3f / %5.3f" % (name, *o)
        if pk:
            p = mmm(peer[pk])
            line += "   peer %5.3f / %5.3f / %5.3f   ratio %.2f" % (*p, o[1] / p[1])
            if pk != ok:
                line += " (peer: main-thread answer)"
        print(line)
    o, p = mmm(ours["burst"]), mmm(peer["burst"])
    print("  %-26s ours %5.0f / %5.0f / %5.0f   peer %5.0f / %5.0f / %5.0f   ratio %.2f (ms for the burst)"
          % ("500 x 64 KiB get at once", *o, *p, o[1] / p[1]))
    if naive:
        n = mmm(naive["burst"])
        print("  %-26s naive peer (memory stream) %5.0f / %5.0f / %5.0f   ours/naive %.2f, peer/naive %.2f"
              % ("", *n, o[1] / n[1], p[1] / n[1]))
    for name, k in (("get", "get"), ("put", "put")):
        print("bridge: %s ratio ours/peer (medians) %.2f (goal <= 1.3)" % (name, mmm(ours[k])[1] / mmm(peer[k])[1]))
    if big.get("bridge"):
        b, pb, c, f = mmm(big["bridge"]), mmm(peer["big"]), mmm(big["cached"]), mmm(big["fetch"])
        print("bridge: 1 MiB, ms a call (min/median/max of per-round means of %d)" % BIG_N)
        print("  %-34s %6.2f / %6.2f / %6.2f" % ("mw_cache_get, ours", *b))
        print("  %-34s %6.2f / %6.2f / %6.2f   ours/peer %.2f" % ("mw_cache_get, bare peer", *pb, b[1] / pb[1]))
        print("  %-34s %6.2f / %6.2f / %6.2f   ours/cache %.2f (site asked %d times in all)"
              % ("webview's HTTP cache", *c, b[1] / c[1], cached_requests))
        print("  %-34s %6.2f / %6.2f / %6.2f   ours/fetch %.2f (naive)" % ("no-store fetch from the site", *f, b[1] / f[1]))
    print("load average: %s" % " -> ".join(load))


if __name__ == "__main__":
    main()
