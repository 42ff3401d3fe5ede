"""Runs the real program under Xvfb in throw-away user folders.

    with Desktop() as d:               # Xvfb on a free display, temp HOME and XDG folders
        p = d.start()                  # tarvel with the test environment
        d.wait_for(lambda: d.windows("Tarvel"))
        d.opened()                     # addresses handed to the default handler

TARVEL_E2E_KEEP=1 keeps each Desktop's folder (the program's output files) and prints its path.
"""
import http.server
import json
import os
import select
import shutil
import signal
import socketserver
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

BIN = os.environ.get("TARVEL_BIN", "")
BUILD = os.environ.get("TARVEL_BUILD_DIR", "")
SITE = os.environ.get("TARVEL_SITE", "https://localhost")


def artifacts_dir():
    d = os.path.join(BUILD or tempfile.gettempdir(), "artifacts")
    os.makedirs(d, exist_ok=True)
    return d


def wait_for(pred, timeout=30, step=0.1):
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > end:
            return v
        time.sleep(step)


def start_xvfb(screen, timeout=10):
    """Xvfb on a free display: (process, ":n").

    It listens only on the abstract socket of our network namespace. The files in /tmp/.X11-unix
    are shared by every namespace of the machine: another run's server on the same number unlinks
    ours, and a server that resets with its file gone opens a new one on another descriptor while
    the old number stays in its poll list, so the client that later gets that number is never read.
    -noreset: the server stays as it is when its last client leaves."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp", "-nolisten", "unix", "-noreset"],
        pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip() if select.select([f], [], [], timeout)[0] else ""
    if not number.isdigit():
        xvfb.kill()
        xvfb.wait()
        raise RuntimeError("Xvfb gave no display within %d s" % timeout)
    return xvfb, ":" + number


class Desktop:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tarvel-e2e-")
        self.xvfb = None
        self.display = None
        self.procs = []

    # ---- life ----
    def __enter__(self):
        self.xvfb, self.display = start_xvfb("1920x1080x24")
        for sub in ("home", "data", "config", "run"):
            os.makedirs(self.path(sub), mode=0o700, exist_ok=True)
        self._register_opener()
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait()
        if os.environ.get("TARVEL_E2E_KEEP"):  # the program's output and folders, to look into a failure
            print("kept " + self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def env(self, **extra):
        env = dict(os.environ)
        for k in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "APPDATA"):
            env.pop(k, None)
        env.update(DISPLAY=self.display, HOME=self.path("home"), XDG_DATA_HOME=self.path("data"),
                   XDG_CONFIG_HOME=self.path("config"), XDG_RUNTIME_DIR=self.path("run"),
                   NO_AT_BRIDGE="1", GTK_A11Y="none")
        env.update(extra)
        return env

    # ---- the program ----
    def start(self, *args, env=None):
        """Starts the program; its output goes to files (a pipe nobody reads could stall it)."""
        n = len(self.procs)
        out, err = self.path("out-%d.txt" % n), self.path("err-%d.txt" % n)
        with open(out, "wb") as o, open(err, "wb") as e:
            p = subprocess.Popen([BIN, *args], env=env or self.env(), stdout=o, stderr=e, cwd=self.path("home"))
        p.out_path, p.err_path = out, err
        self.procs.append(p)
        return p

    @staticmethod
    def stderr_of(p):
        with open(p.err_path, "rb") as f:
            return f.read()

    def run(self, *args, env=None, timeout=60):
        """Runs to its end: (code, stdout, stderr)."""
        p = subprocess.run([BIN, *args], env=env or self.env(), capture_output=True, timeout=timeout,
                           cwd=self.path("home"))
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def data_folder(self):
        return self.path("data", "app.tarvel")

    def install_app_module(self, mid, name, start):
        """A module record as the registry writes it, without the network."""
        folder = os.path.join(self.data_folder(), "modules", mid)
        os.makedirs(folder, exist_ok=True)
        rec = dict(id=mid, name=name, kind="app", version="1.0.0", site=SITE, url=SITE + "/m/" + mid,
                   start=start, token="", packVersion="")
        with open(os.path.join(folder, "module.json"), "w") as f:
            f.write(json.dumps(rec, indent=2))

    # ---- the screen ----
    def x(self, *cmd, timeout=10, check=False):
        """Output of an X client; one that gets no answer from the server fails the test."""
        try:
            r = subprocess.run(list(cmd), env=self.env(), capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("%s got no answer from the X server %s within %d s"
                                 % (cmd[0], self.display, timeout)) from None
        if check and r.returncode:
            raise AssertionError("%s failed (%d): %s" % (cmd[0], r.returncode, r.stderr.strip()))
        return r.stdout

    def windows(self, name):
        """Visible top-level windows whose title is exactly name."""
        out = self.x("xdotool", "search", "--onlyvisible", "--name", "^%s$" % name)
        return [w for w in out.split() if w]

    def geometry(self, wid):
        out = self.x("xwininfo", "-id", wid)
        vals = {}
        for line in out.splitlines():
            line = line.strip()
            if line.startswith("Width:"):
                vals["w"] = int(line.split()[1])
            elif line.startswith("Height:"):
                vals["h"] = int(line.split()[1])
            elif line.startswith("Map State:"):
                vals["map"] = line.split()[2]
        return vals

    def screenshot(self, name):
        path = os.path.join(artifacts_dir(), name)
        self.x("import", "-display", self.display, "-window", "root", path, timeout=30)
        return path

    # ---- the default handler ----
    def _register_opener(self):
        """A handler for http, https, mailto and tel in our own XDG folders that records each address."""
        script = self.path("opener.sh")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.path("opened.txt"))
        os.chmod(script, 0o755)
        apps = self.path("data", "applications")
        os.makedirs(apps, exist_ok=True)
        kinds = ["x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
                 "x-scheme-handler/tel"]
        with open(os.path.join(apps, "tarvel-test-opener.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\nMimeType=%s;\n"
                    % (script, ";".join(kinds)))
        with open(self.path("config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for k in kinds:
                f.write("%s=tarvel-test-opener.desktop\n" % k)

    def opened(self):
        try:
            with open(self.path("opened.txt")) as f:
                return [l.rstrip("\n") for l in f if l.strip()]
        except FileNotFoundError:
            return []


def reports(site, prefix="/report"):
    """Query values of the requests a page made to prefix: a list of dicts."""
    out = []
    for e in site.log():
        if e["path"].startswith(prefix + "?") or e["path"] == prefix:
            q = urllib.parse.urlsplit(e["path"]).query
            out.append({k: v[0] for k, v in urllib.parse.parse_qs(q).items()})
    return out


# Script for test pages: report(obj) sends obj to /report on the page's own origin.
REPORT_JS = """
function report(o) {
  var q = Object.keys(o).map(function (k) {
    return encodeURIComponent(k) + '=' + encodeURIComponent(typeof o[k] === 'string' ? o[k] : JSON.stringify(o[k]));
  }).join('&');
  return fetch('/report?' + q);
}
function call(tag, cmd, args) {
  if (!window.__TARVEL__) return report({ tag: tag, err: 'no page object' });
  return window.__TARVEL__.invoke(cmd, args).then(function (v) { return report({ tag: tag, ok: v }); },
    function (e) { return report({ tag: tag, err: String(e) }); });
}
"""


def page(body, script=""):
    return ("<!doctype html><html><head><meta charset=utf-8><title>page</title></head><body>%s"
            "<script>%s\n%s</script></body></html>" % (body, REPORT_JS, script)).encode()


class PlainHttp:
    """A plain-http server on a free loopback port that serves set pages and logs requests."""

    def __init__(self, host="127.0.0.1"):
        self.routes = {}
        self.log = []        # paths of GET requests
        self.requests = []   # (method, path) of every request
        outer = self

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append((self.command, self.path))
                outer.log.append(self.path)
                body = outer.routes.get(urllib.parse.urlsplit(self.path).path, b"")
                self.send_response(200 if body else 404)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                outer.requests.append((self.command, self.path))
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_PUT = do_DELETE = do_OPTIONS = do_HEAD = do_POST

            def log_message(self, *a):
                pass

        self.server = socketserver.ThreadingTCPServer((host, 0), H)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def reports(self):
        out = []
        for p in self.log:
            if p.startswith("/report?"):
                q = urllib.parse.urlsplit(p).query
                out.append({k: v[0] for k, v in urllib.parse.parse_qs(q).items()})
        return out

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class SiteTest(unittest.TestCase):
    """The local site on port 443 for the whole class."""

    @classmethod
    def setUpClass(cls):
        from tarvel_site import Site
        cls.site = Site(port=443).start()

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()


class DesktopSiteTest(SiteTest):
    """The local site for the whole class, a fresh program window for each test."""

    def setUp(self):
        self.site.reset()
        self.site.clear_log()
        self.d = Desktop().__enter__()
        self.addCleanup(self.d.__exit__, None, None, None)

    def serve(self, path, body, script=""):
        self.site.set(path, body=page(body, script), headers=[("Content-Type", "text/html")])
