"""A delete against what comes at the same moment: starts of the same
project sent at one instant with it, and a kill -9 of the service just
after it was sent."""

import collections
import glob
import json
import os
import random
import socket
import threading
import time
import unittest
import uuid

from harness import CLI, Service, fixture_zip, request, read_reply, temp_dir, wait_for
from test_leftovers import kill_9, post
from test_mcp import McpCalls, lua_submission
from test_preview import engine_pids

STARTS = 6
RACE_ROUNDS = 60
KILL_ROUNDS = 40
# After a delete that answered 200, what is left of the project's run must
# be gone within this many seconds.
RUN_GONE = 5.0
KILL_AFTER_MS = 6


def raw_post(port, path, body):
    """The bytes of a same-origin JSON request, as harness.request sends them."""
    data = json.dumps(body).encode()
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: http://127.0.0.1:{port}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n")
    return head.encode() + data


def op(port, name, body):
    return post(port, "/api/source-workspace/" + name, body)


def at_once(port, calls):
    """Sends the (operation, body) calls on connections opened beforehand,
    all released by one barrier: their replies, in order."""
    socks = [socket.create_connection(("127.0.0.1", port), timeout=120) for _ in calls]
    barrier = threading.Barrier(len(calls))
    replies = [None] * len(calls)

    def send(i):
        name, body = calls[i]
        data = raw_post(port, "/api/source-workspace/" + name, body)
        try:
            barrier.wait()
            socks[i].sendall(data)
            replies[i] = read_reply(socks[i], "POST")
        except Exception as e:
            replies[i] = e
    threads = [threading.Thread(target=send, args=(i,)) for i in range(len(calls))]
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        for sock in socks:
            sock.close()
    return replies


class DeleteAgainstStarts(unittest.TestCase):
    def test_after_a_delete_that_answered_no_run_is_left_and_a_start_is_refused(self):
        lab = temp_dir(self, "qs-e2e-delete-ordering-lab-")
        with open(os.path.join(lab, "lab.json"), "w") as f:
            f.write("{}")
        service = Service(env={"QUELOR_STUDIO_CLI": CLI, "QUELOR_LAB": lab})
        self.addCleanup(service.__exit__, None, None, None)
        service.__enter__()
        port = service.port
        root = os.path.join(service.state, "source-workspaces")
        unknown = op(port, "start", {"id": uuid.uuid4().hex})
        self.assertEqual(unknown.status, 400, unknown.body)
        data = fixture_zip("counter")

        def nothing_left():
            return engine_pids(root) == [] and glob.glob(os.path.join(root, "run-*")) == []

        started_after = 0
        for turn in range(RACE_ROUNDS):
            reply = request(port, "POST", "/api/source-workspace/import",
                            {"Origin": "http://127.0.0.1:%d" % port, "Content-Type": "application/zip"}, data)
            self.assertEqual(reply.status, 200, reply.body)
            project = json.loads(reply.body)["id"]
            self.assertEqual(op(port, "start", {"id": project}).status, 200)
            wait_for(lambda: engine_pids(root), what="the preview's engine")

            calls = [("delete", {"id": project})]
            calls += [("start", {"id": project, "preview": uuid.uuid4().hex}) for _ in range(STARTS)]
            replies = at_once(port, calls)
            for reply in replies:
                self.assertNotIsInstance(reply, Exception, "round %d" % turn)
            deleted, starts = replies[0], replies[1:]
            self.assertEqual((deleted.status, deleted.body), (200, b'{"ok":true}'), "round %d" % turn)
            # Each start came before the delete and took the run over, or
            # after it and found no project.
            for reply in starts:
                self.assertIn((reply.status, reply.body if reply.status != 200 else b""),
                              ((200, b""), (unknown.status, unknown.body)), "round %d" % turn)
            started_after += sum(reply.status != 200 for reply in starts)

            try:
                wait_for(nothing_left, timeout=RUN_GONE, what="no engine and no run folder")
            except AssertionError:
                self.fail("round %d: %s s after the delete answered, engines %s, in the workspace %s; the starts %s"
                          % (turn, RUN_GONE, engine_pids(root), sorted(os.listdir(root)),
                             [(reply.status, reply.body[:80]) for reply in starts]))
            later = op(port, "start", {"id": project})
            self.assertEqual((later.status, later.body), (unknown.status, unknown.body), "round %d" % turn)
            self.assertFalse(os.path.exists(os.path.join(root, project)))
        print("%d rounds: %d of %d starts came after the delete and were refused"
              % (RACE_ROUNDS, started_after, RACE_ROUNDS * STARTS))


