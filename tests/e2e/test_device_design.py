"""The newcomer's walk through designer flashing, tests/e2e/design_flash.sh,
against a service and a lab board of its own: what it prints is what the
device-helper API did."""

import os
import subprocess
import unittest

from harness import BINARY, ROOT, LabTest

SCRIPT = os.path.join(ROOT, "tests", "e2e", "design_flash.sh")


class DesignFlashWalk(LabTest):
    lab_resources = True

    @classmethod
    def lab_description(cls, directory):
        cls.port = "/dev/cu.wchusbserial%s30" % cls.tag
        return {"devices": [{
            "name": "board", "bootDelayMs": 0,
            "ports": [{"name": cls.port[len("/dev/cu."):], "protocols": ["console", "storage"],
                       "entry": {"vid": "1a86", "pid": "55d3", "serial_number": "5A3C011130",
                                 "product": "USB-Enhanced-SERIAL CH343", "interface": "0"}}]}]}

    def test_the_walk_prepares_once_flashes_the_staged_files_and_refuses_an_altered_image(self):
        env = dict(os.environ, QUELOR_LAB=self.lab.dir, QS_BINARY=BINARY)
        proc = subprocess.run([SCRIPT, str(self.service.port), str(self.service.device_port)], env=env,
                              capture_output=True, text=True, timeout=500)
        out = proc.stdout
        self.assertEqual(proc.returncode, 0, out + proc.stderr)
        self.assertIn("available true, profiles vyx6207, a token of 64 hex digits", out)
        self.assertIn("prepare again: the same id; image builds in the tool's call log: 1", out)
        self.assertIn("jobs on %s" % self.port, out)
        self.assertIn("state: written\n", out)
        self.assertRegex(out, r"the tool flashed --bin \S+/flash-artifacts/[0-9a-f]{64}/script\.bin")
        self.assertIn("devices/board/luadb/ holds exactly staging/ (6 files)", out)
        self.assertIn("jobs again: 400 烧录产物已变动，请重新准备工程。", out)
        if "through the MCP client" in out:
            self.assertIn("3. get_flash_job: written", out)


if __name__ == "__main__":
    unittest.main()
