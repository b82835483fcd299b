// Serial-screen acceptance as an AI tool sees it, through the real MCP
// bridge (`quelor-studio --mcp`) against a running service (scripts/run).
// Run `npm ci --prefix tests/node` once, then
//   node tests/e2e/acceptance_demo.mjs
// QS_BINARY names another executable, QS_PORT another service port,
// QS_STATE the service's state directory (only to print where the reports
// lie).
import { randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { Client, StdioClientTransport, projectFiles, resultValue, sourceDir as ROOT } from "../node/lib/mcp.mjs";

const BINARY = process.env.QS_BINARY ?? path.join(ROOT, "build/release/src/main/quelor-studio");
const PORT = Number(process.env.QS_PORT ?? 18765);
const STATE = process.env.QS_STATE ?? path.join(os.homedir(), "Library/Application Support/Quelor Studio/Workspace");
const BASIC = JSON.parse(readFileSync(path.join(ROOT, "tests/fixtures/acceptance/basic.json"), "utf8"));
const project = (name) => projectFiles(path.join(ROOT, "tests/fixtures/projects", name));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const FINAL = new Set(["passed", "simulation_passed", "failed", "device_blocked", "interrupted"]);

const transport = new StdioClientTransport({ command: BINARY, args: ["--mcp", "--port", `${PORT}`] });
const client = new Client({ name: "quelor-studio-acceptance-demo", version: "1.0.0" });
await client.connect(transport);

async function call(name, args) {
  return resultValue(await client.callTool({ name, arguments: args }));
}

// The error text of a refused call.
async function refusal(name, args) {
  const result = await client.callTool({ name, arguments: args });
  return result.isError ? result.content[0].text : `(accepted: ${result.content[0].text.slice(0, 60)}…)`;
}

function submission(folder, extra = {}) {
  return { name: "wdx-screen", board: "Vyx6207", files: project(folder), request_id: randomUUID(),
           uart_id: BASIC.uart_id, cases: BASIC.cases, ...extra };
}

// Polls every 500 ms from the submission's reply on; prints each new
// state; answers the final report.
async function follow(runId, submitted) {
  const seen = [submitted.state];
  console.log(`   ${submitted.state}`);
  for (;;) {
    const report = await call("get_wdx_acceptance", { run_id: runId });
    if (seen.at(-1) !== report.state) {
      seen.push(report.state);
      console.log(`   ${report.state}`);
    }
    if (FINAL.has(report.state)) return report;
    await sleep(500);
  }
}

function results(list) {
  for (const r of list ?? []) console.log(`   ${r.passed ? "✓" : "✗"} ${r.name}: ${r.received.join(" | ") || "(nothing)"}`);
}

let step = 0;
const say = (text) => console.log(`${++step}. ${text}`);

const first = submission("wdx-screen");
const queued = await call("submit_wdx_acceptance", first);
say(`submitted wdx-screen with the basic suite: ${queued.state}, attempt ${queued.attempt}, previousRun ${queued.previousRun}`);

say("get_wdx_acceptance every 500 ms:");
const passed = await follow(first.request_id, queued);

say(`simulator results, validation ${passed.validation?.status}:`);
results(passed.simulation);

const again = await call("submit_wdx_acceptance", first);
say(`the same call again: runId ${again.runId === first.request_id ? "unchanged" : again.runId}, state ${again.state} (no second task)`);

const buggy = submission("wdx-screen-buggy");
say("wdx-screen-buggy:");
const failed = await follow(buggy.request_id, await call("submit_wdx_acceptance", buggy));
console.log(`   ${failed.message}`);
results(failed.simulation);

const repair = submission("wdx-screen", { previous_run: buggy.request_id });
const repaired = await call("submit_wdx_acceptance", repair);
say(`repair with the fixed code: attempt ${repaired.attempt}, previousRun ${repaired.previousRun}`);
await follow(repair.request_id, repaired);
const twice = await refusal("submit_wdx_acceptance", submission("wdx-screen", { previous_run: buggy.request_id }));
say(`a second repair of the same task: ${twice}`);

const hardware = submission("wdx-screen", { mode: "hardware" });
say("a hardware-mode task:");
const blocked = await follow(hardware.request_id, await call("submit_wdx_acceptance", hardware));
console.log(`   ${blocked.message ?? ""}`);
results(blocked.deviceTests);

say(`the reports lie, pretty-printed, in ${path.join(STATE, "source-workspaces", ".wdx-acceptance")}/`);
await client.close();
