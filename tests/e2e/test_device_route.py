"""The device-helper API of a running service at header level: the checks in
their order, the CORS headers, the per-origin tokens, the body limits of each
listener and the capabilities document."""

import importlib.machinery
import importlib.util
import json
import os
import shutil
import socket
import ssl
import tempfile
import unittest
import uuid

from harness import Service, request, wait_for

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLI = os.path.join(ROOT, "tools", "lab", "quelor-cli")
LAB = os.path.join(ROOT, "tools", "lab", "lab")
HOSTED = "https://studio.quelor.example"
PAGE = "http://127.0.0.1:19066"
MIB = 1024 * 1024
NOT_FROM_STUDIO = "请从 Quelor Studio 发起设备操作。"
NOT_JSON = "设备接口需要 JSON 请求。"
RECONNECT = "请从 Quelor Studio 重新连接设备助手。"
CORS = {
    "access-control-allow-private-network": "true",
    "access-control-allow-methods": "POST, OPTIONS",
    "access-control-allow-headers": "Content-Type, Authorization",
    "cache-control": "no-store",
    "vary": "Origin",
}


def error_of(reply):
    return json.loads(reply.body)["error"]


def tool_only_lab():
    """A lab directory with no device, its tool resources (installed firmware
    and manifest) and a copy of the stand-in tool that tests may remove."""
    lab = tempfile.mkdtemp(prefix="qs-device-route-")
    with open(os.path.join(lab, "lab.json"), "w") as f:
        json.dump({"devices": []}, f)
    loader = importlib.machinery.SourceFileLoader("lab_launcher", LAB)
    launcher = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(launcher)
    launcher.write_resources(lab)
    shutil.copy(CLI, os.path.join(lab, "quelor-cli"))
    return lab


class DeviceApi(unittest.TestCase):
    """One service with the stand-in tool and its resources for the class."""

    @classmethod
    def setUpClass(cls):
        cls.lab = tool_only_lab()
        cls.tool = os.path.join(cls.lab, "quelor-cli")
        cls.manifest = os.path.join(cls.lab, "resources", "_local", "flash-resources", "manifest.json")
        cls.service = Service("--resources", os.path.join(cls.lab, "resources"),
                              env={"QUELOR_LAB": cls.lab, "QUELOR_STUDIO_CLI": cls.tool}).__enter__()
        tls_dir = os.path.join(cls.service.state, "tls")
        wait_for(lambda: os.path.exists(os.path.join(tls_dir, "local.cer")), what="certificate")

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)
        shutil.rmtree(cls.lab, ignore_errors=True)

    def call(self, operation, body=b"{}", headers=None, method="POST", port=None, host=None, tls=False,
             path=None):
        """One request to /api/flash/<operation>; `headers` replace the
        defaults (an allowed Origin and a JSON content type), None drops one."""
        port = port or (self.service.tls_port if tls else self.service.device_port)
        merged = {"Origin": PAGE, "Content-Type": "application/json"}
        merged.update(headers or {})
        merged = {name: value for name, value in merged.items() if value is not None}
        host = host or f"127.0.0.1:{port}"
        path = path or "/api/flash/" + operation
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        if not tls:
            return request(port, method, path, merged, body, host=host)
        context = ssl._create_unverified_context()
        with socket.create_connection(("127.0.0.1", port), timeout=60) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as sock:
                return request(port, method, path, merged, body, host=host, sock=sock)

    def token(self, origin=PAGE, **kwargs):
        reply = self.call("capabilities", headers={"Origin": origin}, **kwargs)
        self.assertEqual(reply.status, 200, reply.body)
        return json.loads(reply.body)["authToken"]

    def bearer(self, origin=PAGE, **kwargs):
        return {"Origin": origin, "Authorization": "Bearer " + self.token(origin, **kwargs)}

    def assert_cors(self, reply, origin=PAGE):
        self.assertEqual(reply.header("access-control-allow-origin"), origin)
        for name, value in CORS.items():
            self.assertEqual(reply.headers.get(name), [value], name)

    def assert_refused(self, reply):
        self.assertEqual(reply.status, 403, reply.body)
        self.assertEqual(error_of(reply), NOT_FROM_STUDIO)
        for name in ("access-control-allow-origin", *CORS):
            self.assertIsNone(reply.header(name), name)


