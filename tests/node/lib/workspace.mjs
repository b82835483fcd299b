// The local workspace page against the real service and the stand-in
// engine: the service on free ports, the page opened at its own origin,
// fixture projects as ZIP files, drafts submitted as an AI tool would, a
// ZIP builder with knobs for the archive readers and a builder of PCF2
// frame records.
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { deflateRawSync } from "node:zlib";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { before, after } from "node:test";
import { newPage, sourceFile, onEnd, launchChromium } from "./browser.mjs";
import { startService, call, waitFor, cliTool } from "./service.mjs";
import { sourceDir } from "./wdx-fixtures.mjs";
import { PATIENCE } from "./patience.mjs";

export const fixturesDir = path.join(sourceDir, "tests/fixtures/projects");

// The five serial-screen tool files the page loads besides its own.
export const dockFiles = ["/web/js/wdx.js", "/web/js/wdx-screen.js", "/web/js/wdx-tests.js", "/web/js/wdx-serial.js", "/web/css/wdx-serial.css"];

// A service with its own workspace; `call(op, body)` posts as the page does.
// The simulator's source check runs the lab's flashing tool, which needs
// no devices: an empty lab description serves it.
export async function startWorkspace(t, { env = {}, ...options } = {}) {
  const lab = await mkdtemp(path.join(tmpdir(), "qs-node-page-lab-"));
  await writeFile(path.join(lab, "lab.json"), "{}");
  onEnd(t, () => rm(lab, { recursive: true, force: true }));
  const service = await startService(t, { env: { QUELOR_STUDIO_CLI: cliTool, QUELOR_LAB: lab, ...env }, ...options });
  return { service, origin: service.origin, call: (operation, body) => call(service, operation, body) };
}

// For a describe block: one browser and one service for its tests, with
// fixture projects imported. The members (browser, workspace, projects) are
// filled before its first test; `cleanup(fn)` runs fn after its last.
export function workspaceSuite(fixtures = []) {
  const cleanups = [];
  const suite = { projects: {}, cleanup: (fn) => cleanups.unshift(fn) };
  before(async () => {
    suite.browser = await launchChromium(suite.cleanup);
    suite.workspace = await startWorkspace(suite.cleanup);
    for (const name of fixtures) suite.projects[name] = await importFixture(suite.workspace, name);
  });
  after(async () => {
    for (const fn of cleanups) await fn();
  });
  return suite;
}

// Posts one MCP operation through /api/mcp/call; answers the parsed reply.
export async function mcpCall(workspace, operation, args) {
  const response = await fetch(`${workspace.origin}/api/mcp/call`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Origin: workspace.origin },
    body: JSON.stringify({ operation, arguments: args }),
  });
  const body = await response.json();
  if (response.status !== 200) throw new Error(`${operation}: ${body.error}`);
  return body;
}

// Submits a draft named `name` of fixture `fixture` (or of `files`, path
// -> text) with `summary`, its sources as a ZIP.
export function submitDraft(workspace, { name = "counter", fixture = name, files, summary = "改进计数器" } = {}) {
  const entries = files ? Object.entries(files).map(([file, data]) => ({ name: file, data })) : fixtureEntries(fixture);
  return mcpCall(workspace, "submit_source_draft", { name, summary, data: buildZip(entries).toString("base64") });
}

// Imports fixture `name` through the raw ZIP route; answers the record.
// Project ids follow the content, so each file name adds a note of its own.
export async function importFixture(workspace, name, { fileName = name + ".zip" } = {}) {
  const response = await fetch(`${workspace.origin}/api/source-workspace/import`, {
    method: "POST",
    headers: { "Content-Type": "application/zip", Origin: workspace.origin, "X-Studio-Project-Name": encodeURIComponent(fileName) },
    body: fixtureZip(name, [{ name: "notes.txt", data: fileName }]),
  });
  const body = await response.json();
  if (response.status !== 200) throw new Error("import: " + body.error);
  return body;
}

