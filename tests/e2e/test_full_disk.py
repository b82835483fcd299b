"""A full state disk: a draft applied and a project deleted with a few KiB
left either do all of it or change nothing, and a project can be deleted
with no byte left, giving its space back.

The state directory is an ext4 file system of 1 KiB blocks in an image,
mounted in a mount namespace of the test's own (a tmpfs where no image can
be mounted); the service runs in that namespace, and the test reaches the
disk through /proc/<pid>/root."""

import errno
import io
import json
import os
import random
import shutil
import sqlite3
import subprocess
import unittest
import zipfile

from harness import Service, request, temp_dir
from test_mcp import McpCalls, lua_submission

# The free space each level leaves, in KiB.
LEVELS = range(0, 49)
IMAGE_MIB = 24
KIB = 1024


def can_mount(kind, where):
    script = {"ext4": 'mount -o loop "$1/disk.img" "$1/mnt"', "tmpfs": 'mount -t tmpfs -o size=24m tmpfs "$1/mnt"'}
    return subprocess.run(["unshare", "-m", "sh", "-c", script[kind], "sh", where],
                          capture_output=True).returncode == 0


class DiskService(Service):
    """The service with its state directory on a small file system of its
    own, in a mount namespace of its own."""

    def __init__(self, where, kind):
        mount = ('mount -o loop "$1/disk.img" "$1/mnt"' if kind == "ext4"
                 else 'mount -t tmpfs -o size=%dm tmpfs "$1/mnt"' % IMAGE_MIB)
        super().__init__(state=os.path.join(where, "mnt", "state"))
        self.args = ["unshare", "-m", "sh", "-c", mount + ' && shift && exec "$@"', "sh", where, *self.args]
        self.where = where

    def disk(self):
        """The mounted file system, as the service sees it."""
        return f"/proc/{self.proc.pid}/root{self.where}/mnt"


def free_bytes(disk):
    st = os.statvfs(disk)
    # What the service can still use: ext4 keeps a reserve for itself that
    # f_bfree counts and no write can take.
    return st.f_bavail * st.f_frsize


