"""Hardware-mode acceptance through the real service and the device lab's
rig: a CH347F board whose main-chip port takes the flash and whose second
port is a WDX screen answering from the dictionary among the flashed files.
Each test starts its own service with the rig's options. Needs root (the lab
publishes ports under /dev)."""

import base64
import json
import os
import signal
import time
import uuid

from harness import LabTest, Service, port_open, request, temp_dir
from test_mcp import McpCalls
from test_preview import fixture_zip

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Guards against a broken service or lab hanging the suite; never what is tested.
PATIENCE = 300.0
FINAL = ("passed", "failed", "device_blocked", "simulation_passed", "interrupted")
DEVICE_PHASE = ("flashing", "testing_device")
SESSION_HELD = "已有 WDX 串口调试会话。"


def basic_suite():
    with open(os.path.join(ROOT, "tests", "fixtures", "acceptance", "basic.json"), encoding="utf-8") as f:
        return json.load(f)


BASIC = basic_suite()
# The same cases in another order, so two tasks' frames can be told apart.
REORDERED = [BASIC["cases"][i] for i in (0, 3, 1, 2)]
READ_TEMP = 0x81
PAGE = 0x82
# The report of 0x0100 holding 501 where the write put 500.
WRONG_REPORT = "AA 55 01 00 08 A1 01 00 05 00 02 01 F5 37 68"
REPORT_HEAD = "AA 55 01 00 08 A1"


def poll(fetch, done, what, pace=0.1):
    """Calls `fetch` every `pace` seconds until `done` holds for its value."""
    deadline = time.monotonic() + PATIENCE
    while True:
        value = fetch()
        if done(value):
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for %s; last %r" % (what, value))
        time.sleep(pace)