// Opens the workspace page at `path` of the service's origin. `routes`
// (pattern -> handler) are installed first; `withoutDock` answers the five
// serial-screen tool files 404; `clock` installs Playwright's clock first
// (time flows until the test pauses it).
export async function openWorkspace(browser, workspace, { path: at = "/", routes = {}, withoutDock = false, context = {}, clock = false } = {}) {
  const page = await newPage(browser, context);
  if (clock) await page.clock.install();
  page.requests = [];
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (url.pathname.startsWith("/api/")) {
      let body = null;
      try {
        body = JSON.parse(request.postData() || "null");
      } catch {
        body = request.postData();
      }
      page.requests.push({ path: url.pathname, op: url.pathname.replace("/api/source-workspace/", ""), body, headers: request.headers() });
    }
  });
  if (withoutDock) {
    for (const file of dockFiles) await page.route(workspace.origin + file + "*", (route) => route.fulfill({ status: 404, body: "" }));
  }
  // A handler still at work when the test closes the page fails quietly;
  // before that its error is one of the page's problems.
  const guarded = (handler) => async (route) => {
    try {
      return await handler(route);
    } catch (error) {
      if (!page.isClosed()) page.problems.push("route: " + error.message);
    }
  };
  for (const [pattern, handler] of Object.entries(routes)) {
    await page.route(pattern.startsWith("/") ? workspace.origin + pattern : pattern, guarded(handler));
  }
  await page.goto(workspace.origin + at);
  return page;
}

// The operations the page posted, optionally only `op`.
export const posted = (page, op) => page.requests.filter((r) => !op || r.op === op);

// Waits until the page posted `op` (with a body `accept` takes) `count`
// times in all; answers those requests.
export async function waitForPosted(page, op, { accept = () => true, count = 1, timeoutMs = PATIENCE } = {}) {
  return waitFor(() => {
    const found = posted(page, op).filter((r) => accept(r.body));
    return found.length >= count ? found : null;
  }, `${count} ${op} request(s)`, { timeoutMs });
}

// Serves the page's files from the source tree at `origin` (another host
// name); every request outside /web/ is recorded and refused.
export async function openElsewhere(browser, origin) {
  const page = await newPage(browser);
  page.apiRequests = [];
  await page.route(origin + "/**", async (route) => {
    const url = new URL(route.request().url());
    const file = url.pathname.startsWith("/web/") ? await sourceFile(url.pathname) : null;
    if (file) return route.fulfill({ status: 200, contentType: file.contentType, body: file.body });
    if (!url.pathname.startsWith("/web/")) page.apiRequests.push(url.pathname);
    return route.fulfill({ status: 404, body: "" });
  });
  await page.goto(origin + "/web/source-workspace.html");
  return page;
}

// No uncaught error and no console error other than a refused request
// (the page shows those itself).
export function noPageErrors(page) {
  const problems = page.problems.filter((p) => !p.startsWith("console: Failed to load resource"));
  if (problems.length) throw new Error("page errors: " + problems.join("; "));
}

// On a time-out the error names what the element showed instead.
export async function waitForText(page, selector, text, { timeout = PATIENCE } = {}) {
  try {
    await page.waitForFunction(([s, t]) => {
      const element = document.querySelector(s);
      return element && element.textContent.includes(t);
    }, [selector, text], { timeout });
  } catch (error) {
    const shown = await page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector).catch(() => null);
    // A new error: the runner prints the stack, which already holds the
    // time-out's message.
    throw new Error(`${selector} shows ${JSON.stringify(shown)}, expected to include ${JSON.stringify(text)}`, { cause: error });
  }
}

export { waitFor };

// ---------------------------------------------------------------------------
// ZIP builder

const crcTable = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

