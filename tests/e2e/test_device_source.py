"""The device helper's source operations on the device lab: a page's source
package flashed through source/start to "written", the official-firmware
choice of source/preflight, and no temporary workspace left behind after a
success, a failed job or a refused start."""

import base64
import glob
import json
import os
import re
import subprocess
import time
import unittest
import uuid

from harness import ROOT, LabTest, Origin, request

DEMO = os.path.join(ROOT, "tools", "lab", "demo-project")
PAGE = "http://127.0.0.1:19066"


class SourceOnTheLab(LabTest):
    """One lab board with the file service beside its console, the origin
    stand-in for the firmware catalog, and a service that reaches both."""

    lab_resources = True

    @classmethod
    def lab_description(cls, directory):
        cls.port = "/dev/cu.wchusbserial%s20" % cls.tag
        return {"devices": [{
            "name": "board", "bootDelayMs": 0,
            "ports": [{"name": cls.port[len("/dev/cu."):], "protocols": ["console", "storage"],
                       "entry": {"vid": "1a86", "pid": "55d3", "serial_number": "5A3C011120",
                                 "product": "USB-Enhanced-SERIAL CH343", "interface": "0"}}]}]}

    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        try:
            cls.service_env = {"QUELOR_STUDIO_DOWNLOAD_ORIGIN": cls.origin.url}
            super().setUpClass()
        except BaseException:
            cls.origin.stop()
            raise
        try:
            cls.dir = cls.lab.dir
            demo = os.path.join(cls.dir, "demo.zip")
            subprocess.run([DEMO, demo, "--sd-bytes", "20000"], check=True, capture_output=True)
            with open(demo, "rb") as f:
                cls.package = {"data": base64.b64encode(f.read()).decode(), "name": "demo.zip", "board": "vyx6207"}
            cls.root = os.path.join(cls.service.state, "source-workspaces")
            cls.token = cls.call("capabilities", {})[1]["authToken"]
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.origin.stop()

    @classmethod
    def call(cls, operation, body):
        headers = {"Origin": PAGE, "Content-Type": "application/json"}
        if operation != "capabilities":
            headers["Authorization"] = "Bearer " + cls.token
        reply = request(cls.service.device_port, "POST", "/api/flash/" + operation, headers, json.dumps(body).encode())
        return reply.status, json.loads(reply.body)

    def ok(self, operation, body):
        status, value = self.call(operation, body)
        self.assertEqual(status, 200, value)
        return value

    def identity(self):
        return next(p for p in self.ok("ports", {})["ports"] if p["port_name"] == self.port)["identity"]

    def start_body(self, **extra):
        body = {"source": self.package, "port": self.port, "port_identity": self.identity(), "mode": "full",
                "soc": base64.b64encode(b"image").decode(), "request_id": str(uuid.uuid4())}
        body.update(extra)
        return body

    def finished(self, job):
        while job["state"] == "running":
            time.sleep(0.05)
            job = self.ok("job", {"jobId": job["jobId"]})
        return job

    def assert_no_temporary_workspace(self):
        self.assertEqual(glob.glob(os.path.join(self.root, ".tmp*")), [])

    def test_a_source_package_reaches_the_device_and_leaves_nothing_behind(self):
        job = self.finished(self.ok("source/start", self.start_body()))
        self.assertEqual((job["state"], job["error"]), ("written", ""), job)
        self.assert_no_temporary_workspace()
        projects = [name for name in os.listdir(self.root) if re.fullmatch("[0-9a-f]{32}", name)]
        self.assertEqual(projects, [], "the project lived only in the temporary workspace")

        self.lab.describe(self, {**self.lab.description, "tool": {"flash run": {"error": "写入失败"}}})
        job = self.finished(self.ok("source/start", self.start_body()))
        self.assertEqual(job["state"], "failed", job)
        self.assert_no_temporary_workspace()

        status, value = self.call("source/start", self.start_body(port_identity="another-device"))
        self.assertEqual((status, value), (400, {"error": "所选串口上的设备已变化，请重新发起真机验证。"}))
        self.assert_no_temporary_workspace()

    def test_preflight_answers_the_official_firmware_choice(self):
        body = self.start_body(mode="script")
        del body["soc"]
        status, value = self.call("source/start", body)
        self.assertEqual((status, value), (400, {"error": "请选择串口和烧录方式，并核对当前底层固件。"}))
        choice = self.ok("source/preflight", body)
        # The lab device's report and the catalog's image for it.
        self.assertEqual((choice["reportedVersion"], choice["model"]), ("V1033", "Vyx5303"))
        self.assertEqual(choice["selected"]["name"], "Quelor-SoC_V1033_Vyx5303_103.soc")
        self.assert_no_temporary_workspace()


if __name__ == "__main__":
    unittest.main()
