"""The device log and firmware detection through the API against a lab
device: a session from connect to close, the lines and counters it shows,
detection of the installed firmware, and shutdown while a session runs."""

import fcntl
import hashlib
import json
import os
import time
import unittest

from harness import LabTest, Service, request

# Guards against a broken service or lab hanging the suite; never what is tested.
PATIENCE = 60.0


class DeviceLog(LabTest):
    """One lab for the class: a CH343 board logging a start-up line and a
    tick. Each test starts its own service."""

    lab_service = False

    @classmethod
    def lab_description(cls, directory):
        cls.port = "/dev/cu.wchusbserial%s30" % cls.tag
        return {"devices": [{
            "name": "board",
            "bootDelayMs": 0,
            "ports": [{"name": cls.port[len("/dev/cu."):],
                       "entry": {"vid": "1a86", "pid": "55d3", "serial_number": "S30", "interface": "0"}}],
            "log": {"lines": ["I/main {hardware} started"], "periodic": ["I/user.main tick"], "periodMs": 500},
        }]}

    def start_service(self):
        return Service("--resources", os.path.join(self.lab.dir, "resources"), env=self.lab.env)

    def device(self, **changes):
        """Changes the device's settings until the test ends."""
        description = json.loads(json.dumps(self.lab.description))
        description["devices"][0].update(changes)
        self.lab.describe(self, description)

    def post(self, service, operation, body):
        reply = request(service.port, "POST", "/api/source-workspace/" + operation,
                        {"Origin": "http://127.0.0.1:%d" % service.port, "Content-Type": "application/json"},
                        json.dumps(body).encode())
        value = json.loads(reply.body)
        self.assertEqual(reply.status, 200, value)
        return value

    def port_request(self, service):
        document = self.post(service, "wdx/ports", {})
        record = next(p for p in document["ports"] if p["port_name"] == self.port)
        return {"port": self.port, "portIdentity": record["identity"]}

    def poll(self, service, token, done, pace=0.75):
        """log/status at the page's pace until `done` holds; the status."""
        deadline = time.monotonic() + PATIENCE
        while True:
            status = self.post(service, "flash/log/status", {"token": token})
            if done(status):
                return status
            if time.monotonic() > deadline:
                raise AssertionError("gave up waiting; last status %r" % status)
            time.sleep(pace)

    def emit(self, lines):
        self.lab.ctl("board", "emit", lines=lines)

    def test_a_session_from_connect_to_close_then_detection(self):
        token = os.urandom(16).hex()
        marker = os.urandom(16).hex().upper()
        with self.start_service() as service:
            port = self.port_request(service)
            first = self.post(service, "flash/log/connect", dict(port, token=token, startupMarker=marker))
            self.assertEqual(first, {"errorLine": "", "logs": [], "readyCount": 0, "running": True,
                                     "status": "正在连接…"})
            status = self.poll(service, token, lambda s: "tick" in s["logs"])
            self.assertEqual(status["status"], "已连接 · 6000000 bps")
            self.assertIn("Vyx5303_A10 started", status["logs"])
            self.assertEqual(self.post(service, "wdx/ports", {})["activeLogPort"], self.port)

            self.emit(["W/net retry", "E/main boom", "STUDIO_READY " + marker])
            status = self.poll(service, token, lambda s: s["readyCount"] == 1)
            self.assertIn("W/net retry", status["logs"])
            self.assertIn("E/main boom", status["logs"])
            self.assertEqual(status["errorLine"], "E/main boom")

            closed = self.post(service, "flash/log/close", {"token": token})
            self.assertFalse(closed["running"])
            self.assertEqual(closed["status"], "设备已断开。")
            self.assertIsNone(self.post(service, "wdx/ports", {})["activeLogPort"])

            detected = self.post(service, "flash/detect", port)
            self.assertEqual(detected["state"], "matched", detected)
            self.assertRegex(detected["token"], "^[0-9a-f]{32}$")
            self.assertEqual((detected["name"], detected["baudRate"]), ("Vyx6207 V1033 (103)", 6000000))

    def test_detection_of_another_module_and_of_a_silent_device(self):
        with self.start_service() as service:
            port = self.port_request(service)
            self.device(hardware="Vyx5302_A10")
            self.assertEqual(self.post(service, "flash/detect", port), {"state": "unmatched"})
            self.device(log={"lines": [], "periodic": []}, probe=[])
            self.assertEqual(self.post(service, "flash/detect", port), {"state": "no_response"})

    def test_interrupt_while_a_session_runs(self):
        token = os.urandom(16).hex()
        with self.start_service() as service:
            self.post(service, "flash/log/connect", dict(self.port_request(service), token=token))
            self.poll(service, token, lambda s: s["logs"], pace=0.1)
            status, _, stderr = service.stop()
            self.assertEqual(status, 0, stderr)
            lock_dir = os.path.join(os.path.dirname(service.state), "DeviceHelper")
            name = "serial-%s.lock" % hashlib.sha256(self.port.encode()).hexdigest()
            with open(os.path.join(lock_dir, name), "rb") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)


if __name__ == "__main__":
    unittest.main()
