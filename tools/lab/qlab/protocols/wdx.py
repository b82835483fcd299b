"""A serial screen speaking WDX v1, or (role "mcu") the host controller in
front of one.

Wire format, both directions:

    AA 55 | VER (01) | LEN (u16 BE, 1 + payload) | CMD | PAYLOAD | CRC (u16 LE)

with CRC16-MODBUS (start 0xFFFF, reflected polynomial 0xA001) over CMD and
PAYLOAD only. Host commands are 0x80-0x9F, screen frames 0xA0-0xBF and
0xF0-0xFF.

Screen role: a dictionary-driven responder. Variables and pages come from a
data dictionary (a `.wdx.json` file: "protocol" "WDX", "version" 1,
"variables" [{"name", "address", "type"}], "pages" [{"name", "index"}]),
plus the system area 0x0000-0x00FF. It answers
- 0x8F with 0xA2 (protocol 1, the firmware text, two zero bytes), and sends
  the same frame by itself `readyDelayMs` after every start;
- 0x80 with 0xF0 success once every entry is checked (an unknown address or
  a write to a read-only one: ERR 03 and nothing written; a type or length
  mismatch: ERR 04; more than 32 entries: ERR 07);
- 0x81 with 0xA1, one entry per address in request order (LEN 0 for an
  address it does not know);
- 0x82, 0x83, 0x84, 0x85, 0x86 with 0xF0 success, or ERR 07 for a page,
  effect, setting or sub-command out of range;
- VER other than 1 with ERR 05, a LEN out of range (or one that forgot the
  CMD byte) with ERR 02, an undefined command with ERR 06; a CRC mismatch is
  silent (ERR 01 with `diagnostic`), screen frames sent to it are dropped.
It keeps at least `gapMs` between the frames it sends and only understands
the line at its own `baud` (at another speed it hears noise and says
nothing).

MCU role: sends the `script` frames after each start and whatever the
control op asks for, and records the frames it receives.

A dictionary found in the flashed scripts (any `*.wdx.json` under the
device's luadb/) takes the place of the description's `dict` at each start,
as a flashed screen project brings its own. A flash also drops a dictionary
the control op loaded, as it replaces a real screen's program.

Control op "wdx" (see tools/lab/README.md) changes the switches, arms faults
on the answers to host commands and answers the state. Faults outlive
restarts and flashes, so a test arms them before the host flashes and
drives the screen. Called from the device's event-loop thread only.
"""

import collections
import json
import os
import struct
import time

from .base import Protocol, arm_fault, take_fault

HEADER = b"\xaa\x55"
MAX_LEN = 1025          # LEN counts CMD: 1 + at most 1024 payload bytes
MAX_ENTRIES = 32
MAX_READ_ADDRESSES = 16
LOG_LIMIT = 200         # frames kept in each of the received / sent logs

# name -> (type code, data length or None for any)
TYPES = {
    "U8": (0x01, 1), "U16": (0x02, 2), "U32": (0x03, 4),
    "I8": (0x04, 1), "I16": (0x05, 2), "I32": (0x06, 4), "F32": (0x07, 4),
    "STR": (0x10, None), "ICON": (0x11, 2), "COLOR": (0x12, 2),
}
LENGTHS = {code: length for code, length in TYPES.values()}

# The system area: address -> (type code, writable)
PAGE, BACKLIGHT, STATUS, TOUCHES, MODEL, FIRMWARE, PROTOCOL = 0x0000, 0x0001, 0x0002, 0x0003, 0x0010, 0x0011, 0x0012
SYSTEM = {
    PAGE: (0x02, True), BACKLIGHT: (0x01, True), STATUS: (0x01, False), TOUCHES: (0x03, False),
    MODEL: (0x10, False), FIRMWARE: (0x10, False), PROTOCOL: (0x10, False),
}

