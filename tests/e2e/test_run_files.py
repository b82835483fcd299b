"""What an engine leaves in its run directory is read as the engine's, not
the service's: a link or a FIFO in the log folder neither shows a file from
outside the run in a status or an acceptance report nor holds up the
status, the run or the service's shutdown."""

import glob
import json
import os
import signal
import socket
import subprocess
import time
import unittest
import uuid

from harness import CLI, Service, check_sanitizers, fixture_zip, request, temp_dir, wait_for
from test_acceptance import HANDSHAKE, busy_zip
from test_mcp import McpCalls

# A stand-in engine that packs nothing, writes one log file, then waits
# for the test to shape its log folder and let it end.
ENGINE = """#!/bin/sh
case "$1" in
  --norun=1)
    if [ -e "$(dirname "$0")/pack-link" ]; then ln -s "$(dirname "$0")/secret.txt" app.bin; else printf QLDB > app.bin; fi
    exit 0 ;;
  --headless) ;;
  *) exit 2 ;;
esac
mkdir -p logs
echo "[2026-01-01 00:00:00.000][00000.001] I/user.print probe log line" > logs/aaaa.log
echo "probe waiting"
while [ ! -e go ]; do sleep 0.05; done
"""
LOG_LINE = "I/user.print probe log line"
# Generous: a status that used to wait for a FIFO's writer waited for good.
STATUS_LIMIT = 10


def post(service, path, body, timeout=120):
    with socket.create_connection(("127.0.0.1", service.port), timeout=timeout) as sock:
        return request(service.port, "POST", path,
                       {"Origin": "http://127.0.0.1:%d" % service.port, "Content-Type": "application/json"},
                       json.dumps(body).encode(), sock=sock)


def stop_within(service, seconds):
    """SIGINT; the service's (status, stdout, stderr), or a failure when it
    has not ended within `seconds`."""
    service.proc.send_signal(signal.SIGINT)
    try:
        out, err = service.proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        service.proc.kill()
        service.proc.communicate()
        raise AssertionError("SIGINT did not stop the service within %d s" % seconds)
    status = service.proc.returncode
    service.proc = None
    check_sanitizers(err.decode())
    return status, out.decode(errors="replace"), err.decode(errors="replace")


class ShapedLogFolder(unittest.TestCase, McpCalls):
    def setUp(self):
        self.dir = temp_dir(self, "qs-e2e-run-files-")
        self.engine = os.path.join(self.dir, "engine.sh")
        with open(self.engine, "w") as f:
            f.write(ENGINE)
        os.chmod(self.engine, 0o755)
        with open(os.path.join(self.dir, "lab.json"), "w") as f:
            f.write("{}")
        # A file outside every run, readable by its owner only.
        self.secret_text = "SECRET-" + uuid.uuid4().hex
        self.secret = os.path.join(self.dir, "secret.txt")
        with open(self.secret, "w") as f:
            f.write("[2026-01-01 00:00:00.000][00000.002] I/user.print %s\n" % self.secret_text)
        os.chmod(self.secret, 0o600)
        self.service = Service("--engine", self.engine, env={"QUELOR_STUDIO_CLI": CLI, "QUELOR_LAB": self.dir})
        self.service.__enter__()
        self.addCleanup(self.service.__exit__, None, None, None)
        self.root = os.path.join(self.service.state, "source-workspaces")

    def shape(self, run, kind):
        """Puts a link to the secret or a FIFO at logs/zzzz.log of `run`."""
        target = os.path.join(run, "logs", "zzzz.log")
        if kind == "link":
            os.symlink(self.secret, target)
        else:
            os.mkfifo(target)

    def waiting_run(self, pattern):
        """The run directory whose engine has written its log and waits."""
        found = []
        wait_for(lambda: found.extend(glob.glob(os.path.join(pattern, "logs", "aaaa.log"))) or found,
                 what="the engine's log file")
        return os.path.dirname(os.path.dirname(found[0]))

    def status(self, project):
        begun = time.monotonic()
        reply = post(self.service, "/api/source-workspace/status", {"id": project, "screenshot": False},
                     timeout=STATUS_LIMIT)
        self.assertLess(time.monotonic() - begun, STATUS_LIMIT)
        self.assertEqual(reply.status, 200, reply.body)
        self.assertNotIn(self.secret_text.encode(), reply.body)
        return json.loads(reply.body)

    def start(self):
        reply = request(self.service.port, "POST", "/api/source-workspace/import",
                        {"Origin": "http://127.0.0.1:%d" % self.service.port, "Content-Type": "application/zip"},
                        fixture_zip("no-ui"))
        self.assertEqual(reply.status, 200, reply.body)
        project = json.loads(reply.body)["id"]
        self.assertEqual(post(self.service, "/api/source-workspace/start", {"id": project}).status, 200)
        return project

    def check_preview(self, kind):
        project = self.start()
        run = self.waiting_run(os.path.join(self.root, "run-*"))
        self.shape(run, kind)
        # The regular log is read; the shaped name is not.
        wait_for(lambda: any(line.endswith(LOG_LINE) for line in self.status(project)["logs"]),
                 what="the log file's line in the status")
        open(os.path.join(run, "go"), "w").close()
        wait_for(lambda: self.status(project)["phase"] == "finished", what="the run's end")
        _, out, err = stop_within(self.service, 60)
        self.assertNotIn(self.secret_text, out + err)

    def test_a_link_in_the_log_folder_is_not_followed(self):
        self.check_preview("link")

    def test_a_fifo_in_the_log_folder_holds_up_nothing(self):
        self.check_preview("fifo")

    def test_a_link_packed_in_place_of_the_app_is_no_packed_app(self):
        open(os.path.join(self.dir, "pack-link"), "w").close()
        project = self.start()
        status = {}
        wait_for(lambda: status.update(self.status(project)) or status["phase"] != "packing", what="the pack's end")
        self.assertEqual(status["phase"], "failed", status)
        self.assertIn("PC 引擎打包失败，请检查模拟器日志。", status["logs"])

    def test_an_acceptance_report_shows_no_file_a_link_leads_to(self):
        request_id = str(uuid.uuid4())
        self.ok("submit_wdx_acceptance", {"request_id": request_id, "data": busy_zip(), "name": "busy.zip",
                                          "uart_id": 1, "cases": [HANDSHAKE]})
        run = self.waiting_run(os.path.join(self.root, ".wdx-acceptance", request_id, "run-*"))
        self.shape(run, "link")
        open(os.path.join(run, "go"), "w").close()
        report = {}

        def settled():
            report.update(self.ok("get_wdx_acceptance", {"run_id": request_id}))
            return report["state"] not in ("queued", "simulating")
        wait_for(settled, what="the simulator stage's end")
        logs = report["simulatorLogs"]
        self.assertTrue(any(line.endswith(LOG_LINE) for line in logs), report)
        self.assertNotIn(self.secret_text, json.dumps(report))
        _, out, err = stop_within(self.service, 60)
        self.assertNotIn(self.secret_text, out + err)


if __name__ == "__main__":
    unittest.main()
