"""A flash job of the lab's demo project (4 MiB of SD resources) on a lab
device at 6,000,000 baud, beside an anchor from the same run: the stand-in
tool's own flash of the same script files, plus the 3 s pause before the
transfer, plus connect, upload and restart of the same resources through
the direct path (resource_upload_bench). Also the longest delay between a
progress line the tool prints and its text in flash/job.

    flash_job_bench.py <service binary> <resource_upload_bench> [rounds]
"""

import base64
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ["QS_BINARY"] = os.path.abspath(sys.argv[1])
from harness import Service, request  # noqa: E402

LAB = os.path.join(ROOT, "tools", "lab", "lab")
CLI = os.path.join(ROOT, "tools", "lab", "quelor-cli")
DEMO = os.path.join(ROOT, "tools", "lab", "demo-project")
ANCHOR = os.path.abspath(sys.argv[2])
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
SD_BYTES = 4 * 1024 * 1024
BAUD = 6000000
PAUSE = 3.0  # the job's pause between the script and the resources
POLL = 0.05


class Bench:
    def __init__(self, work):
        self.work = work
        self.lab = os.path.join(work, "lab")
        self.port = "/dev/cu.wchusbserialbench%d" % os.getpid()
        description = {
            "devices": [{"name": "bench", "bootDelayMs": 0,
                         "ports": [{"name": self.port[len("/dev/cu."):], "protocols": ["console", "storage"],
                                    "entry": {"vid": "1a86", "pid": "55d3", "serial_number": "B%d" % os.getpid(),
                                              "product": "USB-Enhanced-SERIAL CH343", "interface": "0"}}]}],
            # Progress lines a little apart, for the tool and the job alike.
            "tool": {"flash script": {"progressDelayMs": 200, "progressTimes": "progress.jsonl"}}}
        with open(os.path.join(work, "desc.json"), "w") as f:
            json.dump(description, f)
        subprocess.run([LAB, "start", "--desc", os.path.join(work, "desc.json"), "--dir", self.lab], check=True,
                       capture_output=True)
        self.demo = os.path.join(work, "demo.zip")
        subprocess.run([DEMO, self.demo, "--sd-bytes", str(SD_BYTES)], check=True, capture_output=True)
        self.env = {"QUELOR_LAB": self.lab, "QUELOR_STUDIO_CLI": CLI}

    def stop(self):
        subprocess.run([LAB, "stop", "--dir", self.lab], capture_output=True)

    def clear_device_storage(self):
        storage = os.path.join(self.lab, "devices", "bench", "storage")
        for name in os.listdir(storage) if os.path.isdir(storage) else []:
            shutil.rmtree(os.path.join(storage, name), ignore_errors=True)
        try:
            os.remove(os.path.join(self.lab, "progress.jsonl"))
        except FileNotFoundError:
            pass

    def printed_progress(self):
        with open(os.path.join(self.lab, "progress.jsonl")) as f:
            return [json.loads(line) for line in f]

    def call(self, service, operation, body, content_type="application/json", **headers):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        reply = request(service.port, "POST", "/api/source-workspace/" + operation,
                        {"Origin": "http://127.0.0.1:%d" % service.port, "Content-Type": content_type, **headers},
                        data)
        if reply.status != 200:
            raise RuntimeError("%s: %s" % (operation, reply.body))
        return json.loads(reply.body)

    def job_round(self, service, project, identity):
        """Seconds from the start reply to "written", and the longest delay
        from a printed progress line to its text in the job."""
        self.clear_device_storage()
        body = {"requestId": str(uuid.uuid4()), "id": project, "mode": "script", "confirmedFirmware": True,
                "port": self.port, "portIdentity": identity, "resourceTargets": ["/sd/", "/little_flash/"]}
        job = self.call(service, "flash/start", body)
        started = time.time()
        seen = {}  # log text -> first time seen
        uploading = None  # first time a byte count was seen
        while job["state"] == "running":
            time.sleep(POLL)
            job = self.call(service, "flash/job", {"jobId": job["jobId"]})
            now = time.time()
            for line in job["logs"]:
                seen.setdefault(line, now)
            if uploading is None and "resourceBytesWritten" in job:
                uploading = now
        if job["state"] != "written":
            raise RuntimeError("job ended %s: %s" % (job["state"], job["error"]))
        elapsed = time.time() - started
        lags = [seen["写入 %s%%" % p["percent"]] - p["time"] for p in self.printed_progress()]
        # Where the job's time went, to the poll: up to the first byte count
        # (flash, pause, port and connect), then the upload and restart.
        before = (uploading or started + elapsed) - started
        print("  job: %.2f s to the first byte count, %.2f s upload and restart; %s"
              % (before, elapsed - before, job["logs"][-1] if job["logs"] else ""), flush=True)
        return elapsed, max(lags)

    def anchor_round(self):
        """The same work without the service: tool flash + pause + direct
        connect, upload and restart."""
        self.clear_device_storage()
        staging = os.path.join(self.work, "staging")
        resources = os.path.join(self.work, "resources")
        for d in (staging, resources):
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
        key = "%064x" % random.getrandbits(256)
        with zipfile.ZipFile(self.demo) as archive:
            for name in archive.namelist():
                if name.startswith("resources/"):
                    target = os.path.join(resources, name[len("resources/"):])
                else:
                    target = os.path.join(staging, name)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as f:
                    f.write(archive.read(name))
        with open(os.path.join(staging, "studio_storage_key.lua"), "w") as f:
            f.write('return "%s"\n' % key)
        image = os.path.realpath(os.path.join(self.lab, "resources", "_local", "flash-resources",
                                              "Quelor-SoC_V1033_Vyx5303_103.soc"))
        start = time.time()
        subprocess.run([CLI, "--format", "jsonl", "flash", "script", "--soc", image, "--port", self.port,
                        "--script", staging, "--luac-debug", "0"], env=dict(os.environ, **self.env), check=True,
                       capture_output=True)
        tool = time.time() - start
        out = subprocess.run([ANCHOR, self.port, key, str(BAUD), resources], check=True, capture_output=True,
                             text=True).stdout
        direct = json.loads(out)
        return tool + PAUSE + direct["connect"] + direct["upload"] + direct["restart"], tool, direct


