"""The stand-in flashing tool on its own: output shapes of every command line,
the call log and the failure switches. No device runs here; the device-backed
commands are covered by test_devices.py."""

import json
import os
import signal
import struct
import subprocess
import tempfile
import unittest
import zipfile

from labtest import CLI, LabCase, run_tool

SOC = "Quelor-SoC_V1033_Vyx5303_103.soc"


class ToolCase(LabCase):
    def setUp(self):
        super().setUp()
        self.describe({})

    def file(self, name, data=b""):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def switch(self, command, **switches):
        self.describe({"tool": {command: switches}})


class SerialListTest(ToolCase):
    def test_lists_listing_entries_verbatim_in_one_envelope_line(self):
        entries = [
            {"port_name": "/dev/cu.usbmodem1101", "vid": 6609, "pid": "0x0001", "serial_number": "A1",
             "product": "EC7xx", "interface_number": "2", "nativeUsbRole": "soc"},
            {"port_name": "/dev/tty.usbserial-1", "vid": "0X1A86"},
            {"port_name": "/dev/cu.usbmodem1101"},
        ]
        self.describe({"listOnly": entries})
        run = self.tool("--format", "json", "serial", "list")
        self.assertEqual(run.code, 0)
        self.assertEqual(run.envelope(), {"status": "ok", "data": entries})

    def test_ports_of_devices_that_are_not_plugged_in_are_not_listed(self):
        self.describe({"devices": [{"name": "d", "ports": [{"name": "qlab-absent-port", "entry": {"vid": "1a86"}}]}]})
        self.assertEqual(self.tool("--format", "json", "serial", "list").envelope()["data"], [])

    def test_format_may_follow_the_subcommand(self):
        self.assertEqual(self.tool("serial", "list", "--format", "json").envelope(), {"status": "ok", "data": []})


class SocInfoTest(ToolCase):
    def test_facts_come_from_the_standard_file_name(self):
        image = self.file(SOC, b"x" * 10)
        data = self.tool("--format", "json", "soc", "info", image).envelope()["data"]
        self.assertEqual(data["chip"]["type"], "ec718")
        self.assertEqual(data["rom"]["version-bsp"], "V1033")
        self.assertEqual(data["download"]["script_addr"], "0x00300000")

    def test_an_image_rule_answers_its_facts_verbatim(self):
        image = self.file("custom.soc", b"x")
        facts = {"chip": {"type": "EC718"}, "rom": {}}
        self.describe({"images": [{"name": "other*.soc", "info": {}}, {"name": "cust*.soc", "info": facts}]})
        self.assertEqual(self.tool("--format", "json", "soc", "info", image).envelope()["data"], facts)

    def test_a_missing_image_is_an_error_envelope(self):
        run = self.tool("--format", "json", "soc", "info", os.path.join(self.dir, "none.soc"))
        self.assertEqual(run.code, 1)
        self.assertEqual(run.envelope()["status"], "error")
        self.assertIn("none.soc", run.envelope()["error"])


def parse_image(data):
    """An independent reader of the script image layout."""
    assert data[:4] == b"QSCR"
    version, bitw, flags, _, count = struct.unpack_from("<BBBBI", data, 4)
    pos, files = 12, {}
    for _ in range(count):
        (n,) = struct.unpack_from("<H", data, pos)
        name = data[pos + 2:pos + 2 + n].decode()
        (size,) = struct.unpack_from("<I", data, pos + 2 + n)
        start = pos + 6 + n
        files[name] = data[start:start + size]
        pos = start + size
    assert pos == len(data)
    return version, bitw, flags, files


