"""The MCP operations of a running service: /api/mcp/config, /api/mcp/call
and the draft rows of the workspace API."""

import base64
import hashlib
import io
import json
import os
import shutil
import socket
import ssl
import tempfile
import time
import unittest
import zipfile

from harness import CLI, Service, ServiceTest, request, wait_for, BINARY
from test_wdx import HANDSHAKE, READY, ScreenLab
from test_preview import fixture_zip

UNKNOWN = "未知源码 MCP 操作。"
IDLE = {"logs": [], "phase": "idle", "runId": None}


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
        for body in ({"operation": 5}, {}, {"operation": "x"}, {"operation": "List_source_projects"}):
            with self.subTest(body=body):
                reply = post(self.service.port, "/api/mcp/call", body)
                self.assertEqual((reply.status, json.loads(reply.body)), (400, {"error": UNKNOWN}))
        # The designer tools are known and read their arguments (none here).
        for operation, error in (("start_project_flash", "请提供本次烧录的 request_id。"),
                                 ("prepare_design_flash", "文件格式无效。")):
            reply = post(self.service.port, "/api/mcp/call", {"operation": operation})
            self.assertEqual((reply.status, json.loads(reply.body)), (400, {"error": error}), operation)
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

    def test_run_arguments_and_the_idle_status(self):
        imported = self.workspace("import", lua_submission("print('run')\n", "-"))
        project_id = json.loads(imported.body)["id"]
        self.assertEqual(self.ok("get_source_project_run", {"project_id": project_id}), IDLE)
        for wait_ms in (8001, -1, 1.5, 8000.0, "100", True):
            with self.subTest(wait_ms=wait_ms):
                self.assertEqual(self.refused("run_source_project", {"project_id": project_id, "wait_ms": wait_ms}),
                                 "wait_ms 需要 0–8000 毫秒的整数。")
        for operation in ("run_source_project", "get_source_project_run"):
            self.assertEqual(self.refused(operation, {"project_id": project_id[:31]}), "项目编号无效。")
        self.assertTrue(self.refused("run_source_project", {"project_id": "0" * 32}).startswith("找不到此源码项目。"))

        draft = self.ok("submit_source_draft", lua_submission("print('run')\n", "pending draft"))
        self.assertEqual(self.ok("get_source_run", {"draft_id": draft["id"]}), IDLE)
        self.assertEqual(self.refused("get_source_run", {"draft_id": draft["id"].upper()}), "项目编号无效。")
        self.assertEqual(self.refused("verify_source_interactions",
                                      {"draft_id": draft["id"], "run_id": "x", "steps": []}),
                         "找不到该草稿的模拟器实例。")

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