def main():
    if os.geteuid() != 0:
        sys.exit("the lab publishes ports under /dev: run as root")
    work = tempfile.mkdtemp(prefix="qs-flash-bench-")
    bench = Bench(work)
    try:
        with Service("--resources", os.path.join(bench.lab, "resources"), env=bench.env) as service:
            with open(bench.demo, "rb") as f:
                project = bench.call(service, "import", f.read(), "application/zip",
                                     **{"X-Studio-Project-Board": "vyx6207"})["id"]
            identity = next(p for p in bench.call(service, "flash/ports", {})["ports"]
                            if p["port_name"] == bench.port)["identity"]
            jobs, lags, anchors = [], [], []
            for i in range(ROUNDS):
                elapsed, lag = bench.job_round(service, project, identity)
                anchor, tool, direct = bench.anchor_round()
                jobs.append(elapsed)
                lags.append(lag)
                anchors.append(anchor)
                print("round %d: job %.2f s; anchor %.2f s (tool %.2f + pause %.1f + connect %.2f + upload %.2f"
                      " + restart %.2f); ratio %.3f; longest progress delay %.0f ms"
                      % (i + 1, elapsed, anchor, tool, PAUSE, direct["connect"], direct["upload"],
                         direct["restart"], elapsed / anchor, lag * 1000), flush=True)
        job, anchor = statistics.median(jobs), statistics.median(anchors)
        # Each round's job and anchor run back to back; on a shared machine
        # the median of the rounds' ratios moves less than the ratio of the
        # two medians, whose rounds may have met different loads.
        paired = statistics.median(j / a for j, a in zip(jobs, anchors))
        print("median: flash/start reply -> written %.2f s; anchor %.2f s; ratio %.3f, of the rounds %.3f"
              " (aim <= 1.05); longest progress delay %.0f ms (polling every %d ms)"
              % (job, anchor, job / anchor, paired, max(lags) * 1000, POLL * 1000))
    finally:
        bench.stop()
        shutil.rmtree(work, ignore_errors=True)


main()
