"""The MCP operations of a running service: /api/mcp/config, /api/mcp/call
and the draft rows of the workspace API."""

import base64
import hashlib
import json
import os
import socket
import ssl
import unittest

from harness import Service, ServiceTest, request, wait_for, BINARY
from test_wdx import CLI, HANDSHAKE, READY, Lab

UNKNOWN = "未知源码 MCP 操作。"


def post(port, path, body, raw=None):
    data = raw if raw is not None else json.dumps(body).encode()
    return request(port, "POST", path, {"Origin": f"http://127.0.0.1:{port}",
                                        "Content-Type": "application/json"}, data)


def lua_submission(text, summary, name="hello.lua"):
    return {"data": base64.b64encode(text.encode()).decode(), "name": name, "summary": summary}


class McpCalls:
    """Calls through /api/mcp/call on `self.service`."""

    def mcp(self, operation, arguments=None):
        reply = post(self.service.port, "/api/mcp/call", {"operation": operation, "arguments": arguments or {}})
        return reply.status, json.loads(reply.body)

    def ok(self, operation, arguments=None):
        status, value = self.mcp(operation, arguments)
        self.assertEqual(status, 200, value)
        return value

    def refused(self, operation, arguments=None):
        status, value = self.mcp(operation, arguments)
        self.assertEqual(status, 400, value)
        return value["error"]

    def workspace(self, operation, body):
        return post(self.service.port, "/api/source-workspace/" + operation, body)


class McpOperations(ServiceTest, McpCalls):
    def test_config_names_this_executable_and_port(self):
        port = self.service.port
        reply = post(port, "/api/mcp/config", {})
        self.assertEqual(reply.status, 200)
        expected = {"mcpServers": {"quelorstudio": {"args": ["--mcp", "--port", str(port)],
                                                    "command": os.path.realpath(BINARY)}}}
        self.assertEqual(reply.body, json.dumps(expected, separators=(",", ":"), sort_keys=True,
                                                ensure_ascii=False).encode())
        capabilities = json.loads(self.workspace("wdx/capabilities", {}).body)
        self.assertEqual(capabilities, {"wdxMcpConfig": expected, "wdxScreen": True, "wdxSerial": True})

    def test_unknown_operations(self):
        # The last two are tools whose service side other parts bring.
        for body in ({"operation": 5}, {}, {"operation": "x"}, {"operation": "List_source_projects"},
                     {"operation": "prepare_design_flash"}, {"operation": "start_project_flash"}):
            with self.subTest(body=body):
                reply = post(self.service.port, "/api/mcp/call", body)
                self.assertEqual((reply.status, json.loads(reply.body)), (400, {"error": UNKNOWN}))
        reply = post(self.service.port, "/api/mcp/other", {})
        self.assertEqual((reply.status, json.loads(reply.body)), (400, {"error": "接口不存在。"}))

    def test_drafts_from_submission_to_applied_project(self):
        port = self.service.port
        text = "print('draft flow')\n"
        draft = self.ok("submit_source_draft", lua_submission(text, " try it "))
        draft_id = draft["id"]
        self.assertEqual(draft["status"], "pending")
        self.assertEqual(draft["summary"], "try it")
        self.assertEqual(draft["reviewUrl"], f"http://127.0.0.1:{port}/web/source-workspace.html?draft={draft_id}")
        record = dict(draft)
        del record["reviewUrl"]
        self.assertEqual(json.loads(self.workspace("draft/open", {"id": draft_id}).body), record)
        self.assertEqual(self.ok("get_source_draft", {"draft_id": draft_id}), record)

        archive = self.workspace("draft/archive", {"id": draft_id})
        self.assertEqual(archive.status, 200)
        self.assertEqual(archive.header("content-type"), "application/zip")
        self.assertEqual(archive.header("cache-control"), "no-store")
        self.assertEqual(archive.header("x-content-type-options"), "nosniff")
        self.assertEqual(hashlib.sha256(archive.body).hexdigest(), draft["revision"])

        project_id = draft["project"]["id"]
        self.assertNotIn(project_id, [p["id"] for p in self.ok("list_source_projects")])
        resolved = self.workspace("draft/resolve", {"id": draft_id, "status": "applied",
                                                    "revision": draft["revision"]})
        self.assertEqual(resolved.status, 200, resolved.body)
        self.assertEqual(json.loads(resolved.body)["status"], "applied")
        self.assertEqual(self.ok("get_source_draft", {"draft_id": draft_id})["status"], "applied")
        self.assertIn(project_id, [p["id"] for p in self.ok("list_source_projects")])
        self.assertEqual(self.workspace("archive", {"id": project_id}).body, archive.body)

        # Deleting the project takes its applied draft with it.
        self.assertEqual(self.workspace("delete", {"id": project_id}).status, 200)
        gone = self.workspace("draft/open", {"id": draft_id})
        self.assertEqual((gone.status, json.loads(gone.body)), (400, {"error": "找不到此源码草稿。"}))

    def test_draft_ids_are_checked(self):
        for draft_id in ("0123456789abcdef0123456789abcde", "0123456789ABCDEF0123456789abcdef", 5, None):
            with self.subTest(draft_id=draft_id):
                self.assertEqual(self.refused("get_source_draft", {"draft_id": draft_id}), "项目编号无效。")
        self.assertEqual(self.refused("get_source_draft", {"draft_id": "0" * 32}), "找不到此源码草稿。")
        reply = self.workspace("draft/archive", {"id": "A" * 32})
        self.assertEqual((reply.status, json.loads(reply.body)), (400, {"error": "项目编号无效。"}))

    def test_submission_errors_pass_through(self):
        self.assertEqual(self.refused("submit_source_draft", lua_submission("print(1)", "")),
                         "源码草稿需要 1–1000 字的说明。")
        self.assertEqual(self.refused("get_flash_job", {"job_id": "x"}), "找不到此烧录任务。")

    def test_protocol_document(self):
        markdown = self.ok("get_wdx_protocol")["markdown"]
        self.assertIn("WDX", markdown)


