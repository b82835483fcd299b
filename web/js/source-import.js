// Reading project archives in the browser without unpacking them: the ZIP
// directory, single text entries, whether an archive is a source project,
// and the project's serial-screen data dictionary.
//
// Publishes `StudioSourceImport` with `isSourceZip(file)` and
// `readWdxDictionary(file)`. A malformed archive never throws here: it has
// no entries, and an entry that cannot be read as text is null.
(function () {
  "use strict";

  const TAIL_MAX = 65557; // end record (22 bytes) plus the longest comment
  const END_SIGNATURE = 0x06054b50;
  const CENTRAL_SIGNATURE = 0x02014b50;
  const LOCAL_SIGNATURE = 0x04034b50;
  const MAX_ENTRIES = 2048;
  const MAX_DIRECTORY = 4 * 1024 * 1024;
  const DICTIONARY_LIMIT = 524288;
  const LUA_LIMIT = 131072;
  const MAX_LUA_FILES = 32;
  const GENERATED_DICTIONARY = /(^|\/)wdx\/project\.wdx\.json$/;

  const decoder = new TextDecoder("utf-8");

  async function bytesOf(file, start, end) {
    return new Uint8Array(await file.slice(start, end).arrayBuffer());
  }

  function findEndRecord(tail) {
    const view = new DataView(tail.buffer, tail.byteOffset, tail.byteLength);
    for (let at = tail.length - 22; at >= 0; at--) {
      if (view.getUint32(at, true) !== END_SIGNATURE) continue;
      if (at + 22 + view.getUint16(at + 20, true) === tail.length) return at;
    }
    return -1;
  }

  // The entries of the central directory: [{name, flags, method,
  // compressedSize, size, offset}], or [] when anything is inconsistent.
  async function readDirectory(file) {
    try {
      const size = file.size;
      const tailStart = Math.max(0, size - TAIL_MAX);
      const tail = await bytesOf(file, tailStart, size);
      const at = findEndRecord(tail);
      if (at < 0) return [];
      const end = new DataView(tail.buffer, tail.byteOffset + at, 22);
      const count = end.getUint16(10, true);
      const length = end.getUint32(12, true);
      const start = end.getUint32(16, true);
      if (end.getUint16(4, true) !== 0 || end.getUint16(6, true) !== 0) return [];
      if (count > MAX_ENTRIES || length > MAX_DIRECTORY || start + length > tailStart + at) return [];
      const directory = await bytesOf(file, start, start + length);
      const view = new DataView(directory.buffer, directory.byteOffset, directory.byteLength);
      const entries = [];
      let position = 0;
      for (let i = 0; i < count; i++) {
        if (position + 46 > directory.length || view.getUint32(position, true) !== CENTRAL_SIGNATURE) return [];
        const nameLength = view.getUint16(position + 28, true);
        const skip = 46 + nameLength + view.getUint16(position + 30, true) + view.getUint16(position + 32, true);
        if (position + skip > directory.length) return [];
        const rawName = decoder.decode(directory.subarray(position + 46, position + 46 + nameLength));
        entries.push({
          name: rawName.replaceAll("\\", "/").replace(/^\.\//, ""),
          flags: view.getUint16(position + 8, true),
          method: view.getUint16(position + 10, true),
          compressedSize: view.getUint32(position + 20, true),
          size: view.getUint32(position + 24, true),
          offset: view.getUint32(position + 42, true),
        });
        position += skip;
      }
      return entries;
    } catch {
      return [];
    }
  }

  // Reads at most `limit` bytes from `stream`; null once more came out.
  async function collect(stream, limit) {
    const reader = stream.getReader();
    const chunks = [];
    let total = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.length;
      if (total > limit) {
        reader.cancel().catch(() => {});
        return null;
      }
      chunks.push(value);
    }
    const out = new Uint8Array(total);
    let at = 0;
    for (const chunk of chunks) {
      out.set(chunk, at);
      at += chunk.length;
    }
    return out;
  }

  // One entry's text, or null when it is encrypted, too large, stored with
  // an unknown method or does not inflate to its declared size.
  async function readText(file, entry, limit) {
    try {
      if (entry.flags & 1 || entry.size > limit || entry.compressedSize > limit + 1024) return null;
      if (entry.method !== 0 && entry.method !== 8) return null;
      const header = await bytesOf(file, entry.offset, entry.offset + 30);
      if (header.length < 30) return null;
      const view = new DataView(header.buffer, header.byteOffset, 30);
      if (view.getUint32(0, true) !== LOCAL_SIGNATURE) return null;
      const dataStart = entry.offset + 30 + view.getUint16(26, true) + view.getUint16(28, true);
      const data = file.slice(dataStart, dataStart + entry.compressedSize);
      let bytes;
      if (entry.method === 0) {
        bytes = data.size <= limit ? new Uint8Array(await data.arrayBuffer()) : null;
      } else {
        if (typeof DecompressionStream !== "function") return null;
        bytes = await collect(data.stream().pipeThrough(new DecompressionStream("deflate-raw")), limit);
      }
      if (!bytes || bytes.length !== entry.size) return null;
      return decoder.decode(bytes);
    } catch {
      return null;
    }
  }

  async function isSourceZip(file) {
    const names = (await readDirectory(file)).map((entry) => entry.name);
    if (names.includes("design.json")) return false;
    return names.some((name) => name === "main.lua" || /^[^/]+\/main\.lua$/.test(name));
  }

  function isDictionary(value) {
    return Boolean(value && typeof value === "object" && !Array.isArray(value) && value.protocol === "WDX" &&
      value.version === 1 && Array.isArray(value.variables) && Array.isArray(value.pages) && Array.isArray(value.commands));
  }

  // Lua source without its long comments ("--[==[ ... ]==]", levels
  // matching) and line comments.
  function stripComments(source) {
    return source.replace(/--\[(=*)\[[\s\S]*?\]\1\]/g, " ").replace(/--[^\n]*/g, " ");
  }

  const SETUP_CALL = /\buart\.setup\s*\(([^)]*)\)/g;
  const PARITIES = { "uart.None": "none", "uart.Odd": "odd", "uart.Even": "even" };

  // {uart, baudRate, dataBits, stopBits, parity} of one argument list, or
  // null when it is not a plain numeric call.
  function serialOf(argumentText) {
    const args = argumentText.split(",").map((arg) => arg.trim());
    if (args.length < 2 || args.length > 5) return null;
    const numbers = args.slice(0, Math.min(args.length, 4));
    if (!numbers.every((arg) => /^\d+$/.test(arg))) return null;
    let parity = "none";
    if (args.length === 5) {
      if (!Object.hasOwn(PARITIES, args[4])) return null;
      parity = PARITIES[args[4]];
    }
    const [uart, baudRate, dataBits = 8, stopBits = 1] = numbers.map(Number);
    return { uart, baudRate, dataBits, stopBits, parity };
  }

  async function serialSetup(file, entries) {
    const luaFiles = entries.filter((entry) => /\.lua$/i.test(entry.name));
    if (luaFiles.length > MAX_LUA_FILES || luaFiles.some((entry) => entry.size > LUA_LIMIT)) return undefined;
    const calls = [];
    for (const entry of luaFiles) {
      const source = await readText(file, entry, LUA_LIMIT);
      if (source === null) return undefined;
      for (const match of stripComments(source).matchAll(SETUP_CALL)) calls.push(match[1]);
    }
    return calls.length === 1 ? serialOf(calls[0]) : null;
  }

  async function readWdxDictionary(file) {
    try {
      const entries = await readDirectory(file);
      const all = entries.filter((entry) => /\.wdx\.json$/i.test(entry.name));
      const own = all.filter((entry) => !GENERATED_DICTIONARY.test(entry.name));
      const candidates = own.length ? own : all;
      if (candidates.length !== 1) return null;
      const text = await readText(file, candidates[0], DICTIONARY_LIMIT);
      if (text === null) return null;
      const dictionary = JSON.parse(text);
      if (!isDictionary(dictionary)) return null;
      const given = (object, key) => object && typeof object === "object" && object[key] !== undefined && object[key] !== null;
      if (given(dictionary.serial, "baudRate") || given(dictionary.uart, "baud")) return dictionary;
      const serial = await serialSetup(file, entries);
      if (serial) dictionary.serial = serial;
      return dictionary;
    } catch {
      return null;
    }
  }

  const StudioSourceImport = { isSourceZip, readWdxDictionary };
  globalThis.StudioSourceImport = StudioSourceImport;
})();
