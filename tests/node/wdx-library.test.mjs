// The browser serial-screen library (web/js/wdx.js, web/js/wdx-screen.js)
// loaded in Node from the very files the service serves, against the
// reference cases shared with the C++ protocol tests.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { WDX, StudioWdxScreen, vectors, seededRandom } from "./lib/wdx-fixtures.mjs";

const hexOf = (bytes) => WDX.hex(bytes);
const frames = (parser, chunks) => chunks.flatMap((chunk) => parser.push(chunk));

// A malformed case's bytes: its hex, zero-padded to `padTo` bytes.
function caseBytes(c) {
  const bytes = WDX.fromHex(c.hex);
  if (!c.padTo) return bytes;
  const out = new Uint8Array(c.padTo);
  out.set(bytes);
  return out;
}

function chunksOf(c) {
  const out = [];
  for (const text of c.chunks) {
    const all = WDX.fromHex(text);
    const size = c.chunkSize || all.length;
    for (let at = 0; at < all.length; at += size) out.push(all.subarray(at, at + size));
  }
  return out;
}

test("reference frames build, parse and decode as the shared table says", () => {
  assert.equal(vectors.frames.length, 32);
  for (const v of vectors.frames) {
    const payload = WDX.fromHex(v.payload);
    assert.equal(hexOf(WDX.frame(v.command, payload)), v.frame, v.name);
    const parsed = WDX.parser().push(WDX.fromHex(v.frame));
    assert.equal(parsed.length, 1, v.name);
    assert.deepEqual({ ...parsed[0], payload: hexOf(parsed[0].payload) },
      { version: 1, cmd: v.command, payload: v.payload, validVersion: true }, v.name);
    if (v.entries) {
      assert.deepEqual(WDX.entries(payload), v.entries, v.name);
      const encoded = v.entries.map((e) => hexOf(WDX.entry(e.address, e.type, e.value))).join(" ");
      assert.equal(encoded, v.payload, v.name);
    }
  }
  for (const c of vectors.crc) assert.equal(WDX.crc(WDX.fromHex(c.bytes)), c.crc, c.bytes);
});

test("stream and malformed cases give the listed frames, each once", () => {
  for (const c of vectors.streams) {
    const found = frames(WDX.parser(), chunksOf(c));
    assert.deepEqual(found.map((f) => WDX.hex(WDX.fromHex(hexOf(rebuild(f))))), c.frames, c.what);
    if (c.versions) {
      assert.deepEqual(found.map((f) => f.version), c.versions, c.what);
      assert.ok(found.every((f) => f.validVersion === (f.version === 1)), c.what);
    }
  }
  for (const c of vectors.malformed) {
    assert.deepEqual(WDX.parser().push(caseBytes(c)).map((f) => hexOf(rebuild(f))), c.frames, c.what);
  }
});

// A decoded frame written back as bytes (its version kept).
function rebuild(f) {
  const bytes = WDX.frame(f.cmd, f.payload);
  bytes[2] = f.version;
  return bytes;
}

