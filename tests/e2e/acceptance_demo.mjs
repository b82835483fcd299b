// Serial-screen acceptance as an AI tool sees it, through the real MCP
// bridge (`quelor-studio --mcp`) against a running service (scripts/run).
// Run `npm ci --prefix tests/node` once, then
//   scripts/node tests/e2e/acceptance_demo.mjs
// or, with the service started on the lab's acceptance rig
//   scripts/run --wdx-flash-port /dev/cu.wchusbserial5a3c0222d1 \
//     --wdx-test-port /dev/cu.wchusbserial5a3c0222d3 --wdx-board vyx6207
// the hardware walk:
//   scripts/node tests/e2e/acceptance_demo.mjs --hardware
// QS_BINARY names another executable, QS_PORT another service port,
// QS_STATE the service's state directory (only to print where the reports
// lie; by default read from the process serving QS_PORT, which may run
// under another HOME), QUELOR_LAB the lab's directory (default
// /tmp/quelor-lab).
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { Client, StdioClientTransport, projectFiles, resultValue, sourceDir as ROOT } from "../node/lib/mcp.mjs";
import { serviceStateDir } from "../node/lib/service-state.mjs";

const BINARY = process.env.QS_BINARY ?? path.join(ROOT, "build/release/src/main/quelor-studio");
const PORT = Number(process.env.QS_PORT ?? 18765);
const STATE = process.env.QS_STATE || serviceStateDir(PORT);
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

// Polls every `pace` ms from the submission's reply on; prints each new
// state; answers the final report and the states seen.
async function follow(runId, submitted, pace = 500) {
  const seen = [submitted.state];
  console.log(`   ${submitted.state}`);
  for (;;) {
    const report = await call("get_wdx_acceptance", { run_id: runId });
    if (seen.at(-1) !== report.state) {
      seen.push(report.state);
      console.log(`   ${report.state}`);
    }
    if (FINAL.has(report.state)) return Object.assign(report, { seen });
    await sleep(pace);
  }
}

function results(list) {
  for (const r of list ?? []) console.log(`   ${r.passed ? "✓" : "✗"} ${r.name}: ${r.received.join(" | ") || "(nothing)"}`);
}

let step = 0;
const say = (text) => console.log(`${++step}. ${text}`);

async function simulationWalk() {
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

  say(STATE ? `the reports lie, pretty-printed, in ${path.join(STATE, "source-workspaces", ".wdx-acceptance")}/`
    : "the reports lie, pretty-printed, in source-workspaces/.wdx-acceptance/ of the service's state directory " +
      "(QS_STATE names it when the service's process cannot be read)");
}

// ---------------------------------------------------------------- the rig

const LAB = process.env.QUELOR_LAB ?? "/tmp/quelor-lab";
const RIG = "vyx6207-b";
const TEST_PORT = "/dev/cu.wchusbserial5a3c0222d3";
// The screen's report of 0x0100 holding 501 where the write put 500.
const WRONG_REPORT = "AA 55 01 00 08 A1 01 00 05 00 02 01 F5 37 68";

// One control request to the rig's device: its reply.
function lab(op, members) {
  const args = ["ctl", RIG, op, ...(members ? [JSON.stringify(members)] : [])];
  return JSON.parse(execFileSync(path.join(ROOT, "tools/lab/lab"), args, { encoding: "utf8" }));
}

// The stand-in tool's calls so far.
function toolCalls() {
  try {
    return readFileSync(path.join(LAB, "calls.jsonl"), "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
  } catch {
    return [];
  }
}

// One workspace-page request to the service.
async function page(operation, body) {
  const origin = `http://127.0.0.1:${PORT}`;
  const reply = await fetch(`${origin}/api/source-workspace/${operation}`, {
    method: "POST", headers: { Origin: origin, "Content-Type": "application/json" }, body: JSON.stringify(body) });
  const value = await reply.json();
  if (!reply.ok) throw new Error(`${operation}: ${value.error}`);
  return value;
}

async function hardwareTask(title) {
  const task = submission("wdx-screen", { mode: "hardware" });
  say(title);
  return follow(task.request_id, await call("submit_wdx_acceptance", task), 20);
}

async function hardwareWalk() {
  lab("wdx", { clear: true });
  const flashesBefore = lab("get").counters.flashes ?? 0;
  const callsBefore = toolCalls().length;

  const passed = await hardwareTask("a hardware-mode task of wdx-screen with the basic suite, polled every 20 ms:");
  if (!passed.seen.includes("waiting_device")) {
    console.log("   (waiting_device lasted less than one poll: no other task held the device)");
  }
  if (passed.message) console.log(`   ${passed.message}`);

  say(`its flash: state ${passed.flash?.state}, stage ${passed.flash?.stage}; the device results:`);
  results(passed.deviceTests);

  const device = lab("get");
  const screen = lab("wdx");
  const flashes = toolCalls().slice(callsBefore).filter((c) => c.args.includes("flash") && !c.args.includes("--help"));
  say(`on the lab: ${RIG}'s script area holds ${readdirSync(device.luadb).sort().join(", ")}; ` +
      `flashes ${flashesBefore} -> ${device.counters.flashes ?? 0}; the screen received, in order:`);
  for (const frame of screen.received) console.log(`   ${frame}`);
  console.log(`   the tool's flash calls (calls.jsonl): ${flashes.length}`);
  for (const c of flashes) console.log(`   quelor-cli ${c.args.join(" ")}`);

  lab("wdx", { clear: true, faults: [{ command: 0x81, replyHex: WRONG_REPORT }] });
  const failed = await hardwareTask("the screen's answer to 0x81 replaced by a report of 501, a new request id:");
  console.log(`   functionalFailure ${failed.functionalFailure}: ${failed.message}`);
  results(failed.deviceTests);
  lab("wdx", { clear: true });

  const record = (await page("wdx/ports", {})).ports.find((p) => p.port_name === TEST_PORT);
  const { session } = await page("wdx/connect", { port: TEST_PORT, portIdentity: record?.identity ?? null, baudRate: 115200 });
  try {
    const blocked = await hardwareTask(`a debugging session open on ${TEST_PORT} through wdx/connect; a third task:`);
    console.log(`   ${blocked.message}`);
  } finally {
    await page("wdx/close", { session });
  }
}

if (process.argv.includes("--hardware")) {
  await hardwareWalk();
} else {
  await simulationWalk();
}
await client.close();
