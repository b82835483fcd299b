#!/usr/bin/env python3
"""A stand-in for the assistant service, copied into a test bundle as
Contents/MacOS/Quelor-Studio-Service. It reads fake.json beside itself:

  port, tlsPort        where to serve the probe (HTTP; HTTPS with cert/key)
  cert, key            PEM files for the HTTPS listener
  answers              probe answers in turn (the last one repeats):
                       {"status", "body" (text), "allowOrigin" (text or null),
                        "holdUntil" (answer once this file exists)}
  httpsAnswer          the HTTPS listener's answer (default: a good one)
  exitAtOnce           exit with this status right after recording
  holdOnSigint         on SIGINT, wait until this file exists, then exit 0

It records what it was started with into record.json beside itself (argv,
cwd, SigIgn/SigBlk, open descriptors, standard input, process group) and
appends one line per probe to probes.log (https.log for HTTPS). Once it
serves, it creates the file "serving". Prints one line on each stream.
"""

import http.server
import json
import os
import signal
import socketserver
import ssl
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(sys.argv[0]))
CONFIG = json.load(open(os.path.join(HERE, "fake.json")))
GOOD = {"status": 200, "body": json.dumps({"studioSourceWorkspace": True, "version": 2026120701}),
        "allowOrigin": "https://studio.quelor.example"}


def status_field(name):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1], 16)
    return None


def record():
    fds = {}
    listing = os.listdir("/proc/self/fd")
    for fd in listing:
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # the listing's own descriptor, already closed
        fds[fd] = target
    data = {"argv": sys.argv[1:], "cwd": os.getcwd(), "sigIgn": status_field("SigIgn"),
            "sigBlk": status_field("SigBlk"), "fds": fds, "stdin": fds.get("0"),
            "pid": os.getpid(), "pgid": os.getpgid(0), "sid": os.getsid(0)}
    tmp = os.path.join(HERE, "record.json.tmp")
    with open(tmp, "w") as f:
        json.dump(data, f)
    os.rename(tmp, os.path.join(HERE, "record.json"))


probes = 0
probe_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        global probes
        if self.server.tls:
            answer = CONFIG.get("httpsAnswer", GOOD)
            with open(os.path.join(HERE, "https.log"), "a") as f:
                f.write(f"{self.path} {self.headers.get('Origin')}\n")
        else:
            with probe_lock:
                answers = CONFIG.get("answers", [GOOD])
                answer = answers[min(probes, len(answers) - 1)]
                probes += 1
                with open(os.path.join(HERE, "probes.log"), "a") as f:
                    f.write(f"{self.path} {self.headers.get('Origin')}\n")
        hold = answer.get("holdUntil")
        while hold and not os.path.exists(hold):
            time.sleep(0.02)
        body = answer.get("body", "").encode()
        self.send_response(answer.get("status", 200))
        if answer.get("allowOrigin") is not None:
            self.send_header("Access-Control-Allow-Origin", answer["allowOrigin"])
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(port, tls):
    server = Server(("127.0.0.1", port), Handler)
    server.tls = tls
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(CONFIG["cert"], CONFIG["key"])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    record()
    print("fake service started", flush=True)
    print("fake service diagnostics", file=sys.stderr, flush=True)
    if "exitAtOnce" in CONFIG:
        sys.exit(CONFIG["exitAtOnce"])
    interrupted = threading.Event()

    def on_sigint(*_):
        with open(os.path.join(HERE, "sigint.log"), "a") as f:
            f.write("SIGINT\n")
        interrupted.set()

    signal.signal(signal.SIGINT, on_sigint)
    if CONFIG.get("port"):
        serve(CONFIG["port"], False)
    if CONFIG.get("tlsPort") and CONFIG.get("cert"):
        serve(CONFIG["tlsPort"], True)
    open(os.path.join(HERE, "serving"), "w").close()
    while not interrupted.wait(3600):
        pass
    hold = CONFIG.get("holdOnSigint")
    while hold and not os.path.exists(hold):
        time.sleep(0.02)
    print("fake service stopped", flush=True)
    sys.exit(0)


main()
