"""A private desktop for the launcher's window tests: Xvfb on a free
display, a session bus, a temporary HOME, and the bundle's launcher with a
trace of its window (QUELOR_ASSISTANT_TRACE). Clicks go through xdotool at
the bounds the trace reports; the close request is a WM_DELETE_WINDOW
client message, since no window manager runs."""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUNDLE = os.environ.get("QS_BUNDLE", "")
LAUNCHER = os.path.join(BUNDLE, "Contents/MacOS/quelor-assistant")
SERVICE = os.path.join(BUNDLE, "Contents/MacOS/Quelor-Studio-Service")
NODE_MODULES = os.environ.get("QS_NODE_MODULES", "")
SUPPORT = "Library/Application Support/Quelor Studio"
SANITIZER_MARKERS = ("runtime error:", "AddressSanitizer", "LeakSanitizer")


def wait_for(predicate, timeout=120.0, what="condition", interval=0.02):
    """Waits for a condition on files or processes; the cap only guards
    against a hang."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


def _ends_with_us(sig):
    """For Popen's preexec_fn: the child gets `sig` when this test process
    ends, however it ends. A test killed on its time limit otherwise leaves
    its X server, its bus and a launcher whose service holds the default
    ports, and every later window test fails on them."""
    libc = ctypes.CDLL(None, use_errno=True)
    parent = os.getpid()

    def preexec():
        if libc.prctl(1, int(sig)) != 0 or os.getppid() != parent:  # PR_SET_PDEATHSIG
            os._exit(127)
    return preexec


def service_pids():
    """Processes running the bundle's service executable."""
    out = []
    real = os.path.realpath(SERVICE)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == real:
                    out.append(int(entry))
            except OSError:
                pass
    return out


class Desktop:
    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="qs-window-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.trace = os.path.join(self.tmp, "trace.jsonl")
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                                      "-nolisten", "tcp"], pass_fds=(write,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=_ends_with_us(signal.SIGTERM))
        os.close(write)
        with os.fdopen(read) as f:
            self.display = ":" + f.readline().strip()
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                    preexec_fn=_ends_with_us(signal.SIGTERM))
        self.bus_address = self.bus.stdout.readline().strip()
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update(HOME=self.home, DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=self.bus_address,
                   GDK_BACKEND="x11", GSK_RENDERER="cairo", GTK_A11Y="none", NO_AT_BRIDGE="1",
                   QUELOR_ASSISTANT_TRACE=self.trace,
                   LSAN_OPTIONS="suppressions=" + os.path.join(HERE, "lsan.supp") + ":print_suppressions=0")
        self.env = env
        self.launchers = []

    def close(self):
        for proc, log in self.launchers:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            log.close()
        for proc in (self.bus, self.xvfb):
            proc.terminate()
            proc.wait()
        self.bus.stdout.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def launch(self, *args, launcher=LAUNCHER):
        log = open(os.path.join(self.tmp, f"launcher-{len(self.launchers)}.log"), "w+")
        proc = subprocess.Popen([launcher, *args], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=subprocess.STDOUT, preexec_fn=_ends_with_us(signal.SIGTERM))
        self.launchers.append((proc, log))
        return proc

    def output(self, index=0):
        log = self.launchers[index][1]
        log.seek(0)
        return log.read()

    def check_sanitizers(self, index=0):
        out = self.output(index)
        for marker in SANITIZER_MARKERS:
            if marker in out:
                raise AssertionError("sanitizer report:\n" + out)

    def states(self):
        try:
            with open(self.trace) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def wait_state(self, predicate, what, interval=0.02):
        """The first traced state, counted from the end, that satisfies
        `predicate` once the window has been laid out."""
        def found():
            for state in reversed(self.states()):
                if state["mapped"] and predicate(state):
                    return state
            return None
        try:
            return wait_for(found, what=what, interval=interval)
        except AssertionError as e:
            raise AssertionError(f"{e}\nlast state: {self.last()}\nlauncher:\n{self.output()}"
                                 f"\nassistant.log:\n{self.service_log()}") from None

    def service_log(self):
        try:
            with open(self.support("assistant.log"), encoding="utf-8", errors="replace") as f:
                return f.read()[-4000:]
        except OSError as e:
            return str(e)

    def last(self):
        states = self.states()
        return states[-1] if states else None

    def window_id(self):
        return wait_for(lambda: subprocess.run(
            ["xdotool", "search", "--name", "Quelor-Studio"], env=self.env, capture_output=True,
            text=True).stdout.split(), what="the window")[0]

    def click(self, button, window=None):
        """Clicks the middle of a button; `window` (the window's id) saves
        looking it up."""
        window = window or self.window_id()
        bounds = self.last()["buttons"][button]
        x = int(bounds["x"] + bounds["width"] / 2)
        y = int(bounds["y"] + bounds["height"] / 2)
        # "--delay 0": xdotool otherwise sleeps 100 ms after the click
        # before it returns, which the benchmark would count as the launcher's.
        subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y),
                        "click", "--delay", "0", "1"], env=self.env, check=True)

    def close_request(self):
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "wm_delete.py"), self.display,
                        self.window_id()], env=self.env, check=True)

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True)

    def window_shot(self, path):
        """The launcher's window alone, at its real size."""
        subprocess.run(["import", "-window", self.window_id(), path], env=self.env, check=True)

    def support(self, *parts):
        return os.path.join(self.home, SUPPORT, *parts)

    def browser_get(self, url):
        """Debian's chromium through playwright-core with this HOME: "OK
        <body>" or "ERROR <message>"; None without playwright-core."""
        if not os.path.isdir(os.path.join(NODE_MODULES, "playwright-core")):
            return None
        env = dict(self.env)
        env.pop("LSAN_OPTIONS", None)
        out = subprocess.run(["node", os.path.join(HERE, "browser_get.mjs"), NODE_MODULES, url],
                             env=env, capture_output=True, text=True, timeout=300)
        return out.stdout.strip()


def nss_trust(db, nickname="Quelor Studio Local"):
    out = subprocess.run(["certutil", "-L", "-d", "sql:" + db], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith(nickname):
            return line.split()[-1]
    return None


