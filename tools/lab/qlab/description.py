"""The lab description: what ports and devices the lab simulates and which
failure switches the stand-in tool applies.

`load` reads and checks a description file; `DEFAULT` is the built-in one.
`device_config` fills a device's defaults. The checks are strict about names
(a misspelt key is an error, not a silently ignored switch) and loose about
the values the tool copies verbatim (listing entries, image facts, outputs).
The format is documented in tools/lab/README.md.
"""

import json
import re

from .protocols import PROTOCOLS

PORT_PREFIX = "/dev/cu."
NAME = re.compile(r"^[A-Za-z0-9_.-]+$")
PRESENT = ("always", "run", "boot")
MODES = ("binary", "text")

TOP_KEYS = {"devices", "listOnly", "images", "tool"}
DEVICE_KEYS = {"name", "ports", "hardware", "firmware", "log", "probe", "bootDelayMs", "wdx", "storage"}
PORT_KEYS = {"name", "entry", "present", "listed", "protocols"}
DEFAULT_PROTOCOLS = ["console"]
FIRMWARE_KEYS = {"version", "number", "base"}
LOG_KEYS = {"baud", "mode", "lines", "periodic", "periodMs"}
PROBE_KEYS = {"baud", "mode", "lines"}
IMAGE_KEYS = {"name", "info"}
SWITCH_KEYS = {
    "delayMs", "stdout", "stderr", "output", "error", "exit", "hang", "signal",
    "progress", "progressDelayMs", "completion", "exitAfterEntries", "imageBytes", "holdUntil",
    "progressTimes", "syntaxErrors", "skipFiles", "externalModules",
}
COMMAND_KEYS = {
    "*", "serial list", "soc info", "device boot", "device reboot", "build filesystem",
    "flash run", "flash script", "log view", "log view-binary", "project analyze",
    "--help", "flash run --help", "flash script --help", "build filesystem --help",
    "serial list --help", "soc info --help", "device boot --help", "device reboot --help",
    "log view --help", "log view-binary --help", "project analyze --help",
}

DEFAULT_HARDWARE = "Vyx5303_A10"
DEFAULT_FIRMWARE = {"version": "V1033", "number": "103", "base": "Quelor_V1033_Vyx530X"}
DEFAULT_LOG = {
    "baud": 6000000,
    "mode": "binary",
    "lines": ["I/main {hardware} started", "I/main firmware {version} ({number})"],
    "periodic": [],
    "periodMs": 0,
}
DEFAULT_BOOT_DELAY_MS = 200
# The WDX v1 protocol's settings (qlab/protocols/wdx.py).
DEFAULT_WDX = {
    "role": "screen",       # or "mcu"
    "dict": None,           # data dictionary path, relative to the lab directory
    "baud": 115200,         # the only line speed it understands
    "model": "Vyx6207",
    "firmware": "1.0",      # three ASCII characters, as 0xA2 carries them
    "readyDelayMs": 100,    # unsolicited 0xA2 after each start; null: none
    "gapMs": 10,            # least time between two frames it sends
    "delayMs": 0,           # before each answer
    "diagnostic": False,    # answer CRC errors with ERR 01
    "pictures": 0,          # what 0x85 01 reports
    "script": [],           # mcu role: frames sent after each start
}
WDX_ROLES = ("screen", "mcu")
# The file service's settings (qlab/protocols/storage.py).
DEFAULT_STORAGE = {
    "mounts": ["/sd/", "/little_flash/"],  # mount list entries, verbatim
    "flashRoot": False,     # flash resources only under /studio_assets (on volume little_flash)
    "capacity": {},         # volume name -> bytes (default 256 MiB)
    "key": None,            # transfer credential; null: the one the flash wrote
    "auth": True,           # insist on authentication (hello flag bit 0)
    "version": 1,           # protocol version in the hello reply
    "chunk": 476,           # most data bytes per write it accepts
    "pending": 0,           # "pending" answers before each check's result
    "delayMs": 0,           # before each answer
}

