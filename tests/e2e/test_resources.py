"""The resource cache through the running service: chunked uploads, status,
attach, the SD export and the start-up purge."""

import hashlib
import io
import json
import os
import time
import unittest
import zipfile

from harness import Service, ServiceTest, request, run_binary

MIB = 1024 * 1024
# Chunk sizes in the refusal and restart tests: small keeps them quick.
UNIT = 64 * 1024
JSON = {"Content-Type": "application/json"}


def error_of(reply):
    return json.loads(reply.body)["error"]


def project_zip(resources):
    """A plain project archive with main.lua and the given resources/ files."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("main.lua", "print('hi')\n")
        for path, data in resources.items():
            archive.writestr("resources/" + path, data)
    return buffer.getvalue()


class Client:
    """Same-origin requests to one service."""

    def __init__(self, service):
        self.port = service.port
        self.origin = {"Origin": f"http://127.0.0.1:{service.port}"}

    def op(self, name, body):
        return request(self.port, "POST", "/api/source-workspace/" + name,
                       {**self.origin, **JSON}, json.dumps(body).encode())

    def chunk(self, data, digest, size, offset, content_type="application/octet-stream", **extra):
        headers = {**self.origin, "Content-Type": content_type, "X-Studio-Sha256": digest,
                   "X-Studio-Size": str(size)}
        if offset is not None:
            headers["X-Studio-Offset"] = str(offset)
        headers.update(extra)
        return request(self.port, "POST", "/api/source-workspace/resources/chunk", headers, data)

    def status(self, digest, size):
        reply = self.op("resources/status", {"sha256": digest, "size": size})
        assert reply.status == 200, reply.body
        return json.loads(reply.body)["offset"]

    def upload(self, data, piece=4 * MIB, start=0):
        digest = hashlib.sha256(data).hexdigest()
        offset = start
        while offset < len(data):
            reply = self.chunk(data[offset:offset + piece], digest, len(data), offset)
            assert reply.status == 200, reply.body
            offset = json.loads(reply.body)["offset"]
        return digest

    def import_project(self, resources):
        reply = request(self.port, "POST", "/api/source-workspace/import",
                        {**self.origin, "Content-Type": "application/zip"}, project_zip(resources))
        assert reply.status == 200, reply.body
        return json.loads(reply.body)["id"]


class Upload(ServiceTest):
    def setUp(self):
        self.client = Client(self.service)
        self.cache = os.path.join(self.service.state, "source-workspaces", "source-assets")

    def test_large_resource_in_4_mib_chunks_is_verified_and_attached(self):
        data = os.urandom(64 * MIB)
        digest = hashlib.sha256(data).hexdigest()
        self.assertEqual(self.client.status(digest, len(data)), 0)
        offsets = []
        for offset in range(0, len(data), 4 * MIB):
            reply = self.client.chunk(data[offset:offset + 4 * MIB], digest, len(data), offset)
            self.assertEqual(reply.status, 200, reply.body)
            self.assertEqual(reply.header("content-type"), "application/json")
            offsets.append(json.loads(reply.body)["offset"])
        self.assertEqual(offsets, [4 * MIB * (i + 1) for i in range(16)])
        with open(os.path.join(self.cache, digest), "rb") as blob:
            self.assertEqual(hashlib.sha256(blob.read()).hexdigest(), digest)
        self.assertFalse(os.path.exists(os.path.join(self.cache, digest + ".part")))
        self.assertEqual(self.client.status(digest, len(data)), len(data))

        project = self.client.import_project({"sd/readme.txt": "x"})
        resources = {"resources/sd/big.bin": {"sha256": digest, "size": len(data)}}
        reply = self.client.op("resources/attach", {"id": project, "resources": resources})
        self.assertEqual((reply.status, reply.body), (200, b'{"ok":true}'))
        manifest = os.path.join(self.service.state, "source-workspaces", project, "resources.json")
        with open(manifest, "rb") as f:
            self.assertEqual(json.loads(f.read()), resources)

    def test_refused_chunks_keep_no_corrupt_blob(self):
        data = os.urandom(3 * UNIT + 5)
        digest = hashlib.sha256(data).hexdigest()
        size = len(data)
        first = self.client.chunk(data[:UNIT], digest, size, 0)
        self.assertEqual(json.loads(first.body), {"offset": UNIT})
        cases = [
            ("wrong offset", data[UNIT:2 * UNIT], digest, size, 2 * UNIT, "资源分块位置无效，请重试。"),
            ("repeated chunk", data[:UNIT], digest, size, 0, "资源分块位置无效，请重试。"),
            ("no offset", data[UNIT:2 * UNIT], digest, size, None, "资源分块位置无效，请重试。"),
            ("past the size", data[UNIT:] + b"x", digest, size, UNIT, "资源分块位置无效，请重试。"),
            ("upper-case digest", data[UNIT:2 * UNIT], digest.upper(), size, UNIT, "资源摘要无效。"),
            ("no size", data[UNIT:2 * UNIT], digest, "", UNIT, "资源大小无效。"),
            ("size over 1 GiB", data[UNIT:2 * UNIT], digest, 1024 * MIB + 1, UNIT, "资源大小无效。"),
        ]
        for what, body, sent_digest, sent_size, offset, message in cases:
            with self.subTest(what):
                reply = self.client.chunk(body, sent_digest, sent_size, offset)
                self.assertEqual((reply.status, error_of(reply)), (400, message))
                self.assertEqual(self.client.status(digest, size), UNIT)

        # A corrupted byte in the middle is found once the upload completes.
        corrupt = bytearray(data)
        corrupt[2 * UNIT] ^= 0xFF
        self.assertEqual(self.client.chunk(bytes(corrupt[UNIT:2 * UNIT + 100]), digest, size, UNIT).status, 200)
        reply = self.client.chunk(bytes(corrupt[2 * UNIT + 100:]), digest, size, 2 * UNIT + 100)
        self.assertEqual((reply.status, error_of(reply)), (400, "资源校验失败，请重新下载。"))
        self.assertEqual(os.listdir(self.cache).count(digest), 0)
        self.assertEqual(self.client.status(digest, size), 0)

        # Content that belongs to another digest is refused the same way.
        other = os.urandom(1000)
        reply = self.client.chunk(other, digest, len(other), 0)
        self.assertEqual((reply.status, error_of(reply)), (400, "资源校验失败，请重新下载。"))
        self.assertNotIn(digest, os.listdir(self.cache))

    def test_chunk_limit_is_4_mib(self):
        at_limit = os.urandom(4 * MIB)
        digest = hashlib.sha256(at_limit + b"tail").hexdigest()
        reply = self.client.chunk(at_limit, digest, len(at_limit) + 4, 0)
        self.assertEqual((reply.status, json.loads(reply.body)), (200, {"offset": 4 * MIB}))
        reply = self.client.chunk(at_limit + b"x", digest, len(at_limit) + 5, 4 * MIB)
        self.assertEqual((reply.status, error_of(reply)), (413, "资源分块超过 4 MiB。"))
        self.assertEqual(self.client.status(digest, len(at_limit) + 4), 4 * MIB)

    def test_other_content_types_are_json_requests(self):
        data = b"abc"
        digest = hashlib.sha256(data).hexdigest()
        for content_type in ("application/octet-stream; charset=binary", "Application/Octet-Stream"):
            with self.subTest(content_type):
                reply = self.client.chunk(data, digest, 3, 0, content_type=content_type)
                self.assertEqual((reply.status, error_of(reply)), (400, "需要 JSON 请求。"))
        # A JSON post on the chunk path is no operation of the dispatcher.
        reply = self.client.op("resources/chunk", {})
        self.assertEqual((reply.status, error_of(reply)), (400, "接口不存在。"))
        # Writes need the own origin.
        reply = request(self.service.port, "POST", "/api/source-workspace/resources/chunk",
                        {"Content-Type": "application/octet-stream", "X-Studio-Sha256": digest,
                         "X-Studio-Size": "3", "X-Studio-Offset": "0"}, data)
        self.assertEqual((reply.status, error_of(reply)), (403, "请从本机源码工作区操作。"))

    def test_status_arguments(self):
        digest = hashlib.sha256(b"status").hexdigest()
        cases = [
            ({"sha256": digest, "size": 6}, 200, {"offset": 0}),
            ({"sha256": digest, "size": 6.0}, 400, "资源大小无效。"),
            ({"sha256": digest, "size": -6}, 400, "资源大小无效。"),
            ({"sha256": digest}, 400, "资源大小无效。"),
            ({"sha256": 1, "size": 6}, 400, "资源摘要无效。"),
            ({"size": 6}, 400, "资源摘要无效。"),
        ]
        for body, status, expected in cases:
            with self.subTest(body=body):
                reply = self.client.op("resources/status", body)
                self.assertEqual(reply.status, status)
                got = json.loads(reply.body) if status == 200 else error_of(reply)
                self.assertEqual(got, expected)

    def test_attach_refusals(self):
        project = self.client.import_project({"sd/a.txt": "a"})
        digest = hashlib.sha256(b"never uploaded").hexdigest()
        cases = [
            ({"id": project, "resources": []}, "资源清单格式无效。"),
            ({"id": project, "resources": {"resources/img/a.png": {"sha256": digest, "size": 14}}},
             "资源路径无效。"),
            ({"id": project, "resources": {"resources/sd/a.png": {"sha256": digest, "size": 14}}},
             "模拟器资源尚未准备完成。"),
            ({"id": "x", "resources": {}}, "项目编号无效。"),
        ]
        for body, message in cases:
            with self.subTest(body=body):
                reply = self.client.op("resources/attach", body)
                self.assertEqual((reply.status, error_of(reply)), (400, message))
        manifest = os.path.join(self.service.state, "source-workspaces", project, "resources.json")
        self.assertFalse(os.path.exists(manifest))
        reply = self.client.op("resources/attach", {"id": project, "resources": {}})
        self.assertEqual(reply.status, 200)
        with open(manifest, "rb") as f:
            self.assertEqual(f.read(), b"{}")


class ExportSd(ServiceTest):
    def test_export_matches_the_projects_resources_and_is_deterministic(self):
        client = Client(self.service)
        logo = os.urandom(5000)
        font = b"FONT" * 100
        project = client.import_project({
            "sd/img/logo.png": logo,
            "little_flash/studio_assets/fonts/f.bin": font,
        })
        reply = client.op("resources/export-sd", {"id": project})
        self.assertEqual(reply.status, 200, reply.body)
        self.assertEqual(reply.header("content-type"), "application/zip")
        self.assertEqual(reply.header("cache-control"), "no-store")
        self.assertEqual(reply.header("x-content-type-options"), "nosniff")
        with zipfile.ZipFile(io.BytesIO(reply.body)) as archive:
            names = archive.namelist()
            self.assertEqual(names, ["studio_update/files/fonts/f.bin", "img/logo.png",
                                     "studio_update/manifest.json"])
            self.assertEqual(archive.read("img/logo.png"), logo)
            self.assertEqual(archive.read("studio_update/files/fonts/f.bin"), font)
            for info in archive.infolist():
                self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0))
                self.assertEqual(info.external_attr, 0)
            manifest = archive.read("studio_update/manifest.json")
        digest = hashlib.sha256(font).hexdigest()
        revision = hashlib.sha256(b"fonts/f.bin\0" + digest.encode()).hexdigest()
        self.assertEqual(manifest, json.dumps(
            {"files": [{"path": "fonts/f.bin", "sha256": digest, "size": len(font)}],
             "format": "studio-sd-update-v1", "revision": revision}, separators=(",", ":")).encode())
        self.assertEqual(client.op("resources/export-sd", {"id": project}).body, reply.body)

    def test_export_refusals(self):
        client = Client(self.service)
        no_resources = client.import_project({})
        reply = client.op("resources/export-sd", {"id": no_resources})
        self.assertEqual((reply.status, error_of(reply)), (400, "当前项目没有 SD 卡或外挂 Flash 资源。"))
        reply = client.op("resources/export-sd", {"id": "0" * 32})
        self.assertEqual(reply.status, 400)
        self.assertTrue(error_of(reply).startswith("找不到此源码项目。"))


def age(path, seconds):
    then = time.time() - seconds
    os.utime(path, (then, then))


class Restart(unittest.TestCase):
    def test_upload_resumes_and_purge_keeps_referenced_blobs(self):
        first = Service().__enter__()
        try:
            client = Client(first)
            cache = os.path.join(first.state, "source-workspaces", "source-assets")
            # A referenced blob, an unreferenced one and an upload in progress.
            kept_data = os.urandom(1000)
            kept = client.upload(kept_data)
            project = client.import_project({"sd/a.txt": "a"})
            reply = client.op("resources/attach", {
                "id": project, "resources": {"resources/sd/k.bin": {"sha256": kept, "size": 1000}}})
            self.assertEqual(reply.status, 200)
            dropped = client.upload(os.urandom(500))
            data = os.urandom(3 * UNIT)
            digest = hashlib.sha256(data).hexdigest()
            self.assertEqual(client.chunk(data[:UNIT], digest, len(data), 0).status, 200)

            # A second start that cannot take the port must not purge.
            for name in (kept, dropped):
                age(os.path.join(cache, name), 8 * 86400)
            status, _, err = run_binary(["--port", str(first.port), "--device-port", "0",
                                         "--tls-port", "0", "--state-dir", first.state],
                                        env=first.env)
            self.assertEqual(status, 1, err)
            self.assertIn(f"无法监听本机端口 {first.port}", err)
            self.assertTrue(os.path.exists(os.path.join(cache, dropped)))
            first.stop()

            second = Service()
            second.args[second.args.index("--state-dir") + 1] = first.state
            with second:
                # The port is bound before the purge runs; answers come after it.
                self.assertEqual(request(second.port, "GET", "/api/health").status, 200)
                self.assertEqual(sorted(os.listdir(cache)), sorted([kept, digest + ".part"]))
                client = Client(second)
                offset = client.status(digest, len(data))
                self.assertEqual(offset, UNIT)
                client.upload(data, start=offset)
                self.assertEqual(client.status(digest, len(data)), len(data))
                self.assertEqual(client.status(kept, 1000), 1000)
                code, _, err = second.stop()
                self.assertNotIn("资源缓存清理失败", err)
        finally:
            first.__exit__(None, None, None)

    def test_unreadable_manifest_is_reported_and_start_up_continues(self):
        service = Service()
        root = os.path.join(service.state, "source-workspaces")
        os.makedirs(os.path.join(root, "source-assets"))
        os.makedirs(os.path.join(root, "broken"))
        with open(os.path.join(root, "broken", "resources.json"), "w") as f:
            f.write("{not json")
        old = os.path.join(root, "source-assets", "f" * 64)
        with open(old, "wb") as f:
            f.write(b"x")
        age(old, 30 * 86400)
        with service:
            reply = request(service.port, "GET", "/api/health")
            self.assertEqual(reply.status, 200)
            self.assertTrue(os.path.exists(old))
            code, _, err = service.stop()
        self.assertEqual(code, 0)
        self.assertIn("资源缓存清理失败：", err)


if __name__ == "__main__":
    unittest.main()
