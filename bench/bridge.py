#!/usr/bin/env python3
"""Page calls through the real bridge next to a bare WebKitGTK peer, in the same run.

    python3 bench/bridge.py [--rounds 7] [--calls 200] [--programs 2]

Small calls: 100-byte mw_cache_get and mw_cache_put, one after another from the page, in
ms/call; each round is the mean of --calls calls, and min/median/max are over the rounds of
every program start (--programs starts of each, alternating). The peer
(build/test/bench/bench_bridge_peer) is a plain WebKitGTK program that answers the same POSTs
(same headers and bodies, CORS preflight included) on a custom scheme from a GLib thread pool
and finishes each request on the main thread; it keeps the bodies in memory. Our other rows
(refused before dispatch, an inline command, mw_cache_info) and the peer's main-thread answer
show where the time goes. Last, 1 MiB through the bridge next to a loopback fetch.
"""
import argparse
import json
import os
import subprocess
import tempfile

from desktop_common import Desktop, Site, page, reports, wait_for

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
function settle(p) { return p.then(function () {}, function () {}); }
"""

OURS = r"""
var N = %d, BIGKEY = '/lib/mw/bench-1mib.bin';
function median(a) { a = a.slice().sort(function (x, y) { return x - y; }); return a[a.length >> 1]; }
async function main() {
  var inv = window.__TARVEL__.invoke;
  var small = await rounds(inv, {
    refused: function () { return settle(inv('bench_not_a_command', {})); },
    inline: function () { return inv('installed_modules', {}); },
    info: function () { return inv('mw_cache_info', {}); }
  });
  await report({ tag: 'small', out: small });
  var bytes = new Uint8Array(await (await fetch('/bytes/%d', { cache: 'no-store' })).arrayBuffer());
  var meta = encodeURIComponent(JSON.stringify({ url: BIGKEY, type: 'application/octet-stream', immutable: true }));
  await inv('mw_cache_put', bytes, { headers: { 'x-tq-meta': meta } });
  var bridge = [], net = [], got = 0;
  for (var i = 0; i < N; i++) {
    var t = performance.now();
    var a = await inv('mw_cache_get', { url: BIGKEY });
    bridge.push(performance.now() - t);
    got = a.byteLength;
    t = performance.now();
    await (await fetch('/bytes/%d', { cache: 'no-store' })).arrayBuffer();
    net.push(performance.now() - t);
  }
  report({ tag: 'big', bridge: median(bridge), fetch: median(net), bridgeMin: Math.min.apply(null, bridge),
           fetchMin: Math.min.apply(null, net), answerBytes: got });
}
main().catch(function (e) { report({ tag: 'small', error: String(e) }); });
"""

PEER_PAGE = r"""<!doctype html><html><head><meta charset=utf-8><title>peer</title></head><body><script>
%s
%s
rounds(peerInvoke, { inline: function () { return peerInvoke('inline', {}); } })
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


def run_peer(d, page_path):
    p = subprocess.run([PEER, page_path], env=d.env(), capture_output=True, timeout=600, cwd=d.path("home"))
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
    ours, peer, big = {}, {}, None
    with Site(port=443) as site, Desktop() as d, tempfile.TemporaryDirectory() as tmp:
        peer_page = os.path.join(tmp, "peer.html")
        with open(peer_page, "w") as f:
            f.write(PEER_PAGE % (PEER_INVOKE, small))
        site.set("/", body=page("bridge benchmark", small + OURS % (BIG_N, SIZE, SIZE)),
                 headers=[("Content-Type", "text/html")])
        for _ in range(args.programs):
            for k, v in run_peer(d, peer_page).items():
                peer.setdefault(k, []).extend(v)
            s, b = run_ours(site, d)
            for k, v in s.items():
                ours.setdefault(k, []).extend(v)
            big = b or big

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
    for name, k in (("get", "get"), ("put", "put")):
        print("bridge: %s ratio ours/peer (medians) %.2f (goal <= 1.3)" % (name, mmm(ours[k])[1] / mmm(peer[k])[1]))
    if big:
        print("bridge: 1 MiB mw_cache_get round trip, median ms %.2f (min %.2f), answer %s bytes"
              % (float(big["bridge"]), float(big["bridgeMin"]), big["answerBytes"]))
        print("bridge: 1 MiB fetch from the local site, median ms %.2f (min %.2f)"
              % (float(big["fetch"]), float(big["fetchMin"])))
        print("bridge: ratio bridge/fetch %.2f (goal <= 1)" % (float(big["bridge"]) / float(big["fetch"])))


if __name__ == "__main__":
    main()
