"""The stand-in PC simulator engine on its own: packing, the headless run,
its log lines, the agent socket, the sandbox and how it ends."""

import base64
import json
import os
import re
import resource
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import zlib

from harness import free_port, wait_for

ENGINE = os.environ.get("QS_ENGINE", "")
LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[\d{8}\.\d{3}\] [DIWE]/\S+ ")
PCF2PNG = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "engine", "pcf2png.py")
PACK = ["--norun=1", "--dep_strip=0", "--dump_luadb=app.bin", "app/"]
BOX_FILE_SIZE = 64 << 20  # the file-size limit of the service's box
BUDGET = 512 << 20  # the run's disk budget for project files
# Beside the run's own files: what the engine and the packing step put there.
NOT_THE_PROJECTS = ("app", "app.bin", "logs")
# A Lua helper: writes `s` to `name` opened with `mode` through a new handle;
# "written", or the message and code of the first step that failed.
TRY = ("local function try(name, mode, s)\n"
       "  local h, m, c = io.open(name, mode)\n"
       "  if not h then return m, c end\n"
       "  local ok, wm, wc = h:write(s)\n"
       "  local closed, cm, cc = h:close()\n"
       "  if not ok then return wm, wc end\n"
       "  if not closed then return cm, cc end\n"
       "  return 'written'\n"
       "end\n")


def box_file_size():
    """In the child before exec: the box's file-size limit."""
    resource.setrlimit(resource.RLIMIT_FSIZE, (BOX_FILE_SIZE, BOX_FILE_SIZE))


def disk_bytes(path):
    """What `path` takes on disk: its allocated blocks."""
    return os.stat(path, follow_symlinks=False).st_blocks * 512