class BuildFilesystemTest(ToolCase):
    def build(self, *extra, limit="64"):
        out = os.path.join(self.dir, "script.bin")
        run = self.tool("--format", "json", "build", "filesystem", "--src", os.path.join(self.dir, "src"),
                        "--output", out, "--bitw", "32", "--max-size-kb", limit, *extra)
        return run, out

    def setUp(self):
        super().setUp()
        self.file("src/main.lua", b"PROJECT = 'x'\n")
        self.file("src/lib/b.lua", b"return 2\n")
        self.file("src/a.lua", b"\xa5" * 3)

    def test_writes_every_file_in_name_order(self):
        run, out = self.build("--luac", "--luac-debug", "0")
        self.assertEqual(run.code, 0, run.stdout)
        self.assertEqual(run.envelope()["status"], "ok")
        with open(out, "rb") as f:
            version, bitw, flags, files = parse_image(f.read())
        self.assertEqual((version, bitw, flags), (1, 32, 3))
        self.assertEqual(list(files), ["a.lua", "lib/b.lua", "main.lua"])
        self.assertEqual(files["a.lua"], b"\xa5" * 3)

    def test_an_image_over_the_partition_is_an_error_and_writes_nothing(self):
        run, out = self.build(limit="0")
        self.assertEqual(run.code, 1)
        self.assertEqual(run.envelope()["status"], "error")
        self.assertFalse(os.path.exists(out))

    def test_image_bytes_switch_forces_the_size(self):
        for size in (0, 1024):
            with self.subTest(size=size):
                self.switch("build filesystem", imageBytes=size)
                run, out = self.build(limit="1")
                self.assertEqual(run.code, 0)
                self.assertEqual(os.path.getsize(out), size)

    def test_bad_command_lines_are_refused(self):
        cases = {
            "debug without luac": ["--luac-debug", "0"],
            "unknown option": ["--compress"],
        }
        for name, extra in cases.items():
            with self.subTest(name):
                run, _ = self.build(*extra)
                self.assertEqual(run.code, 2)
                self.assertEqual(run.envelope()["status"], "error")
        run = self.tool("--format", "json", "build", "filesystem", "--src", self.dir)
        self.assertEqual(run.code, 2)
        self.assertIn("--output", run.envelope()["error"])


class HelpTest(ToolCase):
    def test_help_offers_the_debug_option_as_a_token(self):
        for words in (["flash", "run"], ["flash", "script"], ["build", "filesystem"]):
            with self.subTest(words=words):
                run = self.tool(*words, "--help")
                self.assertEqual(run.code, 0)
                self.assertIn("--luac-debug", run.stdout.split())

    def test_help_text_can_be_replaced(self):
        self.switch("flash run --help", output=["  --luac-debugger  attach a debugger"])
        run = self.tool("flash", "run", "--help")
        self.assertEqual(run.lines, ["  --luac-debugger  attach a debugger"])
        self.assertNotIn("--luac-debug", run.stdout.split())
        self.assertIn("--luac-debug", self.tool("flash", "script", "--help").stdout.split())


