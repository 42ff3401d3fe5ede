"""Starts and drives the local HTTPS test site (tests/site/) from Python tests.

    from tarvel_site import Site
    with Site() as site:                  # a free port; Site(port=443) for SITE itself
        site.set("/downloads/downloads.json", body=b"{}", headers=[("ETag", '"1"')])
        ... site.url + "/echo" ...
        site.log("/echo")                 # requests received, oldest first

Site(port=443) waits for the cross-process lock LOCK_443_PATH ($TARVEL_SITE_LOCK, else
/tmp/tarvel-site-443.lock), which the server holds for as long as it runs. The server stops
when the Site stops or this process ends.
"""
import base64
import http.client
import json
import os
import ssl
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "site", "server.py")
MAKE_CA = os.path.join(HERE, "site", "make_ca.sh")
# The server takes the same path (TARVEL_SITE_LOCK, as the test run sets it for a private network).
LOCK_443_PATH = os.environ.get("TARVEL_SITE_LOCK") or "/tmp/tarvel-site-443.lock"


def certs_folder():
    """The folder with ca.pem and the site's certificates, made when missing."""
    ca = os.environ.get("TARVEL_TEST_CA")
    if ca:
        folder = os.path.dirname(ca)
    elif os.environ.get("TARVEL_BUILD_DIR"):
        folder = os.path.join(os.environ["TARVEL_BUILD_DIR"], "testca")
    else:
        folder = os.path.join(HERE, "..", "build", "test", "testca")
    subprocess.run([MAKE_CA, folder], check=True, stdout=subprocess.DEVNULL)
    return os.path.abspath(folder)


class Site:
    def __init__(self, port=0, certs=None, cert_name="server", root=None, lock_timeout=900, start_timeout=None):
        self.port = port
        self.certs = certs or certs_folder()
        self.cert_name = cert_name
        self.root = root
        self.lock_timeout = lock_timeout
        # Port 443 may have to wait for another holder of the lock.
        self.start_timeout = start_timeout or (lock_timeout + 30 if port == 443 else 30)
        self.proc = None
        self._io = threading.Lock()

    # ---- life ----
    def start(self):
        cmd = [sys.executable, SERVER, "--certs", self.certs, "--cert-name", self.cert_name,
               "--port", str(self.port), "--lock-timeout", str(self.lock_timeout)]
        if self.root:
            cmd += ["--root", self.root]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        line = [None]
        reader = threading.Thread(target=lambda: line.__setitem__(0, self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(self.start_timeout)
        if not line[0] or not line[0].startswith("READY "):
            self.stop()
            raise RuntimeError("the test site did not start: %r" % (line[0],))
        self.port = int(line[0].split()[1])
        return self

    def stop(self):
        if self.proc is None:
            return
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- addresses ----
    @property
    def url(self):
        return "https://localhost" if self.port == 443 else "https://localhost:%d" % self.port

    @property
    def other_url(self):
        """The same site under the other loopback name (another host for redirects)."""
        return "https://127.0.0.1" if self.port == 443 else "https://127.0.0.1:%d" % self.port

    @property
    def ca_file(self):
        return os.path.join(self.certs, "ca.pem")

    # ---- control ----
    def command(self, **cmd):
        with self._io:
            self.proc.stdin.write(json.dumps(cmd) + "\n")
            self.proc.stdin.flush()
            reply = json.loads(self.proc.stdout.readline())
        if not reply.get("ok"):
            raise RuntimeError(reply.get("error"))
        return reply

    def set(self, path, status=200, body=b"", headers=(), delay=None, conditional=True):
        """From now on `path` (exact, with or without its query) answers this.
        With an ETag among the headers, a matching If-None-Match gets 304 unless conditional=False."""
        if isinstance(body, str):
            body = body.encode()
        cmd = dict(cmd="set", path=path, status=status, headers=[list(h) for h in headers],
                   body_b64=base64.b64encode(body).decode(), conditional=conditional)
        if delay is not None:
            cmd["delay"] = delay
        self.command(**cmd)

    def alias(self, path, target):
        """From now on `path` answers as the built-in `target` would, e.g.
        alias("/downloads/tarvel-setup.exe", "/stall/body?bytes=100000&after=5000")."""
        self.command(cmd="set", path=path, **{"as": target})

    def unset(self, path):
        self.command(cmd="unset", path=path)

    def reset(self):
        self.command(cmd="reset")

    def log(self, path=None):
        """Requests received, oldest first: dicts with method, path and headers ([name, value])."""
        return self.command(cmd="log", path=path)["log"]

    def clear_log(self):
        self.command(cmd="clear_log")

    # ---- a client for the tests themselves ----
    def ssl_context(self):
        return ssl.create_default_context(cafile=self.ca_file)

    def get(self, path, headers=None, host="localhost"):
        """One request, no redirects followed: (status, headers as a dict of lower-case names, body)."""
        conn = http.client.HTTPSConnection(host, self.port, context=self.ssl_context(), timeout=30)
        try:
            conn.request("GET", path, headers=headers or {})
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()


def header(entry, name):
    """The first value of a header in a log entry, or None."""
    for k, v in entry["headers"]:
        if k.lower() == name.lower():
            return v
    return None
