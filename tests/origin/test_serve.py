"""The hosted-origin stand-in, as a client sees it over HTTP."""

import hashlib
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SERVE = os.path.join(HERE, "..", "..", "tools", "origin", "serve.py")
# Straight to the loopback server, whatever proxy the environment names.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class StandIn:
    def __init__(self, *args):
        self.process = subprocess.Popen([sys.executable, "-B", SERVE, "--port", "0", *args],
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        if not line.startswith("READY "):
            self.process.kill()
            raise RuntimeError(f"stand-in did not start: {line!r}")
        self.origin = line.split(" ", 1)[1]

    def get(self, path):
        try:
            with OPENER.open(self.origin + path, timeout=10) as reply:
                return reply.status, reply.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()

    def control(self, path):
        status, body = self.get(path)
        return status, json.loads(body)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


class OriginTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.libs = os.path.join(self.tmp.name, "libs")
        os.makedirs(self.libs)
        self.write("json.lua", "return {}\n")
        self.write("util.lua", "-- 工具\nreturn 1\n")
        self.write("notes.txt", "not a module")
        self.origin = StandIn("--libs", self.libs)

    def tearDown(self):
        self.origin.stop()
        self.tmp.cleanup()

    def write(self, name, text, folder=None):
        with open(os.path.join(folder or self.libs, name), "w", encoding="utf-8") as f:
            f.write(text)

    def release(self):
        status, body = self.origin.get("/api/resources/default-libraries")
        self.assertEqual(status, 200)
        return json.loads(body)

    def test_release_document_matches_the_archive_built_from_the_folder(self):
        release = self.release()
        self.assertEqual(release["version"], "v2026.1.1.1")
        query = f"?version={release['version']}&sha256={release['sha256']}"
        for path in ("/downloads/quelor-default-libraries.zip" + query,
                     "/downloads/quelor-default-libraries.zip"):
            status, archive = self.origin.get(path)
            self.assertEqual(status, 200)
            self.assertEqual(len(archive), release["size"])
            self.assertEqual(hashlib.sha256(archive).hexdigest(), release["sha256"])
        names = zipfile.ZipFile(io.BytesIO(archive)).namelist()
        self.assertEqual(names, ["lib/", "lib/json.lua", "lib/util.lua"])
        # The same folder builds the same bytes.
        other = StandIn("--libs", self.libs)
        try:
            self.assertEqual(json.loads(other.get("/api/resources/default-libraries")[1]), release)
        finally:
            other.stop()

    def test_publishing_keeps_older_releases_downloadable(self):
        first = self.release()
        newer = os.path.join(self.tmp.name, "newer")
        os.makedirs(newer)
        self.write("json.lua", "return 2\n", newer)
        status, _ = self.origin.control(f"/__publish?version=v2026.1.1.2&libs={newer}")
        self.assertEqual(status, 200)
        second = self.release()
        self.assertEqual(second["version"], "v2026.1.1.2")
        self.assertNotEqual(second["sha256"], first["sha256"])
        status, archive = self.origin.get(
            f"/downloads/quelor-default-libraries.zip?version={first['version']}&sha256={first['sha256']}")
        self.assertEqual((status, hashlib.sha256(archive).hexdigest()), (200, first["sha256"]))
        status, _ = self.origin.get(
            f"/downloads/quelor-default-libraries.zip?version=v2026.9.9.9&sha256={first['sha256']}")
        self.assertEqual(status, 404)

    def test_failure_switches(self):
        release = self.release()
        query = f"?version={release['version']}&sha256={release['sha256']}"
        archive_path = "/downloads/quelor-default-libraries.zip"
        cases = [
            ("document=404", "/api/resources/default-libraries", 404, None),
            ("document=500", "/api/resources/default-libraries", 500, None),
            ("document=oversize", "/api/resources/default-libraries", 200, 8193),
            ("archive=500", archive_path + query, 500, None),
            ("archive=query404", archive_path + query, 404, None),
            ("archive=query404", archive_path, 200, release["size"]),
            ("archive=longer", archive_path + query, 200, release["size"] + 14),
            ("catalog=500", "/catalog/source-firmware.json", 500, None),
            ("catalog=oversize", "/catalog/source-firmware.json", 200, 131073),
        ]
        for switch, path, status, size in cases:
            with self.subTest(switch=switch, path=path):
                self.origin.control("/__control?document=ok&archive=ok&catalog=ok&" + switch)
                got, body = self.origin.get(path)
                self.assertEqual(got, status)
                if size is not None:
                    self.assertEqual(len(body), size)
        self.origin.control("/__control?document=ok&archive=corrupt")
        status, archive = self.origin.get(archive_path + query)
        self.assertEqual((status, len(archive)), (200, release["size"]))
        self.assertNotEqual(hashlib.sha256(archive).hexdigest(), release["sha256"])
        self.origin.control("/__control?document=badjson&catalog=badjson")
        for path in ("/api/resources/default-libraries", "/catalog/source-firmware.json"):
            with self.assertRaises(json.JSONDecodeError):
                json.loads(self.origin.get(path)[1])
        status, reply = self.origin.control("/__control?archive=bogus")
        self.assertEqual(status, 400)

    def test_catalog_is_valid_and_has_a_seventh_module(self):
        status, body = self.origin.get("/catalog/source-firmware.json")
        self.assertEqual(status, 200)
        catalog = json.loads(body)
        self.assertEqual(catalog["format"], "quelor-studio-source-firmware-v1")
        self.assertEqual(len(catalog["modules"]), 7)
        self.assertEqual(catalog["modules"][-1]["name"], "Vyx7001")

    def test_delay_and_counts(self):
        self.origin.control("/__control?delay=0.05")
        self.release()
        self.origin.get("/catalog/source-firmware.json")
        self.origin.get("/catalog/source-firmware.json")
        _, stats = self.origin.control("/__stats")
        self.assertEqual(stats["counts"], {"/api/resources/default-libraries": 1,
                                           "/catalog/source-firmware.json": 2})
        self.assertEqual(stats["delay"], 0.05)


if __name__ == "__main__":
    unittest.main()
