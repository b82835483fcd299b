"""The HTTPS listener of a running service."""

import json
import os
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import unittest

from harness import Service, check_sanitizers, request, temp_dir, wait_for


def https_get(port, path, cafile, host="localhost"):
    context = ssl.create_default_context(cafile=cafile)
    with socket.create_connection(("127.0.0.1", port), timeout=60) as raw:
        with context.wrap_socket(raw, server_hostname=host) as tls:
            tls.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while chunk := tls.recv(65536):
                data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    return int(head.split(b" ")[1]), body


def pem_of(der_path, directory):
    pem = os.path.join(directory, "local.pem")
    subprocess.run(["openssl", "x509", "-inform", "DER", "-in", der_path, "-out", pem], check=True)
    return pem


class Https(unittest.TestCase):
    def test_custom_state_directory_serves_https_with_its_own_certificate(self):
        with Service() as service:
            tls_dir = os.path.join(service.state, "tls")
            wait_for(lambda: os.path.exists(os.path.join(tls_dir, "local.cer")), what="certificate")
            key = os.path.join(tls_dir, "local.key")
            self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
            pem = pem_of(os.path.join(tls_dir, "local.cer"), service.tmp)
            status, body = https_get(service.tls_port, "/api/health", pem)
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(body)["status"], "ok")
            # The host check uses the HTTPS port there.
            status, _ = https_get(service.tls_port, "/api/health", pem, host="localhost")
            self.assertEqual(status, 200)
            curl = subprocess.run(["curl", "-s", "--cacert", pem,
                                   f"https://localhost:{service.tls_port}/api/health"],
                                  capture_output=True, text=True)
            self.assertEqual(json.loads(curl.stdout)["runtime"], "native")
        # The default state directory puts the certificates in the sibling "tls".
        home = temp_dir(self, "qs-tls-")
        default = os.path.join(home, "Library/Application Support/Quelor Studio/Workspace")
        for state in (default, default + "/"):
            with self.subTest(state=state):
                svc = Service(home=home)
                svc.args[svc.args.index("--state-dir") + 1] = state
                with svc:
                    sibling = os.path.join(home, "Library/Application Support/Quelor Studio/tls")
                    wait_for(lambda: os.path.exists(os.path.join(sibling, "local.cer")), what="certificate")
                    self.assertTrue(os.path.isfile(os.path.join(sibling, "local.cer")))
                    self.assertFalse(os.path.exists(os.path.join(default, "tls")))

    def test_taken_https_port_is_reported_and_the_rest_still_serves(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            busy = taken.getsockname()[1]
            service = Service(tls_port=busy)
            with service:
                self.assertEqual(request(service.port, "GET", "/api/health").status, 200)
                status, out, err = service.stop()
        self.assertEqual(status, 0)
        self.assertIn(f"本机 HTTPS 启动失败：无法监听本机 HTTPS 端口 {busy}: Address already in use", err)

    def test_lines_printed_at_once_by_two_threads_each_leave_whole(self):
        # The start-up thread reports the taken HTTPS port while the library
        # sync's thread reports its failed fetch (nothing resolves in the
        # test's network). On a packet socket every write(2) is a record of
        # its own, so each line must arrive as exactly one record.
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        with ours, socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            busy = taken.getsockname()[1]
            service = Service(tls_port=busy)
            try:
                proc = subprocess.Popen(service.args, env=service.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=theirs)
            finally:
                theirs.close()
            records = []
            wanted = ("本机 HTTPS 启动失败：", "默认扩展库同步未完成：")
            try:
                ours.settimeout(90)
                while not all(any(w in r for r in records) for w in wanted):
                    record = ours.recv(1 << 16).decode(errors="replace")
                    if not record:
                        break
                    records.append(record)
            finally:
                proc.send_signal(signal.SIGINT)
                self.assertEqual(proc.wait(timeout=60), 0)
                shutil.rmtree(service.tmp, ignore_errors=True)
            ours.settimeout(0)
            while True:
                try:
                    record = ours.recv(1 << 16).decode(errors="replace")
                except BlockingIOError:
                    break
                if not record:
                    break
                records.append(record)
        check_sanitizers("".join(records))
        self.assertIn(f"本机 HTTPS 启动失败：无法监听本机 HTTPS 端口 {busy}: Address already in use\n", records)
        sync = [r for r in records if r.startswith("默认扩展库同步未完成：请求 ")]
        self.assertEqual(len(sync), 1, records)
        for record in records:
            self.assertTrue(record.endswith("\n") and record.count("\n") == 1, records)


if __name__ == "__main__":
    unittest.main()
