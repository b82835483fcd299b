"""Default-library sync of the real binary against the origin stand-in."""

import json
import os
import signal
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request
import uuid
import zipfile

from harness import (BINARY, Service, check_sanitizers, free_port, port_open, request, temp_dir,
                     wait_for)

SERVE = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "origin", "serve.py")


class Origin:
    """The hosted-origin stand-in on a free loopback port."""

    def __init__(self, *args):
        self.libs = tempfile.mkdtemp(prefix="qs-libs-")
        for name, text in (("util.lua", "return {}\n"), ("fmt.lua", "local M = {}\nreturn M\n")):
            with open(os.path.join(self.libs, name), "w") as f:
                f.write(text)
        self.proc = subprocess.Popen([sys.executable, SERVE, "--libs", self.libs, *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     env=dict(os.environ, no_proxy="*"))
        line = self.proc.stdout.readline().strip()
        assert line.startswith("READY "), line
        self.url = line.split(" ", 1)[1]

    def stats(self):
        with urllib.request.urlopen(self.url + "/__stats", timeout=60) as reply:
            return json.load(reply)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)
        self.proc.stdout.close()
        shutil.rmtree(self.libs, ignore_errors=True)


class LibrarySync(unittest.TestCase):
    def test_fresh_service_syncs_the_release_from_the_hooked_origin(self):
        origin = Origin()
        try:
            with Service(env={"QUELOR_STUDIO_DOWNLOAD_ORIGIN": origin.url}) as service:
                current = os.path.join(service.state, "default-libraries", "current.json")
                wait_for(lambda: os.path.exists(current), what="synced release")
                with open(current) as f:
                    record = json.load(f)
                self.assertEqual(sorted(record), ["sha256", "size", "version"])
                self.assertEqual(record["version"], "v2026.1.1.1")
                status, _, err = service.stop()
            self.assertEqual(status, 0)
            self.assertNotIn("默认扩展库同步未完成", err)
        finally:
            origin.close()

    def test_corrupt_archive_is_refused_and_leaves_no_release(self):
        origin = Origin("--archive-mode", "corrupt")
        try:
            with Service(env={"QUELOR_STUDIO_DOWNLOAD_ORIGIN": origin.url}) as service:
                wait_for(lambda: "默认扩展库同步未完成" in open_stderr(service), what="sync failure")
                self.assertFalse(os.path.exists(os.path.join(service.state, "default-libraries", "current.json")))
        finally:
            origin.close()

    def test_without_the_hook_the_service_starts_offline_and_says_so_once(self):
        with Service(env={"QUELOR_STUDIO_DOWNLOAD_ORIGIN": ""}) as service:
            wait_for(lambda: "默认扩展库同步未完成" in open_stderr(service), what="sync failure")
            status, _, err = service.stop()
        self.assertEqual(status, 0)
        everything = service.seen.decode(errors="replace") + err
        self.assertEqual(everything.count("默认扩展库同步未完成"), 1)


ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
RUN = os.path.join(ROOT, "scripts", "run")
LAB = os.path.join(ROOT, "tools", "lab", "lab")
FAILURE_MARKERS = ("未完成", "失败", "Error", "Traceback", "无法")


class RunScript(unittest.TestCase):
    """scripts/run as a new user starts it, on the binary under test: the
    device lab (our own, with a port name no other test uses, started
    beforehand so the script's start finds it running) and the origin
    stand-in with the repository's default libraries."""

    def setUp(self):
        self.home = temp_dir(self, "qs-run-")
        self.state = os.path.join(self.home, "state")
        self.lab_dir = temp_dir(self, "qs-run-lab-")
        self.desc = os.path.join(self.lab_dir, "desc.json")
        port_name = f"usbserial-qr{os.getpid()}x{uuid.uuid4().hex[:6]}"
        with open(self.desc, "w") as f:
            json.dump({"devices": [{"name": "board", "ports": [{"name": port_name}]}]}, f)
        self.addCleanup(subprocess.run, [LAB, "stop", "--dir", self.lab_dir], capture_output=True)

    def start(self):
        """The script's start-up up to a served main port: (process, port)."""
        if os.geteuid() == 0:
            subprocess.run([LAB, "start", "--desc", self.desc, "--dir", self.lab_dir],
                           capture_output=True, check=True, timeout=120)
        env = {k: v for k, v in os.environ.items()
               if k not in ("QUELOR_STUDIO_CLI", "QUELOR_STUDIO_DOWNLOAD_ORIGIN")}
        env.update(HOME=self.home, QS_BINARY=BINARY, QUELOR_LAB=self.lab_dir)
        port = free_port()
        proc = subprocess.Popen([RUN, "--port", str(port), "--device-port", str(free_port()),
                                 "--tls-port", str(free_port()), "--state-dir", self.state],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(lambda: proc.poll() is not None or os.killpg(proc.pid, signal.SIGKILL))
        wait_for(lambda: port_open(port) or proc.poll() is not None, timeout=120, what="main port")
        if proc.poll() is not None:
            raise AssertionError("scripts/run ended: " + proc.stderr.read().decode(errors="replace"))
        self.assertEqual(request(port, "GET", "/api/health").status, 200)
        return proc

    def origin_of(self, proc):
        """The download origin the script handed to the service."""
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
            children = f.read().split()
        for pid in children:
            with open(f"/proc/{pid}/environ", "rb") as f:
                for entry in f.read().split(b"\0"):
                    name, _, value = entry.partition(b"=")
                    if name == b"QUELOR_STUDIO_DOWNLOAD_ORIGIN" and os.readlink(f"/proc/{pid}/exe") == os.path.realpath(BINARY):
                        return value.decode()
        raise AssertionError("no service child with a download origin")

    def stop(self, proc):
        os.killpg(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        err = err.decode(errors="replace")
        check_sanitizers(err)
        self.assertEqual(proc.returncode, 0, err)
        for marker in FAILURE_MARKERS:
            self.assertNotIn(marker, err)
        return out.decode()

    def test_first_start_installs_the_default_libraries_and_the_second_finds_them_current(self):
        libraries = os.path.join(self.state, "default-libraries")
        current = os.path.join(libraries, "current.json")
        proc = self.start()
        wait_for(lambda: os.path.exists(current), timeout=60, what="installed release")
        self.stop(proc)
        with open(current) as f:
            release = json.load(f)
        archive = os.path.join(libraries, f"{release['version']}-{release['sha256']}.zip")
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(sorted(z.namelist()), ["lib/", "lib/queue.lua", "lib/strutil.lua", "lib/textlog.lua",
                                                   "lib/wdx.lua"])
        installed = (os.stat(current).st_ino, os.stat(archive).st_ino)

        proc = self.start()
        origin = self.origin_of(proc)

        def counts():
            with urllib.request.urlopen(origin + "/__stats", timeout=60) as reply:
                return json.load(reply)["counts"]
        wait_for(lambda: counts().get("/api/resources/default-libraries", 0) > 0, what="release document")
        self.stop(proc)
        self.assertEqual(sorted(os.listdir(libraries)), sorted(["current.json", os.path.basename(archive)]))
        self.assertEqual((os.stat(current).st_ino, os.stat(archive).st_ino), installed)


def open_stderr(service):
    """What the service wrote to standard error so far (non-blocking read)."""
    import fcntl
    fd = service.proc.stderr.fileno()
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        chunk = service.proc.stderr.read() or b""
    except BlockingIOError:
        chunk = b""
    service.seen = getattr(service, "seen", b"") + chunk
    return service.seen.decode(errors="replace")


if __name__ == "__main__":
    unittest.main()
