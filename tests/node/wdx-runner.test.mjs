// The serial-screen test runner (web/js/wdx-tests.js): its plan in Node,
// its runs in headless Chromium over a transport built on an in-page
// simulated screen whose switches alter or hold replies.
import { test, before } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";
import { WDX, sourceDir } from "./lib/wdx-fixtures.mjs";
import { launchChromium, newPage, openStaticHarness, expectNoProblems } from "./lib/browser.mjs";

const require = createRequire(import.meta.url);
const StudioWdxTests = require(path.join(sourceDir, "web/js/wdx-tests.js"));
const demo = JSON.parse(await readFile(path.join(sourceDir, "tests/fixtures/wdx/demo.wdx.json"), "utf8"));
const scripts = ["/web/js/wdx.js", "/web/js/wdx-screen.js", "/web/js/wdx-tests.js", "/test/node/pages/sim-transport.js"];

const planOf = (dictionary) => StudioWdxTests.plan(dictionary, WDX).map((item) =>
  item.kind === "write" ? `${item.name}|${item.hostBlocked}` : item.name);

test("plan: hello, then reads and writes per variable, then pages; blocked writes say why", () => {
  assert.deepEqual(planOf(demo), [
    "握手", "读变量 · temp", "写变量 · temp|", "读变量 · count", "写变量 · count|", "读变量 · status",
    "读变量 · ratio", "写变量 · ratio|", "读变量 · label", "写变量 · label|", "读变量 · brightness",
    "写变量 · brightness|", "切页 · 主页", "切页 · 设置",
  ]);
  assert.deepEqual(planOf({ ...demo, commands: [0x81] }),
    ["读变量 · temp", "读变量 · count", "读变量 · status", "读变量 · ratio", "读变量 · label", "读变量 · brightness"]);
  const v = (extra) => ({ variables: [{ name: "v", address: 0x200, type: "U8", ...extra }] });
  const cases = [
    [v({ address: 3, testValue: 1 }), ["握手", "读变量 · v"]],
    [v({ access: "w", testValue: 1 }), ["握手", "写变量 · v|变量只写，无法读取并恢复原值"]],
    [{ ...v({ testValue: 1 }), commands: [0x80] }, ["写变量 · v|项目未声明读变量，无法回读验证"]],
    [v({}), ["握手", "读变量 · v", "写变量 · v|数据字典缺少 testValue"]],
    [{ ...v({ read: false }), commands: [0x80] }, ["写变量 · v|变量只写，无法读取并恢复原值"]],
    [{ ...v({}), commands: [0x80] }, ["写变量 · v|项目未声明读变量，无法回读验证"]],
    [v({ type: "U64" }), ["握手"]],
    [v({ readOnly: true }), ["握手", "读变量 · v"]],
    [null, ["握手"]],
    [{ variables: "x", pages: [null, 3, { index: 0 }, { index: 2, name: 7 }] }, ["握手", "切页 · 7"]],
  ];
  for (const [dictionary, expected] of cases) assert.deepEqual(planOf(dictionary), expected, JSON.stringify(dictionary));
});

let browser;
before(async (t) => {
  browser = await launchChromium(t);
});

async function runnerPage(dictionary, options = {}, { clock = false } = {}) {
  const page = await newPage(browser);
  if (clock) await page.clock.install();
  await openStaticHarness(page, scripts);
  await page.evaluate(([d, o]) => mountRunner(d, o), [dictionary, options]);
  return page;
}

const rows = (page) => page.evaluate(() => runner.rows());
const summary = (page) => page.evaluate(() => runner.summary());
const sent = (page) => page.evaluate(() => runner.transport.sent);
const logLines = (page) => page.evaluate(() => runner.transport.lines);
const finished = (page) => page.waitForFunction(() => runner.summary().endsWith("本轮结束"));
const hexFrame = (command, payload) => WDX.hex(WDX.frame(command, payload));
const byName = (list) => Object.fromEntries(list.map((r) => [r.name, r]));

async function start(page) {
  await page.click(".wdx-test-start");
  await finished(page);
}

