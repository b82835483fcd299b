"""What the service's children may do once it is gone or while it runs: a
flashing tool dies with a service killed mid-flash and holds the device lock
while it lives, so a restarted service never flashes beside it; an engine
named by --engine runs boxed into its run."""

import base64
import ctypes
import glob
import io
import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest
import uuid
import zipfile

from harness import Lab, Service, request, unique_tag, wait_for

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLI = os.path.join(ROOT, "tools", "lab", "quelor-cli")
DEMO = os.path.join(ROOT, "tools", "lab", "demo-project")
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "projects")
PROBE = os.environ.get("QS_CONFINE_PROBE", "")
HELD_ELSEWHERE = "串口已被其他程序占用，请断开其他 Studio 页面的设备日志或串口联调，关闭其他助手或串口工具后重试。"


def landlock_abi():
    """The kernel's Landlock ABI version; 0 without Landlock."""
    libc = ctypes.CDLL(None, use_errno=True)
    version = libc.syscall(444, None, ctypes.c_size_t(0), ctypes.c_uint32(1))  # landlock_create_ruleset
    return max(version, 0)


def call(service, operation, body, content_type="application/json"):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    reply = request(service.port, "POST", "/api/source-workspace/" + operation,
                    {"Origin": "http://127.0.0.1:%d" % service.port, "Content-Type": content_type}, data)
    return reply.status, json.loads(reply.body)


def ok(test, service, operation, body, content_type="application/json"):
    status, value = call(service, operation, body, content_type)
    test.assertEqual(status, 200, value)
    return value