class AcceptanceRig(LabTest, McpCalls):
    """One rig for the class; every test starts its own service on it."""

    lab_service = False

    @classmethod
    def lab_description(cls, directory):
        cls.flash_port = "/dev/cu.wchusbserial%sd1" % cls.tag
        cls.test_port = "/dev/cu.wchusbserial%sd3" % cls.tag
        return {"devices": [{
            "name": "rig",
            "ports": [
                {"name": cls.flash_port[len("/dev/cu."):],
                 "entry": {"vid": "1a86", "pid": "55de", "serial_number": "5A3C0222",
                           "product": "USB-HiSpeed-SERIAL-A CH347F", "interface": "0"}},
                {"name": cls.test_port[len("/dev/cu."):], "protocols": ["wdx"],
                 "entry": {"vid": "1a86", "pid": "55de", "serial_number": "5A3C0222",
                           "product": "USB-HiSpeed-SERIAL-B CH347F", "interface": "2"}},
            ]}]}

    def setUp(self):
        self.screen(clear=True)
        self.addCleanup(self.screen, clear=True)
        self.addCleanup(self.lab.ctl, "rig", "plug")

    # ------------------------------------------------------------ the rig

    def start(self, board="vyx6207", extra=(), state=None):
        """A service with the rig as its test hardware."""
        args = ["--resources", os.path.join(self.lab.dir, "resources"), "--wdx-flash-port", self.flash_port,
                "--wdx-test-port", self.test_port, "--wdx-board", board, *extra]
        self.service = Service(*args, env=self.lab.env, state=state).__enter__()
        self.addCleanup(self.service.__exit__, None, None, None)
        # The main port listens before start-up has read the acceptance
        # ports; the first answer comes once it has.
        self.assertEqual(request(self.service.port, "GET", "/api/health").status, 200)
        return self.service

    def screen(self, **members):
        return self.lab.ctl("rig", "wdx", **members)

    def device(self):
        return self.lab.ctl("rig", "get")

    def flashes(self):
        return self.device()["counters"].get("flashes", 0)

    def tool_calls(self):
        path = os.path.join(self.lab.dir, "calls.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def flashes_since(self, count):
        """The tool's flash calls (help texts aside) after the first `count` calls."""
        return [c["args"] for c in self.tool_calls()[count:] if "flash" in c["args"] and "--help" not in c["args"]]

    def tool_switches(self, switches):
        """Gives the stand-in tool these failure switches until the test ends."""
        description = json.loads(json.dumps(self.lab.description))
        description["tool"] = switches
        self.lab.describe(self, description)

    # ------------------------------------------------------------ tasks

    def submit(self, cases=None, **extra):
        args = {"request_id": str(uuid.uuid4()), "name": "wdx-screen.zip", "board": "Vyx6207",
                "data": base64.b64encode(fixture_zip("wdx-screen")).decode(), "uart_id": BASIC["uart_id"],
                "cases": cases or BASIC["cases"], "mode": "hardware"}
        args.update(extra)
        self.assertEqual(self.ok("submit_wdx_acceptance", args)["state"], "queued")
        return args["request_id"]

    def report(self, run_id):
        return self.ok("get_wdx_acceptance", {"run_id": run_id})

    def final(self, run_id):
        return poll(lambda: self.report(run_id), lambda r: r["state"] in FINAL, "the task's end")

    def stored(self, state_dir, run_id):
        path = os.path.join(state_dir, "source-workspaces", ".wdx-acceptance", run_id + ".json")
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def page(self, operation, body):
        port = self.service.port
        reply = request(port, "POST", "/api/source-workspace/" + operation,
                        {"Origin": f"http://127.0.0.1:{port}", "Content-Type": "application/json"},
                        json.dumps(body).encode())
        return reply.status, json.loads(reply.body)

    def page_connect(self):
        """The page's wdx/connect on the test port: (status, reply)."""
        status, ports = self.page("wdx/ports", {})
        self.assertEqual(status, 200, ports)
        record = next(p for p in ports["ports"] if p["port_name"] == self.test_port)
        return self.page("wdx/connect", {"port": self.test_port, "portIdentity": record.get("identity"),
                                         "baudRate": 115200})

    # ------------------------------------------------------------ tests

    def test_the_basic_suite_passes_on_the_device(self):
        self.start()
        calls, flashes = len(self.tool_calls()), self.flashes()
        report = self.final(self.submit())
        self.assertEqual(report["state"], "passed", report)
        self.assertEqual((report["flash"]["state"], report["flash"]["stage"]), ("written", "写入校验通过"))
        self.assertEqual([(t["name"], t["passed"]) for t in report["deviceTests"]],
                         [(c["name"], True) for c in BASIC["cases"]])
        self.assertFalse(report.get("functionalFailure", False))
        self.assertNotIn("message", report)

        flashed = self.flashes_since(calls)
        self.assertEqual(len(flashed), 1, flashed)
        self.assertEqual(flashed[0][flashed[0].index("--port") + 1], self.flash_port)
        device = self.device()
        self.assertEqual(device["counters"]["flashes"], flashes + 1)
        self.assertIn("main.lua", os.listdir(device["luadb"]))
        self.assertIn("screen.wdx.json", os.listdir(device["luadb"]))
        self.assertEqual(self.screen()["received"], [c["send"] for c in BASIC["cases"]])

    def test_a_wrong_or_late_answer_fails_its_case(self):
        self.start()
        # A late answer comes 6 s after the case's frame, well past its 3 s.
        rows = [({"command": READ_TEMP, "replyHex": WRONG_REPORT}, [WRONG_REPORT]),
                ({"command": READ_TEMP, "delayMs": 6000}, [])]
        for fault, received in rows:
            with self.subTest(fault=fault):
                self.screen(clear=True, faults=[fault])
                report = self.final(self.submit())
                self.assertEqual((report["state"], report.get("functionalFailure"), report.get("message")),
                                 ("failed", True, "真机用例未通过：read temp"), report)
                self.assertEqual([t["passed"] for t in report["deviceTests"]], [True, True, False])
                self.assertEqual(report["deviceTests"][2]["received"], received)
                # The late answer goes out before the next row's flash restarts the screen.
                poll(self.screen, lambda s: any(f.startswith(REPORT_HEAD) for f in s["sent"]), "the answer")

    def test_flash_failures_block_the_device(self):
        self.start()
        self.tool_switches({"flash script": {"error": "写入失败"}})
        report = self.final(self.submit())
        self.assertEqual((report["state"], report["message"], report["flash"]["state"]),
                         ("device_blocked", "烧录失败或超时。", "failed"), report)
        self.assertNotIn("deviceTests", report)

    def test_the_flash_port_unplugged_or_changed_flashes_nothing(self):
        self.start()
        unplugged = lambda: self.lab.ctl("rig", "unplug", port=self.flash_port)

        def renumbered():
            description = json.loads(json.dumps(self.lab.description))
            description["devices"][0]["ports"][0]["entry"]["serial_number"] = "5A3C0999"
            self.lab.describe(self, description)
        rows = [(unplugged, "所选串口已断开。"), (renumbered, "所选串口上的设备已变化，请重新发起真机验证。")]
        for change, message in rows:
            with self.subTest(message=message):
                change()
                calls, flashes = len(self.tool_calls()), self.flashes()
                report = self.final(self.submit())
                self.assertEqual((report["state"], report.get("message")), ("device_blocked", message), report)
                self.assertEqual(self.flashes_since(calls), [])
                self.assertEqual(self.flashes(), flashes)
                self.lab.ctl("rig", "plug")

    def test_one_serial_screen_session_at_a_time(self):
        self.start()
        status, opened = self.page_connect()
        self.assertEqual(status, 200, opened)
        calls = len(self.tool_calls())
        report = self.final(self.submit())
        self.assertEqual((report["state"], report.get("message")), ("device_blocked", SESSION_HELD), report)
        self.assertNotIn("flash", report)
        self.assertEqual(self.flashes_since(calls), [])
        self.assertEqual(self.page("wdx/close", {"session": opened["session"]})[0], 200)

        # The page's connect while the stage waits for the dropped answer of its last case.
        self.screen(faults=[{"command": PAGE, "drop": True}])
        run_id = self.submit()
        poll(lambda: self.report(run_id), lambda r: len(r.get("deviceTests", [])) == 3, "three device results")
        self.assertEqual(self.page_connect(), (400, {"error": SESSION_HELD}))
        report = self.final(run_id)
        self.assertEqual((report["state"], report.get("message")), ("failed", "真机用例未通过：page 1"), report)

    def test_a_device_log_session_on_the_flash_port_is_cut_by_the_start(self):
        self.start()
        status, ports = self.page("wdx/ports", {})
        record = next(p for p in ports["ports"] if p["port_name"] == self.flash_port)
        token = os.urandom(16).hex()
        status, value = self.page("flash/log/connect", {"port": self.flash_port, "portIdentity": record["identity"],
                                                        "token": token})
        self.assertEqual(status, 200, value)
        poll(lambda: self.page("wdx/ports", {})[1]["activeLogPort"], lambda port: port == self.flash_port,
             "the device-log session")
        report = self.final(self.submit())
        self.assertEqual(report["state"], "passed", report)
        self.assertIsNone(self.page("wdx/ports", {})[1]["activeLogPort"])

    def test_a_board_other_than_the_configured_one_flashes_nothing(self):
        self.start(board="t6401")
        calls = len(self.tool_calls())
        report = self.final(self.submit())
        self.assertEqual((report["state"], report.get("message")),
                         ("device_blocked", "项目型号与配置的验收设备不一致。"), report)
        self.assertEqual(self.flashes_since(calls), [])
        self.assertNotIn("flash", report)

    def test_the_configured_baud_rate(self):
        rows = [("9600", "failed", "真机用例未通过：handshake", [False]),
                ("250000", "device_blocked", "波特率不在 WDX v1 列表中。", None)]
        for baud, state, message, results in rows:
            with self.subTest(baud=baud):
                service = self.start(extra=("--wdx-baud", baud))
                report = self.final(self.submit())
                self.assertEqual((report["state"], report.get("message")), (state, message), report)
                self.assertEqual(report.get("functionalFailure", False), state == "failed")
                got = report.get("deviceTests")
                self.assertEqual(got and [t["passed"] for t in got], results)
                self.assertEqual(self.screen()["received"], [])  # a screen at 115,200 hears only noise
                self.assertEqual(service.stop()[0], 0)

    def test_two_hardware_tasks_take_the_device_in_turn(self):
        self.start()
        suites = {self.submit(): BASIC["cases"], self.submit(cases=REORDERED): REORDERED}
        reports = {run_id: self.final(run_id) for run_id in suites}
        for report in reports.values():
            self.assertEqual(report["state"], "passed", report)
        # One task's frames, then the other's: each closed its session before the next flash.
        frames = {run_id: [c["send"] for c in cases] for run_id, cases in suites.items()}
        first, second = suites
        self.assertIn(self.screen()["received"], [frames[first] + frames[second], frames[second] + frames[first]])

    def test_sigint_during_a_device_stage(self):
        def testing(service, run_id, calls):
            poll(lambda: self.report(run_id), lambda r: len(r.get("deviceTests", [])) == 3,
                 "the stage in its last case")
            self.assertEqual(service.stop()[0], 0)

        def flashing(service, run_id, calls):
            poll(lambda: self.report(run_id), lambda r: r["state"] == "flashing", "the flash")
            poll(lambda: self.flashes_since(calls), lambda flashed: flashed, "the flashing tool")
            service.proc.send_signal(signal.SIGINT)
            poll(lambda: port_open(service.port), lambda is_open: not is_open, "the servers' end")
            self.assertIsNone(service.proc.poll())  # held by the flash job
            open(os.path.join(self.lab.dir, "release"), "w").close()
            self.assertEqual(service.proc.wait(timeout=PATIENCE), 0)
            self.assertEqual(service.stop()[0], 0)

        rows = [("testing_device", [{"command": PAGE, "drop": True}], {}, testing),
                ("flashing", [], {"flash script": {"holdUntil": "release"}}, flashing)]
        for state, faults, switches, interrupt in rows:
            with self.subTest(state=state):
                # One level down: the service keeps its device locks beside the
                # state directory.
                state_dir = os.path.join(temp_dir(self, "qs-e2e-rig-"), "state")
                self.screen(clear=True, faults=faults)
                if switches:
                    self.tool_switches(switches)
                service = self.start(state=state_dir)
                calls, flashes = len(self.tool_calls()), self.flashes()
                run_id = self.submit()
                interrupt(service, run_id, calls)
                self.assertEqual(self.stored(state_dir, run_id)["state"], state)
                self.assertEqual(self.flashes(), flashes + 1)  # the job was not cut

                self.start(state=state_dir)
                self.assertEqual(self.report(run_id)["state"], "interrupted")
                status, opened = self.page_connect()  # the test port is free again
                self.assertEqual(status, 200, opened)
                self.page("wdx/close", {"session": opened["session"]})
