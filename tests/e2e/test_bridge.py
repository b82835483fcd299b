"""The MCP bridge (`quelor-studio --mcp`) as a process: raw lines in, exact
bytes out; tool calls forwarded to a recording peer in place of the
service; the local-file step; how the process ends."""

import base64
import io
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import unittest
import uuid
import zipfile

from harness import BINARY, Service, check_sanitizers, free_port
from recording_peer import RecordingPeer

HERE = os.path.dirname(os.path.abspath(__file__))
MARK = b'{"id":"mark","method":"ping"}\n'
MARK_REPLY = b'{"id":"mark","jsonrpc":"2.0","result":{}}\n'
NOT_FOUND = b'{"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"}\n'


def compact(value):
    return json.dumps(value, ensure_ascii=False, sort_keys=True, separators=(",", ":"))


class Bridge:
    """One running bridge; replies are read by a thread into a queue."""

    def __init__(self, port, env=None, cwd=None):
        self.proc = subprocess.Popen([BINARY, "--mcp", "--port", str(port)], env=env, cwd=cwd,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def line(self):
        return self.lines.get(timeout=150)

    def exchange(self, data):
        """Sends `data`, then a marker ping: every byte written before the
        marker's reply is what `data` produced."""
        self.send(data + MARK)
        out = b""
        while (line := self.line()) != MARK_REPLY:
            assert line is not None, "the bridge ended"
            out += line
        return out

    def call(self, name, arguments=None, params=None):
        message = {"id": 9, "jsonrpc": "2.0", "method": "tools/call",
                   "params": params if params is not None else {"name": name, "arguments": arguments or {}}}
        self.send(compact(message).encode() + b"\n")
        reply = json.loads(self.line())
        self.assertion = reply
        return reply["result"]

    def close(self):
        """Closes standard input: (status, stdout rest, stderr)."""
        self.proc.stdin.close()
        status = self.proc.wait(timeout=60)
        rest = b""
        while (line := self.line()) is not None:
            rest += line
        err = self.proc.stderr.read().decode()
        self.proc.stdout.close()
        self.proc.stderr.close()
        check_sanitizers(err)
        return status, rest, err


def text_result(text, failed):
    result = {"content": [{"text": text, "type": "text"}]}
    if failed:
        result["isError"] = True
    return result


class LineProtocol(unittest.TestCase):
    def setUp(self):
        self.bridge = Bridge(free_port())

    def tearDown(self):
        status, rest, _ = self.bridge.close()
        self.assertEqual((status, rest), (0, b""))

    def test_lines_and_their_replies(self):
        cases = [
            (b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n', b""),
            (b'{"id":null,"method":"ping"}\n', b'{"id":null,"jsonrpc":"2.0","result":{}}\n'),
            (b'{"id":0,"method":"ping"}\r\n', b'{"id":0,"jsonrpc":"2.0","result":{}}\n'),
            (b'{"id":[1,{"b":2,"a":1}],"method":"ping"}\n', b'{"id":[1,{"a":1,"b":2}],"jsonrpc":"2.0","result":{}}\n'),
            (b'[{"jsonrpc":"2.0","id":1,"method":"ping"}]\n', b""),
            (b'{"id":1,"method":"ping"} {"id":2,"method":"ping"}\n', b""),
            (b'"x"\n', b""),
            (b"\n", b""),
            (b'{"id":3,"method":5}\n', NOT_FOUND),
            (b'{"id":3}\n', NOT_FOUND),
            (b'{"id":3,"method":"Ping"}\n', NOT_FOUND),
        ]
        for sent, expected in cases:
            with self.subTest(sent=sent):
                self.assertEqual(self.bridge.exchange(sent), expected)

    def test_initialize_echoes_a_known_version(self):
        def reply(version):
            return ('{"id":4,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"%s",'
                    '"serverInfo":{"name":"Quelor-Studio","version":"1.1.0"}}}\n' % version).encode()

        for params, version in [({"protocolVersion": "2024-11-05"}, "2024-11-05"),
                                ({"protocolVersion": "2025-03-26"}, "2025-03-26"),
                                ({"protocolVersion": "2025-06-18"}, "2025-06-18"),
                                ({"protocolVersion": "2025-11-25"}, "2025-11-25"),
                                ({"protocolVersion": "2024-10-07"}, "2025-11-25"),
                                ({"protocolVersion": 20251125}, "2025-11-25"),
                                (None, "2025-11-25")]:
            with self.subTest(params=params):
                message = {"id": 4, "method": "initialize"}
                if params is not None:
                    message["params"] = params
                self.assertEqual(self.bridge.exchange(compact(message).encode() + b"\n"), reply(version))

    def test_tool_list_is_the_golden_table_every_time(self):
        with open(os.path.join(HERE, "golden", "mcp_tools.json"), "rb") as f:
            golden = f.read().rstrip(b"\n")
        expected = b'{"id":7,"jsonrpc":"2.0","result":' + golden + b"}\n"
        for _ in range(2):
            self.assertEqual(self.bridge.exchange(b'{"id":7,"method":"tools/list","params":{"cursor":"x"}}\n'),
                             expected)


class Forwarding(unittest.TestCase):
    def setUp(self):
        self.peer = RecordingPeer()
        self.bridge = Bridge(self.peer.port)
        self.tmp = tempfile.mkdtemp(prefix="qs-bridge-")

    def tearDown(self):
        status, _, _ = self.bridge.close()
        self.assertEqual(status, 0)
        self.peer.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_a_call_is_one_post_with_exactly_these_headers(self):
        self.peer.answer((200, b"[]"))
        self.assertEqual(self.bridge.call("list_source_projects", {}), text_result("[]", False))
        [seen] = self.peer.requests
        port = self.peer.port
        self.assertEqual((seen.method, seen.path), ("POST", "/api/mcp/call"))
        self.assertEqual(sorted(seen.headers), sorted([("Host", f"127.0.0.1:{port}"),
                                                       ("Origin", f"http://127.0.0.1:{port}"),
                                                       ("Content-Type", "application/json"),
                                                       ("Content-Length", str(len(seen.body)))]))
        self.assertEqual(seen.body, b'{"arguments":{},"operation":"list_source_projects"}')

    def test_replies_become_tool_results(self):
        cases = [
            ((200, '{"b":1,"a":"é"}'.encode()), text_result('{"a":"é","b":1}', False)),
            ((400, '{"error":"找不到此源码草稿。"}'.encode()), text_result("找不到此源码草稿。", True)),
            ((502, b'{"error":5}'), text_result("调用助手失败。", True)),
            ((500, b"{}"), text_result("调用助手失败。", True)),
            ((200, b'  {"ok":true}\n '), text_result('{"ok":true}', False)),
        ]
        for reply, expected in cases:
            with self.subTest(reply=reply):
                self.peer.answer(reply)
                self.assertEqual(self.bridge.call("get_source_draft", {"draft_id": "x"}), expected)
        self.peer.answer((200, b"oops"))
        result = self.bridge.call("get_source_draft", {})
        self.assertTrue(result["isError"])
        self.assertIn("parse error", result["content"][0]["text"])

    def test_names_are_checked_before_anything_is_sent(self):
        for params, text in [({"name": "List_source_projects"}, "未知工具。"), ({}, "缺少工具名称。"),
                             ("x", "缺少工具名称。"), ({"name": 5}, "缺少工具名称。")]:
            with self.subTest(params=params):
                self.assertEqual(self.bridge.call(None, params=params), text_result(text, True))
        self.assertEqual(self.peer.requests, [])

    def test_local_files_are_read_and_sent_as_content(self):
        self.bridge.call("submit_source_draft", {"name": " demo ", "summary": "s",
                                                 "files": {"main.lua": "print(1)"}, "board": "x"})
        [seen] = self.peer.requests
        call = json.loads(seen.body)
        self.assertEqual(call["operation"], "submit_source_draft")
        self.assertEqual(sorted(call["arguments"]), ["data", "name", "summary"])
        self.assertEqual(call["arguments"]["name"], "demo.zip")
        archive = zipfile.ZipFile(io.BytesIO(base64.b64decode(call["arguments"]["data"])))
        [entry] = archive.infolist()
        self.assertEqual((entry.filename, entry.compress_type, entry.date_time), ("main.lua", 8, (1980, 1, 1, 0, 0, 0)))
        self.assertEqual(archive.read(entry), b"print(1)")

        fifo = os.path.join(self.tmp, "pipe.zip")
        os.mkfifo(fifo)
        result = self.bridge.call("submit_source_draft", {"name": "n", "summary": "s", "archive_path": fifo})
        self.assertEqual(result, text_result("archive_path 必须是本机存在的 ZIP、.quelor 或 .lua 文件的绝对路径。", True))
        self.assertEqual(len(self.peer.requests), 1)

    def test_a_large_call_is_sent_at_once(self):
        path = os.path.join(self.tmp, "big.lua")
        with open(path, "wb") as f:
            f.write(os.urandom(3 << 19).hex().encode()[: 3 << 20])  # 3 MiB of text
        self.peer.answer((200, b'{"id":"d"}'))
        result = self.bridge.call("submit_source_draft", {"name": "big", "summary": "s", "archive_path": path})
        self.assertEqual(result, text_result('{"id":"d"}', False))
        [seen] = self.peer.requests
        self.assertGreater(len(seen.body), 1 << 20)
        self.assertNotIn("expect", [name.lower() for name, _ in seen.headers])
        with open(path, "rb") as f:
            self.assertEqual(base64.b64decode(json.loads(seen.body)["arguments"]["data"]), f.read())

    def test_transport_failures_are_tool_errors_and_the_bridge_goes_on(self):
        self.peer.answer("reset")
        result = self.bridge.call("list_flash_ports")
        self.assertTrue(result["isError"])
        self.peer.stop()
        result = self.bridge.call("list_flash_ports")
        self.assertTrue(result["isError"])
        self.assertIn("connect", result["content"][0]["text"].lower())
        self.assertEqual(self.bridge.exchange(b'{"id":1,"method":"ping"}\n'), b'{"id":1,"jsonrpc":"2.0","result":{}}\n')


class ToTheService(unittest.TestCase):
    """The bridge in front of the real service."""

    def test_an_inline_file_name_with_a_nul_is_refused_as_a_path(self):
        with Service() as service:
            bridge = Bridge(service.port, env=service.env)
            files = {"main.lua": 'PROJECT = "x"\nVERSION = "1.0.0"\n', "x\0.lua": "return 1\n"}
            path = text_result("工程 ZIP 包含不支持的文件路径、链接或加密文件。", True)
            calls = [("submit_source_draft", {"name": "nul", "summary": "s", "files": files}),
                     ("submit_wdx_acceptance", {"name": "nul", "files": files, "request_id": str(uuid.uuid4()),
                                                "uart_id": 1,
                                                "cases": [{"name": "h", "send": "AA 55", "reply": 162}]})]
            for name, arguments in calls:
                with self.subTest(tool=name):
                    self.assertEqual(bridge.call(name, arguments), path)
            status, rest, _ = bridge.close()
            self.assertEqual((status, rest), (0, b""))
            root = os.path.join(service.state, "source-workspaces")
            self.assertEqual([n for n in os.listdir(root) if len(n) == 32], [])
            self.assertFalse(os.path.exists(os.path.join(root, ".wdx-acceptance", arguments["request_id"])))


class Process(unittest.TestCase):
    def test_no_home_no_service_no_files(self):
        home = tempfile.mkdtemp(prefix="qs-bridge-home-")
        cwd = tempfile.mkdtemp(prefix="qs-bridge-cwd-")
        try:
            without_home = {k: v for k, v in os.environ.items() if k != "HOME"}
            for env in (without_home, dict(os.environ, HOME=home)):
                bridge = Bridge(free_port(), env=env, cwd=cwd)
                self.assertEqual(bridge.exchange(b'{"id":1,"method":"ping"}\n'),
                                 b'{"id":1,"jsonrpc":"2.0","result":{}}\n')
                result = bridge.call("list_source_projects")
                self.assertTrue(result["isError"])
                self.assertEqual(bridge.close()[:2], (0, b""))
            self.assertEqual((os.listdir(home), os.listdir(cwd)), ([], []))
        finally:
            shutil.rmtree(home, ignore_errors=True)
            shutil.rmtree(cwd, ignore_errors=True)

    def run_bridge(self, data):
        proc = subprocess.run([BINARY, "--mcp", "--port", str(free_port())], input=data,
                              capture_output=True, timeout=60)
        check_sanitizers(proc.stderr.decode(errors="replace"))
        return proc.returncode, proc.stdout, proc.stderr.decode(errors="replace")

    def test_end_of_input(self):
        self.assertEqual(self.run_bridge(b""), (0, b"", ""))
        self.assertEqual(self.run_bridge(b'{"id":0,"method":"ping"}')[:2],
                         (0, b'{"id":0,"jsonrpc":"2.0","result":{}}\n'))

    def test_invalid_utf8_ends_the_bridge_with_an_error(self):
        status, out, err = self.run_bridge(b'{"id":1,"method":"ping"}\n{"id":2,"method":"ping"}\n{"id":"\xff"}\n')
        self.assertEqual(out, b'{"id":1,"jsonrpc":"2.0","result":{}}\n{"id":2,"jsonrpc":"2.0","result":{}}\n')
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("Error: "), err)

    def test_a_closed_reader_is_a_write_error_not_a_signal(self):
        proc = subprocess.Popen([BINARY, "--mcp", "--port", str(free_port())], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdout.close()
        proc.stdin.write(b'{"id":1,"method":"ping"}\n')
        proc.stdin.flush()
        status = proc.wait(timeout=60)
        err = proc.stderr.read().decode()
        proc.stdin.close()
        proc.stderr.close()
        check_sanitizers(err)
        self.assertEqual(status, 1, err)
        self.assertTrue(err.startswith("Error: "), err)


if __name__ == "__main__":
    unittest.main()
