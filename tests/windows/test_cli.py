"""The Windows program's command-line modes under Wine, against the local test site that the
CTest fixture keeps running (site_fixture.py): modules installed, listed through their records,
launched (a fake engine records what it was given) and uninstalled, in the Wine prefix's own
profile, with the program in a folder whose name is not ASCII."""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from module_files import png
from site_fixture import RemoteSite
from tarvel_site import header
from wine_support import PREFIX, ProfileTest, place, remove, unix_path, windows_path, wine, wine_folder

TARVEL_EXE = os.environ["TARVEL_EXE"]
ENGINE_EXE = os.environ["TARVEL_ENGINE_EXE"]
SITE_STATE = os.environ["TARVEL_WINDOWS_SITE"]

# Letters beyond ASCII (and beyond any one ANSI code page) in file names and arguments.
WIDE = "Tärvel Prögram \u4e2d\u6587"
APP_NAME = "Café Tür: \u00dcn\u00efcode \u4e2d"
GAME_TOKEN = "game-token-\u00e9\u4e2d"


class WindowsCliTest(ProfileTest):
    @classmethod
    def setUpClass(cls):
        cls.appdata = wine_folder("APPDATA")
        assert os.path.realpath(os.path.join(PREFIX, "dosdevices", "z:")) == "/"
        cls.site = RemoteSite(SITE_STATE)
        # The program and its engine in a folder of their own, so that the engine can be taken away.
        cls.root = tempfile.mkdtemp(prefix="tarvel-wincli-", dir=os.path.dirname(SITE_STATE))
        cls.bin = os.path.join(cls.root, WIDE)
        os.makedirs(os.path.join(cls.bin, "engine"))
        cls.program = os.path.join(cls.bin, "tarvel.exe")
        place(TARVEL_EXE, cls.program)
        shutil.copy(ENGINE_EXE, os.path.join(cls.bin, "engine", "godot-sandbox.exe"))

    def setUp(self):
        super().setUp()
        self.site.set("/m/icon-512.png", body=png(8, 8))
        self.site.set("/m/icon-192.png", body=png(192, 192))
        self.engine_out = os.path.join(self.root, "engine.json")
        if os.path.exists(self.engine_out):
            os.remove(self.engine_out)

    def clean_profile(self):
        remove(self.data())
        remove(self.shortcuts())

    # ---- places ----
    def data(self, *parts):
        return os.path.join(unix_path(self.appdata), "app.tarvel", *parts)

    def module_win(self, mid, *parts):
        return "\\".join([self.appdata, "app.tarvel", "modules", mid, *parts])

    def shortcuts(self, *parts):
        return os.path.join(unix_path(self.appdata), "Microsoft", "Windows", "Start Menu", "Programs", "Tarvel", *parts)

    # ---- the program ----
    def run_program(self, *args, program=None, appdata=None):
        env = dict(os.environ, FAKE_ENGINE_OUT=windows_path(self.engine_out))
        if appdata is None:
            return wine(program or self.program, *args, env=env)
        # Only a Windows parent can hand the program another APPDATA: cmd sets it first (no
        # blank before "&&", or the value would end in one). cmd reads no backslash-escaped
        # quotes, so nothing here may need quoting.
        command = ["set", "APPDATA=" + appdata + "&&", windows_path(program), *args]
        assert not any(c in a for a in command for c in ' "^%'), command
        return wine("cmd", "/c", *command, env=env)

    def run_to_files(self, *args):
        """As run_program, with the output in files: a process of Wine's own that the program
        starts on the way inherits its streams, and a pipe would stay open as long as the
        session runs (here while a game holds its pack)."""
        env = dict(os.environ, FAKE_ENGINE_OUT=windows_path(self.engine_out))
        outs = [os.path.join(self.root, name) for name in ("run.out", "run.err")]
        with open(outs[0], "wb") as out, open(outs[1], "wb") as err:
            code = subprocess.run(["wine", self.program, *args], env=env, stdout=out, stderr=err, timeout=120).returncode
        texts = []
        for path in outs:
            with open(path, "rb") as f:
                texts.append(f.read().decode(errors="replace"))
        return code, texts[0], texts[1]

    def install(self, request, file_name="request.json", **how):
        path = os.path.join(self.root, file_name)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(request, f, ensure_ascii=False)
        return self.run_program("--install-json", windows_path(path), **how)

    def request(self, **over):
        u = self.site.url
        r = dict(id="chess.club", name=APP_NAME, kind="app", version="1.2.0", site=u + "/m", url=u + "/m/play",
                 start=u + "/m/start", icon=u + "/m/icon-512.png", token="tok-secret-1")
        r.update(over)
        return r

    def game(self, **over):
        return self.request(id="dungeon", name="Dungeon", kind="game", pack="", token=GAME_TOKEN, **over)

    def record(self, mid):
        with open(self.data("modules", mid, "module.json"), "rb") as f:
            return f.read()

    def engine_record(self, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            if os.path.exists(self.engine_out):
                with open(self.engine_out, encoding="utf-8") as f:
                    return json.load(f)
            time.sleep(0.1)
        self.fail("the engine did not start")

    def lnkinfo(self, path):
        p = subprocess.run(["lnkinfo", path], capture_output=True, timeout=60)
        return p.stdout.decode()

    def assertProtected(self, raw, token):
        """The record's token is DPAPI's blob under our mark, never the token itself."""
        for form in (token.encode(), token.encode("utf-16-le")):
            self.assertNotIn(form, raw)
        stored = json.loads(raw)["token"]
        self.assertTrue(stored.startswith("tarvel-dp1:"), stored)
        blob = base64.b64decode(stored[len("tarvel-dp1:"):])
        self.assertNotIn(token.encode(), blob)
        self.assertNotIn(token.encode("utf-16-le"), blob)

    # ---- the tests ----
    def test_app_installs_lists_through_its_record_and_uninstalls(self):
        # The request file's own name is not ASCII either: the argument must reach us whole.
        code, out, err = self.install(self.request(), file_name="anfrage-\u00fc \u8bf7\u6c42.json")
        self.assertEqual((code, err), (0, ""), err)
        self.assertEqual(out, '{"message":"Installed. %s is in the Start menu, under Tarvel.","ok":true}\n' % APP_NAME)

        raw = self.record("chess.club")
        self.assertNotIn(b"\r", raw)
        self.assertEqual(raw.count(b"\n"), 10)
        record = json.loads(raw)
        self.assertEqual({k: record[k] for k in ("id", "name", "kind", "version", "packVersion")},
                         {"id": "chess.club", "name": APP_NAME, "kind": "app", "version": "1.2.0", "packVersion": ""})
        self.assertProtected(raw, "tok-secret-1")
        for name in ("icon.png", "icon-192.png", "icon.ico"):
            self.assertTrue(os.path.isfile(self.data("modules", "chess.club", name)), name)
        self.assertTrue(os.path.isdir(self.data("modules", "chess.club", "save")))

        # The shortcut: the name with ':' made '-', under the profile's Start menu.
        link = self.shortcuts("Café Tür- \u00dcn\u00efcode \u4e2d.lnk")
        self.assertEqual(os.listdir(self.shortcuts()), [os.path.basename(link)])
        info = self.lnkinfo(link)
        program = windows_path(self.program)
        for line in ("Local path\t\t\t: " + program,
                     "Command line arguments\t\t: --module chess.club",
                     "Icon location\t\t\t: " + self.module_win("chess.club", "icon.ico"),
                     "Description\t\t\t: " + APP_NAME,
                     "Relative path\t\t\t: ./tarvel.exe",
                     "Working directory\t\t: " + windows_path(self.bin)):
            self.assertIn(line + "\n", info)
        self.assertNotIn("Error", info)

        # A second module is listed beside the first; each record is its own.
        code, out, err = self.install(self.request(id="notes_2", name="Notes", version="2.0"))
        self.assertEqual((code, err), (0, ""), err)
        listed = sorted((json.loads(self.record(m))["id"], json.loads(self.record(m))["name"])
                        for m in os.listdir(self.data("modules")) if not m.startswith("."))
        self.assertEqual(listed, [("chess.club", APP_NAME), ("notes_2", "Notes")])

        self.assertEqual(self.run_program("--uninstall", "chess.club"), (0, '{"ok":true}\n', ""))
        self.assertFalse(os.path.exists(self.data("modules", "chess.club")))
        self.assertEqual(os.listdir(self.shortcuts()), ["Notes.lnk"])
        # Gone already: still a success, and the other module is untouched.
        self.assertEqual(self.run_program("--uninstall", "chess.club"), (0, '{"ok":true}\n', ""))
        self.assertTrue(os.path.isfile(self.data("modules", "notes_2", "module.json")))

    def test_game_starts_the_engine_beside_the_program(self):
        self.site.set("/m/api/device/pack", body=b"PACK-1", headers=[("ETag", '"p1"')])
        code, out, err = self.install(self.game())
        self.assertEqual((code, out, err),
                         (0, '{"message":"Installed. Dungeon is in the Start menu, under Tarvel.","ok":true}\n', ""))
        with open(self.data("modules", "dungeon", "game.pck"), "rb") as f:
            self.assertEqual(f.read(), b"PACK-1")
        raw = self.record("dungeon")
        self.assertEqual(json.loads(raw)["packVersion"], '"p1"')
        self.assertProtected(raw, GAME_TOKEN)

        self.site.clear_log()
        self.assertEqual(self.run_program("--module", "dungeon"), (0, "", ""))
        got = self.engine_record()
        folder = self.module_win("dungeon")
        self.assertEqual(got, {
            "args": ["--main-pack", folder + "\\game.pck", "--tarvel-user-dir", folder + "\\save",
                     "--tarvel-allow-host", "localhost"],
            "url": self.site.url + "/m/play",
            "token": GAME_TOKEN,
            "cwd": folder + "\\save",
        })
        # The pack was asked for with the plain token and the pack's tag; 304 leaves everything.
        asked = self.site.log("/m/api/device/pack")
        self.assertEqual(len(asked), 1)
        # The site reads header bytes as Latin-1.
        self.assertEqual(header(asked[0], "Authorization"), "Bearer " + GAME_TOKEN.encode().decode("latin-1"))
        self.assertEqual(header(asked[0], "If-None-Match"), '"p1"')
        self.assertEqual(self.record("dungeon"), raw)

    def test_a_nul_in_the_address_or_token_never_reaches_the_environment(self):
        # The block of "name=value" entries ends each at a NUL: one inside a value would set
        # other variables, or end the block there.
        self.site.set("/m/api/device/pack", body=b"PACK-1")
        evil = "\0TEMP=C:\\evil\0windir=C:\\evil\0\0x"
        self.assertEqual(self.install(self.game(url=self.site.url + "/m/play" + evil))[0], 0)
        self.assertEqual(self.run_program("--module", "dungeon"), (0, "", ""))
        self.assertEqual(self.engine_record()["url"],
                         self.site.url + "/m/play%00TEMP=C:/evil%00windir=C:/evil%00%00x")
        os.remove(self.engine_out)
        # A token with a NUL, as module.json may hold it (in the clear, as an old record does).
        record = json.loads(self.record("dungeon"))
        record["token"] = "t" + evil
        with open(self.data("modules", "dungeon", "module.json"), "w") as f:
            json.dump(record, f)
        self.assertEqual(self.run_program("--module", "dungeon"),
                         (1, "", "Tarvel: the game did not start: the value of the environment variable "
                                 "TARVEL_TOKEN holds a NUL\n"))
        self.assertFalse(os.path.exists(self.engine_out))

    def test_a_pack_the_game_holds_open_is_not_fetched_and_leaves_nothing(self):
        self.site.set("/m/api/device/pack", body=b"PACK-1", headers=[("ETag", '"p1"')])
        self.assertEqual(self.install(self.game())[0], 0)
        pack = self.data("modules", "dungeon", "game.pck")
        # A running game holds its pack, shared for reading only (the engine is started here,
        # so that its standard streams are not the program's).
        hold = os.path.join(self.root, "hold")
        held = os.path.join(self.root, "held.json")
        open(hold, "w").close()
        env = dict(os.environ, FAKE_ENGINE_OUT=windows_path(held), FAKE_ENGINE_HOLD=windows_path(hold))
        holder = subprocess.Popen(["wine", os.path.join(self.bin, "engine", "godot-sandbox.exe"), "--main-pack",
                                   windows_path(pack)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def release():
            if os.path.exists(hold):
                os.remove(hold)
            holder.wait(timeout=60)
        self.addCleanup(release)
        end = time.time() + 30
        while not os.path.exists(held) and time.time() < end:
            time.sleep(0.1)
        self.assertTrue(os.path.exists(held))
        # A launch starts the game as it is, an installation fails, and neither fetches a pack
        # it could not put in place or leaves one behind.
        self.site.set("/m/api/device/pack", body=b"PACK-2", headers=[("ETag", '"p2"')])
        self.site.clear_log()
        self.assertEqual(self.run_to_files("--module", "dungeon"), (0, "", ""))
        self.engine_record()
        with open(os.path.join(self.root, "request.json"), "w", encoding="utf-8") as f:
            json.dump(self.game(), f)
        code, out, err = self.run_to_files("--install-json", windows_path(os.path.join(self.root, "request.json")))
        self.assertEqual((code, out), (1, ""))
        self.assertRegex(err, r"\ATarvel: the pack is in use: [^\r\n]+ \(os error 32\)\n\Z")
        self.assertEqual(self.site.log("/m/api/device/pack"), [])
        self.assertFalse(os.path.exists(pack + ".new"))
        with open(pack, "rb") as f:
            self.assertEqual(f.read(), b"PACK-1")
        # Once the game has ended, the next launch takes the new pack.
        release()
        self.assertEqual(self.run_program("--module", "dungeon"), (0, "", ""))
        with open(pack, "rb") as f:
            self.assertEqual(f.read(), b"PACK-2")
        self.assertFalse(os.path.exists(pack + ".new"))

    def test_plain_token_record_still_launches(self):
        self.site.set("/m/api/device/pack", body=b"PACK-1", headers=[("ETag", '"p1"')])
        self.assertEqual(self.install(self.game())[0], 0)
        record = json.loads(self.record("dungeon"))
        record["token"] = "plain-token"
        with open(self.data("modules", "dungeon", "module.json"), "w") as f:
            json.dump(record, f)
        self.assertEqual(self.run_program("--module", "dungeon"), (0, "", ""))
        self.assertEqual(self.engine_record()["token"], "plain-token")

    def test_appdata_beyond_ascii_holds_the_modules(self):
        # The command-line modes take the data folder from APPDATA, here one that no ANSI code
        # page can spell, and so does the shortcut.
        appdata = os.path.join(self.root, "Profil-\u00fc\u4e2d")
        bin_dir = os.path.join(self.root, "bin-\u00e9\u4e2d")
        os.makedirs(os.path.join(bin_dir, "engine"), exist_ok=True)
        program = os.path.join(bin_dir, "tarvel.exe")
        if not os.path.exists(program):
            place(TARVEL_EXE, program)
            shutil.copy(ENGINE_EXE, os.path.join(bin_dir, "engine", "godot-sandbox.exe"))
        self.addCleanup(shutil.rmtree, appdata, True)
        how = dict(program=program, appdata=windows_path(appdata))
        self.site.set("/m/api/device/pack", body=b"PACK-1", headers=[("ETag", '"p1"')])
        code, out, err = self.install(self.game(), file_name="anfrage-\u00fc.json", **how)
        self.assertEqual((code, err), (0, ""), err)
        folder = os.path.join(appdata, "app.tarvel", "modules", "dungeon")
        with open(os.path.join(folder, "module.json"), "rb") as f:
            self.assertProtected(f.read(), GAME_TOKEN)
        self.assertTrue(os.path.isfile(os.path.join(appdata, "Microsoft", "Windows", "Start Menu", "Programs", "Tarvel",
                                                    "Dungeon.lnk")))
        self.assertFalse(os.path.exists(self.data()))

        self.assertEqual(self.run_program("--module", "dungeon", **how), (0, "", ""))
        got = self.engine_record()
        self.assertEqual(got["args"][1], windows_path(os.path.join(folder, "game.pck")))
        self.assertEqual(got["cwd"], windows_path(os.path.join(folder, "save")))
        self.assertEqual(got["token"], GAME_TOKEN)
        self.assertEqual(self.run_program("--uninstall", "dungeon", **how), (0, '{"ok":true}\n', ""))
        self.assertEqual([m for m in os.listdir(os.path.join(appdata, "app.tarvel", "modules")) if m[0] != "."], [])

    def test_ids_windows_cannot_keep_as_a_folder_are_refused(self):
        # A trailing dot is dropped from a folder name, and a device name opens the device.
        self.assertEqual(self.install(self.request(id="b", name="Module b"))[0], 0)
        for mid in ("a.", "b.", "CON", "NUL", "AUX", "COM1", "LPT1", "nul.txt", "con.b"):
            with self.subTest(id=mid):
                refused = (1, "", "Tarvel: not a module id: %s\n" % mid)
                self.assertEqual(self.install(self.request(id=mid)), refused)
                self.assertEqual(self.run_program("--uninstall", mid), refused)
        self.assertEqual(sorted(m for m in os.listdir(self.data("modules")) if m[0] != "."), ["b"])
        self.assertEqual(json.loads(self.record("b"))["name"], "Module b")
        self.assertEqual(os.listdir(self.shortcuts()), ["Module b.lnk"])

    def test_other_spellings_of_an_installed_id_touch_nothing(self):
        for mid in ("c", "chess.club"):
            self.assertEqual(self.install(self.request(id=mid, name="Module " + mid))[0], 0)
        # Windows finds the folder of chess.club by any case of the id, but it holds chess.club.
        self.assertEqual(self.run_program("--uninstall", "C"), (0, '{"ok":true}\n', ""))
        self.assertEqual(self.install(self.request(id="Chess.Club", name="Other")),
                         (1, "", "Tarvel: Chess.Club differs only in case from the installed module chess.club\n"))
        self.assertEqual(sorted(m for m in os.listdir(self.data("modules")) if m[0] != "."), ["c", "chess.club"])
        for mid in ("c", "chess.club"):
            self.assertEqual(json.loads(self.record(mid))["name"], "Module " + mid)
        self.assertEqual(sorted(os.listdir(self.shortcuts())), ["Module c.lnk", "Module chess.club.lnk"])

    def test_device_names_get_a_shortcut_file_of_their_own(self):
        names = ("NUL", "aux", "COM1", "nul.txt", "CONIN$", "conout$.txt")
        for i, name in enumerate(names):
            mid = "dev%d" % i
            self.assertEqual(self.install(self.request(id=mid, name=name)),
                             (0, '{"message":"Installed. %s is in the Start menu, under Tarvel.","ok":true}\n' % name, ""))
            info = self.lnkinfo(self.shortcuts("_%s.lnk" % name))
            self.assertIn("Command line arguments\t\t: --module %s\n" % mid, info)
            self.assertIn("Description\t\t\t: %s\n" % name, info)
        self.assertEqual(sorted(os.listdir(self.shortcuts())), sorted("_%s.lnk" % n for n in names))
        for i in range(len(names)):
            self.assertEqual(self.run_program("--uninstall", "dev%d" % i), (0, '{"ok":true}\n', ""))
        self.assertEqual(os.listdir(self.shortcuts()), [])

    def test_read_only_files_do_not_keep_a_module(self):
        # A game may mark its saves read-only, and a user the shortcut.
        self.site.set("/m/api/device/pack", body=b"PACK-1")
        self.assertEqual(self.install(self.game())[0], 0)
        save = self.data("modules", "dungeon", "save")

        def read_only_save():
            os.makedirs(save, exist_ok=True)
            with open(os.path.join(save, "slot1.sav"), "w") as f:
                f.write("saved")
            for path in (os.path.join(save, "slot1.sav"), save):
                os.chmod(path, 0o555)

        read_only_save()
        os.chmod(self.shortcuts("Dungeon.lnk"), 0o444)
        self.assertEqual(self.run_program("--uninstall", "dungeon"), (0, '{"ok":true}\n', ""))
        self.assertFalse(os.path.exists(self.data("modules", "dungeon")))
        self.assertEqual(os.listdir(self.shortcuts()), [])
        # What a removal that failed left behind (no record, a read-only save) goes at the next one.
        read_only_save()
        self.assertEqual(self.run_program("--uninstall", "dungeon"), (0, '{"ok":true}\n', ""))
        self.assertFalse(os.path.exists(self.data("modules", "dungeon")))

    def test_failures_are_one_line_on_standard_error(self):
        alone = os.path.join(self.root, "alone")
        os.makedirs(alone, exist_ok=True)
        bare = os.path.join(alone, "tarvel.exe")
        if not os.path.exists(bare):
            place(TARVEL_EXE, bare)
        self.site.set("/m/api/device/pack", body=b"PACK-1")
        self.assertEqual(self.install(self.game())[0], 0)
        self.assertEqual(self.run_program("--module", "dungeon", program=bare),
                         (1, "", "Tarvel: the game engine is missing from this install\n"))
        self.assertEqual(self.run_program("--uninstall", "a\\b"), (1, "", "Tarvel: not a module id: a\\b\n"))
        code, out, err = self.run_program("--install-json", windows_path(os.path.join(self.root, "n\u00f6ne.json")))
        self.assertEqual((code, out), (1, ""))
        self.assertRegex(err, r"\ATarvel: [^\r\n]+ \(os error [23]\)\n\Z")
        # A file where the data folder belongs: the folders cannot be made, and the text is the
        # system's for a system code (the standard library's errno values are taken back).
        shutil.rmtree(self.data())
        with open(self.data(), "w") as f:
            f.write("in the way")
        code, out, err = self.install(self.request())
        self.assertEqual((code, out), (1, ""))
        # ERROR_DIRECTORY or ERROR_PATH_NOT_FOUND, as the system words it
        self.assertRegex(err, r"\ATarvel: [^\r\n]+ \(os error (267|3)\)\n\Z")
        self.assertFalse(os.path.exists(self.engine_out))


if __name__ == "__main__":
    unittest.main()