class McpRuns(unittest.TestCase, McpCalls):
    """The run operations against real runs of the stand-in engine."""

    @classmethod
    def setUpClass(cls):
        cls.lab = tempfile.mkdtemp(prefix="qs-e2e-mcp-lab-")
        with open(os.path.join(cls.lab, "lab.json"), "w") as f:
            f.write("{}")
        try:
            cls.service = Service(env={"QUELOR_STUDIO_CLI": CLI, "QUELOR_LAB": cls.lab}).__enter__()
        except BaseException:
            shutil.rmtree(cls.lab, True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)
        shutil.rmtree(cls.lab, True)

    def import_fixture(self, name):
        body = {"data": base64.b64encode(fixture_zip(name)).decode(), "name": name + ".zip"}
        reply = self.workspace("import", body)
        self.assertEqual(reply.status, 200, reply.body)
        return json.loads(reply.body)["id"]

    def wait_drawn(self, project_id):
        """Waits until the run is past packing and, when running, has drawn."""
        status = {}

        def drawn():
            status.update(self.ok("get_source_project_run", {"project_id": project_id, "screenshot": True}))
            return status["phase"] != "packing" and (status["phase"] != "running" or "width" in status["screen"])
        wait_for(drawn, timeout=120, what="the run's first screen")
        self.assertEqual(status["phase"], "running", status["logs"])
        return status

    def test_run_source_project_waits_only_while_the_run_is_active(self):
        counter = self.import_fixture("counter")
        started = self.ok("run_source_project", {"project_id": counter, "wait_ms": 0})
        self.assertIn(started["phase"], ("packing", "running"))
        self.assertEqual(started["screen"], {})
        status = self.wait_drawn(counter)
        self.assertEqual(status["runId"], started["runId"])
        # A second call takes the active run over and watches it.
        again = self.ok("run_source_project", {"project_id": counter, "wait_ms": 100, "screenshot": True})
        self.assertEqual((again["runId"], again["phase"]), (started["runId"], "running"))
        self.assertEqual((again["screen"]["width"], again["screen"]["height"]), (320, 240))

        # A project that ends at once is answered with its final phase
        # long before the wait is over.
        no_ui = self.import_fixture("no-ui")
        begin = time.monotonic()
        ended = self.ok("run_source_project", {"project_id": no_ui, "wait_ms": 8000})
        if ended["phase"] in ("packing", "running"):
            # Only a machine too loaded to pack and run it in 8 s gets here.
            self.assertGreaterEqual(time.monotonic() - begin, 8.0)
            wait_for(lambda: ended.update(self.ok("get_source_project_run", {"project_id": no_ui}))
                     or ended["phase"] not in ("packing", "running"), timeout=120, what="the run's end")
        self.assertEqual(ended["phase"], "finished", ended["logs"])
        self.assertTrue(any("hello from no-ui" in line for line in ended["logs"]), ended["logs"])
        self.assertEqual(self.ok("get_source_project_run", {"project_id": counter}), IDLE)

    def test_the_run_of_an_applied_draft_is_read_and_checked(self):
        # Other bytes than the imported fixture's (deflated), so another project.
        packed = io.BytesIO()
        with zipfile.ZipFile(io.BytesIO(fixture_zip("counter"))) as stored, \
                zipfile.ZipFile(packed, "w", zipfile.ZIP_DEFLATED) as deflated:
            for name in stored.namelist():
                deflated.writestr(name, stored.read(name))
        data = base64.b64encode(packed.getvalue()).decode()
        draft = self.ok("submit_source_draft", {"data": data, "name": "counter.zip", "summary": "applied"})
        pending = self.ok("submit_source_draft", {"data": data, "name": "counter.zip", "summary": "not yet"})
        project_id = draft["project"]["id"]
        self.assertEqual(pending["project"]["id"], project_id)
        resolved = self.workspace("draft/resolve", {"id": draft["id"], "status": "applied",
                                                    "revision": draft["revision"]})
        self.assertEqual(resolved.status, 200, resolved.body)
        started = json.loads(self.workspace("start", {"id": project_id, "draftId": draft["id"]}).body)
        self.wait_drawn(project_id)

        self.assertEqual(self.ok("get_source_run", {"draft_id": pending["id"]}), IDLE)
        status = self.ok("get_source_run", {"draft_id": draft["id"], "screenshot": False})
        self.assertEqual((status["runId"], status["phase"], status["state"]), (started["runId"], "running", None))
        self.assertEqual(status["screen"], {})
        self.assertEqual(self.ok("get_source_run", {"draft_id": draft["id"]})["screen"]["width"], 320)

        steps = [{"click": {"x": 160, "y": 120}, "expect": {"count": 1}, "timeoutMs": 3000}]
        for run_id in (started["runId"][::-1], None, 5):
            with self.subTest(run_id=run_id):
                self.assertEqual(self.refused("verify_source_interactions",
                                              {"draft_id": draft["id"], "run_id": run_id, "steps": steps}),
                                 "找不到该草稿的模拟器实例。")
        self.assertEqual(self.refused("verify_source_interactions",
                                      {"draft_id": pending["id"], "run_id": started["runId"], "steps": steps}),
                         "找不到该草稿的模拟器实例。")
        report = self.ok("verify_source_interactions",
                         {"draft_id": draft["id"], "run_id": started["runId"], "steps": steps})
        self.assertEqual((report["passed"], report["runId"], report["skipped"]), (True, started["runId"], 0))
        self.assertEqual(report["steps"][0]["pointerAccepted"], True)
        self.assertEqual(self.ok("get_source_run", {"draft_id": draft["id"]})["state"], {"count": 1})
        # One expect-only step reads the state the click left.
        report = self.ok("verify_source_interactions",
                         {"draft_id": draft["id"], "run_id": started["runId"], "steps": [{"expect": {"count": 1}}]})
        self.assertEqual(report["steps"], [{"assertions": [{"actual": 1, "expected": 1, "field": "count",
                                                            "passed": True, "present": True}],
                                            "click": None, "name": "", "passed": True, "pointerAccepted": None}])
        self.assertEqual(self.refused("verify_source_interactions",
                                      {"draft_id": draft["id"], "run_id": started["runId"], "steps": []}),
                         "请提供 1–32 个模拟器步骤。")
        self.workspace("stop", {"id": project_id})

    def test_a_start_from_a_draft_needs_that_draft_applied_to_that_project(self):
        def draft(text, summary, apply):
            submitted = self.ok("submit_source_draft", lua_submission(text, summary))
            if apply:
                resolved = self.workspace("draft/resolve", {"id": submitted["id"], "status": "applied",
                                                            "revision": submitted["revision"]})
                self.assertEqual(resolved.status, 200, resolved.body)
            return submitted
        applied = draft("print('start from a draft')\n", "applied", True)
        project_id = applied["project"]["id"]
        pending = draft("print('start from a draft')\n", "pending", False)
        elsewhere = draft("print('another project')\n", "applied elsewhere", True)
        self.assertEqual(pending["project"]["id"], project_id)
        self.assertNotEqual(elsewhere["project"]["id"], project_id)

        for draft_id, error in ((pending["id"], "请先应用此源码草稿。"), (elsewhere["id"], "请先应用此源码草稿。"),
                                (applied["id"][:-1] + "A", "项目编号无效。"), ("0" * 32, "找不到此源码草稿。")):
            with self.subTest(draft_id=draft_id):
                reply = self.workspace("start", {"id": project_id, "draftId": draft_id})
                self.assertEqual((reply.status, json.loads(reply.body)), (400, {"error": error}))
                self.assertEqual(self.ok("get_source_project_run", {"project_id": project_id}), IDLE)

        for draft_id in (None, "absent", applied["id"]):
            with self.subTest(draft_id=draft_id):
                body = {"id": project_id} if draft_id == "absent" else {"id": project_id, "draftId": draft_id}
                reply = self.workspace("start", body)
                self.assertEqual(reply.status, 200, reply.body)
                run_id = json.loads(reply.body)["runId"]
                self.assertEqual(self.ok("get_source_project_run", {"project_id": project_id})["runId"], run_id)
                # Only the run started from the draft belongs to it.
                of_draft = self.ok("get_source_run", {"draft_id": applied["id"], "screenshot": False})
                self.assertEqual(of_draft["runId"], run_id if draft_id == applied["id"] else None)
        self.workspace("stop", {"id": project_id})


class McpDevices(McpCalls, ScreenLab):
    def test_ports_and_frames(self):
        ports = self.ok("list_flash_ports")
        names = [record["port_name"] for record in ports["ports"]]
        self.assertIn(self.device, names)
        record = next(r for r in ports["ports"] if r["port_name"] == self.device)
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