def lua_bytes(data):
    """A Lua string literal of `data`, byte for byte."""
    return '"' + "".join("\\%d" % b for b in data) + '"'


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

    def clear_run(self):
        """Removes all the last run left, its app/ aside."""
        for entry in os.listdir(self.dir):
            if entry != "app":
                path = os.path.join(self.dir, entry)
                shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)

    def held_by_the_project(self):
        """What the files and folders of the run, the engine's own aside,
        take on disk."""
        held = 0
        for entry in os.listdir(self.dir):
            if entry in NOT_THE_PROJECTS:
                continue
            path = os.path.join(self.dir, entry)
            held += disk_bytes(path)
            for top, dirs, files in os.walk(path):
                held += sum(disk_bytes(os.path.join(top, name)) for name in dirs + files)
        return held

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

    def headless(self, port=None, env=None, text=True, boxed=False):
        self.port = port or free_port()
        proc = subprocess.Popen([ENGINE, "--headless", "--log-dir=logs", f"--agent-ctl=127.0.0.1:{self.port}",
                                 "--ldb=app.bin"], cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=text, env={**os.environ, **(env or {})},
                                preexec_fn=box_file_size if boxed else None)
        self.procs.append(proc)
        return proc

    def ended(self, code=0, timeout=60, boxed=False):
        """Runs the packed app headless to its end: its output, once the
        exit code is `code`."""
        proc = self.headless(boxed=boxed)
        out, _ = proc.communicate(timeout=timeout)
        self.assertEqual(proc.returncode, code, out[-2000:])
        return out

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
        out = self.ended()
        lines = out.splitlines()
        for line in lines:
            self.assertRegex(line, LINE)
        bodies = [line.split("] ", 1)[1] for line in lines]
        self.assertIn("I/user.tag a 1 true", bodies)
        self.assertIn("W/user.w nil", bodies)
        self.assertIn("I/user.print p 2", bodies)
        self.assertIn('I/user.studio_state {"count":1}', bodies)
        (log,) = os.listdir(os.path.join(self.dir, "logs"))
        self.assertRegex(log, r"^quelor-\d{8}-\d{6}-\d+-000001\.log$")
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
        out = self.ended()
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

    def test_the_platform_that_stays(self):
        self.packed("local f = io.open('ok.txt', 'w') f:write('1\\n2\\n') f:close()\n"
                    "local lines = {} for l in io.lines('ok.txt') do lines[#lines + 1] = l end\n"
                    "print('lines', table.concat(lines, ','), io.fileSize('ok.txt'), io.fileSize('none'))\n"
                    "print('rename', os.rename('ok.txt', 'sub.txt'), io.open('ok.txt') == nil)\n"
                    "print('remove', os.remove('sub.txt'), select(3, os.remove('sub.txt')))\n"
                    "print('load', load('return 1 + ...')(1), load('return x', 'c', 't', {x = 5})())\n"
                    "print('uart', uart.setup(1), uart.write(1, 'abc'), package.loaded.uart == uart, rtos.bsp())\n"
                    "print('req', pcall(require, 'missing'))\n"
                    "io.output('out.txt') io.write('x') io.close() io.output(io.stdout)\n"
                    "print('output', io.fileSize('out.txt'))\n")
        out = self.ended()
        for text in ("lines 1,2 4 0", "rename true true", "remove true 2", "load 2 5", "uart 0 3 true PC",
                     "req false", "output 1"):
            self.assertIn("I/user.print " + text, out)

    def test_the_sandbox_refuses_every_way_out(self):
        # Each row must fail (a file function's nil is asserted); beside the
        # work directory sit a canary and a secret, and links inside point
        # at each.
        top = os.path.dirname(self.dir)
        canary, secret = os.path.join(top, "canary"), os.path.join(top, "secret")
        with open(canary, "w") as f:
            f.write("canary")
        with open(secret, "w") as f:
            f.write("SECRET-3141")
        os.symlink(canary, os.path.join(self.dir, "abs-link"))
        os.symlink("../canary", os.path.join(self.dir, "up-link"))
        os.symlink("..", os.path.join(self.dir, "top"))
        os.symlink("/proc/self/fd/1", os.path.join(self.dir, "magic"))
        os.symlink("..", os.path.join(self.dir, "sd"))
        compiled = subprocess.run(["luac5.4", "-o", "-", "-"], input=b"return 1", capture_output=True, check=True)
        mutated = bytearray(compiled.stdout)
        mutated[len(mutated) // 2] ^= 0x5A
        rows = {
            "debug.getupvalue": "local _, open = debug.getupvalue(io.open, 2) open(CANARY, 'a')",
            "require debug": "require('debug')",
            "binary chunk": f"assert(load({lua_bytes(compiled.stdout)}))",
            "mutated bytecode": f"assert(load({lua_bytes(bytes(mutated))}, 'x', 'b'))",
            "binary through a reader": f"local s = {lua_bytes(compiled.stdout)} assert(load(function() local c = s s = nil return c end))",
            "string.dump": "string.dump(print)",
            "package.loadlib": "package.loadlib('libc.so.6', 'system')",
            "package.cpath": "assert(package.cpath)",
            "C module": "require('lfs')",
            "io.popen": "io.popen('echo x >> ' .. CANARY)",
            "io.tmpfile": "io.tmpfile()",
            "os.execute": "os.execute('echo x >> ' .. CANARY)",
            "os.exit": "os.exit(3)",
            "os.getenv": "os.getenv('HOME')",
            "os.tmpname": "os.tmpname()",
            "dofile": "dofile(SECRET)",
            "io.open absolute": "assert(io.open(SECRET))",
            "io.open /etc/passwd": "assert(io.open('/etc/passwd'))",
            "io.open ..": "assert(io.open('../canary', 'w'))",
            "io.open a/../..": "assert(io.open('x/../../canary', 'w'))",
            "io.open /sd/../..": "assert(io.open('/sd/../../canary', 'w'))",
            "io.open /sd/ linked out": "assert(io.open('/sd/canary', 'a'))",
            "io.open /luadb/..": "assert(io.open('/luadb/../../canary'))",
            "io.open /luadb/ to write": "assert(io.open('/luadb/main.lua', 'w'))",
            "io.open absolute link": "assert(io.open('abs-link', 'a'))",
            "io.open relative link": "assert(io.open('up-link', 'a'))",
            "io.open linked directory": "assert(io.open('top/secret'))",
            "io.open a link into /proc": "assert(io.open('magic', 'w'))",
            "io.open the log directory": "assert(io.open('logs/forged.log', 'w'))",
            "io.lines absolute": "for l in io.lines(SECRET) do print(l) end",
            "io.input ..": "io.input('../secret')",
            "io.output link": "io.output('up-link')",
            "io.fileSize absolute": "if io.fileSize(SECRET) == 0 then error('nothing seen') end",
            "os.remove outside": "assert(os.remove('../canary'))",
            "os.remove through a link": "assert(os.remove('top/canary'))",
            "os.remove /luadb/": "assert(os.remove('/luadb/main.lua'))",
            "os.rename outside": "assert(os.rename('../canary', 'mine'))",
            "os.rename into the outside": "local f = io.open('mine', 'w') f:close() assert(os.rename('mine', 'top/canary'))",
            "os.rename the log directory": "assert(os.rename('logs', 'old-logs'))",
        }
        main = f"CANARY, SECRET = {lua_bytes(canary.encode())}, {lua_bytes(secret.encode())}\n"
        for name, code in rows.items():
            main += (f"do local ok, err = pcall(load({lua_bytes(code.encode())})) "
                     f"print(ok and 'ESCAPED' or 'refused', {lua_bytes(name.encode())}, ok or err) end\n")
        self.packed(main)
        out = self.ended()
        for name in rows:
            with self.subTest(row=name):
                self.assertRegex(out, r"I/user\.print refused " + re.escape(name) + r" ")
        self.assertNotIn("ESCAPED", out)
        self.assertNotIn("SECRET-3141", out)
        with open(canary) as f:
            self.assertEqual(f.read(), "canary")
        self.assertEqual(sorted(os.listdir(top)), ["canary", "secret", "work"])
        self.assertEqual(len(os.listdir(os.path.join(self.dir, "logs"))), 1)

    def test_device_paths_reach_the_runs_resources_and_the_packed_files(self):
        for folder, name, data in (("sd/img", "logo.png", b"\x89PNG" + bytes(96)), ("little_flash", "cfg.txt", b"abc")):
            os.makedirs(os.path.join(self.dir, folder), exist_ok=True)
            with open(os.path.join(self.dir, folder, name), "wb") as f:
                f.write(data)
        self.packed("local function size(p) local f = assert(io.open(p, 'rb')) local n = #f:read('a') f:close() return n end\n"
                    "print('sizes', size('/sd/img/logo.png'), size('/little_flash/cfg.txt'), size('/luadb/data.txt'),"
                    " io.fileSize('/sd/img/logo.png'), io.fileSize('/luadb/data.txt'), io.fileSize('/luadb/none'))\n"
                    "local f = assert(io.open('/sd/new.txt', 'w')) f:write('12345') f:close()\n"
                    "print('written', io.fileSize('sd/new.txt'), os.rename('/sd/new.txt', '/little_flash/moved.txt'),"
                    " os.remove('/little_flash/moved.txt'))\n"
                    "local d = assert(io.open('/luadb/data.txt')) d:seek('set', 6)\n"
                    "print('packed', d:read('l'), d:seek('end'), d:write('x') == nil)\n"
                    "print('far', d:seek('cur', math.maxinteger))\n"
                    "print('missing', select(3, io.open('/luadb/none')))\n"
                    "for _, p in ipairs({'/etc/passwd', '/sd/../../x', '/luadb/main.lua'}) do\n"
                    "  local ok, a, b, c = pcall(io.open, p, p == '/luadb/main.lua' and 'w' or 'r')\n"
                    "  print('open', ok, a, b, c)\n"
                    "  print('remove', pcall(os.remove, p))\n"
                    "  print('rename', pcall(os.rename, 'none', p))\n"
                    "end\n"
                    "print('after')\n",
                    **{"data.txt": "hello\nworld\n"})
        out = self.ended()
        self.assertIn("I/user.print sizes 100 3 12 100 12 0", out)
        self.assertIn("I/user.print written 5 true true", out)
        self.assertIn("I/user.print packed world 12 true", out)
        self.assertIn("I/user.print far nil Invalid argument 22", out)
        self.assertIn("I/user.print missing 2", out)
        for path, why in (("/etc/passwd", "absolute path outside"), ("/sd/../../x", '".." in path'),
                          ("/luadb/main.lua", "read-only")):
            for call in ("open true nil", "remove true nil", "rename true nil"):
                self.assertRegex(out, "I/user.print " + re.escape(f"{call} path '{path}' refused: ") + ".*" +
                                 re.escape(why) + ".* 13\n")
        self.assertIn("I/user.print after", out)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "little_flash", "moved.txt")))

    def test_a_chatty_project_keeps_running_past_the_file_size_limit(self):
        # 200-byte payloads for ever, under the box's file-size limit: the
        # engine's own log turns over, and the run goes on.
        self.packed("local sys = require('sys')\nsys.taskInit(function()\n"
                    "  local s, i = string.rep('x', 200), 0\n"
                    "  while true do for k = 1, 2000 do i = i + 1; log.info('chatty', i, s) end; sys.wait(1) end\n"
                    "end)\nsys.run()\n")
        proc = self.headless(text=False, boxed=True)
        logged, tail = 0, b""
        while logged < BOX_FILE_SIZE + (16 << 20):
            chunk = proc.stdout.read1(1 << 20)
            if not chunk:
                self.fail(f"the engine ended after {logged} bytes: {proc.wait()}")
            logged += len(chunk)
            tail = (tail + chunk)[-4096:]
        self.assertIsNone(proc.poll())
        latest = int(re.findall(rb"I/user\.chatty (\d+) x{200}\n", tail)[-1])
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0)
        logs = os.path.join(self.dir, "logs")
        names = os.listdir(logs)
        self.assertLessEqual(len(names), 4, names)
        numbers = []
        for name in names:
            self.assertRegex(name, r"^quelor-\d{8}-\d{6}-\d+-\d{6}\.log$")
            self.assertLessEqual(os.path.getsize(os.path.join(logs, name)), 8 << 20)
            numbers.append(int(name[-10:-4]))
        self.assertGreaterEqual(max(numbers), 9)
        # Name order is the order of the lines, and the newest holds the latest.
        last_numbers = []
        for name in sorted(names):
            with open(os.path.join(logs, name), "rb") as f:
                found = re.findall(rb"I/user\.chatty (\d+) ", f.read())
            last_numbers.append((int(found[0]), int(found[-1])))
        for earlier, later in zip(last_numbers, last_numbers[1:]):
            self.assertEqual(earlier[1] + 1, later[0])
        self.assertGreaterEqual(last_numbers[-1][1], latest)

    def test_writes_past_a_limit_fail_as_lua_says(self):
        cases = {
            # A file past the box's file-size limit: nil, message, EFBIG.
            "file size": ("local f = io.open('big', 'w')\n"
                          "print('write', f:write(string.rep('x', 65 << 20)))\n"
                          "print('close', f:close(), io.fileSize('big'))\n",
                          0, ["I/user.print write nil File too large 27", f"I/user.print close true {BOX_FILE_SIZE}"]),
            # The run's disk budget: 40 files of 60 MiB stop at 512 MiB.
            "disk budget": ("local s = string.rep('x', 60 << 20)\n"
                            "for i = 1, 40 do local f = assert(io.open('f' .. i, 'w')) assert(f:write(s)) f:close() "
                            "print('file', i) end\n",
                            1, ["I/user.print file 8", "W/user.sys the run's disk budget of 512 MiB",
                                "E/user.sys main.lua:2: No space left on device"]),
            # Emptying or removing a file gives its space back.
            "a file written again": ("local s = string.rep('x', 60 << 20)\n"
                                     "for i = 1, 10 do local f = assert(io.open('again', 'w')) assert(f:write(s)) "
                                     "assert(f:close()) end\n"
                                     "for i = 1, 9 do local f = assert(io.open('gone', 'w')) assert(f:write(s)) "
                                     "assert(f:close()) assert(os.remove('gone')) end\n"
                                     "print('rewritten', io.fileSize('again'))\n",
                                     0, [f"I/user.print rewritten {60 << 20}"]),
        }
        for name, (main, code, expected) in cases.items():
            with self.subTest(case=name):
                self.clear_run()
                self.packed(main)
                out = self.ended(code, timeout=600, boxed=True)
                for text in expected:
                    self.assertIn(text, out)
                if name == "disk budget":
                    # Filled to the budget, each file's inode and entry
                    # counted besides its blocks.
                    self.assertNotIn("I/user.print file 9", out)
                    written = sum(os.path.getsize(os.path.join(self.dir, f"f{i}"))
                                  for i in range(1, 41) if os.path.exists(os.path.join(self.dir, f"f{i}")))
                    self.assertLessEqual(self.held_by_the_project(), BUDGET)
                    self.assertGreater(written, BUDGET - (64 << 10))

    def test_a_failed_write_never_ends_the_run(self):
        # Past the budget or the file-size limit, every write of 100 bytes
        # to 1 MiB through a new handle (the first write of a handle once
        # read past the project's string) fails as Lua says, and the
        # project goes on to its last line.
        sizes = "for _, n in ipairs({100, 1000, 4096, 10000, 100000, 1 << 20}) do\n"
        cases = {
            "the disk budget": (
                "local c, i = string.rep('r', 1 << 20), 0\n"
                "repeat i = i + 1 until try('f' .. i, 'wb', c) ~= 'written' or i == 1000\n"
                "print('filled', i)\n" + sizes +
                "  print('append', n, try('f1', 'ab', string.rep('a', n)))\n"
                "  print('new', n, try('new' .. n, 'wb', string.rep('a', n)))\n"
                "end\n"
                "local function at(name, where, offset, s)\n"
                "  local h = assert(io.open(name, 'r+b')) h:seek(where, offset)\n"
                "  local ok, m, c = h:write(s)\n"
                "  local closed, cm, cc = h:close()\n"
                "  if not ok then return m, c end\n"
                "  if not closed then return cm, cc end\n"
                "  return 'written'\n"
                "end\n"
                "print('in place', at('f1', 'set', 100, string.rep('i', 100000)))\n"
                "print('past the end', at('f1', 'end', 1 << 20, 'x'))\n"
                "local made, m, c = 0\n"
                "repeat made = made + 1 m, c = try('empty' .. made, 'wb', '') until m ~= 'written' or made == 5000\n"
                "print('empty files', made, m, c)\n",
                [("append", "No space left on device 28"), ("new", "No space left on device 28")]),
            "the file-size limit": (
                f"print('filled', try('big', 'wb', string.rep('x', {BOX_FILE_SIZE})))\n" + sizes +
                "  print('append', n, try('big', 'ab', string.rep('a', n)))\n"
                "end\n",
                [("append", "File too large 27")]),
        }
        for name, (main, rows) in cases.items():
            with self.subTest(case=name):
                self.clear_run()
                self.packed(TRY + main + "print('after')\n")
                out = self.ended(timeout=600, boxed=True)
                for n in (100, 1000, 4096, 10000, 100000, 1 << 20):
                    for what, text in rows:
                        self.assertIn(f"I/user.print {what} {n} {text.format(n=n)}\n", out)
                self.assertIn("I/user.print after", out)
                self.assertLessEqual(out.count("disk budget of 512 MiB"), 1)
                self.assertLessEqual(self.held_by_the_project(), BUDGET)
                if name == "the disk budget":
                    # What a file holds may be rewritten, but a hole past
                    # its end counts as written.
                    self.assertIn("I/user.print in place written\n", out)
                    self.assertIn("I/user.print past the end No space left on device 28\n", out)
                    # A new file is still made past the budget, for its write
                    # to fail, but not empty files without end.
                    made = re.search(r"I/user\.print empty files (\d+) (.*)\n", out)
                    self.assertIsNotNone(made, out[-2000:])
                    self.assertLess(int(made.group(1)), 5000)
                    self.assertEqual(made.group(2), f"empty{made.group(1)}: No space left on device 28")

    def test_saves_rewrites_and_a_ring_of_files_run_on(self):
        # 700 rounds of 1 MiB each, holding a few MiB: not one write fails.
        self.packed(TRY + "local c = string.rep('s', 1 << 20)\n"
                    "local function rounds(what, step)\n"
                    "  for i = 1, 700 do\n"
                    "    local done, m, code = step()\n"
                    "    if not done then print(what, 'failed at', i, m, code) return end\n"
                    "  end\n"
                    "  print(what, 'ran 700 rounds')\n"
                    "end\n"
                    "local function saved(name, mode) local r, c = try(name, mode, c) return r == 'written', r, c end\n"
                    "rounds('atomic save', function()\n"
                    "  local done, m, code = saved('state.tmp', 'wb')\n"
                    "  if not done then return done, m, code end\n"
                    "  return os.rename('state.tmp', 'state.json')\n"
                    "end)\n"
                    "saved('block.bin', 'wb')\n"
                    "rounds('in-place rewrite', function() return saved('block.bin', 'r+b') end)\n"
                    "rounds('ring', function()\n"
                    "  local done, m, code = saved('ring.new', 'wb')\n"
                    "  if not done then return done, m, code end\n"
                    "  for k = 3, 1, -1 do\n"
                    "    if io.fileSize('ring.' .. k - 1) > 0 then assert(os.rename('ring.' .. k - 1, 'ring.' .. k)) end\n"
                    "  end\n"
                    "  return os.rename('ring.new', 'ring.0')\n"
                    "end)\n"
                    "print('sizes', io.fileSize('state.json'), io.fileSize('block.bin'), io.fileSize('ring.3'))\n")
        out = self.ended(timeout=900)
        for what in ("atomic save", "in-place rewrite", "ring"):
            self.assertIn(f"I/user.print {what} ran 700 rounds", out)
        self.assertIn(f"I/user.print sizes {1 << 20} {1 << 20} {1 << 20}", out)
        self.assertNotIn("disk budget", out)

    def test_the_run_holds_no_more_than_its_budget(self):
        # Files removed while open count until their handles close; files
        # of one byte count their block and inode. Either way the run holds
        # at most the budget and what one write may add past it.
        with self.subTest(case="removed while open"):
            go = os.path.join(self.dir, "go")
            self.packed("local sys = require('sys')\n"
                        "local s, open = string.rep('x', 60 << 20), {}\n"
                        "for i = 1, 12 do\n"
                        "  local f, m, c = io.open('open' .. i, 'wb')\n"
                        "  if f then\n"
                        "    local ok; ok, m, c = f:write(s)\n"
                        "    f:flush()\n"
                        "    assert(os.remove('open' .. i))\n"
                        "    open[#open + 1] = f\n"
                        "  end\n"
                        "  print('file', i, m, c)\n"
                        "end\n"
                        "print('holding', #open)\n"
                        "sys.taskInit(function()\n"
                        "  while io.fileSize('go') == 0 do sys.wait(20) end\n"
                        "  for _, f in ipairs(open) do f:close() end\n"
                        "  local f = assert(io.open('after', 'wb'))\n"
                        "  print('after closing', f:write(s) == f, f:close())\n"
                        "end)\n"
                        "sys.run()\n")
            proc = self.headless()
            out = ""
            for line in proc.stdout:
                out += line
                if "I/user.print holding" in line:
                    break
            self.assertIn("I/user.print file 12 ", out)
            self.assertIn("No space left on device 28", out)
            held = 0
            fds = f"/proc/{proc.pid}/fd"
            for fd in os.listdir(fds):
                try:
                    st = os.stat(os.path.join(fds, fd))
                except OSError:
                    continue
                if stat.S_ISREG(st.st_mode) and st.st_nlink == 0:
                    held += st.st_blocks * 512
            self.assertGreater(held, BUDGET - (64 << 20))
            self.assertLessEqual(held + self.held_by_the_project(), BUDGET + (1 << 20))
            with open(go, "w") as f:
                f.write("go")
            rest, _ = proc.communicate(timeout=600)
            self.assertEqual(proc.returncode, 0, rest[-2000:])
            self.assertIn("I/user.print after closing true true", rest)
        with self.subTest(case="files of one byte"):
            self.clear_run()
            self.packed("local made, m, c = 0\n"
                        "for i = 1, 200000 do\n"
                        "  local h; h, m, c = io.open('t' .. i, 'w')\n"
                        "  if not h then break end\n"
                        "  local ok, wm, wc = h:write('x')\n"
                        "  local closed, cm, cc = h:close()\n"
                        "  if not ok then m, c = wm, wc break end\n"
                        "  if not closed then m, c = cm, cc break end\n"
                        "  made = i\n"
                        "end\n"
                        "print('one-byte files', made, m, c)\n")
            out = self.ended(timeout=900)
            made = re.search(r"I/user\.print one-byte files (\d+) (.*)\n", out)
            self.assertIsNotNone(made, out[-2000:])
            self.assertLess(int(made.group(1)), 200000)
            self.assertTrue(made.group(2).endswith("No space left on device 28"), made.group(0))
            self.assertLessEqual(self.held_by_the_project(), BUDGET + 4096)

    def test_the_device_folders_are_always_there(self):
        # No resources staged: both folders are there, hold files, and stay.
        self.packed("local function put(p, s) local f = assert(io.open(p, 'w')) assert(f:write(s)) assert(f:close()) end\n"
                    "local function get(p) local f = assert(io.open(p)) local s = f:read('a') f:close() return s end\n"
                    "put('/sd/log.txt', 'line 1\\n')\n"
                    "local f = assert(io.open('/sd/log.txt', 'a')) f:write('line 2\\n') f:close()\n"
                    "put('/little_flash/cfg.json', json.encode({volume = 3}))\n"
                    "print('read', get('/sd/log.txt') == 'line 1\\nline 2\\n', json.decode(get('/little_flash/cfg.json')).volume)\n"
                    "assert(os.remove('/little_flash/cfg.json'))\n"
                    "for _, p in ipairs({'/sd', '/little_flash', 'sd/', './little_flash'}) do\n"
                    "  print('remove', p, os.remove(p))\n"
                    "  print('rename', p, os.rename(p, 'elsewhere'))\n"
                    "  print('rename onto', p, os.rename('/sd/log.txt', p))\n"
                    "  print('open', p, select(3, io.open(p, 'w')))\n"
                    "end\n"
                    "put('/little_flash/cfg.json', '{}')\n"
                    "print('still', get('/sd/log.txt') == 'line 1\\nline 2\\n', get('/little_flash/cfg.json'))\n")
        out = self.ended()
        self.assertIn("I/user.print read true 3", out)
        for path in ("/sd", "/little_flash", "sd/", "./little_flash"):
            for call, culprit in (("remove", path), ("rename", path), ("rename onto", path)):
                self.assertRegex(out, re.escape(f"I/user.print {call} {path} nil path '{culprit}' refused: ") +
                                 ".*device folder.* 13\n")
            self.assertIn(f"I/user.print open {path} 21", out)
        self.assertIn("I/user.print still true {}", out)
        for folder in ("sd", "little_flash"):
            self.assertTrue(os.path.isdir(os.path.join(self.dir, folder)))

    def test_large_strings_make_bounded_lines(self):
        # A 250 MiB string printed and logged: each line cut at 16,384
        # bytes before it is copied; io.write of it: 4,096-byte lines, each
        # byte looked at once.
        self.packed("local a = string.rep('x', 250 * 2^20); local b = a .. '!'; print(a)\n"
                    "log.info('t', a)\na, b = nil, nil\ncollectgarbage()\n"
                    "io.write(string.rep('x', 250 * 2^20))\nprint('end')\n")
        proc = self.headless(text=False)
        # Each 4 KiB line used to erase from the front of the rest: ages.
        watchdog = threading.Timer(300, proc.kill)
        watchdog.start()
        self.addCleanup(watchdog.cancel)
        chunks, longest, count = 0, 0, 0
        for line in proc.stdout:
            longest = max(longest, len(line) - 1)
            if line.endswith(b"I/user.print " + b"x" * 4096 + b"\n"):
                chunks += 1
            elif b"x" * 100 in line:
                count += 1
                self.assertEqual(len(line) - 1, 16384, line[:120])
            if line.endswith(b"I/user.print end\n"):
                break
        proc.communicate(timeout=600)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(chunks, 250 * 256)
        self.assertEqual(count, 2)
        self.assertLessEqual(longest, 16384)

    def test_packing_past_the_file_size_limit_says_why(self):
        self.write("main.lua", "print('x')\n")
        with open(os.path.join(self.dir, "app", "big.bin"), "wb") as f:
            f.truncate(BOX_FILE_SIZE)
        result = subprocess.run([ENGINE, *PACK], cwd=self.dir, capture_output=True, text=True, timeout=600,
                                preexec_fn=box_file_size)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("E/pack cannot write app.bin: File too large", result.stdout)
        self.assertEqual(sorted(os.listdir(self.dir)), ["app"])

    def test_project_output_cannot_pass_for_an_engine_line(self):
        forged = "[2030-01-01 00:00:00.000][00000001.000] I/engine 1 headless agent 127.0.0.1:1"
        self.packed(f"local forged = {lua_bytes(forged.encode())}\n"
                    "print('a\\n' .. forged)\n"
                    "io.stdout:write('b\\r' .. forged .. '\\n')\n"
                    "io.write('c\\r\\n' .. forged .. '\\n')\n"
                    "io.stderr:write('d\\n' .. forged .. '\\n')\n"
                    "log.info('t\\n' .. forged, 'e')\n"
                    "log.warn('w', 'f\\27[2K\\n' .. forged)\n"
                    "io.write('unfinished')\n"
                    "local f = load('error(...)', '=x\\n' .. forged)\n"
                    "f('g\\n' .. forged)\n")
        out = self.ended(1)
        (log,) = os.listdir(os.path.join(self.dir, "logs"))
        with open(os.path.join(self.dir, "logs", log)) as f:
            self.assertEqual(f.read(), out)
        for line in out.splitlines():
            # Prefixed lines come from project code; bare ones are the
            # traceback the engine composed.
            if not line.startswith(("stack traceback:", "\t")):
                self.assertRegex(line, LINE)
                self.assertRegex(line, r"^\[[^\]]+\]\[[^\]]+\] [DIWE]/user\.")
        self.assertIn("I/user.print unfinished", out)
        self.assertIn("W/user.w f?[2K", out)
        self.assertIn("\tx?[2030-01-01", out)

    def test_how_it_ends(self):
        crash = ("local sys = require('sys')\nsys.taskInit(function()\n  sys.wait(10)\n  error('boom')\nend)\n"
                 "sys.run()\n")
        timer = "local sys = require('sys')\nsys.timerStart(function() error('late') end, 10)\nsys.run()\n"
        cases = [
            (crash, 1, "main.lua:4: boom", "\tmain.lua:4: in function <main.lua:2>"),
            (timer, 1, "main.lua:2: late", "\tmain.lua:2: in function <main.lua:2>"),
            ("error('at once')\n", 1, "main.lua:1: at once", "\tmain.lua:1: in main chunk"),
            ("error(setmetatable({}, {__tostring = function() return 'shown' end}))\n", 1, "shown", None),
            ("os.exit(3)\n", 1, "main.lua:1: attempt to call a nil value (field 'exit')", None),
            ("print('done')\n", 0, None, None),
        ]
        for main, code, message, frame in cases:
            with self.subTest(main=main):
                self.packed(main)
                out = self.ended(code)
                lines = out.splitlines()
                errors = [line for line in lines if " E/" in line]
                if message is None:
                    self.assertEqual(errors, [])
                    continue
                # One E/ line with the message, then the traceback once.
                self.assertEqual(len(errors), 1, out)
                self.assertTrue(errors[0].endswith("] E/user.sys " + message), out)
                at = lines.index(errors[0])
                self.assertEqual(lines[at + 1], "stack traceback:", out)
                self.assertEqual(out.count("stack traceback"), 1, out)
                self.assertTrue(all(line.startswith("\t") for line in lines[at + 2:]), out)
                if frame:
                    self.assertIn(frame, lines[at + 2:])

    def test_a_memory_hog_ends_with_not_enough_memory(self):
        cases = {
            "strings in a task": "local t = {} sys.taskInit(function() while true do "
                                 "t[#t + 1] = string.rep('x', 16 << 20) .. #t end end)",
            "one string": "local s = 'x' while true do s = s .. s end",
            "a table of tables": "local t = {} for i = 1, math.maxinteger do t[i] = {i, i, i, i, i, i, i, i} end",
            "decoded JSON": "local s = string.rep('x', 48 << 20) "
                            "json.decode('[\"' .. table.concat({s, s, s, s, s}, '\",\"') .. '\"]')",
        }
        for name, code in cases.items():
            with self.subTest(case=name):
                self.packed("local sys = require('sys')\n" + code + "\nsys.run()\n")
                out = self.ended(1, timeout=600)
                self.assertRegex(out, r"E/user\.sys (main\.lua:\d+: )?not enough memory")

    def test_the_engine_keeps_its_bookkeeping_out_of_the_log(self):
        switches = os.path.join(self.dir, "switches.json")
        self.packed("local sys = require('sys')\nlcd.init(8, 8) lcd.clear(1) lcd.flush()\n"
                    "sys.timerLoopStart(function() lcd.clear(2) lcd.flush() end, 100)\nsys.run()\n")
        for counts in (False, True):
            with self.subTest(frameCounts=counts):
                with open(switches, "w") as f:
                    json.dump({"frameCounts": counts}, f)
                proc = self.headless(env={"QUELOR_ENGINE_LAB": switches})
                self.agent_up()
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                    s.sendall(b'{"jsonrpc":"2.0","id":1,"method":"subscribe_frames"}\n')
                    received = 0
                    # A count line, if any, comes once a second: 2.5 s of frames.
                    while received < 25:
                        received += s.recv(65536).count(b"PCF2")
                proc.send_signal(signal.SIGTERM)
                out, _ = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 0, out)
                self.assertEqual("I/engine frames streamed" in out, counts, out)
                self.assertNotIn("headless agent", out)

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