OK, CRC_ERROR, LENGTH_ERROR, NO_ADDRESS, TYPE_MISMATCH, BAD_VERSION, NO_COMMAND, OUT_OF_RANGE = range(8)
ACK = 0xF0
READY = 0xA2
REPORT = 0xA1
FACTORY_RESET_WINDOW = 1.0  # seconds between the two factory-reset frames

FAULT_ACTIONS = ("drop", "delayMs", "badCrc", "replyHex")
FAULT_KEYS = {"command", "skip", "times"} | set(FAULT_ACTIONS)


def _crc_table():
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        table.append(crc)
    return table


CRC_TABLE = _crc_table()


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc = (crc >> 8) ^ CRC_TABLE[(crc ^ byte) & 0xFF]
    return crc


def frame(command, payload=b"", version=1):
    body = bytes([command]) + bytes(payload)
    return HEADER + bytes([version]) + struct.pack(">H", len(body)) + body + struct.pack("<H", crc16(body))


def hex_text(data):
    return " ".join("%02X" % b for b in data)


def from_hex(text):
    return bytes.fromhex("".join(str(text).split()))


class DictionaryError(Exception):
    pass


def load_dictionary(path):
    """{"variables": {address: type code}, "pages": set of indexes}."""
    try:
        with open(path, "rb") as f:
            value = json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError) as e:
        raise DictionaryError("cannot read %s: %s" % (path, e))
    if not isinstance(value, dict) or value.get("protocol") != "WDX" or value.get("version") != 1 \
            or isinstance(value.get("version"), bool):
        raise DictionaryError("%s: not a WDX v1 dictionary" % path)
    variables, pages = {}, set()
    for key, target, low in (("variables", variables, 0x100), ("pages", pages, 1)):
        items = value.get(key)
        if not isinstance(items, list):
            raise DictionaryError("%s: %s must be an array" % (path, key))
        for item in items:
            number = item.get("address" if key == "variables" else "index") if isinstance(item, dict) else None
            if not isinstance(number, int) or isinstance(number, bool) or not low <= number <= 0xFFFF \
                    or number in target:
                raise DictionaryError("%s: bad or repeated %s entry %r" % (path, key, item))
            if key == "variables":
                if item.get("type") not in TYPES:
                    raise DictionaryError("%s: bad type in %r" % (path, item))
                variables[number] = TYPES[item["type"]][0]
            else:
                pages.add(number)
    return {"variables": variables, "pages": pages}


def entries(payload):
    """The (address, type, data) entries of a write or report payload, or
    None when the payload does not split into whole entries."""
    found, rest = [], bytes(payload)
    while rest:
        if len(rest) < 5:
            return None
        address, code, length = struct.unpack(">HBH", rest[:5])
        if len(rest) < 5 + length:
            return None
        found.append((address, code, rest[5:5 + length]))
        rest = rest[5 + length:]
    return found


