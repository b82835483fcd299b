"""Driven by bench/preview_start.sh: the time from `start` to the first
screen through the service, beside the three tool steps a start cannot
avoid run directly on the same files as the run lays them out; then, given
the engine-start harness, the engine's part boxed and unboxed."""

import json
import os
import random
import secrets
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

from preview_service import CLI, Service, free_port, wait_for

LUA_FILES = 200
LUA_BYTES = 2 * 1024 * 1024
RESOURCE_FILES = 8
RESOURCE_BYTES = 8 * 1024 * 1024


def make_project(path):
    """200 Lua files (2 MiB) that main.lua requires, a 320x240 screen, and
    8 MiB of resources for the device's sd card."""
    rng = random.Random(20261216)
    per_module = LUA_BYTES // LUA_FILES
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        requires = "".join(f'local m{i} = require("mod{i}")\n' for i in range(1, LUA_FILES))
        z.writestr("main.lua", 'PROJECT = "bench"\nVERSION = "1.0.0"\nlocal sys = require("sys")\n' + requires +
                   "lcd.init(320, 240)\nsys.taskInit(function() lcd.clear(0x001F) lcd.flush() end)\nsys.run()\n")
        for i in range(1, LUA_FILES):
            rows, size = [f"-- generated module {i}\nlocal M = {{}}\n"], 0
            while size < per_module - 64:
                row = f"M[#M + 1] = {{ {', '.join(str(rng.randrange(1 << 16)) for _ in range(8))} }}\n"
                rows.append(row)
                size += len(row)
            rows.append("return M\n")
            z.writestr(f"mod{i}.lua", "".join(rows))
        for i in range(RESOURCE_FILES):
            z.writestr(f"resources/sd/blob{i}.bin", rng.randbytes(RESOURCE_BYTES // RESOURCE_FILES))


def screenshot_width(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b'{"id":1,"jsonrpc":"2.0","method":"screenshot","params":{}}\n')
            data = b""
            while chunk := s.recv(1 << 20):
                data += chunk
        return json.loads(data).get("result", {}).get("width", 0)
    except (OSError, ValueError):
        return 0


def service_rounds(service, project, rounds, anchor_dir):
    times = []
    for round_ in range(rounds):
        begin = time.perf_counter()
        service.ok("start", {"id": project, "preview": secrets.token_hex(16)})
        status = {}

        def drawn():
            status.update(service.ok("status", {"id": project, "screenshot": True}))
            if status["phase"] not in ("packing", "running"):
                raise SystemExit("the run ended: %s" % status["logs"][-5:])
            return "width" in status["screen"]
        wait_for(drawn, what="the first screen")
        times.append(time.perf_counter() - begin)
        if round_ == 0:
            # The run's own layout, for the anchor.
            shutil.copytree(service.run_dir(), anchor_dir, ignore=shutil.ignore_patterns("logs", "app.bin"))
        service.stop_run(project)
    return times


def direct_rounds(engine, work, lab, rounds):
    env = dict(os.environ, QUELOR_LAB=lab, QUEL_PC_LOG_STDOUT_ONLY="1")
    times = []
    for _ in range(rounds):
        shutil.rmtree(os.path.join(work, "logs"), ignore_errors=True)
        if os.path.exists(os.path.join(work, "app.bin")):
            os.remove(os.path.join(work, "app.bin"))
        begin = time.perf_counter()
        subprocess.run([CLI, "project", "analyze", "--dir", work, "--format", "jsonl"], cwd=work, env=env,
                       stdout=subprocess.DEVNULL, check=True)
        subprocess.run([engine, "--norun=1", "--dep_strip=0", "--dump_luadb=app.bin", "app/"], cwd=work, env=env,
                       stdout=subprocess.DEVNULL, check=True)
        port = free_port()
        proc = subprocess.Popen([engine, "--headless", "--log-dir=logs", f"--agent-ctl=127.0.0.1:{port}",
                                 "--ldb=app.bin"], cwd=work, env=env, stdout=subprocess.DEVNULL)
        try:
            wait_for(lambda: screenshot_width(port) > 0, what="the engine's first screen")
            times.append(time.perf_counter() - begin)
        finally:
            proc.terminate()
            proc.wait(timeout=60)
    return times


def main():
    binary, rounds = os.path.abspath(sys.argv[1]), int(sys.argv[2])  # [harness]
    engine = os.path.join(os.path.dirname(binary), "pc", "quelor-lua")
    tmp = tempfile.mkdtemp(prefix="qs-bench-start-")
    service = Service(binary)
    try:
        package = os.path.join(tmp, "bench.zip")
        make_project(package)
        with open(package, "rb") as f:
            project = service.import_zip(f.read())
        anchor = os.path.join(tmp, "anchor")
        through_service = service_rounds(service, project, rounds, anchor)
        direct = direct_rounds(engine, anchor, service.lab, rounds)
        a, b = statistics.median(through_service), statistics.median(direct)
        print(f"project: {LUA_FILES} Lua files ({LUA_BYTES} bytes), {RESOURCE_BYTES} bytes of resources; "
              f"{rounds} rounds each")
        print("start to first screen through the service: median %.0f ms (%s)"
              % (a * 1000, ", ".join("%.0f" % (t * 1000) for t in through_service)))
        print("analysis + packing + headless to first screen, run directly: median %.0f ms (%s)"
              % (b * 1000, ", ".join("%.0f" % (t * 1000) for t in direct)))
        print("ratio %.2f (aim <= 1.5)" % (a / b))
        if len(sys.argv) > 3:
            # The engine's part of the start in its box and without it.
            subprocess.run([sys.argv[3], engine, anchor, str(rounds)], check=True)
    finally:
        service.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