class AnalyzeTest(ToolCase):
    def setUp(self):
        super().setUp()
        self.work = os.path.join(self.dir, "work")
        self.file("work/quelor-project.toml", b'[project]\n[build]\nscript_dirs = ["lua"]\n')
        self.file("work/lua/main.lua", b'local m = require("mqtt")\nlocal u = require "util"\n')
        self.file("work/lua/util.lua", b"return {}\n")
        self.file("work/lua/ui/page.LUA", b"")

    def analyze(self):
        return self.tool("project", "analyze", "--dir", self.work, "--format", "jsonl")

    def result(self, run):
        lines = [line for line in run.json_lines() if line.get("command") == "project.analyze"]
        self.assertEqual(len(lines), 1)
        return lines[0]["data"]

    def test_reports_every_lua_file_and_the_modules_it_lacks(self):
        run = self.analyze()
        self.assertEqual(run.code, 0)
        data = self.result(run)
        self.assertEqual([f["file"] for f in data["files"]], ["main.lua", "ui/page.LUA", "util.lua"])
        self.assertEqual(data["syntax_errors"], [])
        self.assertEqual(data["external_modules"], ["mqtt"])

    def test_switches_give_syntax_errors_and_skipped_files(self):
        errors = [{"file": "main.lua", "line": 2, "message": "unexpected symbol"}]
        self.switch("project analyze", syntaxErrors=errors, skipFiles=["util.lua"])
        run = self.analyze()
        self.assertEqual(run.code, 1)
        data = self.result(run)
        self.assertEqual(data["syntax_errors"], errors)
        self.assertNotIn("util.lua", [f["file"] for f in data["files"]])

    def test_real_syntax_errors_come_from_luac(self):
        self.file("work/lua/util.lua", b"local a = 1\nlocal b = = 2\n")
        run = self.analyze()
        self.assertEqual(run.code, 1)
        data = self.result(run)
        self.assertEqual(len(data["syntax_errors"]), 1, data)
        error = data["syntax_errors"][0]
        self.assertEqual((error["file"], error["line"]), ("util.lua", 2))
        self.assertIn("unexpected symbol", error["error"])
        self.assertEqual(len(data["files"]), 3)

    def test_a_missing_luac_is_an_error_line(self):
        run = run_tool(self.dir, "project", "analyze", "--dir", self.work, "--format", "jsonl",
                       env={"PATH": self.dir})
        self.assertEqual(run.code, 1)
        self.assertEqual(run.json_lines()[-1]["type"], "error")

    def test_a_directory_without_build_file_is_an_error_line(self):
        os.unlink(os.path.join(self.work, "quelor-project.toml"))
        run = self.analyze()
        self.assertEqual(run.code, 1)
        self.assertEqual(run.json_lines()[-1]["type"], "error")


class CallLogTest(ToolCase):
    def test_every_call_is_logged_with_its_exact_arguments(self):
        argvs = [
            ["--format", "json", "serial", "list"],
            ["--format", "json", "device", "reboot", "--port", "/dev/cu.none", "--chip", "ec718"],
            ["flash", "script", "--help"],
            ["--format", "json", "no-such", "command"],
        ]
        for argv in argvs:
            self.tool(*argv)
        self.assertEqual(self.calls(), argvs)

    def test_the_log_shows_standard_input_and_inherited_descriptors(self):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        self.addCleanup(os.close, write_end)
        env = dict(os.environ, QUELOR_LAB=self.dir)
        subprocess.run([CLI, "--format", "json", "serial", "list"], env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, pass_fds=(write_end,), check=True)
        with open(os.path.join(self.dir, "calls.jsonl")) as f:
            call = json.loads(f.readlines()[-1])
        self.assertEqual(call["stdin"], "/dev/null")
        self.assertIn(write_end, [fd["fd"] for fd in call["extraFds"]])

    def test_a_misspelt_switch_is_refused(self):
        for tool in ({"serial list": {"eror": "x"}}, {"serial lst": {}}):
            with self.subTest(tool=tool):
                self.describe({"tool": tool})
                run = self.tool("--format", "json", "serial", "list")
                self.assertEqual(run.code, 2)
                self.assertEqual(run.envelope()["status"], "error")

    def test_without_a_lab_the_tool_refuses(self):
        run = run_tool(None, "--format", "json", "serial", "list")
        self.assertEqual(run.code, 2)
        self.assertIn("QUELOR_LAB", run.envelope()["error"])


