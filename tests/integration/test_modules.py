"""Module installation, listing, uninstalling and games through the real program's
command-line modes, against the local HTTPS test site, in a temporary profile."""
import fcntl
import json
import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

from module_files import png, read_ico
from tarvel_site import Site, header

TARVEL_BIN = os.environ["TARVEL_BIN"]


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


ENGINE = """#!/usr/bin/env python3
import json, os, sys
out = os.environ["FAKE_ENGINE_OUT"]
with open(out + ".part", "w") as f:
    json.dump({"args": sys.argv[1:], "url": os.environ.get("TARVEL_URL"),
               "token": os.environ.get("TARVEL_TOKEN"), "cwd": os.getcwd()}, f)
os.rename(out + ".part", out)
"""


class Profile:
    """A temporary HOME with a copy of the program, so an engine can be put beside it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tarvel-modules-")
        self.home = os.path.join(self.root, "home")
        self.xdg = os.path.join(self.home, "data")
        os.makedirs(self.xdg)
        os.makedirs(os.path.join(self.root, "run"), mode=0o700)
        self.bin_dir = os.path.join(self.root, "bin")
        os.makedirs(self.bin_dir)
        self.program = os.path.join(self.bin_dir, "tarvel")
        shutil.copy2(TARVEL_BIN, self.program)
        self.engine_out = os.path.join(self.root, "engine.json")

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    @property
    def data(self):
        return os.path.join(self.xdg, "app.tarvel")

    def module(self, mid, *parts):
        return os.path.join(self.data, "modules", mid, *parts)

    def launcher(self, name):
        return os.path.join(self.xdg, "applications", "Tarvel", name + ".desktop")

    def add_engine(self):
        folder = os.path.join(self.bin_dir, "engine")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "godot-sandbox")
        with open(path, "w") as f:
            f.write(ENGINE)
        os.chmod(path, 0o755)

    def env(self):
        env = {k: v for k, v in os.environ.items() if k not in ("APPDATA", "XDG_DATA_HOME")}
        env.update(HOME=self.home, XDG_DATA_HOME=self.xdg, XDG_RUNTIME_DIR=os.path.join(self.root, "run"),
                   FAKE_ENGINE_OUT=self.engine_out)
        return env

    def run(self, *args):
        p = subprocess.run([self.program, *args], env=self.env(), capture_output=True, timeout=120)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def install(self, request):
        path = os.path.join(self.root, "request.json")
        with open(path, "w") as f:
            json.dump(request, f)
        return self.run("--install-json", path)

    def engine_record(self, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            if os.path.exists(self.engine_out):
                with open(self.engine_out) as f:
                    return json.load(f)
            time.sleep(0.05)
        return None


class ModulesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site().start()

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()

    def setUp(self):
        self.site.reset()
        self.site.clear_log()
        self.site.set("/m/icon-512.png", body=png(8, 8))
        self.site.set("/m/icon-192.png", body=png(192, 192))
        self.p = Profile()

    def tearDown(self):
        self.p.close()

    def request(self, **over):
        u = self.site.url
        r = dict(id="chess.club", name="Chess Club", kind="app", version="1.2.0", site=u + "/m",
                 url=u + "/m/play", start=u + "/m/start", icon=u + "/m/icon-512.png", token="tok-secret-1")
        r.update(over)
        return r

    def game(self, **over):
        return self.request(id="dungeon", name="Dungeon", kind="game", pack="", token="game-token", **over)

    def assertFails(self, result, text):
        code, out, err = result
        self.assertEqual((code, out, err), (1, "", "Tarvel: " + text + "\n"))

    def read_record(self, mid):
        with open(self.p.module(mid, "module.json"), "rb") as f:
            return f.read()

    # ---- installation ----
    def test_install_app_writes_record_icons_and_launcher(self):
        code, out, err = self.p.install(self.request())
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, '{"message":"Installed. Chess Club is in the Start menu, under Tarvel.","ok":true}\n')
        raw = self.read_record("chess.club")
        self.assertEqual(raw.count(b"\n"), 10)
        self.assertTrue(raw.startswith(b'{\n  "id": "chess.club",\n') and raw.endswith(b"\n}"))
        self.assertNotIn(b"tok-secret-1", raw)  # the token is protected at rest
        record = json.loads(raw)
        self.assertEqual((record["kind"], record["packVersion"]), ("app", ""))
        self.assertEqual(read(self.p.module("chess.club", "icon.png")), png(8, 8))
        self.assertEqual(read(self.p.module("chess.club", "icon-192.png")), png(192, 192))
        ico = read(self.p.module("chess.club", "icon.ico"))
        self.assertEqual(ico[:6], b"\0\0\1\0\1\0")
        self.assertEqual(ico[22:26], b"\x89PNG")  # 192 x 192 is stored as PNG
        self.assertTrue(os.path.isdir(self.p.module("chess.club", "save")))
        launcher = read(self.p.launcher("Chess Club"), "r")
        self.assertIn('Exec="%s" "--module" "chess.club"\n' % self.p.program, launcher)
        self.assertIn("Name=Chess Club\n", launcher)
        v = subprocess.run(["desktop-file-validate", self.p.launcher("Chess Club")], capture_output=True, text=True)
        self.assertEqual(v.returncode, 0, v.stdout + v.stderr)
        key = os.stat(self.p.data + ".key")
        self.assertEqual(stat.S_IMODE(key.st_mode), 0o600)

    def test_icons_over_256_pixels_make_a_readable_icon_file(self):
        for w, h in ((512, 512), (300, 200)):
            with self.subTest(size=(w, h)):
                self.site.set("/m/icon-192.png", body=png(w, h, (200, 100, 50, 255)))
                code, out, err = self.p.install(self.request())
                self.assertEqual((code, err), (0, ""))
                self.assertTrue(os.path.exists(self.p.launcher("Chess Club")))
                ico_path = self.p.module("chess.club", "icon.ico")
                ico = read(ico_path)
                # The entry says 0 for a side of 256 or more; the PNG in it has the true size.
                self.assertEqual((ico[6], ico[7]), (0 if w >= 256 else w, 0 if h >= 256 else h))
                self.assertEqual(read_ico(ico_path), [w, h, 1, [200, 100, 50, 255]])

    def test_install_game_fetches_pack_and_reinstall_keeps_saves(self):
        self.site.set("/m/api/device/pack", body=b"PACK-1", headers=[("ETag", '"p1"')])
        code, out, err = self.p.install(self.game())
        self.assertEqual((code, err), (0, ""), err)
        self.assertEqual(read(self.p.module("dungeon", "game.pck")), b"PACK-1")
        self.assertEqual(json.loads(self.read_record("dungeon"))["packVersion"], '"p1"')
        pack_req = self.site.log("/m/api/device/pack")
        self.assertEqual(header(pack_req[-1], "Authorization"), "Bearer game-token")
        with open(self.p.module("dungeon", "save", "slot1"), "w") as f:
            f.write("saved")
        self.site.clear_log()
        self.site.set("/m/api/device/pack", body=b"PACK-2", headers=[("ETag", '"p2"')])
        code, out, err = self.p.install(self.game(version="1.3.0"))
        self.assertEqual((code, err), (0, ""), err)
        self.assertIsNone(header(self.site.log("/m/api/device/pack")[-1], "If-None-Match"))
        self.assertEqual(read(self.p.module("dungeon", "save", "slot1"), "r"), "saved")
        self.assertEqual(read(self.p.module("dungeon", "game.pck")), b"PACK-2")
        self.assertFalse(os.path.exists(self.p.module("dungeon", "game.pck.new")))

    def test_game_kind_needs_exact_kind_and_a_pack(self):
        for mid, over in (("nopack", dict(kind="game")), ("capital", dict(kind="Game", pack="x"))):
            code, out, err = self.p.install(self.request(id=mid, name=mid, **over))
            self.assertEqual((code, err), (0, ""), err)
            self.assertEqual(json.loads(self.read_record(mid))["kind"], "app")
        self.assertEqual(self.site.log("/m/api/device/pack"), [])

    def test_address_checks_and_ids(self):
        u = self.site.url
        port = u.rsplit(":", 1)[1]
        cases = [
            (dict(site="http://localhost:%s/m" % port), "http://localhost:%s/m is not Tarvel's" % port),
            (dict(url="https://evil-localhost/x", icon="nope"), "https://evil-localhost/x is not Tarvel's"),
            (dict(start="ftp://localhost/x"), "ftp://localhost/x is not Tarvel's"),
            (dict(icon=""), "not an address: "),
            (dict(start="https://example.com/localhost"), "https://example.com/localhost is not Tarvel's"),
            (dict(id="../x"), "not a module id: ../x"),
            (dict(id=""), "not a module id: "),
        ]
        for over, text in cases:
            with self.subTest(over=over):
                self.assertFails(self.p.install(self.request(**over)), text)
        self.assertFalse(os.path.exists(os.path.join(self.p.data, "modules", "chess.club")))
        # Capitals in the scheme and a subdomain pass the checks; the request's text is kept.
        code, out, err = self.p.install(self.request(start="HTTPS://sub.localhost/start"))
        self.assertEqual((code, err), (0, ""), err)
        self.assertEqual(json.loads(self.read_record("chess.club"))["start"], "HTTPS://sub.localhost/start")

    def test_icon_and_pack_failures(self):
        self.site.set("/m/icon-512.png", status=404)
        self.assertFails(self.p.install(self.request()), self.site.url + "/m/icon-512.png answered 404")
        self.assertEqual(os.listdir(os.path.join(self.p.data, "modules", ".locks")), [])
        self.site.set("/m/icon-512.png", body=png(8, 8))
        self.site.set("/m/api/device/pack", body=b"")
        self.assertFails(self.p.install(self.game()), "the pack came back empty")
        # Not a PNG: the record is written, the shortcut fails, and the module counts as installed.
        self.site.set("/m/icon-192.png", body=b"<html>")
        code, out, err = self.p.install(self.request())
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("Tarvel: not a PNG image"), err)
        self.assertTrue(os.path.exists(self.p.module("chess.club", "module.json")))
        self.assertFalse(os.path.exists(self.p.module("chess.club", "icon.ico")))

    def test_same_name_shares_one_launcher(self):
        for mid in ("first", "second"):
            self.assertEqual(self.p.install(self.request(id=mid, name="Twin: Game"))[0], 0)
        self.assertIn('"--module" "second"', read(self.p.launcher("Twin- Game"), "r"))
        self.assertEqual(self.p.run("--uninstall", "first")[0], 0)
        self.assertFalse(os.path.exists(self.p.launcher("Twin- Game")))

    def test_names_that_make_hidden_files_get_a_launcher_menus_show(self):
        for mid, name, file in (("dot", ".", "_."), ("dots", "..", "_.."), ("blank", "   ", "_")):
            self.assertEqual(self.p.install(self.request(id=mid, name=name))[0], 0)
            self.assertIn('"--module" "%s"\n' % mid, read(self.p.launcher(file), "r"))
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.p.launcher("x")))),
                         sorted(["_..desktop", "_...desktop", "_.desktop"]))
        self.assertEqual(self.p.run("--uninstall", "dots")[0], 0)
        self.assertFalse(os.path.exists(self.p.launcher("_..")))

    def test_one_installation_of_a_module_at_a_time(self):
        self.install_game()
        self.p.add_engine()
        lock_path = os.path.join(self.p.data, "modules", ".locks", "dungeon")
        with open(lock_path, "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            path = os.path.join(self.p.root, "again.json")
            with open(path, "w") as f:
                json.dump(self.game(), f)
            env = dict(os.environ, HOME=self.p.home, XDG_DATA_HOME=self.p.xdg)
            waiting = subprocess.Popen([self.p.program, "--install-json", path], env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(1)
            self.assertIsNone(waiting.poll())
            # A launch meanwhile does not wait: it starts the game with the pack on disk.
            self.site.clear_log()
            self.assertEqual(self.p.run("--module", "dungeon"), (0, "", ""))
            self.assertIsNotNone(self.p.engine_record())
            self.assertEqual(self.site.log("/m/api/device/pack"), [])
        out, err = waiting.communicate(timeout=60)
        self.assertEqual((waiting.returncode, err), (0, b""))

    def test_uninstall_waits_for_the_lock_and_removes_its_file_unless_it_is_held(self):
        self.assertEqual(self.p.install(self.request())[0], 0)
        lock_path = os.path.join(self.p.data, "modules", ".locks", "chess.club")
        self.assertTrue(os.path.exists(lock_path))
        with open(lock_path, "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            waiting = subprocess.Popen([self.p.program, "--uninstall", "chess.club"], env=self.p.env(),
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(1)
            self.assertIsNone(waiting.poll())
            self.assertTrue(os.path.exists(self.p.module("chess.club", "module.json")))
        self.assertEqual(waiting.communicate(timeout=60), (b'{"ok":true}\n', b""))
        self.assertFalse(os.path.exists(self.p.module("chess.club")))
        self.assertFalse(os.path.exists(lock_path))
        # A lock file in use stays (here one of a module that is not installed).
        with open(lock_path, "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            self.assertEqual(self.p.run("--uninstall", "chess.club"), (0, '{"ok":true}\n', ""))
            self.assertEqual(os.stat(lock_path).st_ino, os.fstat(held.fileno()).st_ino)
        self.assertEqual(self.p.run("--uninstall", "chess.club"), (0, '{"ok":true}\n', ""))
        self.assertFalse(os.path.exists(lock_path))

    def test_uninstall_waits_for_an_installation(self):
        self.site.set("/m/icon-192.png", body=png(192, 192), delay=3)
        path = os.path.join(self.p.root, "slow.json")
        with open(path, "w") as f:
            json.dump(self.request(), f)
        installing = subprocess.Popen([self.p.program, "--install-json", path], env=self.p.env(),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        save = self.p.module("chess.club", "save")
        end = time.time() + 20
        while not os.path.isdir(save) and time.time() < end:
            time.sleep(0.02)
        self.assertTrue(os.path.isdir(save))
        # The uninstall takes the module's lock after the installation: the module is whole, then gone.
        self.assertEqual(self.p.run("--uninstall", "chess.club"), (0, '{"ok":true}\n', ""))
        out, err = installing.communicate(timeout=60)
        self.assertEqual((installing.returncode, err), (0, b""))
        self.assertFalse(os.path.exists(self.p.module("chess.club")))
        self.assertFalse(os.path.exists(self.p.launcher("Chess Club")))
        self.assertFalse(os.path.exists(os.path.join(self.p.data, "modules", ".locks", "chess.club")))

    def test_pack_up_to_the_fetch_limit_is_kept_and_a_longer_one_refused(self):
        gib = 1073741824
        u = self.site.url
        for size, refused in ((gib + 1, True), (gib, False)):
            with self.subTest(size=size):
                self.site.set("/big/api/device/pack", status=302, headers=[("Location", "/bytes/%d" % size)])
                code, out, err = self.p.install(self.game(site=u + "/big"))
                pack = self.p.module("dungeon", "game.pck")
                if refused:
                    self.assertEqual((code, err), (1, "Tarvel: the pack came back larger than 1 GiB\n"))
                    self.assertFalse(os.path.exists(pack))
                else:
                    self.assertEqual((code, err), (0, ""))
                    self.assertEqual(os.path.getsize(pack), gib)

    def test_fetches_go_to_the_host_that_was_checked(self):
        # For the address rules a backslash ends the host; a laxer reading would take
        # "localhost\\" as a user name and connect to the host after the '@'.
        here = self.site.url.split("//", 1)[1]
        odd = self.site.url + "\\@" + self.site.other_url.split("//", 1)[1] + "/m"
        cases = ((self.request(icon=odd + "/icon-512.png"), odd + "/icon-512.png answered 404"),
                 (self.game(site=odd), odd + "/api/device/pack answered 404"))
        for request, text in cases:
            with self.subTest(text=text):
                self.site.clear_log()
                self.assertFails(self.p.install(request), text)
                self.assertEqual({header(e, "Host") for e in self.site.log()}, {here})

    def test_output_nobody_reads_keeps_the_exit_code(self):
        r, w = os.pipe()
        os.close(r)
        try:
            p = subprocess.run([self.p.program, "--uninstall", "never"], env=self.p.env(), stdout=w,
                               stderr=subprocess.PIPE, timeout=60)
        finally:
            os.close(w)
        self.assertEqual((p.returncode, p.stderr), (0, b""))

    # ---- uninstalling ----
    def test_uninstall(self):
        self.assertEqual(self.p.install(self.request())[0], 0)
        self.assertEqual(self.p.run("--uninstall", "chess.club"), (0, '{"ok":true}\n', ""))
        self.assertFalse(os.path.exists(self.p.module("chess.club")))
        self.assertFalse(os.path.exists(self.p.launcher("Chess Club")))
        self.assertEqual(self.p.run("--uninstall", "never-installed"), (0, '{"ok":true}\n', ""))
        self.assertFails(self.p.run("--uninstall", ".."), "not a module id: ..")
        self.assertFails(self.p.run("--uninstall", ""), "not a module id: ")

    def test_mode_order_and_values(self):
        # The first --install-json takes the next item as its file, even an option.
        code, out, err = self.p.run("--install-json", "--uninstall", "x")
        self.assertFails((code, out, err), "No such file or directory (os error 2)")
        # Install runs before uninstall, whatever their order.
        path = os.path.join(self.p.root, "r.json")
        with open(path, "w") as f:
            json.dump(self.request(), f)
        code, out, err = self.p.run("--uninstall", "chess.club", "--install-json", path)
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.startswith('{"message":"Installed.'))
        # Only the first --install-json counts.
        other = os.path.join(self.p.root, "other.json")
        with open(other, "w") as f:
            json.dump(self.request(id="other"), f)
        self.assertEqual(self.p.run("--install-json", path, "--install-json", other)[0], 0)
        self.assertFalse(os.path.exists(self.p.module("other")))
        with open(path, "w") as f:
            f.write('{"id": 7}')
        self.assertFails(self.p.run("--install-json", path), "invalid type: integer `7`, expected a string at line 1 column 8")
        with open(path, "wb") as f:
            f.write(b"\xff\xfe")
        self.assertFails(self.p.run("--install-json", path), "stream did not contain valid UTF-8")

    def test_request_file_must_be_a_small_regular_file(self):
        root = self.p.root
        fifo = os.path.join(root, "fifo")
        os.mkfifo(fifo)
        big = os.path.join(root, "big.json")
        with open(big, "wb") as f:
            f.truncate(16 * 1024 * 1024 + 1)
        for path, text in (("/dev/zero", "/dev/zero is not a regular file"),
                           (fifo, fifo + " is not a regular file"),
                           (root, root + " is not a regular file"),
                           (big, big + " is larger than 16 MiB")):
            with self.subTest(path=path):
                self.assertFails(self.p.run("--install-json", path), text)
        # Exactly 16 MiB is read (and then fails as JSON); a link to a request is followed.
        with open(big, "r+b") as f:
            f.truncate(16 * 1024 * 1024)
        code, out, err = self.p.run("--install-json", big)
        self.assertEqual(code, 1)
        self.assertNotIn("16 MiB", err)
        real = os.path.join(root, "real.json")
        with open(real, "w") as f:
            json.dump(self.request(), f)
        link = os.path.join(root, "link.json")
        os.symlink(real, link)
        self.assertEqual(self.p.run("--install-json", link)[0], 0)
        self.assertTrue(os.path.exists(self.p.module("chess.club", "module.json")))

    # ---- games ----
    def install_game(self):
        self.site.set("/m/api/device/pack", body=b"PACK-1", headers=[("ETag", '"p1"')])
        code, out, err = self.p.install(self.game())
        self.assertEqual((code, err), (0, ""), err)

    def test_game_starts_engine_with_arguments_environment_and_folder(self):
        self.install_game()
        self.p.add_engine()
        before = os.stat(self.p.module("dungeon", "module.json")).st_mtime_ns
        self.site.clear_log()
        self.assertEqual(self.p.run("--module", "dungeon"), (0, "", ""))
        rec = self.p.engine_record()
        folder = self.p.module("dungeon")
        self.assertEqual(rec["args"], ["--main-pack", folder + "/game.pck", "--tarvel-user-dir", folder + "/save",
                                       "--tarvel-allow-host", "localhost"])
        self.assertEqual((rec["url"], rec["token"]), (self.site.url + "/m/play", "game-token"))
        self.assertEqual(os.path.realpath(rec["cwd"]), os.path.realpath(folder + "/save"))
        # The stored ETag was asked for and the 304 changed nothing.
        self.assertEqual(header(self.site.log("/m/api/device/pack")[-1], "If-None-Match"), '"p1"')
        self.assertEqual(os.stat(self.p.module("dungeon", "module.json")).st_mtime_ns, before)
        # A new pack replaces the old one and its ETag is kept.
        os.remove(self.p.engine_out)
        self.site.set("/m/api/device/pack", body=b"PACK-2", headers=[("ETag", '"p2"')])
        self.assertEqual(self.p.run("--module", "dungeon"), (0, "", ""))
        self.assertIsNotNone(self.p.engine_record())
        self.assertEqual(read(folder + "/game.pck"), b"PACK-2")
        self.assertEqual(json.loads(self.read_record("dungeon"))["packVersion"], '"p2"')
        # Without game.pck the stored ETag is not sent.
        os.remove(folder + "/game.pck")
        self.site.clear_log()
        self.assertEqual(self.p.run("--module", "dungeon"), (0, "", ""))
        self.assertIsNone(header(self.site.log("/m/api/device/pack")[-1], "If-None-Match"))

    def test_failed_refresh_still_starts_the_game(self):
        self.install_game()
        self.p.add_engine()
        before = self.read_record("dungeon")
        self.site.set("/m/api/device/pack", status=500)
        self.assertEqual(self.p.run("--module", "dungeon"), (0, "", ""))
        self.assertIsNotNone(self.p.engine_record())
        self.assertEqual(self.read_record("dungeon"), before)
        self.assertEqual(read(self.p.module("dungeon", "game.pck")), b"PACK-1")

    def test_lost_token_key_fails_only_the_tokens_uses(self):
        self.install_game()
        self.assertEqual(self.p.install(self.request())[0], 0)
        self.p.add_engine()
        os.remove(self.p.data + ".key")
        self.site.clear_log()
        self.assertFails(self.p.run("--module", "dungeon"), "the module's token cannot be unprotected for this user")
        self.assertIsNone(self.p.engine_record(timeout=1))
        self.assertEqual(self.site.log("/m/api/device/pack"), [])
        for mid, name in (("dungeon", "Dungeon"), ("chess.club", "Chess Club")):
            with self.subTest(mid=mid):
                self.assertEqual(self.p.run("--uninstall", mid), (0, '{"ok":true}\n', ""))
                self.assertFalse(os.path.exists(self.p.launcher(name)))
                self.assertFalse(os.path.exists(self.p.module(mid)))

    def test_game_failures(self):
        self.install_game()
        self.assertFails(self.p.run("--module", "dungeon"), "the game engine is missing from this install")
        self.p.add_engine()
        shutil.rmtree(self.p.module("dungeon", "save"))
        self.assertFails(self.p.run("--module", "dungeon"),
                         "the game did not start: No such file or directory (os error 2)")


if __name__ == "__main__":
    unittest.main()
