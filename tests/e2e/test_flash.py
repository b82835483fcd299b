"""Flashing a stored project through the API, end to end on the device lab:
the demo project imported, its storage plan, a flash that writes the scripts
and then uploads the resources over the device's file service, the repeated
start, the device's free space, a reboot, and a SIGINT during a flash."""

import base64
import glob
import json
import os
import random
import shutil
import subprocess
import tempfile
import time
import unittest
import uuid
import zipfile

from harness import Service, request, wait_for

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAB = os.path.join(ROOT, "tools", "lab", "lab")
CLI = os.path.join(ROOT, "tools", "lab", "quelor-cli")
DEMO = os.path.join(ROOT, "tools", "lab", "demo-project")


class FlashOnTheLab(unittest.TestCase):
    """One lab device with the file service beside its console, under a port
    name no other test uses."""

    def setUp(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the lab publishes ports under /dev and needs root")
        tag = "%08x%04x" % (os.getpid(), random.randrange(1 << 16))
        self.port = "/dev/cu.wchusbserial%s20" % tag
        self.dir = tempfile.mkdtemp(prefix="qs-flash-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        description = {"devices": [{
            "name": "board", "bootDelayMs": 0,
            "ports": [{"name": self.port[len("/dev/cu."):], "protocols": ["console", "storage"],
                       "entry": {"vid": "1a86", "pid": "55d3", "serial_number": "5A3C011120",
                                 "product": "USB-Enhanced-SERIAL CH343", "interface": "0"}}]}]}
        desc = os.path.join(self.dir, "desc.json")
        with open(desc, "w") as f:
            json.dump(description, f)
        proc = subprocess.run([LAB, "start", "--desc", desc, "--dir", self.dir], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.addCleanup(subprocess.run, [LAB, "stop", "--dir", self.dir], capture_output=True, timeout=60)
        self.demo = os.path.join(self.dir, "demo.zip")
        self.marker = subprocess.run([DEMO, self.demo, "--sd-bytes", "200000"], check=True, capture_output=True,
                                     text=True).stdout.strip()
        # The lab's tool resource directory holds the firmware its devices run.
        self.service = Service("--resources", os.path.join(self.dir, "resources"),
                               env={"QUELOR_LAB": self.dir, "QUELOR_STUDIO_CLI": CLI}).__enter__()
        self.addCleanup(self.service.__exit__, None, None, None)

    def call(self, operation, body):
        reply = request(self.service.port, "POST", "/api/source-workspace/" + operation,
                        {"Origin": "http://127.0.0.1:%d" % self.service.port, "Content-Type": "application/json"},
                        json.dumps(body).encode())
        return reply.status, json.loads(reply.body)

    def ok(self, operation, body):
        status, value = self.call(operation, body)
        self.assertEqual(status, 200, value)
        return value

    def import_demo(self):
        with open(self.demo, "rb") as f:
            data = f.read()
        reply = request(self.service.port, "POST", "/api/source-workspace/import",
                        {"Origin": "http://127.0.0.1:%d" % self.service.port, "Content-Type": "application/zip",
                         "X-Studio-Project-Board": "vyx6207"}, data)
        self.assertEqual(reply.status, 200, reply.body)
        return json.loads(reply.body)["id"]

    def lab_device(self):
        out = subprocess.run([LAB, "ctl", "--dir", self.dir, "board", "get"], capture_output=True, text=True,
                             timeout=30).stdout
        return json.loads(out)

    def our_port(self):
        ports = self.ok("flash/ports", {})
        self.assertIs(ports["deviceReboot"], True)
        return next(p for p in ports["ports"] if p["port_name"] == self.port)

    def start_body(self, project, port, **extra):
        body = {"requestId": str(uuid.uuid4()), "id": project, "mode": "full", "confirmedFirmware": True,
                "port": self.port, "portIdentity": port["identity"], "soc": base64.b64encode(b"image").decode(),
                "resourceTargets": ["/sd/", "/little_flash/"]}
        body.update(extra)
        return body

    def test_a_project_reaches_the_device_with_its_resources(self):
        project = self.import_demo()
        port = self.our_port()
        plan = self.ok("flash/storage-plan", {"id": project})
        self.assertEqual([t["path"] for t in plan["targets"]], ["/luadb/", "/sd/", "/little_flash/"])
        self.assertIs(plan["supported"], True)
        with zipfile.ZipFile(self.demo) as archive:
            files = [i for i in archive.infolist() if not i.is_dir()]
        for target in plan["targets"][1:]:
            mine = [i for i in files if i.filename.startswith("resources" + target["path"])]
            self.assertEqual((target["files"], target["requiredBytes"]), (len(mine), sum(i.file_size for i in mine)))

        body = self.start_body(project, port)
        job = self.ok("flash/start", body)
        self.assertEqual(job["state"], "running")
        seen, written = [(job["stage"], job["progress"])], []
        while job["state"] == "running":
            time.sleep(0.05)
            job = self.ok("flash/job", {"jobId": job["jobId"]})
            seen.append((job["stage"], job["progress"]))
            if "resourceBytesWritten" in job:
                written.append(job["resourceBytesWritten"])
        self.assertEqual((job["state"], job["stage"], job["progress"], job["error"]),
                         ("written", "写入校验通过", 100, ""), job)
        stages = [stage for stage, _ in seen]
        self.assertEqual(stages[0], "正在等待设备进入下载模式")
        self.assertIn("脚本已写入，等待设备文件服务", stages)
        # The stages come in their order (a quick one may pass between two
        # polls), the flash itself stays at or below 60, and nothing goes back.
        order = ["正在等待设备进入下载模式", "正在烧录与校验", "脚本已写入，等待设备文件服务", "写入校验通过"]
        firsts = [order.index(s) for s in dict.fromkeys(stages) if s in order]
        self.assertEqual(firsts, sorted(firsts), stages)
        self.assertTrue(all(p <= 60 for s, p in seen if s == "正在烧录与校验"), seen)
        self.assertEqual([p for _, p in seen], sorted(p for _, p in seen), seen)
        self.assertEqual(written, sorted(written))
        self.assertEqual(job["resourceBytesWritten"], job["resourceBytesTotal"])
        for line in job["logs"]:
            self.assertNotIn("studio_storage_key", line)

        # Byte for byte on the device's volumes, and restarted once.
        with zipfile.ZipFile(self.demo) as archive:
            for name in archive.namelist():
                if name.startswith("resources/"):
                    with open(os.path.join(self.dir, "devices/board/storage", name[len("resources/"):]), "rb") as f:
                        self.assertEqual(f.read(), archive.read(name), name)
        self.assertEqual(self.lab_device()["counters"]["storageReboots"], 1)
        self.assertFalse(glob.glob(os.path.join(self.service.state, "source-flash-*")))

        # The same start again: the same job, no new flash; other targets: refused.
        flashes = self.tool_flashes()
        self.assertEqual(self.ok("flash/start", body)["jobId"], job["jobId"])
        self.assertEqual(self.tool_flashes(), flashes)
        self.assertEqual(self.call("flash/start", dict(body, resourceTargets=["/sd/"])),
                         (400, {"error": "烧录请求与此前参数不一致。"}))

        space = self.ok("flash/storage-space", {"id": project, "port": self.port, "portIdentity": port["identity"]})
        self.assertEqual(sorted(space["targets"]), ["/little_flash/", "/sd/"])
        self.assertGreater(space["targets"]["/sd/"]["usedBytes"], 200000)
        for area in space["targets"].values():
            self.assertIsInstance(area["remainingBytes"], int)
        self.assertEqual(self.ok("flash/reboot", {"port": self.port, "portIdentity": port["identity"]}),
                         {"port": self.port, "sent": True})

    def test_a_script_flash_uses_the_firmware_the_device_runs_then_the_device_starts_the_project(self):
        project = self.import_demo()
        port = self.our_port()
        body = self.start_body(project, port, mode="script")
        del body["soc"]
        job = self.ok("flash/start", body)
        self.assertEqual(job["state"], "running")
        stages = []
        while job["state"] == "running":
            time.sleep(0.05)
            job = self.ok("flash/job", {"jobId": job["jobId"]})
            if not stages or stages[-1] != job["stage"]:
                stages.append(job["stage"])
        self.assertEqual((job["state"], job["progress"], job["error"]), ("written", 100, ""), job)
        self.assertIn("脚本已写入，等待设备文件服务", stages)

        # No image named: the device was proven to run the installed one.
        with open(os.path.join(self.dir, "calls.jsonl")) as f:
            calls = [json.loads(line)["args"] for line in f]
        self.assertTrue(any(args[:2] == ["log", "view-binary"] for args in calls))
        flash = [args for args in calls if args[2:3] == ["flash"]]
        self.assertEqual(len(flash), 1)
        installed = os.path.realpath(os.path.join(self.dir, "resources", "_local", "flash-resources",
                                                  "Quelor-SoC_V1033_Vyx5303_103.soc"))
        self.assertEqual(flash[0][:7], ["--format", "jsonl", "flash", "script", "--soc", installed, "--port"])
        self.assertEqual(flash[0][7], self.port)
        self.assertEqual(flash[0][8], "--script")
        self.assertTrue(flash[0][9].endswith("/staging"), flash[0])
        self.assertEqual(flash[0][10:], ["--luac-debug", "0"])

        # The job has let the port go: the device's log shows the project start.
        token = os.urandom(16).hex()
        self.ok("flash/log/connect", {"port": self.port, "portIdentity": port["identity"], "token": token,
                                      "startupMarker": self.marker})
        wait_for(lambda: self.ok("flash/log/status", {"token": token})["readyCount"] == 1, timeout=60,
                 what="the project's start in the device's log")
        self.ok("flash/log/close", {"token": token})

    def tool_flashes(self):
        with open(os.path.join(self.dir, "calls.jsonl")) as f:
            return sum(1 for line in f if json.loads(line)["args"][2:3] == ["flash"])

    def test_sigint_during_a_flash_waits_for_the_job(self):
        project = self.import_demo()
        port = self.our_port()
        with open(os.path.join(self.dir, "lab.json")) as f:
            description = json.load(f)
        description["tool"] = {"flash run": {"progressDelayMs": 300}}
        with open(os.path.join(self.dir, "lab.json.tmp"), "w") as f:
            json.dump(description, f)
        os.replace(os.path.join(self.dir, "lab.json.tmp"), os.path.join(self.dir, "lab.json"))
        job = self.ok("flash/start", self.start_body(project, port))
        wait_for(lambda: self.ok("flash/job", {"jobId": job["jobId"]})["progress"] > 0, what="progress")
        status, _, _ = self.service.stop()
        self.assertEqual(status, 0)
        self.assertFalse(glob.glob(os.path.join(self.service.state, "source-flash-*")))
        # The job ran to its end: the resources are on the device.
        self.assertTrue(os.path.exists(os.path.join(self.dir, "devices/board/storage/little_flash/a5.bin")))


if __name__ == "__main__":
    unittest.main()
