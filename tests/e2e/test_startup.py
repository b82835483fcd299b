"""Start-up and shutdown of the real binary."""

import json
import os
import socket
import subprocess
import unittest

from harness import (BINARY, PORT_TAKEN, START_TRIES, Service, check_sanitizers, free_port, request, run_binary,
                     temp_dir, wait_for)

BANNER = ("Quelor-Studio 助手 2026120701\n"
          "助手已启动，请回到 Quelor Studio 网页继续。按 Ctrl+C 退出。\n")


class Startup(unittest.TestCase):
    def test_banner_state_directory_and_clean_interrupt(self):
        with Service() as service:
            self.assertEqual(request(service.port, "GET", "/api/health").status, 200)
            self.assertEqual(request(service.device_port, "POST", "/api/flash/x").status, 403)
            root = os.path.join(service.state, "source-workspaces")
            self.assertTrue(os.path.isfile(os.path.join(root, "drafts.sqlite3")))
            status, out, err = service.stop()
        self.assertEqual(status, 0, err)
        self.assertEqual(out, BANNER)

    def test_second_instance_on_the_same_port_fails_naming_the_port(self):
        with Service() as first:
            status, out, err = run_binary(["--port", str(first.port), "--state-dir", first.state,
                                           "--tls-port", str(free_port())],
                                          env=first.env)
            self.assertEqual(status, 1)
            self.assertEqual(out, "")
            self.assertEqual(err, f"Error: 无法监听本机端口 {first.port}，请检查是否被其他程序占用。\n\n"
                                  "Caused by:\n    Address already in use\n")

    def test_leftovers_of_a_crash_are_removed_once_the_port_is_ours(self):
        service = Service()
        root = os.path.join(service.state, "source-workspaces")
        outside = temp_dir(self, "qs-start-outside-")
        removed = [".tmpAb3xY9", "delete-Q1w2E3", ".tmp000000", "run-Ab3xY9"]
        kept = ["0123456789abcdef0123456789abcdef", ".tmpAb3xY", ".tmpAb3xY90", ".tmp-b3xY9",
                "delete-Q1w2E", "tmpAb3xY9"]
        for name in removed + kept:
            os.makedirs(os.path.join(root, name, "inner"))
            with open(os.path.join(root, name, "inner", "data"), "w") as f:
                f.write("x")
        with open(os.path.join(root, ".tmpFILE01"), "w") as f:
            f.write("a file of the same name pattern")
        os.symlink(outside, os.path.join(root, "delete-LINK01"))
        kept += [".tmpFILE01", "delete-LINK01"]
        with service:
            self.assertEqual(request(service.port, "GET", "/api/health").status, 200)
            # Removed in the background, while the service answers.
            wait_for(lambda: not set(removed) & set(os.listdir(root)), what="the leftovers removed")
            left = set(os.listdir(root))
            for name in kept:
                self.assertIn(name, left)
            self.assertTrue(os.path.isdir(outside))
            # A second start that finds the port taken touches nothing.
            os.makedirs(os.path.join(root, ".tmpLater1"))
            status, _, _ = run_binary(["--port", str(service.port), "--state-dir", service.state,
                                       "--tls-port", str(free_port())], env=service.env)
            self.assertEqual(status, 1)
            self.assertTrue(os.path.isdir(os.path.join(root, ".tmpLater1")))

    def test_device_port_taken_fails_the_start(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            busy = taken.getsockname()[1]
            home = temp_dir(self, "qs-start-")
            status, out, err = run_binary(["--port", str(free_port()), "--device-port", str(busy),
                                           "--state-dir", os.path.join(home, "s")],
                                          env=dict(os.environ, HOME=home))
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "Error: 设备助手端口已被占用，请关闭旧版助手。\n")

    def test_device_port_equal_to_main_port_fails(self):
        port = free_port()
        home = temp_dir(self, "qs-start-")
        status, _, err = run_binary(["--port", str(port), "--device-port", str(port),
                                     "--state-dir", os.path.join(home, "s")],
                                    env=dict(os.environ, HOME=home))
        self.assertEqual(status, 1)
        self.assertIn("设备助手端口已被占用", err)

    def test_any_other_main_port_gets_a_system_chosen_device_port(self):
        service = Service()
        service.args.remove("--device-port")
        service.args.remove(str(service.device_port))
        with service:
            # The device-helper route answers on some port; the main port's
            # /api/flash/ paths reach the same route.
            reply = request(service.port, "POST", "/api/flash/x")
            self.assertEqual((reply.status, json.loads(reply.body)), (403, {"error": "请从 Quelor Studio 发起设备操作。"}))

    def test_missing_home_fails_even_with_a_state_directory(self):
        env = {k: v for k, v in os.environ.items() if k != "HOME"}
        state = os.path.join(temp_dir(self, "qs-start-"), "state")
        status, out, err = run_binary(["--port", str(free_port()), "--state-dir", state], env=env)
        self.assertEqual((status, out, err), (1, "", "Error: 找不到用户目录。\n"))

    def test_bad_launch_links_are_refused(self):
        home = temp_dir(self, "qs-start-")
        env = dict(os.environ, HOME=home)
        cases = [
            ["--studio-launch"],
            ["--studio-launch", "quelor-studio://launch", ""],
            ["--studio-launch", "quelor-studio://launch", "--port", "1"],
            ["--studio-launch", "quelor-studio://launch?x=1"],
            ["--studio-launch", "QUELOR-STUDIO://LAUNCH"],
            ["--studio-launch", "quelor-studio://launch//"],
        ]
        for args in cases:
            with self.subTest(args=args):
                status, out, err = run_binary(args, env=env)
                self.assertEqual((status, out, err), (1, "", "Error: 助手启动链接无效。\n"))
        self.assertEqual(os.listdir(home), [])


