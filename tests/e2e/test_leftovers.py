"""What a crash of the service leaves behind and the next start removes:
planted directories of the service's own names beside look-alikes that
stay, and the real leftovers of kill -9 during a preview, an acceptance run
and a flash job."""

import base64
import glob
import hashlib
import json
import os
import signal
import subprocess
import uuid
import unittest

from harness import CLI, Lab, Service, free_port, request, run_binary, temp_dir, unique_tag, wait_for
from test_acceptance import HANDSHAKE, busy_zip
from test_mcp import McpCalls
from test_preview import engine_pids, fixture_zip
from test_resources import Client

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(ROOT, "tools", "lab", "demo-project")
PROJECT = "0123456789abcdef0123456789abcdef"
TASK = "5f0c8e7a-1b2c-4d3e-8f90-a1b2c3d4e5f6"


def make_dir(path):
    os.makedirs(os.path.join(path, "inner"))
    with open(os.path.join(path, "inner", "data"), "w") as f:
        f.write("x")


def snapshot(top):
    """Every entry under `top` (links not followed): a directory, a link and
    where it leads, or a file and the hash of its bytes."""
    entries = {}
    for path, dirs, files in os.walk(top):
        for name in dirs + files:
            full = os.path.join(path, name)
            if os.path.islink(full):
                entries[os.path.relpath(full, top)] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                entries[os.path.relpath(full, top)] = ("dir",)
            else:
                with open(full, "rb") as f:
                    entries[os.path.relpath(full, top)] = ("file", hashlib.sha256(f.read()).hexdigest())
    return entries


def kill_9(service):
    """Ends the service as a crash would: no clean-up of its own."""
    service.proc.send_signal(signal.SIGKILL)
    service.proc.communicate()
    service.proc = None


def post(port, path, body):
    return request(port, "POST", path, {"Origin": "http://127.0.0.1:%d" % port, "Content-Type": "application/json"},
                   json.dumps(body).encode())


def start_counter(test, port, root):
    """Imports the counter fixture, starts its preview and waits for its
    engine; the project's id."""
    reply = request(port, "POST", "/api/source-workspace/import",
                    {"Origin": "http://127.0.0.1:%d" % port, "Content-Type": "application/zip"},
                    fixture_zip("counter"))
    test.assertEqual(reply.status, 200, reply.body)
    project = json.loads(reply.body)["id"]
    test.assertEqual(post(port, "/api/source-workspace/start", {"id": project}).status, 200)
    wait_for(lambda: engine_pids(root), what="the preview's engine")
    return project


