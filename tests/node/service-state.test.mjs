// Where the demos say a running service keeps its files: read from the
// process serving the port, whatever HOME this process has.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir, homedir } from "node:os";
import path from "node:path";
import { startService } from "./lib/service.mjs";
import { serviceStateDir } from "./lib/service-state.mjs";

// A stand-in process that listens on a free loopback port with the given
// arguments, environment and working directory; answers its port.
async function listener(t, args, { env, cwd }) {
  const script = "const s = require('net').createServer().listen(0, '127.0.0.1', () => console.log(s.address().port));";
  const child = spawn(process.execPath, ["-e", script, "--", ...args], { env, cwd, stdio: ["ignore", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    await exited;
  });
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (data) => {
      out += data;
      if (out.includes("\n")) resolve(Number(out.trim()));
    });
    child.once("exit", () => reject(new Error("the listener ended: " + out)));
  });
}

test("the state directory comes from the serving process: its --state-dir, else its own HOME", async (t) => {
  const tmp = await mkdtemp(path.join(tmpdir(), "qs-node-state-"));
  t.after(() => rm(tmp, { recursive: true, force: true }));
  const otherHome = path.join(tmp, "another-home");
  assert.notEqual(otherHome, homedir());
  const cases = [
    {
      name: "no --state-dir, another HOME",
      args: ["--port", "0", "--no-browser"],
      expected: path.join(otherHome, "Library/Application Support/Quelor Studio/Workspace"),
    },
    { name: "a relative --state-dir", args: ["--state-dir", "state/here"], expected: path.join(tmp, "state/here") },
    { name: "--state-dir=DIR", args: ["--state-dir=/srv/qs-state"], expected: "/srv/qs-state" },
  ];
  for (const c of cases) {
    const port = await listener(t, c.args, { env: { ...process.env, HOME: otherHome }, cwd: tmp });
    assert.equal(serviceStateDir(port), c.expected, c.name);
  }
});

test("the real service, run under a HOME of its own, is found with its state directory", async (t) => {
  const service = await startService(t);
  assert.equal(serviceStateDir(service.port), service.state);
});
