#!/usr/bin/env python3
"""A stand-in for the hosted Studio origin, for tests and local runs.

Serves, on 127.0.0.1 only:
  GET /api/resources/default-libraries        the default-library release document
  GET /downloads/quelor-default-libraries.zip the release archive (?version=&sha256=
                                              names a published release; without a
                                              query: the current one)
  GET /catalog/source-firmware.json           the source-firmware catalog
  GET /files/files.json                       the official firmware catalog, built from a
                                              short description (--firmware FILE)
  GET /files/<path>                           an image the official catalog lists, at its
                                              percent-decoded path (deterministic bytes)

The archive is built at start (and on each publish) from a folder of Lua
files, as lib/<name>.lua entries after a lib/ directory entry, so no binary
fixture is kept anywhere.

Control, for tests (GET with query parameters, answers JSON):
  /__control?document=M&archive=M&catalog=M&delay=S
      document: ok | 404 | 500 | oversize | badjson
      archive:  ok | 404 | 500 | corrupt | query404 | longer
      catalog:  ok | 404 | 500 | oversize | badjson | hang
      files:    ok | 302 | 404 | 500 | oversize | badjson
      image=P&imageMode=M  the image at decoded path P:
                ok | 302 | 404 | 500 | longer | shorter | other | hang
      delay:    seconds to wait before every served reply
  /__publish?version=V&libs=DIR   build and publish a new current release
  /__stats                        request counts per path, and the current state

On start it prints one line "READY http://127.0.0.1:<port>" on standard
output. Python 3 standard library only.
"""

import argparse
import hashlib
import http.server
import io
import json
import os
import random
import sys
import threading
import time
import urllib.parse
import zipfile

DOCUMENT_PATH = "/api/resources/default-libraries"
ARCHIVE_PATH = "/downloads/quelor-default-libraries.zip"
CATALOG_PATH = "/catalog/source-firmware.json"
FILES_PREFIX = "/files/"
FILES_CATALOG = "files.json"

MODES = {
    "document": {"ok", "404", "500", "oversize", "badjson"},
    "archive": {"ok", "404", "500", "corrupt", "query404", "longer"},
    "catalog": {"ok", "404", "500", "oversize", "badjson", "hang"},
    "files": {"ok", "302", "404", "500", "oversize", "badjson"},
}
IMAGE_MODES = {"ok", "302", "404", "500", "longer", "shorter", "other", "hang"}
OFFICIAL_CATALOG_CAP = 4194304


def image(resource, name, size=65536, **more):
    return {"name": name, "size": size, "path": f"{resource}/{name}", **more}


# The official firmware download server's default content.
DEFAULT_FIRMWARE = {
    "resources": [
        {"name": "Vyx5303", "children": [{"name": "quelor_Vyx5303", "versions": [
            {"files": [image("Vyx5303", "Quelor-SoC_V1033_Vyx5303_103.soc"),
                       image("Vyx5303", "Quelor-SoC_V1033_Vyx5303_101.soc")]},
            {"files": [image("Vyx5303", "Quelor-SoC_V1035_Vyx5303_103.soc")]}]}]},
        {"name": "Vyx5210", "children": [{"name": "quelor_Vyx5210", "versions": [
            {"files": [image("Vyx5210", "Quelor-SoC_V1033_Vyx5210_103.soc")]}]}]},
        {"name": "Vyx6101", "children": [{"name": "quelor_Vyx6101", "versions": [
            {"files": [image("Vyx6101", "Vyx6101_Factory_1.0.2_Quelor-SoC_V1021_Vyx6000W_114.soc"),
                       image("Vyx6101", "Quelor-SoC_V1020_Vyx6000W_114.soc")]}]}]},
    ]
}


def image_bytes(path, size):
    """The deterministic content of the image at `path`."""
    return random.Random("image:" + path).randbytes(size)


def build_firmware(description):
    """(files.json bytes, {decoded path: image bytes}) of a description.

    Description: {"resources": [{"name", "children": [{"name", "versions":
    [{"files": [file]}]}]}]}. A file is {"name", "size" (bytes served),
    "path", "variant"} and may carry "override" (members "variant", "name",
    "sha256", "size", "path" replacing what is listed) or "raw" (any JSON
    value listed in place of the entry). Listed keys keep the server's own
    spellings "resouces" and "childrens".
    """
    images = {}
    resources = []
    for resource in description.get("resources", []):
        children = []
        for child in resource.get("children", []):
            versions = []
            for version in child.get("versions", []):
                entries = []
                for f in version.get("files", []):
                    if "raw" in f:
                        entries.append(f["raw"])
                        continue
                    path = f.get("path", f"{resource.get('name')}/{f['name']}")
                    body = image_bytes(path, f.get("size", 65536))
                    listed = {"variant": f.get("variant"), "name": f["name"],
                              "sha256": hashlib.sha256(body).hexdigest(), "size": len(body),
                              "path": path}
                    listed.update(f.get("override", {}))
                    if isinstance(listed["path"], str):
                        images.setdefault(listed["path"], body)
                    entries.append([listed[k] for k in ("variant", "name", "sha256", "size", "path")])
                versions.append({"files": entries})
            children.append({"name": child.get("name"), "versions": versions})
        resources.append({"name": resource.get("name"), "childrens": children})
    return json.dumps({"resouces": resources}, indent=1).encode(), images

