"""The command line: what the parser accepts, refuses and prints."""

import os
import unittest

from harness import run_binary, temp_dir


class CommandLine(unittest.TestCase):
    def test_help_and_version_exit_zero_on_stdout(self):
        status, out, err = run_binary(["--version"])
        self.assertEqual((status, out.strip(), err), (0, "quelor-studio 2026120701", ""))
        status, out, err = run_binary(["-V"])
        self.assertEqual((status, out.strip()), (0, "quelor-studio 2026120701"))
        status, out, _ = run_binary(["--help"])
        self.assertEqual(status, 0)
        for text in ("Quelor Studio local workspace", "--port", "<STATE_DIR>", "18765", "18768",
                     "115200", "--wdx-flash-port", "--no-browser", "--mcp"):
            self.assertIn(text, out)

    def test_usage_errors_exit_two_before_anything_starts(self):
        home = temp_dir(self, "qs-cli-")
        env = dict(os.environ, HOME=home)
        cases = [
            ["--port", "70000"],
            ["--port", "abc"],
            ["--port", "0x10"],
            ["--port", "-1"],
            ["--port", "1.5"],
            ["--port"],
            ["--device-port", "65536"],
            ["--tls-port", ""],
            ["--wdx-baud", "4294967296"],
            ["--port", "1", "--port", "2"],
            ["--unknown"],
            ["--wdx-board", "b"],
            ["--wdx-flash-port", "a", "--wdx-test-port", "b"],
            ["--wdx-test-port", "b"],
            ["--no-browser", "--studio-launch", "quelor-studio://launch"],
            ["positional"],
        ]
        for args in cases:
            with self.subTest(args=args):
                status, out, err = run_binary(args, env=env)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertIn("Usage: quelor-studio [OPTIONS]", err)
        self.assertEqual(os.listdir(home), [], "a refused command line must not create the state directory")


if __name__ == "__main__":
    unittest.main()
