"""The device's file service: the framed file-transfer protocol a flashed
project runs on its resource port, so the host can write resource files into
the device's volumes (SD card, external flash).

Wire format, all integers little-endian. On the line a frame is 0xA5, the
frame with every 0xA5 sent as A6 01 and every 0xA6 as A6 02, then 0xA5; a
closing 0xA5 also opens the next frame. The frame itself:

    12 zero bytes | u32 payload length + 5 | u32 20 | 4 zero bytes
    | u8 kind 1 | u8 command | u8 status | u16 sequence | payload
    | u16 CRC-16/ARC of everything before it

Requests carry status 0; a reply echoes kind, command and sequence and sets
status bit 0 when the command failed (its payload is then one error code).
Commands (request payload -> reply payload):

    0  hello         nonce(4) chunk(2)      -> nonce(4) chunk(2) version(1) flags(1)
    11 authenticate  0x40 + 64 hex HMAC-SHA256(credential, nonce) -> 01 granted / 00
    12 list mounts   -                      -> u16 L, L bytes of (u8 n, path, u8 m, type)
    10 stat          path                   -> 01 present / empty
    6  make dir      path                   -> empty
    1  open          01 path                -> handle(1)
    3  write         handle(1) offset(4) data -> handle(1) offset(4)
    2  close         handle(1)              -> u32 file size
    8  delete        path                   -> empty
    64 text          words joined by 00     -> text

Text commands: "studio-storage-v1" (echoed), "space" path (u64 total, u64
used), "studio-storage-flash-root" ("studio_assets" on a device whose flash
volume only takes resources under /studio_assets), "check" path sha256-hex
("match", "different", "pending", "unreadable"), "commit" staged final
("committed"), "studio-storage-reboot" ("rebooting", then the device
restarts).

Everything but hello and authenticate needs the session to be authenticated
with the transfer credential: the device's `storage.key`, else the first 64
hexadecimal digits in `studio_storage_key.lua` of the flashed scripts. Without
a credential the service is not running and the port stays silent, as it does
while the device is starting or in BOOT.

Files live under devices/<name>/storage/<volume>/; a device path's first
component is the volume ("/sd/img/a.png"), and on a flash-root device
"/studio_assets/..." lives on the little_flash volume. Files opened for
writing under a staged name (".studio-*.part") and not committed are deleted
when the session ends (the port is unplugged or the device restarts), as the
device's file service discards unfinished transfers.

Timing: the pseudo-terminal moves bytes instantly, so the service paces the
line itself. Received bytes are taken to arrive at the port's line speed
(10 bits a byte, from its termios2 speed) and a reply is delivered when its
last byte would have arrived at the host, so a transfer takes as long as it
would on a wire at that speed.

Retransmissions: a request identical to the previous one (same command,
sequence and payload) is answered with the previous reply again and not
carried out twice.

Failure switches: see `control` and tools/lab/README.md.
"""

import collections
import hashlib
import hmac
import os
import re
import shutil
import struct
import sys
import time

from .base import Protocol, arm_fault, take_fault

DELIMITER = 0xA5
ESCAPE = 0xA6
BITS_PER_BYTE = 10           # start bit, 8 data bits, stop bit
MAX_FRAME = 4096             # a longer frame overruns the device's buffer and is dropped
MAX_PATH = 127
MAX_HANDLES = 8
LOG_LIMIT = 200
SPIN_BELOW = 0.002           # replies due sooner than this are waited for inline
DEFAULT_CAPACITY = 256 << 20  # bytes of a volume without a `capacity` entry

HELLO, OPEN, CLOSE, WRITE, MKDIR, DELETE, STAT, AUTH, MOUNTS, TEXT = 0, 1, 2, 3, 6, 8, 10, 11, 12, 64
KEY_FILE = "studio_storage_key.lua"
KEY = re.compile(rb"[0-9a-fA-F]{64}")
STAGED = re.compile(r"^\.studio-[0-9a-f]{16}\.part$")

# errno values the service answers with
ENOENT, EBADF, EACCES, EBUSY, EEXIST, EISDIR, EINVAL, EMFILE, ENOSPC, ENAMETOOLONG = 2, 9, 13, 16, 17, 21, 22, 24, 28, 36