DEFAULT = {
    "devices": [
        {
            "name": "vyx6207-a",
            "ports": [
                {"name": "wchusbserial1120",
                 "entry": {"vid": "1a86", "pid": "55d3", "serial_number": "5A3C011120",
                           "product": "USB-Enhanced-SERIAL CH343", "interface": "0"},
                 "protocols": ["console", "storage"]},
            ],
            "log": {"periodic": ["I/user.main tick"], "periodMs": 1000},
        },
        {
            "name": "vyx6207-b",
            "ports": [
                {"name": "wchusbserial5a3c0222d1",
                 "entry": {"vid": "1a86", "pid": "55de", "serial_number": "5A3C0222",
                           "product": "USB-HiSpeed-SERIAL-A CH347F", "interface": "0"}},
                # The CH347F's second serial port: the board's serial screen,
                # with the default screen settings (the flashed dictionary).
                {"name": "wchusbserial5a3c0222d3", "protocols": ["wdx"],
                 "entry": {"vid": "1a86", "pid": "55de", "serial_number": "5A3C0222",
                           "product": "USB-HiSpeed-SERIAL-B CH347F", "interface": "2"}},
            ],
        },
    ],
}


class DescriptionError(Exception):
    """A description that the lab cannot run."""


def load(path):
    try:
        with open(path, "rb") as f:
            value = json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError) as e:
        raise DescriptionError("cannot read %s: %s" % (path, e))
    check(value)
    return value


def check(desc):
    """Raises DescriptionError naming the first problem found."""
    _object(desc, "description")
    _keys(desc, TOP_KEYS, "description")
    devices = desc.get("devices", [])
    _list(devices, "devices")
    names, links = set(), set()
    for i, device in enumerate(devices):
        where = "devices[%d]" % i
        _object(device, where)
        _keys(device, DEVICE_KEYS, where)
        name = device.get("name")
        if not isinstance(name, str) or not NAME.match(name):
            raise DescriptionError("%s.name must match %s" % (where, NAME.pattern))
        if name in names:
            raise DescriptionError("%s.name %r is used twice" % (where, name))
        names.add(name)
        ports = device.get("ports", [])
        _list(ports, where + ".ports")
        for j, port in enumerate(ports):
            pwhere = "%s.ports[%d]" % (where, j)
            _object(port, pwhere)
            _keys(port, PORT_KEYS, pwhere)
            pname = port.get("name")
            if not isinstance(pname, str) or not NAME.match(pname):
                raise DescriptionError("%s.name must match %s" % (pwhere, NAME.pattern))
            if pname in links:
                raise DescriptionError("%s.name %r is used twice" % (pwhere, pname))
            links.add(pname)
            if "entry" in port:
                _object(port["entry"], pwhere + ".entry")
            if port.get("present", "always") not in PRESENT:
                raise DescriptionError("%s.present must be one of %s" % (pwhere, ", ".join(PRESENT)))
            if "listed" in port and not isinstance(port["listed"], bool):
                raise DescriptionError("%s.listed must be true or false" % pwhere)
            if "protocols" in port:
                _list(port["protocols"], pwhere + ".protocols")
                unknown = [p for p in port["protocols"] if p not in PROTOCOLS]
                if unknown:
                    raise DescriptionError("%s.protocols: unknown %s (known: %s)"
                                           % (pwhere, unknown, ", ".join(sorted(PROTOCOLS))))
        if "hardware" in device and not isinstance(device["hardware"], str):
            raise DescriptionError("%s.hardware must be text" % where)
        if "firmware" in device:
            _object(device["firmware"], where + ".firmware")
            _keys(device["firmware"], FIRMWARE_KEYS, where + ".firmware")
        if "log" in device:
            _object(device["log"], where + ".log")
            _keys(device["log"], LOG_KEYS, where + ".log")
            _stream(device["log"], where + ".log")
        if "probe" in device:
            _list(device["probe"], where + ".probe")
            for k, probe in enumerate(device["probe"]):
                pwhere = "%s.probe[%d]" % (where, k)
                _object(probe, pwhere)
                _keys(probe, PROBE_KEYS, pwhere)
                _stream(probe, pwhere)
        if "bootDelayMs" in device:
            _count(device["bootDelayMs"], where + ".bootDelayMs")
        if "wdx" in device:
            _wdx(device["wdx"], where + ".wdx")
        if "storage" in device:
            _storage(device["storage"], where + ".storage")
    _list(desc.get("listOnly", []), "listOnly")
    for i, image in enumerate(desc.get("images", []) or []):
        _object(image, "images[%d]" % i)
        _keys(image, IMAGE_KEYS, "images[%d]" % i)
    tool = desc.get("tool", {})
    _object(tool, "tool")
    for key, switches in tool.items():
        if key not in COMMAND_KEYS:
            raise DescriptionError("tool: unknown command %r" % key)
        _object(switches, "tool[%r]" % key)
        _keys(switches, SWITCH_KEYS, "tool[%r]" % key)