class RouteChecks(DeviceApi):
    def test_host_origin_and_fetch_metadata_refuse_without_cors(self):
        s = self.service
        tls_origin = f"https://localhost:{s.tls_port}"
        preflight = {"Access-Control-Request-Method": "POST"}
        refused = [
            ("no Origin", dict(headers={"Origin": None})),
            ("localhost form of 19066", dict(headers={"Origin": "http://localhost:19066"})),
            ("hosted origin with a slash", dict(headers={"Origin": HOSTED + "/"})),
            ("main port in the Host", dict(host=f"127.0.0.1:{s.port}")),
            ("main port in the Host, sent to the main port", dict(port=s.port, host=f"localhost:{s.port}")),
            ("HTTPS origin over plain HTTP", dict(headers={"Origin": tls_origin})),
            ("device port in the Host over HTTPS", dict(tls=True, host=f"127.0.0.1:{s.device_port}")),
            ("navigation", dict(headers={"Sec-Fetch-Mode": "navigate"})),
            ("document", dict(headers={"Sec-Fetch-Dest": "document"})),
            ("no-cors", dict(headers={"Sec-Fetch-Mode": "no-cors"})),
            ("unknown operation, bad Host", dict(path="/api/flash/nope", host="evil.example")),
        ]
        for name, kwargs in refused:
            for method, extra in (("POST", {}), ("OPTIONS", preflight)):
                with self.subTest(name, method=method):
                    args = dict(kwargs)
                    args["headers"] = {**extra, **args.get("headers", {})}
                    self.assert_refused(self.call("ports", method=method, **args))
        passed = [
            ("the page origin", {}),
            ("hosted origin", dict(headers={"Origin": HOSTED})),
            ("main-port origin", dict(headers={"Origin": f"http://localhost:{s.port}"})),
            ("localhost Host", dict(host=f"localhost:{s.device_port}")),
            ("HTTPS origin over HTTPS", dict(tls=True, headers={"Origin": tls_origin})),
            ("the page over HTTPS", dict(tls=True, host=f"localhost:{s.tls_port}")),
            ("cors fetch", dict(headers={"Sec-Fetch-Mode": "cors", "Sec-Fetch-Dest": "empty"})),
            ("same-origin fetch", dict(headers={"Sec-Fetch-Mode": "same-origin"})),
            ("non-printable metadata counts as absent", dict(headers={"Sec-Fetch-Mode": "navigate\xe9"})),
        ]
        for name, kwargs in passed:
            with self.subTest(name):
                args = dict(kwargs)
                args["headers"] = {**preflight, **args.get("headers", {})}
                reply = self.call("ports", method="OPTIONS", **args)
                self.assertEqual(reply.status, 204, reply.body)
                self.assert_cors(reply, args["headers"].get("Origin", PAGE))

    def test_operation_and_method_answer_with_cors(self):
        cases = [
            ("OPTIONS", "ports", {"Access-Control-Request-Method": "POST"}, 204, None),
            ("OPTIONS", "ports", {"Access-Control-Request-Method": "GET"}, 405, "设备接口仅接受 POST。"),
            ("OPTIONS", "ports", {}, 405, "设备接口仅接受 POST。"),
            ("OPTIONS", "nope", {"Access-Control-Request-Method": "POST"}, 404, "设备接口不存在。"),
            ("OPTIONS", "", {"Access-Control-Request-Method": "POST"}, 404, "设备接口不存在。"),
            ("GET", "ports", {}, 400, NOT_JSON),
            ("PUT", "ports", {}, 400, NOT_JSON),
            ("POST", "Ports", {}, 404, "设备接口不存在。"),
            ("POST", "nope", {"Authorization": "Bearer bad"}, 404, "设备接口不存在。"),
            ("POST", "ports", {"Content-Type": "Application/json"}, 400, NOT_JSON),
            ("POST", "ports", {"Content-Type": "text/plain"}, 400, NOT_JSON),
            ("POST", "ports", {"Content-Type": "application/jso"}, 400, NOT_JSON),
            ("POST", "ports", {"Content-Type": None}, 400, NOT_JSON),
            ("POST", "ports", {}, 401, RECONNECT),
            ("POST", "ports", {"Content-Type": "application/json; charset=utf-8"}, 401, RECONNECT),
        ]
        for method, operation, headers, status, message in cases:
            with self.subTest(method=method, operation=operation, headers=headers):
                reply = self.call(operation, method=method, headers=headers)
                self.assertEqual(reply.status, status, reply.body)
                self.assert_cors(reply)
                if message is None:
                    self.assertEqual(reply.body, b"")
                else:
                    self.assertEqual(error_of(reply), message)

    def test_tokens_are_checked_before_the_body_and_bind_to_their_origin(self):
        page = self.token()
        hosted = self.token(HOSTED)
        self.assertNotEqual(page, hosted)
        cases = [
            ({}, 401),
            ({"Authorization": "bearer " + page}, 401),
            ({"Authorization": "Bearer " + hosted}, 401),
            ({"Authorization": "Bearer " + page}, 200),
            ({"Origin": HOSTED, "Authorization": "Bearer " + page}, 401),
            ({"Origin": HOSTED, "Authorization": "Bearer " + hosted}, 200),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                reply = self.call("ports", headers=headers)
                self.assertEqual(reply.status, status, reply.body)
                if status == 401:
                    self.assertEqual(error_of(reply), RECONNECT)
                else:
                    self.assertIn("ports", json.loads(reply.body))
        # A refused token is answered before a body over the limit is read.
        reply = self.call("ports", body=b"x" * (96 * MIB + 1))
        self.assertEqual(reply.status, 401)

    def test_operation_path_and_query(self):
        auth = self.bearer()
        for path in ("/api/flash//api/flash/ports", "/api/flash/ports?x=1", "/api/flash/api/flash/ports"):
            with self.subTest(path=path):
                reply = self.call("", path=path, headers=auth)
                expected = 404 if path == "/api/flash/api/flash/ports" else 200
                self.assertEqual(reply.status, expected, reply.body)
                if expected == 200:
                    self.assertIn("ports", json.loads(reply.body))

    def test_bodies_up_to_the_listeners_limit(self):
        s = self.service
        auth = self.bearer()
        device_host = f"127.0.0.1:{s.device_port}"
        for port, tls, limit in ((s.device_port, False, 96 * MIB), (s.tls_port, True, 96 * MIB),
                                 (s.port, False, 32 * MIB)):
            with self.subTest(port=port, tls=tls):
                host = f"127.0.0.1:{s.tls_port}" if tls else device_host
                headers = dict(auth)
                if tls:
                    headers = {"Origin": PAGE, "Authorization": "Bearer " + self.token(tls=True)}
                exact = b'{"a":"' + b"x" * (limit - 8) + b'"}'
                reply = self.call("job", body=exact, headers=headers, port=port, host=host, tls=tls)
                self.assertEqual(reply.status, 404, reply.body)
                self.assertEqual(json.loads(reply.body), {"error": "找不到此烧录任务。"})
                reply = self.call("job", body=exact + b" ", headers=headers, port=port, host=host, tls=tls)
                self.assertEqual(reply.status, 413)
                self.assertEqual(error_of(reply), "设备请求超过大小限制。")
                self.assert_cors(reply)

    def test_bodies_must_be_json_objects(self):
        auth = self.bearer()
        for body in (b"[]", b"", b"{", b"null", b"[" * 300 + b"]" * 300, b'{"a":1}\x00'):
            with self.subTest(body=body[:20]):
                reply = self.call("job", body=body, headers=auth)
                self.assertEqual(reply.status, 400)
                self.assertEqual(error_of(reply), "设备请求需要 JSON 对象。")
                self.assert_cors(reply)
        # capabilities with a bad body still leaves the origin its token.
        origin = "http://127.0.0.1:8766"
        reply = self.call("capabilities", body=b"[]", headers={"Origin": origin})
        self.assertEqual(reply.status, 400)
        reply = self.call("ports", headers={"Origin": origin, "Authorization": "Bearer " + self.token(origin)})
        self.assertEqual(reply.status, 200)

    def test_unknown_job_is_404(self):
        reply = self.call("job", body={"jobId": "nope"}, headers=self.bearer())
        self.assertEqual(reply.status, 404)
        self.assertEqual(json.loads(reply.body), {"error": "找不到此烧录任务。"})
        self.assert_cors(reply)


class TokensAndCapabilities(DeviceApi):
    def test_tokens_are_two_version_4_uuids_one_per_origin(self):
        first = self.token()
        self.assertEqual(self.token(), first)
        self.assertNotEqual(self.token(HOSTED), first)
        self.assertRegex(first, r"^([0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}){2}$")
        for half in (first[:32], first[32:]):
            self.assertEqual(uuid.UUID(half).version, 4)

    def test_the_document_adds_the_services_own_keys(self):
        reply = self.call("capabilities")
        self.assert_cors(reply)
        document = json.loads(reply.body)
        self.assertTrue(document["available"], document)
        self.assertEqual(document["service"], "Quelor Studio Device Helper")
        self.assertEqual(document["helperVersion"], "2026120701")
        for key in ("deviceVerification", "sourceFlash", "sourceFlashPreflight", "deviceReboot", "wdxSerial",
                    "wdxScreen"):
            self.assertIs(document[key], True, key)
        config = document["wdxMcpConfig"]["mcpServers"]["quelorstudio"]
        self.assertEqual(config["args"], ["--mcp", "--port", str(self.service.port)])
        self.assertEqual(os.path.realpath(config["command"]), os.path.realpath(self.service.args[0]))
        profile = document["profiles"]["vyx6207"]
        self.assertIn("serialStages", profile)
        # The ports document is the flashing service's own: the reboot
        # ability is told by the capabilities.
        ports = json.loads(self.call("ports", headers=self.bearer()).body)
        self.assertNotIn("deviceReboot", ports)

    def test_an_unusable_setup_is_a_document_not_an_error(self):
        with open(self.manifest) as f:
            manifest = json.load(f)

        def write(value):
            with open(self.manifest, "w") as f:
                json.dump(value, f)

        self.addCleanup(write, manifest)
        other = json.loads(json.dumps(manifest))
        other["firmware"]["id"] = "vyx6207-other"
        write(other)
        document = json.loads(self.call("capabilities").body)
        self.assertEqual((document["available"], document["error"]), (False, "设备助手固件与型号的烧录配置不匹配。"))
        self.assertTrue(document["sourceFlash"])
        write(manifest)

        os.rename(self.tool, self.tool + ".away")
        self.addCleanup(os.rename, self.tool + ".away", self.tool)
        document = json.loads(self.call("capabilities").body)
        self.assertFalse(document["available"])
        self.assertTrue(document["error"].startswith("缺少 quelor-cli。"), document["error"])
        self.assertIs(document["sourceFlash"], False)
        self.assertIs(document["sourceFlashPreflight"], False)
        self.assertRegex(document["authToken"], r"^[0-9a-f]{64}$")

    def test_driver_operations(self):
        auth = self.bearer()
        reply = self.call("driver/status", headers=auth)
        self.assertEqual((reply.status, json.loads(reply.body)), (200, {"installAvailable": False, "status": "unknown"}))
        for body in ({}, {"confirmed": "true"}, {"confirmed": True}):
            with self.subTest(body=body):
                reply = self.call("driver/install", body=body, headers=auth)
                self.assertEqual(reply.status, 400)
                self.assertEqual(error_of(reply), "请确认安装驱动，并连接缺少驱动的 WCH 设备。")


if __name__ == "__main__":
    unittest.main()
