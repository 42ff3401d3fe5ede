"""The Windows program's window under Wine, on our stand-in webview runtime (webview_standin/):
each test writes the page's steps to a script, runs tarvel.exe with the stand-in beside it,
and reads back what the stand-in recorded (one JSON object a line): the host's calls, the
documents and the scripts each ran, the answers to the page's calls, and every breach of the
runtime's contract (a call off the UI thread, a message loop inside one of its handlers, a
handler kept after its webview closed). The site on port 443 is SITE."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
from urllib.parse import quote

from command_cases import ACL_REFUSAL, CASES, FEED, feed
from tarvel_site import Site
from wine_support import ProfileTest, place, remove, unix_path, windows_path, wine_folder

TARVEL_EXE = os.environ["TARVEL_EXE"]
STANDIN_DLL = os.environ["TARVEL_STANDIN_DLL"]
ENGINE_EXE = os.environ["TARVEL_ENGINE_EXE"]
COPY_DATA_EXE = os.path.join(os.path.dirname(STANDIN_DLL), "copy_data.exe")
SITE = "https://localhost"
OTHER = "https://127.0.0.1"  # the same site under another origin
ACL = ACL_REFUSAL.format("mw_cache_info")
# Every runtime dialog names where the runtime comes from.
RUNTIME_LINK = "https://developer.microsoft.com/microsoft-edge/webview2/"


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Run:
    """One start of tarvel.exe on the stand-in: its steps, its files, its record."""

    def __init__(self, test, steps, args=(), version=None, loader=True, config=None, tag="run"):
        self.folder = tempfile.mkdtemp(prefix=tag + "-", dir=test.root)
        self.bin = os.path.join(self.folder, "bin")
        os.makedirs(os.path.join(self.bin, "engine"))
        place(TARVEL_EXE, os.path.join(self.bin, "tarvel.exe"))
        if loader:
            shutil.copy(STANDIN_DLL, os.path.join(self.bin, "WebView2Loader.dll"))
        self.script = os.path.join(self.folder, "script.jsonl")
        with open(self.script, "w") as f:
            if config:
                f.write(json.dumps(dict(config, do="config")) + "\n")
            for s in steps:
                f.write(json.dumps(s) + "\n")
        self.files = {name: os.path.join(self.folder, name + ".txt")
                      for name in ("log", "opener", "dialog", "webview", "engine")}
        self.env = dict(os.environ, TARVEL_STANDIN_SCRIPT=windows_path(self.script),
                        TARVEL_STANDIN_LOG=windows_path(self.files["log"]),
                        TARVEL_STANDIN_DEADLINE_MS="40000",
                        TARVEL_TEST_OPENER_LOG=windows_path(self.files["opener"]),
                        TARVEL_TEST_DIALOG_LOG=windows_path(self.files["dialog"]),
                        TARVEL_WEBVIEW_LOG=windows_path(self.files["webview"]),
                        FAKE_ENGINE_OUT=windows_path(self.files["engine"]))
        if version:
            self.env["TARVEL_STANDIN_VERSION"] = version
        self.args = list(args)
        self.proc = None
        self.starts = 0

    def start(self, *args):
        """Starts the program (the first start is the one `finish` waits for)."""
        n = self.starts
        self.starts += 1
        out = open(os.path.join(self.folder, "out-%d.txt" % n), "wb")
        err = open(os.path.join(self.folder, "err-%d.txt" % n), "wb")
        p = subprocess.Popen(["wine", os.path.join(self.bin, "tarvel.exe"), *(args or self.args)], env=self.env,
                             stdout=out, stderr=err, cwd=self.folder)
        out.close()
        err.close()
        if self.proc is None:
            self.proc = p
        return p

    def finish(self, timeout=60):
        """Waits for the program's end: (exit code, standard error)."""
        if self.proc is None:
            self.start()
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            # The program itself, not only the wine process that waits for it: a program left
            # behind would hold the single-instance lock for the next test.
            subprocess.run(["wine", "taskkill", "/f", "/im", "tarvel.exe"], capture_output=True, timeout=60)
            self.proc.kill()
            self.proc.wait()
            code = "timeout"
        return code, read(os.path.join(self.folder, "err-0.txt"))

    def events(self, ev=None, **match):
        out = []
        for line in read(self.files["log"]).splitlines():
            e = json.loads(line)
            if (ev is None or e["ev"] == ev) and all(e.get(k) == v for k, v in match.items()):
                out.append(e)
        return out

    def wait_event(self, ev, timeout=30, **match):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            found = self.events(ev, **match)
            if found:
                return found
            time.sleep(0.05)
        raise AssertionError("no %s %r in the record:\n%s" % (ev, match, self.summary()))

    def summary(self):
        """The record for a failure's message, long texts cut short."""
        out = []
        for line in read(self.files["log"]).splitlines():
            e = json.loads(line)
            e.pop("pid", None)
            out.append(json.dumps({k: (v[:120] + "..." if isinstance(v, str) and len(v) > 120 else v)
                                   for k, v in e.items()}))
        return "\n".join(out) + "\nstandard error: " + read(os.path.join(self.folder, "err-0.txt"))

    def answer(self, tag):
        found = self.events("answer", tag=tag)
        assert len(found) == 1, "%s: %r\n%s" % (tag, found, self.summary())
        return found[0]

    def lines(self, name):
        return read(self.files[name]).splitlines()

    def script_text(self, view, sid):
        return self.events("script", view=view, id=sid)[0]["text"]


