// Designer flashing for AI tools: a real MCP client prepares a bundle of
// the largest size the bridge accepts (read from a local file by the
// bridge) and flashes the artifact on a lab device through the port the
// service recommends.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdtemp, rm, stat } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { resultValue, sourceDir } from "./lib/mcp.mjs";
import { isRoot, startLab, startService, uniqueName, waitFor } from "./lib/service.mjs";

const run = promisify(execFile);
const bundleBytes = 35651584;  // 34 MiB, the largest the bridge reads

test("a 34 MiB design bundle prepared and flashed through MCP", { skip: isRoot ? false : "the lab needs root" }, async (t) => {
  const port = uniqueName("mcpdesign");
  const lab = await startLab(t, { devices: [{
    name: "board", bootDelayMs: 0,
    ports: [{ name: port, entry: { vid: "1a86", pid: "55d3", serial_number: port.toUpperCase(),
                                   product: "USB-Enhanced-SERIAL CH343", interface: "0" } }],
  }] });
  const service = await startService(t, { env: lab.env, args: ["--resources", path.join(lab.dir, "resources")] });
  const work = await mkdtemp(path.join(tmpdir(), "qs-node-design-"));
  t.after(() => rm(work, { recursive: true, force: true }));
  const bundle = path.join(work, "design.zip");
  await run("python3", [path.join(sourceDir, "tests/fixtures/design/make_bundle.py"), bundle,
    "--spec", JSON.stringify({ size: bundleBytes })]);
  assert.equal((await stat(bundle)).size, bundleBytes);

  const transport = new StdioClientTransport({
    command: process.env.QS_BINARY, args: ["--mcp", "--port", `${service.port}`], stderr: "pipe",
  });
  const client = new Client({ name: "quelor-studio-tests", version: "1.0.0" });
  await client.connect(transport);
  t.after(() => client.close());

  // Above the tool's 90 s build limit, so the service answers first.
  const artifact = resultValue(await client.callTool(
    { name: "prepare_design_flash", arguments: { archive_path: bundle } }, undefined, { timeout: 300000 }));
  assert.match(artifact.artifactId, /^[0-9a-f]{64}$/);
  assert.equal(artifact.fileCount, 7);
  assert.ok(artifact.scriptBytes > bundleBytes - 65536);

  const job = resultValue(await client.callTool({
    name: "start_project_flash", arguments: { request_id: randomUUID(), artifact_id: artifact.artifactId },
  }));
  assert.equal(job.port, "/dev/cu." + port);
  assert.equal(job.mode, "script");
  const done = await waitFor(async () => {
    const record = resultValue(await client.callTool({ name: "get_flash_job", arguments: { job_id: job.jobId } }));
    return record.state === "running" ? null : record;
  }, "the flash job to end", { timeoutMs: 300000, everyMs: 200 });
  assert.equal(done.state, "written", JSON.stringify(done));
});
