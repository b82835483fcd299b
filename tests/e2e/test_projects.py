"""Projects through the API: import, list, open, archive, delete."""

import base64
import io
import json
import os
import struct
import unittest
import urllib.parse
import zipfile

from harness import ServiceTest, request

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


if __name__ == "__main__":
    unittest.main()
