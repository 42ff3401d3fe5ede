"""Shared set-up of the desktop benchmarks: the real program under Xvfb, the test site on 443.

Environment: TARVEL_BIN (default build/test/tarvel), TARVEL_BUILD_DIR (default build/test).
"""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("TARVEL_BUILD_DIR", os.path.join(ROOT, "build", "test"))
os.environ.setdefault("TARVEL_BIN", os.path.join(os.environ["TARVEL_BUILD_DIR"], "tarvel"))
os.environ.setdefault("TARVEL_TEST_CA", os.path.join(os.environ["TARVEL_BUILD_DIR"], "testca", "ca.pem"))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from desktop_harness import Desktop, page, reports, wait_for  # noqa: E402,F401
from tarvel_site import Site  # noqa: E402,F401


def stats(values):
    v = sorted(values)
    return {"median": v[len(v) // 2], "min": v[0], "max": v[-1], "n": len(v)}


def load_average():
    """The 1, 5 and 15 minute load averages."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])
