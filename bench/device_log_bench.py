"""A device-log session's marker count against the stand-in tool's own;
see bench/device_log.sh."""

import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAB = os.path.join(ROOT, "tools", "lab", "lab")
CLI = os.path.join(ROOT, "tools", "lab", "quelor-cli")
POLL = 0.75


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post(port, path, body):
    payload = json.dumps(body).encode()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: http://127.0.0.1:{port}\r\n"
                   f"Content-Type: application/json\r\nContent-Length: {len(payload)}\r\n"
                   f"Connection: close\r\n\r\n").encode() + payload)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, reply = data.split(b"\r\n\r\n", 1)
    assert b" 200 " in head.split(b"\r\n")[0], (head, reply)
    return json.loads(reply)


def wait_port(port, proc):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("the service did not start")


def session_count(binary, env, work, device, marker, seconds):
    port = free_port()
    proc = subprocess.Popen([binary, "--port", str(port), "--device-port", str(free_port()), "--tls-port",
                             str(free_port()), "--state-dir", os.path.join(work, "state"), "--no-browser"],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_port(port, proc)
        ports = post(port, "/api/source-workspace/wdx/ports", {})
        record = next(p for p in ports["ports"] if p["port_name"] == device)
        token = os.urandom(16).hex()
        post(port, "/api/source-workspace/flash/log/connect",
             {"token": token, "port": device, "portIdentity": record["identity"], "startupMarker": marker,
              "baudRate": 6000000})
        # Counted from the first line on, so start-up costs nothing.
        while not post(port, "/api/source-workspace/flash/log/status", {"token": token})["logs"]:
            time.sleep(0.01)
        start = post(port, "/api/source-workspace/flash/log/status", {"token": token})["readyCount"]
        end_at = time.monotonic() + seconds
        status = None
        while time.monotonic() < end_at:
            time.sleep(min(POLL, max(0.0, end_at - time.monotonic())))
            status = post(port, "/api/source-workspace/flash/log/status", {"token": token})
        post(port, "/api/source-workspace/flash/log/close", {"token": token})
        return status["readyCount"] - start
    finally:
        proc.send_signal(2)
        proc.wait(timeout=30)


def tool_count(env, device, marker, seconds):
    proc = subprocess.Popen([CLI, "log", "view-binary", "--format", "jsonl", "--port", device, "--baud", "6000000"],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    counts = {"seen": 0, "start": None}
    line_text = "STUDIO_READY " + marker

    def read():
        for line in proc.stdout:
            entry = json.loads(line).get("entry", {})
            if counts["start"] is None:
                counts["start"] = time.monotonic()
            elif time.monotonic() - counts["start"] <= seconds and entry.get("raw") == line_text:
                counts["seen"] += 1

    reader = threading.Thread(target=read)
    reader.start()
    while counts["start"] is None or time.monotonic() - counts["start"] < seconds:
        time.sleep(0.05)
    proc.kill()
    reader.join()
    return counts["seen"]


def main():
    binary, seconds = sys.argv[1], float(sys.argv[2])
    if os.geteuid() != 0:
        sys.exit("bench/device_log.sh needs root: the lab publishes its port under /dev")
    work = tempfile.mkdtemp(prefix="qs-devlog-bench-")
    name = "usbserial-logbench%06x" % random.randrange(1 << 24)
    device = "/dev/cu." + name
    marker = os.urandom(16).hex()
    lab_dir = os.path.join(work, "lab")
    desc = {"devices": [{"name": "bench", "bootDelayMs": 0, "ports": [{"name": name}],
                         "log": {"baud": 6000000, "mode": "binary", "lines": [],
                                 "periodic": ["STUDIO_READY " + marker], "periodMs": 1}}]}
    with open(os.path.join(work, "desc.json"), "w") as f:
        json.dump(desc, f)
    subprocess.run([LAB, "start", "--desc", os.path.join(work, "desc.json"), "--dir", lab_dir], check=True,
                   stdout=subprocess.DEVNULL)
    env = dict(os.environ, QUELOR_LAB=lab_dir, QUELOR_STUDIO_CLI=CLI)
    try:
        session = session_count(binary, env, work, device, marker, seconds)
        direct = tool_count(env, device, marker, seconds)
    finally:
        subprocess.run([LAB, "stop", "--dir", lab_dir], stdout=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)
    print("marker lines in %.0f s: session readyCount %d, tool run directly %d, ratio %.3f"
          % (seconds, session, direct, session / direct if direct else float("nan")))


if __name__ == "__main__":
    main()
