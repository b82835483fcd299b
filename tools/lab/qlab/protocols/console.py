"""The device console: the log and probe lines the log viewer of the tool reads.

Wire format (the lab's own, between the stand-in tool and the device): the
tool writes text lines beginning with "#QLAB "; the device answers with plain
log lines ending in a line feed.

- "#QLAB LOG binary" / "#QLAB LOG text": a log viewer in that form is now
  reading. When the device has started, and the port's line speed and the
  form equal the device's `log` baud and mode, it prints its start-up lines
  (the `log.lines`, then a "STUDIO_READY <marker>" line for every marker in
  the flashed scripts) and then one `log.periodic` line every `log.periodMs`.
  At another speed or in another form it stays silent, as a real device
  does for a reader that cannot decode it.
- "#QLAB PROBE": the device prints the lines of every `probe` entry whose
  baud and mode match the port's speed and the viewer's form.

Periodic lines stop when the port's buffer is full (nobody reads any more),
on the next "#QLAB LOG" and on a restart.
"""

from .base import Protocol

COMMAND_PREFIX = b"#QLAB "
MAX_PENDING = 4096


class Console(Protocol):
    def __init__(self, device, port):
        super().__init__(device, port)
        self.pending = b""
        self.form = None      # "binary" or "text" of the current viewer
        self.timer = None     # the periodic-line timer
        self.periodic_index = 0

    def on_bytes(self, data):
        self.pending = (self.pending + data)[-MAX_PENDING:]
        while b"\n" in self.pending:
            line, self.pending = self.pending.split(b"\n", 1)
            line = line.strip(b"\r")
            if line.startswith(COMMAND_PREFIX):
                self._command(line[len(COMMAND_PREFIX):].decode("utf-8", "replace").split())

    def on_booted(self):
        if self.form:
            self._start_log()

    def on_reset(self, unplugged):
        self._stop_periodic()
        if unplugged:
            self.form = None
            self.pending = b""

    def _command(self, words):
        if len(words) == 2 and words[0] == "LOG" and words[1] in ("binary", "text"):
            self.device.count("logViews")
            self.form = words[1]
            self._stop_periodic()
            if self.device.booted:
                self._start_log()
        elif words == ["PROBE"]:
            self.device.count("probes")
            if self.device.booted:
                for probe in self.device.config["probe"]:
                    if self._matches(probe.get("baud"), probe.get("mode", "binary")):
                        self._send([self.device.fill(line) for line in probe.get("lines", [])])

    def _matches(self, baud, mode):
        return self.form == mode and self.port.speed() == baud

    def _start_log(self):
        log = self.device.config["log"]
        if not self._matches(log["baud"], log["mode"]):
            return
        if not self._send(self.device.start_lines()):
            return
        if log["periodic"] and log["periodMs"]:
            self.periodic_index = 0
            self.timer = self.device.call_later(log["periodMs"] / 1000.0, self._tick)

    def _tick(self):
        self.timer = None
        log = self.device.config["log"]
        if not log["periodic"] or not log["periodMs"] or not self._matches(log["baud"], log["mode"]):
            return
        line = log["periodic"][self.periodic_index % len(log["periodic"])]
        self.periodic_index += 1
        if self._send([self.device.fill(line)]):
            self.timer = self.device.call_later(log["periodMs"] / 1000.0, self._tick)

    def _stop_periodic(self):
        if self.timer is not None:
            self.device.cancel(self.timer)
            self.timer = None

    def _send(self, lines):
        """True when the port took every byte."""
        if not lines:
            return True
        data = "".join(line + "\n" for line in lines).encode("utf-8")
        self.device.count("linesSent", len(lines))
        return self.port.write(data) == len(data)
