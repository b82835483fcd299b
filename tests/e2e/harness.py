"""Starts the real quelor-studio binary on free loopback ports with a
temporary HOME and state directory, and talks to it over raw HTTP."""

import ctypes
import fcntl
import io
import json
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

BINARY = os.environ.get("QS_BINARY", "")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAB = os.path.join(ROOT, "tools", "lab", "lab")
CLI = os.path.join(ROOT, "tools", "lab", "quelor-cli")
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "projects")
SANITIZER_MARKERS = ("runtime error:", "AddressSanitizer", "LeakSanitizer")


# A fixture project of tests/fixtures/projects as the ZIP a user imports.
def fixture_zip(name):
    buffer = io.BytesIO()
    base = os.path.join(FIXTURES, name)
    with zipfile.ZipFile(buffer, "w") as archive:
        for top, _, files in os.walk(base):
            for file in sorted(files):
                path = os.path.join(top, file)
                archive.write(path, os.path.relpath(path, base))
    return buffer.getvalue()


_handed_out = set()


def free_port():
    """A port free right now, below the kernel's ephemeral range: a lab
    stand-in or client that binds port 0 between this call and the
    service's start can never be handed the same port, nor can a second
    call of this process before the first port is bound."""
    while True:
        port = random.randrange(20000, 32000)
        if port in _handed_out:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        _handed_out.add(port)
        return port


def wait_for(predicate, timeout=90.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def temp_dir(test, prefix):
    """A new temporary directory removed when `test` ends."""
    path = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, path, True)
    return path


def own_network():
    """Moves this process (and every child it starts later) into a network
    namespace of its own with only the loopback device, where fixed ports
    meet no other program on the machine. Call before any thread starts;
    False when the system does not allow it (the caller then shares the
    machine's ports)."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet, clone_newuser = 0x40000000, 0x10000000
    uid, gid = os.getuid(), os.getgid()
    if libc.unshare(clone_newnet if uid == 0 else clone_newnet | clone_newuser) != 0:
        return False
    try:
        if uid != 0:
            for name, text in (("setgroups", "deny"), ("uid_map", f"0 {uid} 1"), ("gid_map", f"0 {gid} 1")):
                with open(f"/proc/self/{name}", "w") as f:
                    f.write(text)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            request = struct.pack("16sh", b"lo", 0)
            flags = struct.unpack("16sh", fcntl.ioctl(s, 0x8913, request))[1]  # SIOCGIFFLAGS
            fcntl.ioctl(s, 0x8914, struct.pack("16sh", b"lo", flags | 0x1))  # SIOCSIFFLAGS, IFF_UP
    except OSError as e:
        raise AssertionError("loopback in the new network namespace: " + str(e))
    return True


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def answers(port):
    """Whether an HTTP server on `port` answers a request."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
            sock.settimeout(30)
            request(port, "GET", "/api/health", sock=sock)
            return True
    except OSError:
        return False


def owns_port(pid, port):
    """Whether process `pid` holds the socket listening on 127.0.0.1:`port`."""
    wanted = set()
    with open("/proc/net/tcp", encoding="ascii") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[1] == "0100007F:%04X" % port and fields[3] == "0A":
                wanted.add("socket:[%s]" % fields[9])
    fds = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fds)
    except OSError:
        return False
    for name in names:
        try:
            if os.readlink(os.path.join(fds, name)) in wanted:
                return True
        except OSError:
            continue
    return False


# What the service prints when a port it was given is taken.
PORT_TAKEN = ("无法监听本机端口", "设备助手端口已被占用")
START_TRIES = 5


