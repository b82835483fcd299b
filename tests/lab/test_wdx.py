"""The lab's WDX v1 serial screen (and its microcontroller role), driven
through its port as a host would: the reference frames of the protocol
go in, the acknowledgements and reports come out. Also the faults a test
arms on the screen's answers, and the built-in board whose second port is
a screen that answers from the flashed project's dictionary."""

import json
import os
import select
import subprocess
import termios
import time
import tty
import unittest

from labtest import LAB, PATIENCE, LabCase, unique_tag, wait_until

HANDSHAKE = "AA 55 01 00 01 8F FE E4"
READY = "AA 55 01 00 07 A2 01 31 2E 30 00 00 ED F8"
ACK_WRITE = "AA 55 01 00 04 F0 00 80 00 52 E4"
ACK_PAGE = "AA 55 01 00 04 F0 00 82 00 53 84"
WRITE_I16_500 = "AA 55 01 00 08 80 01 00 05 00 02 01 F4 35 7C"
READ_0100 = "AA 55 01 00 03 81 01 00 20 78"
REPORT_0100_500 = "AA 55 01 00 08 A1 01 00 05 00 02 01 F4 F6 A8"

DICTIONARY = {
    "protocol": "WDX", "version": 1,
    "variables": [{"name": "temp", "address": 0x0100, "type": "I16"},
                  {"name": "led", "address": 0x0102, "type": "U8"},
                  {"name": "label", "address": 0x0110, "type": "STR"}],
    "pages": [{"name": "main", "index": 1}, {"name": "setup", "index": 2}],
    "commands": [],
}


