"""A run never outlives its service: after a kill -9 of the service, the
shipped engine ends whatever its project is doing (a busy Lua loop, a loop
of long string work, a wait), as a preview and as an acceptance task."""

import base64
import io
import json
import os
import time
import unittest
import uuid
import zipfile

from harness import Service, request, temp_dir, wait_for
from test_acceptance import DICTIONARY, HANDSHAKE
from test_mcp import McpCalls
from test_preview import CLI, engine_pids

# Each project marks its run folder once its work has begun, then never
# returns to the engine of its own accord.
PROGRAMS = {
    "busy": "local x = 0 while true do x = x + 1 end",
    "strings": 'local s = string.rep("ab", 1 << 20) while true do s = s:upper():lower():gsub("a", "b") end',
    "waiting": "while true do sys.wait(1000) end",
}


def project_zip(name, body):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("screen.wdx.json", json.dumps(DICTIONARY))
        z.writestr("main.lua", f'PROJECT = "{name}"\nVERSION = "1.0.0"\nlocal sys = require("sys")\n'
                               f'sys.taskInit(function() io.open("begun", "w"):close() {body} end)\n'
                               "sys.run()\n")
    return out.getvalue()


class ARunEndsWithItsService(unittest.TestCase, McpCalls):
    def setUp(self):
        self.lab = temp_dir(self, "qs-e2e-service-death-lab-")
        with open(os.path.join(self.lab, "lab.json"), "w") as f:
            f.write("{}")

    def preview(self, name, body):
        headers = {"Origin": f"http://127.0.0.1:{self.service.port}"}
        reply = request(self.service.port, "POST", "/api/source-workspace/import",
                        {**headers, "Content-Type": "application/zip"}, project_zip(name, body))
        self.assertEqual(reply.status, 200, reply.body)
        project = json.loads(reply.body)["id"]
        reply = request(self.service.port, "POST", "/api/source-workspace/start",
                        {**headers, "Content-Type": "application/json"}, json.dumps({"id": project}).encode())
        self.assertEqual(reply.status, 200, reply.body)

    def acceptance(self, name, body):
        data = base64.b64encode(project_zip(name, body)).decode()
        self.ok("submit_wdx_acceptance", {"request_id": str(uuid.uuid4()), "data": data, "name": name + ".zip",
                                          "uart_id": 1, "cases": [HANDSHAKE]})

    def test_a_killed_service_leaves_no_engine_of_any_run(self):
        for name, body in PROGRAMS.items():
            with self.subTest(program=name):
                with Service(env={"QUELOR_STUDIO_CLI": CLI, "QUELOR_LAB": self.lab}) as service:
                    self.service = service
                    root = os.path.join(service.state, "source-workspaces")
                    self.preview(name, body)
                    self.acceptance(name, body)

                    def begun():
                        pids = engine_pids(root)
                        return len(pids) == 2 and all(os.path.exists(f"/proc/{pid}/cwd/begun") for pid in pids)
                    wait_for(begun, what="both runs' projects to begin")
                    engines = engine_pids(root)
                    service.proc.kill()
                    service.proc.wait()
                    killed = time.monotonic()
                    try:
                        # A few seconds on a quiet machine; the bound leaves room for a loaded one.
                        wait_for(lambda: not [pid for pid in engines if alive(pid)], timeout=15,
                                 what="the engines to end with the service")
                        print(f"{name}: engines gone {time.monotonic() - killed:.2f} s after the kill")
                    finally:
                        for pid in engines:
                            if alive(pid):
                                os.kill(pid, 9)


def alive(pid):
    """True while `pid` runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
