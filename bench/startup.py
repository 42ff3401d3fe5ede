#!/usr/bin/env python3
"""Cold start to the main window's first paint, next to a bare WebKitGTK peer.

From process start until the site's page, loaded in the window, has painted its first frame
(two animation frames, then a request the site logs); also the time until the window is
mapped, and the resident memory of the program and its WebKit processes at first paint. The
peer (build/test/bench/bench_startup_peer) is a plain WebKitGTK window of our main window's
size on the same page, trusting the test site's certificate the same way. Runs alternate,
ours then the peer's; prints min/median/max and the ratios of medians.

    python3 bench/startup.py [--runs 7]
"""
import argparse
import os
import subprocess
import time

from desktop_common import Desktop, Site, load_average, page, stats, wait_for

PEER = os.path.join(os.environ["TARVEL_BUILD_DIR"], "bench", "bench_startup_peer")


def tree_rss_mib(pid):
    """Resident memory of a process and all its descendants, in MiB."""
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
            for tid in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, tid)) as f:
                    todo.extend(int(c) for c in f.read().split())
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1024


def one_start(site, d, title, start):
    site.clear_log()
    t0 = time.monotonic()
    p = start()
    try:
        w = wait_for(lambda: d.windows(title), 30, 0.005)
        mapped = (time.monotonic() - t0) * 1000
        ok = wait_for(lambda: any(e["path"] == "/painted" for e in site.log()), 30, 0.005)
        painted = (time.monotonic() - t0) * 1000
        if not (w and ok):
            raise SystemExit("%s did not paint" % title)
        rss = tree_rss_mib(p.pid)
        geometry = d.geometry(w[0])
    finally:
        p.terminate()
        p.wait(10)
    return mapped, painted, rss, geometry


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    load = [load_average()]
    with Site(port=443) as site, Desktop() as d:
        site.set("/", body=page("<h1>Tarvel</h1>", """
          requestAnimationFrame(function () { requestAnimationFrame(function () { fetch('/painted'); }); });"""),
                 headers=[("Content-Type", "text/html")])
        ours = {"mapped": [], "painted": [], "rss": []}
        peer = {"mapped": [], "painted": [], "rss": []}
        size = None
        for _ in range(args.runs):
            m, p, r, g = one_start(site, d, "Tarvel", d.start)
            size = size or (g["w"], g["h"])
            for k, v in zip(("mapped", "painted", "rss"), (m, p, r)):
                ours[k].append(v)
            url = "https://localhost/"
            ca = os.environ["TARVEL_TEST_CA"]

            def start_peer():
                return subprocess.Popen([PEER, url, str(size[0]), str(size[1]), ca], env=d.env(), cwd=d.path("home"),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

            m, p, r, g = one_start(site, d, "Startup peer", start_peer)
            if (g["w"], g["h"]) != size:
                raise SystemExit("the peer's window is %dx%d, ours %dx%d" % (g["w"], g["h"], *size))
            for k, v in zip(("mapped", "painted", "rss"), (m, p, r)):
                peer[k].append(v)
        load.append(load_average())
    print("startup: %d starts each, window %dx%d; min / median / max" % (args.runs, *size))
    for k, unit in (("mapped", "ms"), ("painted", "ms"), ("rss", "MiB")):
        o, p = stats(ours[k]), stats(peer[k])
        name = {"mapped": "window mapped", "painted": "first paint", "rss": "memory at first paint"}[k]
        print("  %-22s ours %7.1f / %7.1f / %7.1f %s   peer %7.1f / %7.1f / %7.1f   ours/peer %.2f"
              % (name, o["min"], o["median"], o["max"], unit, p["min"], p["median"], p["max"], o["median"] / p["median"]))
    print("load average: %s" % " -> ".join(load))


if __name__ == "__main__":
    main()
