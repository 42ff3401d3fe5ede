#!/usr/bin/env python3
"""The demonstration: the local test site on port 443 as the program's site, and a test build
of the program on it. scripts/demo.sh builds the program and starts this.

    demo.py --bin build/test/tarvel --out build/test/demo

The site's "/" is the demo page (static/demo/index.html); it offers an update (27.0.0) and a
sample install request. The program's folders (HOME, XDG_*) are fresh ones under --out, so the
sample module never lands among the user's own. With a screen the demo runs until the window
closes; without one it starts Xvfb, plays the visitor (waits for the page, installs the sample
module) and leaves two screenshots under --out.
"""
import argparse
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tarvel_site import Site  # noqa: E402

OFFER_VERSION = "27.0.0"


def installer_script(out):
    """The offered update: writes a note instead of installing anything."""
    return ("#!/bin/sh\necho \"the demo's update installer ran with: $*\" > '%s'\n"
            % os.path.join(out, "update-installer-ran.txt")).encode()


def states(site):
    """The states the page reported, oldest first."""
    found = []
    for e in site.log():
        if e["path"].startswith("/demo/report?"):
            q = urllib.parse.parse_qs(urllib.parse.urlsplit(e["path"]).query)
            found.append(q.get("state", [""])[0])
    return found


def wait_for(pred, timeout, proc):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        if proc.poll() is not None:
            raise SystemExit("demo: the program ended early (code %s); see %s"
                             % (proc.returncode, proc.err_path))
        time.sleep(0.2)
    return pred()


class Screen:
    """The display to use: the user's, else an Xvfb of our own."""

    def __init__(self):
        self.xvfb = None
        self.display = os.environ.get("DISPLAY")
        self.headless = not self.display and not os.environ.get("WAYLAND_DISPLAY")

    def __enter__(self):
        if self.headless:
            r, w = os.pipe()
            # Abstract socket only and no reset: a socket file in /tmp/.X11-unix is shared with
            # other namespaces, and a reset after it vanished leaves the server deaf to clients.
            self.xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x900x24", "-nolisten", "tcp",
                 "-nolisten", "unix", "-noreset"],
                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(w)
            with os.fdopen(r) as f:
                self.display = ":" + f.readline().strip()
        return self

    def __exit__(self, *exc):
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait()

    def window(self, env, title="Tarvel"):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                             env=env, capture_output=True, text=True).stdout.split()
        return out[0] if out else None

    def screenshot(self, env, wid, path, timeout=15):
        """The window itself (a capture of the root window misses the webview's drawing), taken
        again until the page shows: the webview may not have painted a reported change yet."""
        end = time.monotonic() + timeout
        while True:
            subprocess.run(["import", "-display", self.display, "-window", wid, path], env=env,
                           capture_output=True, check=True)
            colours = subprocess.run(["identify", "-format", "%k", path], capture_output=True, text=True).stdout
            if int(colours or 0) > 16 or time.monotonic() > end:
                return path
            time.sleep(0.5)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True, help="a test build's tarvel")
    ap.add_argument("--out", required=True, help="folder for the program's folders and the screenshots")
    args = ap.parse_args()
    out = os.path.abspath(args.out)
    shutil.rmtree(out, ignore_errors=True)
    for sub in ("home", "data", "config", "run"):
        os.makedirs(os.path.join(out, sub), mode=0o700)

    with Site(port=443) as site, Screen() as screen:
        site.alias("/", "/static/demo/index.html")
        installer = installer_script(out)
        site.set("/downloads/downloads.json", conditional=False, body=json.dumps({
            "version": OFFER_VERSION,
            "files": [{"file": "tarvel-setup.exe", "sha256": hashlib.sha256(installer).hexdigest(),
                       "bytes": len(installer)}]}))
        site.set("/downloads/tarvel-setup.exe", body=installer)
        if screen.headless:
            site.set("/demo/auto", body="{}", headers=[("Content-Type", "application/json")])

        env = {k: v for k, v in os.environ.items() if k not in ("APPDATA", "XDG_DATA_HOME")}
        if os.environ.get("TARVEL_DEMO_NETNS") and "abstract=" in env.get("DBUS_SESSION_BUS_ADDRESS", ""):
            env.pop("DBUS_SESSION_BUS_ADDRESS")  # an abstract socket of the machine's network, not ours
        # The user's screen stays reachable from the demo's own HOME and runtime folder.
        home, runtime = os.path.expanduser("~"), os.environ.get("XDG_RUNTIME_DIR")
        if not env.get("XAUTHORITY") and os.path.exists(os.path.join(home, ".Xauthority")):
            env["XAUTHORITY"] = os.path.join(home, ".Xauthority")
        if runtime and env.get("WAYLAND_DISPLAY") and not env["WAYLAND_DISPLAY"].startswith("/"):
            env["WAYLAND_DISPLAY"] = os.path.join(runtime, env["WAYLAND_DISPLAY"])
        env.update(HOME=os.path.join(out, "home"), XDG_DATA_HOME=os.path.join(out, "data"),
                   XDG_CONFIG_HOME=os.path.join(out, "config"), XDG_RUNTIME_DIR=os.path.join(out, "run"))
        if screen.display:
            env["DISPLAY"] = screen.display
        if screen.headless:
            env.update(NO_AT_BRIDGE="1", GTK_A11Y="none")

        err_path = os.path.join(out, "tarvel-stderr.txt")
        with open(err_path, "wb") as err:
            proc = subprocess.Popen([args.bin], env=env, stderr=err, cwd=env["HOME"])
        proc.err_path = err_path
        print("demo: the site is https://localhost (tests/site/server.py); the program's folders are under %s"
              % out, flush=True)
        try:
            if not screen.headless:
                print("demo: the window shows the demo page with the update bar; install the sample module"
                      " from it. Close the window to end the demo.", flush=True)
                proc.wait()
                return
            if not wait_for(lambda: "ready" in states(site), 90, proc):
                raise SystemExit("demo: the page never said it was ready; site log: %r"
                                 % [e["path"] for e in site.log()])
            wid = wait_for(lambda: screen.window(env), 10, proc)
            shots = [screen.screenshot(env, wid, os.path.join(out, "demo-site.png"))]
            site.set("/demo/go", body="{}")
            state = wait_for(lambda: {"installed", "install-failed"} & set(states(site)), 60, proc)
            time.sleep(1)
            shots.append(screen.screenshot(env, wid, os.path.join(out, "demo-installed.png")))
            if "installed" not in state:
                raise SystemExit("demo: the sample module did not install; see %s" % shots[-1])
            print("demo: no screen here, so the demo ran under Xvfb and installed the sample module itself.")
            print("demo: screenshots: %s" % " ".join(shots))
            print("demo: the module's record: %s" % os.path.join(out, "data", "app.tarvel", "modules",
                                                                "demo.notes", "module.json"), flush=True)
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


if __name__ == "__main__":
    main()
