"""Projects through the API: import, list, open, archive, delete."""

import base64
import io
import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import urllib.parse
import zipfile
import zlib

from harness import Service, ServiceTest, request, temp_dir, wait_for

HOSTED = "https://studio.quelor.example"


def make_zip(files):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files.items():
            archive.writestr(name, data)
    return buffer.getvalue()


def many_records_zip(count):
    """One stored main.lua and a central directory of `count` records that
    all point at it: small on the wire, huge once a reader loads it."""
    name = b"main.lua"
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, 0, 0, 0, len(name), 0) + name
    record = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0, 0, 0, 0,
                         len(name), 0, 0, 0, 0, 0, 0) + name
    central = record * count
    zip64 = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(central), len(local))
    locator = struct.pack("<IIQI", 0x07064B50, 0, len(local) + len(central), 1)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, len(central), len(local), 0)
    return local + central + zip64 + locator + end


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


class Projects(ServiceTest):
    def own(self):
        return {"Origin": f"http://127.0.0.1:{self.service.port}"}

    def call(self, operation, body):
        reply = request(self.service.port, "POST", f"/api/source-workspace/{operation}",
                        {**self.own(), "Content-Type": "application/json"}, json.dumps(body).encode())
        return reply

    def import_zip(self, data, name=None, board=None):
        headers = {**self.own(), "Content-Type": "application/zip"}
        if name is not None:
            headers["X-Studio-Project-Name"] = name
        if board is not None:
            headers["X-Studio-Project-Board"] = board
        return request(self.service.port, "POST", "/api/source-workspace/import", headers, data)

    def test_zip_round_trip_list_open_archive_delete(self):
        data = make_zip({"main.lua": "print('hello')\n", "lib/util.lua": "return {}\n"})
        name = urllib.parse.quote("演示 工程.ZIP")
        first = self.import_zip(data, name=name, board="air101")
        self.assertEqual(first.status, 200, first.body)
        record = json.loads(first.body)
        self.assertEqual(record["name"], "演示 工程.ZIP")
        self.assertEqual(len(record["id"]), 32)
        again = json.loads(self.import_zip(data, name=name).body)
        self.assertEqual(again["id"], record["id"])

        listed = json.loads(self.call("list", {}).body)
        self.assertIn(record["id"], [p["id"] for p in listed])
        opened = json.loads(self.call("open", {"id": record["id"]}).body)
        self.assertEqual(opened["entry"], "main.lua")
        self.assertIsInstance(opened["updated"], int)

        archive = self.call("archive", {"id": record["id"]})
        self.assertEqual(archive.status, 200)
        self.assertEqual(archive.body, data)
        self.assertEqual(archive.header("content-type"), "application/zip")
        self.assertEqual(archive.header("cache-control"), "no-store")
        self.assertEqual(archive.header("x-content-type-options"), "nosniff")

        summaries = request(self.service.port, "GET", "/api/source-workspace/projects", {"Origin": HOSTED})
        self.assertEqual(summaries.status, 200)
        self.assertEqual(summaries.header("access-control-allow-origin"), HOSTED)
        summary = next(p for p in json.loads(summaries.body) if p["id"] == record["id"])
        self.assertEqual(sorted(summary), ["id", "name", "updated"])

        deleted = self.call("delete", {"id": record["id"]})
        self.assertEqual(json.loads(deleted.body), {"ok": True})
        root = os.path.join(self.service.state, "source-workspaces")
        self.assertFalse(os.path.exists(os.path.join(root, record["id"])))
        self.assertEqual([e for e in os.listdir(root) if e.startswith(("delete-", ".tmp"))], [])
        gone = self.call("open", {"id": record["id"]})
        self.assertEqual(gone.status, 400)

    def test_name_without_zip_extension_gets_the_default_name(self):
        data = make_zip({"main.lua": "print(1)\n"})
        record = json.loads(self.import_zip(data, name="project").body)
        self.assertEqual(record["name"], "Quelor 工程.zip")

    def test_single_lua_file_imports_through_json(self):
        body = {"data": base64.b64encode(b"print('one file')\n").decode(), "name": "solo.lua"}
        reply = self.call("import", body)
        self.assertEqual(reply.status, 200, reply.body)
        record = json.loads(reply.body)
        self.assertEqual(record["entry"], "main.lua")

    def test_bad_uploads_are_refused_and_store_nothing(self):
        root = os.path.join(self.service.state, "source-workspaces")

        def projects():
            return sorted(e for e in os.listdir(root) if os.path.isdir(os.path.join(root, e)))
        before = projects()
        cases = [
            self.import_zip(b"not a zip at all"),
            self.import_zip(make_zip({"../evil.lua": "x"})),
            self.call("import", {"data": "QR==", "name": "x.zip"}),
            request(self.service.port, "POST", "/api/source-workspace/import",
                    {**self.own(), "Content-Type": "application/zipx"}, b"PK"),
        ]
        for reply in cases:
            with self.subTest(body=reply.body):
                self.assertEqual(reply.status, 400)
                self.assertTrue(json.loads(reply.body)["error"])
        self.assertEqual(projects(), before)

    def test_huge_central_directory_is_refused_before_it_is_read(self):
        data = many_records_zip(1_200_000)
        self.assertGreater(len(data), 60_000_000)
        before = peak_memory_kib(self.service.proc.pid)
        reply = self.import_zip(data)
        self.assertEqual((reply.status, json.loads(reply.body)), (400, {"error": "工程 ZIP 文件过多。"}))
        # Loading the directory costs hundreds of MiB; the body alone is 61 MB.
        grown = peak_memory_kib(self.service.proc.pid) - before
        self.assertLess(grown, 200 * 1024, "peak resident memory grew by %d KiB" % grown)

    def test_zip_over_the_limit_is_413(self):
        headers = {**self.own(), "Content-Type": "application/zip",
                   "Content-Length": str(64 * 1024 * 1024 + 1)}
        import socket
        with socket.create_connection(("127.0.0.1", self.service.port)) as sock:
            head = [f"POST /api/source-workspace/import HTTP/1.1", f"Host: 127.0.0.1:{self.service.port}"]
            head += [f"{k}: {v}" for k, v in headers.items()]
            sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode())
            from harness import read_reply
            reply = read_reply(sock)
        self.assertEqual(reply.status, 413)
        self.assertEqual(json.loads(reply.body)["error"], "工程 ZIP 不能超过 64 MiB。")

    def test_unknown_operations(self):
        for path in ("/api/source-workspace/unknown", "/api/mcp/other", "/api/source-workspace/wdx/reset",
                     "/api/other"):
            with self.subTest(path=path):
                reply = request(self.service.port, "POST", path,
                                {**self.own(), "Content-Type": "application/json"}, b"{}")
                self.assertEqual((reply.status, json.loads(reply.body)), (400, {"error": "接口不存在。"}))