def crc16(data):
    """CRC16-MODBUS, written here again so the test does not check the lab
    with its own code."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def build(command, payload="", version=1):
    body = bytes([command]) + bytes.fromhex(payload)
    crc = crc16(body)
    return hexed(b"\xaa\x55" + bytes([version, len(body) >> 8, len(body) & 0xFF]) + body
                 + bytes([crc & 0xFF, crc >> 8]))


def hexed(data):
    return " ".join("%02X" % b for b in data)


def ack(status, command, error):
    return build(0xF0, "%02X %02X %02X" % (status, command, error))


class Line:
    """The host end of a lab port: raw 8N1 at a chosen speed, frames in and
    out as hex text."""

    def __init__(self, path, baud=115200):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        speed = getattr(termios, "B%d" % baud)
        attrs[4] = attrs[5] = speed
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        self.buffer = b""

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def send(self, *frames):
        os.write(self.fd, bytes.fromhex("".join(frames).replace(" ", "")))

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("nothing arrived; have %r" % hexed(self.buffer))
        ready, _, _ = select.select([self.fd], [], [], left)
        if ready:
            chunk = os.read(self.fd, 4096)
            if not chunk:
                raise EOFError("the port hung up")
            self.buffer += chunk

    def frame(self):
        """The next frame: bytes before a header are skipped, the LEN field
        says where it ends (the CRC is not checked here)."""
        deadline = time.monotonic() + PATIENCE
        while True:
            start = self.buffer.find(b"\xaa\x55")
            if start >= 0 and len(self.buffer) >= start + 5:
                end = start + 7 + (self.buffer[start + 3] << 8 | self.buffer[start + 4])
                if len(self.buffer) >= end:
                    frame, self.buffer = self.buffer[start:end], self.buffer[end:]
                    return hexed(frame)
            self._fill(deadline)

    def raw(self, count):
        deadline = time.monotonic() + PATIENCE
        while len(self.buffer) < count:
            self._fill(deadline)
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return hexed(data)


class WdxCase(LabCase):
    def setUp(self):
        super().setUp()
        self.port = "wdxscreen-%s" % unique_tag()
        self.dict_path = os.path.join(self.dir, "screen.wdx.json")
        with open(self.dict_path, "w") as f:
            json.dump(DICTIONARY, f)

    def start(self, **wdx):
        settings = {"dict": self.dict_path, "readyDelayMs": None}
        settings.update(wdx)
        self.start_lab({"devices": [{"name": "screen", "bootDelayMs": 0, "wdx": settings,
                                     "ports": [{"name": self.port, "protocols": ["wdx"]}]}]})
        wait_until(lambda: self.ctl("screen", "get")["booted"], "the screen to start")
        if settings["readyDelayMs"] is not None and settings.get("role", "screen") == "screen":
            # Its first ready frame goes out before any host set the line's
            # speed, so it never reaches a line opened after this.
            wait_until(lambda: self.wdx()["sent"], "the first ready frame")

    def line(self, baud=115200):
        line = Line("/dev/cu." + self.port, baud)
        self.addCleanup(line.close)
        return line

    def wdx(self, **members):
        return self.ctl("screen", "wdx", **members)

    def refused(self, **members):
        """The error of a control request the screen turns down."""
        proc = subprocess.run([LAB, "ctl", "--dir", self.dir, "screen", "wdx", json.dumps(members)],
                              capture_output=True, text=True, timeout=PATIENCE)
        reply = json.loads(proc.stdout)
        self.assertFalse(reply.get("ok"), reply)
        return reply["error"]

    def scripts(self, name, files):
        """A directory of flashed files: name -> text, or a dictionary
        (dumped as JSON)."""
        root = os.path.join(self.dir, name)
        os.makedirs(root)
        for file_name, content in files.items():
            with open(os.path.join(root, file_name), "w") as f:
                f.write(content if isinstance(content, str) else json.dumps(content))
        return root

    def flash(self, scripts):
        self.ctl("screen", "flashed", mode="script", dir=scripts)
        wait_until(lambda: self.ctl("screen", "get")["booted"], "the screen to start again")


class ScreenTest(WdxCase):
    def test_handshake_write_and_read_back_give_the_reference_frames(self):
        self.start()
        line = self.line()
        line.send(HANDSHAKE)
        self.assertEqual(line.frame(), READY)
        line.send(WRITE_I16_500)
        self.assertEqual(line.frame(), ACK_WRITE)
        line.send(READ_0100)
        self.assertEqual(line.frame(), REPORT_0100_500)
        self.assertEqual(self.wdx()["variables"]["0x0100"], "01 F4")

    def test_each_command_gets_its_acknowledgement_or_error_code(self):
        self.start()
        line = self.line()
        cases = [
            ("page 2", build(0x82, "00 02"), ACK_PAGE),
            ("page 2 with fade", build(0x82, "00 02 03 0A"), ACK_PAGE),
            ("page 2 sliding", build(0x82, "00 02 01 0A"), ack(1, 0x82, 7)),
            ("unknown page", build(0x82, "00 09"), ack(1, 0x82, 7)),
            ("page 0", build(0x82, "00 00"), ack(1, 0x82, 7)),
            ("unknown address", build(0x80, "02 00 05 00 02 01 F4"), ack(1, 0x80, 3)),
            ("U16 to an I16 address", "AA 55 01 00 08 80 01 00 02 00 02 00 64 81 40", ack(1, 0x80, 4)),
            ("U8 address with two bytes", build(0x80, "01 02 01 00 02 00 01"), ack(1, 0x80, 4)),
            ("read-only system address", build(0x80, "00 03 03 00 04 00 00 00 01"), ack(1, 0x80, 3)),
            ("33 entries", build(0x80, "01 02 01 00 01 01" * 33), ack(1, 0x80, 7)),
            ("STR write", "AA 55 01 00 08 80 01 10 10 00 02 4F 4B 4E 3F", ACK_WRITE),
            ("backlight 80", "AA 55 01 00 03 83 01 50 81 84", ack(0, 0x83, 0)),
            ("backlight 101", build(0x83, "01 65"), ack(1, 0x83, 7)),
            ("unknown setting", build(0x83, "09 00"), ack(1, 0x83, 7)),
            ("curve point", "AA 55 01 00 06 84 00 00 01 04 D2 CD 02", ack(0, 0x84, 0)),
            ("picture count", "AA 55 01 00 02 85 01 A2 E0", build(0xF0, "00 85 00 00 00")),
            ("clear curves", "AA 55 01 00 02 86 03 23 D1", ack(0, 0x86, 0)),
            ("undefined command", build(0x87), ack(1, 0x87, 6)),
            ("reserved command", build(0x20, "00"), ack(1, 0x20, 6)),
            ("version 2", build(0x8F, version=2), ack(1, 0x8F, 5)),
            ("LEN without CMD", "AA 55 01 00 02 82 00 01 10 28", ack(1, 0x82, 2)),
            ("LEN 0", "AA 55 01 00 00", ack(1, 0x00, 2)),
        ]
        for what, sent, expected in cases:
            with self.subTest(what):
                line.send(sent)
                self.assertEqual(line.frame(), expected)
        state = self.wdx()
        self.assertEqual(state["page"], 2)
        self.assertEqual(state["variables"]["0x0110"], "4F 4B")
        self.assertEqual(state["variables"]["0x0001"], "50")

    def test_a_rejected_write_changes_nothing(self):
        self.start()
        line = self.line()
        both = build(0x80, "01 00 05 00 02 01 F4" + "02 00 05 00 02 00 01")
        line.send(both)
        self.assertEqual(line.frame(), ack(1, 0x80, 3))
        line.send(READ_0100)
        self.assertEqual(line.frame(), build(0xA1, "01 00 05 00 02 00 00"))

    def test_reads_answer_in_request_order_with_empty_unknown_entries(self):
        self.start()
        line = self.line()
        line.send(build(0x80, "01 02 01 00 01 07"))
        self.assertEqual(line.frame(), ACK_WRITE)
        line.send(build(0x81, "01 02 7F 00 00 00"))
        self.assertEqual(line.frame(), build(0xA1, "01 02 01 00 01 07" + "7F 00 00 00 00" + "00 00 02 00 02 00 01"))

    def test_silently_dropped_frames_leave_the_next_answer_first(self):
        self.start()
        line = self.line()
        bad_crc = HANDSHAKE[:-2] + "E5"
        swapped = "AA 55 01 00 01 8F E4 FE"
        screen_frame = ACK_WRITE
        line.send("00 FF 13", bad_crc, swapped, screen_frame, HANDSHAKE)
        self.assertEqual(line.frame(), READY)
        counters = self.wdx()["counters"]
        self.assertEqual((counters["badCrc"] >= 2, counters["wrongDirection"]), (True, 1))

    def test_frames_keep_their_gap(self):
        self.start(gapMs=25)
        line = self.line()
        line.send(HANDSHAKE, HANDSHAKE, HANDSHAKE)
        self.assertEqual([line.frame() for _ in range(3)], [READY] * 3)
        times = self.wdx()["sentAt"]
        self.assertEqual(len(times), 3)
        self.assertTrue(all(later - earlier >= 0.025 for earlier, later in zip(times, times[1:])), times)

    def test_another_line_speed_hears_nothing(self):
        self.start()
        line = self.line(9600)
        line.send(HANDSHAKE)
        wait_until(lambda: self.wdx()["counters"].get("garbled", 0) >= 8, "the screen to hear the bytes")
        self.assertEqual(self.wdx()["counters"].get("framesReceived", 0), 0)


class SwitchTest(WdxCase):
    def test_drop_and_bad_crc_spoil_the_next_answers(self):
        self.start()
        line = self.line()
        self.wdx(drop=1, badCrc=1)
        line.send(READ_0100, HANDSHAKE, HANDSHAKE)
        self.assertEqual(line.frame(), READY[:-5] + "12 F8")
        self.assertEqual(line.frame(), READY)
        counters = self.wdx()["counters"]
        self.assertEqual((counters["dropped"], counters["corrupted"]), (1, 1))

    def test_noise_arrives_as_is_and_delay_still_answers(self):
        self.start()
        line = self.line()
        self.wdx(noise="00 AA 55 FF")
        self.assertEqual(line.raw(4), "00 AA 55 FF")
        self.assertEqual(self.wdx(delayMs=30)["switches"]["delayMs"], 30)
        line.send(HANDSHAKE)
        self.assertEqual(line.frame(), READY)

    def test_unplug_hangs_up_the_host(self):
        self.start()
        line = self.line()
        self.ctl("screen", "unplug")
        with self.assertRaises((EOFError, OSError)):
            line.frame()

    def test_start_restart_and_a_flashed_dictionary_send_ready(self):
        self.start(readyDelayMs=0)
        line = self.line()
        line.send("AA 55 01 00 02 86 01 A2 10")
        self.assertEqual(line.frame(), ack(0, 0x86, 0))
        self.assertEqual(line.frame(), READY)
        flashed = os.path.join(self.dir, "flashed")
        os.makedirs(flashed)
        with open(os.path.join(flashed, "other.wdx.json"), "w") as f:
            json.dump(dict(DICTIONARY, pages=[{"name": "only", "index": 7}]), f)
        self.ctl("screen", "flashed", mode="script", dir=flashed)
        self.assertEqual(line.frame(), READY)
        line.send(build(0x82, "00 07"))
        self.assertEqual(line.frame(), ack(0, 0x82, 0))
        self.assertTrue(self.wdx()["dict"].endswith("other.wdx.json"))


    def test_a_flash_drops_the_dictionary_the_control_op_loaded(self):
        self.start()
        other = os.path.join(self.dir, "other.wdx.json")
        with open(other, "w") as f:
            json.dump(dict(DICTIONARY, pages=[{"name": "five", "index": 5}]), f)
        project = self.scripts("project", {"main.lua": "", "screen.wdx.json":
                                           dict(DICTIONARY, pages=[{"name": "seven", "index": 7}])})
        plain = self.scripts("plain", {"main.lua": ""})
        line = self.line()
        # What happens, then the pages the screen knows and those it does not.
        steps = [
            ("the control op's dictionary", lambda: self.wdx(dict=other), [5], [2, 7]),
            ("a flash with its own dictionary", lambda: self.flash(project), [7], [5]),
            ("a dictionary sent after the flash", lambda: self.wdx(dict=other), [5], [7]),
            ("the next flash", lambda: self.flash(project), [7], [5]),
            ("a flash without a dictionary", lambda: self.flash(plain), [1, 2], [5, 7]),
        ]
        for what, step, known, unknown in steps:
            with self.subTest(what):
                step()
                for page in known + unknown:
                    line.send(build(0x82, "%04X" % page))
                    self.assertEqual(line.frame(), ack(0 if page in known else 1, 0x82, 0 if page in known else 7),
                                     "page %d" % page)
        self.assertEqual(self.wdx()["dict"], self.dict_path)


REPORT_0100_501 = build(0xA1, "01 00 05 00 02 01 F5")
REPORT_0100_0 = build(0xA1, "01 00 05 00 02 00 00")
WRITE_LED_7 = build(0x80, "01 02 01 00 01 07")


def spoiled(frame_hex):
    """The frame with its CRC's low byte inverted."""
    data = bytes.fromhex(frame_hex.replace(" ", ""))
    return hexed(data[:-2] + bytes([data[-2] ^ 0xFF]) + data[-1:])


