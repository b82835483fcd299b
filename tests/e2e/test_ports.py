"""Serial ports through the API: the device lab's ports listed, classified
and identified; the /dev fall-back when the tool fails; the acceptance ports
checked at start-up."""

import hashlib
import json
import os
import shutil
import tempfile
import unittest

from harness import LabTest, Service, request, run_binary


def identity(*members):
    text = json.dumps(list(members), separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode()).hexdigest()


class LabPorts(LabTest):
    """One lab for the class: a CH343 board, a CH347F board and a port the
    tool does not list. Each test starts its own service."""

    lab_service = False

    @classmethod
    def lab_description(cls, directory):
        tag = cls.tag
        cls.ch343 = "/dev/cu.wchusbserial%s20" % tag
        cls.main = "/dev/cu.wchusbserial%sd1" % tag
        cls.second = "/dev/cu.wchusbserial%sd3" % tag
        cls.quiet = "/dev/cu.usbmodem%s" % tag
        return {
            "devices": [
                {"name": "board", "ports": [
                    {"name": cls.ch343[len("/dev/cu."):],
                     "entry": {"vid": "0x1A86", "pid": "0x55D3", "serial_number": "5A3C011120",
                               "product": "USB Single Serial (COM3)", "interface": "0"}}]},
                {"name": "bridge", "ports": [
                    {"name": cls.main[len("/dev/cu."):], "entry": {"vid": "1a86", "pid": "55dd",
                                                                 "product": "USB Dual_Serial"}},
                    {"name": cls.second[len("/dev/cu."):], "entry": {"vid": "1a86", "pid": "55dd",
                                                                   "product": "USB Dual_Serial"}},
                    {"name": cls.quiet[len("/dev/cu."):], "listed": False}]},
            ],
            "listOnly": [
                {"port_name": "/dev/cu.Bluetooth-Incoming-Port"},
                {"port_name": "/dev/tty.usbserial-%s" % tag},
                {"port_name": cls.ch343, "product": "a repeat"},
            ],
        }

    @property
    def env(self):
        return self.lab.env

    def set_tool(self, switches):
        self.lab.describe(self, dict(self.lab.description, tool=switches))

    def ports(self, service):
        reply = request(service.port, "POST", "/api/source-workspace/wdx/ports",
                        {"Origin": "http://127.0.0.1:%d" % service.port, "Content-Type": "application/json"},
                        b"{}")
        self.assertEqual(reply.status, 200, reply.body)
        document = json.loads(reply.body)
        # Ports of labs running beside this test may be listed too.
        ours = {p["port_name"]: p for p in document["ports"]
                if p["port_name"] in (self.ch343, self.main, self.second, self.quiet)}
        return document, ours

    def test_lists_the_labs_ports_with_roles_names_and_identities(self):
        with Service(env=self.env) as service:
            document, ours = self.ports(service)
        self.assertEqual(set(ours), {self.ch343, self.main, self.second, self.quiet})
        self.assertEqual(document["recommendedPorts"], [self.ch343, self.main])
        self.assertEqual(document["state"], "ready")
        self.assertTrue(document["requiresSelection"])
        self.assertIsNone(document["suggestedPort"])
        self.assertEqual(document["driverState"], "unknown")
        self.assertEqual((document["baudRate"], document["pollIntervalMs"], document["autoFlash"]),
                         (6000000, 1000, False))
        self.assertIsNone(document["activeLogPort"])
        names = [p["port_name"] for p in document["ports"]]
        self.assertEqual(names[:2], [self.ch343, self.main])
        self.assertNotIn("/dev/cu.Bluetooth-Incoming-Port", names)
        self.assertFalse(any(n.startswith("/dev/tty.") for n in names))

        ch343 = ours[self.ch343]
        self.assertEqual(ch343["displayName"], "CH343 · USB Single Serial")
        self.assertTrue(ch343["recommended"])
        self.assertNotIn("serial_number", ch343)
        self.assertEqual(ch343["identity"], identity(self.ch343, "0x1A86", "0x55D3", "5A3C011120",
                                                     "USB Single Serial"))
        self.assertEqual(ch343["deviceId"], identity("usb", "1a86", "0x55d3", "5A3C011120", "0"))
        self.assertEqual(ours[self.main]["displayName"], "CH347F 主芯片端口")
        self.assertEqual(ours[self.second]["displayName"], "CH347F 第二串口")
        self.assertFalse(ours[self.second]["recommended"])
        # Not in the tool's list, found as a character device in /dev.
        quiet = ours[self.quiet]
        self.assertEqual(quiet["displayName"], self.quiet)
        self.assertEqual(quiet["identity"], identity(self.quiet, None, None, None, self.quiet))
        self.assertEqual(quiet["deviceId"], quiet["identity"])
        for port in ours.values():
            self.assertEqual((port["baudRate"], port["deviceModelVerified"]), (6000000, False))

    def test_a_failing_tool_falls_back_to_dev(self):
        self.set_tool({"serial list": {"error": "USB 枚举失败"}})
        with Service(env=self.env) as service:
            document, ours = self.ports(service)
        self.assertEqual(set(ours), {self.ch343, self.main, self.second, self.quiet})
        for name, port in ours.items():
            self.assertEqual(port["identity"], identity(name, None, None, None, name))
            self.assertNotIn("vid", port)
        # The pair is told by its names alone; nothing else is recommended.
        self.assertEqual(ours[self.main]["displayName"], "CH347F 主芯片端口")
        self.assertTrue(ours[self.main]["recommended"])
        self.assertEqual(ours[self.ch343]["displayName"], self.ch343)
        self.assertFalse(ours[self.ch343]["recommended"])

    def test_acceptance_ports_are_looked_up_at_start_up(self):
        wdx = ["--wdx-flash-port", self.ch343, "--wdx-test-port", self.main, "--wdx-board", "vyx6207"]
        with Service(*wdx, env=self.env) as service:
            self.assertEqual(self.ports(service)[1][self.ch343]["recommended"], True)
        tmp = tempfile.mkdtemp(prefix="qs-ports-missing-")
        self.addCleanup(shutil.rmtree, tmp, True)
        env = dict(os.environ, HOME=tmp, **self.env)
        missing = "/dev/cu.missing%d" % os.getpid()
        code, out, err = run_binary(["--port", "0", "--device-port", "0", "--tls-port", "0", "--state-dir",
                                     os.path.join(tmp, "state"), "--wdx-flash-port", self.ch343,
                                     "--wdx-test-port", missing, "--wdx-board", "vyx6207"], env=env)
        self.assertEqual(code, 1)
        self.assertIn("Error: 找不到验收端口 %s。" % missing, err)
        self.assertEqual(out, "")


if __name__ == "__main__":
    unittest.main()
