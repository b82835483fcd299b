"""Driven by bench/acceptance_sim.sh: times acceptance simulator stages
through the service, and the same analysis, packing and engine run done
directly, in one run."""

import base64
import io
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
import zipfile

from preview_service import free_port, post

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
PROJECT = os.path.join(ROOT, "tests", "fixtures", "projects", "wdx-screen")
SUITE = os.path.join(ROOT, "tests", "fixtures", "acceptance", "basic.json")
CLI = os.path.join(ROOT, "tools", "lab", "quelor-cli")
# What the preview writes for the tool's analysis (see src/preview/validate.cc).
BUILD_FILE = ('[project]\nname = "studio-review"\nversion = "1.0.0"\nchip = "vyx6207"\n'
              '[build]\nscript_dirs = ["lua"]\n')


def project_files():
    files = {}
    for name in sorted(os.listdir(PROJECT)):
        with open(os.path.join(PROJECT, name), "rb") as f:
            files[name] = f.read()
    return files


def stage(port, data, suite):
    request_id = str(uuid.uuid4())
    start = time.monotonic()
    post(port, "/api/mcp/call", {"operation": "submit_wdx_acceptance",
                "arguments": {"request_id": request_id, "data": data, "name": "wdx-screen.zip",
                              "uart_id": suite["uart_id"], "cases": suite["cases"]}})
    while True:
        report = post(port, "/api/mcp/call", {"operation": "get_wdx_acceptance", "arguments": {"run_id": request_id}})
        if report["state"] == "simulation_passed":
            return time.monotonic() - start
        if report["state"] not in ("queued", "simulating"):
            raise SystemExit("stage ended %s: %s" % (report["state"], report.get("message")))
        time.sleep(0.02)


def direct(engine, env, harness, files, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "lua"))
    os.makedirs(os.path.join(work, "app"))
    start = time.monotonic()
    with open(os.path.join(work, "quelor-project.toml"), "w") as f:
        f.write(BUILD_FILE)
    for name, data in files.items():
        if name.endswith(".lua"):
            with open(os.path.join(work, "lua", name), "wb") as f:
                f.write(data)
        with open(os.path.join(work, "app", name), "wb") as f:
            f.write(harness + data if name == "main.lua" else data)
    subprocess.run([CLI, "project", "analyze", "--dir", work, "--format", "jsonl"], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([engine, "--norun=1", "--dep_strip=0", "--dump_luadb=app.bin", "app/"], cwd=work, check=True,
                   stdout=subprocess.DEVNULL)
    proc = subprocess.Popen([engine, "--headless", "--log-dir=logs", "--agent-ctl=127.0.0.1:%d" % free_port(),
                             "--ldb=app.bin"], cwd=work, stdout=subprocess.PIPE, text=True)
    for line in proc.stdout:
        if "WDX_TEST_TX 4 " in line:
            break
    elapsed = time.monotonic() - start
    proc.kill()
    proc.wait()
    proc.stdout.close()
    return elapsed


def main():
    binary, harness_program, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    engine = os.path.join(os.path.dirname(binary), "pc", "quelor-lua")
    tmp = tempfile.mkdtemp(prefix="qs-bench-acceptance-")
    lab = os.path.join(tmp, "lab")
    os.makedirs(lab)
    with open(os.path.join(lab, "lab.json"), "w") as f:
        f.write("{}")
    env = dict(os.environ, QUELOR_STUDIO_CLI=CLI, QUELOR_LAB=lab, HOME=tmp)
    with open(SUITE) as f:
        suite = json.load(f)
    harness = subprocess.run([harness_program, SUITE], check=True, stdout=subprocess.PIPE).stdout
    files = project_files()
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w") as z:
        for name, data in files.items():
            z.writestr(name, data)
    data = base64.b64encode(archive.getvalue()).decode()

    port = free_port()
    service = subprocess.Popen([binary, "--port", str(port), "--device-port", str(free_port()),
                                "--tls-port", str(free_port()), "--state-dir", os.path.join(tmp, "state")],
                               env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise SystemExit("service did not start")
                time.sleep(0.05)
        stages, directs = [], []
        for _ in range(rounds):
            stages.append(stage(port, data, suite))
            directs.append(direct(engine, env, harness, files, os.path.join(tmp, "direct")))
    finally:
        service.send_signal(signal.SIGINT)
        service.wait(timeout=60)
        shutil.rmtree(tmp, ignore_errors=True)
    s, d = statistics.median(stages), statistics.median(directs)
    print("stage  (submit to simulation_passed): median %.3f s  %s" % (s, " ".join("%.3f" % t for t in stages)))
    print("direct (analysis, packing, engine):   median %.3f s  %s" % (d, " ".join("%.3f" % t for t in directs)))
    print("ratio %.3f (aim: within 1.15)" % (s / d))


if __name__ == "__main__":
    main()