def leave(disk, kib):
    """Fills the disk until about `kib` KiB are left; the bytes left."""
    filler = os.path.join(disk, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        os.ftruncate(fd, 0)
        os.fsync(fd)
        size = max(free_bytes(disk) - 256 * KIB, 0)
        if size:
            os.posix_fallocate(fd, 0, size)
        os.lseek(fd, size, os.SEEK_SET)
        block = b"\0" * KIB
        while True:
            try:
                os.write(fd, block)
                size += KIB
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                break
        os.fsync(fd)
        if kib:
            os.ftruncate(fd, max(size - kib * KIB, 0))
            os.fsync(fd)
    finally:
        os.close(fd)
    return free_bytes(disk)


def make_room(disk):
    os.unlink(os.path.join(disk, "filler"))


def big_project(size):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
        archive.writestr("main.lua", 'PROJECT = "big"\nVERSION = "1.0.0"\nprint("big")\n')
        archive.writestr("data.bin", random.randbytes(size))
    return buffer.getvalue()


class FullStateDisk(unittest.TestCase, McpCalls):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            raise unittest.SkipTest("mounting a small disk needs root")

    def setUp(self):
        where = temp_dir(self, "qs-e2e-disk-")
        os.mkdir(os.path.join(where, "mnt"))
        image = os.path.join(where, "disk.img")
        made = subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "1024", "-m", "0", image, "%dM" % IMAGE_MIB],
                              capture_output=True).returncode == 0
        self.kind = "ext4" if made and can_mount("ext4", where) else "tmpfs"
        if self.kind == "tmpfs" and not can_mount("tmpfs", where):
            raise unittest.SkipTest("no small file system can be mounted here")
        self.service = DiskService(where, self.kind).__enter__()
        self.addCleanup(self.service.__exit__, None, None, None)
        self.disk = self.service.disk()
        print(f"\n{self.id()}: a {self.kind} state disk")

    def call(self, operation, body):
        reply = self.workspace(operation, body)
        return reply.status, json.loads(reply.body) if reply.body else None

    def listed(self):
        status, projects = self.call("list", {})
        self.assertEqual(status, 200, projects)
        return {p["id"] for p in projects}

    def draft(self, level):
        return self.ok("get_source_draft", {"draft_id": level["id"]})

    def submit(self, text):
        draft = self.ok("submit_source_draft", lua_submission(text, "full disk"))
        draft["archive"] = self.workspace("draft/archive", {"id": draft["id"]}).body
        return draft

    def apply(self, draft):
        return self.call("draft/resolve", {"id": draft["id"], "status": "applied", "revision": draft["revision"]})

    def check_database(self):
        """The drafts database is sound: checked on a copy, since SQLite
        resolves /proc/<pid>/root to this namespace's own root."""
        copy = os.path.join(temp_dir(self, "qs-e2e-disk-db-"), "drafts.sqlite3")
        shutil.copyfile(f"{self.disk}/state/source-workspaces/drafts.sqlite3", copy)
        self.assertFalse(os.path.exists(f"{self.disk}/state/source-workspaces/drafts.sqlite3-journal"))
        db = sqlite3.connect(copy)
        try:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
        finally:
            db.close()

    def test_applying_a_draft_does_all_of_it_or_nothing(self):
        outcomes = {}
        for kib in LEVELS:
            with self.subTest(kib=kib):
                draft = self.submit(f"print('applied with {kib} KiB left')\n")
                project = draft["project"]["id"]
                left = leave(self.disk, kib)
                status, reply = self.apply(draft)
                make_room(self.disk)
                outcomes.setdefault(status, []).append(left // KIB)
                if status == 200:
                    self.assertEqual(self.draft(draft)["status"], "applied")
                    self.assertIn(project, self.listed())
                    self.assertEqual(self.workspace("archive", {"id": project}).body, draft["archive"])
                else:
                    self.assertEqual(status, 400, reply)
                    self.assertEqual(self.draft(draft)["status"], "pending")
                    self.assertNotIn(project, self.listed())
                    self.assertFalse(os.path.lexists(f"{self.disk}/state/source-workspaces/{project}"))
                    # With room again, the same review goes through.
                    self.assertEqual(self.apply(draft)[0], 200)
                self.check_database()
        print("answers by the KiB left:", outcomes)

    def test_deleting_a_project_with_an_applied_draft_does_all_of_it_or_nothing(self):
        outcomes = {}
        for kib in LEVELS:
            with self.subTest(kib=kib):
                draft = self.submit(f"print('deleted with {kib} KiB left')\n")
                project = draft["project"]["id"]
                self.assertEqual(self.apply(draft)[0], 200)
                left = leave(self.disk, kib)
                status, reply = self.call("delete", {"id": project})
                make_room(self.disk)
                outcomes.setdefault(status, []).append(left // KIB)
                if status == 200:
                    self.assertNotIn(project, self.listed())
                    self.assertEqual(self.mcp("get_source_draft", {"draft_id": draft["id"]})[0], 400)
                else:
                    self.assertEqual(reply, {"error": "源码草稿库操作失败。: database or disk is full"})
                    self.assertEqual(self.draft(draft)["status"], "applied")
                    self.assertIn(project, self.listed())
                    self.assertEqual(self.workspace("archive", {"id": project}).body, draft["archive"])
                    self.assertEqual(self.call("delete", {"id": project}), (200, {"ok": True}))
                self.assertEqual([n for n in os.listdir(f"{self.disk}/state/source-workspaces")
                                  if n.startswith("delete-")], [])
                self.check_database()
        print("answers by the KiB left:", outcomes)

    def test_a_project_is_deleted_with_no_byte_left_and_gives_its_space_back(self):
        reply = request(self.service.port, "POST", "/api/source-workspace/import",
                        {"Origin": f"http://127.0.0.1:{self.service.port}", "Content-Type": "application/zip"},
                        big_project(2 * KIB * KIB))
        self.assertEqual(reply.status, 200, reply.body)
        project = json.loads(reply.body)["id"]
        self.assertEqual(leave(self.disk, 0), 0)
        self.assertEqual(self.call("delete", {"id": project}), (200, {"ok": True}))
        self.assertGreaterEqual(free_bytes(self.disk), KIB * KIB)
        self.assertNotIn(project, self.listed())
        self.assertEqual(os.listdir(f"{self.disk}/state/source-workspaces").count(project), 0)


if __name__ == "__main__":
    unittest.main()
