"""The launcher's window over the real bundle and the real service on the
default ports, under Xvfb with a session bus and a temporary HOME."""

import base64
import glob
import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import unittest
import urllib.request
import uuid

from desktop import LAUNCHER, Desktop, nss_trust, service_pids, wait_for
from layout import Shot

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAB = os.path.join(ROOT, "tools", "lab", "lab")
DEMO = os.path.join(ROOT, "tools", "lab", "demo-project")
SERVICE_ORIGIN = "http://127.0.0.1:18765"

READY = "本机工作区已就绪。使用 Safari 连接 Studio 网页前，请点击「启用 Safari 支持」，并在系统提示时确认信任本机证书。"
TRUSTED = "本机 HTTPS 已就绪。请刷新 Studio 网页，并在浏览器提示时允许访问本地网络。"
CLOSING = "正在关闭助手。如有烧录任务，助手会等待任务结束。"
TITLE = "Quelor-Studio 助手 2026120701"
HTTPS_FAILED = "本机 HTTPS 连接失败"
HEALTH = "https://localhost:18768/api/health"

# The window's size and GNOME's spacing: 24 px at the window's edges, 18 px
# between the status and the buttons.
WIDTH, HEIGHT = 620, 200
MARGIN = 24
GROUP_SPACING = 18
# How far a line of text may fall short of the margin when it wraps: a few
# glyphs that may not start or end a line move down together.
WRAP_SLACK = 48
# How far below a line's top its first glyph's ink may begin.
GLYPH_TOP = 8


def started(state):
    """The launcher's start has ended: the service answered and the
    launcher's own HTTPS check has ended, whatever it found. The check has
    a time limit of 3 s that a loaded machine may run past; only the test
    of the HTTPS trust needs it to pass."""
    return state["status"] == READY or state["status"].startswith(HTTPS_FAILED)


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)

    def ready(self):
        return self.desktop.wait_state(lambda s: s["status"] == READY, "the untrusted HTTPS text")

    def started(self):
        return self.desktop.wait_state(started, "the end of the launcher's start")

    def ends_cleanly(self, proc):
        self.assertEqual(proc.wait(timeout=300), 0, self.desktop.output())
        self.desktop.check_sanitizers()
        wait_for(lambda: not service_pids(), what="the service to end")

    def test_trust_then_quit(self):
        d = self.desktop
        proc = d.launch()
        state = self.ready()
        self.assertEqual(state["title"], TITLE)
        self.assertTrue(state["buttons"]["safari"]["enabled"])
        self.assertEqual(state["buttons"]["safari"]["title"], "启用 Safari 支持")
        self.assertTrue(state["buttons"]["local"]["enabled"])
        self.assertEqual(len(service_pids()), 1)
        # The launcher's own GTK switches stay with the launcher.
        with open("/proc/%d/environ" % service_pids()[0], "rb") as f:
            self.assertFalse([v for v in f.read().split(b"\0") if v.startswith(b"GDK_DEBUG=")])
        before = d.browser_get(HEALTH)
        if before is not None:
            self.assertIn("net::ERR_CERT_AUTHORITY_INVALID", before)

        d.click("safari")
        state = d.wait_state(lambda s: s["status"] == TRUSTED, "the trusted text")
        self.assertEqual(state["buttons"]["safari"]["title"], "Safari 支持已启用")
        self.assertFalse(state["buttons"]["safari"]["enabled"])
        self.assertEqual(nss_trust(os.path.join(d.home, ".local/share/pki/nssdb")), "P,,")
        after = d.browser_get(HEALTH)
        if after is not None:
            self.assertTrue(after.startswith("OK "), after)
            self.assertIn('"status":"ok"', after)

        d.click("quit")
        self.ends_cleanly(proc)
        self.assertTrue(d.last()["close"])
        with open(d.support("assistant.log"), encoding="utf-8") as f:
            self.assertIn("助手已启动", f.read())

    def test_close_request_is_the_quit_button(self):
        d = self.desktop
        proc = d.launch()
        self.started()
        d.close_request()
        d.wait_state(lambda s: s["close"] or s["status"] == CLOSING, "the close request to be seen")
        self.ends_cleanly(proc)
        self.assertTrue(d.last()["close"])

    def test_launch_links_reach_the_running_window(self):
        d = self.desktop
        # The link as the very first start starts the launcher as usual.
        first = d.launch("quelor-studio://launch")
        state = self.started()
        presents = state["presents"]
        service = service_pids()
        self.assertEqual(len(service), 1)
        cases = [
            (["quelor-studio://launch/"], 0),
            (["quelor-studio://other"], 0),
            (["quelor-studio://other", "quelor-studio://launch"], 1),
            (["quelor-studio://launch"], 1),
        ]
        for links, more in cases:
            with self.subTest(links=links):
                second = d.launch(*links)
                self.assertEqual(second.wait(timeout=120), 0)
                presents += more
                d.wait_state(lambda s: s["presents"] == presents, f"{presents} presents")
                self.assertEqual(d.last()["presents"], presents)
        # Through the desktop entry, as a browser hands the link over.
        apps = os.path.join(d.home, ".local/share/applications")
        os.makedirs(apps)
        entry = os.path.join(os.environ["QS_BUNDLE"], "..", "quelor-assistant.desktop")
        with open(entry, encoding="utf-8") as src, \
                open(os.path.join(apps, "quelor-assistant.desktop"), "w", encoding="utf-8") as dst:
            dst.write(src.read())
        subprocess.run(["gio", "mime", "x-scheme-handler/quelor-studio", "quelor-assistant.desktop"],
                       env=d.env, check=True, capture_output=True)
        subprocess.run(["gio", "open", "quelor-studio://launch"], env=d.env, check=True)
        presents += 1
        d.wait_state(lambda s: s["presents"] == presents, "the link through gio")
        self.assertEqual(service_pids(), service)
        first.send_signal(signal.SIGTERM)  # the quit path, like the button
        self.ends_cleanly(first)

    def test_service_stops_when_the_launcher_is_killed(self):
        d = self.desktop
        proc = d.launch()
        self.started()
        service = service_pids()
        self.assertEqual(len(service), 1)
        proc.kill()
        proc.wait()
        wait_for(lambda: not service_pids(), what="the service to end")
        with open(d.support("assistant.log"), encoding="utf-8") as f:
            log = f.read()
        for marker in ("runtime error:", "AddressSanitizer"):
            self.assertNotIn(marker, log)