FAULT_KEYS = {"command", "text", "skip", "times", "drop", "corrupt", "stale", "error", "delayMs",
              "noise", "noiseHex", "unplug", "reply", "replyHex"}


def _crc_table():
    table = []
    for i in range(256):
        crc = i
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        table.append(crc)
    return table


CRC_TABLE = _crc_table()


def _crc_table16(table):
    """Two bytes at a time: the register is 16 bits wide, so after XORing a
    little-endian word into it the next value depends on that value alone."""
    out = []
    for x in range(65536):
        crc = (x >> 8) ^ table[x & 0xFF]
        out.append((crc >> 8) ^ table[crc & 0xFF])
    return out


_crc_table16_cache = []  # built on first use: it costs a tenth of a second


def crc16(data):
    # Pure Python is the device's bottleneck at high line speeds, so whole
    # little-endian words go through the two-byte table.
    crc = 0
    even = len(data) & ~1 if sys.byteorder == "little" else 0
    if even:
        if not _crc_table16_cache:
            _crc_table16_cache.append(_crc_table16(CRC_TABLE))
        table = _crc_table16_cache[0]
        for word in memoryview(bytes(data[:even])).cast("H"):
            crc = table[crc ^ word]
    for byte in data[even:]:
        crc = (crc >> 8) ^ CRC_TABLE[(crc ^ byte) & 0xFF]
    return crc


def build(command, status, sequence, payload):
    body = (bytes(12) + struct.pack("<III", len(payload) + 5, 20, 0)
            + struct.pack("<BBBH", 1, command, status, sequence) + payload)
    return body + struct.pack("<H", crc16(body))


def wrap(body):
    return b"\xa5" + body.replace(b"\xa6", b"\xa6\x02").replace(b"\xa5", b"\xa6\x01") + b"\xa5"


def unescape(raw):
    """The frame's bytes, None for a bad escape."""
    parts = raw.split(b"\xa6")
    out = [parts[0]]
    for part in parts[1:]:
        if part[:1] == b"\x01":
            out.append(b"\xa5" + part[1:])
        elif part[:1] == b"\x02":
            out.append(b"\xa6" + part[1:])
        else:
            return None
    return b"".join(out)


def parse(body):
    """(command, status, sequence, payload) of a well-formed frame, else None."""
    if len(body) < 31:
        return None
    length, magic = struct.unpack_from("<II", body, 12)
    kind, command, status, sequence = struct.unpack_from("<BBBH", body, 24)
    if magic != 20 or kind != 1 or length != len(body) - 26:
        return None
    if struct.unpack_from("<H", body, len(body) - 2)[0] != crc16(body[:-2]):
        return None
    return command, status, sequence, body[29:-2]


