"""Serial-screen acceptance through /api/mcp/call on the real binary."""

import base64
import io
import json
import os
import uuid
import unittest
import zipfile

from harness import Service, ServiceTest, temp_dir, wait_for
from test_mcp import McpCalls
from test_preview import CLI, engine_pids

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


def busy_zip():
    """A screen project that never registers its UART callback and keeps
    running: its simulator stage lasts until the stage's own deadline."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("main.lua", 'PROJECT = "busy"\nVERSION = "1.0.0"\nlocal sys = require("sys")\n'
                               'sys.timerLoopStart(function() end, 1000)\nsys.run()\n')
        z.writestr("screen.wdx.json", json.dumps(DICTIONARY))
    return base64.b64encode(out.getvalue()).decode()


class AcceptanceRestart(unittest.TestCase, McpCalls):
    """Shutdown in the middle of acceptance work, then a restart on the same
    state directory."""

    def setUp(self):
        self.lab = temp_dir(self, "qs-e2e-acceptance-lab-")
        with open(os.path.join(self.lab, "lab.json"), "w") as f:
            f.write("{}")

    def start(self, state):
        self.service = Service(env={"QUELOR_STUDIO_CLI": CLI, "QUELOR_LAB": self.lab}, state=state).__enter__()
        self.addCleanup(self.service.__exit__, None, None, None)
        return self.service

    def test_sigint_leaves_running_tasks_to_read_interrupted_after_a_restart(self):
        # One level down: the service keeps its device locks and certificates
        # beside the state directory.
        state = os.path.join(temp_dir(self, "qs-e2e-acceptance-"), "state")
        first = self.start(state)
        root = os.path.join(state, "source-workspaces")
        tasks = []
        for _ in range(3):
            args = {"request_id": str(uuid.uuid4()), "data": busy_zip(), "name": "busy.zip", "uart_id": 1,
                    "cases": [HANDSHAKE]}
            self.ok("submit_wdx_acceptance", args)
            tasks.append(args)

        def two_engines():
            return len(engine_pids(root)) == 2
        wait_for(two_engines, timeout=60, what="two simulator stages")
        states = [self.ok("get_wdx_acceptance", {"run_id": t["request_id"]})["state"] for t in tasks]
        self.assertEqual(states, ["simulating", "simulating", "queued"])

        code, _, _ = first.stop()
        self.assertEqual(code, 0)
        self.assertEqual(engine_pids(root), [])
        reports = os.path.join(root, ".wdx-acceptance")
        for task, expected in zip(tasks, ["simulating", "simulating", "queued"]):
            with open(os.path.join(reports, task["request_id"] + ".json"), encoding="utf-8") as f:
                self.assertEqual(json.load(f)["state"], expected)
            task_dir = os.path.join(reports, task["request_id"])
            self.assertEqual([n for n in os.listdir(task_dir) if n.startswith("run-")], [])

        self.start(state)
        for task in tasks:
            self.assertEqual(self.ok("get_wdx_acceptance", {"run_id": task["request_id"]})["state"], "interrupted")
            rerun = dict(task, request_id=str(uuid.uuid4()), previous_run=task["request_id"])
            report = self.ok("submit_wdx_acceptance", rerun)
            self.assertEqual((report["state"], report["attempt"]), ("queued", 1))
