"""The twelve page commands, each with what it answers byte for byte when the main window on
SITE calls it in a fresh profile whose site feed offers nothing newer (FEED), in this order.
One table for every desktop backend's tests: a row is
(tag, command, arguments, headers, status, content type, body).
Arguments are a JSON value (sent as application/json) or bytes (sent raw)."""
import hashlib
import json
from urllib.parse import quote

CURRENT = "26.11.22.08"
JSON, BYTES, TEXT = "application/json", "application/octet-stream", "text/plain; charset=utf-8"
ACL_REFUSAL = "Command {} not allowed by ACL"


def feed(version, file="tarvel-setup.exe", body=b"x"):
    return json.dumps({"version": version, "files": [
        {"file": file, "sha256": hashlib.sha256(body).hexdigest(), "bytes": len(body)}]}).encode()


FEED = feed("26.11.2208")  # the running version itself


def _meta(url):
    return quote(json.dumps({"url": url}, separators=(",", ":")), safe="")


_ABSENT = "a" * 64

CASES = [
    ("info", "mw_cache_info", {}, [], 200, JSON, b'{"bytes":0,"files":0,"max":4294967296}'),
    ("put", "mw_cache_put", b"abc", [("X-TQ-Meta", _meta("/lib/mw/x"))], 200, JSON, b"null"),
    ("put-no-meta", "mw_cache_put", b"abc", [], 400, TEXT, b"no meta"),
    ("info-after-put", "mw_cache_info", {"ignored": 1}, [], 200, JSON, b'{"bytes":3,"files":1,"max":4294967296}'),
    ("missing", "mw_cache_missing", {"hashes": [hashlib.sha256(b"abc").hexdigest(), _ABSENT, "nothex"]}, [],
     200, JSON, ('["%s"]' % _ABSENT).encode()),
    ("get-miss", "mw_cache_get", {"url": "/lib/mw/other.js"}, [], 200, BYTES, b""),
    ("get-bad-args", "mw_cache_get", {"url": 5}, [], 400, TEXT,
     b"invalid args `url` for command `mw_cache_get`: invalid type: integer `5`, expected a string"),
    ("note", "mw_cache_note", {"notes": []}, [], 200, JSON, b"null"),
    ("clear", "mw_cache_clear", {}, [], 200, JSON, b"null"),
    ("info-after-clear", "mw_cache_info", {}, [], 200, JSON, b'{"bytes":0,"files":0,"max":4294967296}'),
    ("installed", "installed_modules", {}, [], 200, JSON, b"[]"),
    ("uninstall-absent", "uninstall_module", {"id": "not.here"}, [], 200, JSON, b'{"ok":true}'),
    ("open-absent", "open_module", {"id": "zz"}, [], 400, TEXT, b"zz is not installed"),
    ("install-bad", "install_module", {"module": {"name": "a"}}, [], 400, TEXT,
     b"invalid args `module` for command `install_module`: missing field `id`"),
    ("check", "app_update_check", {}, [], 200, JSON, ('{"available":false,"current":"%s"}' % CURRENT).encode()),
    ("update-install", "app_update_install", {}, [], 400, TEXT, b"This is the newest version already."),
]