export function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// Builds a ZIP from `entries` [{name, data (string or bytes), and knobs:
// method (0 stored, 8 deflated, or another number written as is), flags,
// size (declared size), localExtra (bytes of extra field in the local
// header only)}]. Archive knobs: comment, trailing (bytes after the end
// record), disk (disk number), centralSignature (of the first header),
// declaredEntries, directorySize.
export function buildZip(entries, knobs = {}) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const entry of entries) {
    const name = Buffer.from(entry.name, "utf8");
    const data = Buffer.isBuffer(entry.data) || entry.data instanceof Uint8Array ? Buffer.from(entry.data) : Buffer.from(entry.data ?? "", "utf8");
    const method = entry.method ?? 8;
    const body = method === 8 ? deflateRawSync(data) : data;
    const extra = Buffer.alloc(entry.localExtra ?? 0, 0);
    const size = entry.size ?? data.length;
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(entry.flags ?? 0x0800, 6);
    local.writeUInt16LE(method, 8);
    local.writeUInt32LE(crc32(data), 14);
    local.writeUInt32LE(body.length, 18);
    local.writeUInt32LE(size, 22);
    local.writeUInt16LE(name.length, 26);
    local.writeUInt16LE(extra.length, 28);
    locals.push(local, name, extra, body);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(centrals.length === 0 && knobs.centralSignature !== undefined ? knobs.centralSignature : 0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(entry.flags ?? 0x0800, 8);
    central.writeUInt16LE(method, 10);
    central.writeUInt32LE(crc32(data), 16);
    central.writeUInt32LE(body.length, 20);
    central.writeUInt32LE(size, 24);
    central.writeUInt16LE(name.length, 28);
    central.writeUInt32LE(offset, 42);
    centrals.push(central, name);
    offset += 30 + name.length + extra.length + body.length;
  }
  const directory = Buffer.concat(centrals);
  const comment = Buffer.from(knobs.comment ?? "", "utf8");
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(knobs.disk ?? 0, 4);
  end.writeUInt16LE(knobs.disk ?? 0, 6);
  end.writeUInt16LE(knobs.declaredEntries ?? entries.length, 8);
  end.writeUInt16LE(knobs.declaredEntries ?? entries.length, 10);
  end.writeUInt32LE(knobs.directorySize ?? directory.length, 12);
  end.writeUInt32LE(offset, 16);
  end.writeUInt16LE(comment.length, 20);
  return Buffer.concat([...locals, directory, end, comment, Buffer.from(knobs.trailing ?? [])]);
}

// The files of fixture project `name` as entries (paths under the folder).
export function fixtureEntries(name) {
  const dir = path.join(fixturesDir, name);
  const out = [];
  const walk = (sub) => {
    for (const entry of readdirSync(path.join(dir, sub), { withFileTypes: true })) {
      const relative = sub ? `${sub}/${entry.name}` : entry.name;
      if (entry.isDirectory()) walk(relative);
      else out.push({ name: relative, data: readFileSync(path.join(dir, relative)) });
    }
  };
  walk("");
  return out.sort((a, b) => (a.name < b.name ? -1 : 1));
}

export function fixtureZip(name, extra = []) {
  return buildZip([...fixtureEntries(name), ...extra]);
}

// ---------------------------------------------------------------------------
// PCF2 frame records

// A record of `width` x `height` RGB565 pixels from `pixel(x, y)`; knobs
// override header fields: magic, format, stride, size, trailing.
export function frameRecord(width, height, pixel = () => 0, knobs = {}) {
  const pixels = Buffer.alloc(width * height * 2);
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) pixels.writeUInt16LE(pixel(x, y), (y * width + x) * 2);
  const header = Buffer.alloc(19);
  header.write(knobs.magic ?? "PCF2", 0, "latin1");
  header.writeUInt32LE(knobs.sequence ?? 1, 4);
  header.writeUInt16LE(width, 8);
  header.writeUInt16LE(height, 10);
  header.writeUInt8(knobs.format ?? 1, 12);
  header.writeUInt16LE(knobs.stride ?? width * 2, 13);
  header.writeUInt32LE(knobs.size ?? pixels.length, 15);
  return Buffer.concat([header, pixels, Buffer.from(knobs.trailing ?? [])]);
}

// The RGBA bytes the page must paint for an RGB565 record's pixels.
export function expandRgb565(record) {
  const count = record.readUInt32LE(15) / 2;
  const out = Buffer.alloc(count * 4);
  for (let i = 0; i < count; i++) {
    const v = record.readUInt16LE(19 + i * 2);
    const r = v >> 11;
    const g = (v >> 5) & 0x3f;
    const b = v & 0x1f;
    out[i * 4] = r * 8 + Math.floor(r / 4);
    out[i * 4 + 1] = g * 4 + Math.floor(g / 16);
    out[i * 4 + 2] = b * 8 + Math.floor(b / 4);
    out[i * 4 + 3] = 255;
  }
  return out;
}