class Layout(unittest.TestCase):
    """The window as a person sees it, read from its screenshots: the text
    and the buttons keep GNOME's margins, the status wraps within them, and
    the window keeps its width in every state."""

    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)

    def look(self, name, state, wraps=False):
        """Checks the window's screenshot against the state the trace gave
        for it; `wraps`: the status is long enough to fill its first line."""
        path = os.path.join(self.desktop.tmp, name + ".png")
        self.desktop.window_shot(path)
        shot = Shot(path)
        with self.subTest(state=name):
            self.assertEqual(shot.width, WIDTH)
            self.assertGreaterEqual(shot.height, HEIGHT)
            inner = (MARGIN, MARGIN, WIDTH - MARGIN, shot.height - MARGIN)  # right and bottom exclusive
            buttons = [(b["x"], b["y"], b["width"], b["height"]) for b in state["buttons"].values()]
            for x, y, w, h in buttons:
                self.assertTrue(inner[0] <= x and x + w <= inner[2] and inner[1] <= y and y + h <= inner[3],
                                (name, x, y, w, h))
            # The buttons span the width between the margins and end at the
            # bottom margin; their borders are the outermost ink.
            left, top, right, bottom = shot.ink_box()
            self.assertEqual((left, right, bottom), (inner[0], inner[2] - 1, inner[3] - 1), name)
            # The status begins at the top margin: no empty band above it.
            self.assertTrue(inner[1] <= top <= inner[1] + GLYPH_TOP, (name, top))
            text = shot.ink_box(outside=buttons)
            self.assertIsNotNone(text, name)
            self.assertTrue(inner[0] <= text[0] <= inner[0] + 3 and text[2] < inner[2], (name, text))
            self.assertLessEqual(text[3] + GROUP_SPACING, min(y for _, y, _, _ in buttons), name)
            if wraps:
                self.assertGreaterEqual(text[2], inner[2] - WRAP_SLACK, (name, text))
        return shot

    def test_ready_trusted_and_closing(self):
        d = self.desktop
        proc = d.launch()
        shot = self.look("ready", d.wait_state(lambda s: s["status"] == READY, "the untrusted HTTPS text"),
                         wraps=True)
        self.assertEqual(shot.height, HEIGHT)
        d.click("safari")
        shot = self.look("trusted", d.wait_state(lambda s: s["status"] == TRUSTED, "the trusted text"))
        self.assertEqual(shot.height, HEIGHT)
        # The closing text stays while the service has not ended: hold it.
        service = service_pids()
        for pid in service:
            os.kill(pid, signal.SIGSTOP)
        try:
            d.click("quit")
            shot = self.look("closing", d.wait_state(lambda s: s["status"] == CLOSING, "the closing text"))
            self.assertEqual(shot.height, HEIGHT)
        finally:
            for pid in service:
                os.kill(pid, signal.SIGCONT)
        self.assertEqual(proc.wait(timeout=300), 0, d.output())
        d.check_sanitizers()

    def test_a_path_longer_than_a_line(self):
        """A start that fails names the service's path, one word longer
        than a line: it breaks between characters, the window keeps its
        width."""
        d = self.desktop
        # Letters only: no place where a line may break between words.
        bundle = os.path.join(d.tmp, "LauncherBundleFolder" * 5, "Quelor-Studio")
        launcher = os.path.join(bundle, "Contents/MacOS/quelor-assistant")
        os.makedirs(os.path.dirname(launcher))
        shutil.copy(LAUNCHER, launcher)  # no service beside it
        proc = d.launch(launcher=launcher)
        state = d.wait_state(lambda s: s["status"].startswith("助手启动失败。\n"), "the start failure")
        self.assertIn(bundle, state["status"])
        self.look("start-failed", state, wraps=True)
        d.click("quit")
        self.assertEqual(proc.wait(timeout=300), 0, d.output())
        d.check_sanitizers(0)


