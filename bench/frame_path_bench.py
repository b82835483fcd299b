"""Driven by bench/frame_path.sh: the `spinner` fixture redraws its whole
screen at a set rate; a client that behaves like the page's frame loop
asks `preview/frame` with the last sequence over one keep-alive
connection, paced to 60 a second and then without pauses. Reports the
engine's streamed rate beside the frames the client received, and the
bytes streamed, answered and copied in the service per delivered frame."""

import glob
import json
import os
import re
import struct
import sys
import tempfile
import time

from preview_service import Service, fixture_zip, wait_for

WINDOW = 10.0
PACE = 1 / 60
CASES = [(800, 480, 30), (800, 480, 60), (1024, 1024, 30)]
STREAMED = re.compile(rb"\]\[(\d+\.\d+)\] I/engine frames streamed (\d+) bytes (\d+)")


def engine_counts(run_dir):
    """(uptime, frames, bytes) of the engine's latest once-a-second line."""
    latest = None
    for path in glob.glob(os.path.join(run_dir, "logs", "*.log")):
        with open(path, "rb") as f:
            for match in STREAMED.finditer(f.read()):
                latest = match
    if not latest:
        return None
    return float(latest.group(1)), int(latest.group(2)), int(latest.group(3))


def service_counts(pid, count_dir):
    """(read bytes, written bytes) from /proc/<pid>/io and the shim's
    (copied bytes, copies, allocated bytes, allocations). The kernel counts
    read(2) and write(2) there, not the recvmsg and sendmsg of sockets."""
    io = {}
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            key, value = line.split(":")
            io[key] = int(value)
    with open(os.path.join(count_dir, str(pid))) as f:
        shim = [int(v) for v in f.read().split()]
    return [io["rchar"], io["wchar"], *shim]


class Pass:
    """One 10 s window of the client loop."""

    def __init__(self, service, project, run_id, count_dir, paced):
        self.frames = self.answered = 0
        run_dir = service.run_dir()
        time.sleep(1.1)  # let the engine print a fresh line
        engine_before = engine_counts(run_dir)
        before = service_counts(service.proc.pid, count_dir)
        sequence = None
        end = time.monotonic() + WINDOW
        while time.monotonic() < end:
            begin = time.monotonic()
            body = {"id": project, "runId": run_id}
            if sequence is not None:
                body["sequence"] = sequence
            status, data = service.post("preview/frame", body)
            if status == 200:
                sequence = struct.unpack_from("<I", data, 4)[0]
                self.frames += 1
                self.answered += len(data)
            if paced:
                rest = PACE - (time.monotonic() - begin)
                if rest > 0:
                    time.sleep(rest)
        after = service_counts(service.proc.pid, count_dir)
        time.sleep(1.1)
        engine_after = engine_counts(run_dir)
        self.delta = [b - a for a, b in zip(before, after)]
        span = engine_after[0] - engine_before[0]
        self.engine_fps = (engine_after[1] - engine_before[1]) / span
        self.engine_bytes_per_frame = (engine_after[2] - engine_before[2]) / max(1, engine_after[1] - engine_before[1])
        self.client_fps = self.frames / WINDOW

    def report(self, label):
        n = max(1, self.frames)
        read, written, copied, copies, allocated, allocations = self.delta
        print(f"  {label}: engine {self.engine_fps:.1f} fps, client {self.client_fps:.1f} fps, "
              f"ratio {self.client_fps / self.engine_fps:.2f}")
        print(f"    per delivered frame: engine streamed {self.engine_bytes_per_frame:,.0f} B, "
              f"answered over HTTP {self.answered / n:,.0f} B; service read(2)/write(2) {read / n:,.0f} B / "
              f"{written / n:,.0f} B, "
              f"copied {copied / n:,.0f} B in {copies / n:.2f} copies of 4 KiB or more, "
              f"{allocations / n:.2f} allocations of 64 KiB or more ({allocated / n:,.0f} B)")


def main():
    binary, shim = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    count_dir = tempfile.mkdtemp(prefix="qs-bench-copies-")
    switches = os.path.join(count_dir, "engine.json")
    with open(switches, "w") as f:
        json.dump({"maxFps": 60, "frameCounts": True}, f)
    service = Service(binary, env={"COPY_COUNT_DIR": count_dir, "QUELOR_ENGINE_LAB": switches}, preload=shim)
    try:
        for width, height, fps in CASES:
            conf = f"return {{ width = {width}, height = {height}, fps = {fps} }}\n"
            project = service.import_zip(fixture_zip("spinner", {"spinner_conf.lua": conf}))
            run_id = service.ok("start", {"id": project})["runId"]
            wait_for(lambda: service.post("preview/frame", {"id": project, "runId": run_id})[0] == 200,
                     what="the first frame")
            print(f"spinner {width}x{height} at {fps} fps ({19 + width * height * 2:,}-byte records), "
                  f"{WINDOW:.0f} s per pass:")
            Pass(service, project, run_id, count_dir, paced=True).report("paced to 60/s")
            Pass(service, project, run_id, count_dir, paced=False).report("no pauses   ")
            service.stop_run(project)
    finally:
        service.close()
        for path in glob.glob(os.path.join(count_dir, "*")):
            os.remove(path)
        os.rmdir(count_dir)


if __name__ == "__main__":
    main()
