// Walks the device and hosted pages headless and prints one screenshot per
// step. The hosted walk needs the service on 19065 (scripts/run --port
// 19065) and the stand-in of the hosted Studio (scripts/node tests/node/hosted/
// serve.mjs, or --serve to start it here): the stand-in lists the local
// projects, opens its cloud project in a workspace tab that imports the
// resources and runs it, and shows the workspace in its frame, whose
// "下载" button opens the download dialog.
//
//   scripts/node tests/node/pages/demo_devices.mjs [--walk hosted] [--serve] [--out DIR]
import { chromium } from "playwright-core";
import { mkdtemp } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";
import { startStandIn } from "../hosted/serve.mjs";

const { values } = parseArgs({
  options: {
    walk: { type: "string", default: "hosted" },
    serve: { type: "boolean", default: false },
    "stand-in": { type: "string", default: "http://127.0.0.1:19066" },
    out: { type: "string" },
  },
});
const out = values.out || (await mkdtemp(path.join(tmpdir(), "qs-devices-demo-")));
const browser = await chromium.launch({ executablePath: process.env.QS_CHROMIUM || "/usr/bin/chromium", args: ["--no-sandbox"] });

let step = 0;
async function shot(page, what) {
  step += 1;
  const file = path.join(out, `${String(step).padStart(2, "0")}-${what}.png`);
  await page.screenshot({ path: file, fullPage: true });
  console.log(`${step}. ${what}: ${file}`);
}

async function walkHosted() {
  const standIn = values.serve ? await startStandIn(null) : null;
  const origin = standIn ? standIn.origin : values["stand-in"];
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.goto(origin + "/");
    await page.waitForFunction(() => standIn.settled.some((s) => s.what === "syncProjects"));
    await shot(page, "hosted-local-projects");

    const [tab] = await Promise.all([context.waitForEvent("page"), page.getByRole("button", { name: "打开云端项目" }).click()]);
    await tab.setViewportSize({ width: 1280, height: 800 });
    await tab.waitForFunction(() => /正在准备模拟器资源 \d+ \/ 6 MiB/.test(document.querySelector("#notice").textContent), null, { timeout: 60000 });
    await shot(tab, "cloud-project-resources");
    await page.waitForFunction(() => standIn.settled.some((s) => s.what === "openCloudProject"), null, { timeout: 120000 });
    await tab.waitForFunction(() => document.querySelector("#state").dataset.phase === "running" &&
      (!document.querySelector("#preview-canvas").hidden || !document.querySelector("#preview-image").hidden), null, { timeout: 60000 });
    await shot(tab, "cloud-project-running");
    await shot(page, "hosted-after-hand-off");

    const imported = await page.evaluate(() => standIn.received.find((m) => m.type === "studio-source-imported"));
    const embed = await context.newPage();
    await embed.goto(origin + "/embed?project=" + imported.data.project.id);
    await embed.waitForFunction(() => embed.received.some((m) => m.type === "studio-preview-frame"), null, { timeout: 60000 });
    await shot(embed, "embedded-workspace");
    await embed.getByRole("button", { name: "下载" }).click();
    const frame = embed.frames().find((f) => f.url().includes("/web/source-workspace.html"));
    await frame.waitForFunction(() => document.querySelector("#download-dialog").open, null, { timeout: 30000 });
    await shot(embed, "embedded-download-dialog");
    await context.close();
  } finally {
    if (standIn) await standIn.close();
  }
}

try {
  if (values.walk === "hosted" || values.walk === "both") await walkHosted();
} finally {
  await browser.close();
}
