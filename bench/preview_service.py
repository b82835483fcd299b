"""A Release service with the stand-in tool and engine beside it, and a
keep-alive client of its workspace API, for the simulator benchmarks
(bench/preview_start.sh, bench/frame_path.sh); and a one-request POST client
for the acceptance benchmarks."""

import glob
import http.client
import io
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLI = os.path.join(ROOT, "tools", "lab", "quelor-cli")
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "projects")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post(port, path, body, content_type="application/json", headers=""):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://127.0.0.1:%d\r\n"
                      "Content-Type: %s\r\n%sContent-Length: %d\r\nConnection: close\r\n\r\n"
                      % (path, port, port, content_type, headers, len(data))).encode() + data)
        raw = b""
        while True:
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            raw += chunk
    head, _, rest = raw.partition(b"\r\n\r\n")
    if b" 200 " not in head.split(b"\r\n")[0]:
        raise SystemExit("service refused %s: %s" % (path, rest[:300]))
    return json.loads(rest)


def wait_for(predicate, timeout=60.0, what="condition", pause=0.01):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(pause)
    raise SystemExit("timed out waiting for " + what)


def fixture_zip(name, extra=None):
    """The fixture folder as a ZIP, with `extra` (name -> text) added or replaced."""
    buffer = io.BytesIO()
    base = os.path.join(FIXTURES, name)
    extra = extra or {}
    with zipfile.ZipFile(buffer, "w") as archive:
        for top, _, files in os.walk(base):
            for file in sorted(files):
                path = os.path.join(top, file)
                entry = os.path.relpath(path, base)
                if entry not in extra:
                    archive.write(path, entry)
        for entry, text in extra.items():
            archive.writestr(entry, text)
    return buffer.getvalue()


class Service:
    """The service on free ports with a temporary state directory; `env`
    is added to its environment."""

    def __init__(self, binary, env=None, preload=None):
        self.tmp = tempfile.mkdtemp(prefix="qs-bench-preview-")
        with open(os.path.join(self.tmp, "lab.json"), "w") as f:
            f.write("{}")
        self.lab = self.tmp
        self.port = free_port()
        self.env = dict(os.environ, HOME=self.tmp, QUELOR_STUDIO_CLI=CLI, QUELOR_LAB=self.lab, **(env or {}))
        if preload:
            self.env["LD_PRELOAD"] = preload
        self.root = os.path.join(self.tmp, "state", "source-workspaces")
        self.proc = subprocess.Popen([binary, "--port", str(self.port), "--device-port", str(free_port()),
                                      "--tls-port", str(free_port()), "--state-dir", os.path.join(self.tmp, "state")],
                                     env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self.listening, what="the service")
        self.http = http.client.HTTPConnection("127.0.0.1", self.port)

    def listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def post(self, operation, body, content_type="application/json"):
        """(status, body bytes) over the keep-alive connection."""
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.http.request("POST", "/api/source-workspace/" + operation, data,
                          {"Origin": f"http://127.0.0.1:{self.port}", "Content-Type": content_type})
        reply = self.http.getresponse()
        return reply.status, reply.read()

    def ok(self, operation, body):
        status, data = self.post(operation, body)
        if status != 200:
            raise SystemExit(f"{operation}: {status} {data[:300]!r}")
        return json.loads(data)

    def import_zip(self, data):
        status, body = self.post("import", data, "application/zip")
        if status != 200:
            raise SystemExit(f"import: {status} {body[:300]!r}")
        return json.loads(body)["id"]

    def stop_run(self, project):
        self.ok("stop", {"id": project})
        wait_for(lambda: self.ok("status", {"id": project, "screenshot": False})["phase"] != "running",
                 what="the run to stop")

    def run_dir(self):
        dirs = glob.glob(os.path.join(self.root, "run-*"))
        return dirs[0] if len(dirs) == 1 else None

    def close(self):
        self.http.close()
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=60)
        shutil.rmtree(self.tmp, ignore_errors=True)