# A valid catalog that differs from the service's built-in one: the six
# modules it knows, plus a seventh.
DEFAULT_CATALOG = {
    "format": "quelor-studio-source-firmware-v1",
    "modules": [
        {"name": "Vyx5210", "boards": ["vyx6401", "t6401", "vyx6207c1"], "firmwareNumber": "103"},
        {"name": "Vyx5301", "boards": ["vyx5301-dev-v1-2", "vyx6205"], "firmwareNumber": "103"},
        {"name": "Vyx5302", "boards": ["vyx5302-dev-v1-2", "vyx6206"], "firmwareNumber": "103"},
        {"name": "Vyx6000W", "boards": ["vyx6101"], "firmwareNumber": "114"},
        {"name": "Vyx5470H", "boards": [], "firmwareNumber": "101"},
        {"name": "Vyx5303", "boards": ["vyx6207", "vyx6207a", "vyx6207w"], "firmwareNumber": "103"},
        {"name": "Vyx7001", "boards": ["vyx7101"], "firmwareNumber": "120"},
    ],
}

HANG_SECONDS = 60


def build_archive(libs_dir):
    """The release archive of the .lua files directly in libs_dir."""
    names = sorted(n for n in os.listdir(libs_dir)
                   if n.endswith(".lua") and os.path.isfile(os.path.join(libs_dir, n)))
    buffer = io.BytesIO()
    stamp = (2026, 1, 1, 0, 0, 0)
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr(zipfile.ZipInfo("lib/", stamp), b"")
        for name in names:
            with open(os.path.join(libs_dir, name), "rb") as f:
                info = zipfile.ZipInfo("lib/" + name, stamp)
                info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, f.read())
    return buffer.getvalue()


