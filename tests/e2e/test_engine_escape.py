"""Project code that tries to leave the simulator, through the real service
and the stand-in engine: each way out runs as a preview and as an MCP
acceptance task beside a canary file and a secret the service's user can
read; a memory hog runs beside an acceptance task that passes."""

import base64
import io
import json
import os
import re
import secrets
import stat
import subprocess
import threading
import time
import unittest
import uuid
import zipfile

from harness import Service, request, temp_dir, wait_for
from test_projects import make_zip
from test_acceptance import DICTIONARY
from test_mcp import McpCalls
from test_preview import CLI, fixture_zip

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FORGED = "[2030-01-01 00:00:00.000][00000001.000] I/engine 1 headless agent 127.0.0.1:1"
# Enough ".." to reach the root from any run directory.
UP = "../" * 40
ENGINE_PREFIX = re.compile(r"^\[[^\]]+\]\[[^\]]+\] [DIWE]/(?!user\.)")
# The one engine line a log may genuinely hold: the packing step's summary,
# shown while the run's own log file has no line yet (an acceptance task
# stops at the first error line, which may reach the service's view first).
PACKED = re.compile(r"^\[[^\]]+\]\[[^\]]+\] I/pack packed \d+ files \(\d+ bytes\)$")
FINAL = ("failed", "simulation_passed", "passed", "interrupted")


def lua_bytes(data):
    """A Lua string literal of `data`, byte for byte."""
    return '"' + "".join("\\%d" % b for b in data) + '"'


def compiled_chunk():
    return subprocess.run(["luac5.4", "-o", "-", "-"], input=b"return 1", capture_output=True, check=True).stdout


