"""The lab's file service (qlab/protocols/storage.py) in-process, without a
pseudo-terminal: requests go in as the host's bytes, replies come out of a
recording port. The session end to end, over a real port, is tested by the
service's own device_files tests."""

import hashlib
import hmac
import os
import shutil
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "lab"))

from qlab import description  # noqa: E402
from qlab.protocols.storage import Storage  # noqa: E402

KEY = "ab" * 32
NONCE = b"\x01\x02\x03\x04"


def crc16(data):
    """CRC-16/ARC, written here again so the lab is not checked with its own
    code."""
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def request(command, sequence, payload):
    body = bytes(12) + struct.pack("<III", len(payload) + 5, 20, 0) + bytes([1, command, 0]) \
        + struct.pack("<H", sequence) + payload
    body += struct.pack("<H", crc16(body))
    out = b"\xa5"
    for byte in body:
        out += {0xA5: b"\xa6\x01", 0xA6: b"\xa6\x02"}.get(byte, bytes([byte]))
    return out + b"\xa5"


def replies(wire):
    """(command, status, sequence, payload) of every well-formed frame."""
    out = []
    for raw in wire.split(b"\xa5"):
        body = raw.replace(b"\xa6\x01", b"\xa5").replace(b"\xa6\x02", b"\xa6")
        if len(body) < 31 or struct.unpack_from("<H", body, len(body) - 2)[0] != crc16(body[:-2]):
            continue
        out.append((body[25], body[26], struct.unpack_from("<H", body, 27)[0], body[29:-2]))
    return out


class FakePort:
    name = "usbserial-test"

    def __init__(self):
        self.baud = 0  # 0: no pacing
        self.sent = b""

    def speed(self):
        return self.baud

    def write(self, data):
        self.sent += data
        return len(data)


class FakeDevice:
    def __init__(self, root, storage):
        self.root = root
        self.booted = True
        self.state = "run"
        self.config = description.device_config({"name": "d", "storage": storage})
        self.counters = {}
        self.timers = []
        self.pulled = set()
        self.restarts = 0

    def count(self, name, n=1):
        self.counters[name] = self.counters.get(name, 0) + n

    def call_later(self, delay, callback):
        self.timers.append((delay, callback))
        return len(self.timers)

    def cancel(self, handle):
        pass

    def restart(self):
        self.restarts += 1

    def sync_ports(self):
        pass


class StorageCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qlab-storage-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.sequence = 100

    def service(self, **storage):
        storage.setdefault("key", KEY)
        self.device = FakeDevice(self.root, storage)
        self.port = FakePort()
        self.storage = Storage(self.device, self.port)
        return self.storage

    def ask(self, command, payload=b""):
        """Sends one request; the replies it produced."""
        self.sequence += 1
        self.port.sent = b""
        self.storage.on_bytes(request(command, self.sequence, payload))
        return replies(self.port.sent)

    def ok(self, command, payload=b""):
        got = self.ask(command, payload)
        self.assertEqual(len(got), 1, got)
        self.assertEqual(got[0][:3], (command, 0, self.sequence))
        return got[0][3]

    def failed(self, command, payload=b""):
        got = self.ask(command, payload)
        self.assertEqual(len(got), 1, got)
        self.assertEqual(got[0][1], 1)
        return got[0][3][0]

    def login(self):
        hello = self.ok(0, NONCE + struct.pack("<H", 476))
        proof = hmac.new(KEY.encode(), NONCE, hashlib.sha256).hexdigest().encode()
        self.assertEqual(self.ok(11, b"\x40" + proof), b"\x01")
        return hello