def device_config(device):
    """The device with every default filled in."""
    firmware = dict(DEFAULT_FIRMWARE)
    firmware.update(device.get("firmware", {}))
    log = dict(DEFAULT_LOG)
    log.update(device.get("log", {}))
    probe = device.get("probe")
    if probe is None:
        probe = [{"baud": log["baud"], "mode": "binary",
                  "lines": ["+HW: {hardware}", "BASEINFO: {hardware} {base}", "firmware[{number}]"]}]
    return {
        "name": device["name"],
        "ports": [dict(port) for port in device.get("ports", [])],
        "hardware": device.get("hardware", DEFAULT_HARDWARE),
        "firmware": firmware,
        "log": log,
        "probe": probe,
        "bootDelayMs": device.get("bootDelayMs", DEFAULT_BOOT_DELAY_MS),
        "wdx": dict(DEFAULT_WDX, **device.get("wdx", {})),
        "storage": dict(DEFAULT_STORAGE, **device.get("storage", {})),
    }


def port_links(desc):
    return [PORT_PREFIX + port["name"] for device in desc.get("devices", []) for port in device.get("ports", [])]


def _object(value, where):
    if not isinstance(value, dict):
        raise DescriptionError("%s must be a JSON object" % where)


def _list(value, where):
    if not isinstance(value, list):
        raise DescriptionError("%s must be a JSON array" % where)


def _keys(value, allowed, where):
    unknown = sorted(set(value) - allowed)
    if unknown:
        raise DescriptionError("%s: unknown key(s) %s" % (where, ", ".join(unknown)))


def _count(value, where):
    if not isinstance(value, int) or isinstance(value, bool) or value < 0:
        raise DescriptionError("%s must be a non-negative integer" % where)


def _wdx(value, where):
    _object(value, where)
    _keys(value, set(DEFAULT_WDX), where)
    if value.get("role", "screen") not in WDX_ROLES:
        raise DescriptionError("%s.role must be one of %s" % (where, ", ".join(WDX_ROLES)))
    for key in ("dict", "model", "firmware"):
        if key in value and not (isinstance(value[key], str) or (key == "dict" and value[key] is None)):
            raise DescriptionError("%s.%s must be text" % (where, key))
    firmware = value.get("firmware", DEFAULT_WDX["firmware"])
    if len(firmware) != 3 or not firmware.isascii():
        raise DescriptionError("%s.firmware must be three ASCII characters" % where)
    for key in ("baud", "gapMs", "delayMs", "pictures"):
        if key in value:
            _count(value[key], where + "." + key)
    if value.get("readyDelayMs") is not None:
        _count(value["readyDelayMs"], where + ".readyDelayMs")
    if "diagnostic" in value and not isinstance(value["diagnostic"], bool):
        raise DescriptionError("%s.diagnostic must be true or false" % where)
    if "script" in value:
        _list(value["script"], where + ".script")


def _storage(value, where):
    _object(value, where)
    _keys(value, set(DEFAULT_STORAGE), where)
    if "mounts" in value:
        _list(value["mounts"], where + ".mounts")
        if not all(isinstance(m, str) and len(m.encode("utf-8")) < 256 for m in value["mounts"]):
            raise DescriptionError("%s.mounts must hold texts of at most 255 bytes" % where)
    for key in ("flashRoot", "auth"):
        if key in value and not isinstance(value[key], bool):
            raise DescriptionError("%s.%s must be true or false" % (where, key))
    if "capacity" in value:
        _object(value["capacity"], where + ".capacity")
        for volume, size in value["capacity"].items():
            _count(size, "%s.capacity[%r]" % (where, volume))
    if value.get("key") is not None and not isinstance(value["key"], str):
        raise DescriptionError("%s.key must be text or null" % where)
    for key in ("version", "chunk", "pending", "delayMs"):
        if key in value:
            _count(value[key], where + "." + key)
    for key, limit in (("version", 255), ("chunk", 65535)):
        if value.get(key, 0) > limit:
            raise DescriptionError("%s.%s must be at most %d" % (where, key, limit))


def _stream(value, where):
    if "baud" in value:
        _count(value["baud"], where + ".baud")
    if "mode" in value and value["mode"] not in MODES:
        raise DescriptionError("%s.mode must be one of %s" % (where, ", ".join(MODES)))
    for key in ("lines", "periodic"):
        if key in value:
            _list(value[key], where + "." + key)
            if not all(isinstance(line, str) for line in value[key]):
                raise DescriptionError("%s.%s must hold texts" % (where, key))
    if "periodMs" in value:
        _count(value["periodMs"], where + ".periodMs")
