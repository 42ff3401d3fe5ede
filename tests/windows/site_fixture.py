"""The local test site for tests whose programs cannot start it themselves (Windows programs
under Wine), kept running between a CTest fixture's setup and cleanup.

    site_fixture.py start STATE   starts a holder that runs the site (tarvel_site.Site, a free
                                  port) and answers its control commands on a loopback TCP
                                  port; STATE (JSON) then names both ports
    site_fixture.py stop STATE    stops it
    RemoteSite(STATE)             a tarvel_site.Site that drives that site (set, log, reset...)

The holder ends by itself after --lifetime seconds (default 1800), so a run that never reaches
its cleanup leaves nothing behind for long.
"""
import argparse
import json
import os
import socket
import socketserver
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tarvel_site import Site  # noqa: E402


def write_state(path, state):
    with open(path + ".part", "w") as f:
        json.dump(state, f)
    os.replace(path + ".part", path)


def serve(state_path, lifetime):
    site = Site().start()
    stopping = threading.Event()

    class Control(socketserver.StreamRequestHandler):
        def handle(self):
            for line in self.rfile:
                cmd = json.loads(line)
                if cmd.get("cmd") == "stop":
                    reply = {"ok": True}
                    stopping.set()
                else:
                    try:
                        reply = site.command(**cmd)
                    except RuntimeError as e:
                        reply = {"ok": False, "error": str(e)}
                self.wfile.write((json.dumps(reply) + "\n").encode())
                self.wfile.flush()
                if stopping.is_set():
                    return

    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Control)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    write_state(state_path, {"port": site.port, "control": server.server_address[1], "pid": os.getpid(),
                             "certs": site.certs})
    stopping.wait(lifetime)
    server.shutdown()
    site.stop()
    try:
        os.remove(state_path)
    except FileNotFoundError:
        pass


def start(state_path, lifetime):
    if os.path.exists(state_path):
        stop(state_path)
    log = open(state_path + ".log", "w")
    subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve", state_path, "--lifetime", str(lifetime)],
                     stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    end = time.time() + 60
    while time.time() < end:
        if os.path.exists(state_path):
            print("test site on port %d" % json.load(open(state_path))["port"])
            return 0
        time.sleep(0.1)
    sys.stderr.write("the test site did not start:\n" + open(state_path + ".log").read())
    return 1


def stop(state_path):
    try:
        with open(state_path) as f:
            state = json.load(f)
    except (FileNotFoundError, ValueError):
        return 0
    try:
        with socket.create_connection(("127.0.0.1", state["control"]), timeout=10) as s:
            s.sendall(b'{"cmd": "stop"}\n')
            s.makefile().readline()
    except OSError:
        pass
    end = time.time() + 20
    while os.path.exists(state_path) and time.time() < end:
        time.sleep(0.1)
    if os.path.exists(state_path):  # a holder that did not answer
        try:
            os.kill(state["pid"], 9)
        except OSError:
            pass
        os.remove(state_path)
    return 0


class RemoteSite(Site):
    """The fixture's site: every Site method but start and stop, over the control port."""

    def __init__(self, state_path):
        with open(state_path) as f:
            state = json.load(f)
        super().__init__(port=state["port"], certs=state["certs"])
        self._control = socket.create_connection(("127.0.0.1", state["control"]), timeout=60)
        self._lines = self._control.makefile("r")

    def start(self):
        return self

    def stop(self):
        self._lines.close()
        self._control.close()

    def command(self, **cmd):
        with self._io:
            self._control.sendall((json.dumps(cmd) + "\n").encode())
            reply = json.loads(self._lines.readline())
        if not reply.get("ok"):
            raise RuntimeError(reply.get("error"))
        return reply


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("action", choices=["start", "stop", "serve"])
    ap.add_argument("state")
    ap.add_argument("--lifetime", type=float, default=1800)
    a = ap.parse_args()
    if a.action == "serve":
        serve(a.state, a.lifetime)
        return 0
    return start(a.state, a.lifetime) if a.action == "start" else stop(a.state)


if __name__ == "__main__":
    sys.exit(main())
