// The log controls (web/js/log-controls.js) in headless Chromium: a clear
// that stays in force over rolling snapshots, pausing, copying with the
// manual-copy fall-back.
import { test, before } from "node:test";
import assert from "node:assert/strict";
import { launchChromium, newPage, openStaticHarness, expectNoProblems } from "./lib/browser.mjs";

let browser;
before(async (t) => {
  browser = await launchChromium(t);
});

async function mounted(options) {
  const page = await newPage(browser);
  await openStaticHarness(page, ["/web/js/log-controls.js"]);
  await page.evaluate((o) => {
    const pre = document.createElement("pre");
    document.body.append(pre);
    window.cleared = 0;
    const opts = o ? { clearable: o.clearable, onClear: o.onClear ? () => window.cleared++ : undefined } : undefined;
    window.log = StudioLogControls.mount(pre, null, opts);
    window.pre = pre;
  }, options);
  return page;
}
const shown = (page) => page.evaluate(() => pre.textContent);
const update = (page, text) => page.evaluate((t) => log.update(t), text);

test("a clear stays in force while the rolling buffer slides, and ends when it no longer overlaps", async () => {
  const page = await mounted({ clearable: true });
  assert.equal(await page.$eval(".studio-log-actions button:nth-child(2)", (b) => b.disabled), true, "nothing to copy yet");
  await update(page, "a\nb\nc");
  await page.click("text=清除日志");
  assert.equal(await shown(page), "");
  await update(page, "b\nc\nd");
  assert.equal(await shown(page), "d");
  await update(page, "c\nd\ne");
  assert.equal(await shown(page), "d\ne");
  await update(page, "x\ny");
  assert.equal(await shown(page), "x\ny");
  await page.evaluate(() => log.clear());
  assert.equal(await shown(page), "");
  await update(page, "x\ny");
  assert.equal(await shown(page), "x\ny", "clear() forgets the cleared lines");
  expectNoProblems(page, assert);
});

test("pausing keeps updates and shows the newest once resumed; onClear takes over the clear", async () => {
  let page = await mounted({ clearable: true });
  await update(page, "1");
  await page.click("text=停止日志");
  assert.equal(await page.textContent(".studio-log-status"), "日志显示已暂停");
  await update(page, "1\n2");
  await update(page, "1\n2\n3");
  assert.equal(await shown(page), "1");
  await page.click("text=开启日志");
  assert.equal(await shown(page), "1\n2\n3");
  assert.equal(await page.textContent(".studio-log-status"), "");

  page = await mounted({ clearable: true, onClear: true });
  await update(page, "a\nb");
  await page.click("text=清除日志");
  assert.equal(await page.evaluate(() => window.cleared), 1);
  await update(page, "a\nb\nc");
  assert.equal(await shown(page), "a\nb\nc", "with onClear the owner decides what to show");
  page = await mounted(undefined);
  assert.equal(await page.locator("text=清除日志").count(), 0);
});

test("copying: the clipboard, else a selected field and the copy command", async () => {
  const page = await mounted({ clearable: false });
  await update(page, "line");
  await page.evaluate(() => {
    // This test origin is not a secure context, so there is no clipboard API.
    if (navigator.clipboard) navigator.clipboard.writeText = () => Promise.reject(new Error("refused"));
    document.execCommand = () => false;
  });
  await page.click("text=复制日志");
  await page.waitForFunction(() => document.querySelector(".studio-log-status").textContent !== "");
  assert.equal(await page.textContent(".studio-log-status"), "请按 Ctrl+C 或 ⌘C 复制已选中的日志。");
  assert.deepEqual(await page.$eval(".studio-copy-text", (e) => [e.value, e.readOnly, e.rows, e.getAttribute("aria-label"),
    document.activeElement === e]), ["line", true, 4, "日志文本", true]);
  await page.evaluate(() => (document.execCommand = () => true));
  await page.click("text=复制日志");
  await page.waitForFunction(() => document.querySelector(".studio-log-status").textContent === "已复制日志");
  assert.equal(await page.locator(".studio-copy-text").count(), 0);
  assert.equal(await page.evaluate(async () => StudioLogControls.copyText("x", document.createElement("div"), "l")), false,
    "no field outside the document");
});