class FaultTest(WdxCase):
    def test_each_fault_takes_the_answers_it_selects_and_lets_the_others_pass(self):
        self.start()
        line = self.line()
        # Faults armed, frames sent in one write, frames the host receives,
        # and how many answers the faults took.
        cases = [
            ("badCrc on any answer", [{"badCrc": True}],
             [HANDSHAKE, HANDSHAKE], [spoiled(READY), READY], 1),
            ("replyHex on the second read; other commands do not count",
             [{"command": 0x81, "skip": 1, "replyHex": REPORT_0100_501}],
             [READ_0100, HANDSHAKE, READ_0100, READ_0100], [REPORT_0100_0, READY, REPORT_0100_501, REPORT_0100_0], 1),
            ("drop two write acknowledgements",
             [{"command": 0x80, "times": 2, "drop": True}],
             [WRITE_LED_7, WRITE_LED_7, WRITE_LED_7, HANDSHAKE], [ACK_WRITE, READY], 2),
            ("delayMs lets a later answer go first",
             [{"command": 0x81, "delayMs": 300}],
             [READ_0100, HANDSHAKE], [READY, REPORT_0100_0], 1),
            ("an error answer belongs to its command",
             [{"command": 0x82, "badCrc": True}],
             [build(0x82, "00 09"), build(0x82, "00 09")], [spoiled(ack(1, 0x82, 7)), ack(1, 0x82, 7)], 1),
            ("two faults on one command: the first unskipped takes it",
             [{"command": 0x8F, "skip": 1, "drop": True}, {"command": 0x8F, "badCrc": True}],
             [HANDSHAKE, HANDSHAKE, HANDSHAKE], [spoiled(READY), READY], 2),
        ]
        for what, faults, sent, expected, taken in cases:
            with self.subTest(what):
                before = self.wdx(clear=True, faults=faults)
                self.assertEqual(len(before["faults"]), len(faults))
                line.send(*sent)
                self.assertEqual([line.frame() for _ in expected], expected)
                after = self.wdx()
                self.assertEqual(after["faults"], [])
                self.assertEqual(after["counters"].get("faults", 0) - before["counters"].get("faults", 0), taken)
                self.assertEqual(after["received"], [hexed(bytes.fromhex(f.replace(" ", ""))) for f in sent])
        # A dropped answer still carried the write out.
        self.assertEqual(self.wdx()["variables"]["0x0102"], "07")

    def test_faults_outlive_a_flash_leave_the_ready_frame_alone_and_clear_disarms_them(self):
        self.start(readyDelayMs=0)
        line = self.line()
        armed = self.wdx(faults=[{"badCrc": True}])["faults"]
        self.assertEqual(armed, [{"badCrc": True, "skip": 0, "times": 1}])
        self.flash(self.scripts("project", {"screen.wdx.json": DICTIONARY}))
        self.assertEqual(line.frame(), READY)  # sent by itself, not an answer
        line.send(HANDSHAKE)
        self.assertEqual(line.frame(), spoiled(READY))
        self.wdx(faults=[{"drop": True}, {"command": 0x81, "replyHex": "00"}])
        self.assertEqual(self.wdx(clear=True)["faults"], [])
        line.send(READ_0100)
        self.assertEqual(line.frame(), REPORT_0100_0)
        self.assertEqual(self.wdx()["counters"]["faults"], 1)

    def test_a_bad_fault_is_refused_and_arms_nothing(self):
        self.start()
        cases = [
            ("not a list", {"command": 0x81, "drop": True}, "faults must be a JSON array"),
            ("no action", [{"command": 0x81}], "a fault does one of"),
            ("two actions", [{"drop": True, "badCrc": True}], "a fault does one of"),
            ("command beyond a byte", [{"command": 256, "drop": True}], "fault.command"),
            ("times 0", [{"times": 0, "drop": True}], "fault.times"),
            ("negative skip", [{"skip": -1, "drop": True}], "fault.skip"),
            ("delay as text", [{"delayMs": "5"}], "fault.delayMs"),
            ("drop false", [{"drop": False}], "fault.drop must be true"),
            ("replyHex not hex", [{"replyHex": "AA 5G"}], "fault.replyHex"),
            ("replyHex empty", [{"replyHex": ""}], "fault.replyHex"),
            ("unknown key", [{"drop": True, "corrupt": True}], "unknown key(s) corrupt"),
            ("a good one before a bad one", [{"drop": True}, {"drop": 1}], "fault.drop must be true"),
        ]
        for what, faults, error in cases:
            with self.subTest(what):
                self.assertIn(error, self.refused(faults=faults, delayMs=50))
                state = self.wdx()
                self.assertEqual((state["faults"], state["switches"]["delayMs"]), ([], 0))


