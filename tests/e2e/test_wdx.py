"""The serial-screen debugging session through the real service and the
device lab's WDX screen: connect on a listed port, exchange frames with
increasing cursors, one session at a time, role directions, unplugging and
expiry. Needs root (the lab publishes ports under /dev)."""

import fcntl
import hashlib
import json
import os
import time
import unittest

from harness import LabTest, request, wait_for

HANDSHAKE = "AA 55 01 00 01 8F FE E4"
READY = "AA 55 01 00 07 A2 01 31 2E 30 00 00 ED F8"
WRITE = "AA 55 01 00 08 80 01 00 05 00 02 01 F4 35 7C"
ACK = "AA 55 01 00 04 F0 00 80 00 52 E4"
READ = "AA 55 01 00 03 81 01 00 20 78"
REPORT = "AA 55 01 00 08 A1 01 00 05 00 02 01 F4 F6 A8"
ENDED = "WDX 会话已结束，请重新连接。"

DICTIONARY = {"protocol": "WDX", "version": 1,
              "variables": [{"name": "temp", "address": 256, "type": "I16"}],
              "pages": [{"name": "main", "index": 1}]}


class ScreenLab(LabTest):
    """A lab with one WDX screen, and a service on it."""

    @classmethod
    def lab_description(cls, directory):
        cls.port = "wdxe2e" + cls.tag
        dict_path = os.path.join(directory, "screen.wdx.json")
        with open(dict_path, "w") as f:
            json.dump(DICTIONARY, f)
        return {"devices": [{"name": "screen", "bootDelayMs": 0,
                             "wdx": {"dict": dict_path, "readyDelayMs": None},
                             "ports": [{"name": cls.port, "protocols": ["wdx"],
                                        "entry": {"vid": "1a86", "pid": "55d3", "serial_number": "E2E"}}]}]}

    @property
    def device(self):
        return "/dev/cu." + self.port


class WdxSession(ScreenLab):
    def call(self, operation, body):
        port = self.service.port
        reply = request(port, "POST", "/api/source-workspace/" + operation,
                        {"Origin": f"http://127.0.0.1:{port}", "Content-Type": "application/json"},
                        json.dumps(body).encode())
        return reply.status, json.loads(reply.body)

    def ok(self, operation, body):
        status, value = self.call(operation, body)
        self.assertEqual(status, 200, value)
        return value

    def refused(self, operation, body):
        status, value = self.call(operation, body)
        self.assertEqual(status, 400, value)
        return value["error"]

    def listed(self):
        ports = self.ok("wdx/ports", {})["ports"]
        return next(record for record in ports if record["port_name"] == self.device)

    def connect(self, role="mcu"):
        record = self.listed()
        session = self.ok("wdx/connect", {"port": record["port_name"], "portIdentity": record.get("identity"),
                                          "role": role, "baudRate": 115200})["session"]
        self.addCleanup(self.call, "wdx/close", {"session": session})
        return session

    def frames(self, session, after, count):
        """Reads until `count` frames after `after` arrived."""
        deadline = time.monotonic() + 20
        while True:
            reply = self.ok("wdx/read", {"session": session, "after": after})
            if len(reply["frames"]) >= count or time.monotonic() > deadline:
                return reply

    def lock_free(self):
        """Whether the service released its lock on the lab port."""
        name = "serial-%s.lock" % hashlib.sha256(self.device.encode()).hexdigest()
        path = os.path.join(os.path.dirname(self.service.state), "DeviceHelper", name)
        try:
            fd = os.open(path, os.O_RDWR)
        except FileNotFoundError:
            return True
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False
        finally:
            os.close(fd)

    def test_capabilities(self):
        capabilities = self.ok("wdx/capabilities", {})
        self.assertIs(capabilities["wdxScreen"], True)
        self.assertIs(capabilities["wdxSerial"], True)

    def test_frames_round_trip_with_increasing_cursors(self):
        session = self.connect()
        self.assertEqual(len(session), 32)
        self.ok("wdx/send", {"session": session, "hex": HANDSHAKE})
        first = self.frames(session, 0, 2)
        self.assertEqual([(f["sequence"], f["direction"], f["hex"]) for f in first["frames"]],
                         [(1, "tx", HANDSHAKE), (2, "rx", READY)])
        self.assertEqual(first["frames"][1]["payload"], "01 31 2E 30 00 00")
        self.ok("wdx/send", {"session": session, "hex": WRITE, "after": first["cursor"]})
        second = self.frames(session, first["cursor"], 2)
        self.assertEqual([(f["sequence"], f["hex"]) for f in second["frames"]], [(3, WRITE), (4, ACK)])
        self.ok("wdx/send", {"session": session, "hex": READ.lower()})
        third = self.frames(session, second["cursor"], 2)
        self.assertEqual([f["hex"] for f in third["frames"]], [READ, REPORT])
        self.assertEqual(third["cursor"], 6)
        self.assertEqual(third["rxBytes"], 14 + 11 + 15)
        self.assertEqual(self.ok("wdx/read", {"session": session, "after": 6})["frames"], [])

        record = self.listed()
        self.assertEqual(self.refused("wdx/connect", {"port": record["port_name"],
                                                      "portIdentity": record.get("identity")}),
                         "已有 WDX 串口调试会话。")
        self.assertEqual(self.refused("wdx/send", {"session": session, "hex": ACK}), "报文方向与当前联调角色不符。")
        self.assertEqual(self.refused("wdx/send", {"session": session, "hex": HANDSHAKE + " 00"}),
                         "只接受长度、版本和 CRC 正确的单条 WDX v1 帧。")
        self.assertEqual(self.ok("wdx/close", {"session": session}), {"closed": True})
        self.assertTrue(self.lock_free())
        self.assertEqual(self.refused("wdx/read", {"session": session}), ENDED)

    def test_connect_checks_the_port(self):
        record = self.listed()
        cases = [({"port": 7}, "请选择串口。"),
                 ({"port": record["port_name"], "portIdentity": "other"}, "串口已断开或设备已变化。"),
                 ({"port": record["port_name"], "portIdentity": record.get("identity"), "baudRate": 250000},
                  "波特率不在 WDX v1 列表中。")]
        for body, message in cases:
            with self.subTest(body=body):
                self.assertEqual(self.refused("wdx/connect", body), message)

    def test_unplugging_the_screen_ends_the_session_with_the_read_error(self):
        session = self.connect()
        self.lab.ctl("screen", "unplug")
        self.addCleanup(self.lab.ctl, "screen", "plug")
        # The ticker drains the port every 80 ms and may meet the failure
        # first; then the session has already ended when the read arrives.
        self.assertIn(self.refused("wdx/read", {"session": session}),
                      ("WDX 串口读取失败。: 串口已断开。", ENDED))
        self.assertEqual(self.refused("wdx/read", {"session": session}), ENDED)
        self.assertTrue(self.lock_free())

    def test_the_ticker_ends_a_session_after_fifteen_silent_seconds(self):
        session = self.connect()
        started = time.monotonic()
        self.assertFalse(self.lock_free())
        # Nothing but the service's ticker can end it now.
        wait_for(self.lock_free, timeout=30, what="the session to expire")
        self.assertGreaterEqual(time.monotonic() - started, 14.5)  # not before its time
        self.assertEqual(self.refused("wdx/read", {"session": session}), ENDED)
        self.assertEqual(len(self.connect()), 32)


if __name__ == "__main__":
    unittest.main()