class PlantedLeftovers(unittest.TestCase):
    def test_the_names_the_service_makes_go_and_every_other_name_stays(self):
        # One level down: the service keeps its device locks beside the
        # state directory.
        state = os.path.join(temp_dir(self, "qs-e2e-leftovers-"), "state")
        outside = temp_dir(self, "qs-e2e-leftovers-outside-")
        root = os.path.join(state, "source-workspaces")
        reports = os.path.join(root, ".wdx-acceptance")
        task = os.path.join(reports, TASK)
        removed = [os.path.join(root, "run-Ab3xY9"), os.path.join(root, "run-000000"),
                   os.path.join(root, "trash-Ab3xY9"), os.path.join(state, "source-flash-Ab3xY9"),
                   os.path.join(task, "run-Qw3rT5"), os.path.join(task, ".tmpQw3rT5"),
                   os.path.join(task, "trash-Qw3rT5")]
        kept = [os.path.join(root, name) for name in
                ("run-Ab3xY", "run-Ab3xY90", "run_Ab3xY9", "Run-Ab3xY9", "run-Ab3x-9", "xrun-Ab3xY9",
                 os.path.join(PROJECT, "run-Ab3xY9"), "trash-Ab3xY", "trash-Ab3xY90", "Trash-Ab3xY9",
                 os.path.join(PROJECT, "trash-Ab3xY9"))]
        kept += [os.path.join(state, name) for name in
                 ("source-flash-Ab3xY", "source-flash-Ab3xY90", "source-flashAb3xY9", "Source-flash-Ab3xY9")]
        # Only directly in a task directory named by a request id as the
        # service writes it.
        kept += [os.path.join(reports, name) for name in
                 ("run-Ab3xY9", os.path.join("not-a-task", "run-Ab3xY9"), os.path.join(TASK.upper(), "run-Ab3xY9"),
                  os.path.join(TASK, "delete-Ab3xY9"), os.path.join(TASK, PROJECT, "run-Ab3xY9"),
                  os.path.join(TASK, "run-Ab3xY"))]
        for path in removed + kept:
            make_dir(path)
        with open(os.path.join(state, "source-flash-Ab3xY9", "inner", "studio_storage_key.lua"), "w") as f:
            f.write('return "%s"\n' % ("ab" * 32))
        # Files and links of the same names stay; what a link leads to too.
        for path in (os.path.join(root, "run-FILE01"), os.path.join(state, "source-flash-FILE01")):
            with open(path, "w") as f:
                f.write("a file of the same name pattern")
            kept.append(path)
        make_dir(os.path.join(outside, "run-Ab3xY9"))
        for path in (os.path.join(root, "run-LINK01"), os.path.join(state, "source-flash-LINK01"),
                     os.path.join(task, "run-LINK01"), os.path.join(root, "trash-LINK01"), os.path.join(reports, "0f0c8e7a-1b2c-4d3e-8f90-a1b2c3d4e5f6")):
            os.symlink(outside, path)
            kept.append(path)

        with Service(state=state) as service:
            self.assertEqual(request(service.port, "GET", "/api/health").status, 200)
            # Removed in the background, while the service answers.
            wait_for(lambda: not any(os.path.lexists(path) for path in removed), what="the leftovers removed")
            for path in kept:
                self.assertTrue(os.path.lexists(path), path)
            self.assertTrue(os.path.isfile(os.path.join(outside, "run-Ab3xY9", "inner", "data")))

            # A second start that finds the port taken removes nothing of
            # the running instance.
            later = [os.path.join(root, "run-Later1"), os.path.join(state, "source-flash-Later1"),
                     os.path.join(task, "run-Later1")]
            for path in later:
                make_dir(path)
            status, _, err = run_binary(["--port", str(service.port), "--state-dir", state,
                                         "--tls-port", str(free_port())], env=service.env)
            self.assertEqual(status, 1, err)
            for path in later:
                self.assertTrue(os.path.isdir(path), path)


class SecondInstance(unittest.TestCase):
    """Two instances on one state directory, on ports of their own."""

    def test_the_second_leaves_the_first_ones_preview_running_to_its_end(self):
        state = os.path.join(temp_dir(self, "qs-e2e-leftovers-"), "state")
        root = os.path.join(state, "source-workspaces")
        lab = temp_dir(self, "qs-e2e-leftovers-lab-")
        with open(os.path.join(lab, "lab.json"), "w") as f:
            f.write("{}")
        env = {"QUELOR_STUDIO_CLI": CLI, "QUELOR_LAB": lab}
        with Service(state=state, env=env) as first:
            project = start_counter(self, first.port, root)
            runs = glob.glob(os.path.join(root, "run-*"))
            self.assertEqual(len(runs), 1)
            with Service(state=state, env=env) as second:
                self.assertEqual(request(second.port, "GET", "/api/health").status, 200)
                self.assertTrue(os.path.isdir(runs[0]), "the second instance removed the first one's run")

            # The first one's preview goes on, and ends as its own stop ends it.
            def status():
                reply = post(first.port, "/api/source-workspace/status", {"id": project, "screenshot": False})
                self.assertEqual(reply.status, 200, reply.body)
                return json.loads(reply.body)
            wait_for(lambda: status()["phase"] == "running", what="the preview to run")
            wait_for(lambda: json.loads(post(first.port, "/api/source-workspace/click",
                                  {"id": project, "x": 150, "y": 100}).body) == {"ok": True}, what="a click")
            wait_for(lambda: any('studio_state {"count":1}' in line for line in status()["logs"]),
                     what="the click's state line")
            self.assertEqual(post(first.port, "/api/source-workspace/stop", {"id": project}).status, 200)
            wait_for(lambda: status()["phase"] == "stopped", what="the stop")
            wait_for(lambda: not os.path.exists(runs[0]), what="the run directory removed by its own instance")