# Prints the size and CRC-32 of each file it is given, read whole through
# its device path.
WHOLE_LUA = """PROJECT = "inside"
VERSION = "1.0.0"
local sys = require("sys")
local crcs = {}
for i = 0, 255 do
  local c = i
  for _ = 1, 8 do c = (c & 1 == 1) and (0xEDB88320 ~ (c >> 1)) or (c >> 1) end
  crcs[i] = c
end
for _, path in ipairs({%s}) do
  local f = assert(io.open(path, "rb"))
  local data = f:read("a")
  f:close()
  local c = 0xFFFFFFFF
  for i = 1, #data do c = crcs[(c ~ data:byte(i)) & 0xFF] ~ (c >> 8) end
  print(string.format("whole %%s %%d %%08x", path, #data, c ~ 0xFFFFFFFF))
end
sys.run()
"""


def small_archive(seed):
    """A small deflated archive, as a project may keep among its resources."""
    return make_zip({"readme.txt": f"archive {seed}\n" * 20, f"data/{seed}.bin": bytes(range(seed, seed + 200))})


class ArchivesInside(unittest.TestCase):
    """Projects that carry archives, stored as `zip` stores them: they
    import, and a preview reads each inner archive whole from /sd/."""

    @classmethod
    def setUpClass(cls):
        from test_preview import CLI
        lab = tempfile.mkdtemp(prefix="qs-e2e-inside-lab-")
        cls.addClassCleanup(shutil.rmtree, lab, True)
        with open(os.path.join(lab, "lab.json"), "w") as f:
            f.write("{}")
        cls.service = Service(env={"QUELOR_STUDIO_CLI": CLI, "QUELOR_LAB": lab}).__enter__()
        cls.addClassCleanup(cls.service.__exit__, None, None, None)

    def call(self, operation, body, content_type="application/json"):
        port = self.service.port
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        return request(port, "POST", "/api/source-workspace/" + operation,
                       {"Origin": f"http://127.0.0.1:{port}", "Content-Type": content_type}, data)

    def files(self, inner):
        """main.lua reading each of `inner` (name under resources/sd/ -> bytes)."""
        paths = ", ".join(f'"/sd/{name}"' for name in inner)
        return {"main.lua": (WHOLE_LUA % paths).encode(),
                **{f"resources/sd/{name}": data for name, data in inner.items()}}

    def info_zip(self, files):
        """`zip -r` of a folder holding `files`: it stores .zip members."""
        folder = temp_dir(self, "qs-e2e-inside-")
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(folder, "project", name)), exist_ok=True)
            with open(os.path.join(folder, "project", name), "wb") as f:
                f.write(data)
        subprocess.run(["zip", "-q", "-r", "../project.zip", "."], cwd=os.path.join(folder, "project"), check=True)
        with open(os.path.join(folder, "project.zip"), "rb") as f:
            return f.read()

    @staticmethod
    def python_zip(files, compression):
        """Python's zipfile, storing .zip members as `zip` does."""
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w") as z:
            for name, data in files.items():
                z.writestr(name, data, zipfile.ZIP_STORED if name.endswith(".zip") else compression)
        return out.getvalue()

    def assert_read_whole(self, data, inner):
        reply = self.call("import", data, "application/zip")
        self.assertEqual(reply.status, 200, reply.body.decode())
        project = json.loads(reply.body)["id"]
        reply = self.call("start", {"id": project})
        self.assertEqual(reply.status, 200, reply.body.decode())
        seen = {}

        def ended():
            reply = self.call("status", {"id": project, "screenshot": False})
            self.assertEqual(reply.status, 200, reply.body)
            seen.update(json.loads(reply.body))
            return seen["phase"] in ("failed", "finished", "stopped")
        wait_for(ended, timeout=300, what="the preview's end")
        self.assertEqual(seen["phase"], "finished", seen["logs"][-5:])
        printed = [line.split(" I/user.print ", 1)[1] for line in seen["logs"] if " I/user.print whole" in line]
        expected = [f"whole /sd/{name} {len(body)} {zlib.crc32(body):08x}" for name, body in inner.items()]
        self.assertEqual(printed, expected, seen["logs"][-10:])

    def test_archives_inside_import_and_reach_the_run_whole(self):
        five = {f"s{i}.zip": small_archive(i) for i in range(5)}
        thousands = io.BytesIO()
        with zipfile.ZipFile(thousands, "w", zipfile.ZIP_DEFLATED) as z:
            for i in range(2000):
                z.writestr(f"cells/{i:04d}.txt", f"cell {i}\n")
        big = {"cells.zip": thousands.getvalue()}
        many = self.files(big)
        many.update({f"lib/m{i:02d}.lua": f"return {i}\n".encode() for i in range(60)})
        # The archive last, so that its end record is in the project's tail.
        many["resources/sd/cells.zip"] = many.pop("resources/sd/cells.zip")
        self.assertEqual(len(many), 62)
        cases = [
            ("zip -r, five small archives", self.info_zip(self.files(five)), five),
            ("Python, stored", self.python_zip(self.files(five), zipfile.ZIP_STORED), five),
            ("61 files and an archive of 2,000 entries", self.python_zip(many, zipfile.ZIP_DEFLATED), big),
        ]
        for what, data, inner in cases:
            with self.subTest(what):
                with zipfile.ZipFile(io.BytesIO(data)) as z:
                    kinds = {i.filename: i.compress_type for i in z.infolist()}
                self.assertTrue(all(kinds[f"resources/sd/{name}"] == zipfile.ZIP_STORED for name in inner), kinds)
                self.assertEqual(data[-65_557:].count(b"PK\x05\x06"), len(inner) + 1)
                self.assert_read_whole(data, inner)


if __name__ == "__main__":
    unittest.main()