class Wdx(Protocol):
    def __init__(self, device, port):
        super().__init__(device, port)
        self.rx = bytearray()
        self.outbox = collections.deque()
        self.next_send = 0.0      # monotonic time before which nothing is sent
        self.pump_timer = None
        self.timers = set()       # pending answer and start-up timers
        self.drop = 0             # frames still to swallow instead of sending
        self.bad_crc = 0          # frames still to send with a broken CRC
        self.delay_ms = None      # answer delay set by the control op
        self.faults = []          # armed faults, see control()
        self.dict_override = None
        self.dictionary = {"variables": {}, "pages": set()}
        self.dict_source = None
        self.values = {}
        self.last_factory_reset = None
        self.pending_baud = None
        self.received = collections.deque(maxlen=LOG_LIMIT)
        self.sent = collections.deque(maxlen=LOG_LIMIT)
        self.sent_at = collections.deque(maxlen=LOG_LIMIT)  # monotonic seconds of each sent frame
        self.counters = collections.Counter()
        self._load_dictionary()
        self._reset_values()

    # ------------------------------------------------------------ settings

    @property
    def settings(self):
        return self.device.config["wdx"]

    @property
    def screen(self):
        return self.settings["role"] == "screen"

    def _delay(self):
        return self.settings["delayMs"] if self.delay_ms is None else self.delay_ms

    def _line_ok(self):
        return self.port.speed() == self.settings["baud"]

    # ------------------------------------------------------------ hooks

    def on_bytes(self, data):
        if not self._line_ok():
            self.counters["garbled"] += len(data)
            return
        self.rx += data
        self._scan()

    def on_booted(self):
        self._load_dictionary()
        self._reset_values()
        if self.pending_baud is not None:
            self.settings["baud"] = self.pending_baud
            self.pending_baud = None
        if self.screen:
            if self.settings["readyDelayMs"] is not None:
                self._later(self.settings["readyDelayMs"], lambda: self._send(self._ready()))
        else:
            for item in self.settings["script"]:
                self._send(self._outgoing(item))

    def on_flashed(self):
        self.dict_override = None

    def on_reset(self, unplugged):
        for handle in self.timers:
            self.device.cancel(handle)
        self.timers.clear()
        if self.pump_timer is not None:
            self.device.cancel(self.pump_timer)
            self.pump_timer = None
        self.outbox.clear()
        self.rx.clear()

    def control(self, request):
        """The "wdx" control op: `clear` first, then faults and switches, then
        sends; answers the state. Faults are checked before anything
        changes, so a bad one arms none."""
        faults = request.get("faults", [])
        problem = "faults must be a JSON array" if not isinstance(faults, list) else None
        for fault in faults if problem is None else []:
            problem = problem or _fault_problem(fault)
        if problem:
            return {"ok": False, "error": problem}
        if request.get("clear"):
            self.faults = []
            self.received.clear()
            self.sent.clear()
            self.sent_at.clear()
            self._quiet()
        self.faults.extend(arm_fault(fault) for fault in faults)
        if "delayMs" in request:
            value = request["delayMs"]
            if value is not None and (not isinstance(value, int) or isinstance(value, bool) or value < 0):
                return {"ok": False, "error": "delayMs must be a non-negative integer or null"}
            self.delay_ms = value
        for key, attr in (("drop", "drop"), ("badCrc", "bad_crc")):
            if key in request:
                value = request[key]
                if not isinstance(value, int) or isinstance(value, bool) or value < 0:
                    return {"ok": False, "error": "%s must be a non-negative integer" % key}
                setattr(self, attr, value)
        if "dict" in request:
            try:
                self.dictionary = load_dictionary(request["dict"])
            except DictionaryError as e:
                return {"ok": False, "error": str(e)}
            self.dict_override = self.dict_source = request["dict"]
            self._reset_values()
        try:
            if "noise" in request:
                noise = from_hex(request["noise"])
                self.counters["noiseBytes"] += self.port.write(noise)
            for item in request.get("send", []):
                self._send(self._outgoing(item))
        except (ValueError, TypeError) as e:
            return {"ok": False, "error": "bad frame: %s" % e}
        return self.state()

    def _quiet(self):
        """Nothing of before reaches the port's next user: answers still
        waiting for their delay or gap are dropped, and so are the bytes the
        port holds that its user has not read."""
        self.on_reset(False)
        self.port.discard_unread()

    def state(self):
        variables = {"0x%04X" % address: hex_text(data) for address, data in sorted(self.values.items())}
        return {
            "ok": True,
            "role": self.settings["role"],
            "baud": self.settings["baud"],
            "page": struct.unpack(">H", self.values[PAGE])[0],
            "dict": self.dict_source,
            "variables": variables,
            "received": list(self.received),
            "sent": list(self.sent),
            "sentAt": list(self.sent_at),
            "counters": dict(self.counters),
            "switches": {"drop": self.drop, "badCrc": self.bad_crc, "delayMs": self._delay()},
            "faults": [dict(fault) for fault in self.faults],
        }

    # ------------------------------------------------------------ receiving

    def _scan(self):
        rx = self.rx
        while len(rx) >= 5:
            if rx[0:2] != HEADER:
                del rx[0]
                continue
            length = rx[3] << 8 | rx[4]
            if not 1 <= length <= MAX_LEN:
                self.counters["badLength"] += 1
                self._error(rx[5] if len(rx) > 5 else 0, LENGTH_ERROR)
                del rx[0]
                continue
            total = length + 7
            if len(rx) < total:
                return
            if crc16(rx[5:total - 2]) != rx[total - 2] | rx[total - 1] << 8:
                if self._forgot_command(rx, total):
                    self.counters["badLength"] += 1
                    self._error(rx[5], LENGTH_ERROR)
                    del rx[:total + 1]
                    continue
                self.counters["badCrc"] += 1
                if self.settings["diagnostic"]:
                    self._error(rx[5], CRC_ERROR)
                del rx[0]
                continue
            data = bytes(rx[:total])
            del rx[:total]
            self._frame(data)

    def _forgot_command(self, rx, total):
        """A host that wrote LEN without the CMD byte: the CRC matches one
        byte further on."""
        if not self.screen or len(rx) < total + 1:
            return False
        return crc16(rx[5:total - 1]) == rx[total - 1] | rx[total] << 8

    def _frame(self, data):
        self.received.append(hex_text(data))
        self.counters["framesReceived"] += 1
        if not self.screen:
            return
        version, command, payload = data[2], data[5], data[6:-2]
        if version != 1:
            self._error(command, BAD_VERSION)
            return
        if 0xA0 <= command <= 0xBF or command >= 0xF0:
            self.counters["wrongDirection"] += 1
            return
        handler = {
            0x80: self._write, 0x81: self._read, 0x82: self._page, 0x83: self._setting,
            0x84: self._curve, 0x85: self._resource, 0x86: self._system, 0x8F: self._handshake,
        }.get(command)
        if handler is None:
            self._error(command, NO_COMMAND)
            return
        handler(payload)

    # ------------------------------------------------------------ commands

    def _handshake(self, payload):
        self._answer(0x8F, self._ready())

    def _write(self, payload):
        found = entries(payload)
        if not found:
            self._error(0x80, LENGTH_ERROR)
            return
        if len(found) > MAX_ENTRIES:
            self._error(0x80, OUT_OF_RANGE)
            return
        for address, code, data in found:
            kind = self._type(address)
            if kind is None or (address in SYSTEM and not SYSTEM[address][1]):
                self._error(0x80, NO_ADDRESS)
                return
        for address, code, data in found:
            expected = LENGTHS[self._type(address)]
            if code != self._type(address) or (expected is not None and len(data) != expected):
                self._error(0x80, TYPE_MISMATCH)
                return
        changes = dict((address, data) for address, _, data in found)  # the later entry wins
        if PAGE in changes and struct.unpack(">H", changes[PAGE])[0] not in self.dictionary["pages"]:
            self._error(0x80, OUT_OF_RANGE)
            return
        if BACKLIGHT in changes and changes[BACKLIGHT][0] > 100:
            self._error(0x80, OUT_OF_RANGE)
            return
        self.values.update(changes)
        self._ack(0x80)

    def _read(self, payload):
        if not payload or len(payload) % 2:
            self._error(0x81, LENGTH_ERROR)
            return
        if len(payload) // 2 > MAX_READ_ADDRESSES:
            self._error(0x81, OUT_OF_RANGE)
            return
        out = b""
        for (address,) in struct.iter_unpack(">H", payload):
            code = self._type(address)
            data = self.values.get(address, b"") if code is not None else b""
            out += struct.pack(">HBH", address, code or 0, len(data)) + data
        self._answer(0x81, frame(REPORT, out))

    def _page(self, payload):
        if len(payload) not in (2, 4):
            self._error(0x82, LENGTH_ERROR)
            return
        page = struct.unpack(">H", payload[:2])[0]
        effect = payload[2] if len(payload) == 4 else 0
        if page not in self.dictionary["pages"] or effect not in (0x00, 0x03):
            self._error(0x82, OUT_OF_RANGE)
            return
        self.values[PAGE] = struct.pack(">H", page)
        self._ack(0x82)

    def _setting(self, payload):
        if len(payload) != 2:
            self._error(0x83, LENGTH_ERROR)
            return
        sub, value = payload
        limits = {0x01: 100, 0x02: 100, 0x03: 10, 0x04: 9, 0x05: 1, 0x06: 1}
        if sub not in limits or value > limits[sub]:
            self._error(0x83, OUT_OF_RANGE)
            return
        if sub in (0x01, 0x02):
            self.values[BACKLIGHT] = bytes([value])
        elif sub == 0x04:
            self.pending_baud = (2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600)[value]
        elif sub == 0x06:
            status = self.values[STATUS][0]
            self.values[STATUS] = bytes([status & ~1 if value else status | 1])
        self._ack(0x83)

    def _curve(self, payload):
        if len(payload) < 3:
            self._error(0x84, LENGTH_ERROR)
            return
        if payload[0] > 7 or payload[1] > 3:
            self._error(0x84, OUT_OF_RANGE)
            return
        self._ack(0x84)

    def _resource(self, payload):
        if not payload:
            self._error(0x85, LENGTH_ERROR)
            return
        sub = payload[0]
        if sub == 0x01:
            self._ack(0x85, struct.pack(">H", self.settings["pictures"]))
        elif sub == 0x02 and len(payload) == 3:
            self._ack(0x85)
        elif sub == 0x03:
            self._ack(0x85, struct.pack(">H", 1))
        else:
            self._error(0x85, OUT_OF_RANGE)

    def _system(self, payload):
        if len(payload) != 1 or payload[0] not in (0x01, 0x02, 0x03):
            self._error(0x86, OUT_OF_RANGE)
            return
        sub = payload[0]
        self._ack(0x86)
        if sub == 0x01:
            self.counters["restarts"] += 1
            self._later(self._delay() + self.settings["gapMs"], self._soft_restart)
        elif sub == 0x02:
            now = time.monotonic()
            if self.last_factory_reset is not None and now - self.last_factory_reset <= FACTORY_RESET_WINDOW:
                self.counters["factoryResets"] += 1
                self._reset_values()
                self.last_factory_reset = None
            else:
                self.last_factory_reset = now

    def _soft_restart(self):
        self.rx.clear()
        self.on_booted()

    # ------------------------------------------------------------ state

    def _load_dictionary(self):
        """The dictionary in force from this start on; an unreadable one
        leaves the screen with its system area only, never with the
        previous program's variables."""
        self.dictionary, self.dict_source = {"variables": {}, "pages": set()}, None
        source = self.dict_override or self._flashed_dictionary() or self.settings["dict"]
        if not source:
            return
        if not os.path.isabs(source):
            source = os.path.join(self.device.lab_dir, source)
        try:
            self.dictionary = load_dictionary(source)
            self.dict_source = source
        except DictionaryError as e:
            self.counters["dictionaryErrors"] += 1
            self.device_log("wdx dictionary not loaded: %s" % e)

    def _flashed_dictionary(self):
        for top, _, names in sorted(os.walk(os.path.join(self.device.root, "luadb"))):
            for name in sorted(names):
                if name.endswith(".wdx.json"):
                    return os.path.join(top, name)
        return None

    def _reset_values(self):
        self.values = {address: bytes(LENGTHS[code] or 0) for address, code in self.dictionary["variables"].items()}
        first_page = min(self.dictionary["pages"]) if self.dictionary["pages"] else 1
        self.values.update({
            PAGE: struct.pack(">H", first_page), BACKLIGHT: bytes([100]), STATUS: b"\x00", TOUCHES: bytes(4),
            MODEL: self.settings["model"].encode("utf-8"), FIRMWARE: self.settings["firmware"].encode("ascii"),
            PROTOCOL: b"1.0",
        })

    def _type(self, address):
        if address in SYSTEM:
            return SYSTEM[address][0]
        return self.dictionary["variables"].get(address)

    def device_log(self, message):
        # The device process's own log (its standard output).
        print("%s %s" % (time.strftime("%H:%M:%S"), message), flush=True)

    # ------------------------------------------------------------ sending

    def _ready(self):
        return frame(READY, b"\x01" + self.settings["firmware"].encode("ascii") + b"\x00\x00")

    def _ack(self, command, value=b""):
        self._answer(command, frame(ACK, bytes([0x00, command, OK]) + value))

    def _error(self, command, code):
        if self.screen:
            self._answer(command, frame(ACK, bytes([0x01, command, code])))

    def _answer(self, command, data):
        """Sends the answer to a host command, as an armed fault shapes it."""
        delay = self._delay()
        fault = take_fault(self.faults, lambda f: f.get("command", command) == command)
        if fault is not None:
            self.counters["faults"] += 1
            if fault.get("drop"):
                return
            delay += fault.get("delayMs", 0)
            if fault.get("badCrc"):
                data = data[:-2] + bytes([data[-2] ^ 0xFF]) + data[-1:]
            if "replyHex" in fault:
                data = from_hex(fault["replyHex"])
        if delay:
            self._later(delay, lambda: self._send(data))
        else:
            self._send(data)

    def _outgoing(self, item):
        if isinstance(item, str):
            return from_hex(item)
        if isinstance(item, dict):
            return frame(int(item["cmd"]), from_hex(item.get("payload", "")), int(item.get("version", 1)))
        raise TypeError("a frame is hex text or {cmd, payload, version}")

    def _later(self, delay_ms, callback):
        holder = []

        def fire():
            self.timers.discard(holder[0])
            callback()

        holder.append(self.device.call_later(delay_ms / 1000.0, fire))
        self.timers.add(holder[0])

    def _send(self, data):
        self.outbox.append(bytes(data))
        self._pump()

    def _pump(self):
        while self.outbox and self.pump_timer is None:
            now = time.monotonic()
            if now < self.next_send:
                self.pump_timer = self.device.call_later(self.next_send - now, self._pump_due)
                return
            data = self.outbox.popleft()
            if self.drop:
                self.drop -= 1
                self.counters["dropped"] += 1
                continue
            if self.bad_crc:
                self.bad_crc -= 1
                self.counters["corrupted"] += 1
                data = data[:-2] + bytes([data[-2] ^ 0xFF]) + data[-1:]
            if self._line_ok():
                self.port.write(data)
            self.sent.append(hex_text(data))
            self.sent_at.append(time.monotonic())
            self.counters["framesSent"] += 1
            self.next_send = time.monotonic() + self.settings["gapMs"] / 1000.0

    def _pump_due(self):
        self.pump_timer = None
        self._pump()


def _fault_problem(fault):
    if not isinstance(fault, dict):
        return "a fault must be a JSON object"
    unknown = sorted(set(fault) - FAULT_KEYS)
    if unknown:
        return "fault: unknown key(s) %s" % ", ".join(unknown)
    for key, low, high in (("command", 0, 0xFF), ("skip", 0, None), ("times", 1, None), ("delayMs", 0, None)):
        value = fault.get(key, low)
        if not isinstance(value, int) or isinstance(value, bool) or value < low or (high is not None and value > high):
            return "fault.%s must be an integer from %d%s" % (key, low, " to %d" % high if high is not None else " up")
    actions = [key for key in FAULT_ACTIONS if key in fault]
    if len(actions) != 1:
        return "a fault does one of %s" % ", ".join(FAULT_ACTIONS)
    for key in ("drop", "badCrc"):
        if key in fault and fault[key] is not True:
            return "fault.%s must be true" % key
    if "replyHex" in fault:
        try:
            if not isinstance(fault["replyHex"], str) or not from_hex(fault["replyHex"]):
                raise ValueError("empty")
        except ValueError:
            return "fault.replyHex must be hexadecimal bytes"
    return None
