#!/usr/bin/env python3
"""The test site for test programs that cannot start it themselves (Windows programs under Wine).

    broker.py start --certs DIR --state DIR    # goes to the background; its port in DIR/port
    broker.py stop --state DIR

Listens on 127.0.0.1 only. A connection's first line, {"port": P, "cert_name": N}, starts
server.py with those options (and this process's environment, so the port-443 lock is the
same); from then on the connection's lines go to the server's standard input and the server's
lines come back. When the connection ends the server's input closes and it stops, as when a
test starts it itself.
"""
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def relay(conn, certs):
    server = None
    try:
        reader = conn.makefile("rb")
        first = json.loads(reader.readline() or b"{}")
        server = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "server.py"), "--certs", certs,
             "--cert-name", str(first.get("cert_name", "server")), "--port", str(int(first.get("port", 0)))],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def back():
            for line in server.stdout:
                try:
                    conn.sendall(line)
                except OSError:
                    break
            try:
                conn.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        t = threading.Thread(target=back, daemon=True)
        t.start()
        for line in reader:
            server.stdin.write(line)
            server.stdin.flush()
    except (OSError, ValueError):
        pass
    finally:
        if server:
            try:
                server.stdin.close()
            except OSError:
                pass
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        conn.close()


def serve(certs, state):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port_file = os.path.join(state, "port")
    with open(port_file + ".new", "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.replace(port_file + ".new", port_file)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=relay, args=(conn, certs), daemon=True).start()


def start(certs, state):
    os.makedirs(state, exist_ok=True)
    stop(state)
    subprocess.run([os.path.join(HERE, "make_ca.sh"), certs], check=True, stdout=subprocess.DEVNULL)
    port_file = os.path.join(state, "port")
    if os.fork() == 0:
        os.setsid()
        if os.fork() != 0:
            os._exit(0)
        # Nothing of the caller's is kept open: CTest waits for its test's output to close.
        null = os.open(os.devnull, os.O_RDWR)
        log = os.open(os.path.join(state, "broker.log"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(null, 0)
        os.dup2(log, 1)
        os.dup2(log, 2)
        with open(os.path.join(state, "pid"), "w") as f:
            f.write("%d\n" % os.getpid())
        try:
            serve(certs, state)
        finally:
            os._exit(1)
    for _ in range(200):
        if os.path.exists(port_file):
            print("site broker on port", open(port_file).read().strip())
            return 0
        time.sleep(0.05)
    print("the site broker did not start; see", os.path.join(state, "broker.log"), file=sys.stderr)
    return 1


def stop(state):
    pid_file = os.path.join(state, "pid")
    try:
        pid = int(open(pid_file).read())
        os.kill(pid, signal.SIGTERM)
    except (OSError, ValueError):
        pass
    for name in ("pid", "port"):
        try:
            os.remove(os.path.join(state, name))
        except OSError:
            pass
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("action", choices=["start", "stop"])
    ap.add_argument("--certs", help="the test root's folder (made when missing)")
    ap.add_argument("--state", required=True, help="folder for the port, pid and log files")
    args = ap.parse_args()
    if args.action == "start":
        if not args.certs:
            ap.error("start needs --certs")
        return start(os.path.abspath(args.certs), os.path.abspath(args.state))
    return stop(os.path.abspath(args.state))


if __name__ == "__main__":
    sys.exit(main())
