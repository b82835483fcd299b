"""Serial-screen acceptance through /api/mcp/call on the real binary."""

import base64
import io
import json
import os
import uuid
import zipfile

from harness import ServiceTest, wait_for
from test_mcp import McpCalls

DICTIONARY = {"protocol": "WDX", "version": 1,
              "variables": [{"name": "temp", "address": 256, "type": "I16"}],
              "pages": [{"name": "main", "index": 1}]}
# A handshake only: AA 55 01 00 01 8F CRC.
HANDSHAKE = {"name": "handshake", "send": "AA 55 01 00 01 8F FE E4", "reply": 162}


def project_zip():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("main.lua", 'PROJECT = "screen"\nVERSION = "1.0.0"\nsys.run()\n')
        z.writestr("screen.wdx.json", json.dumps(DICTIONARY))
    return base64.b64encode(out.getvalue()).decode()


class Acceptance(ServiceTest, McpCalls):
    service_args = ("--engine", "/nonexistent/quelor-lua")

    def submission(self, **extra):
        args = {"request_id": str(uuid.uuid4()), "data": project_zip(), "name": "screen.zip",
                "uart_id": 1, "cases": [HANDSHAKE]}
        args.update(extra)
        return args

    def test_a_task_without_engine_fails_and_its_report_is_stored(self):
        args = self.submission(mode="hardware")
        queued = self.ok("submit_wdx_acceptance", args)
        self.assertEqual((queued["state"], queued["attempt"], queued["previousRun"]), ("queued", 1, None))
        self.assertEqual(self.ok("submit_wdx_acceptance", args)["runId"], args["request_id"])

        seen = []

        def ended():
            seen.append(self.ok("get_wdx_acceptance", {"run_id": args["request_id"].upper()}))
            return seen[-1]["state"] not in ("queued", "simulating")
        wait_for(ended, what="the task's end")
        report = seen[-1]
        self.assertEqual(report["state"], "failed")
        self.assertIn("模拟器", report["message"])
        path = os.path.join(self.service.state, "source-workspaces", ".wdx-acceptance",
                            args["request_id"] + ".json")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith('{\n  "assistant": '), text[:40])

    def test_refusals(self):
        self.assertEqual(self.refused("get_wdx_acceptance", {}), "请提供任务 UUID。")
        self.assertEqual(self.refused("submit_wdx_acceptance", self.submission(uart_id=128)), "请指定屏端 UART 编号。")
