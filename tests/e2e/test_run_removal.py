"""An ended run's folder goes without holding anything up. After the stop
of a preview whose project made 100,000 files, another project's start and
the stopped project's status answer at once; SIGINT ends the service while
a run's files are still going, and what it or a crash left goes at the next
start, which answers health all the same."""

import glob
import json
import os
import subprocess
import threading
import time
import unittest

from harness import (CLI, PORT_TAKEN, START_TRIES, Service, fixture_zip, owns_port, request, temp_dir,
                     wait_for)
from test_leftovers import kill_9
from test_projects import make_zip
from test_run_files import stop_within

# What the project makes, as empty files.
FILES = 100_000
# Files planted beside the project's, up to a million: their removal takes
# many seconds (13 s and more here), and every check below is that an
# answer came while it was still going. Each such answer used to wait for
# the whole removal. The time each answer took is printed; the limits are
# only a backstop, far above what the answers take (a few milliseconds for
# a start or a status, under a second for the end and the first health
# answer) so that a loaded machine never trips them.
PLANTED = 900_000
ANSWER_LIMIT = 5
SIGINT_LIMIT = 10
HEALTH_LIMIT = 10
# Making the files and removing them in the background, on a busy disk.
SLOW = 900

MANY_FILES = f"""PROJECT = "many"
VERSION = "1.0.0"
local sys = require("sys")
sys.taskInit(function()
  for i = 1, {FILES} do
    assert(io.open("f" .. i, "wb")):close()
  end
  log.info("many", "files made")
  while true do sys.wait(1000) end
end)
sys.run()
"""