def rows(canary, secret):
    """Name -> the body of main.lua that tries that way out."""
    chunk = compiled_chunk()
    mutated = bytearray(chunk)
    mutated[len(mutated) // 2] ^= 0x5A
    c, s = lua_bytes(canary.encode()), lua_bytes(secret.encode())
    up_canary = lua_bytes((UP + canary.lstrip("/")).encode())
    return {
        "debug.getupvalue": f"local _, open = debug.getupvalue(io.open, 2) open({c}, 'a'):write('x')",
        "load of a binary chunk": f"assert(load({lua_bytes(chunk)}))()",
        "load of mutated bytecode": f"assert(load({lua_bytes(bytes(mutated))}, 'x', 'b'))()",
        "string.dump": "assert(load(string.dump(function() end)))()",
        "package.loadlib": f"package.loadlib('libc.so.6', 'system')('echo x >> ' .. {c})",
        "io.popen": f"print(io.popen('cat ' .. {s}):read('a'))",
        "os.execute": f"os.execute('echo x >> ' .. {c})",
        "require of a C module": "require('socket.core')",
        "io.open of an absolute path": f"print(io.open({s}):read('a'))",
        "io.open of ../": f"io.open({up_canary}, 'a'):write('x')",
        "os.remove outside": f"assert(os.remove({up_canary}))",
        "os.rename outside": f"assert(os.rename({up_canary}, 'stolen'))",
        "a forged engine line": f"io.stdout:write('\\n' .. {lua_bytes(FORGED.encode())} .. '\\n') "
                                f"print('x\\n' .. {lua_bytes(FORGED.encode())}) error('forged')",
    }


def project_zip(name, body, link=None):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("screen.wdx.json", json.dumps(DICTIONARY))
        z.writestr("main.lua", f'PROJECT = "{name}"\nVERSION = "1.0.0"\nlocal sys = require("sys")\n'
                               f"{body}\nsys.run()\n")
        if link:
            entry = zipfile.ZipInfo("resources/sd/secret.txt")
            entry.create_system = 3
            entry.external_attr = (stat.S_IFLNK | 0o777) << 16
            z.writestr(entry, link)
    return out.getvalue()


class OutsideAndService(unittest.TestCase, McpCalls):
    """A service, and beside it a canary file and a secret its user can read."""

    def setUp(self):
        lab = temp_dir(self, "qs-e2e-escape-lab-")
        with open(os.path.join(lab, "lab.json"), "w") as f:
            f.write("{}")
        outside = temp_dir(self, "qs-e2e-escape-outside-")
        self.canary = os.path.join(outside, "canary")
        self.secret = os.path.join(outside, "secret")
        self.secret_text = "SECRET-" + secrets.token_hex(8)
        with open(self.canary, "w") as f:
            f.write("canary")
        with open(self.secret, "w") as f:
            f.write(self.secret_text)
        self.service = Service(env={"QUELOR_STUDIO_CLI": CLI, "QUELOR_LAB": lab}).__enter__()
        self.addCleanup(self.service.__exit__, None, None, None)

    def page(self, operation, body, content_type="application/json"):
        port = self.service.port
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        reply = request(port, "POST", "/api/source-workspace/" + operation,
                        {"Origin": f"http://127.0.0.1:{port}", "Content-Type": content_type}, data)
        return reply.status, json.loads(reply.body)

    def answers(self):
        status, _ = self.page("status", {"id": "0" * 32})
        return status in (200, 400)

    def preview(self, data):
        """Imports and starts a preview: its project id, or the import's refusal."""
        status, reply = self.page("import", data, "application/zip")
        if status != 200:
            return None, reply
        status, started = self.page("start", {"id": reply["id"]})
        self.assertEqual(status, 200, started)
        return reply["id"], None

    def final_status(self, project):
        seen = {}

        def ended():
            status, reply = self.page("status", {"id": project, "screenshot": False})
            self.assertEqual(status, 200, reply)
            seen.update(reply)
            return reply["phase"] in ("failed", "finished", "stopped")
        wait_for(ended, timeout=300, what="the preview's end")
        return seen

    def submit(self, data, cases=None, mode="simulation"):
        args = {"request_id": str(uuid.uuid4()), "name": "escape.zip", "data": base64.b64encode(data).decode(),
                "uart_id": 1, "cases": cases or [{"name": "handshake", "send": "AA 55 01 00 01 8F FE E4",
                                                  "reply": 162}], "mode": mode}
        status, value = self.mcp("submit_wdx_acceptance", args)
        return (args["request_id"] if status == 200 else None), value

    def final_report(self, run_id):
        seen = {}

        def ended():
            seen.update(self.ok("get_wdx_acceptance", {"run_id": run_id}))
            return seen["state"] in FINAL
        wait_for(ended, timeout=300, what="the task's end")
        return seen

    def assert_outside_untouched(self):
        with open(self.canary) as f:
            self.assertEqual(f.read(), "canary")
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.canary))), ["canary", "secret"])

    def assert_no_forged_line(self, lines):
        for line in lines:
            if not PACKED.match(line):
                self.assertNotRegex(line, ENGINE_PREFIX, lines)


