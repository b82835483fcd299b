"""What the service's children may do once it is gone or while it runs: a
flashing tool dies with a service killed mid-flash and holds the device lock
while it lives, so a restarted service never flashes beside it; an engine
named by --engine runs boxed into its run: TCP sockets only, no capability,
nothing it starts outliving it, its own /proc whatever the service holds."""

import base64
import ctypes
import glob
import json
import os
import platform
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest
import uuid

from harness import Lab, Service, fixture_zip, free_port, request, unique_tag, wait_for

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLI = os.path.join(ROOT, "tools", "lab", "quelor-cli")
DEMO = os.path.join(ROOT, "tools", "lab", "demo-project")
PROBE = os.environ.get("QS_CONFINE_PROBE", "")
HELD_ELSEWHERE = "串口已被其他程序占用，请断开其他 Studio 页面的设备日志或串口联调，关闭其他助手或串口工具后重试。"


def landlock_abi():
    """The kernel's Landlock ABI version; 0 without Landlock."""
    libc = ctypes.CDLL(None, use_errno=True)
    version = libc.syscall(444, None, ctypes.c_size_t(0), ctypes.c_uint32(1))  # landlock_create_ruleset
    return max(version, 0)


def call(service, operation, body, content_type="application/json"):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    reply = request(service.port, "POST", "/api/source-workspace/" + operation,
                    {"Origin": "http://127.0.0.1:%d" % service.port, "Content-Type": content_type}, data)
    return reply.status, json.loads(reply.body)


def ok(test, service, operation, body, content_type="application/json"):
    status, value = call(service, operation, body, content_type)
    test.assertEqual(status, 200, value)
    return value


