// The Node and Chromium sides of bench/wdx_codec.sh, and the report.
// Makes the seeded stream (100,000 frames, payloads of 0 to 1,024 bytes,
// 0 to 8 noise bytes between frames, 1 % with a damaged CRC), runs the C++
// bench on it, splits it with WDX.parser() in Node and in headless Chromium
// (on /web/js/wdx.js as the service serves it), builds the frames again
// with WDX.frame, and compares frame counts and SHA-256 digests.
//
// Usage: node bench/wdx_codec.mjs <cpp bench> <quelor-studio> [passes]
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { WDX, seededRandom } from "../tests/node/lib/wdx-fixtures.mjs";
import { launchChromium, newPage, harnessDocument } from "../tests/node/lib/browser.mjs";
import { startService } from "../tests/node/lib/service.mjs";

const [cppBench, binary, passesArg] = process.argv.slice(2);
const passes = Number(passesArg || 5);
const FRAMES = 100000;
const CHUNK = 1024;

function makeStream() {
  const random = seededRandom(0x5eed);
  const parts = [];
  const specs = [];
  for (let n = 0; n < FRAMES; n++) {
    const noise = Math.floor(random() * 9);
    if (noise) parts.push(Uint8Array.from({ length: noise }, () => Math.floor(random() * 256)));
    const payload = Uint8Array.from({ length: Math.floor(random() * 1025) }, () => Math.floor(random() * 256));
    const command = Math.floor(random() * 256);
    const frame = WDX.frame(command, payload);
    if (random() < 0.01) frame[frame.length - 2] ^= 0xff;
    parts.push(frame);
    specs.push(Uint8Array.of(command, payload.length >> 8, payload.length & 0xff), payload);
  }
  const join = (list) => {
    const out = new Uint8Array(list.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of list) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  };
  return { stream: join(parts), list: join(specs) };
}

// The code run in Node and, as text, in the page: split and build passes.
function measure(WDX, stream, list, passes, CHUNK) {
  const split = [];
  let frames = [];
  for (let pass = 0; pass < passes; pass++) {
    frames = [];
    const parser = WDX.parser();
    const start = performance.now();
    for (let at = 0; at < stream.length; at += CHUNK) {
      const found = parser.push(stream.subarray(at, at + CHUNK));
      for (let i = 0; i < found.length; i++) frames.push(found[i]);
    }
    split.push((performance.now() - start) / 1000);
  }
  const build = [];
  let builtBytes = 0;
  for (let pass = 0; pass < passes; pass++) {
    builtBytes = 0;
    const start = performance.now();
    for (let at = 0; at + 3 <= list.length;) {
      const length = (list[at + 1] << 8) | list[at + 2];
      builtBytes += WDX.frame(list[at], list.subarray(at + 3, at + 3 + length)).length;
      at += 3 + length;
    }
    build.push((performance.now() - start) / 1000);
  }
  // VER CMD LEN(u16 BE) PAYLOAD per frame, for the digest.
  let size = 0;
  for (const f of frames) size += 4 + f.payload.length;
  const digestInput = new Uint8Array(size);
  let at = 0;
  for (const f of frames) {
    digestInput.set([f.version, f.cmd, f.payload.length >> 8, f.payload.length & 0xff], at);
    digestInput.set(f.payload, at + 4);
    at += 4 + f.payload.length;
  }
  return { split, build, builtBytes, frames: frames.length, digestInput };
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

const { stream, list } = makeStream();
const work = mkdtempSync(path.join(tmpdir(), "qs-wdx-bench-"));
const cleanups = [];
const onEnd = (fn) => cleanups.unshift(fn);
try {
  writeFileSync(path.join(work, "stream.bin"), stream);
  writeFileSync(path.join(work, "frames.bin"), list);
  const cpp = JSON.parse(execFileSync(cppBench, [path.join(work, "stream.bin"), path.join(work, "frames.bin"), String(passes)]));

  const node = measure(WDX, stream, list, passes, CHUNK);
  node.sha256 = createHash("sha256").update(node.digestInput).digest("hex");

  process.env.QS_BINARY = binary;
  const service = await startService(onEnd);
  const browser = await launchChromium(onEnd);
  const page = await newPage(browser);
  const origin = service.origin;
  await page.route(`${origin}/__bench__/`, (route) => route.fulfill({ status: 200, contentType: "text/html; charset=utf-8",
    body: harnessDocument(["/web/js/wdx.js"]) }));
  await page.route(`${origin}/__bench__/stream`, (route) => route.fulfill({ status: 200, body: Buffer.from(stream) }));
  await page.route(`${origin}/__bench__/frames`, (route) => route.fulfill({ status: 200, body: Buffer.from(list) }));
  await page.goto(`${origin}/__bench__/`);
  const chromium = await page.evaluate(async ([source, passes, CHUNK]) => {
    const measure = new Function("return " + source)();
    const bytes = async (url) => new Uint8Array(await (await fetch(url)).arrayBuffer());
    const result = measure(WDX, await bytes("stream"), await bytes("frames"), passes, CHUNK);
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", result.digestInput));
    delete result.digestInput;
    result.sha256 = [...digest].map((b) => b.toString(16).padStart(2, "0")).join("");
    return result;
  }, [measure.toString(), passes, CHUNK]);

  const mb = stream.length / 1e6;
  const rows = [["C++ take_frames / build_frame", cpp], ["Node WDX.parser / WDX.frame", node], ["Chromium WDX.parser / WDX.frame", chromium]];
  console.log(`stream: ${FRAMES} frames, ${mb.toFixed(1)} MB, fed ${CHUNK} bytes at a time; ${passes} passes, medians`);
  for (const [name, r] of rows) {
    const s = median(r.split);
    const b = median(r.build);
    console.log(`${name.padEnd(34)} split ${(r.frames / s).toFixed(0).padStart(9)} frames/s ${(mb / s).toFixed(1).padStart(7)} MB/s` +
      `   build ${(FRAMES / b).toFixed(0).padStart(9)} frames/s ${(r.builtBytes / 1e6 / b).toFixed(1).padStart(7)} MB/s` +
      `   frames ${r.frames} sha256 ${r.sha256.slice(0, 16)}…`);
  }
  const splitRate = (r) => r.frames / median(r.split);
  const buildRate = (r) => FRAMES / median(r.build);
  console.log(`split ratio to C++: Chromium ${(splitRate(chromium) / splitRate(cpp)).toFixed(2)} (aim 0.25 or better), ` +
    `Node ${(splitRate(node) / splitRate(cpp)).toFixed(2)}`);
  console.log(`build ratio to C++: Chromium ${(buildRate(chromium) / buildRate(cpp)).toFixed(2)}, Node ${(buildRate(node) / buildRate(cpp)).toFixed(2)}`);
  const same = rows.every(([, r]) => r.frames === cpp.frames && r.sha256 === cpp.sha256) &&
    rows.every(([, r]) => r.builtBytes === cpp.builtBytes);
  if (!same) {
    console.error("the readers disagree on the frames or the built bytes");
    process.exitCode = 1;
  }
} finally {
  for (const fn of cleanups) await fn();
  rmSync(work, { recursive: true, force: true });
}
