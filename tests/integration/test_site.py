"""The test site itself: the handlers other tests lean on, and the port 443 lock."""
import gzip
import json
import os
import unittest

from tarvel_site import Site, header, LOCK_443_PATH


class SiteHandlers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site().start()

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()

    def setUp(self):
        self.site.reset()

    def test_static_etag_and_304(self):
        status, headers, body = self.site.get("/static/hello.txt")
        self.assertEqual((status, body), (200, b"hello from the test site\n"))
        etag = headers["etag"]
        for inm in (etag, '"other", ' + etag, "*"):
            status, headers, body = self.site.get("/static/hello.txt", headers={"If-None-Match": inm})
            self.assertEqual((status, headers["etag"], body), (304, etag, b""))
        self.assertEqual(self.site.get("/static/hello.txt", headers={"If-None-Match": '"x"'})[0], 200)
        self.assertEqual(self.site.get("/static/../server.py")[0], 404)

    def test_set_answers_and_log(self):
        self.site.set("/x?y=1", status=418, body=b"\x00tea", headers=[("ETag", '"e"'), ("X-A", "b")])
        status, headers, body = self.site.get("/x?y=1", headers={"X-Test": "1"})
        self.assertEqual((status, headers["x-a"], body), (418, "b", b"\x00tea"))
        self.assertEqual(self.site.get("/x?y=1", headers={"If-None-Match": '"e"'})[0], 304)
        log = self.site.log("/x?y=1")
        self.assertEqual(len(log), 2)
        self.assertEqual(header(log[0], "x-test"), "1")
        self.site.unset("/x?y=1")
        self.assertEqual(self.site.get("/x?y=1")[0], 404)

    def test_alias_answers_as_a_built_in_path(self):
        self.site.alias("/downloads/tarvel-setup.exe", "/bytes/1000?h=ETag:%22z%22")
        status, headers, body = self.site.get("/downloads/tarvel-setup.exe")
        self.assertEqual((status, headers["etag"], body), (200, '"z"', bytes(i % 251 for i in range(1000))))
        self.assertEqual(len(self.site.log("/downloads/tarvel-setup.exe")), 1)

    def test_generated_bodies(self):
        expect = bytes(i % 251 for i in range(70000))
        self.assertEqual(self.site.get("/bytes/70000")[2], expect)
        self.assertEqual(self.site.get("/bytes/70000?chunked=1")[2], expect)
        _, headers, body = self.site.get("/gzip/70000", headers={"Accept-Encoding": "gzip"})
        self.assertEqual(headers["content-encoding"], "gzip")
        self.assertEqual(gzip.decompress(body), expect)
        self.assertEqual(self.site.get("/gzip/70000")[2], expect)

    def test_redirects_and_echo(self):
        status, headers, _ = self.site.get("/redirect/2?to=/status/201")
        self.assertEqual((status, headers["location"]), (302, "/redirect/1?to=%2Fstatus%2F201"))
        status, headers, _ = self.site.get("/redirect/1?to=/echo&cross=1")
        self.assertEqual(headers["location"], self.site.other_url + "/echo")
        _, _, body = self.site.get("/echo", host="127.0.0.1", headers={"Authorization": "Bearer t"})
        doc = json.loads(body)
        self.assertIn(["Authorization", "Bearer t"], doc["headers"])


class Port443(unittest.TestCase):
    def test_second_instance_waits_for_the_lock(self):
        with Site(port=443) as first:
            self.assertEqual(first.url, "https://localhost")
            self.assertEqual(first.get("/status/204")[0], 204)
            with self.assertRaises(RuntimeError):
                Site(port=443, lock_timeout=1).start()
        self.assertTrue(os.path.exists(LOCK_443_PATH))


if __name__ == "__main__":
    unittest.main()
