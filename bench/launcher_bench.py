"""Rounds through the real bundle under Xvfb: launch -> the ready text
beside the service alone from exec to its first successful probe (polled
every 10 ms), and "退出助手" -> launcher exit beside SIGINT -> exit of the
service alone. Prints medians and ratios: launcher_bench.py <bundle> [rounds]."""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "launcher"))
os.environ["QS_BUNDLE"] = os.path.abspath(sys.argv[1])
from desktop import SERVICE, Desktop, service_pids  # noqa: E402
from Xlib import X, display  # noqa: E402  (Debian's python3-xlib)
from Xlib.ext import xtest  # noqa: E402

PROBE = "http://127.0.0.1:18765/api/source-workspace/probe"
READY = ("助手已就绪。", "本机工作区已就绪。Studio")
HTTPS_DONE = ("本机 HTTPS", "本机工作区已就绪。使用 Safari")


def probe_ok():
    request = urllib.request.Request(PROBE, headers={"Origin": "https://studio.quelor.example"})
    try:
        with urllib.request.urlopen(request, timeout=1) as r:
            return r.status == 200
    except OSError:
        return False


def service_alone():
    home = tempfile.mkdtemp(prefix="qs-bench-")
    resources = os.path.join(os.path.dirname(os.path.dirname(SERVICE)), "Resources")
    start = time.monotonic()
    proc = subprocess.Popen([SERVICE, "--no-browser", "--resources", resources, "--engine",
                             os.path.join(resources, "pc/quelor-lua")], env=dict(os.environ, HOME=home),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not probe_ok():
        time.sleep(0.01)
    ready = time.monotonic() - start
    start = time.monotonic()
    proc.send_signal(signal.SIGINT)
    proc.wait()
    stopped = time.monotonic() - start
    shutil.rmtree(home, ignore_errors=True)
    return ready, stopped


def click(desktop, button, window_id):
    """Clicks the middle of a button from this process (XTest), with the
    pointer already on it, and returns the time just before the press: a
    click helper started per click would count its own start-up."""
    d = display.Display(desktop.display)
    try:
        bounds = desktop.last()["buttons"][button]
        window = d.create_resource_object("window", int(window_id))
        window.warp_pointer(int(bounds["x"] + bounds["width"] / 2), int(bounds["y"] + bounds["height"] / 2))
        d.sync()
        start = time.monotonic()
        xtest.fake_input(d, X.ButtonPress, 1)
        xtest.fake_input(d, X.ButtonRelease, 1)
        d.sync()
        return start
    finally:
        d.close()


def launcher_round():
    desktop = Desktop()
    try:
        start = time.monotonic()
        proc = desktop.launch()
        # The trace is read every 2 ms, finer than the anchor's 10 ms probe.
        desktop.wait_state(lambda s: s["status"].startswith(READY), "ready", interval=0.002)
        ready = time.monotonic() - start
        desktop.wait_state(lambda s: s["status"].startswith(HTTPS_DONE), "the HTTPS result")
        start = click(desktop, "quit", desktop.window_id())
        proc.wait()
        stopped = time.monotonic() - start
        # The launcher ends only after the service: nothing to wait for.
        assert not service_pids(), "the service outlived the launcher"
        return ready, stopped
    finally:
        desktop.close()


def main():
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    alone, launcher = [], []
    for _ in range(rounds):
        alone.append(service_alone())
        launcher.append(launcher_round())
    a_ready = statistics.median(r for r, _ in alone)
    a_quit = statistics.median(q for _, q in alone)
    l_ready = statistics.median(r for r, _ in launcher)
    l_quit = statistics.median(q for _, q in launcher)
    print(f"launch -> ready text: {l_ready * 1000:.0f} ms; service alone to first probe: {a_ready * 1000:.0f} ms;"
          f" difference {(l_ready - a_ready) * 1000:.0f} ms (aim: within one 500 ms poll)")
    print(f"quit -> launcher exit: {l_quit * 1000:.0f} ms; SIGINT -> service exit alone: {a_quit * 1000:.0f} ms;"
          f" ratio {l_quit / a_quit:.2f} (aim: 1.2)")


main()
