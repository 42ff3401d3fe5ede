#!/usr/bin/env python3
"""Peak memory of an installation whose bodies run on without end: the program's own peak
resident set (its rusage) and the time, for an endless icon, an endless 192-pixel icon that
starts with a real PNG, and an endless game pack, each cut by the fetch at its limit; then
for a 192-pixel icon whose image is as large as one is taken (1024 x 1024 pixels) and one of
16384 x 16384 zeros in a 1 MB file, which is refused from its header.

    python3 bench/fetch_to_file.py [MiB]

Without an argument the real cut (1 GiB) applies and each case writes a 1 GiB file; with one,
the test build's cut is lowered to that many MiB. TARVEL_BIN picks the program (default
build/test/tarvel)."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
os.environ.setdefault("TARVEL_BUILD_DIR", os.path.join(ROOT, "build", "test"))

from module_files import blank_png, png  # noqa: E402
from tarvel_site import Site  # noqa: E402

PROGRAM = os.environ.get("TARVEL_BIN") or os.path.join(ROOT, "build", "test", "tarvel")


def run(site, request, env):
    folder = tempfile.mkdtemp(prefix="tarvel-bench-fetch-")
    try:
        home = os.path.join(folder, "home")
        os.makedirs(os.path.join(home, "data"))
        path = os.path.join(folder, "request.json")
        with open(path, "w") as f:
            json.dump(request, f)
        e = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), **env)
        e.pop("APPDATA", None)
        t = time.monotonic()
        p = subprocess.Popen([PROGRAM, "--install-json", path], env=e, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        _, status, usage = os.wait4(p.pid, 0)
        took = time.monotonic() - t
        p.returncode = os.waitstatus_to_exitcode(status)
        err = p.stderr.read().decode().strip()
        return usage.ru_maxrss / 1024.0, took, err or "ok"
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    env = {}
    if len(sys.argv) > 1:
        env["TARVEL_TEST_FETCH_BODY_LIMIT"] = str(int(sys.argv[1]) << 20)
    with Site() as site:
        u = site.url
        icon = png(8, 8)
        site.set("/m/icon-192.png", body=png(192, 192))
        site.set("/m/icon-512.png", body=icon)
        base = dict(id="bench.fetch", name="Bench Fetch", kind="app", version="1", site=u + "/m",
                    url=u + "/m/play", start=u + "/m/start", icon=u + "/m/icon-512.png", token="t")
        cases = [
            ("endless icon", "/e1/icon-512.png", "/endless", dict(base, icon=u + "/e1/icon-512.png")),
            ("endless icon-192 after a PNG", "/e2/icon-192.png",
             "/endless?prefix=" + base64.urlsafe_b64encode(png(192, 192)).decode(),
             dict(base, icon=u + "/e2/icon-512.png")),
            ("endless pack", "/e3/api/device/pack", "/endless", dict(base, kind="game", pack="", site=u + "/e3")),
        ]
        site.set("/e1/icon-192.png", body=png(192, 192))
        site.set("/e2/icon-512.png", body=icon)
        for name, path, target, request in cases:
            site.alias(path, target)
            rss, took, outcome = run(site, request, env)
            print("fetch_to_file: %-30s peak RSS %8.1f MiB  %6.1f s  (%s)" % (name, rss, took, outcome))
        for side in (1024, 16384):
            site.set("/i%d/icon-512.png" % side, body=icon)
            site.set("/i%d/icon-192.png" % side, body=blank_png(side, side))
            rss, took, outcome = run(site, dict(base, icon=u + "/i%d/icon-512.png" % side), env)
            name = "icon-192 of %d x %d" % (side, side)
            print("fetch_to_file: %-30s peak RSS %8.1f MiB  %6.1f s  (%s)" % (name, rss, took, outcome))


if __name__ == "__main__":
    main()
