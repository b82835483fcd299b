"""Driven by bench/wdx.sh: starts the lab's WDX screen and the service,
then times write-and-acknowledge round trips through the HTTP API."""

import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAB = os.path.join(ROOT, "tools", "lab", "lab")
CLI = os.path.join(ROOT, "tools", "lab", "quelor-cli")
WRITE = "AA 55 01 00 08 80 01 00 05 00 02 01 F4 35 7C"
ACK = "AA 55 01 00 04 F0 00 80 00 52 E4"
BAUD = 115200


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Api:
    def __init__(self, port):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port))

    def call(self, operation, body):
        data = json.dumps(body).encode()
        head = ("POST /api/source-workspace/%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://127.0.0.1:%d\r\n"
                "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (operation, self.port, self.port,
                                                                                  len(data)))
        self.sock.sendall(head.encode() + data)
        raw = b""
        while b"\r\n\r\n" not in raw:
            raw += self.sock.recv(65536)
        header, rest = raw.split(b"\r\n\r\n", 1)
        length = int([line.split(b":", 1)[1] for line in header.split(b"\r\n")
                      if line.lower().startswith(b"content-length:")][0])
        while len(rest) < length:
            rest += self.sock.recv(65536)
        status = int(header.split(b" ", 2)[1])
        value = json.loads(rest[:length])
        if status != 200:
            raise RuntimeError("%s: %s" % (operation, value))
        return value


def main():
    binary, trips = sys.argv[1], int(sys.argv[2])
    work = tempfile.mkdtemp(prefix="qs-bench-wdx-")
    port_name = "wdxbench%x" % os.getpid()
    dictionary = os.path.join(work, "screen.wdx.json")
    with open(dictionary, "w") as f:
        json.dump({"protocol": "WDX", "version": 1, "pages": [{"name": "main", "index": 1}],
                   "variables": [{"name": "temp", "address": 256, "type": "I16"}]}, f)
    with open(os.path.join(work, "desc.json"), "w") as f:
        json.dump({"devices": [{"name": "screen", "bootDelayMs": 0,
                                "wdx": {"dict": dictionary, "readyDelayMs": None, "baud": BAUD},
                                "ports": [{"name": port_name, "protocols": ["wdx"],
                                           "entry": {"vid": "1a86", "pid": "55d3"}}]}]}, f)
    lab_dir = os.path.join(work, "lab")
    subprocess.run([LAB, "start", "--desc", os.path.join(work, "desc.json"), "--dir", lab_dir],
                   check=True, stdout=subprocess.DEVNULL)
    service = None
    try:
        port = free_port()
        env = dict(os.environ, HOME=work, QUELOR_STUDIO_CLI=CLI, QUELOR_LAB=lab_dir)
        service = subprocess.Popen([binary, "--port", str(port), "--device-port", "0", "--tls-port", "0",
                                    "--state-dir", os.path.join(work, "state")], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            try:
                api = Api(port)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        record = next(r for r in api.call("wdx/ports", {})["ports"] if r["port_name"] == "/dev/cu." + port_name)
        session = api.call("wdx/connect", {"port": record["port_name"], "portIdentity": record.get("identity"),
                                           "baudRate": BAUD})["session"]
        cursor, times, reads = 0, [], 0
        for _ in range(trips):
            start = time.perf_counter()
            reply = api.call("wdx/send", {"session": session, "hex": WRITE, "after": cursor})
            while not any(f["hex"] == ACK for f in reply["frames"]):
                reads += 1
                reply = api.call("wdx/read", {"session": session, "after": cursor})
            times.append(time.perf_counter() - start)
            cursor = reply["cursor"]
        api.call("wdx/close", {"session": session})
    finally:
        if service is not None:
            service.send_signal(signal.SIGINT)
            service.wait(timeout=60)
        subprocess.run([LAB, "stop", "--dir", lab_dir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)

    line_ms = (len(WRITE.split()) + len(ACK.split())) * 10 / BAUD * 1000
    times_ms = sorted(t * 1000 for t in times)
    median = statistics.median(times_ms)
    print("WDX write round trip over the HTTP API, %d trips at %d baud" % (trips, BAUD))
    print("  median %.2f ms, p90 %.2f ms, max %.2f ms, extra reads %d"
          % (median, times_ms[int(len(times_ms) * 0.9) - 1], times_ms[-1], reads))
    print("  the two frames on the line: %.2f ms (%d bytes, 10 bits each)"
          % (line_ms, len(WRITE.split()) + len(ACK.split())))
    print("  overhead beyond the line: %.2f ms (one drain ends with a 35 ms read of the idle port)"
          % (median - line_ms))


if __name__ == "__main__":
    main()