class Handshake(StorageCase):
    def test_hello_reports_chunk_version_and_authentication(self):
        self.service(chunk=300)
        self.assertEqual(self.ok(0, NONCE + struct.pack("<H", 476)), NONCE + struct.pack("<HBB", 300, 1, 1))
        self.service(auth=False)
        self.assertEqual(self.ok(0, NONCE + struct.pack("<H", 476))[-1], 0)

    def test_everything_but_the_handshake_needs_the_proof(self):
        self.service()
        self.assertEqual(self.failed(12), 13)
        self.ok(0, NONCE + struct.pack("<H", 476))
        self.assertEqual(self.ok(11, b"\x40" + b"0" * 64), b"\x00")
        self.assertEqual(self.device.counters["storageAuthFailures"], 1)
        self.assertEqual(self.failed(10, b"/sd"), 13)
        self.login()
        self.assertEqual(self.ok(64, b"studio-storage-v1"), b"studio-storage-v1")

    def test_credential_from_the_flashed_scripts_else_silence(self):
        self.service(key=None)
        self.assertEqual(self.ask(0, NONCE + struct.pack("<H", 476)), [])
        os.makedirs(os.path.join(self.root, "luadb"))
        with open(os.path.join(self.root, "luadb", "studio_storage_key.lua"), "w") as f:
            f.write('return "%s"\n' % KEY)
        self.storage.on_reset(False)  # a flash restarts the device
        self.login()

    def test_silent_while_starting(self):
        self.service()
        self.device.booted = False
        self.assertEqual(self.ask(0, NONCE + struct.pack("<H", 476)), [])


class Files(StorageCase):
    def setUp(self):
        super().setUp()
        self.service(capacity={"sd": 1000})
        self.login()

    def local(self, *parts):
        return os.path.join(self.root, "storage", *parts)

    def test_staged_write_check_and_commit(self):
        self.assertEqual(self.ok(12), struct.pack("<H", 28) + b"\x04/sd/\x03fat\x0e/little_flash/\x03lfs")
        self.ok(6, b"/sd/img")
        staged = b"/sd/img/.studio-0123456789abcdef.part"
        handle = self.ok(1, b"\x01" + staged)[0]
        self.assertEqual(self.ok(3, bytes([handle]) + struct.pack("<I", 0) + b"\xa5\xa6data"),
                         bytes([handle]) + struct.pack("<I", 0))
        self.assertEqual(self.ok(2, bytes([handle])), struct.pack("<I", 6))
        digest = hashlib.sha256(b"\xa5\xa6data").hexdigest().encode()
        self.assertEqual(self.ok(64, b"check\0" + staged + b"\0" + digest), b"match")
        self.assertEqual(self.ok(64, b"check\0" + staged + b"\0" + b"0" * 64), b"different")
        self.assertEqual(self.ok(64, b"commit\0" + staged + b"\0/sd/img/a.bin"), b"committed")
        with open(self.local("sd", "img", "a.bin"), "rb") as f:
            self.assertEqual(f.read(), b"\xa5\xa6data")
        self.assertEqual(self.ok(10, b"/sd/img/a.bin"), b"\x01")
        self.assertEqual(self.ok(10, b"/sd/img/missing"), b"")
        self.assertEqual(self.ok(64, b"check\0/sd/img/missing\0" + digest), b"unreadable")
        self.assertEqual(self.ok(64, b"space\0/sd"), struct.pack("<QQ", 1000, 6))

    def test_retransmission_is_answered_again_not_carried_out_twice(self):
        handle = self.ok(1, b"\x01/sd/f.bin")[0]
        write = request(3, 500, bytes([handle]) + struct.pack("<I", 0) + b"x" * 10)
        self.port.sent = b""
        self.storage.on_bytes(write)
        self.storage.on_bytes(write)
        self.assertEqual(len(replies(self.port.sent)), 2)
        self.assertEqual(self.device.counters["storageWrites"], 1)
        self.assertEqual(self.device.counters["storageDuplicates"], 1)

    def test_refusals_carry_error_codes(self):
        handle = self.ok(1, b"\x01/sd/f.bin")[0]
        self.assertEqual(self.failed(3, bytes([handle]) + struct.pack("<I", 0) + b"x" * 1001), 28)  # volume full
        self.assertEqual(self.failed(3, bytes([99]) + struct.pack("<I", 0) + b"x"), 9)
        self.assertEqual(self.failed(1, b"\x01/sd/no/dir/f.bin"), 2)
        self.assertEqual(self.failed(1, b"\x01/nand/f.bin"), 2)
        self.assertEqual(self.failed(10, b"/sd/../etc"), 22)
        self.assertEqual(self.failed(8, b"/sd/none"), 2)
        self.assertEqual(self.failed(64, b"studio-storage-flash-root"), 22)

    def test_session_end_discards_unfinished_staged_files(self):
        handle = self.ok(1, b"\x01/sd/.studio-00000000000000ab.part")[0]
        self.ok(3, bytes([handle]) + struct.pack("<I", 0) + b"x")
        self.ok(1, b"\x01/sd/kept.bin")
        self.storage.on_reset(True)
        self.assertFalse(os.path.exists(self.local("sd", ".studio-00000000000000ab.part")))
        self.assertTrue(os.path.exists(self.local("sd", "kept.bin")))
        self.assertEqual(self.device.counters["storageDiscarded"], 1)

    def test_reboot_answers_then_restarts(self):
        self.assertEqual(self.ok(64, b"studio-storage-reboot"), b"rebooting")
        self.assertEqual(self.device.restarts, 1)


