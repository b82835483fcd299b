"""Simulator previews through the real service and the stand-in engine
beside it (pc/quelor-lua): start, status, logs, screenshots, frames, input,
stop, and the life cycle of runs with the service."""

import base64
import glob
import json
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

from harness import Service, fixture_zip, request, wait_for

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CLI = os.path.join(ROOT, "tools", "lab", "quelor-cli")
JSON = {"Content-Type": "application/json"}
TOKEN = "0123456789abcdef0123456789abcdef"


def engine_pids(work_root):
    """Pids of engines whose working directory is under `work_root`."""
    pids = []
    for proc in glob.glob("/proc/[0-9]*"):
        try:
            if not os.readlink(proc + "/cwd").startswith(work_root):
                continue
            with open(proc + "/cmdline", "rb") as f:
                if b"--headless" in f.read():
                    pids.append(int(os.path.basename(proc)))
        except OSError:
            pass
    return pids


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:8]
    return struct.unpack(">II", data[16:24])


class Preview(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = tempfile.mkdtemp(prefix="qs-e2e-preview-lab-")
        cls.addClassCleanup(shutil.rmtree, cls.lab, True)
        with open(os.path.join(cls.lab, "lab.json"), "w") as f:
            f.write("{}")

    def start_service(self, **env):
        service = Service(env={"QUELOR_STUDIO_CLI": CLI, "QUELOR_LAB": self.lab, **env})
        service.__enter__()
        self.addCleanup(service.__exit__, None, None, None)
        self.service = service
        self.root = os.path.join(service.state, "source-workspaces")
        return service

    def op(self, name, body):
        reply = request(self.service.port, "POST", "/api/source-workspace/" + name,
                        {"Origin": f"http://127.0.0.1:{self.service.port}", **JSON}, json.dumps(body).encode())
        return reply

    def ok(self, name, body):
        reply = self.op(name, body)
        self.assertEqual(reply.status, 200, reply.body)
        return json.loads(reply.body)

    def import_fixture(self, name):
        reply = request(self.service.port, "POST", "/api/source-workspace/import",
                        {"Origin": f"http://127.0.0.1:{self.service.port}", "Content-Type": "application/zip"},
                        fixture_zip(name))
        self.assertEqual(reply.status, 200, reply.body)
        return json.loads(reply.body)["id"]

    def wait_phase(self, project, phases, screenshot=False):
        result = {}

        def reached():
            result.update(self.ok("status", {"id": project, "screenshot": screenshot}))
            return result["phase"] in phases
        wait_for(reached, timeout=120, what="phase " + "/".join(phases))
        return result

    def wait_log(self, project, text):
        wait_for(lambda: any(text in line for line in self.ok("status", {"id": project, "screenshot": False})["logs"]),
                 timeout=60, what=text)

    def engines(self):
        """The engines once one runs: a run says "running" just before it
        starts its engine, so the engine may not have been executed yet."""
        found = []
        wait_for(lambda: found.extend(engine_pids(self.root)) or found, what="the engine to start")
        return found

    def run_dirs(self):
        return glob.glob(os.path.join(self.root, "run-*"))

    def test_counter_runs_draws_takes_clicks_and_stops_clean(self):
        self.start_service()
        project = self.import_fixture("counter")
        # No run yet: an idle status, a stop that does nothing, no frame, no input.
        self.assertEqual(self.ok("status", {"id": project}), {"logs": [], "phase": "idle", "screen": {}})
        self.assertEqual(self.ok("stop", {"id": project}), {"ok": True})
        self.assertEqual(self.op("preview/frame", {"id": project, "runId": "0" * 32}).status, 204)
        for name, body in (("click", {"x": 1, "y": 1}), ("drag", {"fromX": 0, "fromY": 0, "x": 1, "y": 1}),
                           ("preview/wdx", {"preview": TOKEN, "frame": "AA 55 01 00 01 8F FE E4"})):
            reply = self.op(name, {"id": project, **body})
            self.assertEqual((reply.status, json.loads(reply.body)), (400, {"error": "模拟器尚未运行。"}), name)
        for name in ("status", "stop", "start"):
            reply = self.op(name, {"id": project[:-1]})
            self.assertEqual((reply.status, json.loads(reply.body)), (400, {"error": "项目编号无效。"}), name)

        first = self.ok("start", {"id": project, "preview": TOKEN})
        self.assertEqual(first["phase"], "packing")
        status = self.wait_phase(project, ["running"])
        self.assertEqual(status["validation"]["status"], "passed")
        self.assertEqual(status["runId"], first["runId"])
        shot = {}
        wait_for(lambda: shot.update(self.ok("status", {"id": project})["screen"]) or "data" in shot, what="screen")
        self.assertEqual((shot["width"], shot["height"]), (320, 240))
        self.assertEqual(png_size(base64.b64decode(shot["data"])), (320, 240))

        run_id = first["runId"]
        frame = {}
        wait_for(lambda: frame.update(reply=self.op("preview/frame", {"id": project, "runId": run_id}))
                 or frame["reply"].status == 200, what="a frame")
        record = frame["reply"].body
        self.assertEqual(len(record), 153_619)
        self.assertEqual(record[:4], b"PCF2")
        self.assertEqual(frame["reply"].header("content-type"), "application/octet-stream")
        self.assertEqual(frame["reply"].header("cache-control"), "no-store")
        sequence = struct.unpack("<I", record[4:8])[0]
        self.assertEqual(self.op("preview/frame", {"id": project, "runId": run_id, "sequence": sequence}).status, 204)
        self.assertEqual(self.op("preview/frame", {"id": project, "runId": "0" * 32}).status, 204)

        self.assertEqual(self.ok("click", {"id": project, "runId": run_id, "x": 150, "y": 100}), {"ok": True})
        self.wait_log(project, 'studio_state {"count":1}')
        wait_for(lambda: self.op("preview/frame", {"id": project, "runId": run_id, "sequence": sequence}).status == 200,
                 what="a newer frame")

        self.assertEqual(self.ok("stop", {"id": project}), {"ok": True})
        self.assertEqual(self.wait_phase(project, ["stopped"])["phase"], "stopped")
        wait_for(lambda: not self.run_dirs(), what="run directory removed")
        self.assertEqual(engine_pids(self.root), [])
        self.assertEqual(self.op("preview/frame", {"id": project, "runId": run_id}).status, 204)
        self.assertEqual(self.op("click", {"id": project, "x": 1, "y": 1}).status, 200)  # the run still answers {}

    def test_a_drag_reaches_the_project_as_down_six_moves_and_up(self):
        self.start_service()
        project = self.import_fixture("slider")
        run_id = self.ok("start", {"id": project, "preview": TOKEN})["runId"]
        wait_for(lambda: "width" in self.wait_phase(project, ["running"], screenshot=True)["screen"], what="screen")
        self.assertEqual(self.ok("drag", {"id": project, "runId": run_id, "fromX": 10, "fromY": 120,
                                          "x": 70, "y": 60}), {"ok": True})
        states = []

        def all_events():
            logs = self.ok("status", {"id": project, "screenshot": False})["logs"]
            states[:] = [json.loads(line.split("studio_state ", 1)[1]) for line in logs if "studio_state " in line]
            return len(states) >= 8
        wait_for(all_events, what="eight touch events")
        self.assertEqual([(s["event"], s["type"], s["x"], s["y"]) for s in states],
                         [(1, "down", 10, 120), (2, "move", 20, 110), (3, "move", 30, 100), (4, "move", 40, 90),
                          (5, "move", 50, 80), (6, "move", 60, 70), (7, "move", 70, 60), (8, "up", 70, 60)])
        self.ok("stop", {"id": project})

    def test_failures_show_in_the_validation_and_the_logs(self):
        self.start_service()
        bad = self.import_fixture("bad-entry")
        self.ok("start", {"id": bad})
        status = self.wait_phase(bad, ["failed"])
        self.assertEqual(status["validation"]["status"], "failed")
        self.assertIn("main.lua · 请定义 VERSION。", status["logs"])
        self.assertEqual(status["logs"][-1], "Lua 检查未通过，请查看模拟器日志。")

        syntax = self.import_fixture("syntax")
        self.ok("start", {"id": syntax})
        status = self.wait_phase(syntax, ["failed"])
        errors = status["validation"]["syntaxErrors"]
        self.assertEqual(len(errors), 1, errors)
        self.assertEqual((errors[0]["file"], errors[0]["line"]), ("main.lua", 4))

        crash = self.import_fixture("crash")
        self.ok("start", {"id": crash})
        status = self.wait_phase(crash, ["failed"])
        self.assertEqual(status["logs"][-1], "PC 模拟器运行结束：exit status: 1")
        self.assertTrue(any("E/user.sys" in line and "boom" in line for line in status["logs"]), status["logs"])

        plain = self.import_fixture("no-ui")
        self.ok("start", {"id": plain})
        status = self.wait_phase(plain, ["finished"])
        self.assertTrue(any("hello from no-ui" in line for line in status["logs"]), status["logs"])

    def test_resources_and_the_serial_screen_scripts_run_for_real(self):
        # Lines on standard output only: the status shows the live ring.
        switches = os.path.join(self.lab, "engine.json")
        with open(switches, "w") as f:
            f.write('{"logFiles": false}')
        self.start_service(QUELOR_ENGINE_LAB=switches)
        project = self.import_fixture("resources")
        self.ok("start", {"id": project})
        status = self.wait_phase(project, ["finished"])
        self.assertIn("已自动加载项目资源：3 个文件。", status["logs"])
        self.assertTrue(any("I/user.print sizes 2 3 4" in line for line in status["logs"]), status["logs"])

        screen = self.import_fixture("wdx-preview")
        started = self.ok("start", {"id": screen, "preview": TOKEN})
        self.wait_phase(screen, ["running"])
        self.wait_log(screen, "STUDIO_WDX_PREVIEW_READY")
        self.assertIn("默认扩展库 随包库：wdx", self.ok("status", {"id": screen, "screenshot": False})["logs"])
        reply = self.ok("preview/wdx", {"id": screen, "preview": TOKEN, "runId": started["runId"],
                                        "frame": "AA 55 01 00 01 8F FE E4"})
        self.assertEqual(reply, {"ok": True})
        self.wait_log(screen, "STUDIO_WDX_EVENT 1 AA55010007A201312E300000EDF8")
        self.wait_log(screen, "STUDIO_WDX_EVENT 2 AA550100038200025029")
        (work,) = self.run_dirs()
        with open(os.path.join(work, "studio_wdx_input.hex"), "w") as f:
            f.write("AA 55 01 00 01 8F FE E4")
        wait_for(lambda: not os.path.exists(os.path.join(work, "studio_wdx_input.hex")), what="consumed")
        self.wait_log(screen, "STUDIO_WDX_EVENT 3 AA55010007A201312E300000EDF8")

    def test_delete_and_shutdown_end_runs_and_a_killed_service_leaves_no_engine(self):
        service = self.start_service()
        project = self.import_fixture("counter")
        self.ok("start", {"id": project})
        self.wait_phase(project, ["running"])
        self.assertEqual(self.ok("delete", {"id": project}), {"ok": True})
        self.assertEqual(engine_pids(self.root), [])
        self.assertEqual(self.run_dirs(), [])

        again = self.import_fixture("counter")
        self.ok("start", {"id": again})
        self.wait_phase(again, ["running"])
        pid = self.engines()
        self.assertEqual(len(pid), 1)
        os.kill(pid[0], signal.SIGKILL)
        status = self.wait_phase(again, ["failed"])
        self.assertTrue(status["logs"][-1].startswith("PC 模拟器被 macOS 强制终止（SIGKILL）"), status["logs"][-1])

        self.ok("start", {"id": again})
        self.wait_phase(again, ["running"])
        code, _, _ = service.stop()
        self.assertEqual(code, 0)
        self.assertEqual(engine_pids(self.root), [])
        self.assertEqual(self.run_dirs(), [])

    def test_an_engine_outlives_no_killed_service(self):
        service = self.start_service()
        project = self.import_fixture("counter")
        self.ok("start", {"id": project})
        self.wait_phase(project, ["running"])
        self.assertEqual(len(self.engines()), 1)
        service.proc.send_signal(signal.SIGKILL)
        service.proc.communicate()
        wait_for(lambda: engine_pids(self.root) == [], what="the engine ends")
        service.proc = None


if __name__ == "__main__":
    unittest.main()
