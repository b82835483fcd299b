// WDX v1 frames and variable entries for the browser tools: building,
// checking and decoding frames and entries, and finding frames in a
// received byte stream.
//
//   frame := AA 55 VER LEN(u16 BE) CMD PAYLOAD CRC(u16 LE)
//   LEN   := 1 + |PAYLOAD|, 1..1025
//   CRC   := CRC16-MODBUS over CMD and PAYLOAD
//   entry := ADDR(u16 BE) TYPE(u8) LEN(u16 BE) DATA
//
// Pure: no network, no storage, no timers. One classic script with no
// imports: a module export where a module system exists (so Node loads the
// very file the service serves), else the global `WDX`.
(function () {
  "use strict";

  const kMaxPayload = 1024;
  const kMaxLen = kMaxPayload + 1;
  const kMaxEntries = 32;
  const kMaxStrBytes = kMaxPayload - 5;

  // Each row names the DataView accessor that reads and writes its data,
  // so decoding and encoding use one width and signedness.
  const types = Object.freeze({
    U8: Object.freeze({ id: 1, size: 1, min: 0, max: 255, get: "getUint8", set: "setUint8" }),
    U16: Object.freeze({ id: 2, size: 2, min: 0, max: 65535, get: "getUint16", set: "setUint16" }),
    U32: Object.freeze({ id: 3, size: 4, min: 0, max: 4294967295, get: "getUint32", set: "setUint32" }),
    I8: Object.freeze({ id: 4, size: 1, min: -128, max: 127, get: "getInt8", set: "setInt8" }),
    I16: Object.freeze({ id: 5, size: 2, min: -32768, max: 32767, get: "getInt16", set: "setInt16" }),
    I32: Object.freeze({ id: 6, size: 4, min: -2147483648, max: 2147483647, get: "getInt32", set: "setInt32" }),
    F32: Object.freeze({ id: 7, size: 4, min: -3.4028235e38, max: 3.4028235e38,
      get: "getFloat32", set: "setFloat32" }),
    STR: Object.freeze({ id: 16, size: null, min: null, max: null, get: null, set: null }),
    ICON: Object.freeze({ id: 17, size: 2, min: 0, max: 65535, get: "getUint16", set: "setUint16" }),
    COLOR: Object.freeze({ id: 18, size: 2, min: 0, max: 65535, get: "getUint16", set: "setUint16" }),
  });
  const typeById = new Map(Object.keys(types).map((name) => [types[name].id, name]));

  // The published CRC16-MODBUS table (reflected polynomial 0xA001).
  const crcTable = new Uint16Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xa001 : c >>> 1;
    crcTable[n] = c;
  }

  function crcRange(bytes, begin, end) {
    let crc = 0xffff;
    for (let i = begin; i < end; i++) crc = (crc >>> 8) ^ crcTable[(crc ^ bytes[i]) & 0xff];
    return crc;
  }

  function asBytes(value) {
    if (value instanceof Uint8Array) return value;
    return Uint8Array.from(value || []);
  }

  function crc(bytes) {
    const b = asBytes(bytes);
    return crcRange(b, 0, b.length);
  }

  function frame(cmd, payload = []) {
    const body = asBytes(payload);
    if (!Number.isInteger(cmd) || cmd < 0 || cmd > 255 || body.length > kMaxPayload) {
      throw new Error("命令或载荷长度无效");
    }
    const out = new Uint8Array(body.length + 8);
    const len = body.length + 1;
    out[0] = 0xaa;
    out[1] = 0x55;
    out[2] = 1;
    out[3] = len >>> 8;
    out[4] = len & 0xff;
    out[5] = cmd;
    out.set(body, 6);
    const c = crcRange(out, 5, 6 + body.length);
    out[6 + body.length] = c & 0xff;
    out[7 + body.length] = c >>> 8;
    return out;
  }

  const hexByte = [];
  for (let n = 0; n < 256; n++) hexByte.push(n.toString(16).toUpperCase().padStart(2, "0"));

  function hex(bytes) {
    const b = asBytes(bytes);
    const parts = new Array(b.length);
    for (let i = 0; i < b.length; i++) parts[i] = hexByte[b[i]];
    return parts.join(" ");
  }

  function fromHex(text) {
    const digits = String(text).replace(/\s+/g, "");
    if (!/^(?:[0-9A-Fa-f]{2})*$/.test(digits)) throw new Error("请输入偶数位 HEX 字节");
    const out = new Uint8Array(digits.length / 2);
    for (let i = 0; i < out.length; i++) out[i] = parseInt(digits.substr(i * 2, 2), 16);
    return out;
  }

  const encoder = new TextEncoder();

  function entry(address, type, value) {
    const row = Object.prototype.hasOwnProperty.call(types, type) ? types[type] : null;
    if (!Number.isInteger(address) || address < 0 || address > 65535 || !row) {
      throw new Error("变量地址或类型无效");
    }
    let data;
    if (row.size === null) {
      data = encoder.encode(String(value));
      if (data.length > kMaxStrBytes) throw new Error("变量数据过长");
    } else {
      const number = Number(value);
      const ok = type === "F32"
        ? Number.isFinite(number) && Number.isFinite(Math.fround(number))
        : Number.isInteger(number) && number >= row.min && number <= row.max;
      if (!ok) throw new Error(type + " 数值超出范围");
      data = new Uint8Array(row.size);
      new DataView(data.buffer)[row.set](0, number, false);
    }
    const out = new Uint8Array(5 + data.length);
    out[0] = address >>> 8;
    out[1] = address & 0xff;
    out[2] = row.id;
    out[3] = data.length >>> 8;
    out[4] = data.length & 0xff;
    out.set(data, 5);
    return out;
  }

  function entries(bytes) {
    const b = asBytes(bytes);
    const view = new DataView(b.buffer, b.byteOffset, b.byteLength);
    const list = [];
    let at = 0;
    while (at < b.length) {
      if (list.length >= kMaxEntries || b.length - at < 5) throw new Error("变量条目被截断或超过32条");
      const address = view.getUint16(at, false);
      const id = b[at + 2];
      const length = view.getUint16(at + 3, false);
      const start = at + 5;
      if (start + length > b.length) throw new Error("变量数据被截断");
      const type = typeById.get(id);
      if (type === undefined) throw new Error("未知变量类型");
      const row = types[type];
      if (length !== 0 && row.size !== null && length !== row.size) throw new Error("变量类型与长度不匹配");
      let value = null;
      if (length !== 0) {
        value = row.size === null
          ? new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(b.subarray(start, start + length))
          : view[row.get](start, false);
      }
      list.push({ address, type, value });
      at = start + length;
    }
    return list;
  }

  // A stream scanner: one buffer with a live range [start, end). Dropping a
  // byte only moves `start`; the buffer is compacted or grown only when a
  // chunk is appended.
  function parser() {
    let buffer = new Uint8Array(4096);
    let start = 0;
    let end = 0;

    function append(chunk) {
      if (start === end) start = end = 0;
      if (buffer.length - end < chunk.length) {
        const live = end - start;
        if (live + chunk.length <= buffer.length) {
          buffer.copyWithin(0, start, end);
        } else {
          const grown = new Uint8Array(Math.max(buffer.length * 2, live + chunk.length));
          grown.set(buffer.subarray(start, end));
          buffer = grown;
        }
        start = 0;
        end = live;
      }
      buffer.set(chunk, end);
      end += chunk.length;
    }

    function push(chunk) {
      append(asBytes(chunk));
      const frames = [];
      const b = buffer;
      while (end - start >= 2) {
        if (b[start] !== 0xaa || b[start + 1] !== 0x55) {
          // Every byte before the next AA would be dropped one by one.
          const next = b.indexOf(0xaa, start + 1);
          start = next < 0 || next >= end ? end : next;
          continue;
        }
        if (end - start < 5) break;
        const len = (b[start + 3] << 8) | b[start + 4];
        if (len < 1 || len > kMaxLen) {
          start++;
          continue;
        }
        if (end - start < 7 + len) break;
        const crcAt = start + 5 + len;
        if (crcRange(b, start + 5, crcAt) !== (b[crcAt] | (b[crcAt + 1] << 8))) {
          start++;
          continue;
        }
        const version = b[start + 2];
        frames.push({ version, cmd: b[start + 5], payload: b.slice(start + 6, crcAt), validVersion: version === 1 });
        start += 7 + len;
      }
      return frames;
    }

    function reset() {
      start = end = 0;
    }

    return { push, reset };
  }

  const WDX = Object.freeze({ types, crc, frame, hex, fromHex, entry, entries, parser });
  if (typeof module === "object" && module.exports) module.exports = WDX;
  else globalThis.WDX = WDX;
})();
