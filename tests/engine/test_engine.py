"""The stand-in PC simulator engine on its own: packing, the headless run,
its log lines, the agent socket, the sandbox and how it ends."""

import base64
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

from harness import free_port, wait_for

ENGINE = os.environ.get("QS_ENGINE", "")
LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[\d{8}\.\d{3}\] [DIWE]/\S+ ")
PCF2PNG = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "engine", "pcf2png.py")
PACK = ["--norun=1", "--dep_strip=0", "--dump_luadb=app.bin", "app/"]


def png_pixels(data):
    """(width, height, unfiltered rows) of an 8-bit RGB PNG written without filters."""
    width, height = struct.unpack(">II", data[16:24])
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"IDAT":
            idat += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    return width, height, zlib.decompress(idat)


class Engine(unittest.TestCase):
    def setUp(self):
        # The work directory sits in a private one, so that what a test
        # looks for beside it ("../x") can only come from the engine.
        top = tempfile.mkdtemp(prefix="qs-engine-")
        self.addCleanup(shutil.rmtree, top, True)
        self.dir = os.path.join(top, "work")
        os.mkdir(self.dir)
        os.mkdir(os.path.join(self.dir, "app"))
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdout.close()

    def write(self, name, text):
        with open(os.path.join(self.dir, "app", name), "w") as f:
            f.write(text)

    def run_engine(self, args, timeout=60):
        return subprocess.run([ENGINE, *args], cwd=self.dir, capture_output=True, timeout=timeout, text=True)

    def packed(self, main, **files):
        self.write("main.lua", main)
        for name, text in files.items():
            self.write(name, text)
        result = self.run_engine(PACK)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def headless(self, port=None, env=None):
        self.port = port or free_port()
        proc = subprocess.Popen([ENGINE, "--headless", "--log-dir=logs", f"--agent-ctl=127.0.0.1:{self.port}",
                                 "--ldb=app.bin"], cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, env={**os.environ, **(env or {})})
        self.procs.append(proc)
        return proc

    def call(self, method, params=None, raw=None):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            line = raw if raw is not None else json.dumps({"id": 1, "jsonrpc": "2.0", "method": method,
                                                           "params": params or {}}) + "\n"
            s.sendall(line.encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return json.loads(data)

    def agent_up(self):
        def up():
            try:
                self.call("screenshot")
                return True
            except OSError:
                return False
        wait_for(up, timeout=30, what="agent socket")

    def test_packing(self):
        self.write("main.lua", "\ufeff#!shebang\nprint('x')\n")
        self.write("util.lua", "return {}\n")
        self.write("data.bin", "\x00\x01")
        result = self.run_engine(PACK)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("I/pack packed 3 files", result.stdout)
        with open(os.path.join(self.dir, "app.bin"), "rb") as f:
            self.assertEqual(f.read(8), b"QLDB" + struct.pack("<I", 3))

        os.remove(os.path.join(self.dir, "app.bin"))
        self.write("bad.lua", "local x = = 1\n")
        result = self.run_engine(PACK)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stdout, r"E/pack bad\.lua:1: ")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "app.bin")))
        self.assertEqual(self.run_engine(["--norun=1", "app/"]).returncode, 2)
        self.assertEqual(self.run_engine([]).returncode, 2)

    def test_lines_go_to_standard_output_and_the_log_file(self):
        self.packed("log.info('tag', 'a', 1, true)\nlog.warn('w', nil)\nprint('p', 2)\n"
                    "log.info('studio_state', json.encode({count = 1}))\nrequire('sys').run()\n")
        proc = self.headless()
        out, _ = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, out)
        lines = out.splitlines()
        for line in lines:
            self.assertRegex(line, LINE)
        bodies = [line.split("] ", 1)[1] for line in lines]
        self.assertIn("I/user.tag a 1 true", bodies)
        self.assertIn("W/user.w nil", bodies)
        self.assertIn("I/user.print p 2", bodies)
        self.assertIn('I/user.studio_state {"count":1}', bodies)
        (log,) = os.listdir(os.path.join(self.dir, "logs"))
        self.assertRegex(log, r"^quelor-\d{8}-\d{6}-\d+\.log$")
        with open(os.path.join(self.dir, "logs", log)) as f:
            self.assertEqual(f.read().splitlines(), lines)

    def test_a_replaced_uart_and_waiting_tasks(self):
        # What a mock serial port placed in front of a screen project needs:
        # a replaceable global uart, waits inside tasks, and a run that ends
        # once the tasks have ended although a callback is still registered.
        self.packed("local sys = require('sys')\n"
                    "local old = uart\n"
                    "uart = setmetatable({write = function(id, data) return old.write(id, data) + 100 end},"
                    " {__index = old})\n"
                    "uart.on(1, 'receive', function() end)\n"
                    "sys.taskInit(function() sys.wait(50) log.info('mock', 'wrote', uart.write(1, 'ab'))"
                    " log.error('mock', 'plain  text') end)\n"
                    "sys.run()\nprint('after run')\n")
        proc = self.headless()
        out, _ = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, out)
        bodies = [line.split("] ", 1)[1] for line in out.splitlines()]
        self.assertIn("I/user.mock wrote 102", bodies)
        self.assertIn("E/user.mock plain  text", bodies)
        self.assertIn("I/user.print after run", bodies)

    def test_the_agent_socket(self):
        self.packed("local sys = require('sys')\n"
                    "sys.subscribe('TOUCH', function(t, x, y) log.info('touch', t, x, y) end)\n"
                    "sys.timerStart(function() lcd.init(40, 30) lcd.clear(0xF800) lcd.flush() end, 300)\n"
                    "sys.timerLoopStart(function() end, 1000)\nsys.run()\n")
        proc = self.headless()
        self.agent_up()
        self.assertEqual(self.call("screenshot")["result"], {})
        wait_for(lambda: self.call("screenshot")["result"] != {}, timeout=30, what="the screen")
        shot = self.call("screenshot")["result"]
        self.assertEqual((shot["width"], shot["height"]), (40, 30))
        self.assertTrue(shot["data"].startswith("iVBORw0KGgo"))
        self.assertEqual(self.call("pointer", {"button": "left", "type": "click", "x": 39, "y": 29})["result"],
                         {"ok": True})
        for bad in ({"type": "click", "x": 40, "y": 0}, {"type": "tap", "x": 1, "y": 1}, {"type": "down", "x": -1, "y": 0}):
            self.assertEqual(self.call("pointer", bad)["result"], {"ok": False}, bad)
        reply = self.call(None, raw="GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertIn("error", reply)
        self.assertNotIn("result", reply)
        self.assertIn("error", self.call("reboot"))

        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b'{"jsonrpc":"2.0","id":1,"method":"subscribe_frames"}\n')
            data = b""
            while data.count(b"PCF2") < 1 or len(data) < data.index(b"\n") + 1 + 19 + 40 * 30 * 2:
                data += s.recv(65536)
        answer, rest = data.split(b"\n", 1)
        self.assertEqual(json.loads(answer)["result"], {"ok": True})
        magic, sequence, width, height, fmt, stride, length = struct.unpack("<4sIHHBHI", rest[:19])
        self.assertEqual((magic, width, height, fmt, stride, length), (b"PCF2", 40, 30, 1, 80, 2400))
        self.assertEqual(rest[19:21], b"\x00\xf8")
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0)
        self.assertIn("I/user.touch click 39 29", out)

    def test_a_streamed_frame_turns_into_the_screenshots_png(self):
        self.packed("local sys = require('sys')\n"
                    "lcd.init(40, 30) lcd.clear(0x07E0) lcd.fill(3, 4, 10, 5, 0xF81F) lcd.fill(30, 20, 9, 9, 0x1234)\n"
                    "lcd.flush()\nsys.run()\n")
        self.headless()
        self.agent_up()
        wait_for(lambda: self.call("screenshot")["result"] != {}, timeout=30, what="the screen")
        shot = base64.b64decode(self.call("screenshot")["result"]["data"])
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b'{"jsonrpc":"2.0","id":1,"method":"subscribe_frames"}\n')
            data = b""
            while b"\n" not in data or len(data) < data.index(b"\n") + 1 + 19 + 40 * 30 * 2:
                data += s.recv(65536)
        record = data.split(b"\n", 1)[1][:19 + 40 * 30 * 2]
        source, out = os.path.join(self.dir, "frame.pcf2"), os.path.join(self.dir, "frame.png")
        with open(source, "wb") as f:
            f.write(record)
        tool = [sys.executable, PCF2PNG]
        done = subprocess.run(tool + [source, out], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, "rb") as f:
            self.assertEqual(png_pixels(f.read()), png_pixels(shot))
        done = subprocess.run(tool + ["-", out], input=record[:-1], capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"the header says 2400", done.stderr)

    def test_the_sandbox(self):
        self.packed("for _, f in ipairs({'execute', 'tmpname'}) do print(f, os[f] == nil) end\n"
                    "print('popen', io.popen == nil, 'loadlib', package.loadlib == nil)\n"
                    "print('abs', io.open('/etc/hostname') == nil, 'up', io.open('../x', 'w') == nil)\n"
                    "local f = io.open('ok.txt', 'w') f:write('1') f:close()\n"
                    "print('size', io.fileSize('ok.txt'), io.fileSize('none'))\n"
                    "print('uart', uart.setup(1), uart.write(1, 'abc'), package.loaded.uart == uart, rtos.bsp())\n"
                    "print('req', pcall(require, 'missing'))\n")
        proc = self.headless()
        out, _ = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, out)
        for text in ("execute true", "tmpname true", "popen true loadlib true", "abs true up true", "size 1 0",
                     "uart 0 3 true PC", "req false"):
            self.assertIn("I/user.print " + text, out)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.dir), "x")))

    def test_how_it_ends(self):
        cases = [
            ("local sys = require('sys')\nsys.taskInit(function() sys.wait(10) error('boom') end)\nsys.run()\n", 1),
            ("error('at once')\n", 1),
            ("os.exit(3)\n", 3),
            ("print('done')\n", 0),
        ]
        for main, code in cases:
            with self.subTest(main=main):
                self.packed(main)
                proc = self.headless()
                out, _ = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, code, out)
                if code == 1:
                    self.assertRegex(out, r"E/user\.sys .*(boom|at once)")
                    self.assertIn("stack traceback", out)

    def test_it_ends_with_its_parent(self):
        self.packed("local sys = require('sys')\nsys.timerLoopStart(function() end, 100)\nsys.run()\n")
        port = free_port()
        parent = subprocess.Popen([sys.executable, "-c", (
            "import subprocess, sys, time\n"
            f"p = subprocess.Popen([{ENGINE!r}, '--headless', '--log-dir=logs', '--agent-ctl=127.0.0.1:{port}',"
            " '--ldb=app.bin'], stdout=subprocess.DEVNULL)\n"
            "print(p.pid, flush=True)\ntime.sleep(600)\n")], cwd=self.dir, stdout=subprocess.PIPE, text=True)
        pid = int(parent.stdout.readline())
        parent.kill()
        parent.wait()
        parent.stdout.close()

        def gone():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().split(")")[1].split()[0] == "Z"
            except OSError:
                return True
        wait_for(gone, timeout=10, what="the engine to end")

    def test_switches_come_from_the_lab_file(self):
        switches = os.path.join(self.dir, "switches.json")
        with open(switches, "w") as f:
            f.write('{"logFiles": false, "maxFps": 10}')
        self.packed("print('x')\n")
        proc = self.headless(env={"QUELOR_ENGINE_LAB": switches})
        proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "logs")) and os.listdir(os.path.join(self.dir, "logs")))
        with open(switches, "w") as f:
            f.write('{"frames": 3}')
        result = subprocess.run([ENGINE, *PACK], cwd=self.dir, capture_output=True,
                                env={**os.environ, "QUELOR_ENGINE_LAB": switches})
        self.assertEqual(result.returncode, 2)


if __name__ == "__main__":
    unittest.main()