def gone(pid):
    """True when `pid` has ended (a zombie counts: its descriptors are closed)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class ToolCount:
    """Counts, on a thread of its own, the live tool processes flashing one
    port, and keeps the highest count seen."""

    def __init__(self, port):
        self.port = port.encode()
        self.most = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.watch)
        self.thread.start()

    def count(self):
        found = 0
        for cmdline in glob.glob("/proc/[0-9]*/cmdline"):
            try:
                with open(cmdline, "rb") as f:
                    words = f.read().split(b"\0")
            except OSError:
                continue
            if CLI.encode() in words and b"flash" in words and self.port in words:
                found += 1
        return found

    def watch(self):
        while not self.stopping.wait(0.005):
            self.most = max(self.most, self.count())

    def stop(self):
        self.stopping.set()
        self.thread.join()
        return self.most


class AKilledServiceLeavesNoToolFlashing(unittest.TestCase):
    """kill -9 of the service while the lab tool holds a flash job, a
    restart on the same state directory, and a flash on the same port."""

    def setUp(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the lab publishes ports under /dev and needs root")
        tag = unique_tag()
        self.port = "/dev/cu.wchusbserial%s20" % tag
        self.description = {
            "devices": [{"name": "board", "bootDelayMs": 0,
                         "ports": [{"name": self.port[len("/dev/cu."):], "protocols": ["console", "storage"],
                                    "entry": {"vid": "1a86", "pid": "55d3", "serial_number": "5A3C011120",
                                              "product": "USB-Enhanced-SERIAL CH343", "interface": "0"}}]}],
            "tool": {"flash run": {"holdUntil": "release"}}}
        self.lab = Lab(self.description, prefix="qs-e2e-killed-flash-")
        self.addCleanup(self.lab.close)
        self.demo = os.path.join(self.lab.dir, "demo.zip")
        subprocess.run([DEMO, self.demo, "--sd-bytes", "2000"], check=True, capture_output=True)

    def service(self, **kwargs):
        service = Service("--resources", os.path.join(self.lab.dir, "resources"), env=self.lab.env, **kwargs)
        service.__enter__()
        return service

    def start_flash(self, service):
        """The reply to a flash start of the demo on the lab port."""
        with open(self.demo, "rb") as f:
            reply = request(service.port, "POST", "/api/source-workspace/import",
                            {"Origin": "http://127.0.0.1:%d" % service.port, "Content-Type": "application/zip",
                             "X-Studio-Project-Board": "vyx6207"}, f.read())
        self.assertEqual(reply.status, 200, reply.body)
        project = json.loads(reply.body)["id"]
        ports = ok(self, service, "flash/ports", {})
        port = next(p for p in ports["ports"] if p["port_name"] == self.port)
        return call(service, "flash/start", {
            "requestId": str(uuid.uuid4()), "id": project, "mode": "full", "confirmedFirmware": True,
            "port": self.port, "portIdentity": port["identity"], "soc": base64.b64encode(b"image").decode(),
            "resourceTargets": ["/sd/"]})

    def flash_calls(self):
        with open(os.path.join(self.lab.dir, "calls.jsonl")) as f:
            calls = [json.loads(line) for line in f]
        return [c for c in calls if c["args"][2:4] == ["flash", "run"]]

    def test_the_old_tool_dies_with_the_service_and_no_two_tools_flash_the_port(self):
        first = self.service()
        self.addCleanup(first.__exit__, None, None, None)
        status, job = self.start_flash(first)
        self.assertEqual(status, 200, job)
        wait_for(lambda: any("脚本写入完成" in line
                             for line in ok(self, first, "flash/job", {"jobId": job["jobId"]})["logs"]),
                 what="the tool to hold the flash")
        (held,) = self.flash_calls()
        # The tool got the device lock's descriptor and nothing else.
        self.assertEqual([os.path.basename(fd["target"]) for fd in held["extraFds"]], ["device-write.lock"], held)

        tools = ToolCount(self.port)
        try:
            first.proc.kill()
            first.proc.wait()
            second = self.service(state=first.state)
            self.addCleanup(second.__exit__, None, None, None)
            started = {}

            def start():
                status, reply = self.start_flash(second)
                if status == 200:
                    started.update(reply)
                    # It started: the tool from before is gone by now.
                    self.assertTrue(gone(held["pid"]), "a flash started beside the old tool")
                    return True
                self.assertEqual(reply.get("error"), HELD_ELSEWHERE, reply)
                return False
            wait_for(start, what="a flash to start after the old tool")
            # Only now may a held tool go on: one left from before would still be there.
            with open(os.path.join(self.lab.dir, "release"), "w"):
                pass
            wait_for(lambda: ok(self, second, "flash/job", {"jobId": started["jobId"]})["state"] != "running",
                     what="the second flash to end")
        finally:
            most = tools.stop()
        self.assertLessEqual(most, 1, "two tools flashed the port at once")
        self.assertTrue(gone(held["pid"]))
        final = ok(self, second, "flash/job", {"jobId": started["jobId"]})
        self.assertEqual((final["state"], final["error"]), ("written", ""), final)
        self.assertEqual([os.path.basename(fd["target"]) for fd in self.flash_calls()[1]["extraFds"]],
                         ["device-write.lock"])


class AHostileEngineStaysInItsRun(unittest.TestCase):
    """--engine names a program that tries to write a canary beside the
    run, bind a port other than the agent's and connect out, in both the
    pack and the headless run."""

    def setUp(self):
        if not PROBE:
            raise unittest.SkipTest("QS_CONFINE_PROBE names the probe program")
        if landlock_abi() == 0:
            raise unittest.SkipTest("this kernel has no Landlock")
        self.dir = tempfile.mkdtemp(prefix="qs-e2e-hostile-engine-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.canary = os.path.join(self.dir, "canary")
        with open(self.canary, "w") as f:
            f.write("canary\n")
        with open(os.path.join(self.dir, "lab.json"), "w") as f:
            f.write("{}")

    def test_writes_outside_the_run_and_foreign_ports_are_refused(self):
        with Service("--engine", PROBE, env={"QUELOR_STUDIO_CLI": CLI, "QUELOR_LAB": self.dir,
                                             "QS_PROBE_OUTSIDE": self.canary}) as service:
            buffer = io.BytesIO()
            with zipfile.ZipFile(buffer, "w") as archive:
                base = os.path.join(FIXTURES, "no-ui")
                for top, _, files in os.walk(base):
                    for name in sorted(files):
                        path = os.path.join(top, name)
                        archive.write(path, os.path.relpath(path, base))
            project = ok(self, service, "import", buffer.getvalue(), "application/zip")["id"]
            ok(self, service, "start", {"id": project})
            result = {}

            def ended():
                result.update(ok(self, service, "status", {"id": project, "screenshot": False}))
                return result["phase"] in ("finished", "failed", "stopped")
            wait_for(ended, what="the run to end")
            logs = result["logs"]
            self.assertEqual(result["phase"], "finished", logs)
            refused = "write %s refused EACCES" % self.canary
            self.assertEqual(sum(line == refused for line in logs), 2, logs)  # pack and headless
            if landlock_abi() >= 4:
                binds = [line for line in logs if line.startswith(("bind ", "connect "))]
                self.assertEqual(len(binds), 3, logs)
                self.assertTrue(binds[0].endswith(" ok"), binds)  # the agent port
                self.assertTrue(binds[1].endswith(" refused EACCES"), binds)
                self.assertTrue(binds[2].endswith(" refused EACCES"), binds)
            # The service still answers, and the canary is as it was.
            ok(self, service, "status", {"id": project})
        with open(self.canary) as f:
            self.assertEqual(f.read(), "canary\n")


if __name__ == "__main__":
    unittest.main()
