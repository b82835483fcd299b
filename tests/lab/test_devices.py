"""The running lab: simulated devices on pseudo-terminals under /dev/cu.*,
what the stand-in tool reads from and does to them, and a stop that leaves
nothing of the lab behind."""

import errno
import hashlib
import json
import os
import signal
import stat
import subprocess
import time
import unittest

from labtest import LAB, LabCase, unique_tag, wait_until, write_json

SOC_NAME = "Quelor-SoC_V1040_Vyx5303_105.soc"
MARKER = "0123456789abcdef0123456789ABCDEF"


def proc_alive(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except OSError:
        return False


class DeviceCase(LabCase):
    def setUp(self):
        super().setUp()
        tag = unique_tag()
        self.main = "usbserial-%sA" % tag
        self.second = "usbserial-%sB" % tag
        self.boot = "usbmodem%sBOOT" % tag
        self.native = "usbmodem%sSOC" % tag
        self.quiet = "usbserial-%sQ" % tag
        self.devices = [
            {"name": "bridge", "bootDelayMs": 0,
             "ports": [
                 {"name": self.main, "entry": {"vid": "1a86", "pid": "55d3", "serial_number": "S1",
                                               "product": "USB-Enhanced-SERIAL CH343", "interface": "0"}},
                 {"name": self.second, "protocols": [], "listed": False},
             ],
             "log": {"lines": ["I/user.main started", "E/user.main lua error: boom"]}},
            {"name": "native", "bootDelayMs": 0,
             "ports": [
                 {"name": self.native, "present": "run", "entry": {"vid": "19d1", "pid": "0001",
                                                                    "nativeUsbRole": "soc"}},
                 {"name": self.boot, "present": "boot", "protocols": [],
                  "entry": {"vid": "19d1", "pid": "0001", "nativeUsbRole": "boot"}},
             ]},
            {"name": "texty", "bootDelayMs": 0, "ports": [{"name": self.quiet}],
             "log": {"baud": 115200, "mode": "text", "lines": ["hello"]}},
        ]

    def dev(self, name):
        return "/dev/cu." + name

    def start(self, **extra):
        desc = {"devices": self.devices}
        desc.update(extra)
        return self.start_lab(desc)

    def listed(self):
        return [entry["port_name"] for entry in self.tool("--format", "json", "serial", "list").envelope()["data"]]

    def state(self, device):
        return self.ctl(device, "get")

    def script_dir(self, files):
        root = os.path.join(self.dir, "script-%d" % len(os.listdir(self.dir)))
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return root

    def soc(self):
        path = os.path.join(self.dir, SOC_NAME)
        with open(path, "wb") as f:
            f.write(b"soc")
        return path

    def log_view(self, port, baud, binary=True, probe=False):
        args = ["log", "view-binary" if binary else "view", "--format", "jsonl", "--port", self.dev(port),
                "--baud", str(baud)]
        return self.live(*args, *(["--probe"] if probe else []))

    def first_after_silence(self, device, port, viewer, views_before):
        """The first line a viewer reads after the device has seen its
        hand-shake and a sentinel was printed: the sentinel itself when the
        device stayed silent for that viewer."""
        wait_until(lambda: self.state(device)["counters"].get("logViews", 0) > views_before, "the hand-shake")
        self.ctl(device, "emit", port=port, lines=["sentinel"])
        return viewer.next()["entry"]


class PortsTest(DeviceCase):
    def test_ports_appear_as_character_devices_and_vanish_on_stop(self):
        out = self.start()
        self.assertIn("export QUELOR_LAB=%s\n" % self.dir, out)
        self.assertIn("export QUELOR_STUDIO_CLI=", out)
        links = [self.dev(p) for p in (self.main, self.second, self.native, self.quiet)]
        for link in links:
            # As a real adapter's: the entry itself is a character device,
            # whether or not links are followed, and it opens.
            self.assertTrue(stat.S_ISCHR(os.lstat(link).st_mode), link)
            self.assertTrue(stat.S_ISCHR(os.stat(link).st_mode), link)
            with os.scandir("/dev") as entries:
                entry = next(e for e in entries if e.path == link)
                self.assertFalse(entry.is_symlink())
            os.close(os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK))
        self.assertFalse(os.path.lexists(self.dev(self.boot)))
        # Listed in description order; an unlisted port is only in /dev.
        self.assertEqual(self.listed(), [self.dev(self.main), self.dev(self.native), self.dev(self.quiet)])

        with open(os.path.join(self.dir, "lab.pids")) as f:
            pids = [record["pid"] for record in json.load(f)]
        self.assertEqual(len(pids), 3)
        self.assertEqual(self.stop_lab().returncode, 0)
        for link in links:
            self.assertFalse(os.path.lexists(link), link)
        self.assertFalse(any(proc_alive(pid) for pid in pids))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "lab.pids")))

    def test_start_refuses_a_port_name_already_in_dev_and_leaves_it(self):
        foreign = self.dev(self.quiet)
        os.symlink("/dev/null", foreign)
        self.addCleanup(os.unlink, foreign)
        desc_path = os.path.join(self.dir, "desc.json")
        write_json(desc_path, {"devices": self.devices})
        proc = subprocess.run([LAB, "start", "--desc", desc_path, "--dir", self.dir], capture_output=True, text=True)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(foreign, proc.stderr)
        self.assertFalse(os.path.lexists(self.dev(self.main)))
        self.stop_lab()
        self.assertEqual(os.readlink(foreign), "/dev/null")

    def test_start_removes_ports_a_killed_lab_left_and_keeps_live_ones(self):
        self.start()
        killed = LabCase("run")
        killed.setUp()
        self.addCleanup(killed.doCleanups)
        left = "usbserial-%sK" % unique_tag()
        killed.start_lab({"devices": [{"name": "gone", "ports": [{"name": left}]}]})
        with open(os.path.join(killed.dir, "lab.pids")) as f:
            pid = json.load(f)[0]["pid"]
        os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not proc_alive(pid), "the killed device's end")
        # What a user of the port meets: the node is there but no longer opens.
        with self.assertRaises(OSError) as opened:
            os.open(self.dev(left), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.assertEqual(opened.exception.errno, errno.EIO)
        os.unlink(os.path.join(killed.dir, "lab.links"))  # as when its stop never ran

        later = LabCase("run")
        later.setUp()
        self.addCleanup(later.doCleanups)
        later.start_lab({"devices": [{"name": "new", "ports": [{"name": "usbserial-%sN" % unique_tag()}]}]})
        self.assertFalse(os.path.lexists(self.dev(left)))
        os.close(os.open(self.dev(self.main), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK))

    def test_unplug_ends_a_log_view_and_plug_brings_the_port_back(self):
        self.start()
        viewer = self.log_view(self.main, 6000000)
        self.assertEqual(viewer.next()["entry"]["message"], "started")
        self.ctl("bridge", "unplug", port=self.main)
        lines, code = viewer.rest()
        self.assertEqual(lines[-1], {"type": "error", "message": "串口已断开"})
        self.assertEqual(code, 1)
        self.assertNotIn(self.dev(self.main), self.listed())
        self.assertFalse(os.path.lexists(self.dev(self.main)))
        self.ctl("bridge", "plug", port=self.main)
        self.assertIn(self.dev(self.main), self.listed())


class ResourcesTest(DeviceCase):
    def test_start_writes_the_installed_image_and_its_manifest(self):
        self.start()
        resources = os.path.join(self.dir, "resources", "_local", "flash-resources")
        with open(os.path.join(resources, "manifest.json"), encoding="utf-8") as f:
            firmware = json.load(f)["firmware"]
        self.assertEqual(firmware["path"], "Quelor-SoC_V1033_Vyx5303_103.soc")
        self.assertEqual(firmware["id"], "vyx6207-vyx5303-v1033-103")
        self.assertEqual(firmware["baudRate"], 6000000)
        image = os.path.join(resources, firmware["path"])
        with open(image, "rb") as f:
            data = f.read()
        self.assertEqual(firmware["sha256"], hashlib.sha256(data).hexdigest())
        facts = self.tool("--format", "json", "soc", "info", image).envelope()["data"]
        self.assertEqual(facts["rom"]["version-bsp"], "V1033")
        self.assertEqual(facts["firmware"], {"model": "Vyx5303", "number": "103"})

        # A restart writes the same bytes again.
        self.stop_lab()
        self.start()
        with open(image, "rb") as f:
            self.assertEqual(f.read(), data)


class LogTest(DeviceCase):
    def test_probe_at_the_device_speed_reads_log_and_identity(self):
        self.start()
        viewer = self.log_view(self.main, 6000000, probe=True)
        entries = [viewer.next()["entry"] for _ in range(5)]
        self.assertEqual(entries, [
            {"level": "info", "module": "user.main", "message": "started"},
            {"level": "error", "module": "user.main", "message": "lua error: boom"},
            {"raw": "+HW: Vyx5303_A10"},
            {"raw": "BASEINFO: Vyx5303_A10 Quelor_V1033_Vyx530X"},
            {"raw": "firmware[103]"},
        ])

    def test_a_viewer_at_another_speed_or_form_reads_nothing(self):
        self.start()
        cases = [("bridge", self.main, 115200, True, True), ("bridge", self.main, 6000000, False, False),
                 ("texty", self.quiet, 115200, True, False)]
        for device, port, baud, binary, probe in cases:
            with self.subTest(device=device, baud=baud, binary=binary):
                before = self.state(device)["counters"].get("logViews", 0)
                viewer = self.log_view(port, baud, binary=binary, probe=probe)
                try:
                    self.assertEqual(self.first_after_silence(device, port, viewer, before), {"raw": "sentinel"})
                finally:
                    viewer.stop()
        viewer = self.log_view(self.quiet, 115200, binary=False)
        self.assertEqual(viewer.next()["entry"], {"raw": "hello"})

    def test_exit_after_entries_switch_ends_the_view(self):
        self.start(tool={"log view-binary": {"exitAfterEntries": 1}})
        viewer = self.log_view(self.main, 6000000)
        lines, code = viewer.rest()
        self.assertEqual((len(lines), code), (1, 0))

    def test_a_description_change_reaches_the_running_device(self):
        self.start()
        self.devices[0]["log"] = {"lines": ["W/net retry"]}
        write_json(os.path.join(self.dir, "lab.json"), {"devices": self.devices})
        viewer = self.log_view(self.main, 6000000)
        self.assertEqual(viewer.next()["entry"], {"level": "warn", "module": "net", "message": "retry"})


class FlashTest(DeviceCase):
    def test_script_flash_replaces_the_scripts_and_restarts_with_the_marker(self):
        self.start()
        self.script_dir({"old.lua": ""})
        script = self.script_dir({"main.lua": 'log.info("STUDIO_READY %s")\n' % MARKER,
                                  "sub/studio_storage_key.lua": 'return "%s"\n' % ("ab" * 32)})
        viewer = self.log_view(self.main, 6000000)
        self.assertEqual([viewer.next()["entry"]["message"] for _ in range(2)], ["started", "lua error: boom"])
        run = self.tool("--format", "jsonl", "flash", "script", "--soc", self.soc(), "--port", self.dev(self.main),
                        "--script", script, "--luac-debug", "0")
        self.assertEqual(run.code, 0, run.stdout)
        lines = run.json_lines()
        self.assertEqual([line["percent"] for line in lines if line.get("type") == "progress"], [0, 25, 50, 75, 100])
        self.assertEqual(lines[-1], {"command": "flash.script", "status": "ok"})
        state = self.state("bridge")
        self.assertEqual(sorted(os.listdir(state["luadb"])), ["main.lua", "sub"])
        self.assertEqual(state["firmware"]["version"], "V1033")  # a script flash keeps the firmware
        # The viewer stays connected across the restart and sees the new start.
        messages = [viewer.next()["entry"] for _ in range(3)]
        self.assertEqual(messages[2], {"raw": "STUDIO_READY " + MARKER})

    def test_full_flash_of_a_built_image_changes_what_the_device_reports(self):
        self.start()
        script = self.script_dir({"main.lua": "-- app\n", "lib/a.lua": "return 1\n"})
        image = os.path.join(self.dir, "script.bin")
        build = self.tool("--format", "json", "build", "filesystem", "--src", script, "--output", image,
                          "--bitw", "32", "--max-size-kb", "1024")
        self.assertEqual(build.code, 0)
        run = self.tool("--format", "jsonl", "flash", "run", "--soc", self.soc(), "--port", self.dev(self.main),
                        "--bin", image)
        self.assertEqual(run.json_lines()[-1], {"command": "flash.run", "status": "ok"})
        state = self.state("bridge")
        self.assertEqual(sorted(os.listdir(os.path.join(state["luadb"], "lib"))), ["a.lua"])
        viewer = self.log_view(self.main, 6000000, probe=True)
        entries = [viewer.next()["entry"] for _ in range(5)]
        self.assertIn({"raw": "BASEINFO: Vyx5303_A10 Quelor_V1040_Vyx530X"}, entries)
        self.assertIn({"raw": "firmware[105]"}, entries)

    def test_flash_switches_shape_the_progress_and_completion(self):
        script = self.script_dir({"main.lua": ""})
        self.start(tool={"flash script": {"progress": [50, 30, 100.5], "progressTimes": "times.jsonl",
                                          "completion": {"command": "flash.run", "status": "ok"}}})
        before = time.time()
        run = self.tool("--format", "jsonl", "flash", "script", "--soc", self.soc(), "--port", self.dev(self.main),
                        "--script", script)
        lines = run.json_lines()
        self.assertEqual([line["percent"] for line in lines if line.get("type") == "progress"], [50, 30, 100.5])
        self.assertEqual(lines[-1], {"command": "flash.run", "status": "ok"})
        # When each progress line went out, in order.
        with open(os.path.join(self.dir, "times.jsonl")) as f:
            times = [json.loads(line) for line in f]
        self.assertEqual([t["percent"] for t in times], [50, 30, 100.5])
        stamps = [t["time"] for t in times]
        self.assertEqual(stamps, sorted(stamps))
        self.assertLessEqual(before, stamps[0])
        self.assertLessEqual(stamps[-1], time.time())

    def test_hold_keeps_the_flash_before_its_completion_until_released(self):
        script = self.script_dir({"main.lua": ""})
        self.start(tool={"flash script": {"holdUntil": "release"}})
        flash = self.live("--format", "jsonl", "flash", "script", "--soc", self.soc(), "--port", self.dev(self.main),
                          "--script", script)
        lines = [flash.next() for _ in range(6)]
        self.assertEqual(lines[-1]["type"], "log_entry")
        self.assertIsNone(flash.proc.poll(), "held before the completion line")
        open(os.path.join(self.dir, "release"), "w").close()
        rest, code = flash.rest()
        self.assertEqual((rest, code), ([{"command": "flash.script", "status": "ok"}], 0))
        self.assertEqual(self.state("bridge")["counters"]["flashes"], 1)

    def test_unplug_during_a_slow_flash_fails_it(self):
        script = self.script_dir({"main.lua": ""})
        self.start(tool={"flash script": {"progress": list(range(0, 101, 5)), "progressDelayMs": 200}})
        flash = self.live("--format", "jsonl", "flash", "script", "--soc", self.soc(), "--port", self.dev(self.main),
                          "--script", script)
        self.assertEqual(flash.next()["percent"], 0)
        self.ctl("bridge", "unplug", port=self.main)
        lines, code = flash.rest()
        self.assertEqual(code, 1)
        self.assertEqual(lines[-1], {"type": "error", "message": "串口已断开"})
        self.assertEqual(self.state("bridge")["counters"].get("flashes", 0), 0)

    def test_boot_shows_the_boot_port_and_a_flash_there_returns_the_device_to_running(self):
        self.start()
        self.assertNotIn(self.dev(self.boot), self.listed())
        boot = self.tool("--format", "json", "device", "boot", "--chip", "ec718", "--port", self.dev(self.native))
        self.assertEqual(boot.envelope()["status"], "ok")
        self.assertEqual(self.listed(), [self.dev(self.main), self.dev(self.boot), self.dev(self.quiet)])
        script = self.script_dir({"main.lua": ""})
        run = self.tool("--format", "jsonl", "flash", "run", "--soc", self.soc(), "--port", self.dev(self.boot),
                        "--script", script)
        self.assertEqual(run.json_lines()[-1]["status"], "ok")
        self.assertEqual(self.listed(), [self.dev(self.main), self.dev(self.native), self.dev(self.quiet)])
        reboot = self.tool("--format", "json", "device", "reboot", "--port", self.dev(self.native), "--chip", "ec718")
        self.assertEqual(reboot.envelope()["status"], "ok")
        counters = self.state("native")["counters"]
        self.assertEqual((counters["boots"], counters["flashes"]), (1, 1))
        self.assertEqual(self.calls()[-1], ["--format", "json", "device", "reboot", "--port", self.dev(self.native),
                                            "--chip", "ec718"])

    def test_device_commands_on_a_port_that_is_gone_fail(self):
        self.start()
        self.ctl("native", "unplug")
        for argv in (["device", "boot", "--chip", "ec718", "--port", self.dev(self.native)],
                     ["device", "reboot", "--port", self.dev(self.native)]):
            with self.subTest(argv=argv):
                run = self.tool("--format", "json", *argv)
                self.assertEqual(run.code, 1)
                self.assertEqual(run.envelope()["status"], "error")


if __name__ == "__main__":
    unittest.main()