def gone(pid):
    """True when `pid` has ended (a zombie counts: its descriptors are closed)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class ToolCount:
    """Counts, on a thread of its own, the live tool processes flashing one
    port, and keeps the highest count seen."""

    def __init__(self, port):
        self.port = port
        self.most = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.watch)
        self.thread.start()

    def count(self):
        return len(processes_with(CLI, "flash", self.port))

    def watch(self):
        while not self.stopping.wait(0.005):
            self.most = max(self.most, self.count())

    def stop(self):
        self.stopping.set()
        self.thread.join()
        return self.most


class AKilledServiceLeavesNoToolFlashing(unittest.TestCase):
    """kill -9 of the service while the lab tool holds a flash job, a
    restart on the same state directory, and a flash on the same port."""

    def setUp(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the lab publishes ports under /dev and needs root")
        tag = unique_tag()
        self.port = "/dev/cu.wchusbserial%s20" % tag
        self.description = {
            "devices": [{"name": "board", "bootDelayMs": 0,
                         "ports": [{"name": self.port[len("/dev/cu."):], "protocols": ["console", "storage"],
                                    "entry": {"vid": "1a86", "pid": "55d3", "serial_number": "5A3C011120",
                                              "product": "USB-Enhanced-SERIAL CH343", "interface": "0"}}]}],
            "tool": {"flash run": {"holdUntil": "release"}}}
        self.lab = Lab(self.description, prefix="qs-e2e-killed-flash-")
        self.addCleanup(self.lab.close)
        self.demo = os.path.join(self.lab.dir, "demo.zip")
        subprocess.run([DEMO, self.demo, "--sd-bytes", "2000"], check=True, capture_output=True)

    def service(self, **kwargs):
        service = Service("--resources", os.path.join(self.lab.dir, "resources"), env=self.lab.env, **kwargs)
        service.__enter__()
        return service

    def start_flash(self, service):
        """The reply to a flash start of the demo on the lab port."""
        with open(self.demo, "rb") as f:
            reply = request(service.port, "POST", "/api/source-workspace/import",
                            {"Origin": "http://127.0.0.1:%d" % service.port, "Content-Type": "application/zip",
                             "X-Studio-Project-Board": "vyx6207"}, f.read())
        self.assertEqual(reply.status, 200, reply.body)
        project = json.loads(reply.body)["id"]
        ports = ok(self, service, "flash/ports", {})
        port = next(p for p in ports["ports"] if p["port_name"] == self.port)
        return call(service, "flash/start", {
            "requestId": str(uuid.uuid4()), "id": project, "mode": "full", "confirmedFirmware": True,
            "port": self.port, "portIdentity": port["identity"], "soc": base64.b64encode(b"image").decode(),
            "resourceTargets": ["/sd/"]})

    def flash_calls(self):
        with open(os.path.join(self.lab.dir, "calls.jsonl")) as f:
            calls = [json.loads(line) for line in f]
        return [c for c in calls if c["args"][2:4] == ["flash", "run"]]

    def test_the_old_tool_dies_with_the_service_and_no_two_tools_flash_the_port(self):
        first = self.service()
        self.addCleanup(first.__exit__, None, None, None)
        status, job = self.start_flash(first)
        self.assertEqual(status, 200, job)
        wait_for(lambda: any("脚本写入完成" in line
                             for line in ok(self, first, "flash/job", {"jobId": job["jobId"]})["logs"]),
                 what="the tool to hold the flash")
        (held,) = self.flash_calls()
        # The tool got the device lock's descriptor and nothing else.
        self.assertEqual([os.path.basename(fd["target"]) for fd in held["extraFds"]], ["device-write.lock"], held)

        tools = ToolCount(self.port)
        try:
            first.proc.kill()
            first.proc.wait()
            second = self.service(state=first.state)
            self.addCleanup(second.__exit__, None, None, None)
            started = {}

            def start():
                status, reply = self.start_flash(second)
                if status == 200:
                    started.update(reply)
                    # It started: the tool from before is gone by now.
                    self.assertTrue(gone(held["pid"]), "a flash started beside the old tool")
                    return True
                self.assertEqual(reply.get("error"), HELD_ELSEWHERE, reply)
                return False
            wait_for(start, what="a flash to start after the old tool")
            # Only now may a held tool go on: one left from before would still be there.
            with open(os.path.join(self.lab.dir, "release"), "w"):
                pass
            wait_for(lambda: ok(self, second, "flash/job", {"jobId": started["jobId"]})["state"] != "running",
                     what="the second flash to end")
        finally:
            most = tools.stop()
        self.assertLessEqual(most, 1, "two tools flashed the port at once")
        self.assertTrue(gone(held["pid"]))
        final = ok(self, second, "flash/job", {"jobId": started["jobId"]})
        self.assertEqual((final["state"], final["error"]), ("written", ""), final)
        self.assertEqual([os.path.basename(fd["target"]) for fd in self.flash_calls()[1]["extraFds"]],
                         ["device-write.lock"])


class AHostileEngineStaysInItsRun(unittest.TestCase):
    """--engine names a program that tries to write a canary beside the
    run, bind a port other than the agent's and connect out, in both the
    pack and the headless run."""

    def setUp(self):
        if not PROBE:
            raise unittest.SkipTest("QS_CONFINE_PROBE names the probe program")
        if landlock_abi() == 0:
            raise unittest.SkipTest("this kernel has no Landlock")
        self.dir = tempfile.mkdtemp(prefix="qs-e2e-hostile-engine-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.canary = os.path.join(self.dir, "canary")
        with open(self.canary, "w") as f:
            f.write("canary\n")
        with open(os.path.join(self.dir, "lab.json"), "w") as f:
            f.write("{}")

    def test_writes_outside_the_run_and_foreign_ports_are_refused(self):
        with Service("--engine", PROBE, env={"QUELOR_STUDIO_CLI": CLI, "QUELOR_LAB": self.dir,
                                             "QS_PROBE_OUTSIDE": self.canary}) as service:
            project = ok(self, service, "import", fixture_zip("no-ui"), "application/zip")["id"]
            ok(self, service, "start", {"id": project})
            result = {}

            def ended():
                result.update(ok(self, service, "status", {"id": project, "screenshot": False}))
                return result["phase"] in ("finished", "failed", "stopped")
            wait_for(ended, what="the run to end")
            logs = result["logs"]
            self.assertEqual(result["phase"], "finished", logs)
            refused = "write %s refused EACCES" % self.canary
            self.assertEqual(sum(line == refused for line in logs), 2, logs)  # pack and headless
            if landlock_abi() >= 4:
                binds = [line for line in logs if line.startswith(("bind ", "connect "))]
                self.assertEqual(len(binds), 3, logs)
                self.assertTrue(binds[0].endswith(" ok"), binds)  # the agent port
                self.assertTrue(binds[1].endswith(" refused EACCES"), binds)
                self.assertTrue(binds[2].endswith(" refused EACCES"), binds)
            # The service still answers, and the canary is as it was.
            ok(self, service, "status", {"id": project})
        with open(self.canary) as f:
            self.assertEqual(f.read(), "canary\n")


def processes_with(*wanted):
    """The pids of the processes with every one of `wanted` among their
    arguments."""
    found = []
    for cmdline in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(cmdline, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if all(word.encode() in words for word in wanted):
            found.append(int(cmdline.split("/")[2]))
    return found


class ANativeEngineStaysInItsBox(unittest.TestCase):
    """--engine names a native program that, in its headless run, does the
    actions of QS_PROBE_ACTIONS: sockets of every other kind, a look at its
    capabilities and its /proc, a grandchild in a session of its own."""

    def setUp(self):
        if not PROBE:
            raise unittest.SkipTest("QS_CONFINE_PROBE names the probe program")
        self.dir = tempfile.mkdtemp(prefix="qs-e2e-native-engine-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        with open(os.path.join(self.dir, "lab.json"), "w") as f:
            f.write("{}")

    def service(self, actions, port=None):
        service = Service("--engine", PROBE, port=port, env={"QUELOR_STUDIO_CLI": CLI, "QUELOR_LAB": self.dir,
                                                             "QS_PROBE_ACTIONS": actions})
        service.__enter__()
        self.addCleanup(service.__exit__, None, None, None)
        return service

    def start(self, service):
        project = ok(self, service, "import", fixture_zip("no-ui"), "application/zip")["id"]
        ok(self, service, "start", {"id": project})
        return project

    def logs_when(self, service, project, done, what):
        """The run's log once `done(status)` holds."""
        result = {}

        def ready():
            result.update(ok(self, service, "status", {"id": project, "screenshot": False}))
            return done(result)
        wait_for(ready, what=what)
        return result["logs"]

    def finished_logs(self, service, project):
        logs = self.logs_when(service, project, lambda r: r["phase"] in ("finished", "failed", "stopped"),
                              "the run to end")
        return logs

    def test_only_tcp_sockets_and_no_capability(self):
        unix_path = os.path.join(self.dir, "outside.sock")
        unix_listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        unix_listener.bind(unix_path)
        unix_listener.listen(4)
        abstract_name = "qs-e2e-abstract-%s" % unique_tag()
        abstract_listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        abstract_listener.bind("\0" + abstract_name)
        abstract_listener.listen(4)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        for listener in (unix_listener, abstract_listener, udp):
            listener.setblocking(False)
            self.addCleanup(listener.close)
        udp_port = udp.getsockname()[1]
        port = free_port()  # the service's own: an MPTCP connection there reached the user's projects
        tries = ["mptcp-connect %d" % port, "mptcp-listen", "udp-send %d" % udp_port, "unix-connect " + unix_path,
                 "unix-connect @" + abstract_name, "socket packet,raw,all", "socket inet,raw,icmp"]
        service = self.service(" ".join(tries + ["socket inet,stream,0", "caps"]), port=port)
        logs = self.finished_logs(service, self.start(service))
        for line in tries:
            self.assertIn(line.replace("mptcp-listen", "mptcp-listen any") + " refused EACCES", logs)
        self.assertIn("socket inet,stream,0 ok", logs)
        caps = next(line for line in logs if line.startswith("caps "))
        for name in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
            self.assertIn("%s=0000000000000000" % name, caps)
        # Nothing reached the listeners.
        for listener in (unix_listener, abstract_listener):
            with self.assertRaises(BlockingIOError):
                listener.accept()
        with self.assertRaises(BlockingIOError):
            udp.recv(16)

    def test_the_keyrings_of_the_user_are_out_of_reach(self):
        calls = {"x86_64": (248, 250), "aarch64": (217, 219)}.get(platform.machine())
        if calls is None:
            raise unittest.SkipTest("no keyring call numbers for " + platform.machine())
        libc = ctypes.CDLL(None, use_errno=True)
        add_key, keyctl = calls
        keyctl_search, keyctl_read, keyctl_invalidate, user_keyring = 10, 11, 21, -4
        secret = b"secret-" + unique_tag().encode()
        description = "qs-e2e-key-%s" % unique_tag()
        key = libc.syscall(add_key, b"user", description.encode(), secret, ctypes.c_size_t(len(secret)),
                           ctypes.c_int(user_keyring))
        if key < 0:
            raise unittest.SkipTest("this system keeps no keyring for its user")
        self.addCleanup(libc.syscall, keyctl, keyctl_invalidate, key)
        planted = "qs-e2e-planted-%s" % unique_tag()

        def remove_planted():
            found = libc.syscall(keyctl, keyctl_search, user_keyring, b"user", planted.encode(), 0)
            if found >= 0:
                libc.syscall(keyctl, keyctl_invalidate, found)
        self.addCleanup(remove_planted)

        def keyring_names():
            with open("/proc/keys") as f:
                return {line.split(None, 8)[8].split(":")[0] for line in f if line.strip()}
        before = keyring_names()
        tries = ["key-find " + description, "key-request " + description, "key-read %d" % key,
                 "key-write %d" % key, "key-add " + planted, "key-persistent"]
        service = self.service(" ".join(tries))
        logs = self.finished_logs(service, self.start(service))
        for line in tries:
            self.assertIn(line.replace("key-persistent", "key-persistent user") + " refused EACCES", logs)
        value = ctypes.create_string_buffer(256)
        length = libc.syscall(keyctl, keyctl_read, key, value, ctypes.c_size_t(256))
        self.assertEqual(value.raw[:length], secret)
        after = keyring_names()
        self.assertNotIn(planted, after)
        self.assertEqual(after - before, set())

    def test_no_process_of_a_run_outlives_a_stop_or_the_service(self):
        marker = "qs-e2e-linger-%s" % unique_tag()
        service = self.service("linger %s hold %s" % (marker, os.path.join(self.dir, "never")))
        for end in ("stop", "kill"):
            project = self.start(service)
            self.logs_when(service, project, lambda r: "linger %s ok" % marker in r["logs"], "the grandchild")
            # The probe reports once it has forked; the grandchild bears the
            # marker once its exec is done.
            wait_for(lambda: processes_with(marker), what="the grandchild's exec")
            if end == "stop":
                ok(self, service, "stop", {"id": project})
                wait_for(lambda: ok(self, service, "status", {"id": project})["phase"] == "stopped",
                         what="the run to stop")
            else:
                service.proc.kill()
                service.proc.wait()
            try:
                wait_for(lambda: not processes_with(marker), timeout=10, what="the grandchild to end")
            finally:
                for pid in processes_with(marker):
                    os.kill(pid, 9)

    def test_the_own_proc_rule_holds_with_400_idle_connections(self):
        if landlock_abi() == 0:
            raise unittest.SkipTest("this kernel has no Landlock")
        service = self.service("read /proc/self/status")
        project = ok(self, service, "import", fixture_zip("no-ui"), "application/zip")["id"]
        idle = []
        for _ in range(400):
            connection = socket.create_connection(("127.0.0.1", service.port))
            self.addCleanup(connection.close)
            idle.append(connection)

        def service_descriptors():
            return len(os.listdir("/proc/%d/fd" % service.proc.pid))
        wait_for(lambda: service_descriptors() > 400, what="the service to hold the connections")
        ok(self, service, "start", {"id": project})
        logs = self.finished_logs(service, project)
        self.assertIn("read /proc/self/status ok", logs)
        self.assertGreater(service_descriptors(), 400, "the connections were dropped meanwhile")


if __name__ == "__main__":
    unittest.main()