class SwitchTest(ToolCase):
    def test_failure_forms(self):
        cases = [
            # (command, switches, argv, expected exit, expected output lines)
            ("serial list", {"error": "boom"}, ["--format", "json", "serial", "list"],
             1, [{"status": "error", "error": "boom"}]),
            ("serial list", {"exit": 3}, ["--format", "json", "serial", "list"],
             3, [{"status": "ok", "data": []}]),
            ("serial list", {"stdout": ["warning: old driver"]}, ["--format", "json", "serial", "list"],
             0, ["warning: old driver", {"status": "ok", "data": []}]),
            ("serial list", {"output": [{"status": "ok", "data": {"status": "inner"}}], "exit": 0},
             ["--format", "json", "serial", "list"], 0, [{"status": "ok", "data": {"status": "inner"}}]),
            ("serial list", {"output": []}, ["--format", "json", "serial", "list"], 0, []),
            ("flash script", {"error": "下载失败"},
             ["--format", "jsonl", "flash", "script", "--soc", "x.soc", "--port", "/dev/cu.x", "--script", "d"],
             1, [{"type": "error", "message": "下载失败"}]),
            ("*", {"error": "tool broken"}, ["--format", "json", "soc", "info", "x.soc"],
             1, [{"status": "error", "error": "tool broken"}]),
        ]
        for command, switches, argv, code, expected in cases:
            with self.subTest(command=command, switches=switches):
                self.switch(command, **switches)
                run = self.tool(*argv)
                self.assertEqual(run.code, code, run.stderr)
                got = [line if line.startswith("warning") else json.loads(line) for line in run.lines]
                self.assertEqual(got, expected)

    def test_a_command_switch_overrides_the_wildcard(self):
        self.describe({"tool": {"*": {"error": "everything fails"}, "serial list": {"error": "list fails"}}})
        self.assertEqual(self.tool("--format", "json", "serial", "list").envelope()["error"], "list fails")

    def test_stderr_lines_go_to_standard_error(self):
        self.switch("serial list", stderr=["driver warning"])
        run = self.tool("--format", "json", "serial", "list")
        self.assertEqual(run.stderr, "driver warning\n")
        self.assertEqual(run.envelope()["status"], "ok")

    def test_hang_keeps_running_after_its_output(self):
        self.switch("serial list", hang=True)
        env = dict(os.environ, QUELOR_LAB=self.dir)
        proc = subprocess.Popen([CLI, "--format", "json", "serial", "list"], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(json.loads(proc.stdout.readline())["status"], "ok")
            self.assertIsNone(proc.poll())
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
        self.assertEqual(proc.returncode, -signal.SIGKILL)

    def test_signal_ends_the_tool_with_that_signal(self):
        self.switch("serial list", signal=int(signal.SIGSEGV))
        run = self.tool("--format", "json", "serial", "list")
        self.assertEqual(run.code, -signal.SIGSEGV)
        self.assertEqual(run.envelope()["status"], "ok")

    def test_flash_on_a_missing_port_is_an_error_line(self):
        image = self.file(SOC, b"x")
        os.makedirs(os.path.join(self.dir, "script"))
        run = self.tool("--format", "jsonl", "flash", "script", "--soc", image, "--port", "/dev/cu.qlab-none",
                        "--script", os.path.join(self.dir, "script"))
        self.assertEqual(run.code, 1)
        self.assertEqual(run.json_lines(), [{"type": "error",
                                             "message": "无法打开串口 /dev/cu.qlab-none: No such file or directory"}])


if __name__ == "__main__":
    unittest.main()


class DemoProjectTest(unittest.TestCase):
    def test_writes_the_same_project_on_every_run(self):
        demo = os.path.join(os.path.dirname(CLI), "demo-project")
        with tempfile.TemporaryDirectory() as work:
            paths = [os.path.join(work, name) for name in ("a.zip", "b.zip")]
            for path in paths:
                marker = subprocess.run([demo, path, "--sd-bytes", "5000"], check=True,
                                        capture_output=True, text=True).stdout.strip()
            with open(paths[0], "rb") as a, open(paths[1], "rb") as b:
                self.assertEqual(a.read(), b.read())
            with zipfile.ZipFile(paths[0]) as archive:
                self.assertEqual(sorted(archive.namelist()), [
                    "kradb.lua", "main.lua", "resources/little_flash/a5.bin", "resources/sd/img/logo.bin",
                    "resources/sd/media/clip.bin", "studio_file_service.lua"])
                self.assertEqual(len(archive.read("resources/sd/media/clip.bin")), 5000)
                self.assertEqual(set(archive.read("resources/little_flash/a5.bin")), {0xA5})
                self.assertIn(("STUDIO_READY " + marker).encode(), archive.read("main.lua"))
            self.assertNotEqual(subprocess.run([demo, os.path.join(work, "c.zip"), "--marker", "xyz"],
                                               capture_output=True).returncode, 0)
