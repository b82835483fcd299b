#!/usr/bin/python3
"""The lab's tool for tests that read a lab device through probes.

The tool's log view reads until it is killed, so a probe ends at the
caller's time limit, and whether the device's answer came in before it
depends on how fast the tool started. Here a log view of a lab device ends
as soon as it has printed every line the device's description gives for
that speed and form (the matching probe lines, and the log lines where the
device logs there), and at once, with nothing printed, where that is none.
The caller's limit then only bounds a failure. A view whose command has
switches in the description, and every other call, is the tool's own.
STUDIO_READY lines and periodic lines are not counted: where a test needs
them, a log view stops before them."""

import json
import os
import subprocess
import sys

TOOL = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "lab", "quelor-cli"))
PORT_PREFIX = "/dev/cu."


def option(args, name):
    try:
        return args[args.index(name) + 1]
    except (ValueError, IndexError):
        return None


def expected_lines(args, description):
    """The device lines a log view gets, or None where the tool decides."""
    tool = description.get("tool", {})
    if "*" in tool or "log " + args[1] in tool:
        return None
    form = "binary" if args[1] == "view-binary" else "text"
    baud = option(args, "--baud")
    port = option(args, "--port")
    for device in description.get("devices", []):
        if not any(PORT_PREFIX + str(p.get("name")) == port for p in device.get("ports", [])):
            continue
        matches = lambda entry: str(entry.get("baud")) == baud and entry.get("mode", "binary") == form
        count = 0
        if "--probe" in args:
            count += sum(len(entry.get("lines", [])) for entry in device.get("probe", []) if matches(entry))
        log = device.get("log", {})
        if matches(log):
            count += len(log.get("lines", []))
        return count
    return None


def log_call(lab, args):
    """The call as the tool records it, for a view that need not run."""
    record = json.dumps({"program": TOOL, "args": args}) + "\n"
    fd = os.open(os.path.join(lab, "calls.jsonl"), os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        os.write(fd, record.encode())
    finally:
        os.close(fd)


def main(args):
    lab = os.environ.get("QUELOR_LAB", "")
    expected = None
    if len(args) > 1 and args[0] == "log" and args[1] in ("view", "view-binary") and lab:
        with open(os.path.join(lab, "lab.json"), encoding="utf-8") as f:
            expected = expected_lines(args, json.load(f))
    if expected is None:
        os.execv(TOOL, [TOOL, *args])
    if expected == 0:
        log_call(lab, args)
        return 0
    tool = subprocess.Popen([TOOL, *args], stdout=subprocess.PIPE)
    entries = 0
    try:
        for line in tool.stdout:
            sys.stdout.buffer.write(line)
            sys.stdout.buffer.flush()
            entries += b'"log_entry"' in line
            if entries == expected:
                return 0
    finally:
        tool.kill()
        tool.wait()
    return tool.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
