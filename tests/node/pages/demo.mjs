// Walks the workspace page headless against a running service (scripts/run)
// and prints one screenshot per step: landing, importing and running the
// counter, a click on its button, the log controls, a failed check, a
// draft under review and applied, and the MCP configuration copy.
//
//   scripts/node tests/node/pages/demo.mjs [--port 18765] [--out DIR]
import { chromium } from "playwright-core";
import { mkdtemp, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";
import { buildZip, fixtureEntries } from "../lib/workspace.mjs";

const { values } = parseArgs({ options: { port: { type: "string", default: "18765" }, out: { type: "string" } } });
const origin = `http://127.0.0.1:${values.port}`;
const out = values.out || (await mkdtemp(path.join(tmpdir(), "qs-page-demo-")));

const browser = await chromium.launch({ executablePath: process.env.QS_CHROMIUM || "/usr/bin/chromium", args: ["--no-sandbox"] });
const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, permissions: ["clipboard-read", "clipboard-write"] });
const page = await context.newPage();
let step = 0;
async function shot(what) {
  step += 1;
  const file = path.join(out, `${String(step).padStart(2, "0")}-${what}.png`);
  await page.screenshot({ path: file, fullPage: true });
  console.log(`${step}. ${what}: ${file}`);
}
const running = () => page.waitForFunction(() => document.querySelector("#state").dataset.phase === "running" &&
  (!document.querySelector("#preview-canvas").hidden || !document.querySelector("#preview-image").hidden));
async function importFixture(name) {
  const file = path.join(out, name + ".zip");
  await writeFile(file, buildZip(fixtureEntries(name)));
  await page.locator("#archive").setInputFiles(file);
  await page.waitForFunction((n) => document.querySelector("#project-title").textContent === n, name + ".zip");
}

try {
  await page.goto(origin + "/");
  await shot("landing");

  await importFixture("counter");
  await running();
  await shot("counter-running");

  await page.locator("#simulator-frame").click();
  await page.waitForFunction(() => document.querySelector("#logs").textContent.includes("studio_state"));
  await shot("counter-clicked");

  await page.getByRole("button", { name: "停止日志" }).first().click();
  await shot("log-paused");
  await page.getByRole("button", { name: "开启日志" }).first().click();
  await page.getByRole("button", { name: "清除日志" }).first().click();
  await shot("log-cleared");

  await importFixture("bad-entry");
  await page.waitForFunction(() => document.querySelector("#state").dataset.phase === "failed");
  await shot("bad-entry-failed");

  const data = buildZip(fixtureEntries("counter").map((e) => (e.name === "main.lua"
    ? { ...e, data: String(e.data).replace("0x07E0", "0x001F") } : e))).toString("base64");
  const reply = await fetch(origin + "/api/mcp/call", {
    method: "POST",
    headers: { "content-type": "application/json", origin },
    body: JSON.stringify({ operation: "submit_source_draft", arguments: { name: "counter", summary: "把按钮改成蓝色。", data } }),
  });
  const draft = await reply.json();
  if (!reply.ok) throw new Error("submit_source_draft: " + draft.error);
  await page.goto(draft.reviewUrl.replace(/^http:\/\/127\.0\.0\.1:\d+/, origin));
  await page.waitForFunction(() => document.querySelector("#entry").textContent === "MCP 源码草稿待审核");
  await shot("draft-review");
  await page.locator("#draft-apply").click();
  await page.waitForFunction(() => document.querySelector("#entry").textContent === "已应用 MCP 源码草稿");
  await running();
  await shot("draft-applied-running");

  await page.locator("#copy-mcp").click();
  await page.waitForFunction(() => document.querySelector("#notice").textContent.startsWith("已复制"));
  console.log(await page.evaluate(() => navigator.clipboard.readText()));
  await shot("mcp-copied");
} finally {
  await browser.close();
}
