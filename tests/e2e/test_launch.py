"""The launch form takes every default, so these tests hold the default
ports (18765, 18767, 18768): in a network namespace of their own where the
system allows it (another suite or a running service on this machine may
hold them), and one at a time in any case."""

import http.server
import os
import socket
import threading
import unittest

from harness import Service, own_network, port_open, request, run_binary, temp_dir, wait_for

DEFAULT_PORT = 18765


def setUpModule():
    own_network()


class ForeignServer:
    """Something else on the default port, answering `body` (or nothing)."""

    def __init__(self, status, body):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if body is None:
                    outer.stalled.wait(5)
                    return
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.stalled = threading.Event()
        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", DEFAULT_PORT), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stalled.set()
        self.server.shutdown()
        self.server.server_close()


def launch(home):
    return run_binary(["--studio-launch", "quelor-studio://launch"], env=dict(os.environ, HOME=home))


class Launch(unittest.TestCase):
    def test_launch_beside_a_running_instance_exits_quietly(self):
        with Service(port=DEFAULT_PORT, device_port=18767, tls_port=18768) as running:
            status, out, err = launch(running.home)
            self.assertEqual((status, out), (0, ""))
            self.assertNotIn("Error", err)
            # Without the launch form the same start fails, naming the port.
            status, out, err = run_binary([], env=running.env)
            self.assertEqual((status, out), (1, ""))
            self.assertIn(f"无法监听本机端口 {DEFAULT_PORT}，", err)

    def test_foreign_programs_on_the_port_are_not_healthy(self):
        cases = [
            (200, "<html>not json</html>"),
            (200, '{"status":"ok","runtime":"other","sourceWorkspace":1}'),
            (200, '{"status":"ok","runtime":"native","sourceWorkspace":"1"}'),
            (200, '{"status":"ok","runtime":"native","sourceWorkspace":1.0}'),
            (200, '{"status":"ok","runtime":"native","sourceWorkspace":-1}'),
            (500, '{"status":"ok","runtime":"native","sourceWorkspace":1}'),
            (200, None),
        ]
        for status_code, body in cases:
            with self.subTest(body=body, status=status_code):
                home = temp_dir(self, "qs-launch-")
                with ForeignServer(status_code, body):
                    status, out, err = launch(home)
                self.assertEqual((status, out), (1, ""))
                self.assertIn(f"Error: 无法监听本机端口 {DEFAULT_PORT}，请检查是否被其他程序占用。", err)

    def test_launch_takes_the_default_ports_and_falls_back_for_the_device_port(self):
        home = temp_dir(self, "qs-launch-")
        with socket.socket() as taken:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("127.0.0.1", 18767))
            taken.listen()
            service = Service(home=home, port=DEFAULT_PORT)
            service.args = [service.args[0], "--studio-launch", "quelor-studio://launch"]
            with service:
                wait_for(lambda: port_open(18770), what="device port 18770")
                # The route takes 18770 as its own port in the Host check.
                reply = request(18770, "POST", "/api/flash/x", {"Origin": "http://127.0.0.1:19066"})
                self.assertEqual(reply.status, 404)
                self.assertTrue(os.path.isdir(os.path.join(
                    home, "Library/Application Support/Quelor Studio/Workspace/source-workspaces")))


if __name__ == "__main__":
    unittest.main()
