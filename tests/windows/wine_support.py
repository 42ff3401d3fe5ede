"""What the Windows tests under Wine share: paths both ways between this machine and the
prefix, a copy of a program, programs run under Wine and the folders they see."""
import os
import shutil
import subprocess
import unittest

PREFIX = os.environ["WINEPREFIX"]


def windows_path(path):
    """A path of this machine as Wine's drive Z: shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def unix_path(path):
    """A path of the prefix's drive C: on this machine."""
    assert path[:3].upper() == "C:\\", path
    return os.path.join(PREFIX, "drive_c", *path[3:].split("\\"))


def place(source, target):
    """A copy of a program (a link where the file system allows one: tarvel.exe is large)."""
    try:
        os.link(source, target)
    except OSError:
        shutil.copy(source, target)


def wine(*args, env=None, timeout=120):
    """A program run under Wine to its end: its exit code, standard output and standard error
    (bytes that are not UTF-8, as cmd's messages in the code page, shown replaced)."""
    p = subprocess.run(["wine", *args], env=env or os.environ, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def wine_folder(variable):
    """A folder variable as Wine's programs see it: Wine keeps APPDATA and LOCALAPPDATA to the
    prefix's profile whatever this process says."""
    code, out, _ = wine("cmd", "/c", "echo %" + variable + "%", timeout=60)
    folder = out.strip()
    assert code == 0 and folder.startswith("C:\\"), out
    return folder


def remove(path):
    """A file or a folder, gone."""
    if os.path.isfile(path):
        os.remove(path)
    shutil.rmtree(path, ignore_errors=True)


class ProfileTest(unittest.TestCase):
    """A test class with a site (`site`) and a scratch folder (`root`) that its setUpClass makes
    for the whole class, and the program's data in the Wine profile removed before and after
    each test (`clean_profile`)."""

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.site.reset()
        self.clean_profile()
        self.addCleanup(self.clean_profile)

    def clean_profile(self):
        raise NotImplementedError