// A stream of `count` frames with noise, damaged CRCs and random payloads.
function randomStream(random, count) {
  const parts = [];
  for (let n = 0; n < count; n++) {
    const noise = Math.floor(random() * 4);
    for (let i = 0; i < noise; i++) parts.push(Uint8Array.of(random() < 0.3 ? 0xaa : Math.floor(random() * 256)));
    const payload = new Uint8Array(Math.floor(random() * (random() < 0.05 ? 1025 : 40)));
    for (let i = 0; i < payload.length; i++) payload[i] = Math.floor(random() * 256);
    const frame = WDX.frame(Math.floor(random() * 256), payload);
    if (random() < 0.05) frame[frame.length - 1] ^= 0x5a;
    parts.push(frame);
  }
  const total = parts.reduce((sum, p) => sum + p.length, 0);
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

test("a seeded random stream splits the same in C++ and in the browser scanner", (t) => {
  const split = process.env.QS_WDX_SPLIT;
  if (!split || !existsSync(split)) return t.skip("QS_WDX_SPLIT names the C++ split program");
  const random = seededRandom(20240611);
  const stream = randomStream(random, 20000);
  const parser = WDX.parser();
  const ours = [];
  for (let at = 0; at < stream.length;) {
    const size = 1 + Math.floor(random() * 2048);
    for (const f of parser.push(stream.subarray(at, at + size))) ours.push(hexOf(rebuild(f)));
    at += size;
  }
  const run = spawnSync(split, { input: stream, maxBuffer: 256 * 1024 * 1024 });
  assert.equal(run.status, 0, String(run.stderr));
  const theirs = String(run.stdout).split("\n").filter(Boolean);
  assert.ok(ours.length > 18000, `only ${ours.length} frames found`);
  assert.equal(ours.length, theirs.length);
  assert.deepEqual(ours, theirs);
});

test("hex text and frame limits", () => {
  for (const text of ["aa 55 01", " AA5501 ", "AA\n55\t01"]) assert.equal(hexOf(WDX.fromHex(text)), "AA 55 01", text);
  assert.equal(hexOf(WDX.fromHex("")), "");
  for (const text of ["A", "GG", "AA 5", "0x AA"]) assert.throws(() => WDX.fromHex(text), { message: "请输入偶数位 HEX 字节" }, text);
  for (const [cmd, payload] of [[256, []], [1.5, []], [-1, []], ["8F", []], [0x80, new Uint8Array(1025)]]) {
    assert.throws(() => WDX.frame(cmd, payload), { message: "命令或载荷长度无效" }, String(cmd));
  }
  assert.equal(WDX.frame(0x80, new Uint8Array(1024)).length, 1032);
  assert.equal(hexOf(WDX.frame(0x8f)), "AA 55 01 00 01 8F FE E4");
});

test("entry encodes within each type's range", () => {
  assert.equal(hexOf(WDX.entry(0x100, "I16", 500)), "01 00 05 00 02 01 F4");
  assert.equal(hexOf(WDX.entry(0x100, "I32", "-2")), "01 00 06 00 04 FF FF FF FE");
  assert.equal(hexOf(WDX.entry(0x100, "U16", " ")), "01 00 02 00 02 00 00");
  assert.equal(hexOf(WDX.entry(0x100, "F32", 3.4028235e38)), "01 00 07 00 04 7F 7F FF FF");
  const refused = [
    [0x100, "I16", 40000, "I16 数值超出范围"], [0x100, "U8", 1.5, "U8 数值超出范围"],
    [0x100, "F32", 1e39, "F32 数值超出范围"], [0x100, "F32", NaN, "F32 数值超出范围"],
    [0x100, "U32", -1, "U32 数值超出范围"], [0x100, "I8", "x", "I8 数值超出范围"],
    [0x10000, "U8", 1, "变量地址或类型无效"], [1.5, "U8", 1, "变量地址或类型无效"],
    [0x100, "U64", 1, "变量地址或类型无效"], [0x100, "toString", 1, "变量地址或类型无效"],
    [0x100, "STR", "a".repeat(1020), "变量数据过长"], [0x100, "STR", "中".repeat(340), "变量数据过长"],
  ];
  for (const [address, type, value, message] of refused) {
    assert.throws(() => WDX.entry(address, type, value), { message }, `${type} ${String(value).slice(0, 10)}`);
  }
  assert.equal(WDX.entry(0x100, "STR", "a".repeat(1019)).length, 1024);
  assert.equal(WDX.entry(0x100, "STR", "中".repeat(339) + "ab").length, 1024);
});

test("entries decode strictly", () => {
  for (const type of Object.keys(WDX.types)) {
    const id = WDX.types[type].id;
    assert.deepEqual(WDX.entries(Uint8Array.of(1, 0, id, 0, 0)), [{ address: 256, type, value: null }], type);
  }
  const refused = [
    ["01 00 02 00 04 00 00 00 01", "变量类型与长度不匹配"],
    [Array(33).fill("01 00 01 00 01 07").join(" "), "变量条目被截断或超过32条"],
    ["01 00 01 00 01 07 01 00 02 00", "变量条目被截断或超过32条"],
    ["01 00 08 00 00", "未知变量类型"],
    ["01 00 02 00 02 00", "变量数据被截断"],
  ];
  for (const [hex, message] of refused) assert.throws(() => WDX.entries(WDX.fromHex(hex)), { message }, hex);
  assert.throws(() => WDX.entries(WDX.fromHex("01 00 10 00 02 C3 28")), TypeError);
  assert.equal(WDX.entries(Array(32).fill([1, 0, 1, 0, 1, 7]).flat()).length, 32);
  assert.deepEqual(WDX.entries(WDX.fromHex("01 00 10 00 04 EF BB BF 41")), [{ address: 256, type: "STR", value: "\uFEFFA" }]);
  assert.equal(WDX.entries(WDX.entry(0x100, "F32", 0.1))[0].value, 0.10000000149011612);
  assert.equal(WDX.entries(WDX.entry(0x100, "I8", -128))[0].value, -128);
});

const screenDictionary = {
  variables: [
    { name: "temp", address: 0x100, type: "I16", initial: 25 },
    { name: "count", address: 0x102, type: "U16" },
    { name: "label", address: 0x104, type: "STR", initial: "hi" },
    { name: "big", address: 0x106, type: "STR", initial: "x".repeat(1019) },
    "not an object",
  ],
  pages: [{ index: 1, name: "主页" }, { index: 2, name: "设置" }, null],
};

function ask(screen, command, payloadHex, version = 1) {
  const reply = screen.receive({ command, version, payload: WDX.fromHex(payloadHex) });
  return reply === null ? null : hexOf(reply);
}
const ackOf = (command, code) => hexOf(WDX.frame(0xf0, [code ? 1 : 0, command, code]));

test("the simulated screen answers as a screen does", () => {
  const screen = StudioWdxScreen.create(screenDictionary, WDX);
  assert.equal(screen.currentPage, "主页");
  assert.equal(screen.variables.get(0x102).value, 0);
  const temp = hexOf(WDX.entry(0x100, "I16", 7));
  const cases = [
    ["write with one unknown address", 0x80, `${temp} 02 00 05 00 02 00 01`, ackOf(0x80, 3)],
    ["U16 written to an I16", 0x80, "01 00 02 00 02 00 01", ackOf(0x80, 4)],
    ["null U16", 0x80, "01 02 02 00 00", ackOf(0x80, 2)],
    ["undecodable entries", 0x80, "01 02 02 00", ackOf(0x80, 2)],
    ["empty write", 0x80, "", ackOf(0x80, 2)],
    ["read of 17 addresses", 0x81, Array(17).fill("01 00").join(" "), ackOf(0x81, 2)],
    ["read with an odd length", 0x81, "01 00 01", ackOf(0x81, 2)],
    ["read of an unknown address", 0x81, "01 00 09 99",
      hexOf(WDX.frame(0xa1, [...WDX.entry(0x100, "I16", 25), 0x09, 0x99, 0x01, 0x00, 0x00]))],
    ["read whose reply would exceed 1,024 bytes", 0x81, "01 06 01 00", ackOf(0x81, 7)],
    ["page 0", 0x82, "00 00", ackOf(0x82, 7)],
    ["unknown page", 0x82, "00 09", ackOf(0x82, 7)],
    ["3-byte page payload", 0x82, "00 02 00", ackOf(0x82, 2)],
    ["handshake with a payload", 0x8f, "00", ackOf(0x8f, 2)],
    ["handshake", 0x8f, "", "AA 55 01 00 07 A2 01 31 2E 30 00 00 ED F8"],
    ["system setting", 0x83, "01 50", ackOf(0x83, 6)],
    ["touch event", 0xa0, "00 01 01 00 05", null],
  ];
  for (const [what, command, payload, expected] of cases) assert.equal(ask(screen, command, payload), expected, what);
  assert.equal(ask(screen, 0x8f, "", 2), ackOf(0x8f, 5), "VER 2");
  assert.equal(screen.variables.get(0x100).value, 25, "refused writes change nothing");
  assert.equal(screen.variables.get(0x102).value, 0, "refused writes change nothing");
  assert.equal(hexOf(screen.ready()), "AA 55 01 00 07 A2 01 31 2E 30 00 00 ED F8");
});

test("the simulated screen stores accepted writes and switches pages", () => {
  const screen = StudioWdxScreen.create(screenDictionary, WDX);
  const write = hexOf([...WDX.entry(0x100, "I16", -5), 0x01, 0x04, 0x10, 0x00, 0x00]);
  assert.equal(ask(screen, 0x80, write), ackOf(0x80, 0));
  assert.equal(screen.variables.get(0x100).value, -5);
  assert.equal(screen.variables.get(0x104).value, "", "a null STR stores the empty text");
  assert.equal(ask(screen, 0x81, "01 00 01 04"), hexOf(WDX.frame(0xa1, [...WDX.entry(0x100, "I16", -5), 1, 4, 0x10, 0, 0])));
  assert.equal(ask(screen, 0x82, "00 02"), ackOf(0x82, 0));
  assert.equal(screen.currentPage, "设置");
  for (const odd of [null, 7, { variables: "x", pages: {} }, { variables: [1, null, { address: "1" }] }]) {
    const s = StudioWdxScreen.create(odd, WDX);
    assert.equal(s.currentPage, "");
    assert.equal(ask(s, 0x82, "00 01"), ackOf(0x82, 7));
  }
});