class RigTest(LabCase):
    """The built-in description's CH347F board, under names of its own: the
    main-chip port is the download and console port, the second port a
    serial screen with the default settings."""

    def test_the_built_in_board_flashes_on_its_main_port_and_its_screen_answers_from_the_flashed_dictionary(self):
        desc = json.loads(subprocess.run([LAB, "default"], capture_output=True, text=True, check=True,
                                         timeout=PATIENCE).stdout)
        board = next(device for device in desc["devices"] if device["name"] == "vyx6207-b")
        main_port, screen_port = board["ports"]
        self.assertEqual((main_port["name"], main_port.get("protocols", ["console"])),
                         ("wchusbserial5a3c0222d1", ["console"]))
        self.assertEqual((screen_port["name"], screen_port["protocols"], "wdx" in board),
                         ("wchusbserial5a3c0222d3", ["wdx"], False))
        tag = unique_tag()
        main_port["name"], screen_port["name"] = "rig-%s-d1" % tag, "rig-%s-d3" % tag
        self.start_lab({"devices": [board]})
        wait_until(lambda: self.ctl("vyx6207-b", "get")["booted"], "the board to start")
        main, screen = "/dev/cu." + main_port["name"], "/dev/cu." + screen_port["name"]

        viewer = self.live("log", "view-binary", "--format", "jsonl", "--port", main, "--baud", "6000000", "--probe")
        entries = [viewer.next()["entry"] for _ in range(5)]
        self.assertEqual(entries[2:], [{"raw": "+HW: Vyx5303_A10"},
                                       {"raw": "BASEINFO: Vyx5303_A10 Quelor_V1033_Vyx530X"},
                                       {"raw": "firmware[103]"}])
        viewer.stop()

        # The first start's ready frame went out while nobody had set the
        # line's speed, so it never reaches the host opened below.
        wait_until(lambda: self.ctl("vyx6207-b", "wdx")["sent"], "the first ready frame")
        line = Line(screen)
        self.addCleanup(line.close)
        project = os.path.join(self.dir, "project")
        os.makedirs(project)
        with open(os.path.join(project, "main.lua"), "w") as f:
            f.write('wdx = require("wdx")\n')
        with open(os.path.join(project, "screen.wdx.json"), "w") as f:
            json.dump(DICTIONARY, f)
        soc = os.path.join(self.dir, "Quelor-SoC_V1033_Vyx5303_103.soc")
        with open(soc, "wb") as f:
            f.write(b"soc")
        run = self.tool("--format", "jsonl", "flash", "script", "--soc", soc, "--port", main, "--script", project)
        self.assertEqual((run.code, run.json_lines()[-1]), (0, {"command": "flash.script", "status": "ok"}), run.stdout)
        # The restarted screen says it is ready, then answers from the flashed dictionary.
        self.assertEqual(line.frame(), READY)
        line.send(WRITE_I16_500, READ_0100, build(0x82, "00 02"))
        self.assertEqual([line.frame() for _ in range(3)], [ACK_WRITE, REPORT_0100_500, ACK_PAGE])
        state = self.ctl("vyx6207-b", "wdx")
        self.assertEqual((state["baud"], os.path.basename(state["dict"])), (115200, "screen.wdx.json"))
        self.assertEqual(state["received"], [WRITE_I16_500, READ_0100, build(0x82, "00 02")])
        self.assertEqual(self.ctl("vyx6207-b", "get")["counters"]["flashes"], 1)


class McuTest(WdxCase):
    def test_the_mcu_sends_host_frames_and_records_the_answers(self):
        self.start(role="mcu", script=[HANDSHAKE])
        line = self.line()
        self.ctl("screen", "reboot")  # the script goes out at each start, once the line is set up
        self.assertEqual(line.frame(), HANDSHAKE)
        self.wdx(send=[WRITE_I16_500, {"cmd": 0x82, "payload": "00 01"}])
        self.assertEqual([line.frame(), line.frame()], [WRITE_I16_500, "AA 55 01 00 03 82 00 01 10 28"])
        line.send(READY, ACK_WRITE)
        wait_until(lambda: len(self.wdx()["received"]) == 2, "the answers")
        self.assertEqual(self.wdx()["received"], [READY, ACK_WRITE])


if __name__ == "__main__":
    unittest.main()