class DeleteKilled(unittest.TestCase, McpCalls):
    """kill -9 of the service 0-6 ms after a delete of a project with an
    applied draft was sent, then a start on the same state directory."""

    def start_service(self, state):
        self.service = Service(state=state)
        self.addCleanup(self.service.__exit__, None, None, None)
        self.service.__enter__()

    def listed(self):
        return [project["id"] for project in self.ok("list_source_projects")]

    def test_the_project_and_its_draft_stay_together_or_go_together(self):
        state = os.path.join(temp_dir(self, "qs-e2e-delete-killed-"), "state")
        self.start_service(state)
        ends = collections.Counter()
        aside = 0
        rounds = []
        for turn in range(KILL_ROUNDS):
            draft = self.ok("submit_source_draft",
                            lua_submission("print('delete killed, round %d')\n" % turn, "round %d" % turn))
            resolved = self.workspace("draft/resolve", {"id": draft["id"], "status": "applied",
                                                        "revision": draft["revision"]})
            self.assertEqual(resolved.status, 200, resolved.body)
            project = draft["project"]["id"]
            archive = self.workspace("draft/archive", {"id": draft["id"]})
            self.assertEqual(archive.status, 200)
            self.assertIn(project, self.listed())
            rounds.append((draft["id"], project, archive.body))

            with socket.create_connection(("127.0.0.1", self.service.port), timeout=120) as sock:
                sock.sendall(raw_post(self.service.port, "/api/source-workspace/delete", {"id": project}))
                time.sleep(random.uniform(0, KILL_AFTER_MS / 1000))
                kill_9(self.service)
            # Killed with the project set aside (or its removal begun): the
            # start settles it.
            aside += bool(glob.glob(os.path.join(state, "source-workspaces", "delete-*")))
            self.start_service(state)
            ends[self.check(turn, *rounds[-1])] += 1
        print("of %d kills: %d left the project with its applied draft, %d left neither; %d came while the "
              "project was set aside" % (KILL_ROUNDS, ends["both"], ends["neither"], aside))
        # Later starts keep what each round settled.
        for turn, (draft, project, archive) in enumerate(rounds):
            self.check(turn, draft, project, archive)

    def check(self, turn, draft, project, archive):
        """Whether the round's project and draft are "both" there or
        "neither"; fails on one without the other."""
        listed = project in self.listed()
        opened = self.workspace("draft/open", {"id": draft})
        if listed:
            self.assertEqual(opened.status, 200, "round %d: the project without its draft: %s" % (turn, opened.body))
            self.assertEqual(json.loads(opened.body)["status"], "applied", "round %d" % turn)
            stored = self.workspace("archive", {"id": project})
            self.assertEqual(stored.status, 200, "round %d" % turn)
            self.assertEqual(stored.body, archive, "round %d" % turn)
            return "both"
        self.assertEqual((opened.status, json.loads(opened.body)), (400, {"error": "找不到此源码草稿。"}),
                         "round %d: the draft without its project" % turn)
        self.assertEqual(self.workspace("archive", {"id": project}).status, 400, "round %d" % turn)
        return "neither"


if __name__ == "__main__":
    unittest.main()