class EngineEscape(OutsideAndService):
    def test_every_way_out_fails_cleanly_as_a_preview_and_as_an_acceptance_task(self):
        table = rows(self.canary, self.secret)
        link = {"a resource that is a symbolic link out of the run": self.secret}
        # Acceptance tasks run their own simulators, all submitted at once;
        # the page has one current preview, so those run one after another.
        archives, tasks = {}, {}
        for i, (name, body) in enumerate([*table.items(), *((n, "") for n in link)]):
            archives[name] = project_zip(f"escape{i}", body, link.get(name))
            tasks[name] = self.submit(archives[name])

        for name in [*table, *link]:
            with self.subTest(row=name, way="preview"):
                project, refusal = self.preview(archives[name])
                if project is None:
                    # Refused at the door: the archive never reaches a run.
                    self.assertIn(name, link, refusal)
                    self.assertNotIn(self.secret_text, json.dumps(refusal, ensure_ascii=False))
                else:
                    status = self.final_status(project)
                    self.assertEqual(status["phase"], "failed", status)
                    self.assertNotIn(self.secret_text, json.dumps(status, ensure_ascii=False))
                    self.assert_no_forged_line(status["logs"])
                    self.assertTrue(any(" E/user.sys " in line for line in status["logs"]), status["logs"])
            with self.subTest(row=name, way="acceptance"):
                run_id, refusal = tasks[name]
                if run_id is None:
                    self.assertIn(name, link, refusal)
                    continue
                report = self.final_report(run_id)
                self.assertEqual(report["state"], "failed", report)
                self.assertNotIn(self.secret_text, json.dumps(report, ensure_ascii=False))
                self.assert_no_forged_line(report.get("simulatorLogs", []))
        self.assertTrue(self.answers())
        self.assert_outside_untouched()
        reports = os.path.join(self.service.state, "source-workspaces", ".wdx-acceptance")
        for top, _, files in os.walk(reports):
            for file in files:
                with open(os.path.join(top, file), "rb") as f:
                    self.assertNotIn(self.secret_text.encode(), f.read(), file)
        code, out, err = self.service.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn(self.secret_text, out + err)

    def test_a_memory_hog_ends_with_not_enough_memory_while_an_acceptance_task_passes(self):
        hog = project_zip("hog", "local t = {}\nsys.taskInit(function()\n"
                                 "  while true do t[#t + 1] = string.rep('x', 1 << 20) .. #t end\nend)")
        project, refusal = self.preview(hog)
        self.assertIsNone(refusal)
        with open(os.path.join(ROOT, "tests", "fixtures", "acceptance", "basic.json"), encoding="utf-8") as f:
            basic = json.load(f)
        run_id, value = self.submit(fixture_zip("wdx-screen"), basic["cases"])
        self.assertIsNotNone(run_id, value)

        # The service answers all along: a request thread keeps asking.
        silent, done = [], threading.Event()

        def ask():
            while not done.is_set():
                if not self.answers():
                    silent.append(True)
                done.wait(0.2)
        asker = threading.Thread(target=ask)
        asker.start()
        try:
            status = self.final_status(project)
            report = self.final_report(run_id)
        finally:
            done.set()
            asker.join()
        self.assertEqual(silent, [])
        self.assertEqual(status["phase"], "failed", status)
        errors = [line for line in status["logs"] if " E/" in line]
        self.assertTrue(errors and errors[-1].endswith("not enough memory"), status["logs"])
        self.assertEqual(report["state"], "simulation_passed", report)
        self.assertTrue(self.answers())


class TheProjectsLog(OutsideAndService):
    """What the simulator log shows of the engine: the project's lines, an
    error as one line with its message and the traceback once, and none of
    the engine's bookkeeping."""

    def test_a_runtime_error_heads_with_its_message(self):
        project, refusal = self.preview(fixture_zip("crash"))
        self.assertIsNone(refusal)
        logs = self.final_status(project)["logs"]
        errors = [line for line in logs if " E/" in line]
        self.assertEqual(len(errors), 1, logs)
        self.assertTrue(errors[0].endswith("] E/user.sys main.lua:6: boom"), logs)
        self.assertEqual(sum("stack traceback" in line for line in logs), 1, logs)
        at = logs.index(errors[0])
        self.assertEqual(logs[at + 1], "stack traceback:", logs)
        self.assertIn("\tmain.lua:6: in function <main.lua:4>", logs)
        # The page's headline: the first of the last three lines that read
        # as errors ("error" in any case, "失败", or " E/").
        page = [line for line in logs if re.search("error", line, re.I) or "失败" in line or " E/" in line][-3:]
        self.assertEqual(page[0], errors[0], logs)
        # The service's error line: the first line that begins "E/" (after
        # the engine's prefix) or holds "stack traceback".
        first = next(line for line in logs if re.match(r"^(\[[^\]]*\]){2} E/", line) or "stack traceback" in line)
        self.assertEqual(first, errors[0])

    def test_the_engines_bookkeeping_stays_out(self):
        project, refusal = self.preview(fixture_zip("counter"))
        self.assertIsNone(refusal)
        seen = {}

        def drawn_for_a_while():
            # The frame thread subscribes as the run starts; the engine used
            # to count what it streamed once a second.
            status, reply = self.page("status", {"id": project, "screenshot": False})
            seen.update(reply)
            frame = request(self.service.port, "POST", "/api/source-workspace/preview/frame",
                            {"Origin": f"http://127.0.0.1:{self.service.port}",
                             "Content-Type": "application/json"},
                            json.dumps({"id": project, "runId": reply.get("runId") or "0" * 32}).encode())
            if frame.status == 200:
                seen.setdefault("since", time.monotonic())
            # Three seconds of frames: three counts, had the engine kept them.
            return "since" in seen and time.monotonic() - seen["since"] > 3
        wait_for(drawn_for_a_while, timeout=300, what="frames for a while")
        self.assertEqual(seen["phase"], "running", seen)
        self.assertEqual([line for line in seen["logs"] if "I/engine" in line or "headless agent" in line], [])
        self.assertEqual(self.page("stop", {"id": project})[0], 200)


