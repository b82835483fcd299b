// The real service and the device lab for browser tests: the service on
// free loopback ports with a private HOME and state directory, and a lab
// started from a description in a private directory. Both are tied to this
// Node process: should it die without cleaning up (a cancelled test), the
// kernel signals them (parent-death signal) and the lab is stopped.
import { spawn, execFile } from "node:child_process";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { sourceDir } from "./wdx-fixtures.mjs";
import { PATIENCE } from "./patience.mjs";
import { onEnd } from "./browser.mjs";

const run = promisify(execFile);
export const labTool = path.join(sourceDir, "tools/lab/lab");
export const cliTool = path.join(sourceDir, "tools/lab/quelor-cli");
export const isRoot = typeof process.geteuid === "function" && process.geteuid() === 0;
const sanitizerMarkers = ["runtime error:", "AddressSanitizer", "LeakSanitizer"];

// Ports this process handed out: two calls before the first service binds
// must not name the same port.
const handedOut = new Set();

// A port free right now, below the kernel's ephemeral range: a stand-in
// or client that binds port 0 (or connects) between this call and the
// service's start can never be handed the same port.
export async function freePort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    if (handedOut.has(port)) continue;
    const free = await new Promise((resolve) => {
      const server = createServer();
      server.once("error", () => resolve(false));
      server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
    });
    if (free) {
      handedOut.add(port);
      return port;
    }
  }
}

// Resolves once `check()` is truthy; checks every `everyMs` until
// `timeoutMs` passed. For conditions outside the page (ports, processes).
export async function waitFor(check, what, { timeoutMs = PATIENCE, everyMs = 25 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((resolve) => setTimeout(resolve, everyMs));
  }
}

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// A unique lab port name for this process and call.
let labNames = 0;
export function uniqueName(prefix) {
  return `${prefix}${process.pid.toString(16)}${(labNames++).toString(16)}${Math.floor(Math.random() * 0xffff).toString(16)}`;
}

// Starts a lab from `description` (an object). Returns {dir, env, ctl,
// stop}; stopped when `t` ends (see onEnd).
export async function startLab(t, description) {
  const dir = await mkdtemp(path.join(tmpdir(), "qs-node-lab-"));
  const descPath = path.join(dir, "desc.json");
  await writeFile(descPath, JSON.stringify(description));
  // The guardian stops the lab should this process die first. It leads a
  // process group of its own, so stopping it also ends its sleep.
  const guardian = spawn("setpriv", ["--pdeathsig", "TERM", "sh", "-c",
    'trap \'"$0" stop --dir "$1" >/dev/null 2>&1; rm -rf "$1"; kill $! 2>/dev/null; exit 0\' TERM; while :; do sleep 3600 & wait $!; done',
    labTool, dir], { stdio: "ignore", detached: true });
  const stop = async () => {
    try {
      process.kill(-guardian.pid, "SIGKILL");
    } catch {
      // already gone
    }
    await run(labTool, ["stop", "--dir", dir]).catch(() => {});
    await rm(dir, { recursive: true, force: true });
  };
  try {
    await run(labTool, ["start", "--desc", descPath, "--dir", dir], { timeout: 60000 });
  } catch (error) {
    await stop();
    throw new Error("lab did not start: " + (error.stderr || error.message));
  }
  onEnd(t, stop);
  const ctl = async (device, op, members = {}) => {
    const { stdout } = await run(labTool, ["ctl", "--dir", dir, device, op, JSON.stringify(members)], { timeout: 60000 });
    const reply = JSON.parse(stdout);
    if (!reply.ok) throw new Error("lab ctl refused: " + stdout);
    return reply;
  };
  return { dir, env: { QUELOR_LAB: dir, QUELOR_STUDIO_CLI: cliTool }, ctl, stop };
}

// Starts the service; returns {port, devicePort, tlsPort, origin, state,
// stderr(), stop()}. Stopped when `t` ends; sanitizer reports on its
// standard error fail the stop. `ports` ({port, devicePort, tlsPort}) starts
// it again on the ports of an earlier one.
export async function startService(t, { env = {}, args = [], ports = null } = {}) {
  const binary = process.env.QS_BINARY;
  if (!binary) throw new Error("QS_BINARY names the quelor-studio binary");
  const tmp = await mkdtemp(path.join(tmpdir(), "qs-node-service-"));
  const home = path.join(tmp, "home");
  const state = path.join(tmp, "state");
  const [port, devicePort, tlsPort] = ports
    ? [ports.port, ports.devicePort, ports.tlsPort]
    : [await freePort(), await freePort(), await freePort()];
  const child = spawn("setpriv", ["--pdeathsig", "INT", binary, "--port", String(port), "--device-port", String(devicePort),
    "--tls-port", String(tlsPort), "--state-dir", state, "--no-browser", ...args], {
    env: { ...process.env, HOME: home, ...env }, stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  let stdout = "";
  child.stdout.on("data", (d) => (stdout += d));
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  let stopped = false;
  const stop = async () => {
    if (stopped) return;
    stopped = true;
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGINT");
    await exited;
    await rm(tmp, { recursive: true, force: true });
    const report = sanitizerMarkers.find((marker) => stderr.includes(marker));
    if (report) throw new Error("sanitizer report from the service:\n" + stderr);
  };
  onEnd(t, stop);
  await waitFor(async () => (await portOpen(port)) || child.exitCode !== null, "the service's main port");
  if (child.exitCode !== null) throw new Error("service did not start: " + stderr);
  const origin = `http://127.0.0.1:${port}`;
  return { port, devicePort, tlsPort, origin, state, stop, stderr: () => stderr, stdout: () => stdout };
}

// Posts one operation to the service as its own page would.
export async function call(service, operation, body = {}) {
  const response = await fetch(`${service.origin}/api/source-workspace/${operation}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Origin: service.origin },
    body: JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}
