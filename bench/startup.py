#!/usr/bin/env python3
"""Cold start to the main window's first paint: process start until the site's page, loaded in
the main window, has painted its first frame (two animation frames, then a request the site
logs). Also the time until the window is mapped. Prints milliseconds."""
import subprocess
import time

from desktop_common import Desktop, Site, page, stats, wait_for

RUNS = 7

with Site(port=443) as site, Desktop() as d:
    site.set("/", body=page("<h1>Tarvel</h1>", """
      requestAnimationFrame(function () { requestAnimationFrame(function () { fetch('/painted'); }); });"""),
             headers=[("Content-Type", "text/html")])
    painted, mapped = [], []
    for _ in range(RUNS):
        site.clear_log()
        t0 = time.monotonic()
        p = d.start()
        w = wait_for(lambda: d.windows("Tarvel"), 30, 0.005)
        mapped.append((time.monotonic() - t0) * 1000)
        ok = wait_for(lambda: any(e["path"] == "/painted" for e in site.log()), 30, 0.005)
        painted.append((time.monotonic() - t0) * 1000)
        if not (w and ok):
            raise SystemExit("the main window did not paint")
        p.terminate()
        p.wait(10)
    print("startup: window mapped  ms %s" % stats(mapped))
    print("startup: first paint    ms %s" % stats(painted))