# Prepares a file system at "$1" in a mount namespace of the test's own, then
# runs the service there with the remaining arguments.
MOUNTS = {
    "read-only": "mount -t tmpfs -o ro,size=1m tmpfs \"$1\"",
    "read-only with its folders made": "mount -t tmpfs -o size=1m tmpfs \"$1\" && "
                                       "mkdir -p \"$1/state/source-workspaces\" && mount -o remount,ro \"$1\"",
    "full": "mount -t tmpfs -o size=64k tmpfs \"$1\" && { dd if=/dev/zero of=\"$1/fill\" bs=4k 2>/dev/null; true; }",
}


class UnusableStateDirectory(unittest.TestCase):
    """A state directory the service cannot use ends the start with a report
    that names the directory and what could not be done with it."""

    def start(self, state, prefix=()):
        env = dict(os.environ, HOME=temp_dir(self, "qs-start-home-"))
        for attempt in range(START_TRIES):
            args = [BINARY, "--port", str(free_port()), "--device-port", str(free_port()),
                    "--tls-port", str(free_port()), "--state-dir", state]
            proc = subprocess.run([*prefix, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=120)
            err = proc.stderr.decode()
            check_sanitizers(err)
            # A port another test took between the pick and the bind.
            if not any(text in err for text in PORT_TAKEN) or attempt + 1 == START_TRIES:
                return proc.returncode, err

    def check(self, status, err, state, causes):
        self.assertEqual(status, 1, err)
        self.assertEqual(err, f"Error: 无法使用状态目录 {state}。\n\nCaused by:\n" +
                         "".join(f"    {i}: {cause}\n" for i, cause in enumerate(causes)))

    def test_a_path_under_a_file(self):
        blocker = os.path.join(temp_dir(self, "qs-start-"), "file")
        open(blocker, "w").close()
        state = os.path.join(blocker, "state")
        status, err = self.start(state)
        self.check(status, err, state, [f"无法建立 {state}/source-workspaces", "Not a directory"])

    def test_a_read_only_or_full_file_system(self):
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            raise unittest.SkipTest("no mount namespace for this user")
        drafts = "source-workspaces/drafts.sqlite3"
        expected = {
            "read-only": ["无法建立 {state}/source-workspaces", "Read-only file system"],
            "read-only with its folders made": ["无法建立源码草稿库 {state}/" + drafts, "无法打开源码草稿库。",
                                                "unable to open database file"],
            "full": ["无法建立源码草稿库 {state}/" + drafts, "database or disk is full"],
        }
        for name, mount in MOUNTS.items():
            with self.subTest(name):
                where = temp_dir(self, "qs-start-mount-")
                state = os.path.join(where, "state")
                status, err = self.start(state, ["unshare", "-m", "sh", "-c", f'{mount} && shift && exec "$@"',
                                                 "sh", where])
                self.check(status, err, state, [cause.format(state=state) for cause in expected[name]])


if __name__ == "__main__":
    unittest.main()
