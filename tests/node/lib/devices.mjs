// The workspace page with devices: a lab with boards, the stand-in of the
// download origin (firmware catalogs and official images), and the service
// using both, with the lab's installed firmware as its tool resources.
import { spawn, execFile } from "node:child_process";
import { mkdtemp, rm, readFile, writeFile, rename } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { onEnd } from "./browser.mjs";
import { startLab, startService, call } from "./service.mjs";
import { sourceDir } from "./wdx-fixtures.mjs";

const run = promisify(execFile);

// Starts tools/origin/serve.py on a free port; answers its origin.
export async function startOrigin(t) {
  const child = spawn("setpriv", ["--pdeathsig", "TERM", "python3", "-B", path.join(sourceDir, "tools/origin/serve.py"),
    "--port", "0", "--libs", path.join(sourceDir, "tools/origin/default-libraries")], { stdio: ["ignore", "pipe", "pipe"] });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  onEnd(t, async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    await exited;
  });
  let output = "";
  return new Promise((resolve, reject) => {
    child.stdout.on("data", (data) => {
      output += data;
      const ready = /^READY (\S+)/m.exec(output);
      if (ready) resolve(ready[1]);
    });
    child.stderr.on("data", (data) => (output += data));
    child.once("exit", () => reject(new Error("the origin stand-in ended: " + output)));
  });
}

// A lab from `description`, the origin stand-in and the service.
export async function startDeviceWorkspace(t, description) {
  const lab = await startLab(t, description);
  const origin = await startOrigin(t);
  const service = await startService(t, {
    env: { ...lab.env, QUELOR_STUDIO_DOWNLOAD_ORIGIN: origin },
    args: ["--resources", path.join(lab.dir, "resources")],
  });
  return { lab, origin, service, call: (operation, body) => call(service, operation, body) };
}

// Imports a ZIP file (bytes) as `fileName` with `board`; answers the record.
export async function importZip(service, bytes, fileName, board = "") {
  const response = await fetch(`${service.origin}/api/source-workspace/import`, {
    method: "POST",
    headers: {
      "Content-Type": "application/zip", Origin: service.origin,
      "X-Studio-Project-Name": encodeURIComponent(fileName), "X-Studio-Project-Board": encodeURIComponent(board),
    },
    body: bytes,
  });
  const body = await response.json();
  if (response.status !== 200) throw new Error("import: " + body.error);
  return body;
}

// The lab's demo project ZIP (tools/lab/demo-project) with `sdBytes` of SD
// resources.
export async function demoZip(sdBytes) {
  const dir = await mkdtemp(path.join(tmpdir(), "qs-node-demo-"));
  try {
    const file = path.join(dir, "demo.zip");
    await run(path.join(sourceDir, "tools/lab/demo-project"), [file, "--sd-bytes", String(sdBytes)]);
    return await readFile(file);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

// Merges `tool` switches into the running lab's description (the tool reads
// it on every call).
export async function setToolSwitches(lab, tool) {
  const file = path.join(lab.dir, "lab.json");
  const description = JSON.parse(await readFile(file, "utf8"));
  description.tool = { ...(description.tool || {}), ...tool };
  await writeFile(file + ".tmp", JSON.stringify(description));
  await rename(file + ".tmp", file);
}
