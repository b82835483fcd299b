"""Driven by bench/design_prepare.sh: a lab without devices (for its tool
and installed firmware), the service, one preparation that builds, then
timed cache hits beside the anchor of the same work done by plain tools."""

import http.client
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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAB = os.path.join(ROOT, "tools", "lab", "lab")
TOOL = os.path.join(ROOT, "tools", "lab", "quelor-cli")
MAKER = os.path.join(ROOT, "tests", "fixtures", "design", "make_bundle.py")
ORIGIN = "http://127.0.0.1:19066"
BUNDLE_BYTES = 30 * 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post(port, operation, body, token=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    headers = {"Origin": ORIGIN, "Content-Type": "application/json", "Sec-Fetch-Mode": "cors"}
    if token:
        headers["Authorization"] = "Bearer " + token
    connection.request("POST", "/api/flash/" + operation, body=body, headers=headers)
    reply = connection.getresponse()
    data = reply.read()
    connection.close()
    if reply.status != 200:
        raise SystemExit("%s refused (%d): %s" % (operation, reply.status, data[:300]))
    return json.loads(data)


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def anchor(work, request_path, bundle, hashed):
    def run():
        with open(request_path, "rb") as text, open(os.devnull, "wb") as sink:
            subprocess.run(["base64", "-d"], stdin=text, stdout=sink, check=True)
        subprocess.run(["unzip", "-tq", bundle], stdout=subprocess.DEVNULL, check=True)
        subprocess.run(["sha256sum", *hashed], stdout=subprocess.DEVNULL, check=True)
    return timed(run)


def main():
    binary, rounds = sys.argv[1], int(sys.argv[2])
    work = tempfile.mkdtemp(prefix="qs-bench-design-")
    lab_dir = os.path.join(work, "lab")
    service = None
    try:
        desc = os.path.join(work, "desc.json")
        with open(desc, "w") as f:
            json.dump({"devices": []}, f)
        subprocess.run([LAB, "start", "--desc", desc, "--dir", lab_dir], check=True, stdout=subprocess.DEVNULL)
        bundle = os.path.join(work, "design.zip")
        spec = {"bulk": {"lua": 200, "png": 200, "bytes": 24 * 1024 * 1024}, "size": BUNDLE_BYTES}
        subprocess.run([sys.executable, MAKER, bundle, "--spec", json.dumps(spec)], check=True)
        base64_path = os.path.join(work, "design.b64")
        subprocess.run([sys.executable, MAKER, base64_path, "--spec", json.dumps(spec), "--base64"], check=True)
        with open(base64_path, "rb") as f:
            text = f.read()
        request = b'{"bundle":"' + text + b'","includedModules":null}'

        port, device_port, tls_port = free_port(), free_port(), free_port()
        env = dict(os.environ, HOME=os.path.join(work, "home"), QUELOR_LAB=lab_dir, QUELOR_STUDIO_CLI=TOOL)
        state = os.path.join(work, "state")
        service = subprocess.Popen([binary, "--port", str(port), "--device-port", str(device_port),
                                    "--tls-port", str(tls_port), "--state-dir", state, "--no-browser",
                                    "--resources", os.path.join(lab_dir, "resources")],
                                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", device_port), timeout=0.5).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise SystemExit("the service did not start")
                time.sleep(0.05)
        token = post(device_port, "capabilities", b"{}")["authToken"]
        first = time.perf_counter()
        record = post(device_port, "prepare", request, token)
        build = time.perf_counter() - first

        artifact = os.path.join(state, "flash-artifacts", record["artifactId"])
        staged = [os.path.join(artifact, "staging", name) for name in sorted(os.listdir(os.path.join(artifact, "staging")))]
        image = os.path.join(lab_dir, "resources", "_local", "flash-resources", "Quelor-SoC_V1033_Vyx5303_103.soc")
        hashed = [TOOL, image, image, os.path.join(artifact, "script.bin"), *staged]

        hits, anchors = [], []
        for _ in range(rounds):
            hits.append(timed(lambda: post(device_port, "prepare", request, token)))
            anchors.append(anchor(work, base64_path, bundle, hashed))
        hit, base = statistics.median(hits), statistics.median(anchors)
        print("bundle %.1f MiB, %d files, script.bin %.1f MiB" % (
            os.path.getsize(bundle) / 1048576, record["fileCount"], record["scriptBytes"] / 1048576))
        print("first prepare (builds):  %.3f s" % build)
        print("cache hit (median of %d): %.3f s" % (rounds, hit))
        print("anchor (median of %d):    %.3f s" % (rounds, base))
        print("ratio: %.2f (aim <= 2.0)" % (hit / base))
    finally:
        if service:
            service.send_signal(signal.SIGINT)
            service.wait()
        subprocess.run([LAB, "stop", "--dir", lab_dir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
