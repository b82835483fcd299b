"""Driven by bench/acceptance_device.sh: times hardware acceptance device
stages through the service on a lab rig, and the same flash, pause and
frame exchange done directly, in one run."""

import base64
import io
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import termios
import time
import tty
import uuid
import zipfile

from preview_service import free_port, post

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
PROJECT = os.path.join(ROOT, "tests", "fixtures", "projects", "wdx-screen")
SUITE = os.path.join(ROOT, "tests", "fixtures", "acceptance", "full.json")
LAB = os.path.join(ROOT, "tools", "lab", "lab")
CLI = os.path.join(ROOT, "tools", "lab", "quelor-cli")
SETTLE = 2.0  # the stage's pause between "written" and its connect
TAG = "%08x" % os.getpid()
FLASH_PORT = "/dev/cu.wchusbserialbench%sd1" % TAG
TEST_PORT = "/dev/cu.wchusbserialbench%sd3" % TAG


def mcp(port, operation, arguments):
    return post(port, "/api/mcp/call", {"operation": operation, "arguments": arguments})


def project_zip():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name in sorted(os.listdir(PROJECT)):
            z.write(os.path.join(PROJECT, name), name)
    return out.getvalue()


def description():
    entry = {"vid": "1a86", "pid": "55de", "serial_number": "5A3C0222"}
    return {"devices": [{"name": "rig", "ports": [
        {"name": FLASH_PORT[len("/dev/cu."):],
         "entry": dict(entry, product="USB-HiSpeed-SERIAL-A CH347F", interface="0")},
        {"name": TEST_PORT[len("/dev/cu."):], "protocols": ["wdx"],
         "entry": dict(entry, product="USB-HiSpeed-SERIAL-B CH347F", interface="2")}]}]}


def poll(fetch, done, pace):
    """(value, time) of the first poll whose value satisfies `done`."""
    while True:
        value = fetch()
        now = time.monotonic()
        if done(value):
            return value, now
        time.sleep(pace)


def stage_round(port, suite, data):
    args = {"request_id": str(uuid.uuid4()), "name": "wdx-screen.zip", "board": "Vyx6207",
            "data": base64.b64encode(data).decode(), "uart_id": suite["uart_id"], "cases": suite["cases"],
            "mode": "hardware"}
    mcp(port, "submit_wdx_acceptance", args)
    get = lambda: mcp(port, "get_wdx_acceptance", {"run_id": args["request_id"]})
    _, start = poll(get, lambda r: r["state"] not in ("queued", "simulating", "waiting_device"), 0.02)
    report, end = poll(get, lambda r: r["state"] not in ("flashing", "testing_device"), 0.02)
    if report["state"] != "passed":
        raise SystemExit("the task ended %s: %s" % (report["state"], report.get("message")))
    return end - start


def read_frame(fd, deadline):
    """One whole WDX frame read from `fd`."""
    buffer = b""
    while time.monotonic() < deadline:
        buffer += os.read(fd, 4096)
        start = buffer.find(b"\xAA\x55")
        if start >= 0 and len(buffer) >= start + 5:
            size = 5 + int.from_bytes(buffer[start + 3:start + 5], "big") + 2
            if len(buffer) >= start + size:
                return buffer[start:start + size]
    raise SystemExit("the screen did not answer")


def exchange(suite):
    """The 16 frames sent straight to the screen, each answer awaited."""
    fd = os.open(TEST_PORT, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        attrs = termios.tcgetattr(fd)
        attrs[4] = attrs[5] = termios.B115200
        attrs[6][termios.VMIN], attrs[6][termios.VTIME] = 0, 1
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        termios.tcflush(fd, termios.TCIOFLUSH)
        start = time.monotonic()
        for case in suite["cases"]:
            os.write(fd, bytes.fromhex(case["send"]))
            read_frame(fd, time.monotonic() + 3)
        return time.monotonic() - start
    finally:
        os.close(fd)


def anchor_round(port, project, identity):
    request_id = str(uuid.uuid4())
    start = time.monotonic()
    mcp(port, "start_project_flash", {"port": FLASH_PORT, "port_identity": identity, "project_id": project,
                                      "request_id": request_id, "verify_device": True})
    job, _ = poll(lambda: mcp(port, "get_flash_job", {"request_id": request_id}),
                  lambda j: j["state"] != "running", 0.05)
    if job["state"] != "written":
        raise SystemExit("the flash ended %s" % job["state"])
    flashed = time.monotonic() - start
    time.sleep(SETTLE)  # the stage's prescribed pause, part of what is compared
    return flashed + SETTLE


def main():
    binary, rounds = sys.argv[1], int(sys.argv[2])
    if os.geteuid() != 0:
        raise SystemExit("the lab publishes ports under /dev and needs root")
    with open(SUITE, encoding="utf-8") as f:
        suite = json.load(f)
    work = tempfile.mkdtemp(prefix="qs-bench-rig-")
    lab_dir = os.path.join(work, "lab")
    os.makedirs(lab_dir)
    with open(os.path.join(work, "desc.json"), "w") as f:
        json.dump(description(), f)
    subprocess.run([LAB, "start", "--desc", os.path.join(work, "desc.json"), "--dir", lab_dir], check=True,
                   capture_output=True)
    port = free_port()
    service = None
    try:
        env = dict(os.environ, HOME=work, QUELOR_LAB=lab_dir, QUELOR_STUDIO_CLI=CLI)
        service = subprocess.Popen([binary, "--port", str(port), "--device-port", str(free_port()),
                                    "--tls-port", str(free_port()), "--state-dir", os.path.join(work, "state"),
                                    "--resources", os.path.join(lab_dir, "resources"),
                                    "--wdx-flash-port", FLASH_PORT, "--wdx-test-port", TEST_PORT,
                                    "--wdx-board", "vyx6207"],
                                   env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        poll(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, bool, 0.05)
        data = project_zip()
        project = post(port, "/api/source-workspace/import", data, "application/zip",
                       "X-Studio-Project-Board: vyx6207\r\n")["id"]
        ports = post(port, "/api/source-workspace/flash/ports", {})["ports"]
        identity = next(p for p in ports if p["port_name"] == FLASH_PORT).get("identity")

        stages, flashes, exchanges = [], [], []
        for _ in range(rounds):
            stages.append(stage_round(port, suite, data))
            flashes.append(anchor_round(port, project, identity))
            exchanges.append(exchange(suite))
        anchors = [f + e for f, e in zip(flashes, exchanges)]
        cases = len(suite["cases"])
        stage, anchor = statistics.median(stages), statistics.median(anchors)
        print("device stage (flashing -> passed): median %.3f s  %s" % (stage, " ".join("%.3f" % t for t in stages)))
        print("anchor (flash + %.0f s + direct exchange): median %.3f s  %s"
              % (SETTLE, anchor, " ".join("%.3f" % t for t in anchors)))
        print("ratio %.2fx (aim: within 1.3x)" % (stage / anchor))
        print("per case (after the flash and the pause): stage %.1f ms, direct %.1f ms"
              % (1000 * (stage - statistics.median(flashes)) / cases, 1000 * statistics.median(exchanges) / cases))
    finally:
        if service is not None:
            service.send_signal(signal.SIGINT)
            service.wait(timeout=120)
        subprocess.run([LAB, "stop", "--dir", lab_dir], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