class McpOverHttps(unittest.TestCase):
    def test_review_link_names_the_main_port_also_over_https(self):
        with Service() as service:
            tls = service.tls_port
            wait_for(lambda: os.path.exists(os.path.join(service.state, "tls", "local.cer")), what="certificate")
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            body = json.dumps({"operation": "submit_source_draft",
                               "arguments": lua_submission("print('tls')\n", "over https")}).encode()
            head = (f"POST /api/mcp/call HTTP/1.1\r\nHost: 127.0.0.1:{tls}\r\n"
                    f"Origin: https://127.0.0.1:{tls}\r\nContent-Type: application/json\r\n"
                    f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
            with socket.create_connection(("127.0.0.1", tls), timeout=30) as raw:
                with context.wrap_socket(raw, server_hostname="127.0.0.1") as conn:
                    conn.sendall(head + body)
                    data = b""
                    while chunk := conn.recv(65536):
                        data += chunk
            status_line, _, rest = data.partition(b"\r\n")
            self.assertIn(b" 200 ", status_line, data)
            draft = json.loads(rest.split(b"\r\n\r\n", 1)[1])
            self.assertEqual(draft["reviewUrl"], f"http://127.0.0.1:{service.port}/web/source-workspace.html"
                                                 f"?draft={draft['id']}")


@unittest.skipUnless(os.geteuid() == 0, "the lab publishes ports under /dev and needs root")
class McpDevices(unittest.TestCase, McpCalls):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        try:
            cls.service = Service(env={"QUELOR_STUDIO_CLI": CLI, "QUELOR_LAB": cls.lab.dir}).__enter__()
        except BaseException:
            cls.lab.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)
        cls.lab.close()

    def test_ports_and_frames(self):
        ports = self.ok("list_flash_ports")
        names = [record["port_name"] for record in ports["ports"]]
        self.assertIn(self.lab.device, names)
        record = next(r for r in ports["ports"] if r["port_name"] == self.lab.device)
        connected = self.workspace("wdx/connect", {"port": record["port_name"], "portIdentity": record.get("identity"),
                                                   "role": "mcu", "baudRate": 115200})
        session = json.loads(connected.body)["session"]
        self.addCleanup(self.workspace, "wdx/close", {"session": session})
        self.ok("wdx_send_frame", {"session": session, "hex": HANDSHAKE})
        read = {}

        def answered():
            read.update(self.ok("wdx_read_frames", {"session": session, "after": 0}))
            return len(read["frames"]) >= 2

        wait_for(answered, what="the screen's answer")
        frames = read["frames"]
        self.assertEqual([(f["direction"], f["hex"]) for f in frames], [("tx", HANDSHAKE), ("rx", READY)])


if __name__ == "__main__":
    unittest.main()
