"""Official firmware options through the API: a lab device read over its
port, the official catalog of the origin stand-in reached through the
download test hook, the manual listing and the generic-controller board."""

import json
import os
import subprocess
import sys
import unittest
import urllib.request

from harness import LabTest, request
from test_projects import make_zip

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVE = os.path.join(ROOT, "tools", "origin", "serve.py")
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class OfficialFirmware(LabTest):
    """One lab board and the origin stand-in for the class, and a service
    using both."""

    @classmethod
    def lab_description(cls, directory):
        cls.port_name = "/dev/cu.wchusbserial%s40" % cls.tag
        cls.board = {"name": "board", "bootDelayMs": 0,
                     "ports": [{"name": cls.port_name[len("/dev/cu."):],
                                "entry": {"vid": "1a86", "pid": "55d3", "serial_number": "5A3C0" + cls.tag,
                                          "product": "USB-Enhanced-SERIAL CH343", "interface": "0"}}]}
        return {"devices": [cls.board]}

    @classmethod
    def setUpClass(cls):
        cls.origin = subprocess.Popen([sys.executable, "-B", SERVE, "--port", "0"], stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True)
        try:
            line = cls.origin.stdout.readline().strip()
            assert line.startswith("READY "), line
            cls.origin_url = line.split(" ", 1)[1]
            cls.service_env = {"QUELOR_STUDIO_DOWNLOAD_ORIGIN": cls.origin_url}
            super().setUpClass()
        except BaseException:
            cls.stop_origin()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.stop_origin()

    @classmethod
    def stop_origin(cls):
        cls.origin.terminate()
        cls.origin.wait(timeout=60)
        cls.origin.stdout.close()

    def own(self):
        return {"Origin": "http://127.0.0.1:%d" % self.service.port}

    def call(self, operation, body):
        reply = request(self.service.port, "POST", "/api/source-workspace/" + operation,
                        {**self.own(), "Content-Type": "application/json"}, json.dumps(body).encode())
        return reply.status, json.loads(reply.body)

    def control(self, query):
        with OPENER.open(self.origin_url + query, timeout=60) as reply:
            return json.load(reply)

    def import_project(self, board, files):
        reply = request(self.service.port, "POST", "/api/source-workspace/import",
                        {**self.own(), "Content-Type": "application/zip", "X-Studio-Project-Board": board},
                        make_zip(files))
        self.assertEqual(reply.status, 200, reply.body)
        return json.loads(reply.body)["id"]

    def port(self):
        status, document = self.call("wdx/ports", {})
        self.assertEqual(status, 200, document)
        ours = [p for p in document["ports"] if p["port_name"] == self.port_name]
        self.assertEqual(len(ours), 1, document)
        return {"port": self.port_name, "portIdentity": ours[0]["identity"]}

    def set_device(self, **members):
        self.lab.describe(self, {"devices": [dict(self.board, **members)]})

    def tool_calls(self):
        path = os.path.join(self.lab.dir, "calls.jsonl")
        if not os.path.exists(path):
            return 0
        with open(path) as f:
            return sum(1 for _ in f)

    def test_a_vyx6207_project_on_the_labs_board(self):
        self.set_device()
        project = self.import_project("vyx6207", {"main.lua": "vyxui.show()\n"})
        status, reply = self.call("flash/official-firmware",
                                  {"id": project, **self.port(), "mode": "script", "recommendMode": True})
        self.assertEqual(status, 200, reply)
        files = self.origin_url + "/files/"
        self.assertEqual(reply["model"], "Vyx5303")
        self.assertEqual(reply["features"], ["vyxui"])
        self.assertEqual(reply["requiredVersion"], "V1033")
        self.assertEqual(reply["deviceFirmwareNumber"], "103")
        self.assertEqual(reply["selected"]["name"], "Quelor-SoC_V1033_Vyx5303_103.soc")
        self.assertEqual(reply["latestFirmware"]["name"], "Quelor-SoC_V1035_Vyx5303_103.soc")
        self.assertTrue(reply["selected"]["url"].startswith(files), reply["selected"]["url"])
        self.assertTrue(reply["latestFirmware"]["url"].startswith(files))
        self.assertEqual(reply["recommendedMode"], "full")
        self.assertEqual(reply["modelSource"], "hw")
        self.assertEqual(reply["reportedHardware"], "Vyx5303_A10")

        # Without a port, a chosen model is listed without reading the device.
        before = self.tool_calls()
        status, reply = self.call("flash/official-firmware",
                                  {"id": project, "officialModel": "vyx5303", "mode": "full"})
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["modelSource"], "manual")
        self.assertEqual(self.tool_calls(), before)

        self.control("/__control?files=500")
        try:
            status, reply = self.call("flash/official-firmware",
                                      {"id": project, "officialModel": "vyx5303", "mode": "full"})
        finally:
            self.control("/__control?files=ok")
        self.assertEqual(status, 400)
        self.assertTrue(reply["error"].startswith("官方固件目录请求失败，可重试或手动选择匹配的 SOC 固件。: "),
                        reply["error"])

    def test_a_t6401_board_reporting_only_the_generic_controller(self):
        self.set_device(hardware="Vyx5301",
                        probe=[{"baud": 6000000, "mode": "binary",
                                "lines": ["+HW: Vyx5301", "BASEINFO: Vyx5301 Quelor_V1033_Vyx530X"]}])
        project = self.import_project("t6401", {"main.lua": "print('t6401')\n"})
        status, reply = self.call("flash/official-firmware", {"id": project, **self.port(), "mode": "script"})
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["model"], "Vyx5210")
        self.assertEqual(reply["modelSource"], "project")
        self.assertEqual(reply["reportedHardware"], "Vyx5301")
        self.assertIs(reply["requiresFirmwareConfirmation"], True)
        self.assertIsNone(reply["selected"])
        self.assertEqual(reply["selectionMessage"],
                         "设备仅上报通用主控标识。请确认 T6401 当前使用的固件编号，再从列表选择，或手动选择原始 .soc。")


if __name__ == "__main__":
    unittest.main()
