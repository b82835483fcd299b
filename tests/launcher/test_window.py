"""The launcher's window over the real bundle and the real service on the
default ports, under Xvfb with a session bus and a temporary HOME."""

import os
import signal
import subprocess
import unittest

from desktop import Desktop, nss_trust, service_pids, wait_for

READY = "本机工作区已就绪。使用 Safari 连接 Studio 网页前，请点击「启用 Safari 支持」，并在系统提示时确认信任本机证书。"
TRUSTED = "本机 HTTPS 已就绪。请刷新 Studio 网页，并在浏览器提示时允许访问本地网络。"
CLOSING = "正在关闭助手。如有烧录任务，助手会等待任务结束。"
TITLE = "Quelor-Studio 助手 2026120701"
HEALTH = "https://localhost:18768/api/health"


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)

    def ready(self):
        return self.desktop.wait_state(lambda s: s["status"] == READY, "the untrusted HTTPS text")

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
        self.ready()
        # Sent again while nothing has changed: without a window manager the
        # message has now and then gone unseen.
        for _ in range(24):
            d.close_request()
            try:
                wait_for(lambda: d.last()["close"] or d.last()["status"] == CLOSING, timeout=5,
                         what="the close request to be seen")
                break
            except AssertionError:
                continue
        self.ends_cleanly(proc)
        self.assertTrue(d.last()["close"])

    def test_launch_links_reach_the_running_window(self):
        d = self.desktop
        # The link as the very first start starts the launcher as usual.
        first = d.launch("quelor-studio://launch")
        state = self.ready()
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
        self.ready()
        service = service_pids()
        self.assertEqual(len(service), 1)
        proc.kill()
        proc.wait()
        wait_for(lambda: not service_pids(), what="the service to end")
        with open(d.support("assistant.log"), encoding="utf-8") as f:
            log = f.read()
        for marker in ("runtime error:", "AddressSanitizer"):
            self.assertNotIn(marker, log)


if __name__ == "__main__":
    unittest.main()