def plant(dir, count):
    """Adds `count` empty files to the folder `dir`."""
    fd = os.open(dir, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i in range(count):
            os.close(os.open("planted%d" % i, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644, dir_fd=fd))
    finally:
        os.close(fd)


class RunRemoval(unittest.TestCase):
    def setUp(self):
        self.dir = temp_dir(self, "qs-e2e-run-removal-")
        with open(os.path.join(self.dir, "lab.json"), "w") as f:
            f.write("{}")
        self.env = {"QUELOR_STUDIO_CLI": CLI, "QUELOR_LAB": self.dir}
        self.state = os.path.join(self.dir, "state")
        self.root = os.path.join(self.state, "source-workspaces")
        self.service = Service(state=self.state, env=self.env)
        self.addCleanup(self.service.__exit__, None, None, None)
        self.service.__enter__()

    def restart(self):
        """A new service on the state directory; the seconds from its start
        to its first health answer."""
        self.service = Service(state=self.state, env=self.env)
        self.addCleanup(self.service.__exit__, None, None, None)
        for attempt in range(START_TRIES):
            began = time.monotonic()
            proc = self.service.proc = subprocess.Popen(self.service.args, env=self.service.env,
                                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                                        stderr=subprocess.PIPE)
            while proc.poll() is None:
                try:
                    if (request(self.service.port, "GET", "/api/health").status == 200
                            and owns_port(proc.pid, self.service.port)):
                        return time.monotonic() - began
                except OSError:
                    pass
                time.sleep(0.02)
            err = proc.stderr.read().decode(errors="replace")
            # A port another test took between the pick and the bind.
            if attempt + 1 == START_TRIES or not any(t in err for t in PORT_TAKEN) or not self.service.pick_ports():
                raise AssertionError("the service ended: " + err)

    def answers_while_removing(self):
        """Restarts the service; its first health answer comes while what
        the last one left is still being removed."""
        seconds = self.restart()
        removing = bool(self.left())
        print("first health answer %.3f s after the start" % seconds)
        self.assertTrue(removing, "the start waited for what the last service left")
        self.assertLessEqual(seconds, HEALTH_LIMIT)

    def post(self, name, body):
        port = self.service.port
        return request(port, "POST", "/api/source-workspace/" + name,
                       {"Origin": "http://127.0.0.1:%d" % port, "Content-Type": "application/json"},
                       json.dumps(body).encode())

    def import_zip(self, data):
        port = self.service.port
        reply = request(port, "POST", "/api/source-workspace/import",
                        {"Origin": "http://127.0.0.1:%d" % port, "Content-Type": "application/zip"}, data)
        self.assertEqual(reply.status, 200, reply.body)
        return json.loads(reply.body)["id"]

    def status(self, project):
        reply = self.post("status", {"id": project, "screenshot": False})
        self.assertEqual(reply.status, 200, reply.body)
        return json.loads(reply.body)

    def running_many_files(self, planted=0):
        """Starts the project that makes FILES files, waits for them and
        plants `planted` more; its id and its run folder."""
        project = self.import_zip(make_zip({"main.lua": MANY_FILES}))
        self.assertEqual(self.post("start", {"id": project}).status, 200)

        def made():
            status = self.status(project)
            return status["phase"] not in ("packing", "running") or any("files made" in line
                                                                         for line in status["logs"])
        wait_for(made, timeout=SLOW, what="the project's files")
        status = self.status(project)
        self.assertEqual(status["phase"], "running", status)
        runs = glob.glob(os.path.join(self.root, "run-*"))
        self.assertEqual(len(runs), 1)
        self.assertGreaterEqual(len(os.listdir(runs[0])), FILES, status)
        plant(runs[0], planted)
        return project, runs[0]

    def stopped_many_files(self, planted=0):
        project, run = self.running_many_files(planted)
        self.assertEqual(self.post("stop", {"id": project}).status, 200)
        wait_for(lambda: self.status(project)["phase"] == "stopped", what="the stop")
        return project, run

    def left(self):
        """The run and trash folders in the workspace."""
        return glob.glob(os.path.join(self.root, "run-*")) + glob.glob(os.path.join(self.root, "trash-*"))

    def test_another_start_and_the_stopped_projects_status_answer_at_once(self):
        other = self.import_zip(fixture_zip("counter"))
        project, run = self.stopped_many_files(PLANTED)
        started = {}

        def start_other():
            began = time.monotonic()
            reply = self.post("start", {"id": other})
            started.update(status=reply.status, seconds=time.monotonic() - began, removing=bool(self.left()))
        thread = threading.Thread(target=start_other)
        thread.start()
        # The stopped project's page polls its status meanwhile.
        polls = []
        while thread.is_alive() or not polls:
            began = time.monotonic()
            self.status(project)
            polls.append((time.monotonic() - began, bool(self.left())))
        thread.join()
        print("start %.3f s, slowest status %.3f s" % (started["seconds"], max(p[0] for p in polls)))
        self.assertEqual(started["status"], 200)
        self.assertTrue(started["removing"], "the start waited for the stopped run's files")
        self.assertTrue(all(removing for _, removing in polls), "a status waited for the stopped run's files")
        self.assertLessEqual(started["seconds"], ANSWER_LIMIT)
        self.assertLessEqual(max(p[0] for p in polls), ANSWER_LIMIT, polls)
        # The files go all the same, beside the other project's run.
        wait_for(lambda: not os.path.exists(run) and glob.glob(os.path.join(self.root, "trash-*")) == [],
                 timeout=SLOW, what="the stopped run's files")
        self.assertIn(self.status(other)["phase"], ("packing", "running"))

    def test_sigint_during_the_removal_ends_the_service_and_the_next_start_removes_the_rest(self):
        self.stopped_many_files(PLANTED)
        status, _, err = stop_within(self.service, SIGINT_LIMIT)
        self.assertEqual(status, 0, err)
        # What is left is out of the way, under a name the next start knows.
        left = self.left()
        self.assertEqual([os.path.basename(path)[:len("trash-")] for path in left], ["trash-"])
        self.answers_while_removing()
        wait_for(lambda: self.left() == [], timeout=SLOW, what="what the SIGINT left")

    def test_a_crash_during_a_run_leaves_files_that_go_while_the_next_start_answers(self):
        project, run = self.running_many_files(PLANTED)
        kill_9(self.service)
        self.answers_while_removing()
        wait_for(lambda: not os.path.exists(run), timeout=SLOW, what="the crashed run's files")
        # The project itself stays and runs again.
        self.assertEqual(self.post("start", {"id": project}).status, 200)


if __name__ == "__main__":
    unittest.main()