class QuitDuringAFlash(unittest.TestCase):
    """The bundle's service flashing the lab's demo project onto a device of
    the lab whose tool holds the flash before its completion line until the
    test releases it."""

    def setUp(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the lab publishes ports under /dev and needs root")
        self.lab = tempfile.mkdtemp(prefix="qs-quit-lab-")
        self.addCleanup(shutil.rmtree, self.lab, True)
        tag = "%08x%04x" % (os.getpid(), random.randrange(1 << 16))
        self.port = "/dev/cu.wchusbserial%s40" % tag
        description = {
            "devices": [{"name": "board", "bootDelayMs": 0,
                         "ports": [{"name": self.port[len("/dev/cu."):], "protocols": ["console", "storage"],
                                    "entry": {"vid": "1a86", "pid": "55d3", "serial_number": "Q40",
                                              "product": "USB-Enhanced-SERIAL CH343", "interface": "0"}}]}],
            "tool": {"flash run": {"holdUntil": "release"}}}
        with open(os.path.join(self.lab, "desc.json"), "w") as f:
            json.dump(description, f)
        proc = subprocess.run([LAB, "start", "--desc", os.path.join(self.lab, "desc.json"), "--dir", self.lab],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.addCleanup(subprocess.run, [LAB, "stop", "--dir", self.lab], capture_output=True, timeout=60)
        self.demo = os.path.join(self.lab, "demo.zip")
        subprocess.run([DEMO, self.demo, "--sd-bytes", "20000"], check=True, capture_output=True)
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        # The service inherits the launcher's environment, and with it the lab.
        self.desktop.env.update(QUELOR_LAB=self.lab, QUELOR_STUDIO_CLI=os.path.join(ROOT, "tools", "lab", "quelor-cli"))

    def call(self, operation, body, content_type="application/json", **headers):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        request = urllib.request.Request(SERVICE_ORIGIN + "/api/source-workspace/" + operation, data=data,
                                         headers={"Origin": SERVICE_ORIGIN, "Content-Type": content_type, **headers})
        with urllib.request.urlopen(request, timeout=60) as reply:
            return json.loads(reply.read())

    def held_flash(self):
        """Starts a flash of the demo project; returns once the tool holds it."""
        with open(self.demo, "rb") as f:
            project = self.call("import", f.read(), "application/zip", **{"X-Studio-Project-Board": "vyx6207"})["id"]
        port = next(p for p in self.call("flash/ports", {})["ports"] if p["port_name"] == self.port)
        job = self.call("flash/start", {
            "requestId": str(uuid.uuid4()), "id": project, "mode": "full", "confirmedFirmware": True,
            "port": self.port, "portIdentity": port["identity"], "soc": base64.b64encode(b"image").decode(),
            "resourceTargets": ["/sd/", "/little_flash/"]})
        self.assertEqual(job["state"], "running")
        # The tool has been called; it holds the flash until the release.
        wait_for(lambda: self.tool_flashes() == 1, what="the tool's flash")
        self.assertEqual(self.call("flash/job", {"jobId": job["jobId"]})["state"], "running")

    def tool_flashes(self):
        try:
            with open(os.path.join(self.lab, "calls.jsonl")) as f:
                return sum(1 for line in f if json.loads(line)["args"][2:3] == ["flash"])
        except FileNotFoundError:
            return 0

    def quit_while_flashing(self, quit):
        d = self.desktop
        proc = d.launch()
        d.wait_state(started, "the end of the launcher's start")
        service = service_pids()
        self.assertEqual(len(service), 1)
        self.held_flash()

        quit()
        state = d.wait_state(lambda s: s["status"] == CLOSING, "the closing text")
        self.assertFalse(state["close"])
        self.assertFalse(state["buttons"]["local"]["enabled"])
        self.assertFalse(state["buttons"]["safari"]["enabled"])
        quit()  # a quit already pending sends nothing more
        self.assertIsNone(proc.poll())
        self.assertEqual(service_pids(), service)

        with open(os.path.join(self.lab, "release"), "w"):
            pass
        self.assertEqual(proc.wait(timeout=300), 0, d.output())
        # The launcher ended only after the service had.
        self.assertEqual(service_pids(), [])
        self.assertTrue(d.last()["close"])
        d.check_sanitizers()
        log = d.service_log()
        for marker in ("runtime error:", "AddressSanitizer", "LeakSanitizer"):
            self.assertNotIn(marker, log)
        # The job ran to its end on the device: scripts, then resources.
        board = os.path.join(self.lab, "devices", "board")
        self.assertTrue(os.path.exists(os.path.join(board, "luadb", "main.lua")))
        self.assertTrue(os.path.exists(os.path.join(board, "storage", "little_flash", "a5.bin")))
        self.assertFalse(glob.glob(d.support("source-flash-*")))

    def test_the_quit_button(self):
        self.quit_while_flashing(lambda: self.desktop.click("quit"))

    def test_the_close_request(self):
        self.quit_while_flashing(self.desktop.close_request)


if __name__ == "__main__":
    unittest.main()
