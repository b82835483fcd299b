"""Helpers shared by the lab tests: paths of the lab's programs, running the
stand-in tool, reading its JSON lines from a live process, and a started lab
that is always stopped again."""

import json
import os
import queue
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAB_HOME = os.path.join(ROOT, "tools", "lab")
CLI = os.path.join(LAB_HOME, "quelor-cli")
LAB = os.path.join(LAB_HOME, "lab")

# Guards against a broken lab hanging the suite; never part of what is tested.
PATIENCE = 20.0


def unique_tag():
    return "qt%x%04x" % (os.getpid(), random.randrange(1 << 16))


def write_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False)
    os.replace(tmp, path)


def read_json_lines(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


class ToolRun:
    """A finished run of the stand-in tool."""

    def __init__(self, proc):
        self.code = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.lines = [line for line in proc.stdout.split("\n") if line != ""]

    def json_lines(self):
        return [json.loads(line) for line in self.lines]

    def envelope(self):
        assert len(self.lines) == 1, self.lines
        return json.loads(self.lines[0])


def run_tool(lab_dir, *args, env=None):
    environment = dict(os.environ)
    environment.pop("QUELOR_LAB", None)
    if lab_dir is not None:
        environment["QUELOR_LAB"] = lab_dir
    environment.update(env or {})
    proc = subprocess.run([CLI, *args], env=environment, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=PATIENCE)
    return ToolRun(proc)


class LiveTool:
    """A running tool whose output lines are read as they come."""

    def __init__(self, lab_dir, *args):
        environment = dict(os.environ, QUELOR_LAB=lab_dir)
        self.proc = subprocess.Popen([CLI, *args], env=environment, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next(self):
        """The next output line as JSON, None at the end of the output."""
        line = self.lines.get(timeout=PATIENCE)
        return None if line is None else json.loads(line)

    def rest(self):
        """Every remaining line once the tool has exited, and its exit code."""
        out = []
        while True:
            item = self.next()
            if item is None:
                break
            out.append(item)
        return out, self.proc.wait(timeout=PATIENCE)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=PATIENCE)
        self.proc.stdout.close()
        self.proc.stderr.close()


def wait_until(condition, what):
    deadline = time.monotonic() + PATIENCE
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.01)


class LabCase(unittest.TestCase):
    """A test with its own lab directory (and, after `start_lab`, its own
    running lab, stopped at the end whatever happens)."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qlab-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def describe(self, description):
        write_json(os.path.join(self.dir, "lab.json"), description)

    def start_lab(self, description):
        if os.geteuid() != 0:
            self.skipTest("the lab publishes ports under /dev and needs root")
        desc_path = os.path.join(self.dir, "desc.json")
        write_json(desc_path, description)
        proc = subprocess.run([LAB, "start", "--desc", desc_path, "--dir", self.dir],
                              capture_output=True, text=True, timeout=PATIENCE)
        self.addCleanup(self.stop_lab)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return proc.stdout

    def stop_lab(self):
        return subprocess.run([LAB, "stop", "--dir", self.dir],
                              capture_output=True, text=True, timeout=PATIENCE)

    def ctl(self, device, op, **members):
        proc = subprocess.run([LAB, "ctl", "--dir", self.dir, device, op, json.dumps(members)],
                              capture_output=True, text=True, timeout=PATIENCE)
        reply = json.loads(proc.stdout)
        self.assertTrue(reply.get("ok"), reply)
        return reply

    def tool(self, *args):
        return run_tool(self.dir, *args)

    def live(self, *args):
        tool = LiveTool(self.dir, *args)
        self.addCleanup(tool.stop)
        return tool

    def calls(self):
        return [call["args"] for call in read_json_lines(os.path.join(self.dir, "calls.jsonl"))]
