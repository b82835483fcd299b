"""Walks the launcher's road under Xvfb with a session bus and a temporary
HOME: ready, one click on "启用 Safari 支持", quit. Prints each status as the
window shows it and Chromium's answer for the health document before and
after the click, and saves three screenshots into the directory given."""

import os
import signal
import sys

from desktop import Desktop, service_pids, wait_for

HEALTH = "https://localhost:18768/api/health"
UNTRUSTED = "本机工作区已就绪。使用 Safari 连接 Studio 网页前，请点击「启用 Safari 支持」，并在系统提示时确认信任本机证书。"
TRUSTED = "本机 HTTPS 已就绪。请刷新 Studio 网页，并在浏览器提示时允许访问本地网络。"
CLOSING = "正在关闭助手。如有烧录任务，助手会等待任务结束。"


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    desktop = Desktop()
    shown = []  # (title, status) as the window showed them, in order
    read = [0]  # trace lines already looked at

    def follow(until):
        def seen():
            states = desktop.states()
            for state in states[read[0]:]:
                if state["mapped"] and (not shown or shown[-1] != (state["title"], state["status"])):
                    shown.append((state["title"], state["status"]))
                    print(f"window: [{state['title']}] {state['status']}", flush=True)
            read[0] = len(states)
            return bool(states) and until(states[-1])
        wait_for(seen, what="the window")

    try:
        proc = desktop.launch()
        follow(lambda s: s["status"] == UNTRUSTED)
        desktop.screenshot(os.path.join(out_dir, "1-ready.png"))
        print("chromium before:", desktop.browser_get(HEALTH), flush=True)
        desktop.click("safari")
        follow(lambda s: s["status"] == TRUSTED)
        desktop.screenshot(os.path.join(out_dir, "2-trusted.png"))
        print("chromium after:", desktop.browser_get(HEALTH), flush=True)
        # Holds the service for a moment so the closing text can be seen;
        # the interrupt waits for it.
        service = service_pids()
        for pid in service:
            os.kill(pid, signal.SIGSTOP)
        desktop.click("quit")
        follow(lambda s: s["status"] == CLOSING)
        desktop.screenshot(os.path.join(out_dir, "3-closing.png"))
        for pid in service:
            os.kill(pid, signal.SIGCONT)
        print("launcher exit", proc.wait(timeout=300), flush=True)
        with open(desktop.support("assistant.log"), encoding="utf-8") as f:
            print("assistant.log:", "".join(f.readlines()[:2]).strip(), flush=True)
    finally:
        desktop.close()


if __name__ == "__main__":
    main(sys.argv[1])