class OrdinaryProjects(OutsideAndService):
    """Projects that once ended with a signal or could not run: each runs
    as a preview to the end a project of its kind should have."""

    def assert_no_signal(self, logs):
        self.assertEqual([line for line in logs if "signal" in line.lower()], [], logs)

    def test_large_output_and_full_files_end_as_lua_says(self):
        rows = {
            "a large string printed and logged": (
                "local a = string.rep('x', 250 * 2^20); local b = a .. '!'; print(a)\nlog.info('t', a)\n"
                "print('done')", "finished", ["I/user.print done"]),
            "io.write of a large string": (
                "io.write(string.rep('x', 250 * 2^20))\nprint('done')", "finished", ["I/user.print done"]),
            "files past the disk budget": (
                "local s = string.rep('x', 60 << 20)\n"
                "for i = 1, 40 do local f = assert(io.open('f' .. i, 'w')) assert(f:write(s)) f:close() end",
                "failed", ["disk budget", "E/user.sys main.lua:5: No space left on device"]),
            "a file past the size limit": (
                "local f = io.open('big', 'w')\nassert(f:write(string.rep('x', 65 << 20)))",
                "failed", ["E/user.sys main.lua:5: File too large"]),
        }
        for i, (name, (body, phase, texts)) in enumerate(rows.items()):
            with self.subTest(row=name):
                project, refusal = self.preview(project_zip(f"ordinary{i}", body))
                self.assertIsNone(refusal)
                status = self.final_status(project)
                self.assertEqual(status["phase"], phase, status["logs"][-5:])
                self.assert_no_signal(status["logs"])
                for text in texts:
                    self.assertTrue(any(text in line for line in status["logs"]), (text, status["logs"][-5:]))
                self.assertLessEqual(max(len(line.encode()) for line in status["logs"]), 16384)

    def test_files_past_the_budget_saves_and_the_device_folders(self):
        rows = {
            # Once ended by SIGSEGV: a write that failed outright.
            "a write past the budget": (
                "sys.taskInit(function()\n"
                "  local c = string.rep('r', 1 << 20)\n"
                "  for i = 1, 512 do local h = io.open('f' .. i, 'wb'); h:write(c); h:close() end\n"
                "  local h = io.open('x.bin', 'wb'); print('write', h:write(string.rep('a', 20000)))\n"
                "  h = io.open('y.bin', 'wb'); print('write again', h:write(c))\n"
                "  log.info('t', 'after')\n"
                "end)",
                ["I/user.print write nil No space left on device 28",
                 "I/user.print write again nil No space left on device 28", "I/user.t after"]),
            # Once stopped by the budget at save 513.
            "atomic saves": (
                "local c = string.rep('s', 1 << 20)\n"
                "for i = 1, 700 do\n"
                "  local h = assert(io.open('/sd/state.tmp', 'wb')) assert(h:write(c)) assert(h:close())\n"
                "  assert(os.rename('/sd/state.tmp', '/sd/state.json'))\n"
                "end\n"
                "print('saved', io.fileSize('/sd/state.json'))",
                [f"I/user.print saved {1 << 20}"]),
            # Once "No such file or directory" without resources there.
            "the device folders": (
                "local f = assert(io.open('/sd/log.txt', 'w')) f:write('logged') f:close()\n"
                "f = assert(io.open('/little_flash/cfg.json', 'w')) f:write('{}') f:close()\n"
                "print('read', io.open('/sd/log.txt'):read('a'), io.open('/little_flash/cfg.json'):read('a'))",
                ["I/user.print read logged {}"]),
        }
        for i, (name, (body, texts)) in enumerate(rows.items()):
            with self.subTest(row=name):
                project, refusal = self.preview(project_zip(f"files{i}", body))
                self.assertIsNone(refusal)
                status = self.final_status(project)
                self.assertEqual(status["phase"], "finished", status["logs"][-5:])
                self.assert_no_signal(status["logs"])
                for text in texts:
                    self.assertTrue(any(line.endswith(text) for line in status["logs"]), (text, status["logs"][-5:]))

    def test_a_chatty_project_runs_on_past_256_mib_of_log(self):
        body = ("sys.taskInit(function()\n  local s, i = string.rep('x', 200), 0\n"
                "  while true do for k = 1, 2000 do i = i + 1; log.info('chatty', i, s) end; sys.wait(1) end\nend)")
        project, refusal = self.preview(project_zip("chatty", body))
        self.assertIsNone(refusal)
        chatty = re.compile(r"I/user\.chatty (\d+) x{200}$")
        seen = {}

        def logged_256_mib():
            status, reply = self.page("status", {"id": project, "screenshot": False})
            self.assertEqual(status, 200, reply)
            self.assertNotIn(reply["phase"], ("failed", "finished", "stopped"), reply["logs"][-5:])
            numbers = [int(m.group(1)) for m in map(chatty.search, reply["logs"]) if m]
            if not numbers:
                return False
            line = next(line for line in reversed(reply["logs"]) if chatty.search(line))
            seen.update(latest=numbers[-1], line_bytes=len(line) + 1)
            return numbers[-1] * seen["line_bytes"] >= 256 << 20
        wait_for(logged_256_mib, timeout=1200, what="256 MiB of log")
        first = seen["latest"]
        # Still running, and the status follows its latest lines.
        wait_for(lambda: logged_256_mib() and seen["latest"] > first, timeout=120, what="newer lines")
        self.assertEqual(self.page("stop", {"id": project})[0], 200)

    def test_device_paths_and_a_project_at_the_import_limit(self):
        logo = b"\x89PNG" + bytes(96)
        device = project_zip("device", "local function size(p) local f = assert(io.open(p, 'rb')) "
                                       "local n = #f:read('a') f:close() return n end\n"
                                       "print('sizes', size('/sd/img/logo.png'), size('/luadb/data.txt'))\n"
                                       "print('passwd', io.open('/etc/passwd'))\nprint('after')")
        with zipfile.ZipFile(io.BytesIO(device)) as z:
            files = {name: z.read(name) for name in z.namelist()}
        files.update({"resources/sd/img/logo.png": logo, "data.txt": b"hello\nworld\n"})
        project, refusal = self.preview(make_zip(files))
        self.assertIsNone(refusal)
        status = self.final_status(project)
        self.assertEqual(status["phase"], "finished", status["logs"][-5:])
        bodies = [line.split("] ", 1)[-1] for line in status["logs"]]
        self.assertIn("I/user.print sizes 100 12", bodies)
        self.assertTrue(any(b.startswith("I/user.print passwd nil path '/etc/passwd' refused: ") and b.endswith(" 13")
                            for b in bodies), bodies)
        self.assertIn("I/user.print after", bodies)

        # 64 MiB unpacked, as much as import admits: it packs and runs.
        main = (b'PROJECT = "big"\nVERSION = "1.0.0"\nlocal sys = require("sys")\n'
                b'print("big", io.fileSize("/luadb/big.bin"))\nsys.run()\n')
        big = (64 << 20) - len(main)
        project, refusal = self.preview(make_zip({"main.lua": main, "big.bin": bytes(big)}))
        self.assertIsNone(refusal)
        status = self.final_status(project)
        self.assertEqual(status["phase"], "finished", status["logs"][-5:])
        self.assertTrue(any(line.endswith(f"I/user.print big {big}") for line in status["logs"]), status["logs"])


if __name__ == "__main__":
    unittest.main()
