"""Default-library sync of the real binary against the origin stand-in."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

from harness import Service, wait_for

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
        with urllib.request.urlopen(self.url + "/__stats", timeout=5) as reply:
            return json.load(reply)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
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
