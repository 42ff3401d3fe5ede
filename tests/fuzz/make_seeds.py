#!/usr/bin/env python3
"""Seed corpora for the fuzz programs, made from the reference data already in the tree.

Usage: make_seeds.py OUT_DIR   (writes OUT_DIR/<target>/<n>; scripts/fuzz.sh calls it)
"""
import base64
import hashlib
import json
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIX = ROOT / "tests" / "fixtures"


def put(out, target, data):
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogatepass")
    d = out / target
    d.mkdir(parents=True, exist_ok=True)
    (d / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


def main():
    out = pathlib.Path(sys.argv[1])
    vectors = json.loads((FIX / "json" / "reference-vectors.json").read_text())["cases"]
    for case in vectors:
        data = base64.b64decode(case["input_base64"]) if "input_base64" in case else case["input"].encode()
        put(out, "json", data)
        if case["mode"].split("-")[0] in ("meta", "install", "installed", "downloads"):
            put(out, "records", data)

    urls = [c for c in json.loads((FIX / "wpt" / "urltestdata.json").read_text()) if isinstance(c, dict)]
    for c in urls:
        put(out, "url", c["input"])
        if c.get("base"):
            put(out, "url", c["base"] + "\n" + c["input"])
        put(out, "text", c["input"])
    for a in ("https://tarvel.example/app", "https://sub.tarvel.example./x", "https://pay.tarvel.example/p",
              "http://tarvel.localhost/index.html", "tarvel://localhost/index.html", "mailto:a@b.example",
              "https://tarvel.example.evil.example/", "https://evil.example/?https://tarvel.example",
              "https://xn--tarvel-9ya.example/", "https://TARVEL.EXAMPLE%2e/", "https://tarvel%2Eexample/"):
        put(out, "url", a)

    for c in json.loads((FIX / "wpt" / "urlpatterntestdata.json").read_text()):
        pattern = c.get("pattern") or []
        if pattern and isinstance(pattern[0], str):
            inputs = c.get("inputs") or []
            if inputs and isinstance(inputs[0], str):
                put(out, "urlpattern", pattern[0] + "\n" + inputs[0])
            else:
                put(out, "urlpattern", pattern[0])

    for png in sorted((ROOT / "icons").glob("*.png")):
        if png.stat().st_size <= 8192:
            put(out, "icon", png.read_bytes())

    for page in ("<!doctype html><title>t</title>", "", "\u00e9\u0000\uffff" * 40):
        put(out, "asset", b"\x01" + page.encode())
        put(out, "asset", b"\x03" + page.encode())
        put(out, "text", page)


if __name__ == "__main__":
    main()
