"""The workspace route of a running service, request by request."""

import json
import unittest

from harness import ServiceTest, request

HOSTED = "https://studio.quelor.example"
JSON = {"Content-Type": "application/json"}
MIB = 1024 * 1024


def error_of(reply):
    return json.loads(reply.body)["error"]


class HostCheck(ServiceTest):
    def test_only_the_loopback_names_with_this_port_pass(self):
        port = self.service.port
        cases = [
            (f"127.0.0.1:{port}", 200),
            (f"localhost:{port}", 200),
            ("localhost", 403),
            (f"127.0.0.1:{port + 1}", 403),
            (f"[::1]:{port}", 403),
            (f"localhost.:{port}", 403),
            (f"LOCALHOST:{port}", 403),
            ("", 403),
        ]
        for host, status in cases:
            with self.subTest(host=host):
                reply = request(port, "GET", "/api/health", host=host)
                self.assertEqual(reply.status, status)
                if status == 403:
                    self.assertEqual(error_of(reply), "仅允许访问本机助手。")

    def test_health_document_is_exact_and_carries_no_cors(self):
        reply = request(self.service.port, "GET", "/api/health")
        self.assertEqual(reply.body, b'{"mcp":"stdio","runtime":"native","sourceWorkspace":2026120701,'
                                     b'"status":"ok","version":"2026120701"}')
        self.assertEqual(reply.header("content-type"), "application/json")
        self.assertIsNone(reply.header("access-control-allow-origin"))
        self.assertIsNone(reply.header("cache-control"))


class CrossOriginDocuments(ServiceTest):
    def test_probe_by_origin(self):
        port = self.service.port
        own = f"http://127.0.0.1:{port}"
        cases = [
            (HOSTED, 200),
            ("http://127.0.0.1:18766", 200),
            ("http://localhost:18766", 200),
            ("http://127.0.0.1:19066", 200),
            (own, 200),
            ("http://localhost:19066", 403),
            (HOSTED + "/", 403),
            ("https://evil.example", 403),
            (None, 403),
        ]
        for origin, status in cases:
            with self.subTest(origin=origin):
                headers = {"Origin": origin} if origin else {}
                reply = request(port, "GET", "/api/source-workspace/probe", headers)
                self.assertEqual(reply.status, status)
                if status == 200:
                    self.assertEqual(reply.body, b'{"studioSourceWorkspace":true,"version":2026120701}')
                    self.assertEqual(reply.header("access-control-allow-origin"), origin)
                    self.assertEqual(reply.header("access-control-allow-methods"), "GET")
                    self.assertEqual(reply.header("access-control-allow-private-network"), "true")
                    self.assertEqual(reply.header("vary"), "Origin")
                    self.assertEqual(reply.header("cache-control"), "no-store")
                else:
                    self.assertEqual(error_of(reply), "来源未授权。")
                    self.assertIsNone(reply.header("access-control-allow-origin"))

    def test_preflight_allows_get_only(self):
        port = self.service.port
        ok = request(port, "OPTIONS", "/api/source-workspace/probe",
                     {"Origin": HOSTED, "Access-Control-Request-Method": "GET",
                      "Access-Control-Request-Private-Network": "true"})
        self.assertEqual(ok.status, 204)
        self.assertEqual(ok.body, b"")
        self.assertEqual(ok.header("access-control-allow-private-network"), "true")
        self.assertEqual(ok.header("access-control-allow-origin"), HOSTED)
        for method in ("POST", "get", None):
            with self.subTest(method=method):
                headers = {"Origin": HOSTED}
                if method:
                    headers["Access-Control-Request-Method"] = method
                refused = request(port, "OPTIONS", "/api/source-workspace/probe", headers)
                self.assertEqual(refused.status, 405)
                self.assertEqual(error_of(refused), "接口不支持此请求。")
                self.assertIsNone(refused.header("access-control-allow-origin"))