test("an auto run over the demo dictionary passes every row", async () => {
  const page = await runnerPage(demo);
  await start(page);
  const result = byName(await rows(page));
  assert.ok(Object.values(result).every((r) => r.state === "通过"), JSON.stringify(result));
  assert.equal(result["读变量 · temp"].message, "读回 0");
  assert.equal(result["写变量 · temp"].message, "写入并回读 250");
  assert.equal(result["写变量 · ratio"].message, "写入并回读 0.10000000149011612");
  assert.equal(result["写变量 · label"].message, "写入并回读 你好 WDX");
  const lines = await logLines(page);
  assert.equal(lines[0], "开始自动测试 · 14 项");
  assert.equal(lines.at(-1), "自动测试结束 · 共 14 项 · 通过 14 · 失败 0 · 待测试 0 · 不可执行 0 · 本轮结束");
  assert.ok(lines.includes("写变量 · temp · 通过 · 写入并回读 250"));
  const values = await page.evaluate(() => [...runner.transport.screen.variables.values()].map((v) => v.value));
  assert.deepEqual(values, [0, 0, 0, 0, "", 0], "every value restored");
  expectNoProblems(page, assert);
});

const tempOnly = { commands: [0x80, 0x81], variables: [
  { name: "temp", address: 0x100, type: "I16", testValue: 250 },
  { name: "count", address: 0x102, type: "U16", testValue: 9 }] };

test("a test value equal to the current value is not executable and nothing is written", async () => {
  const page = await runnerPage({ ...tempOnly, variables: [{ ...tempOnly.variables[0], initial: 250 }] });
  await start(page);
  const result = byName(await rows(page));
  assert.deepEqual(result["写变量 · temp"], { name: "写变量 · temp", state: "不可执行", message: "测试值等于当前值，无法验证写入变化" });
  assert.ok((await sent(page)).every((hex) => hex.split(" ")[5] !== "80"));
});

test("a wrong read-back fails with both values; a refused restore stops the run", async () => {
  const write250 = hexFrame(0x80, WDX.entry(0x100, "I16", 250));
  const restore = hexFrame(0x80, WDX.entry(0x100, "I16", 0));
  let page = await runnerPage(tempOnly);
  await page.evaluate((hex) => {
    runner.transport.switches.alter = (request, reply) => {
      if (request === hex) runner.transport.screen.variables.get(0x100).value = 7;
      return reply;
    };
  }, write250);
  await start(page);
  let result = byName(await rows(page));
  assert.equal(result["写变量 · temp"].message, "期望 250，实际 7");
  assert.equal(result["写变量 · temp"].state, "失败");
  assert.ok((await sent(page)).includes(restore), "the restore is still sent");
  assert.equal(result["写变量 · count"].state, "通过", "a failed write alone does not stop the run");

  page = await runnerPage(tempOnly);
  await page.evaluate((hex) => {
    runner.transport.switches.alter = (request, reply) => (request === hex ? WDX.frame(0xf0, [1, 0x80, 4]) : reply);
  }, restore);
  await start(page);
  result = byName(await rows(page));
  assert.equal(result["写变量 · temp"].message, "恢复原值失败 · 设备返回错误 01 80 04");
  for (const name of ["读变量 · count", "写变量 · count"]) {
    assert.deepEqual([result[name].state, result[name].message], ["不可执行", "恢复原值失败，本轮已停止"]);
  }
});

test("a refused handshake stops an auto run but not manual tests", async () => {
  const refuse = () => {
    runner.transport.switches.alter = (request, reply) => (request.split(" ")[5] === "8F" ? WDX.frame(0xf0, [1, 0x8f, 6]) : reply);
  };
  let page = await runnerPage(demo);
  await page.evaluate(refuse);
  await start(page);
  let result = await rows(page);
  assert.deepEqual([result[0].state, result[0].message], ["失败", "设备返回错误 01 8F 06"]);
  assert.ok(result.slice(1).every((r) => r.state === "不可执行" && r.message === "握手失败，本轮未执行"));

  page = await runnerPage(demo);
  await page.evaluate(refuse);
  await page.selectOption(".wdx-test-mode", "manual");
  assert.equal(await page.isVisible(".wdx-test-start"), false);
  const buttons = page.locator(".wdx-test-run");
  await buttons.nth(0).click();
  await page.waitForFunction(() => runner.rows()[0].state === "失败");
  await buttons.nth(1).click();
  await page.waitForFunction(() => runner.rows()[1].state === "通过");
  result = await rows(page);
  assert.equal(result[2].state, "未测试");
  assert.equal(await page.locator(".wdx-test-value").nth(0).isVisible(), false, "no test value for reads");
  assert.equal(await page.getByLabel("测试值 · 写变量 · temp").inputValue(), "250");
});

