"""Driven by bench/mcp_bridge.sh: starts the service and one bridge session,
then times the same MCP calls through the bridge and straight to the
service."""

import base64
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
import zipfile

PACKAGE_BYTES = 23 * 1024 * 1024
ROUNDS = 3  # submissions of each path; a third argument sets another count


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Direct:
    """POSTs of MCP call bodies over one keep-alive connection, read through
    a buffered reader as the bridge's replies are."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.reader = self.sock.makefile("rb")

    def call(self, body):
        head = ("POST /api/mcp/call HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://127.0.0.1:%d\r\n"
                "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (self.port, self.port, len(body)))
        self.sock.sendall(head.encode() + body)
        status = int(self.reader.readline().split(b" ", 2)[1])
        length = None
        while True:
            line = self.reader.readline()
            if line in (b"\r\n", b""):
                break
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        reply = self.reader.read(length)
        if status != 200:
            raise SystemExit("service refused: %s" % reply[:300])
        return reply


class Bridge:
    def __init__(self, binary, port):
        self.proc = subprocess.Popen([binary, "--mcp", "--port", str(port)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, bufsize=1 << 20)
        self.next_id = 0

    def call(self, name, arguments):
        self.next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": "tools/call",
                           "params": {"name": name, "arguments": arguments}}).encode() + b"\n"
        self.proc.stdin.write(line)
        self.proc.stdin.flush()
        # Read, not parsed, like the direct call's reply: the client's own
        # JSON work is not the bridge's cost. isError comes after the text.
        reply = self.proc.stdout.readline()
        if reply.rstrip().endswith(b'"isError":true}}') or not reply.startswith(b'{"id":'):
            raise SystemExit("bridge call failed: %s" % reply[:300])
        return reply

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def make_package(path):
    """A valid project of exactly 23 MiB: main.lua and incompressible data."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("main.lua", "print('bench')\n")
    overhead = os.path.getsize(path) + 30 + len("img/data.bin") + 46 + len("img/data.bin")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("main.lua", "print('bench')\n")
        z.writestr("img/data.bin", os.urandom(PACKAGE_BYTES - overhead))
    assert os.path.getsize(path) == PACKAGE_BYTES, os.path.getsize(path)


def cpu_seconds(pid):
    """User and system CPU time of process `pid` so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def mean_ms(samples):
    return statistics.mean(samples) * 1000


def main():
    binary, calls = sys.argv[1], int(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else ROUNDS
    tmp = tempfile.mkdtemp(prefix="qs-bench-mcp-")
    port = free_port()
    service = subprocess.Popen([binary, "--port", str(port), "--device-port", str(free_port()),
                                "--tls-port", str(free_port()), "--state-dir", os.path.join(tmp, "state")],
                               env=dict(os.environ, HOME=tmp), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise SystemExit("service did not start")
                time.sleep(0.02)
        bridge = Bridge(binary, port)
        direct = Direct(port)

        protocol_body = json.dumps({"arguments": {}, "operation": "get_wdx_protocol"}).encode()
        for _ in range(20):  # warm both paths
            bridge.call("get_wdx_protocol", {})
            direct.call(protocol_body)
        # Batches of both paths in turn, so that a machine whose load changes
        # during the run weighs on both alike.
        paths = {"bridge": lambda: bridge.call("get_wdx_protocol", {}), "direct": lambda: direct.call(protocol_body)}
        spent = {name: [0.0, 0.0, 0.0, 0.0] for name in paths}  # wall, client, bridge and service CPU
        batch = 50
        for round_ in range(max(1, calls // batch)):
            for name in sorted(paths, reverse=round_ % 2 == 1):
                before = (time.perf_counter(), time.process_time(), cpu_seconds(bridge.proc.pid),
                          cpu_seconds(service.pid))
                for _ in range(batch):
                    paths[name]()
                after = (time.perf_counter(), time.process_time(), cpu_seconds(bridge.proc.pid),
                         cpu_seconds(service.pid))
                for i in range(4):
                    spent[name][i] += after[i] - before[i]
        count = max(1, calls // batch) * batch
        per_call = {name: [value / count * 1000 for value in values] for name, values in spent.items()}
        print("(a) get_wdx_protocol x%d each, in batches of %d taken in turn: bridge %.3f ms, direct %.3f ms, "
              "ratio %.2f (aim <= 1.5)" % (count, batch, per_call["bridge"][0], per_call["direct"][0],
                                           per_call["bridge"][0] / per_call["direct"][0]))
        for name in ("bridge", "direct"):
            wall, client, bridge_cpu, service_cpu = per_call[name]
            print("    %s: CPU per call: this client %.3f ms, bridge process %.3f ms, service %.3f ms"
                  % (name, client, bridge_cpu, service_cpu))

        package = os.path.join(tmp, "big.zip")
        make_package(package)
        with open(package, "rb") as f:
            data = base64.b64encode(f.read()).decode()
        bridge_times, direct_times = [], []
        bridge_cpu, service_cpu = 0.0, {"bridge": 0.0, "direct": 0.0}
        for round_ in range(rounds):
            # Another summary each time: every call stores a new draft.
            arguments = {"name": "big", "summary": "bridge %d" % round_, "archive_path": package}
            start, cpu, served = time.perf_counter(), cpu_seconds(bridge.proc.pid), cpu_seconds(service.pid)
            bridge.call("submit_source_draft", arguments)
            bridge_times.append(time.perf_counter() - start)
            bridge_cpu += cpu_seconds(bridge.proc.pid) - cpu
            service_cpu["bridge"] += cpu_seconds(service.pid) - served
            body = json.dumps({"arguments": {"data": data, "name": "big.zip", "summary": "direct %d" % round_},
                               "operation": "submit_source_draft"}).encode()
            start, served = time.perf_counter(), cpu_seconds(service.pid)
            direct.call(body)
            direct_times.append(time.perf_counter() - start)
            service_cpu["direct"] += cpu_seconds(service.pid) - served
        print("(b) submit_source_draft of %d bytes by archive_path, mean of %d: bridge %.1f ms, direct %.1f ms, "
              "ratio %.2f (aim <= 1.3)" % (PACKAGE_BYTES, rounds, mean_ms(bridge_times), mean_ms(direct_times),
                                           statistics.mean(bridge_times) / statistics.mean(direct_times)))
        print("    CPU per submission: bridge process %.1f ms; service %.1f ms through the bridge, %.1f ms direct"
              % (bridge_cpu / rounds * 1000, service_cpu["bridge"] / rounds * 1000,
                 service_cpu["direct"] / rounds * 1000))
        bridge.close()
    finally:
        service.send_signal(signal.SIGINT)
        service.wait(timeout=60)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
