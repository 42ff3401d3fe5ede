"""The real program under Xvfb against the local test site as SITE."""
import fcntl
import json
import os
import subprocess
import time
import unittest

from command_cases import BYTES, CASES, FEED, JSON
from desktop_harness import Desktop, DesktopSiteTest, PlainHttp, SITE, page, reports, wait_for

from tarvel_site import Site

ACL = "Command mw_cache_info not allowed by ACL"


class DesktopTest(DesktopSiteTest):
    def assertAnswered(self, r):
        """A call the permission check let through: answered by the command (an empty cache)."""
        self.assertIn("ok", r, r)
        info = json.loads(r["ok"])
        self.assertEqual((info["files"], info["bytes"]), (0, 0))

    def report(self, tag, timeout=30):
        found = wait_for(lambda: [r for r in reports(self.site) if r.get("tag") == tag], timeout)
        self.assertTrue(found, "no report %r; log: %r" % (tag, [e["path"] for e in self.site.log()]))
        return found[0]

    def test_main_window_on_the_site_with_header_and_bridge(self):
        self.serve("/", "<h1>Tarvel test site</h1>", """
          var t = window.TarvelApp;
          try { t.version = 'changed'; } catch (e) {}
          report({ tag: 'header', frozen: Object.isFrozen(t), platform: t.platform, version: t.version,
                   host: window.__TARVEL_SITE_HOST__, object: typeof window.__TARVEL__ });
          call('main', 'mw_cache_info', {});
          call('unknown', 'no_such_command', {});
        """)
        p = self.d.start()
        wins = wait_for(lambda: self.d.windows("Tarvel"))
        self.assertEqual(len(wins), 1)
        g = self.d.geometry(wins[0])
        self.assertEqual((g["w"], g["h"]), (1280, 820))
        hints = self.d.x("xprop", "-id", wins[0], "WM_NORMAL_HINTS")
        self.assertIn("program specified minimum size: 400 by 600", hints)
        h = self.report("header")
        self.assertEqual(h, {"tag": "header", "frozen": "true", "platform": "windows", "version": "26.11.22.08",
                             "host": "localhost", "object": "object"})
        self.assertAnswered(self.report("main"))
        self.assertEqual(self.report("unknown").get("err"), "Command no_such_command not allowed by ACL")
        # The default window icon comes from the program's icons.
        self.assertIn("_NET_WM_ICON(CARDINAL)", self.d.x("xprop", "-id", wins[0], "_NET_WM_ICON"))
        time.sleep(0.5)
        self.d.screenshot("main-window.png")
        self.assertIsNone(p.poll())

    def test_the_twelve_commands_answer_as_the_shared_table_says(self):
        self.site.set("/downloads/downloads.json", body=FEED)
        rows = [[tag, cmd, {"hex": args.hex()} if isinstance(args, bytes) else args, dict(headers)]
                for tag, cmd, args, headers, *_ in CASES]
        self.serve("/", "commands", """
          var rows = %s, inv = window.__TARVEL__.invoke;
          function bytes(hex) {
            var b = new Uint8Array(hex.length / 2);
            for (var i = 0; i < b.length; i++) b[i] = parseInt(hex.substr(2 * i, 2), 16);
            return b;
          }
          function hex(buf) {
            return Array.prototype.map.call(new Uint8Array(buf), function (x) {
              return (x < 16 ? '0' : '') + x.toString(16); }).join('');
          }
          rows.reduce(function (before, r) {
            return before.then(function () {
              var args = r[2] && r[2].hex !== undefined ? bytes(r[2].hex) : r[2];
              return inv(r[1], args, { headers: r[3] }).then(function (v) {
                return v instanceof ArrayBuffer ? report({ tag: r[0], bytes: hex(v) })
                                                : report({ tag: r[0], json: JSON.stringify(v) });
              }, function (e) { return report({ tag: r[0], err: String(e) }); });
            });
          }, Promise.resolve());""" % json.dumps(rows))
        self.d.start()
        for tag, cmd, _, _, status, content_type, expected in CASES:
            with self.subTest(tag):
                r = self.report(tag)
                if status != 200:
                    self.assertEqual(r.get("err"), expected.decode())
                elif content_type == BYTES:
                    self.assertNotIn("err", r)
                    self.assertEqual(bytes.fromhex(r.get("bytes", "")), expected)  # a blank value is left out
                else:
                    self.assertEqual(content_type, JSON)
                    self.assertEqual(r.get("json", "").encode(), expected)

    def test_raw_bytes_and_headers_cross_the_bridge_both_ways(self):
        self.serve("/", "raw", """
          var inv = window.__TARVEL__.invoke, key = '/lib/mw/raw.bin';
          // Long enough to come back in many pieces, over more than one turn of the main loop,
          // none of which repeats another.
          var body = new Uint8Array(200000);
          for (var i = 0; i < body.length; i++) body[i] = (i * 7 + (i >> 8) * 13) & 255;
          var meta = encodeURIComponent(JSON.stringify({ url: key, type: 'application/x-test' }));
          inv('mw_cache_put', body).catch(function (e) { report({ tag: 'no-meta', err: String(e) }); });
          inv('mw_cache_put', body, { headers: { 'X-TQ-Meta': meta } })
            .then(function (v) { return inv('mw_cache_get', { url: key }).then(function (a) {
              var all = new Uint8Array(a), n = new DataView(a).getUint32(0, true);
              var tail = all.slice(4 + n), same = tail.length === body.length;
              for (var i = 0; same && i < tail.length; i++) same = tail[i] === body[i];
              report({ tag: 'raw', put: v, isBuffer: a instanceof ArrayBuffer,
                       meta: new TextDecoder().decode(all.slice(4, 4 + n)), same: same });
            }); })
            .catch(function (e) { report({ tag: 'raw', err: String(e) }); });""")
        self.d.start()
        r = self.report("raw")
        self.assertEqual((r.get("put"), r.get("isBuffer"), r.get("same")), ("null", "true", "true"), r)
        self.assertEqual(json.loads(r["meta"])["type"], "application/x-test")
        self.assertEqual(self.report("no-meta").get("err"), "no meta")

    def test_the_program_ends_with_0_when_its_last_window_closes(self):
        self.serve("/", "closing", "setTimeout(function () { window.close(); }, 300);")
        p = self.d.start()
        self.assertEqual(p.wait(30), 0)

    def test_same_origin_frame_is_answered_other_origin_frame_refused(self):
        with Site() as other:
            other.set("/frame.html", body=page("other", "call('other-frame', 'mw_cache_info', {});"),
                      headers=[("Content-Type", "text/html")])
            self.serve("/same.html", "same", "call('same-frame', 'mw_cache_info', {});")
            self.serve("/", '<iframe src="/same.html"></iframe><iframe src="%s/frame.html"></iframe>' % other.url)
            log = self.d.path("requests.txt")
            self.d.start(env=self.d.env(TARVEL_WEBVIEW_LOG=log))
            self.assertAnswered(self.report("same-frame"))
            got = wait_for(lambda: [r for r in reports(other) if r.get("tag") == "other-frame"])
            self.assertTrue(got)
            self.assertEqual(got[0].get("err"), ACL)
            # The origin check alone refuses the frame: the request log shows that the bridge
            # script gave its document no key to send.
            with open(log) as f:
                posts = [line.rstrip("\n").split("\t") for line in f if line.startswith("POST\t")]
            keys = {(fields[2], fields[4]) for fields in posts}
            self.assertEqual(keys, {("origin=" + SITE, "key=present"), ("origin=" + other.url, "key=absent")}, posts)

    def test_http_page_and_frame_of_another_host_refused(self):
        plain = PlainHttp()
        self.addCleanup(plain.close)
        plain.routes["/frame.html"] = page("frame", "call('other-host-frame', 'mw_cache_info', {});")
        plain.routes["/http.html"] = page(
            '<iframe src="http://127.0.0.1:%d/frame.html"></iframe>' % plain.port,
            "call('http-page', 'mw_cache_info', {});")
        self.serve("/", "going", "location.href = 'http://localhost:%d/http.html';" % plain.port)
        self.d.start()
        got = wait_for(lambda: {r["tag"]: r for r in plain.reports()} if len(plain.reports()) >= 2 else None)
        self.assertTrue(got, plain.log)
        self.assertEqual(got["http-page"].get("err"), ACL)
        self.assertEqual(got["other-host-frame"].get("err"), ACL)

    def test_placeholder_page_goes_on_to_the_site_without_a_history_entry(self):
        self.serve("/", "site", """
          if (!sessionStorage.getItem('went')) {
            sessionStorage.setItem('went', '1');
            location.href = 'tarvel://localhost/';
          } else {
            report({ tag: 'back-on-site', entries: history.length });
          }""")
        self.d.start()
        # The placeholder replaced itself: no entry for it remains behind the site's page.
        self.assertLessEqual(int(self.report("back-on-site")["entries"]), 2)

    def test_module_window_instead_of_main_and_its_calls_refused(self):
        self.d.install_app_module("demo", "Demo", SITE + "/mod.html")
        self.serve("/mod.html", "module", "call('module', 'mw_cache_info', {});")
        self.d.start("--module", "demo")
        self.assertTrue(wait_for(lambda: self.d.windows("Demo")))
        self.assertEqual(self.report("module").get("err"), ACL)
        self.assertEqual(self.d.windows("Tarvel"), [])

    def test_second_start_hands_over_and_ends_with_0(self):
        self.d.install_app_module("demo", "Demo", SITE + "/mod.html")
        self.d.install_app_module("demo.two", "Demo Two", SITE + "/mod2.html")
        self.serve("/", "main")
        self.serve("/mod.html", "module")
        self.serve("/mod2.html", "module two")
        first = self.d.start("--module", "demo")
        self.assertTrue(wait_for(lambda: self.d.windows("Demo")))

        code, out, err = self.d.run()
        self.assertEqual((code, out, err), (0, "", ""))
        self.assertTrue(wait_for(lambda: self.d.windows("Tarvel")))

        code, _, _ = self.d.run()
        self.assertEqual(code, 0)
        code, _, _ = self.d.run("--module", "demo.two")
        self.assertEqual(code, 0)
        self.assertTrue(wait_for(lambda: self.d.windows("Demo Two")))
        code, _, _ = self.d.run("--module", "missing")
        self.assertEqual(code, 0)
        time.sleep(0.5)
        self.assertEqual(len(self.d.windows("Tarvel")), 1)
        self.assertEqual(len(self.d.windows("Demo")), 1)
        self.assertTrue(wait_for(lambda: b"Tarvel: missing is not installed\n" in self.d.stderr_of(first), 10))

    def test_second_start_without_a_running_window_gives_up_with_0(self):
        run = self.d.path("run")
        fd = os.open(os.path.join(run, "app.tarvel-sim"), os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        t0 = time.monotonic()
        code, out, err = self.d.run()
        took = time.monotonic() - t0
        self.assertEqual((code, out, err), (0, "", ""))
        self.assertGreaterEqual(took, 0.9)
        self.assertEqual(self.d.windows("Tarvel"), [])


class StartFailureTest(unittest.TestCase):
    def test_missing_display_gives_101_with_its_line(self):
        with Desktop() as d:
            env = d.env()
            env.pop("DISPLAY")
            code, out, err = d.run(env=env)
        self.assertEqual(code, 101)
        self.assertEqual(out, "")
        self.assertRegex(err, r"^the Tarvel app could not start: .+\n$")


class DisplayTest(unittest.TestCase):
    @unittest.skipUnless(os.path.ismount("/tmp/.X11-unix"), "the socket folder is the machine's (no scripts/netns.sh)")
    def test_display_serves_new_clients_after_another_server_used_its_socket_file(self):
        """Another run's server on the same display number takes /tmp/.X11-unix/X<n> and removes it as
        it ends; each short client after that is the server's only one, comes and goes."""
        with Desktop() as d:
            sock = "/tmp/.X11-unix/X" + d.display[1:]
            ours = os.stat(sock).st_ino if os.path.exists(sock) else None
            other = subprocess.Popen(["Xvfb", d.display, "-nolisten", "tcp", "-nolisten", "local", "-nolock"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                self.assertTrue(wait_for(lambda: os.path.exists(sock) and os.stat(sock).st_ino != ours, 10))
            finally:
                other.terminate()
                other.wait()
            self.assertFalse(os.path.exists(sock))
            for _ in range(6):
                self.assertRegex(d.x("xdotool", "getdisplaygeometry", timeout=5), r"^1920 1080\n$")


if __name__ == "__main__":
    unittest.main()