test("stop while a write waits: the restore still goes out, the row ends stopped (failed when the restore is refused)", async () => {
  const write250 = hexFrame(0x80, WDX.entry(0x100, "I16", 250));
  const restore = hexFrame(0x80, WDX.entry(0x100, "I16", 0));
  for (const refused of [false, true]) {
    const page = await runnerPage(tempOnly);
    await page.evaluate(([hold, back, refuse]) => {
      runner.transport.switches.hold = (request) => request === hold;
      if (refuse) runner.transport.switches.alter = (request, reply) => (request === back ? WDX.frame(0xf0, [1, 0x80, 4]) : reply);
    }, [write250, restore, refused]);
    await page.click(".wdx-test-start");
    await page.waitForFunction(() => runner.transport.holding);
    await page.click(".wdx-test-stop");
    await finished(page);
    const result = byName(await rows(page));
    const list = await sent(page);
    const at = list.indexOf(restore);
    assert.ok(at > 0, "restore sent: " + list.join(" | "));
    if (!refused) assert.equal(list[at + 1], hexFrame(0x81, [1, 0]), "restore read back");
    assert.equal(result["写变量 · temp"].state, refused ? "失败" : "已停止");
    if (!refused) assert.equal(result["写变量 · temp"].message, "已停止");
    assert.equal(result["读变量 · count"].state, refused ? "不可执行" : "未测试", "nothing runs after a stop");
  }
});

test("screen role: received requests settle rows; thirty silent seconds fail the rest", async () => {
  const page = await runnerPage({ commands: [0x8f, 0x81], variables: [{ name: "temp", address: 0x100, type: "I16", initial: 25 },
    { name: "count", address: 0x102, type: "U16" }] }, {}, { clock: true });
  await page.evaluate(() => runner.handle.reset("screen"));
  // From the start on, the page's time moves only where the test says: a
  // slow machine's own seconds must not count towards the thirty.
  await page.clock.pauseAt(Date.now() + 1000);
  await page.click(".wdx-test-start");
  const views = [
    [hexFrame(0x8f, []), hexFrame(0xa2, [1, 0x31, 0x2e, 0x30, 0, 0])],
    [hexFrame(0x81, [1, 0]), hexFrame(0xa1, WDX.entry(0x100, "I16", 25))],
  ];
  await page.evaluate((pairs) => {
    const view = (hex) => {
      const f = WDX.parser().push(WDX.fromHex(hex))[0];
      return { version: f.version, command: f.cmd, payload: WDX.hex(f.payload), hex };
    };
    for (const [request, response] of pairs) runner.handle.received(view(request), view(response));
  }, views);
  let result = await rows(page);
  assert.deepEqual(result.map((r) => [r.state, r.message]), [
    ["通过", "已收到请求并发送应答"], ["通过", "已回包 25"], ["等待 MCU", "等待真实 MCU 发送对应指令"]]);
  await page.clock.runFor(29000);
  assert.equal((await rows(page))[2].state, "等待 MCU");
  await page.clock.runFor(1500);
  result = await rows(page);
  assert.deepEqual([result[2].state, result[2].message], ["失败", "等待 MCU 指令超时"]);
  assert.match(await summary(page), /本轮结束$/);
});

async function exported(page) {
  const [download] = await Promise.all([page.waitForEvent("download"), page.click(".wdx-test-export")]);
  const text = await readFile(await download.path(), "utf8");
  return { name: download.suggestedFilename(), text, report: JSON.parse(text) };
}

test("the report: outcome, mode, pretty JSON and the serial log only with a history", async () => {
  let page = await runnerPage({ ...tempOnly, variables: [{ ...tempOnly.variables[0], initial: 250 }], projectName: "演示" });
  await page.evaluate(() => {
    runner.transport.log("a line");
    runner.handle.render();
  });
  let file = await exported(page);
  assert.equal(file.name, "WDX-test-report.json");
  assert.equal(file.text, JSON.stringify(file.report, null, 2));
  assert.equal(file.report.mode, "manual");
  assert.equal(file.report.project, "演示");
  assert.deepEqual(file.report.serialLog, ["a line"]);
  await start(page);
  file = await exported(page);
  assert.deepEqual([file.report.mode, file.report.outcome, file.report.role], ["auto", "incomplete", "host"]);
  assert.deepEqual(file.report.port, { name: "模拟器", baud: 115200 });
  assert.equal(file.report.tests[0].evidence[0].request, hexFrame(0x81, [1, 0]));
  assert.ok(file.report.startedAt && file.report.finishedAt);

  page = await runnerPage(tempOnly, { history: false });
  await page.evaluate(() => {
    runner.transport.switches.alter = (request, reply) => (request.split(" ")[5] === "81" ? WDX.frame(0xf0, [1, 0x81, 3]) : reply);
  });
  await start(page);
  file = await exported(page);
  assert.equal(file.report.outcome, "failed");
  assert.equal("serialLog" in file.report, false);
});
