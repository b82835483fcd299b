"""Simulator previews of the service as scripts/run starts it: with the
origin stand-in reachable, its default libraries are installed and every
preview pins them, so a project's libraries come from that release and not
from the engine's own library folder."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest
import uuid

from harness import BINARY, check_sanitizers, fixture_zip, free_port, port_open, request, wait_for

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
RUN = os.path.join(ROOT, "scripts", "run")
LAB = os.path.join(ROOT, "tools", "lab", "lab")
TOKEN = "00112233445566778899aabbccddeeff"


class RunScriptPreviews(unittest.TestCase):
    """scripts/run on the binary under test, with a device lab of its own
    (a port name no other test uses, started beforehand so the script
    finds it running) and the origin stand-in the script starts."""

    @classmethod
    def setUpClass(cls):
        cls.home = cls.temp_dir("qs-run-previews-")
        cls.state = os.path.join(cls.home, "state")
        cls.lab_dir = cls.temp_dir("qs-run-previews-lab-")
        desc = os.path.join(cls.lab_dir, "desc.json")
        with open(desc, "w") as f:
            port_name = f"usbserial-rp{os.getpid()}x{uuid.uuid4().hex[:6]}"
            json.dump({"devices": [{"name": "board", "ports": [{"name": port_name}]}]}, f)
        cls.addClassCleanup(subprocess.run, [LAB, "stop", "--dir", cls.lab_dir], capture_output=True)
        if os.geteuid() == 0:
            subprocess.run([LAB, "start", "--desc", desc, "--dir", cls.lab_dir],
                           capture_output=True, check=True, timeout=120)
        env = {k: v for k, v in os.environ.items()
               if k not in ("QUELOR_STUDIO_CLI", "QUELOR_STUDIO_DOWNLOAD_ORIGIN", "QUELOR_PC_ENGINE",
                            "QUELOR_PC_LIBS")}
        # The engine's lines on standard output only, so that the status
        # shows the run's own lines (which library release it took).
        switches = os.path.join(cls.home, "engine.json")
        with open(switches, "w") as f:
            f.write('{"logFiles": false}')
        env.update(HOME=cls.home, QS_BINARY=BINARY, QUELOR_LAB=cls.lab_dir, QUELOR_ENGINE_LAB=switches)
        cls.port = free_port()
        cls.proc = subprocess.Popen([RUN, "--port", str(cls.port), "--device-port", str(free_port()),
                                     "--tls-port", str(free_port()), "--state-dir", cls.state],
                                    env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, start_new_session=True)
        cls.addClassCleanup(cls.stop)
        wait_for(lambda: port_open(cls.port) or cls.proc.poll() is not None, timeout=120, what="main port")
        if cls.proc.poll() is not None:
            raise AssertionError("scripts/run ended: " + cls.proc.stderr.read().decode(errors="replace"))
        current = os.path.join(cls.state, "default-libraries", "current.json")
        wait_for(lambda: os.path.exists(current), timeout=120, what="installed default libraries")
        with open(current) as f:
            cls.version = json.load(f)["version"]

    @classmethod
    def temp_dir(cls, prefix):
        path = tempfile.mkdtemp(prefix=prefix)
        cls.addClassCleanup(shutil.rmtree, path, True)
        return path

    @classmethod
    def stop(cls):
        if cls.proc.poll() is None:
            os.killpg(cls.proc.pid, signal.SIGINT)
        _, err = cls.proc.communicate(timeout=60)
        check_sanitizers(err.decode(errors="replace"))

    def ok(self, name, body):
        reply = request(self.port, "POST", "/api/source-workspace/" + name,
                        {"Origin": f"http://127.0.0.1:{self.port}", "Content-Type": "application/json"},
                        json.dumps(body).encode())
        self.assertEqual(reply.status, 200, reply.body)
        return json.loads(reply.body)

    def start(self, fixture):
        """Imports and starts `fixture`: (project id, run id)."""
        reply = request(self.port, "POST", "/api/source-workspace/import",
                        {"Origin": f"http://127.0.0.1:{self.port}", "Content-Type": "application/zip"},
                        fixture_zip(fixture))
        self.assertEqual(reply.status, 200, reply.body)
        project = json.loads(reply.body)["id"]
        return project, self.ok("start", {"id": project, "preview": TOKEN})["runId"]

    def logs(self, project):
        return self.ok("status", {"id": project, "screenshot": False})["logs"]

    def wait_log(self, project, text):
        """Waits for a log line holding `text` while the run goes on."""
        status = {}

        def settled():
            status.update(self.ok("status", {"id": project, "screenshot": False}))
            return any(text in line for line in status["logs"]) or status["phase"] not in ("packing", "running")
        wait_for(settled, timeout=120, what=text)
        self.assertTrue(any(text in line for line in status["logs"]), f"{text!r} not in {status['logs']}")

    def test_the_serial_screen_preview_takes_its_library_from_the_installed_release(self):
        project, run = self.start("wdx-preview")
        self.wait_log(project, "STUDIO_WDX_PREVIEW_READY")
        self.assertIn(f"默认扩展库 {self.version}：wdx", self.logs(project))
        reply = self.ok("preview/wdx", {"id": project, "preview": TOKEN, "runId": run,
                                        "frame": "AA 55 01 00 01 8F FE E4"})
        self.assertEqual(reply, {"ok": True})
        self.wait_log(project, "STUDIO_WDX_EVENT 1 AA55010007A201312E300000EDF8")
        status = self.ok("status", {"id": project, "screenshot": False})
        self.assertEqual(status["phase"], "running", status["logs"])
        self.ok("stop", {"id": project})

    def test_the_demo_fixtures_run_with_the_release_installed(self):
        for fixture in ("counter", "slider"):
            with self.subTest(fixture):
                project, _ = self.start(fixture)
                status = {}

                def drawn():
                    status.update(self.ok("status", {"id": project}))
                    return status["phase"] != "packing" and (status["phase"] != "running" or "data" in status["screen"])
                wait_for(drawn, timeout=120, what=fixture + " drawn")
                self.assertEqual((status["phase"], status["validation"]["status"]), ("running", "passed"),
                                 status["logs"])
                self.ok("stop", {"id": project})


if __name__ == "__main__":
    unittest.main()