class Origin:
    """What the server serves; every field is guarded by `lock`."""

    def __init__(self, version, libs_dir, catalog_bytes, firmware):
        self.lock = threading.Lock()
        self.modes = {"document": "ok", "archive": "ok", "catalog": "ok", "files": "ok"}
        self.files_json, self.images = build_firmware(firmware)
        self.image_modes = {}  # decoded path -> mode
        self.delay = 0.0
        self.counts = {}
        self.releases = {}  # (version, sha256) -> archive bytes
        self.current = None
        self.catalog = catalog_bytes
        if libs_dir is not None:
            self.publish(version, libs_dir)

    def publish(self, version, libs_dir):
        archive = build_archive(libs_dir)
        release = {"version": version, "sha256": hashlib.sha256(archive).hexdigest(),
                   "size": len(archive)}
        with self.lock:
            self.releases[(release["version"], release["sha256"])] = archive
            self.current = release
        return release

    def count(self, path):
        with self.lock:
            self.counts[path] = self.counts.get(path, 0) + 1

    def snapshot(self):
        with self.lock:
            return dict(self.modes), self.delay, self.current


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "origin-stand-in"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet: tests read stdout
        pass

    def reply(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def reply_json(self, status, value):
        self.reply(status, json.dumps(value, sort_keys=True).encode())

    def do_GET(self):
        origin = self.server.origin
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        if url.path.startswith("/__"):
            return self.control(origin, url.path, query)
        origin.count(url.path)
        modes, delay, current = origin.snapshot()
        if delay > 0:
            time.sleep(delay)
        if url.path == DOCUMENT_PATH:
            return self.document(modes["document"], current)
        if url.path == ARCHIVE_PATH:
            return self.archive(origin, modes["archive"], current, query)
        if url.path == CATALOG_PATH:
            return self.catalog(origin, modes["catalog"])
        if url.path.startswith(FILES_PREFIX):
            return self.files(origin, urllib.parse.unquote(url.path[len(FILES_PREFIX):]), modes["files"])
        self.reply(404, b"not found", "text/plain")

    def document(self, mode, current):
        if mode in ("404", "500"):
            return self.reply(int(mode), b"{}")
        if mode == "badjson":
            return self.reply(200, b"{\"version\":")
        if current is None:
            return self.reply(404, b"{}")
        body = json.dumps(current, sort_keys=True).encode()
        if mode == "oversize":
            body = body[:-1] + b" " * (8193 - len(body)) + b"}"
        self.reply(200, body)

    def archive(self, origin, mode, current, query):
        if mode in ("404", "500"):
            return self.reply(int(mode), b"", "application/zip")
        has_query = "version" in query or "sha256" in query
        if has_query and mode == "query404":
            return self.reply(404, b"", "application/zip")
        if has_query:
            key = (query.get("version", [""])[0], query.get("sha256", [""])[0])
        elif current is not None:
            key = (current["version"], current["sha256"])
        else:
            key = None
        with origin.lock:
            body = origin.releases.get(key)
        if body is None:
            return self.reply(404, b"", "application/zip")
        if mode == "corrupt":
            middle = len(body) // 2
            body = body[:middle] + bytes([body[middle] ^ 0x55]) + body[middle + 1:]
        elif mode == "longer":
            body = body + b"trailing bytes"
        self.reply(200, body, "application/zip")

    def catalog(self, origin, mode):
        if mode in ("404", "500"):
            return self.reply(int(mode), b"{}")
        if mode == "badjson":
            return self.reply(200, b"{\"format\":")
        if mode == "hang":
            time.sleep(HANG_SECONDS)
        body = origin.catalog
        if mode == "oversize":
            body = body[:-1] + b" " * (131073 - len(body)) + b"}"
        self.reply(200, body)

    def files(self, origin, path, files_mode):
        if path == FILES_CATALOG:
            mode, body = files_mode, origin.files_json
            if mode == "oversize":
                body = body[:-1] + b" " * (OFFICIAL_CATALOG_CAP + 1 - len(body)) + b"}"
            elif mode == "badjson":
                body = b"{\"resouces\":"
        else:
            with origin.lock:
                body = origin.images.get(path)
                mode = origin.image_modes.get(path, "ok")
            if body is None:
                return self.reply(404, b"not found", "text/plain")
            if mode == "hang":
                time.sleep(HANG_SECONDS)
                return
            if mode == "longer":
                body = body + b"\0"
            elif mode == "shorter":
                body = body[:-1]
            elif mode == "other":
                body = bytes([body[0] ^ 0xFF]) + body[1:]
        if mode == "302":
            self.send_response(302)
            self.send_header("Location", "https://elsewhere.invalid/" + path)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            return
        if mode in ("404", "500"):
            return self.reply(int(mode), b"{}")
        self.reply(200, body, "application/json" if path == FILES_CATALOG else "application/octet-stream")

    def control(self, origin, path, query):
        def one(name):
            return query.get(name, [None])[-1]

        if path == "/__control":
            with origin.lock:
                for kind, allowed in MODES.items():
                    mode = one(kind)
                    if mode is None:
                        continue
                    if mode not in allowed:
                        return self.reply_json(400, {"error": f"unknown {kind} mode {mode}"})
                    origin.modes[kind] = mode
                image_path, image_mode = one("image"), one("imageMode")
                if image_path is not None:
                    if image_path not in origin.images or (image_mode or "ok") not in IMAGE_MODES:
                        return self.reply_json(400, {"error": f"unknown image {image_path} or mode {image_mode}"})
                    origin.image_modes[image_path] = image_mode or "ok"
                if one("delay") is not None:
                    origin.delay = float(one("delay"))
        elif path == "/__publish":
            version, libs = one("version"), one("libs")
            if not version or not libs or not os.path.isdir(libs):
                return self.reply_json(400, {"error": "version and an existing libs folder needed"})
            origin.publish(version, libs)
        elif path != "/__stats":
            return self.reply(404, b"not found", "text/plain")
        with origin.lock:
            state = {"counts": dict(origin.counts), "current": origin.current,
                     "delay": origin.delay, "modes": dict(origin.modes),
                     "imageModes": dict(origin.image_modes),
                     "images": {p: {"sha256": hashlib.sha256(b).hexdigest(), "size": len(b)}
                                for p, b in origin.images.items()}}
        self.reply_json(200, state)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--libs", help="folder of .lua files for the first release")
    parser.add_argument("--version", default="v2026.1.1.1", help="version of the first release")
    parser.add_argument("--catalog", help="catalog file to serve instead of the default one")
    parser.add_argument("--firmware", help="description of the official firmware catalog (JSON)")
    for kind, allowed in MODES.items():
        parser.add_argument(f"--{kind}-mode", choices=sorted(allowed), default="ok")
    parser.add_argument("--delay", type=float, default=0.0)
    args = parser.parse_args(argv)

    if args.catalog:
        with open(args.catalog, "rb") as f:
            catalog = f.read()
    else:
        catalog = json.dumps(DEFAULT_CATALOG, indent=2).encode()
    firmware = DEFAULT_FIRMWARE
    if args.firmware:
        with open(args.firmware, "rb") as f:
            firmware = json.load(f)
    origin = Origin(args.version, args.libs, catalog, firmware)
    for kind in MODES:
        origin.modes[kind] = getattr(args, f"{kind}_mode")
    origin.delay = args.delay

    server = Server(("127.0.0.1", args.port), Handler)
    server.origin = origin
    print(f"READY http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