class Failed(Exception):
    """A command the device refuses, with its error code."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code


class Storage(Protocol):
    def __init__(self, device, port):
        super().__init__(device, port)
        self.root = os.path.join(device.root, "storage")
        self.frame = None          # bytes of the open frame, None outside frames
        self.rx_free = 0.0         # when the modelled receive line is idle again
        self.tx_free = 0.0         # when the modelled transmit line is idle again
        self.outbox = collections.deque()  # (due, action, data) in due order
        self.timer = None
        self.faults = []           # armed faults, see control()
        self.log = collections.deque(maxlen=LOG_LIMIT)
        self.delay_override = None
        self.pending = {}          # (path, digest) -> "pending" answers given
        self.handles = {}          # handle -> {"path", "local", "volume", "file"}
        self.unfinished = set()    # staged files opened and neither committed nor deleted
        self.used = {}             # volume -> bytes its files hold, while known
        self._new_session()

    # ------------------------------------------------------------ hooks

    def on_bytes(self, data):
        now = time.monotonic()
        byte_time = self._byte_time()
        start = max(now, self.rx_free)
        self.rx_free = start + len(data) * byte_time
        pos = 0
        while pos < len(data):
            end = data.find(b"\xa5", pos)
            if end < 0:
                if self.frame is not None:
                    self.frame += data[pos:]
                    if len(self.frame) > MAX_FRAME:
                        self.frame = None
                break
            if self.frame is not None:
                self.frame += data[pos:end]
                if len(self.frame) <= MAX_FRAME:
                    self._frame(bytes(self.frame), start + (end + 1) * byte_time)
            self.frame = bytearray()
            pos = end + 1
        self._pump()

    def on_booted(self):
        self._new_session()

    def on_reset(self, unplugged):
        self._drop_outbox()
        self.frame = None
        self._discard_unfinished()
        self._new_session()

    # ------------------------------------------------------------ control

    def control(self, request):
        """Op "storage": `faults` (a list, armed in addition to those still
        armed), `clear` (true: disarm every fault and empty the request log),
        `delayMs` (answer delay from now on; null: back to the description's).
        Replies with the service's state."""
        if request.get("clear"):
            self.faults = []
            self.log.clear()
        if "delayMs" in request:
            value = request["delayMs"]
            if value is not None and (not isinstance(value, int) or isinstance(value, bool) or value < 0):
                return {"ok": False, "error": "delayMs must be a non-negative integer or null"}
            self.delay_override = value
        for fault in request.get("faults", []):
            problem = _fault_problem(fault)
            if problem:
                return {"ok": False, "error": problem}
            self.faults.append(arm_fault(fault))
        return {"ok": True, "root": self.root, "authenticated": self.authenticated,
                "open": {str(h): f["path"] for h, f in self.handles.items()},
                "faults": self.faults, "requests": list(self.log)}

    # ------------------------------------------------------------ frames

    def _frame(self, raw, arrived):
        body = unescape(raw)
        parsed = parse(body) if body is not None else None
        if parsed is None:
            if raw:
                self.device.count("storageBadFrames")
            return
        command, status, sequence, payload = parsed
        if status != 0 or not self._running():
            return
        self.device.count("storageRequests")
        self.log.append(_describe(command, sequence, payload))
        fault = self._fault(command, payload)
        if fault and fault.get("drop") == "request":
            return
        if body == self.last_request:
            self.device.count("storageDuplicates")
            reply = self.last_reply
        else:
            if fault and "error" in fault:
                reply = build(command, 1, sequence, bytes([fault["error"] & 0xFF]))
            elif fault and ("reply" in fault or "replyHex" in fault):
                text = fault.get("reply")
                reply = build(command, 0, sequence,
                              text.encode("utf-8") if text is not None else bytes.fromhex(fault["replyHex"]))
            else:
                reply = self._carry_out(command, sequence, payload)
            self.last_request, self.last_reply = body, reply
        after = self._after
        self._after = None
        self._reply(command, sequence, reply, arrived, fault)
        if after:
            self._queue(self.outbox[-1][0] if self.outbox else arrived, "call", after)

    def _reply(self, command, sequence, reply, arrived, fault):
        delay = self.delay_override if self.delay_override is not None else self.config()["delayMs"]
        due = arrived + delay / 1000.0
        if fault:
            due += fault.get("delayMs", 0) / 1000.0
            if fault.get("unplug"):
                self._queue(due, "unplug", None)
                return
            if fault.get("noise"):
                due = self._transmit(due, fault["noise"].encode("utf-8"))
            if fault.get("noiseHex"):
                due = self._transmit(due, bytes.fromhex(fault["noiseHex"]))
            if fault.get("stale"):
                due = self._transmit(due, wrap(_resequence(reply, (sequence - 1) & 0xFFFF)))
            if fault.get("drop") in (True, "reply"):
                return
            if fault.get("corrupt"):
                reply = reply[:-2] + bytes([reply[-2] ^ 0xFF]) + reply[-1:]
        self._transmit(due, wrap(reply))

    def _fault(self, command, payload):
        """The armed fault that takes this request, if any (retransmissions
        count against a fault's `skip` too)."""
        def matches(fault):
            if "command" in fault and fault["command"] != command:
                return False
            return "text" not in fault or (
                command == TEXT and payload.split(b"\0")[0].decode("utf-8", "replace") == fault["text"])

        chosen = take_fault(self.faults, matches)
        if chosen is not None:
            self.device.count("storageFaults")
        return chosen

    # ------------------------------------------------------------ commands

    def _carry_out(self, command, sequence, payload):
        try:
            if command not in (HELLO, AUTH) and not self.authenticated:
                self.device.count("storageUnauthorized")
                raise Failed(EACCES)
            handler = {HELLO: self._hello, AUTH: self._authenticate, MOUNTS: self._mounts, STAT: self._stat,
                       MKDIR: self._mkdir, OPEN: self._open, WRITE: self._write, CLOSE: self._close,
                       DELETE: self._delete, TEXT: self._text}.get(command)
            if handler is None:
                raise Failed(EINVAL)
            return build(command, 0, sequence, handler(payload))
        except Failed as e:
            return build(command, 1, sequence, bytes([e.code]))
        except OSError as e:
            return build(command, 1, sequence, bytes([(e.errno or EINVAL) & 0xFF]))

    def _hello(self, payload):
        if len(payload) < 6:
            raise Failed(EINVAL)
        config = self.config()
        self.device.count("storageHellos")
        self.nonce = payload[:4]
        self.authenticated = not config["auth"]
        wanted = struct.unpack_from("<H", payload, 4)[0]
        return self.nonce + struct.pack("<HBB", min(wanted, config["chunk"]), config["version"],
                                        1 if config["auth"] else 0)

    def _authenticate(self, payload):
        key = self._credential()
        expected = hmac.new(key, self.nonce, hashlib.sha256).hexdigest().encode() if key and self.nonce else None
        if expected is not None and payload[:1] == b"\x40" and hmac.compare_digest(payload[1:], expected):
            self.authenticated = True
            return b"\x01"
        self.device.count("storageAuthFailures")
        return b"\x00"

    def _mounts(self, payload):
        entries = b""
        for path in self.config()["mounts"]:
            name = path.encode("utf-8")
            kind = b"lfs" if path.strip("/") == "little_flash" else b"fat"
            entries += bytes([len(name)]) + name + bytes([len(kind)]) + kind
        return struct.pack("<H", len(entries)) + entries

    def _stat(self, payload):
        if len(payload) > MAX_PATH:
            raise Failed(ENAMETOOLONG)
        local, _ = self._local(payload)
        return b"\x01" if os.path.exists(local) else b""

    def _mkdir(self, payload):
        local, _ = self._local(payload)
        if os.path.isdir(local):
            return b""
        if os.path.exists(local):
            raise Failed(EEXIST)
        os.mkdir(local)
        return b""

    def _open(self, payload):
        if payload[:1] != b"\x01":
            raise Failed(EINVAL)
        local, volume = self._local(payload[1:])
        if not os.path.isdir(os.path.dirname(local)):
            raise Failed(ENOENT)
        if os.path.isdir(local):
            raise Failed(EISDIR)
        if len(self.handles) >= MAX_HANDLES:
            raise Failed(EMFILE)
        handle = next(h for h in range(1, 256) if h not in self.handles)
        self.used.pop(volume, None)  # truncating may free space
        file = open(local, "wb")
        self.handles[handle] = {"path": payload[1:].decode("utf-8"), "local": local, "volume": volume, "file": file}
        if STAGED.match(os.path.basename(local)):
            self.unfinished.add(local)
        self.device.count("storageOpens")
        return bytes([handle])

    def _write(self, payload):
        if len(payload) < 5:
            raise Failed(EINVAL)
        handle, offset = struct.unpack_from("<BI", payload)
        entry = self.handles.get(handle)
        if entry is None:
            raise Failed(EBADF)
        data = payload[5:]
        file = entry["file"]
        size = os.fstat(file.fileno()).st_size
        growth = max(0, offset + len(data) - size)
        if growth and self._used(entry["volume"]) + growth > self._capacity(entry["volume"]):
            raise Failed(ENOSPC)
        file.seek(offset)
        file.write(data)
        file.flush()
        if entry["volume"] in self.used:
            self.used[entry["volume"]] += growth
        self.device.count("storageWrites")
        self.device.count("storageWriteBytes", len(data))
        return payload[:5]

    def _close(self, payload):
        entry = self.handles.pop(payload[0], None) if payload else None
        if entry is None:
            raise Failed(EBADF)
        entry["file"].close()
        return struct.pack("<I", os.path.getsize(entry["local"]) & 0xFFFFFFFF)

    def _delete(self, payload):
        local, _ = self._local(payload)
        if os.path.isdir(local):
            raise Failed(EISDIR)
        if not os.path.exists(local):
            raise Failed(ENOENT)
        self._release(local)
        os.remove(local)
        self.used.clear()
        self.unfinished.discard(local)
        self.device.count("storageDeletes")
        return b""

    def _text(self, payload):
        words = payload.split(b"\0")
        verb = words[0]
        if verb == b"studio-storage-v1" and len(words) == 1:
            return verb
        if verb == b"space" and len(words) == 2:
            _, volume = self._local(words[1])
            return struct.pack("<QQ", self._capacity(volume), self._used(volume))
        if verb == b"studio-storage-flash-root" and len(words) == 1 and self.config()["flashRoot"]:
            return b"studio_assets"
        if verb == b"check" and len(words) == 3:
            return self._check(words[1], words[2].decode("ascii", "replace"))
        if verb == b"commit" and len(words) == 3:
            return self._commit(words[1], words[2])
        if verb == b"studio-storage-reboot" and len(words) == 1:
            self.device.count("storageReboots")
            self._after = self.device.restart
            return b"rebooting"
        raise Failed(EINVAL)

    def _check(self, path, digest):
        local, _ = self._local(path)
        key = (local, digest)
        if self.pending.get(key, 0) < self.config()["pending"]:
            self.pending[key] = self.pending.get(key, 0) + 1
            return b"pending"
        self.pending.pop(key, None)
        if not os.path.isfile(local) or any(h["local"] == local for h in self.handles.values()):
            return b"unreadable"
        sha = hashlib.sha256()
        with open(local, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                sha.update(block)
        return b"match" if sha.hexdigest() == digest else b"different"

    def _commit(self, staged, final):
        source, _ = self._local(staged)
        target, _ = self._local(final)
        if not os.path.isfile(source):
            raise Failed(ENOENT)
        if any(h["local"] == source for h in self.handles.values()):
            raise Failed(EBUSY)
        if not os.path.isdir(os.path.dirname(target)) or os.path.isdir(target):
            raise Failed(ENOENT)
        os.replace(source, target)
        self.used.clear()
        self.unfinished.discard(source)
        self.device.count("storageCommits")
        return b"committed"

    # ------------------------------------------------------------ file system

    def config(self):
        return self.device.config["storage"]

    def volumes(self):
        config = self.config()
        names = {path.strip("/") for path in config["mounts"] if path.strip("/") and "/" not in path.strip("/")}
        if config["flashRoot"]:
            names.add("little_flash")
        return names

    def _local(self, raw):
        """(local path, volume) of a device path; refuses what is no path on
        a mounted volume."""
        try:
            path = raw.decode("utf-8")
        except UnicodeDecodeError:
            raise Failed(EINVAL)
        if len(raw) > MAX_PATH or not path.startswith("/"):
            raise Failed(EINVAL)
        parts = path[1:].split("/")
        if any(part in ("", ".", "..") or "\0" in part for part in parts):
            raise Failed(EINVAL)
        volume = parts[0]
        if volume == "studio_assets" and self.config()["flashRoot"]:
            volume, parts = "little_flash", ["little_flash"] + parts
        if volume not in self.volumes():
            raise Failed(ENOENT)
        base = os.path.join(self.root, volume)
        os.makedirs(base, exist_ok=True)
        return os.path.join(self.root, *parts), volume

    def _capacity(self, volume):
        return self.config()["capacity"].get(volume, DEFAULT_CAPACITY)

    def _used(self, volume):
        if volume in self.used:
            return self.used[volume]
        total = 0
        for top, _, names in os.walk(os.path.join(self.root, volume)):
            for name in names:
                try:
                    total += os.path.getsize(os.path.join(top, name))
                except OSError:
                    pass
        self.used[volume] = total
        return total

    def _credential(self):
        key = self.config()["key"]
        if key is not None:
            return key.encode("utf-8")
        if self.file_key is None:
            try:
                with open(os.path.join(self.device.root, "luadb", KEY_FILE), "rb") as f:
                    found = KEY.search(f.read())
            except OSError:
                found = None
            self.file_key = found.group(0) if found else b""
        return self.file_key or None

    def _running(self):
        """The project's file service runs once the device has started its
        firmware and knows a credential."""
        return self.device.booted and self.device.state == "run" and self._credential() is not None

    def _release(self, local):
        for handle, entry in list(self.handles.items()):
            if entry["local"] == local:
                entry["file"].close()
                del self.handles[handle]

    def _discard_unfinished(self):
        for entry in self.handles.values():
            entry["file"].close()
        self.handles = {}
        for local in self.unfinished:
            try:
                os.remove(local)
                self.device.count("storageDiscarded")
            except OSError:
                pass
        self.unfinished = set()
        self.used.clear()

    def _new_session(self):
        self.nonce = None
        self.authenticated = False
        self.last_request = self.last_reply = None
        self.file_key = None       # the flashed credential, read once per session
        self._after = None

    # ------------------------------------------------------------ the line

    def _byte_time(self):
        speed = self.port.speed()
        return BITS_PER_BYTE / speed if speed else 0.0

    def _transmit(self, not_before, wire):
        """Queues `wire` for the host, delivered when its last byte would
        have arrived; returns that time."""
        start = max(not_before, self.tx_free, time.monotonic())
        self.tx_free = start + len(wire) * self._byte_time()
        self._queue(self.tx_free, "write", wire)
        return self.tx_free

    def _queue(self, due, action, data):
        if self.outbox and due < self.outbox[-1][0]:
            due = self.outbox[-1][0]
        self.outbox.append((due, action, data))

    def _pump(self):
        if self.timer is not None:
            self.device.cancel(self.timer)
            self.timer = None
        while self.outbox:
            due, action, data = self.outbox[0]
            wait = due - time.monotonic()
            if wait > SPIN_BELOW:
                # The loop's timers are only good to a millisecond: wake a
                # little early and wait out the rest here.
                self.timer = self.device.call_later(wait - SPIN_BELOW, self._wake)
                return
            if wait > 0:
                time.sleep(wait)
            self.outbox.popleft()
            if action == "write":
                self.port.write(data)
            elif action == "unplug":
                self.device.count("storageUnplugs")
                self._drop_outbox()
                self.device.pulled.add(self.port.name)
                self.device.sync_ports()
                return
            elif action == "call":
                data()
                return

    def _wake(self):
        self.timer = None
        self._pump()

    def _drop_outbox(self):
        self.outbox.clear()
        if self.timer is not None:
            self.device.cancel(self.timer)
            self.timer = None
        self.rx_free = self.tx_free = 0.0


def _resequence(reply, sequence):
    body = reply[:27] + struct.pack("<H", sequence) + reply[29:-2]
    return body + struct.pack("<H", crc16(body))


def _describe(command, sequence, payload):
    entry = {"command": command, "sequence": sequence, "size": len(payload)}
    if command == TEXT:
        entry["text"] = [w.decode("utf-8", "replace") for w in payload.split(b"\0")[:2]]
    elif command in (STAT, MKDIR, DELETE):
        entry["path"] = payload.decode("utf-8", "replace")
    elif command == OPEN:
        entry["path"] = payload[1:].decode("utf-8", "replace")
    elif command == WRITE and len(payload) >= 5:
        entry["handle"], entry["offset"] = struct.unpack_from("<BI", payload)
    return entry


def _fault_problem(fault):
    if not isinstance(fault, dict):
        return "a fault must be a JSON object"
    unknown = sorted(set(fault) - FAULT_KEYS)
    if unknown:
        return "fault: unknown key(s) %s" % ", ".join(unknown)
    for key in ("command", "skip", "times", "error", "delayMs"):
        if key in fault and (not isinstance(fault[key], int) or isinstance(fault[key], bool) or fault[key] < 0):
            return "fault.%s must be a non-negative integer" % key
    if "drop" in fault and fault["drop"] not in (True, "reply", "request"):
        return 'fault.drop must be true, "reply" or "request"'
    for key in ("text", "noise", "noiseHex", "reply", "replyHex"):
        if key in fault and not isinstance(fault[key], str):
            return "fault.%s must be text" % key
    for key in ("noiseHex", "replyHex"):
        try:
            bytes.fromhex(fault.get(key, ""))
        except ValueError:
            return "fault.%s must be hexadecimal" % key
    return None