class CrashLeftovers(unittest.TestCase, McpCalls):
    """kill -9 in the middle of work, then a start on the same state directory."""

    def setUp(self):
        # One level down: a flash job's device lock lands beside the state
        # directory.
        self.state = os.path.join(temp_dir(self, "qs-e2e-leftovers-"), "state")
        self.root = os.path.join(self.state, "source-workspaces")
        self.lab = temp_dir(self, "qs-e2e-leftovers-lab-")
        with open(os.path.join(self.lab, "lab.json"), "w") as f:
            f.write("{}")

    def start(self, *args, env=None):
        service = Service(*args, env=env or {"QUELOR_STUDIO_CLI": CLI, "QUELOR_LAB": self.lab},
                          state=self.state).__enter__()
        self.addCleanup(service.__exit__, None, None, None)
        self.service = service
        return service

    def crash_and_restart(self, leftovers, *args, env=None):
        """kill -9, the leftovers still there, then a start that removes them."""
        kill_9(self.service)
        wait_for(lambda: engine_pids(self.root) == [], what="the engine ends with the service")
        for path in leftovers:
            self.assertTrue(os.path.isdir(path), path)
        self.start(*args, env=env)
        wait_for(lambda: not any(os.path.lexists(path) for path in leftovers), what="the leftovers removed")

    def test_kill_9_during_a_preview(self):
        service = self.start()
        project = start_counter(self, service.port, self.root)
        runs = glob.glob(os.path.join(self.root, "run-*"))
        self.assertEqual(len(runs), 1)
        self.crash_and_restart(runs)
        # The project itself stays and runs again.
        self.assertEqual(post(self.service.port, "/api/source-workspace/start", {"id": project}).status, 200)

    def test_kill_9_during_an_acceptance_run(self):
        self.start()
        request_id = str(uuid.uuid4())
        self.ok("submit_wdx_acceptance", {"request_id": request_id, "data": busy_zip(), "name": "busy.zip",
                                          "uart_id": 1, "cases": [HANDSHAKE]})
        wait_for(lambda: engine_pids(self.root), what="the acceptance run's engine")
        task = os.path.join(self.root, ".wdx-acceptance", request_id)
        runs = glob.glob(os.path.join(task, "run-*"))
        self.assertEqual(len(runs), 1)
        kept = sorted(os.listdir(task))
        self.crash_and_restart(runs)
        self.assertEqual(sorted(os.listdir(task)), [n for n in kept if not n.startswith("run-")])
        self.assertEqual(self.ok("get_wdx_acceptance", {"run_id": request_id})["state"], "interrupted")

    def test_the_temp_file_of_a_killed_attach_goes_and_nothing_else_of_the_project(self):
        service = self.start()
        client = Client(service)
        digest = client.upload(b"resource bytes")
        project = client.import_project({"sd/a.txt": "a"})
        attached = client.op("resources/attach", {"id": project, "resources": {
            "resources/sd/b.bin": {"sha256": digest, "size": len(b"resource bytes")}}})
        self.assertEqual(attached.status, 200, attached.body)
        opened = client.op("open", {"id": project})
        self.assertEqual(opened.status, 200, opened.body)
        folder = os.path.join(self.root, project)
        self.assertIn("resources.json", os.listdir(folder))

        # What a kill in the middle of the next attach leaves beside
        # resources.json, and the same in the acceptance reports.
        reports = os.path.join(self.root, ".wdx-acceptance")
        os.makedirs(reports, exist_ok=True)
        removed = [os.path.join(folder, ".tmpAb3xY9"), os.path.join(reports, ".tmpAb3xY9")]
        for path in removed:
            with open(path, "wb") as f:
                f.write(b'{"resources/sd/b.bin":{"sha')
        # Look-alikes that stay: other lengths, a link to a file outside, a
        # directory, and temp names one level further down or beside no
        # project.
        outside = temp_dir(self, "qs-e2e-leftovers-outside-")
        with open(os.path.join(outside, "target"), "wb") as f:
            f.write(b"outside the workspace")
        with open(os.path.join(outside, ".tmpAb3xY9"), "wb") as f:
            f.write(b"behind a link named as a project")
        for path in (os.path.join(folder, ".tmpAb3xY"), os.path.join(folder, ".tmpAb3xY90"),
                     os.path.join(reports, ".tmpAb3xY")):
            with open(path, "wb") as f:
                f.write(b"not a temp name")
        os.symlink(os.path.join(outside, "target"), os.path.join(folder, ".tmpLINK01"))
        make_dir(os.path.join(folder, ".tmpDir001"))
        with open(os.path.join(folder, ".tmpDir001", ".tmpQw3rT5"), "wb") as f:
            f.write(b"one level down")
        other = os.path.join(self.root, PROJECT.upper())
        os.makedirs(other)
        with open(os.path.join(other, ".tmpAb3xY9"), "wb") as f:
            f.write(b"beside no project")
        os.symlink(outside, os.path.join(self.root, PROJECT))
        kept = {top: snapshot(top) for top in (folder, reports, other, outside)}
        for top in (folder, reports):
            del kept[top][".tmpAb3xY9"]

        kill_9(self.service)
        service = self.start()
        try:
            wait_for(lambda: not any(os.path.lexists(path) for path in removed), what="the temp files removed")
        except AssertionError:
            self.fail("left after the restart: %s" % [path for path in removed if os.path.lexists(path)])
        for top, entries in kept.items():
            self.assertEqual(snapshot(top), entries, top)
        self.assertEqual(os.readlink(os.path.join(self.root, PROJECT)), outside)
        again = Client(service).op("open", {"id": project})
        self.assertEqual((again.status, again.body), (200, opened.body))

    def test_kill_9_during_a_flash_job(self):
        if os.geteuid() != 0:
            self.skipTest("the lab publishes ports under /dev and needs root")
        tag = unique_tag()
        port = "/dev/cu.wchusbserial%s20" % tag
        lab = Lab({"devices": [{
            "name": "board", "bootDelayMs": 0,
            "ports": [{"name": port[len("/dev/cu."):], "protocols": ["console", "storage"],
                       "entry": {"vid": "1a86", "pid": "55d3", "serial_number": "5A3C011120",
                                 "product": "USB-Enhanced-SERIAL CH343", "interface": "0"}}]}],
            "tool": {"flash run": {"holdUntil": "release"}}}, prefix="qs-e2e-leftovers-flash-")
        self.addCleanup(lab.close)
        # The held tool outlives the killed service: it is let go at the end.
        self.addCleanup(lambda: open(os.path.join(lab.dir, "release"), "w").close())
        args = ("--resources", os.path.join(lab.dir, "resources"))
        service = self.start(*args, env=lab.env)
        demo = os.path.join(lab.dir, "demo.zip")
        subprocess.run([DEMO, demo, "--sd-bytes", "2000"], check=True, capture_output=True)
        with open(demo, "rb") as f:
            reply = request(service.port, "POST", "/api/source-workspace/import",
                            {"Origin": "http://127.0.0.1:%d" % service.port, "Content-Type": "application/zip",
                             "X-Studio-Project-Board": "vyx6207"}, f.read())
        self.assertEqual(reply.status, 200, reply.body)
        project = json.loads(reply.body)["id"]
        ports = json.loads(post(service.port, "/api/source-workspace/flash/ports", {}).body)["ports"]
        identity = next(p["identity"] for p in ports if p["port_name"] == port)
        reply = post(service.port, "/api/source-workspace/flash/start",
                     {"requestId": str(uuid.uuid4()), "id": project, "mode": "full", "confirmedFirmware": True,
                      "port": port, "portIdentity": identity, "soc": base64.b64encode(b"image").decode(),
                      "resourceTargets": ["/sd/", "/little_flash/"]})
        self.assertEqual(reply.status, 200, reply.body)
        job = json.loads(reply.body)["jobId"]

        def flashing():
            value = json.loads(post(self.service.port, "/api/source-workspace/flash/job", {"jobId": job}).body)
            self.assertEqual(value["state"], "running", value)
            return value["progress"] > 0
        wait_for(flashing, what="the tool's progress")
        jobs = glob.glob(os.path.join(self.state, "source-flash-*"))
        self.assertEqual(len(jobs), 1)
        self.assertTrue(os.path.isfile(os.path.join(jobs[0], "staging", "studio_storage_key.lua")))
        self.crash_and_restart(jobs, *args, env=lab.env)


if __name__ == "__main__":
    unittest.main()