def body(answer):
    return bytes.fromhex(answer["body_hex"])


def outcome(answer):
    """(status, body) of an answer, or (None, why) where the page got none."""
    return (answer["status"], body(answer)) if "body_hex" in answer else (None, answer.get("error"))


def header(answer, name):
    return next((v for n, v in answer.get("headers", []) if n.lower() == name.lower()), None)


def call(tag, cmd, args=None, raw=None, headers=(), **more):
    step = dict(do="call", tag=tag, cmd=cmd, headers=[list(h) for h in headers], **more)
    if raw is not None:
        step["raw_hex"] = raw.hex()
    else:
        step["json"] = {} if args is None else args
    return step


CLOSE = {"do": "close"}


def frames_calling():
    """A frame of the site's origin and one of another, each calling beside the top document."""
    return [{"do": "frame", "name": "same", "url": SITE + "/same.html"},
            {"do": "frame", "name": "other", "url": OTHER + "/frame.html"},
            call("top", "mw_cache_info"),
            call("same-frame", "mw_cache_info", frame="same"),
            call("other-frame", "mw_cache_info", frame="other"),
            CLOSE]


class WindowTest(ProfileTest):
    @classmethod
    def setUpClass(cls):
        cls.appdata = wine_folder("APPDATA")
        cls.local_appdata = wine_folder("LOCALAPPDATA")
        cls.site = Site(port=443).start()
        cls.root = tempfile.mkdtemp(prefix="tarvel-window-", dir=os.path.dirname(TARVEL_EXE))

    def setUp(self):
        super().setUp()
        self.site.set("/downloads/downloads.json", body=FEED)

    def clean_profile(self):
        for base in (self.appdata, self.local_appdata):
            remove(os.path.join(unix_path(base), "app.tarvel"))

    def install_app_module(self, mid, name, url):
        """A module record as an installation writes it, without the network."""
        folder = os.path.join(unix_path(self.appdata), "app.tarvel", "modules", mid)
        os.makedirs(os.path.join(folder, "save"), exist_ok=True)
        rec = dict(id=mid, name=name, kind="app", version="1.0.0", site=SITE, url=url, start=url, token="",
                   packVersion="")
        with open(os.path.join(folder, "module.json"), "w") as f:
            f.write(json.dumps(rec, indent=2))

    def assertKeptTheContract(self, run, views):
        """No breach of the runtime's rules, and every webview closed on the UI thread with
        its handlers let go."""
        log = run.summary()
        self.assertEqual(run.events("violation"), [], log)
        self.assertEqual(run.events("error"), [], log)
        self.assertEqual(run.events("leak"), [], log)
        # Whatever the backend calls, the stand-in models.
        self.assertEqual(run.events("unimplemented"), [], log)
        self.assertEqual(run.events("unclosed"), [], log)
        closed = run.events("closed")
        self.assertEqual(sorted(e["view"] for e in closed), list(range(views)), log)
        self.assertTrue(all(e["ui_thread"] for e in closed), log)
        self.assertEqual(len(run.events("environment")), 1, log)

    # ---- the main window and its page ----
    def test_main_window_opens_on_site_with_the_page_object_and_the_page_script_in_the_top_frame_only(self):
        run = Run(self, frames_calling())
        code, err = run.finish()
        self.assertEqual((code, err), (0, ""), run.summary())
        self.assertKeptTheContract(run, 1)

        self.assertEqual(run.events("navigate")[0]["uri"].rstrip("/"), SITE)
        env = run.events("environment")[0]
        # The webview's own data lives in the local profile, never the roaming one.
        self.assertTrue(env["user_data"].lower().startswith(self.local_appdata.lower() + "\\"), env)
        self.assertEqual({e["name"] for e in run.events("scheme")}, {"tarvel", "tarvel-ipc"})

        # The scripts the host added before it navigated run in the first document already.
        docs = {e["frame"]: e for e in run.events("document", view=0)}
        texts = {s["id"]: s["text"] for s in run.events("script", view=0)}
        page_object = [i for i, t in texts.items() if "__TARVEL__" in t and "TarvelApp" not in t]
        page_script = [i for i, t in texts.items() if "window.TarvelApp" in t]
        self.assertEqual((len(page_object), len(page_script)), (1, 1), texts.keys())
        self.assertIn(page_object[0], docs["top"]["scripts"])
        self.assertIn(page_script[0], docs["top"]["scripts"])
        for frame in ("same", "other"):
            # The page object is in every frame; the page script does nothing outside the top one.
            self.assertIn(page_object[0], docs[frame]["scripts"], frame)
            for sid in docs[frame]["scripts"]:
                text = texts[sid]
                if "window.TarvelApp" in text:
                    before = text[:text.index("window.TarvelApp")]
                    self.assertRegex(before, r"window\.(top|parent|self)|frameElement",
                                     "the page script runs unguarded in a frame")

        self.assertEqual(body(run.answer("top"))[:9], b'{"bytes":')
        self.assertEqual(run.answer("same-frame").get("status"), 200, run.summary())
        other = run.answer("other-frame")
        self.assertEqual(outcome(other), (400, ACL.encode()))

    def test_the_twelve_commands_answer_as_on_linux(self):
        steps = [call(tag, cmd, raw=args if isinstance(args, bytes) else None,
                      args=None if isinstance(args, bytes) else args, headers=headers)
                 for tag, cmd, args, headers, *_ in CASES]
        # A body long enough to cross in many pieces each way, none of which repeats another.
        big = bytes((i * 7 + (i >> 8) * 13) & 255 for i in range(200000))
        meta = quote(json.dumps({"url": "/lib/mw/raw.bin", "type": "application/x-test"}), safe="")
        steps += [call("big-put", "mw_cache_put", raw=big, headers=[("X-TQ-Meta", meta)]),
                  call("big-get", "mw_cache_get", {"url": "/lib/mw/raw.bin"}),
                  call("unknown", "no_such_command"), CLOSE]
        run = Run(self, steps)
        code, err = run.finish()
        self.assertEqual((code, err), (0, ""), run.summary())
        self.assertKeptTheContract(run, 1)
        # The runtime's stream is agile, so no body is read on the UI thread.
        reads = run.events("body_read")
        self.assertTrue(reads)
        self.assertFalse(any(r["ui_thread"] for r in reads), reads)
        got = body(run.answer("big-get"))
        n = int.from_bytes(got[:4], "little")
        self.assertEqual((json.loads(got[4:4 + n])["type"], got[4 + n:]), ("application/x-test", big))
        for tag, cmd, _, _, status, content_type, expected in CASES:
            with self.subTest(tag):
                a = run.answer(tag)
                self.assertEqual(outcome(a), (status, expected))
                self.assertEqual(header(a, "Content-Type"), content_type)
                self.assertTrue(a["cors_ok"], a)
        unknown = run.answer("unknown")
        self.assertEqual(outcome(unknown), (400, b"Command no_such_command not allowed by ACL"))

    def test_calls_are_judged_alike_whether_or_not_the_runtime_shows_origin_and_preflight(self):
        # Which of the two reaches the host only a real runtime can tell: admit and refuse the
        # same calls in each case, and log which it was.
        for origin_shown in (True, False):
            for preflight_shown in (True, False):
                with self.subTest(origin=origin_shown, preflight=preflight_shown):
                    run = Run(self, [
                        {"do": "frame", "name": "other", "url": OTHER + "/frame.html"},
                        call("keyed", "mw_cache_info"),
                        call("no-key", "mw_cache_info", key=False),
                        call("other-origin", "mw_cache_info", frame="other"),
                        call("other-origin-leaked-key", "mw_cache_info", frame="other", key=True),
                        CLOSE], config=dict(origin_reaches_host=origin_shown, preflight_reaches_host=preflight_shown))
                    code, err = run.finish()
                    self.assertEqual((code, err), (0, ""), run.summary())
                    self.assertKeptTheContract(run, 1)
                    self.assertEqual(run.answer("keyed").get("status"), 200, run.summary())
                    for tag in ("no-key", "other-origin", "other-origin-leaked-key"):
                        a = run.answer(tag)
                        self.assertEqual(outcome(a), (400, ACL.encode()), tag)
                    if preflight_shown:
                        self.assertEqual(run.events("preflight", tag="keyed")[0]["cors_ok"], True)
                    # The request log answers both questions: one line a request, TAB-separated.
                    lines = [line.split("\t") for line in run.lines("webview")]
                    posts = [f for f in lines if f[0] == "POST"]
                    self.assertEqual(len(posts), 4, lines)
                    self.assertEqual(any(f[0] == "OPTIONS" for f in lines), preflight_shown, lines)
                    self.assertEqual(posts[0][2], "origin=" + SITE if origin_shown else "origin-absent", lines)

    def test_refused_calls_get_the_linux_texts(self):
        run = Run(self, [
            {"do": "frame", "name": "other", "url": OTHER + "/frame.html"},
            call("no-key", "mw_cache_info", key=False),
            call("wrong-origin", "mw_cache_info", frame="other", key=True),
            # Neither an Origin nor the page object's word for one.
            call("no-origin", "mw_cache_info", origin=None, document_origin=False),
            call("not-a-command", "mw_cache_info%0a"),
            CLOSE])
        code, err = run.finish()
        self.assertEqual((code, err), (0, ""), run.summary())
        self.assertKeptTheContract(run, 1)
        for tag, text in (("no-key", ACL), ("wrong-origin", ACL), ("no-origin", ACL),
                          ("not-a-command", ACL_REFUSAL.format("mw_cache_info\\n"))):
            a = run.answer(tag)
            self.assertEqual(outcome(a), (400, text.encode()), tag)

    def test_the_scripts_own_conditions_decide_the_page_script_and_the_key_in_each_frame(self):
        run = Run(self, frames_calling())
        code, err = run.finish()
        self.assertEqual((code, err), (0, ""), run.summary())
        self.assertKeptTheContract(run, 1)
        texts = {s["id"]: s["text"] for s in run.events("script", view=0)}
        page_object = [i for i, t in texts.items() if "__TARVEL__" in t and "TarvelApp" not in t]
        page_script = [i for i, t in texts.items() if "window.TarvelApp" in t]
        docs = {e["frame"]: e for e in run.events("document", view=0)}
        # Every document runs both scripts; the stand-in judges each script's own guard, and the
        # page script's lets its body run in the top document alone.
        for frame, page_script_runs in (("top", True), ("same", False), ("other", False)):
            with self.subTest(frame):
                self.assertEqual(set(docs[frame]["scripts"]), set(page_object + page_script))
                self.assertIn(page_object[0], docs[frame]["active"])
                self.assertEqual(page_script[0] in docs[frame]["active"], page_script_runs)
        # The page object's script decides which documents get the key: those of the top
        # document's origin. The request log shows it as the host saw it.
        for tag, keyed in (("top", True), ("same-frame", True), ("other-frame", False)):
            with self.subTest(tag):
                sent = run.events("request", tag=tag)[0]["headers"]
                self.assertEqual(any(n.lower() == "tarvel-invoke-key" for n, _ in sent), keyed)
        posts = [f.split("\t") for f in run.lines("webview") if f.startswith("POST\t")]
        self.assertEqual([f[4] for f in posts], ["key=present", "key=present", "key=absent"], posts)
        self.assertEqual(run.answer("same-frame").get("status"), 200, run.summary())
        self.assertEqual(outcome(run.answer("other-frame")), (400, ACL.encode()))

    def test_a_body_is_read_where_its_stream_allows_and_one_that_breaks_off_is_refused(self):
        big = bytes((i * 7 + (i >> 8) * 13) & 255 for i in range(200000))
        # (tag, an agile stream, the offset where reading it fails)
        cases = (("agile", True, None), ("not-agile", False, None),
                 ("agile-breaks", True, 70000), ("not-agile-breaks", False, 70000))
        steps = []
        for tag, agile, fails_at in cases:
            key = "/lib/mw/%s.bin" % tag
            meta = quote(json.dumps({"url": key, "type": "application/x-test"}), safe="")
            put = call("put-" + tag, "mw_cache_put", raw=big, headers=[("X-TQ-Meta", meta)], agile=agile)
            if fails_at is not None:
                put["body_fails_at"] = fails_at
            steps += [put, call("get-" + tag, "mw_cache_get", {"url": key})]
        run = Run(self, steps + [CLOSE])
        code, err = run.finish()
        self.assertEqual((code, err), (0, ""), run.summary())
        self.assertKeptTheContract(run, 1)
        for tag, agile, fails_at in cases:
            with self.subTest(tag):
                # A stream that is not agile is read in its apartment, the UI thread; an agile
                # one off it.
                self.assertEqual(run.events("body_read", tag="put-" + tag)[0]["ui_thread"], not agile)
                put, got = outcome(run.answer("put-" + tag)), body(run.answer("get-" + tag))
                if fails_at is None:
                    self.assertEqual(put, (200, b"null"))
                    self.assertEqual(got[4 + int.from_bytes(got[:4], "little"):], big)
                else:
                    # Refused with one line, and nothing stored: the key is a miss.
                    self.assertEqual(put[0], 400)
                    self.assertRegex(put[1].decode(), r"^the call's body could not be read: [^\r\n]+$")
                    self.assertEqual(got, b"")
        refused = [f for f in run.lines("webview") if "could not be read" in f]
        self.assertEqual(len(refused), 2, run.lines("webview"))

    def test_many_calls_in_flight_each_get_their_own_answer(self):
        keys = ["/lib/mw/load-%d.bin" % i for i in range(12)]
        steps = []
        for i, key in enumerate(keys):
            meta = quote(json.dumps({"url": key, "type": "application/x-test"}), safe="")
            steps += [call("put-%d" % i, "mw_cache_put", raw=bytes([i]) * (3000 + i), headers=[("X-TQ-Meta", meta)],
                           wait=False),
                      call("info-%d" % i, "mw_cache_info", wait=False)]
        steps.append({"do": "wait_calls"})
        steps += [call("get-%d" % i, "mw_cache_get", {"url": key}, wait=False) for i, key in enumerate(keys)]
        steps += [{"do": "wait_calls"}, CLOSE]
        run = Run(self, steps)
        code, err = run.finish()
        self.assertEqual((code, err), (0, ""), run.summary())
        self.assertKeptTheContract(run, 1)
        for i in range(len(keys)):
            self.assertEqual(outcome(run.answer("put-%d" % i)), (200, b"null"), i)
            self.assertEqual(run.answer("info-%d" % i).get("status"), 200, i)
            got = body(run.answer("get-%d" % i))
            self.assertEqual(got[4 + int.from_bytes(got[:4], "little"):], bytes([i]) * (3000 + i), i)
        self.assertEqual(len([f for f in run.lines("webview") if f.startswith("POST\t")]), 3 * len(keys))
        # The calls of each burst were all in flight at once.
        self.assertGreaterEqual(max(e["in_flight"] for e in run.events("request")), 2 * len(keys), run.summary())

    def test_calls_in_flight_when_the_window_closes_are_answered_before_its_webview_closes(self):
        # The update check waits for the feed, so it is still in flight when the page closes.
        self.site.set("/downloads/downloads.json", body=FEED, delay=4)
        quick = ["quick-%d" % i for i in range(4)]
        run = Run(self, [call("slow", "app_update_check", wait=False)]
                  + [call(tag, "mw_cache_info", wait=False) for tag in quick]
                  + [{"do": "sleep", "ms": 500}, CLOSE])
        code, err = run.finish()
        self.assertEqual((code, err), (0, ""), run.summary())
        self.assertKeptTheContract(run, 1)
        closed = "the window closed before the call was answered".encode().hex()
        settled = {e["tag"]: e for e in run.events("settled", method="POST")}
        self.assertEqual(set(settled), {"slow", *quick}, run.summary())
        # Each deferral completed before the webview closed: with an answer, or with the error.
        self.assertFalse(any(e["view_closed"] for e in settled.values()), run.summary())
        self.assertEqual((settled["slow"]["status"], settled["slow"]["body_hex"]), (400, closed))
        for tag in quick:
            self.assertIn((settled[tag]["status"], settled[tag]["body_hex"] == closed), ((200, False), (400, True)))
        posts = [f.split("\t") for f in run.lines("webview") if f.startswith("POST\t")]
        self.assertEqual(len(posts), 5, posts)
        self.assertIn("call, unanswered: its window closed", [f[-1] for f in posts])

    # ---- module windows and second starts ----
    def test_open_module_from_a_page_opens_its_window_and_the_program_keeps_answering(self):
        self.install_app_module("demo", "Demo", SITE + "/m/demo")
        run = Run(self, [
            call("open", "open_module", {"id": "demo"}),
            call("module-window", "mw_cache_info", view=1),
            call("main-again", "mw_cache_info"),
            dict(CLOSE, view=1),
            call("main-after-module-closed", "mw_cache_info"),
            CLOSE])
        code, err = run.finish()
        self.assertEqual((code, err), (0, ""), run.summary())
        self.assertKeptTheContract(run, 2)
        self.assertEqual(outcome(run.answer("open")), (200, b"null"))
        self.assertEqual(run.events("navigate", view=1)[0]["uri"], SITE + "/m/demo")
        module = run.answer("module-window")
        self.assertEqual(outcome(module), (400, ACL.encode()))
        self.assertEqual(run.answer("main-again").get("status"), 200, run.summary())
        self.assertEqual(run.answer("main-after-module-closed").get("status"), 200, run.summary())

    def test_a_webview_refused_at_once_fails_its_window_build(self):
        self.install_app_module("demo", "Demo", SITE + "/m/demo")
        refused = "the webview could not be created: "
        with self.subTest("module window"):
            # The module's first window is refused; the error reaches the page, no window of
            # the label stays, and the next open builds it.
            run = Run(self, [call("refused", "open_module", {"id": "demo"}),
                             call("main-still-up", "mw_cache_info"),
                             call("again", "open_module", {"id": "demo"}),
                             call("module-up", "mw_cache_info", view=1),
                             dict(CLOSE, view=1), CLOSE], config=dict(refuse_controller=[1]), tag="module")
            code, err = run.finish()
            self.assertEqual((code, err), (0, ""), run.summary())
            self.assertKeptTheContract(run, 2)
            status, text = outcome(run.answer("refused"))
            self.assertNotEqual(status, 200, run.summary())
            self.assertTrue(text.decode().startswith(refused), text)
            self.assertEqual(run.answer("main-still-up").get("status"), 200, run.summary())
            self.assertEqual(outcome(run.answer("again")), (200, b"null"))
            self.assertEqual(run.events("navigate", view=1)[0]["uri"], SITE + "/m/demo")
        with self.subTest("main window"):
            run = Run(self, [], config=dict(refuse_controller=[0]), tag="main")
            code, err = run.finish(timeout=30)
            self.assertEqual(code, 101, run.summary())
            self.assertEqual(len(err.splitlines()), 1, err)
            self.assertTrue(err.startswith("Failed to setup app: " + refused), err)
            self.assertEqual(run.events("controller_created"), [], run.summary())
            self.assertEqual(run.events("violation"), [], run.summary())

    def test_a_second_start_during_the_window_build_focuses_one_window(self):
        hold = os.path.join(self.root, "release-controller")
        if os.path.exists(hold):
            os.remove(hold)
        run = Run(self, [{"do": "sleep", "ms": 300}, call("after", "mw_cache_info"), CLOSE],
                  config=dict(hold_controller=windows_path(hold)))
        run.start()
        run.wait_event("controller_requested")
        second = run.start()
        self.assertEqual(second.wait(60), 0)
        with open(hold, "w"):
            pass
        code, err = run.finish()
        self.assertEqual((code, err), (0, ""), run.summary())
        self.assertKeptTheContract(run, 1)
        self.assertEqual(len(run.events("controller_requested")), 1, run.summary())
        self.assertTrue(run.events("focus", view=0))
        self.assertEqual(run.answer("after").get("status"), 200, run.summary())

    def test_timed_steps_play_while_the_controller_is_held(self):
        hold = os.path.join(self.root, "release-held-controller")
        if os.path.exists(hold):
            os.remove(hold)
        run = Run(self, [{"do": "sleep", "ms": 1000}, {"do": "note", "text": "held"}, call("after", "mw_cache_info"),
                         CLOSE], config=dict(hold_controller=windows_path(hold)))
        run.start()
        try:
            run.wait_event("controller_requested")
            run.wait_event("note", timeout=10)
            self.assertEqual(run.events("controller_created"), [])
        finally:
            with open(hold, "w"):
                pass
        code, err = run.finish()
        self.assertEqual((code, err), (0, ""), run.summary())
        self.assertKeptTheContract(run, 1)
        self.assertEqual(run.answer("after").get("status"), 200, run.summary())

    def test_a_window_message_that_cannot_be_read_ends_nothing(self):
        go_on = os.path.join(self.root, "after-copy-data")
        if os.path.exists(go_on):
            os.remove(go_on)
        run = Run(self, [{"do": "wait_file", "path": windows_path(go_on)}, call("after", "mw_cache_info"), CLOSE])
        run.start()
        run.wait_event("document", view=0, frame="top")
        # Wine cannot hand a WM_COPYDATA of 2 MiB to the receiving program: its GetMessageW
        # answers -1 there.
        sent = subprocess.run(["wine", COPY_DATA_EXE, str(2 << 20), "1543", "2000"], env=run.env, capture_output=True,
                              timeout=60)
        time.sleep(0.5)  # time enough for a program that ended there to be gone
        with open(go_on, "w"):
            pass
        code, err = run.finish()
        self.assertEqual(code, 0, run.summary() + "\ncopy_data: %r" % sent.stdout)
        self.assertKeptTheContract(run, 1)
        self.assertEqual(run.answer("after").get("status"), 200, run.summary() + "\ncopy_data: %r" % sent.stdout)
        lines = err.splitlines()
        self.assertTrue(lines, "no -1 from GetMessageW: copy_data said %r" % sent.stdout)
        self.assertTrue(all(line.startswith("Tarvel: a window message could not be read: ") for line in lines), err)

    # ---- new windows and navigations ----
    def test_new_windows_and_outside_navigations_reach_the_default_handler_only_when_asked(self):
        run = Run(self, [
            {"do": "open", "url": "https://example.com/timer", "user": False},
            {"do": "open", "url": "mailto:someone@example.com", "user": False},
            {"do": "open", "url": "https://example.com/clicked", "user": True},
            {"do": "open", "url": SITE + "/inside", "user": True},
            {"do": "load", "url": "https://example.com/link", "user": True},
            {"do": "load", "url": SITE + "/next", "redirects": ["https://example.com/redirected"]},
            # Nothing serves the framework's local host name over http(s) here.
            {"do": "load", "url": "https://tarvel.localhost/", "user": True},
            {"do": "frame", "name": "mail", "url": "mailto:frame@example.com"},
            {"do": "frame", "name": "tel", "url": "tel:+100"},
            {"do": "frame", "name": "outside", "url": "https://example.com/frame"},
            call("still-on-site", "mw_cache_info"),
            CLOSE])
        code, err = run.finish()
        self.assertEqual((code, err), (0, ""), run.summary())
        self.assertKeptTheContract(run, 1)
        windows = run.events("new_window")
        self.assertEqual(len(windows), 4)
        self.assertFalse(any(w["popup"] for w in windows), windows)
        self.assertEqual(run.lines("opener"), ["https://example.com/clicked", "https://example.com/link",
                                               "https://example.com/redirected"])
        self.assertEqual(run.events("external_launch"), [])
        tops = [d["uri"] for d in run.events("document", view=0, frame="top")]
        self.assertEqual([u.rstrip("/") for u in tops], [SITE])
        frames = {d["frame"] for d in run.events("document", view=0) if d["frame"] != "top"}
        self.assertEqual(frames, {"outside"})
        self.assertEqual(run.answer("still-on-site").get("status"), 200, run.summary())

    def test_a_frame_loads_only_what_a_page_can_show_and_nothing_reaches_a_schemes_handler(self):
        outside = ["search-ms:query=x&crumb=location:\\\\host\\share", "ms-msdt:/id PCWDiagnostic /skip force",
                   "ms-settings:", "file:///C:/windows/win.ini"]
        shown = {"web": "https://example.com/frame", "blank": "about:blank", "data": "data:text/html,x",
                 "own": "tarvel://localhost/index.html"}
        steps = [{"do": "frame", "name": "outside-%d" % i, "url": u} for i, u in enumerate(outside)]
        steps += [{"do": "frame", "name": n, "url": u} for n, u in shown.items()]
        steps += [
            {"do": "load", "url": "ms-settings:", "user": True},
            # The runtime's own hand-over to a scheme's handler, however a page got there.
            {"do": "launch", "url": "ms-msdt:/id PCWDiagnostic", "frame": "web", "user": True},
            {"do": "launch", "url": "ms-settings:privacy", "user": True},
            call("still-on-site", "mw_cache_info"),
            CLOSE]
        run = Run(self, steps)
        code, err = run.finish()
        self.assertEqual((code, err), (0, ""), run.summary())
        self.assertKeptTheContract(run, 1)
        dropped = [e["uri"] for e in run.events("frame_navigation", cancelled=True)]
        self.assertEqual(dropped, outside, run.summary())
        frames = {d["frame"] for d in run.events("document", view=0) if d["frame"] != "top"}
        self.assertEqual(frames, set(shown), run.summary())
        self.assertEqual(run.events("external_launch"), [], run.summary())
        self.assertEqual([e["uri"] for e in run.events("launch_cancelled")],
                         ["ms-msdt:/id PCWDiagnostic", "ms-settings:privacy"], run.summary())
        self.assertEqual(run.lines("opener"), [])
        self.assertEqual(run.answer("still-on-site").get("status"), 200, run.summary())

    def test_new_windows_asked_for_by_a_frame_open_nothing(self):
        run = Run(self, [
            {"do": "frame", "name": "ads", "url": OTHER + "/frame.html"},
            {"do": "frame", "name": "same", "url": SITE + "/same.html"},
            {"do": "open", "url": "https://example.com/from-ads", "user": True, "frame": "ads"},
            {"do": "open", "url": "mailto:ads@example.com", "user": True, "frame": "ads"},
            {"do": "open", "url": "tel:+100", "user": True, "frame": "same"},
            {"do": "open", "url": "https://example.com/from-top", "user": True},
            # A runtime that does not say which frame asked: the safe side, nothing opens.
            {"do": "open", "url": "https://example.com/unknown-frame", "user": True, "frame_info": False},
            CLOSE])
        code, err = run.finish()
        self.assertEqual((code, err), (0, ""), run.summary())
        self.assertKeptTheContract(run, 1)
        windows = run.events("new_window")
        self.assertEqual(len(windows), 5, run.summary())
        self.assertTrue(all(w["handled"] and not w["popup"] for w in windows), windows)
        self.assertEqual(run.lines("opener"), ["https://example.com/from-top"])

    # ---- the window itself ----
    def test_the_webview_follows_its_window_minimized_moved_and_on_another_dpi(self):
        run = Run(self, [
            {"do": "window", "action": "minimize"},
            {"do": "window", "action": "restore"},
            {"do": "window", "action": "move"},
            {"do": "window", "action": "dpi"},
            CLOSE])
        code, err = run.finish()
        self.assertEqual((code, err), (0, ""), run.summary())
        self.assertKeptTheContract(run, 1)
        visible = [e["visible"] for e in run.events("visible", view=0)]
        self.assertIn(False, visible)
        self.assertTrue(visible[-1], visible)
        self.assertTrue(run.events("parent_moved", view=0))
        dpi = run.events("window", action="dpi")[0]
        # The window takes the rectangle the system suggests for the new scale.
        self.assertEqual((dpi["width"], dpi["height"]), (dpi["width_before"] - 200, dpi["height_before"] - 100))

    def test_the_first_window_is_sized_for_the_monitor_it_opens_on(self):
        run = Run(self, [{"do": "window", "action": "measure"}, CLOSE])
        # The window opens on a monitor at 75 % while the system is at 100 %: smaller, since
        # the null driver's screen (1024 x 768) bounds a larger window.
        run.env["TARVEL_STANDIN_MONITOR_DPI"] = "72"
        code, err = run.finish()
        self.assertEqual((code, err), (0, ""), run.summary())
        self.assertKeptTheContract(run, 1)
        bounds = run.events("bounds", view=0)[0]
        self.assertEqual(bounds["width"], 960, run.summary())
        # Wine still draws the caption at the system's scale, a few pixels taller.
        self.assertAlmostEqual(bounds["height"], 615, delta=8, msg=run.summary())

    # ---- the runtime missing or too old ----
    def test_no_runtime_an_old_one_or_no_loader_show_one_dialog(self):
        self.install_app_module("demo", "Demo", SITE + "/m/demo")
        for name, how, args, says in (("none", dict(version="none"), (), RUNTIME_LINK),
                                      ("old", dict(version="86.0.616.0"), (), RUNTIME_LINK),
                                      ("module", dict(version="none"), ("--module", "demo"), RUNTIME_LINK),
                                      ("no-loader", dict(loader=False), (), "WebView2Loader.dll")):
            with self.subTest(name):
                run = Run(self, [], args=args, tag=name, **how)
                code, err = run.finish(timeout=30)
                self.assertNotIn(code, ("timeout", 0))
                dialogs = run.lines("dialog")  # one line a dialog
                self.assertEqual(len(dialogs), 1, dialogs)
                self.assertIn(says, dialogs[0])
                self.assertEqual(run.events("controller_requested"), [])
                self.assertEqual(run.events("violation"), [])

    # ---- updates ----
    def test_exit_after_an_update_closes_every_window_on_the_ui_thread(self):
        with open(ENGINE_EXE, "rb") as f:
            installer = f.read()
        self.site.set("/downloads/downloads.json", body=feed("27.0.0", "tarvel-setup.exe", installer))
        self.site.set("/downloads/tarvel-setup.exe", body=installer)
        self.install_app_module("demo", "Demo", SITE + "/m/demo")
        run = Run(self, [call("open", "open_module", {"id": "demo"}),
                         call("module-up", "mw_cache_info", view=1),
                         call("install", "app_update_install")])
        code, err = run.finish()
        self.assertEqual((code, err), (0, ""), run.summary())
        self.assertEqual(outcome(run.answer("install"))[0], 200, run.summary())
        self.assertKeptTheContract(run, 2)
        end = time.monotonic() + 30
        while not os.path.exists(run.files["engine"]) and time.monotonic() < end:
            time.sleep(0.1)
        self.assertTrue(os.path.exists(run.files["engine"]), "the installer did not start")


if __name__ == "__main__":
    unittest.main()