class FlashRoot(StorageCase):
    def test_studio_assets_live_on_the_flash_volume(self):
        self.service(mounts=["/sd/"], flashRoot=True)
        self.login()
        self.assertEqual(self.ok(64, b"studio-storage-flash-root"), b"studio_assets")
        self.ok(6, b"/studio_assets")
        handle = self.ok(1, b"\x01/studio_assets/a.png")[0]
        self.ok(2, bytes([handle]))
        self.assertTrue(os.path.isfile(os.path.join(self.root, "storage", "little_flash", "studio_assets", "a.png")))


class Faults(StorageCase):
    def setUp(self):
        super().setUp()
        self.service(pending=2)
        self.login()

    def arm(self, *faults):
        reply = self.storage.control({"faults": list(faults)})
        self.assertTrue(reply["ok"], reply)

    def test_pending_answers_before_the_result(self):
        digest = hashlib.sha256(b"").hexdigest().encode()
        handle = self.ok(1, b"\x01/sd/e")[0]
        self.ok(2, bytes([handle]))
        answers = [self.ok(64, b"check\0/sd/e\0" + digest) for _ in range(3)]
        self.assertEqual(answers, [b"pending", b"pending", b"match"])

    def test_each_switch(self):
        self.arm({"command": 10, "skip": 1, "error": 7},
                 {"command": 10, "drop": "request"},
                 {"command": 64, "text": "space", "replyHex": "00ff"},
                 {"command": 10, "corrupt": True, "skip": 2},
                 {"command": 10, "stale": True, "skip": 3})
        self.assertEqual(self.ask(10, b"/sd"), [])            # dropped request
        self.assertEqual(self.failed(10, b"/sd"), 7)          # error code
        self.assertEqual(self.ask(10, b"/sd"), [])            # broken CRC: no valid frame
        self.assertEqual([r[2] for r in self.ask(10, b"/sd")], [self.sequence - 1, self.sequence])  # stale first
        self.assertEqual(self.ok(64, b"space\0/sd"), b"\x00\xff")
        self.assertEqual(self.storage.control({})["faults"], [])
        self.assertFalse(self.storage.control({"faults": [{"bogus": 1}]})["ok"])

    def test_unplug_instead_of_an_answer(self):
        self.arm({"command": 12, "unplug": True})
        self.assertEqual(self.ask(12), [])
        self.assertEqual(self.device.pulled, {"usbserial-test"})


class Pacing(StorageCase):
    def test_reply_waits_for_the_line(self):
        self.service()
        self.port.baud = 115200
        self.storage.on_bytes(request(0, 1, NONCE + struct.pack("<H", 476)))
        # 39 request bytes and 41 reply bytes at 11,520 bytes a second: the
        # answer is due about 7 ms later, so it waits on a timer.
        self.assertEqual(self.port.sent, b"")
        self.assertEqual(len(self.device.timers), 1)
        delay, wake = self.device.timers[0]
        self.assertGreater(delay, 0.004)
        self.assertLess(delay, 0.008)
        time.sleep(delay + 0.003)
        wake()
        self.assertEqual(len(replies(self.port.sent)), 1)


if __name__ == "__main__":
    unittest.main()
