"""One simulated device: its serial ports on pseudo-terminals, its state
(running or in BOOT, started or still starting, firmware, flashed scripts) and
its control socket. Run as `python3 -m qlab.device --lab DIR --device NAME`,
normally by the `lab` launcher.

Files, under DIR/devices/NAME/:
- ctl.sock: the control socket, one JSON request line in, one JSON reply
  line out (ops below);
- luadb/: the script partition, replaced by every flash.

Control ops: {"op": "get"} (state, ports, counters), {"op": "boot"} (enter
BOOT: ports with present "boot" appear, those with "run" vanish),
{"op": "reboot"}, {"op": "flashed", "mode", "dir", "firmware"} (take dir as
the new script partition, then restart), {"op": "unplug", "port"} and
{"op": "plug", "port"} (a port name, or every port when absent),
{"op": "emit", "port", "lines"} (print lines on a port now), and the op of
a protocol's own name for a protocol that takes control requests (see
qlab/protocols).

The description (DIR/lab.json) is re-read whenever it changes, so a test can
switch a device's log, probe answers or start-up delay while it runs; the set
of ports is fixed at start.

Single-threaded: one event loop over the control socket, the ports' masters
and a timer queue.
"""

import argparse
import heapq
import itertools
import json
import os
import re
import selectors
import shutil
import signal
import socket
import sys
import time

from . import description
from .protocols import PROTOCOLS
from .ptyport import PtyPort

MARKER = re.compile(r"STUDIO_READY\s+([0-9A-Fa-f]{32})\b")
VERSION_IN_BASE = re.compile(r"_V[0-9]+_")


def log(message):
    sys.stdout.write("%s %s\n" % (time.strftime("%H:%M:%S"), message))
    sys.stdout.flush()


