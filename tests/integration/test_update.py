"""Updates through the real program: a page on the site checks and installs; the program
downloads the installer from SITE, starts it detached and ends with code 0 400 ms later."""
import hashlib
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from desktop_harness import DesktopSiteTest, page, reports, wait_for  # noqa: E402
from tarvel_site import Site  # noqa: E402


def fake_installer(record):
    """Records its arguments and session, then waits (at most 60 s) for the test's word that
    the program has ended, and notes that it was still running then."""
    return ("#!/bin/sh\n"
            "exec </dev/null >/dev/null 2>&1\n"
            "dir='%s'\n"
            "printf '%%s\\n' \"$@\" > \"$dir/args.tmp\" && mv \"$dir/args.tmp\" \"$dir/args\"\n"
            "set -- $(cat /proc/$$/stat)\n"
            "echo \"$1 $6\" > \"$dir/session\"\n"
            "i=0\n"
            "while [ ! -e \"$dir/caller-gone\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
            "[ -e \"$dir/caller-gone\" ] && echo outlived > \"$dir/done\"\n" % record).encode()


def feed(version, file, body):
    return json.dumps({"version": version, "files": [
        {"file": file, "sha256": hashlib.sha256(body).hexdigest(), "bytes": len(body)}]}).encode()


class UpdateThroughTheProgram(DesktopSiteTest):
    def setUp(self):
        super().setUp()
        self.record = self.d.path("record")
        os.makedirs(self.record)

    def report(self, tag, timeout=60):
        found = wait_for(lambda: [r for r in reports(self.site) if r.get("tag") == tag], timeout)
        self.assertTrue(found, "no report %r; log: %r" % (tag, [e["path"] for e in self.site.log()]))
        return found[0]

    def serve_page(self, script):
        self.site.set("/", body=page("update test", script), headers=[("Content-Type", "text/html")])

    def test_install_starts_the_installer_and_the_program_ends_with_0(self):
        installer = fake_installer(self.record)
        self.site.set("/downloads/downloads.json", body=feed("27.0.0", "tarvel-setup.exe", installer))
        self.site.set("/downloads/tarvel-setup.exe", body=installer)
        self.serve_page("call('check', 'app_update_check', {}).then(function () {"
                        " return call('install', 'app_update_install', {}); });")
        p = self.d.start()
        check = self.report("check")
        self.assertEqual(json.loads(check["ok"]), {"available": True, "bytes": len(installer),
                                                   "current": "26.11.22.08", "version": "27.0.0"})
        self.assertEqual(check["ok"], '{"available":true,"bytes":%d,"current":"26.11.22.08","version":"27.0.0"}'
                         % len(installer))

        args = os.path.join(self.record, "args")
        self.assertTrue(wait_for(lambda: os.path.exists(args), 60), "the installer did not start")
        started = os.stat(args).st_mtime
        code = p.wait(30)
        ended = time.time()
        self.assertEqual(code, 0)
        # The exit thread waits 400 ms after the installer has started (less the script's own start).
        self.assertGreaterEqual(ended - started, 0.2)
        with open(os.path.join(self.record, "caller-gone"), "w"):
            pass
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(self.record, "done")), 30),
                        "the installer did not outlive the program")
        with open(args) as f:
            self.assertEqual(f.read(), "/P\n/UPDATE\n/R\n")
        with open(os.path.join(self.record, "session")) as f:
            pid, sid = f.read().split()
        self.assertEqual(pid, sid)

        update = os.path.join(self.d.data_folder(), "update")
        self.assertEqual(sorted(os.listdir(update)), ["tarvel-setup.exe"])
        with open(os.path.join(update, "tarvel-setup.exe"), "rb") as f:
            self.assertEqual(f.read(), installer)
        # The install looked at the feed again rather than trusting the check's kept answer.
        self.assertGreaterEqual(len(self.site.log("/downloads/downloads.json")), 2)
        self.assertEqual(len(self.site.log("/downloads/tarvel-setup.exe")), 1)

    def test_nothing_newer_is_refused_and_the_program_keeps_running(self):
        self.site.set("/downloads/downloads.json", body=feed("26.11.2208", "tarvel-setup.exe", b"x"))
        self.serve_page("call('install', 'app_update_install', {});")
        p = self.d.start()
        self.assertEqual(self.report("install").get("err"), "This is the newest version already.")
        time.sleep(1.0)
        self.assertIsNone(p.poll())
        self.assertEqual(self.site.log("/downloads/tarvel-setup.exe"), [])


if __name__ == "__main__":
    unittest.main()