class Writes(ServiceTest):
    def own(self):
        return f"http://127.0.0.1:{self.service.port}"

    def post(self, path, headers, body=b"{}"):
        return request(self.service.port, "POST", path, headers, body)

    def test_only_same_origin_posts_without_cross_site_metadata_pass(self):
        own = self.own()
        cases = [
            ({"Origin": HOSTED}, 403),
            ({}, 403),
            ({"Origin": own, "Sec-Fetch-Site": "same-site"}, 403),
            ({"Origin": own, "Sec-Fetch-Site": "cross-site"}, 403),
            ({"Origin": own, "Sec-Fetch-Site": "none"}, 403),
            ({"Origin": own, "Sec-Fetch-Site": "same-origin"}, 400),
            ({"Origin": own, "Sec-Fetch-Site": ""}, 400),
            ({"Origin": own}, 400),
            ({"Origin": f"http://localhost:{self.service.port}"}, 403),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                reply = self.post("/api/source-workspace/list-nothing", {**headers, **JSON})
                self.assertEqual(reply.status, status)
                expected = "请从本机源码工作区操作。" if status == 403 else "接口不存在。"
                self.assertEqual(error_of(reply), expected)

    def test_other_methods_are_refused_as_writes(self):
        for method in ("PUT", "DELETE", "PATCH", "OPTIONS"):
            with self.subTest(method=method):
                reply = request(self.service.port, method, "/api/source-workspace/list",
                                {"Origin": self.own(), **JSON})
                self.assertEqual(reply.status, 403)
                self.assertEqual(error_of(reply), "请从本机源码工作区操作。")

    def test_content_types_and_json_shapes(self):
        own = self.own()
        cases = [
            ("application/json", b"{}", 400, "接口不存在。"),
            ("application/json; charset=utf-8", b"{}", 400, "接口不存在。"),
            ("application/jsonx", b"{}", 400, "接口不存在。"),
            ("application/jso", b"{}", 400, "需要 JSON 请求。"),
            ("text/plain", b"{}", 400, "需要 JSON 请求。"),
            ("Application/json", b"{}", 400, "需要 JSON 请求。"),
            ("application/json", b"{", 400, "请求 JSON 无效。"),
            ("application/json", b"[1]", 400, "请求需为 JSON 对象。"),
            ("application/json", b"", 400, "请求 JSON 无效。"),
            ("application/json", b"[" * 100000, 400, "请求 JSON 无效。"),
            ("application/json", b"{}\x00", 400, "请求 JSON 无效。"),
            ("application/json", b"{}\x00{\"x\":1}", 400, "请求 JSON 无效。"),
            ("application/json", b"{\"a\":\"\x00\"}", 400, "请求 JSON 无效。"),
        ]
        for content_type, body, status, message in cases:
            with self.subTest(content_type=content_type, body=body[:10]):
                reply = self.post("/api/source-workspace/x", {"Origin": own, "Content-Type": content_type}, body)
                self.assertEqual(reply.status, status)
                self.assertEqual(error_of(reply), message)

    def test_flash_sub_paths_go_to_the_flash_router(self):
        own = self.own()
        cases = [
            ("/api/source-workspace/flash", "接口不存在。"),
            ("/api/source-workspace/flash/", "设备接口不存在。"),
            ("/api/source-workspace/flash/x", "设备接口不存在。"),
            ("/api/source-workspace/flash/Log/status", "设备接口不存在。"),
            ("/api/source-workspace/flash/flash/log/status", "设备接口不存在。"),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                reply = self.post(path, {"Origin": own, **JSON})
                self.assertEqual(reply.status, 400)
                self.assertEqual(error_of(reply), message)

    def test_body_limits_at_and_over_the_limit(self):
        own = self.own()
        for path, limit, mib, message in (("/api/source-workspace/x", 32 * MIB, 32, "接口不存在。"),
                                          ("/api/mcp/call", 46 * MIB, 46, "未知源码 MCP 操作。")):
            padding = b" " * (limit - 2)
            with self.subTest(path=path, size="limit"):
                reply = self.post(path, {"Origin": own, **JSON}, b"{" + padding + b"}")
                self.assertEqual(reply.status, 400)
                self.assertEqual(error_of(reply), message)
            with self.subTest(path=path, size="limit+1"):
                reply = self.post(path, {"Origin": own, **JSON}, b"{ " + padding + b"}")
                self.assertEqual(reply.status, 413)
                self.assertEqual(error_of(reply), f"请求大小必须小于 {mib} MiB。")
                self.assertEqual(reply.header("connection"), "close")


class Reads(ServiceTest):
    def test_root_redirects_unknown_paths_are_404(self):
        port = self.service.port
        root = request(port, "GET", "/")
        self.assertEqual(root.status, 303)
        self.assertEqual(root.header("location"), "/web/source-workspace.html")
        for path in ("/index.html", "/api/source-workspace/list", "/web/", "/web/js/../js/x.js"):
            with self.subTest(path=path):
                reply = request(port, "GET", path)
                self.assertEqual(reply.status, 404)
                self.assertEqual(error_of(reply), "资源不存在。")

    def test_the_workspace_page_and_its_files(self):
        port = self.service.port
        page = request(port, "GET", "/web/source-workspace.html?v=3")
        self.assertEqual(page.status, 200)
        self.assertEqual(page.header("content-type"), "text/html; charset=utf-8")
        self.assertEqual(
            page.header("content-security-policy"),
            "frame-ancestors 'self' https://studio.quelor.example http://127.0.0.1:18766 "
            "http://localhost:18766 http://127.0.0.1:19066; "
            "script-src 'self'; object-src 'none'; base-uri 'none'")
        self.assertIn(b'id="project-title"', page.body)
        files = {
            "/web/js/source-workspace.js": "text/javascript; charset=utf-8",
            "/web/js/source-import.js": "text/javascript; charset=utf-8",
            "/web/js/log-controls.js": "text/javascript; charset=utf-8",
            "/web/js/workbench-panels.js": "text/javascript; charset=utf-8",
            "/web/css/shell.css": "text/css; charset=utf-8",
            "/web/css/source-workspace.css": "text/css; charset=utf-8",
            "/web/css/workbench-panels.css": "text/css; charset=utf-8",
            "/web/css/flash.css": "text/css; charset=utf-8",
        }
        for path, content_type in files.items():
            with self.subTest(path=path):
                reply = request(port, "GET", path)
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.header("content-type"), content_type)
                self.assertEqual(reply.header("x-content-type-options"), "nosniff")
                self.assertIsNone(reply.header("content-security-policy"))

    def test_head_has_get_headers_and_no_body(self):
        port = self.service.port
        get = request(port, "GET", "/api/health")
        head = request(port, "HEAD", "/api/health")
        self.assertEqual(head.status, 200)
        self.assertEqual(head.header("content-length"), get.header("content-length"))
        probe = request(port, "HEAD", "/api/source-workspace/probe", {"Origin": HOSTED})
        self.assertEqual(probe.status, 404)

    def test_device_paths_go_to_the_device_route_before_any_check(self):
        port = self.service.port
        for method in ("GET", "POST"):
            with self.subTest(method=method):
                reply = request(port, method, "/api/flash/capabilities", host="evil.example")
                self.assertEqual(reply.status, 403)
                self.assertEqual(error_of(reply), "请从 Quelor Studio 发起设备操作。")
        # Named by the device-helper port, the main port serves the API.
        reply = request(port, "OPTIONS", "/api/flash/ports",
                        {"Origin": "http://127.0.0.1:19066", "Access-Control-Request-Method": "POST"},
                        host=f"127.0.0.1:{self.service.device_port}")
        self.assertEqual(reply.status, 204)
        self.assertEqual(reply.header("access-control-allow-methods"), "POST, OPTIONS")


if __name__ == "__main__":
    unittest.main()
