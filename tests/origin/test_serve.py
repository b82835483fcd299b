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
import urllib.parse
import urllib.request
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SERVE = os.path.join(HERE, "..", "..", "tools", "origin", "serve.py")


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


# Straight to the loopback server, whatever proxy the environment names;
# a redirect is answered as it is.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}), NoRedirect())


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


class OfficialFirmwareTest(unittest.TestCase):
    """The official firmware download server under /files/."""

    def start(self, *args):
        self.origin = StandIn(*args)
        self.addCleanup(self.origin.stop)

    def files_json(self):
        status, body = self.origin.get("/files/files.json")
        self.assertEqual(status, 200)
        return json.loads(body)

    @staticmethod
    def entries(document):
        for resource in document["resouces"]:
            for child in resource["childrens"]:
                for version in child["versions"]:
                    for entry in version["files"]:
                        yield resource["name"], child["name"], entry

    def test_default_catalog_lists_images_whose_bytes_match_their_entries(self):
        self.start()
        listed = list(self.entries(self.files_json()))
        names = [entry[1] for _, _, entry in listed]
        for expected in ("Quelor-SoC_V1033_Vyx5303_103.soc", "Quelor-SoC_V1033_Vyx5303_101.soc",
                         "Quelor-SoC_V1035_Vyx5303_103.soc", "Quelor-SoC_V1033_Vyx5210_103.soc",
                         "Vyx6101_Factory_1.0.2_Quelor-SoC_V1021_Vyx6000W_114.soc",
                         "Quelor-SoC_V1020_Vyx6000W_114.soc"):
            self.assertIn(expected, names)
        for resource, child, entry in listed:
            self.assertEqual(child, "quelor_" + resource)
            path = entry[4]
            encoded = "/".join(urllib.parse.quote(part, safe="") for part in path.split("/"))
            status, body = self.origin.get("/files/" + encoded)
            self.assertEqual(status, 200, path)
            self.assertEqual(len(body), entry[3])
            self.assertEqual(hashlib.sha256(body).hexdigest(), entry[2])
        # Same bytes on every start; paths not listed are not served.
        status, again = self.origin.get("/files/Vyx5303/Quelor-SoC_V1033_Vyx5303_103.soc")
        self.assertEqual(hashlib.sha256(again).hexdigest(), listed[0][2][2])
        self.assertEqual(self.origin.get("/files/Vyx5303/../Vyx5303/x.soc")[0], 404)
        self.assertEqual(self.origin.get("/files/")[0], 404)

    def test_description_overrides_entry_fields(self):
        description = {"resources": [{"name": "Vyx5303", "children": [{"name": "quelor_Vyx5303", "versions": [
            {"files": [{"name": "a.soc", "size": 10, "path": "dir with space/a.soc",
                        "override": {"sha256": "ABC", "size": 1024.5, "variant": "x"}},
                       {"name": "b.soc", "size": 3, "override": {"path": "../b.soc", "name": "c.soc"}},
                       {"raw": {"not": "an array"}}]}]}]}]}
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(description, f)
        self.addCleanup(os.unlink, f.name)
        self.start("--firmware", f.name)
        entries = [entry for _, _, entry in self.entries(self.files_json())]
        self.assertEqual(entries[0], ["x", "a.soc", "ABC", 1024.5, "dir with space/a.soc"])
        self.assertEqual(entries[1][1], "c.soc")
        self.assertEqual(entries[1][4], "../b.soc")
        self.assertEqual(entries[2], {"not": "an array"})
        status, body = self.origin.get("/files/dir%20with%20space/a.soc")
        self.assertEqual((status, len(body)), (200, 10))

    def test_failure_switches(self):
        self.start()
        path = "Vyx5303/Quelor-SoC_V1035_Vyx5303_103.soc"
        _, stats = self.origin.control("/__stats")
        good = stats["images"][path]
        cases = [("files=302", "/files/files.json", 302, None),
                 ("files=404", "/files/files.json", 404, None),
                 ("files=500", "/files/files.json", 500, None),
                 ("files=oversize", "/files/files.json", 200, 4194305),
                 ("files=badjson", "/files/files.json", 200, None)]
        for switch, url, status, size in cases:
            with self.subTest(switch=switch):
                self.assertEqual(self.origin.control("/__control?" + switch)[0], 200)
                got, body = self.origin.get(url)
                self.assertEqual(got, status)
                if size is not None:
                    self.assertEqual(len(body), size)
        self.assertEqual(self.origin.get("/files/files.json")[1][:12], b'{"resouces":')
        query = "/__control?image=" + urllib.parse.quote(path, safe="") + "&imageMode="
        for mode, status, length, same_digest in [("longer", 200, good["size"] + 1, False),
                                                  ("shorter", 200, good["size"] - 1, False),
                                                  ("other", 200, good["size"], False),
                                                  ("404", 404, None, None), ("500", 500, None, None),
                                                  ("302", 302, 0, None), ("ok", 200, good["size"], True)]:
            with self.subTest(mode=mode):
                self.assertEqual(self.origin.control(query + mode)[0], 200)
                got, body = self.origin.get("/files/" + path)
                self.assertEqual(got, status)
                if length is not None:
                    self.assertEqual(len(body), length)
                if same_digest is not None:
                    self.assertEqual(hashlib.sha256(body).hexdigest() == good["sha256"], same_digest)
        self.assertEqual(self.origin.control("/__control?image=nope&imageMode=ok")[0], 400)
        self.assertEqual(self.origin.control(query + "sideways")[0], 400)
        _, stats = self.origin.control("/__stats")
        self.assertEqual(stats["counts"]["/files/" + path], 7)
