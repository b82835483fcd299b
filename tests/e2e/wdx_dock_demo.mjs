// The steps of tests/e2e/wdx_dock_demo.sh. Usage: node wdx_dock_demo.mjs <output dir>
import { readFile, writeFile, copyFile } from "node:fs/promises";
import path from "node:path";
import { sourceDir } from "../node/lib/wdx-fixtures.mjs";
import { launchChromium } from "../node/lib/browser.mjs";
import { startLab, startService } from "../node/lib/service.mjs";
import { studioPage } from "../node/lib/studio.mjs";
import { dockScripts, dockStyles, fixture, waitForText, testRows } from "../node/lib/dock.mjs";
import { wdxReadFramesThroughBridge } from "../node/lib/mcp.mjs";

const out = process.argv[2];
const cleanups = [];
const onEnd = (fn) => cleanups.unshift(fn);
let stepNumber = 0;
const step = (text) => console.log(`${++stepNumber}. ${text}`);

try {
  const description = JSON.parse(await readFile(path.join(sourceDir, "tools/lab/demo/wdx-dock.json"), "utf8"));
  description.devices[0].wdx.dict = path.join(sourceDir, "tests/fixtures/wdx", description.devices[0].wdx.dict);
  step("start the device lab: one serial screen on /dev/cu.wdxdemo");
  const lab = await startLab(onEnd, description);
  step("start the service on free ports");
  const service = await startService(onEnd, { env: lab.env });
  console.log("   " + service.origin);
  const screen = (members = {}) => lab.ctl("wdxdemo", "wdx", members);
  const browser = await launchChromium(onEnd);
  const page = await studioPage(browser, { service }, [...dockScripts,
    "/test/node/pages/stand-in-host.js"], { styles: dockStyles, context: { permissions: ["clipboard-read", "clipboard-write"] } });
  const demo = await fixture("demo.wdx.json");
  await page.evaluate((d) => openDocked({ ...d, projectName: "演示项目" }, { ready: false }), demo);
  const shot = (name) => page.screenshot({ path: path.join(out, name), fullPage: true });
  const idle = () => page.waitForFunction(() => !document.querySelector(".wdx-variable").disabled);

  step("串口屏设备 → port /dev/cu.wdxdemo → 连接串口");
  await page.click(".wdx-target >> nth=1");
  await page.waitForFunction(() => [...document.querySelectorAll(".wdx-port option")].some((o) => o.textContent.startsWith("/dev/cu.wdxdemo · ")));
  const value = await page.$$eval(".wdx-port option", (list) => list.find((o) => o.textContent.startsWith("/dev/cu.wdxdemo · ")).value);
  await page.selectOption(".wdx-port", value);
  await page.click(".wdx-connect");
  await waitForText(page, ".wdx-log", "模拟主控 MCU ← 串口屏设备\n0xA2 屏端就绪 · 固件 1.0");
  console.log("   log: 模拟主控 MCU → 串口屏设备 · 0x8F 握手; 模拟主控 MCU ← 串口屏设备 · 0xA2 屏端就绪 · 固件 1.0");
  await idle();
  await shot("1-connected.png");

  step("读/写变量 on temp: read, then write 321");
  await page.click("text=读/写变量");
  await waitForText(page, ".wdx-result", "读取结果 · temp（0x100） = 0");
  console.log("   value field: " + (await page.inputValue(".wdx-value")));
  await idle();
  await page.fill(".wdx-value", "321");
  await page.click(".wdx-quick-send");
  await waitForText(page, ".wdx-result", "串口屏 · 通用应答 · 0x80 成功");
  console.log("   result: " + (await page.textContent(".wdx-result")));
  console.log("   lab screen 0x0100: " + (await screen()).variables["0x0100"]);
  await idle();
  await shot("2-written.png");

  step("自动测试");
  const before = Object.entries((await screen()).variables).filter(([a]) => Number(a) >= 0x100);
  await page.click("text=自动测试");
  await page.waitForFunction(() => document.querySelector(".wdx-test-summary").textContent.endsWith("本轮结束"), null, { timeout: 120000 });
  const rows = await testRows(page);
  for (const row of rows) console.log(`   ${row.name} · ${row.state} · ${row.message}`);
  console.log("   " + (await page.textContent(".wdx-test-summary")));
  const after = Object.entries((await screen()).variables).filter(([a]) => Number(a) >= 0x100);
  console.log("   values on the screen kept: " + (JSON.stringify(before) === JSON.stringify(after)));
  await shot("3-tested.png");

  step("导出报告 and 导出项目指令");
  for (const [selector, name] of [[".wdx-test-export", "WDX-test-report.json"], ["text=导出项目指令", "项目指令.txt"]]) {
    const [file] = await Promise.all([page.waitForEvent("download"), page.click(selector)]);
    await copyFile(await file.path(), path.join(out, file.suggestedFilename()));
    console.log(`   saved ${file.suggestedFilename()}`);
  }
  console.log('   report outcome: ' + JSON.parse(await readFile(path.join(out, "WDX-test-report.json"), "utf8")).outcome);
  console.log("   status: " + (await page.textContent(".wdx-status")));

  step("复制串口信息给AI自动调试");
  await page.click(".wdx-ai");
  await waitForText(page, ".wdx-status", "已复制。");
  const handOff = await page.evaluate(() => navigator.clipboard.readText());
  await writeFile(path.join(out, "hand-off.txt"), handOff);
  const session = handOff.split("\n")[2].replace("本机串口屏调试会话 ID ", "");
  console.log("   session " + session + " (text saved as hand-off.txt)");
  const read = await wdxReadFramesThroughBridge(process.env.QS_BINARY, service.port, session);
  console.log(`   quelor-studio --mcp wdx_read_frames(session, 0): ${read.frames.length} frames the dock exchanged, cursor ${read.cursor}`);
  for (const frame of read.frames.slice(0, 2)) console.log(`     ${frame.direction} ${frame.hex}`);
  await shot("4-hand-off.png");
  console.log("done: " + out);
} finally {
  for (const fn of cleanups) {
    try {
      await fn();
    } catch (error) {
      console.error("clean-up: " + error.message);
    }
  }
}
