// The measurement behind bench/page_frames.sh (run from tests/node, where
// playwright-core is installed).
import { randomUUID } from "node:crypto";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { launchChromium } from "../tests/node/lib/browser.mjs";
import { startWorkspace, openWorkspace, buildZip, fixtureEntries } from "../tests/node/lib/workspace.mjs";
import { waitFor } from "../tests/node/lib/service.mjs";

const seconds = Number(process.argv[2] || 10);
const cases = [
  { width: 800, height: 480, fps: 30 },
  { width: 800, height: 480, fps: 60 },
  { width: 1024, height: 1024, fps: 30 },
];

const cleanups = [];
const onEnd = (fn) => cleanups.unshift(fn);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// The scripted client of bench/frame_path.sh, on the same service and run:
// preview/frame with the last sequence, paced to 60 a second; answers the
// frames it received per second.
async function scriptedClient(workspace, id, runId, seconds) {
  const url = `${workspace.origin}/api/source-workspace/preview/frame`;
  const headers = { "Content-Type": "application/json", Origin: workspace.origin };
  let sequence = null;
  let frames = 0;
  const end = performance.now() + seconds * 1000;
  while (performance.now() < end) {
    const begin = performance.now();
    const body = sequence === null ? { id, runId } : { id, runId, sequence };
    const response = await fetch(url, { method: "POST", headers, body: JSON.stringify(body) });
    const data = new Uint8Array(await response.arrayBuffer());
    if (response.status === 200 && data.length >= 8) {
      sequence = new DataView(data.buffer, data.byteOffset, data.byteLength).getUint32(4, true);
      frames += 1;
    }
    const rest = 1000 / 60 - (performance.now() - begin);
    if (rest > 0) await sleep(rest);
  }
  return frames / seconds;
}

const streamed = (lines) => lines.map((line) => /I\/engine frames streamed (\d+)/.exec(line)).filter(Boolean).map((m) => Number(m[1]));

try {
  const dir = await mkdtemp(path.join(tmpdir(), "qs-bench-page-"));
  onEnd(() => rm(dir, { recursive: true, force: true }));
  const switches = path.join(dir, "engine.json");
  await writeFile(switches, JSON.stringify({ maxFps: 60, logFiles: false, frameCounts: true }));
  const browser = await launchChromium(onEnd);
  const workspace = await startWorkspace(onEnd, { env: { QUELOR_ENGINE_LAB: switches } });
  console.log(`case            painted/s  streamed/s  ratio  status/s  client/s`);
  for (const c of cases) {
    const conf = `return { width = ${c.width}, height = ${c.height}, fps = ${c.fps} }\n`;
    const entries = fixtureEntries("spinner").map((e) => (e.name === "spinner_conf.lua" ? { ...e, data: conf } : e));
    const imported = await workspace.call("import", { name: `spinner-${c.width}-${c.fps}.zip`, data: buildZip(entries).toString("base64") });
    const id = imported.body.id;
    const page = await openWorkspace(browser, workspace, { path: "/web/source-workspace.html?project=" + id });
    await page.waitForFunction(() => !document.querySelector("#preview-canvas").hidden, null, { timeout: 60000 });
    await sleep(1500); // the loop settles
    const statusOf = async () => (await workspace.call("status", { id, screenshot: false })).body.logs;
    const before = streamed(await statusOf());
    const mark = page.requests.length;
    await sleep(seconds * 1000);
    const after = streamed(await statusOf());
    const window = page.requests.slice(mark);
    const sequences = new Set(window.filter((r) => r.op === "preview/frame" && r.body.sequence !== null).map((r) => r.body.sequence));
    const statuses = window.filter((r) => r.op === "status").length;
    // The engine's count is cumulative; the lines of this window are those
    // after the last line seen before it.
    const engine = after.at(-1) - before.at(-1);
    const elapsed = (after.length - before.length) || seconds;
    const painted = sequences.size / seconds;
    const sent = engine / elapsed;
    await page.context().close();
    // The page released its run on leaving; the scripted client reads a
    // new run of the same project for as long.
    await waitFor(async () => (await workspace.call("status", { id, screenshot: false })).body.phase !== "running", "the page's run to end");
    const owner = randomUUID().replaceAll("-", "");
    const runId = (await workspace.call("start", { id, preview: owner })).body.runId;
    await waitFor(async () => (await fetch(`${workspace.origin}/api/source-workspace/preview/frame`, { method: "POST",
      headers: { "Content-Type": "application/json", Origin: workspace.origin }, body: JSON.stringify({ id, runId }) })).status === 200,
    "the scripted client's first frame", { timeoutMs: 60000 });
    const client = await scriptedClient(workspace, id, runId, seconds);
    await workspace.call("preview/close", { id, preview: owner });
    const label = `${c.width}x${c.height}@${c.fps}`.padEnd(16);
    console.log(`${label}${painted.toFixed(1).padStart(9)}  ${sent.toFixed(1).padStart(10)}  ${(painted / sent).toFixed(2).padStart(5)}  ` +
      `${(statuses / seconds).toFixed(2).padStart(8)}  ${client.toFixed(1).padStart(8)}`);
  }
} finally {
  for (const fn of cleanups) await fn();
}
