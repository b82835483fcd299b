"""Times the port listing through the API against the bare tool run; see
bench/ports.sh."""

import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAB = os.path.join(ROOT, "tools", "lab", "lab")
CLI = os.path.join(ROOT, "tools", "lab", "quelor-cli")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post(port, path):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: http://127.0.0.1:{port}\r\n"
                   f"Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{{}}").encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    assert b" 200 " in head.split(b"\r\n")[0], head
    return json.loads(body)


def timed(action, count):
    samples = []
    for _ in range(count):
        start = time.perf_counter()
        action()
        samples.append(time.perf_counter() - start)
    return samples


def report(name, samples):
    ms = sorted(s * 1000 for s in samples)
    print("%-28s median %7.1f ms   p90 %7.1f ms   mean %7.1f ms" % (
        name, statistics.median(ms), ms[int(len(ms) * 0.9) - 1], statistics.mean(ms)))
    return statistics.median(ms)


def main():
    binary, listings = sys.argv[1], int(sys.argv[2])
    if os.geteuid() != 0:
        sys.exit("bench/ports.sh needs root: the lab publishes its ports under /dev")
    work = tempfile.mkdtemp(prefix="qs-ports-bench-")
    tag = "%06x%04x" % (os.getpid(), random.randrange(1 << 16))
    devices = []
    for d in range(4):
        ports = [{"name": "wchusbserial%s%d%d" % (tag, d, p),
                  "entry": {"vid": "1a86", "pid": "55d3", "serial_number": "SN%d%d" % (d, p),
                            "product": "USB Single Serial (COM%d)" % (d * 4 + p), "interface": str(p)}}
                 for p in range(4)]
        devices.append({"name": "board%d" % d, "ports": ports})
    desc = os.path.join(work, "desc.json")
    with open(desc, "w") as f:
        json.dump({"devices": devices}, f)
    lab_dir = os.path.join(work, "lab")
    subprocess.run([LAB, "start", "--desc", desc, "--dir", lab_dir], check=True, capture_output=True)
    service = None
    try:
        env = dict(os.environ, HOME=work, QUELOR_LAB=lab_dir, QUELOR_STUDIO_CLI=CLI)
        port = free_port()
        service = subprocess.Popen([binary, "--port", str(port), "--device-port", "0", "--tls-port", "0",
                                    "--state-dir", os.path.join(work, "state")], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while True:
            try:
                document = post(port, "/api/source-workspace/wdx/ports")
                break
            except OSError:
                time.sleep(0.05)
        ours = [p for p in document["ports"] if tag in p["port_name"]]
        assert len(ours) == 16, len(ours)

        tool = lambda: subprocess.run([CLI, "--format", "json", "serial", "list"], env=env, check=True,
                                      stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        # Interleaved, so that drift of the machine's speed during the run
        # (the tool alone varies by a fifth between runs) reaches both sides.
        api = lambda: post(port, "/api/source-workspace/wdx/ports")
        tool_samples, api_samples = [], []
        for i in range(listings):
            pair = (tool, api) if i % 2 == 0 else (api, tool)
            for action in pair:
                (tool_samples if action is tool else api_samples).extend(timed(action, 1))
        tool_ms = report("tool serial list alone", tool_samples)
        report("POST wdx/ports (16 ports)", api_samples)
        # Each listing against the tool run beside it: the median of the
        # differences, which the machine's drift does not move.
        extra_ms = statistics.median((a - t) * 1000 for a, t in zip(api_samples, tool_samples))
        print("service overhead beyond the tool: %.1f ms (%.1f%% of the tool's run)" % (
            extra_ms, extra_ms / tool_ms * 100))
    finally:
        if service is not None:
            service.send_signal(2)
            service.wait(timeout=30)
        subprocess.run([LAB, "stop", "--dir", lab_dir], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