class Device:
    def __init__(self, lab_dir, name):
        self.lab_dir = lab_dir
        self.name = name
        self.root = os.path.join(lab_dir, "devices", name)
        self.desc_path = os.path.join(lab_dir, "lab.json")
        self.desc_stamp = None
        self.config = None
        self.described_firmware = None
        self.hardware = None
        self.firmware = None
        self.state = "run"        # "run" or "boot"
        self.booted = False       # started and answering since the last restart
        self.pulled = set()       # ports unplugged by the "unplug" op
        self.markers = []         # startup markers found in the flashed scripts
        self.counters = {}
        self.selector = selectors.DefaultSelector()
        self.timers = []          # heap of (when, seq, callback)
        self.cancelled = set()
        self.seq = itertools.count()
        self.boot_timer = None
        os.makedirs(os.path.join(self.root, "luadb"), exist_ok=True)
        self.reload(force=True)
        self.ports = {}
        self.protocols = {}
        for port in self.config["ports"]:
            pty = PtyPort(port["name"], description.PORT_PREFIX + port["name"])
            self.ports[port["name"]] = pty
            names = port.get("protocols", description.DEFAULT_PROTOCOLS)
            self.protocols[port["name"]] = [PROTOCOLS[n](self, pty) for n in names]
        self.markers = self.scan_markers()

    # ------------------------------------------------------------ description

    def reload(self, force=False):
        try:
            st = os.stat(self.desc_path)
        except OSError:
            return
        stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        if not force and stamp == self.desc_stamp:
            return
        try:
            desc = description.load(self.desc_path)
        except description.DescriptionError as e:
            if force:
                raise
            log("description not reloaded: %s" % e)
            return
        self.desc_stamp = stamp
        for device in desc.get("devices", []):
            if device.get("name") == self.name:
                config = description.device_config(device)
                break
        else:
            if force:
                raise description.DescriptionError("no device %r in %s" % (self.name, self.desc_path))
            return
        if self.config is not None:
            config["ports"] = self.config["ports"]  # fixed at start
        self.config = config
        if config["firmware"] != self.described_firmware or config["hardware"] != self.hardware:
            self.described_firmware = dict(config["firmware"])
            self.firmware = dict(config["firmware"])
            self.hardware = config["hardware"]

    # ------------------------------------------------------------ for protocols

    def fill(self, template):
        values = {"hardware": self.hardware, "version": self.firmware.get("version", ""),
                  "number": self.firmware.get("number", ""), "base": self.firmware.get("base", "")}
        for key, value in values.items():
            template = template.replace("{%s}" % key, str(value))
        return template

    def start_lines(self):
        lines = [self.fill(line) for line in self.config["log"]["lines"]]
        return lines + ["STUDIO_READY " + marker for marker in self.markers]

    def count(self, name, n=1):
        self.counters[name] = self.counters.get(name, 0) + n

    def call_later(self, delay, callback):
        entry = (time.monotonic() + delay, next(self.seq), callback)
        heapq.heappush(self.timers, entry)
        return entry[1]

    def cancel(self, handle):
        self.cancelled.add(handle)

    # ------------------------------------------------------------ state

    def present(self, port):
        if port["name"] in self.pulled:
            return False
        mode = port.get("present", "always")
        return mode == "always" or mode == self.state

    def sync_ports(self):
        for port in self.config["ports"]:
            pty = self.ports[port["name"]]
            want = self.present(port)
            if want and not pty.plugged:
                try:
                    pty.plug()
                except OSError as e:
                    log("cannot plug %s: %s" % (pty.link, e))
                    continue
                self.selector.register(pty.master, selectors.EVENT_READ, ("port", port["name"]))
                log("plugged %s -> %s" % (pty.link, pty.pts))
            elif not want and pty.plugged:
                for protocol in self.protocols[port["name"]]:
                    protocol.on_reset(True)
                self.selector.unregister(pty.master)
                pty.unplug()
                log("unplugged %s" % pty.link)

    def restart(self):
        """Power-cycle: back to running firmware, silent for bootDelayMs."""
        self.count("restarts")
        self.state = "run"
        self.booted = False
        for protocols in self.protocols.values():
            for protocol in protocols:
                protocol.on_reset(False)
        self.sync_ports()
        if self.boot_timer is not None:
            self.cancel(self.boot_timer)
        self.boot_timer = self.call_later(self.config["bootDelayMs"] / 1000.0, self.started)

    def started(self):
        self.boot_timer = None
        self.booted = True
        log("started")
        for name, protocols in self.protocols.items():
            if self.ports[name].plugged:
                for protocol in protocols:
                    protocol.on_booted()

    def enter_boot(self):
        self.count("boots")
        self.state = "boot"
        self.booted = False
        if self.boot_timer is not None:
            self.cancel(self.boot_timer)
            self.boot_timer = None
        for protocols in self.protocols.values():
            for protocol in protocols:
                protocol.on_reset(False)
        self.sync_ports()

    def take_scripts(self, incoming):
        """Makes the directory the new script partition, replacing the old."""
        luadb = os.path.join(self.root, "luadb")
        fresh = luadb + ".new"
        old = luadb + ".old"
        for path in (fresh, old):
            shutil.rmtree(path, ignore_errors=True)
        shutil.copytree(incoming, fresh, symlinks=False)
        if os.path.exists(luadb):
            os.rename(luadb, old)
        os.rename(fresh, luadb)
        shutil.rmtree(old, ignore_errors=True)

    def scan_markers(self):
        found = []
        for top, dirs, names in os.walk(os.path.join(self.root, "luadb")):
            dirs.sort()
            for name in sorted(names):
                if not name.lower().endswith(".lua"):
                    continue
                try:
                    with open(os.path.join(top, name), "rb") as f:
                        text = f.read().decode("utf-8", "replace")
                except OSError:
                    continue
                for marker in MARKER.findall(text):
                    if marker not in found:
                        found.append(marker)
        return found

    # ------------------------------------------------------------ control

    def handle(self, request):
        op = request.get("op")
        if op == "get":
            return self.status()
        if op == "boot":
            self.enter_boot()
            return {"ok": True, "state": self.state}
        if op == "reboot":
            self.restart()
            return {"ok": True, "state": self.state}
        if op == "flashed":
            incoming = request.get("dir")
            if not isinstance(incoming, str) or not os.path.isdir(incoming):
                return {"ok": False, "error": "no script directory"}
            self.take_scripts(incoming)
            if request.get("mode") == "run" and isinstance(request.get("firmware"), dict):
                self.update_firmware(request["firmware"])
            self.count("flashes")
            self.markers = self.scan_markers()
            for protocols in self.protocols.values():
                for protocol in protocols:
                    protocol.on_flashed()
            self.restart()
            return {"ok": True, "state": self.state}
        if op in ("unplug", "plug"):
            names = self.port_names(request)
            if names is None:
                return {"ok": False, "error": "unknown port %r" % request.get("port")}
            if op == "unplug":
                self.pulled.update(names)
            else:
                self.pulled.difference_update(names)
            self.sync_ports()
            return {"ok": True}
        if op == "emit":
            names = self.port_names(request)
            lines = request.get("lines")
            if names is None or not isinstance(lines, list):
                return {"ok": False, "error": "emit needs lines and a known port"}
            data = "".join(str(line) + "\n" for line in lines).encode("utf-8")
            taken = sum(self.ports[name].write(data) for name in names)
            return {"ok": True, "written": taken}
        if op in PROTOCOLS and hasattr(PROTOCOLS[op], "control"):
            return self.protocol_control(op, request)
        return {"ok": False, "error": "unknown op %r" % op}

    def protocol_control(self, name, request):
        """A protocol's own control op, handed to the protocol on the named
        port, or on the only port that speaks it."""
        names = self.port_names(request)
        if names is None:
            return {"ok": False, "error": "unknown port %r" % request.get("port")}
        found = [p for n in names for p in self.protocols[n] if isinstance(p, PROTOCOLS[name])]
        if len(found) != 1:
            return {"ok": False, "error": "%d ports speak %s; name one" % (len(found), name)}
        return found[0].control(request)

    def port_names(self, request):
        port = request.get("port")
        if port is None:
            return list(self.ports)
        if isinstance(port, str) and port.startswith(description.PORT_PREFIX):
            port = port[len(description.PORT_PREFIX):]
        return [port] if port in self.ports else None

    def update_firmware(self, firmware):
        version = firmware.get("version")
        if isinstance(version, str) and version:
            self.firmware["version"] = version
            self.firmware["base"] = VERSION_IN_BASE.sub("_" + version + "_", self.firmware.get("base", ""), count=1)
        number = firmware.get("number")
        if isinstance(number, str) and number:
            self.firmware["number"] = number

    def status(self):
        return {
            "ok": True,
            "name": self.name,
            "state": self.state,
            "booted": self.booted,
            "hardware": self.hardware,
            "firmware": self.firmware,
            "markers": self.markers,
            "luadb": os.path.join(self.root, "luadb"),
            "counters": self.counters,
            "ports": {name: {"link": pty.link, "plugged": pty.plugged, "pts": pty.pts,
                             "speed": pty.speed(), "dropped": pty.dropped}
                      for name, pty in self.ports.items()},
        }

    def serve_control(self, listener):
        try:
            conn, _ = listener.accept()
        except BlockingIOError:
            return
        with conn:
            conn.settimeout(2)
            data = b""
            try:
                while b"\n" not in data and len(data) < 1 << 20:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                try:
                    request = json.loads(data.decode("utf-8"))
                    if not isinstance(request, dict):
                        raise ValueError("not an object")
                except ValueError as e:
                    reply = {"ok": False, "error": "bad request: %s" % e}
                else:
                    self.reload()
                    try:
                        reply = self.handle(request)
                    except OSError as e:
                        reply = {"ok": False, "error": str(e)}
                    log("control %s -> %s" % (request.get("op"), "ok" if reply.get("ok") else reply.get("error")))
                conn.sendall((json.dumps(reply, ensure_ascii=False) + "\n").encode("utf-8"))
            except OSError:
                pass

    # ------------------------------------------------------------ loop

    def run(self, listener):
        self.selector.register(listener, selectors.EVENT_READ, ("control", None))
        self.sync_ports()
        self.boot_timer = self.call_later(self.config["bootDelayMs"] / 1000.0, self.started)
        while True:
            timeout = None
            while self.timers and self.timers[0][1] in self.cancelled:
                self.cancelled.discard(heapq.heappop(self.timers)[1])
            if self.timers:
                timeout = max(0.0, self.timers[0][0] - time.monotonic())
            for key, _ in self.selector.select(timeout):
                kind, name = key.data
                if kind == "control":
                    self.serve_control(listener)
                elif self.ports[name].plugged:
                    data = self.ports[name].read()
                    if data:
                        self.reload()
                        for protocol in self.protocols[name]:
                            protocol.on_bytes(data)
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                _, handle, callback = heapq.heappop(self.timers)
                if handle in self.cancelled:
                    self.cancelled.discard(handle)
                    continue
                callback()

    def close(self):
        for pty in self.ports.values():
            pty.unplug()


def main(argv=None):
    parser = argparse.ArgumentParser(description="one simulated device of the lab")
    parser.add_argument("--lab", required=True, help="the lab directory")
    parser.add_argument("--device", required=True, help="the device's name in the description")
    args = parser.parse_args(argv)

    def terminate(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, terminate)
    signal.signal(signal.SIGINT, terminate)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)

    device = Device(args.lab, args.device)
    sock_path = os.path.join(device.root, "ctl.sock")
    if os.path.exists(sock_path):
        os.unlink(sock_path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        listener.bind(sock_path)
        listener.listen(16)
        listener.setblocking(False)
        log("device %s up (pid %d)" % (args.device, os.getpid()))
        device.run(listener)
    finally:
        device.close()
        listener.close()
        try:
            os.unlink(sock_path)
        except OSError:
            pass
        log("device %s down" % args.device)


if __name__ == "__main__":
    main()