class Service:
    """One running service. Use as a context manager."""

    def __init__(self, *args, home=None, env=None, port=None, device_port=None, tls_port=None, state=None):
        # Ports picked here are picked again when another test takes one
        # between the pick and the service's bind.
        self.picked = {"--port": port is None, "--device-port": device_port is None, "--tls-port": tls_port is None}
        self.tmp = tempfile.mkdtemp(prefix="qs-e2e-")
        self.home = home or os.path.join(self.tmp, "home")
        os.makedirs(self.home, exist_ok=True)
        self.state = state or os.path.join(self.tmp, "state")
        self.port = port or free_port()
        self.device_port = device_port or free_port()
        self.tls_port = tls_port or free_port()
        self.args = [BINARY, "--port", str(self.port), "--device-port", str(self.device_port),
                     "--tls-port", str(self.tls_port), "--state-dir", self.state, *args]
        self.env = dict(os.environ, HOME=self.home)
        self.env.update(env or {})
        self.proc = None

    def __enter__(self):
        for attempt in range(START_TRIES):
            self.proc = subprocess.Popen(self.args, env=self.env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # The main port is bound first and served last, after the device
            # and HTTPS listeners: a reply on it from this process means every
            # listener is up (a reply from another test's service is not).
            wait_for(lambda: self.proc.poll() is not None or (answers(self.port) and owns_port(self.proc.pid, self.port)),
                     what="main port")
            if self.proc.poll() is None:
                return self
            _, err = self.proc.communicate()
            err = err.decode(errors="replace")
            if attempt + 1 == START_TRIES or not any(text in err for text in PORT_TAKEN) or not self.pick_ports():
                raise AssertionError("service did not start: " + err)

    def pick_ports(self):
        """Picks the ports this harness chose again; False when it chose none."""
        picked = False
        for flag, attribute in (("--port", "port"), ("--device-port", "device_port"), ("--tls-port", "tls_port")):
            if self.picked[flag] and flag in self.args:
                port = free_port()
                setattr(self, attribute, port)
                self.args[self.args.index(flag) + 1] = str(port)
                picked = True
        return picked

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def stop(self):
        """SIGINT, then the exit status, standard output and error."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        out, err = self.proc.communicate(timeout=60)
        self.result = (self.proc.returncode, out.decode(), err.decode())
        self.proc = None
        check_sanitizers(self.result[2])
        return self.result


def check_sanitizers(stderr):
    for marker in SANITIZER_MARKERS:
        if marker in stderr:
            raise AssertionError("sanitizer report:\n" + stderr)


def run_binary(args, env=None, timeout=120):
    """Runs the binary to its end: (status, stdout, stderr)."""
    proc = subprocess.run([BINARY, *args], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)
    err = proc.stderr.decode()
    check_sanitizers(err)
    return proc.returncode, proc.stdout.decode(), err


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> list of values
        self.body = body

    def header(self, name):
        values = self.headers.get(name.lower())
        return values[0] if values else None


def request(port, method, path, headers=None, body=b"", host=None, sock=None):
    """Sends one request on a new connection (or `sock`) and reads the reply."""
    own = sock is None
    if own:
        sock = socket.create_connection(("127.0.0.1", port), timeout=120)
    try:
        lines = [f"{method} {path} HTTP/1.1", f"Host: {f'127.0.0.1:{port}' if host is None else host}"]
        for name, value in (headers or {}).items():
            lines.append(f"{name}: {value}")
        if body or method == "POST":
            lines.append(f"Content-Length: {len(body)}")
        raw = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1", "surrogateescape") + body
        sock.sendall(raw)
        return read_reply(sock, method)
    finally:
        if own:
            sock.close()


def read_reply(sock, method="GET"):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before a reply")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    length = int(headers.get("content-length", ["0"])[0])
    if method == "HEAD":
        length = 0
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return Reply(status, headers, rest[:length])


class ServiceTest(unittest.TestCase):
    """A test case with one service running for the whole class."""

    service_args = ()

    @classmethod
    def setUpClass(cls):
        cls.service = Service(*cls.service_args).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)


def unique_tag():
    """A tag for lab port names that no other test run uses."""
    return "%08x%04x" % (os.getpid(), random.randrange(1 << 16))


class Lab:
    """A running device lab. `description` is the lab description, or a
    function of the lab's directory giving it (for descriptions that name
    files there)."""

    def __init__(self, description, prefix="qs-lab-"):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.description = description(self.dir) if callable(description) else description
        desc_path = os.path.join(self.dir, "desc.json")
        with open(desc_path, "w") as f:
            json.dump(self.description, f)
        proc = subprocess.run([LAB, "start", "--desc", desc_path, "--dir", self.dir],
                              capture_output=True, text=True, timeout=60)
        if proc.returncode != 0:
            self.close()
            raise AssertionError("lab did not start: " + proc.stderr)

    @property
    def env(self):
        """The service's environment for using this lab through the tool."""
        return {"QUELOR_LAB": self.dir, "QUELOR_STUDIO_CLI": CLI}

    def ctl(self, device, op, **members):
        """One control request to a lab device: its reply."""
        proc = subprocess.run([LAB, "ctl", "--dir", self.dir, device, op, json.dumps(members)],
                              capture_output=True, text=True, timeout=60)
        if proc.returncode != 0:
            raise AssertionError("lab ctl %s %s: %s%s" % (device, op, proc.stdout, proc.stderr))
        return json.loads(proc.stdout)

    def describe(self, test, description):
        """Gives the running lab `description` until `test` ends."""
        self._write(description)
        test.addCleanup(self._write, self.description)

    def _write(self, description):
        path = os.path.join(self.dir, "lab.json")
        with open(path + ".tmp", "w") as f:
            json.dump(description, f)
        os.replace(path + ".tmp", path)

    def close(self):
        subprocess.run([LAB, "stop", "--dir", self.dir], capture_output=True, timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)


class LabTest(unittest.TestCase):
    """A test case with one device lab for the whole class and, when
    `lab_service` holds, one service using it (`service_args` on its command
    line, `service_env` added to its environment, and with `lab_resources`
    the lab's tool resources as its resource directory, as scripts/run has
    it). Subclasses describe the lab in `lab_description(directory)`,
    naming ports with `cls.tag` so no other test meets them. Needs root: the
    lab publishes ports under /dev."""

    lab_service = True
    lab_resources = False
    service_args = ()
    service_env = {}

    @classmethod
    def lab_description(cls, directory):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the lab publishes ports under /dev and needs root")
        cls.tag = unique_tag()
        cls.lab = Lab(cls.lab_description, prefix="qs-e2e-%s-" % cls.__name__.lower())
        cls.service = None
        if cls.lab_service:
            try:
                args = cls.service_args
                if cls.lab_resources:
                    args = ("--resources", os.path.join(cls.lab.dir, "resources"), *args)
                cls.service = Service(*args, env={**cls.lab.env, **cls.service_env}).__enter__()
            except BaseException:
                cls.lab.close()
                raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.service is not None:
                cls.service.__exit__(None, None, None)
        finally:
            cls.lab.close()


class Origin:
    """The origin stand-in (hosted files and the firmware download server)
    on a free port; `url` is its base."""

    def __init__(self):
        serve = os.path.join(ROOT, "tools", "origin", "serve.py")
        self.proc = subprocess.Popen([sys.executable, "-B", serve, "--port", "0"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("READY "):
            self.stop()
            raise AssertionError("origin stand-in did not start: " + line)
        self.url = line.split(" ", 1)[1]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)
        self.proc.stdout.close()
