// The serial-screen dock through the real service and the device lab's WDX
// screen: connect with the handshake, quick writes, an auto run beside the
// polling, the serial exchange's give-up texts, manual frames, unplugging,
// the session lease, releasing, the AI hand-off and dual mode. Needs root
// (the lab publishes its ports under /dev).
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { WDX } from "./lib/wdx-fixtures.mjs";
import { launchChromium, expectNoProblems } from "./lib/browser.mjs";
import { isRoot, waitFor } from "./lib/service.mjs";
import { startStudio, studioPage } from "./lib/studio.mjs";
import { wdxReadFramesThroughBridge } from "./lib/mcp.mjs";
import { choosePort, connectPort, dockScripts, dockStyles, fixture, frameHex, logText, resultText, statusText, waitForText, testRows } from "./lib/dock.mjs";

const demo = await fixture("demo.wdx.json");
const HANDSHAKE = frameHex(0x8f);

describe("the dock on the lab's WDX screen", { skip: isRoot ? false : "the lab publishes ports under /dev and needs root" }, () => {
  let browser;
  let studio;
  const cleanups = [];
  const cleanup = (fn) => cleanups.unshift(fn);
  before(async () => {
    browser = await launchChromium(cleanup);
    studio = await startStudio(cleanup);
  });
  after(async () => {
    for (const fn of cleanups) await fn();
  });

  // The service holds no session: a connect from here succeeds.
  async function noSession() {
    const ports = (await studio.call("wdx/ports", {})).body.ports;
    const record = ports.find((p) => p.port_name === studio.device);
    const reply = await studio.call("wdx/connect", { port: studio.device, portIdentity: record.identity, role: "mcu" });
    if (reply.status === 200) await studio.call("wdx/close", { session: reply.body.session });
    return reply;
  }

  // Every page a test opened is closed after it, its dock destroyed, and
  // the next test starts with no session and a quiet screen: an answer a
  // test left waiting (a delayed handshake after a close) is dropped, not
  // read by the next test's session.
  const pages = [];
  function dockTest(name, fn) {
    test(name, async () => {
      try {
        await fn();
      } finally {
        for (const page of pages.splice(0)) {
          await page.evaluate(() => window.dock && dock.destroy()).catch(() => {});
          await page.close().catch(() => {});
        }
        await waitFor(async () => (await noSession()).status === 200, "the dock's session to close");
        await studio.screen({ delayMs: null, clear: true });
      }
    });
  }

  async function dockPage(dictionary = demo, { context, ready = false } = {}) {
    const page = await studioPage(browser, studio, [...dockScripts, "/test/node/pages/stand-in-host.js"], { styles: dockStyles, context });
    pages.push(page);
    await page.evaluate(([d, r]) => openDocked(d, { ready: r }), [dictionary, ready]);
    return page;
  }

  async function chooseDevice(page) {
    await page.click(".wdx-target >> nth=1");
    await choosePort(page, studio.device);
  }

  async function connect(page) {
    await chooseDevice(page);
    await connectPort(page);
    await idle(page);
  }
  // No action, test run or release is running.
  const idle = (page) => page.waitForFunction(() => !document.querySelector(".wdx-variable").disabled);

  dockTest("connect sends the handshake; a quick write reaches the screen", async () => {
    const page = await dockPage();
    await connect(page);
    await waitForText(page, ".wdx-log", "模拟主控 MCU ← 串口屏设备\n0xA2 屏端就绪 · 固件 1.0");
    assert.ok((await logText(page)).includes("模拟主控 MCU → 串口屏设备\n0x8F 握手\n" + HANDSHAKE));
    await waitForText(page, ".wdx-result", "串口屏 · 读取结果 · temp（0x100） = 0");
    assert.equal(await page.inputValue(".wdx-value"), "0");
    await page.fill(".wdx-value", "321");
    await page.click(".wdx-quick-send");
    await waitForText(page, ".wdx-result", "串口屏 · 通用应答 · 0x80 成功");
    assert.equal((await studio.screen()).variables["0x0100"], "01 41");
    expectNoProblems(page, assert);
  });

  dockTest("a value typed while the variable's read waits behind a poll in flight is kept and written", async () => {
    const page = await dockPage();
    await connect(page);
    await waitForText(page, ".wdx-result", "串口屏 · 读取结果 · temp（0x100） = ");
    // Reads of the screen answer 1.5 s late until the variable is chosen,
    // so the dock's read of it waits behind a poll in flight.
    const slowReads = "**/api/source-workspace/wdx/read";
    let inFlight = 0;
    await page.route(slowReads, async (route) => {
      inFlight += 1;
      await new Promise((resolve) => setTimeout(resolve, 1500));
      inFlight -= 1;
      await route.continue().catch(() => {});
    });
    await waitFor(() => inFlight > 0, "a poll in flight");
    // The person picks the variable and types at once: the value is in the
    // field before the dock's read of the variable has begun.
    await page.evaluate(() => {
      const variable = document.querySelector(".wdx-variable");
      variable.value = String(0x102);
      variable.dispatchEvent(new Event("change"));
      const field = document.querySelector(".wdx-value");
      field.value = "777";
      field.dispatchEvent(new Event("input"));
    });
    await page.unroute(slowReads);
    await waitForText(page, ".wdx-result", "串口屏 · 读取结果 · count（0x102） = ");
    await idle(page);
    assert.equal(await page.inputValue(".wdx-value"), "777");
    await page.click(".wdx-quick-send");
    await waitForText(page, ".wdx-result", "串口屏 · 通用应答 · 0x80 成功");
    assert.equal((await studio.screen()).variables["0x0102"], "03 09");
    expectNoProblems(page, assert);
  });

  dockTest("a dictionary whose commands leave out the handshake connects without it", async () => {
    await studio.screen({ clear: true });
    const page = await dockPage({ ...demo, commands: [0x80, 0x81] });
    await connect(page);
    await waitForText(page, ".wdx-result", "读取结果");
    const received = (await studio.screen()).received;
    assert.ok(received.length > 0 && received.every((hex) => hex !== HANDSHAKE), received.join(" | "));
  });

  dockTest("an auto run beside the polling: every row passes, values are restored, one request at a time", async () => {
    const page = await dockPage();
    let inFlight = 0;
    let most = 0;
    const isWdx = (request) => request.url().includes("/wdx/");
    page.on("request", (r) => {
      if (isWdx(r)) most = Math.max(most, ++inFlight);
    });
    const done = (r) => {
      if (isWdx(r)) inFlight--;
    };
    page.on("requestfinished", done);
    page.on("requestfailed", done);
    await connect(page);
    // The dictionary's variables; a page switch changes the system area.
    const projectValues = async () => Object.entries((await studio.screen()).variables).filter(([a]) => Number(a) >= 0x100);
    const before = await projectValues();
    await page.click("text=自动测试");
    await page.waitForFunction(() => document.querySelector(".wdx-test-summary").textContent.endsWith("本轮结束"), null, { timeout: 120000 });
    const rows = await testRows(page);
    assert.equal(rows.length, 14);
    assert.ok(rows.every((r) => r.state === "通过"), JSON.stringify(rows));
    assert.equal(await page.textContent(".wdx-test-summary"), "共 14 项 · 通过 14 · 失败 0 · 待测试 0 · 不可执行 0 · 本轮结束");
    assert.deepEqual(await projectValues(), before);
    assert.equal(most, 1, "no two serial-screen requests in flight at once");
  });

  dockTest("the serial exchange's give-up texts carry the request", async () => {
    const page = await dockPage();
    await connect(page);
    await page.click("#wdx-tab-manual");
    const send = async (hex) => {
      await page.fill(".wdx-hex", hex);
      await page.click(".wdx-send");
      await page.waitForFunction(() => !document.querySelector(".wdx-result")?.textContent.endsWith("等待应答…"));
      await idle(page);
      return resultText(page);
    };
    await studio.screen({ delayMs: 6000 });  // twice the exchange's 3 s
    assert.equal(await send(HANDSHAKE), "串口屏 · 未收到串口数据。请确认串口选择，并检查 TX、RX 和 GND · " + HANDSHAKE);
    await studio.screen({ delayMs: null });
    // The late answer arrives before the next case starts.
    await page.waitForFunction(() => document.querySelector(".wdx-log").textContent.split("0xA2 屏端就绪").length > 2);
    await studio.screen({ badCrc: 1 });
    assert.equal(await send(HANDSHAKE), "串口屏 · 收到串口数据，但未解析出有效串口屏帧。请检查波特率和帧格式 · " + HANDSHAKE);
    // A touch event in place of the answer: a valid frame that does not
    // answer the request, in time whatever the machine's load.
    await studio.screen({ faults: [{ command: 0x8f, replyHex: frameHex(0xa0, [0, 1, 1, 0, 5]) }] });
    assert.equal(await send(HANDSHAKE), "串口屏 · 收到串口屏帧，但未匹配本次应答 · " + HANDSHAKE);
  });

  dockTest("manual frames: a refused read shows its code; invalid frames and out-of-range values send nothing", async () => {
    const page = await dockPage();
    await connect(page);
    await page.click("#wdx-tab-manual");
    await page.fill(".wdx-hex", frameHex(0x81, Array(17).fill([1, 0]).flat()));
    await page.click(".wdx-send");
    await waitForText(page, ".wdx-result", "读取失败 · 设备拒绝读取，错误码 0x07");
    await idle(page);
    const count = (await studio.screen()).counters.framesReceived;
    for (const hex of [HANDSHAKE + " 00", HANDSHAKE.slice(0, -2) + "E5", HANDSHAKE.replace("AA 55 01", "AA 55 02"),
      frameHex(0xa1, WDX.entry(0x100, "I16", 1))]) {
      await page.evaluate(() => (document.querySelector(".wdx-status").textContent = ""));
      await page.fill(".wdx-hex", hex);
      await page.click(".wdx-send");
      await waitForText(page, ".wdx-status", "请输入一帧有效的主控 MCU HEX 指令。");
    }
    await page.click("#wdx-tab-quick");
    await page.fill(".wdx-value", "1251");
    await page.click(".wdx-quick-send");
    await waitForText(page, ".wdx-status", "变量值超出范围 · -400 至 1250 的整数");
    assert.equal((await studio.screen()).counters.framesReceived, count, "nothing sent");
    await studio.screen({ send: [{ cmd: 0x8f, payload: "", version: 2 }] });
    await waitForText(page, ".wdx-log", "0x8F 握手 · 版本 2");
  });

  dockTest("unplugging ends the session with the service's error; after plugging in, connecting works again", async () => {
    const page = await dockPage();
    await connect(page);
    await studio.lab.ctl("screen", "unplug");
    await page.waitForFunction(() => document.querySelector(".wdx-connect").textContent === "连接串口");
    const status = await statusText(page);
    assert.ok(status.startsWith("WDX 串口读取失败。: ") || status === "WDX 会话已结束，请重新连接。", status);
    assert.equal(await page.evaluate(() => dock.connected), false);
    await studio.lab.ctl("screen", "plug");
    await waitFor(async () => (await studio.call("wdx/ports", {})).body.ports.some((p) => p.port_name === studio.device), "the port back");
    await page.click(".wdx-refresh");
    await idle(page);
    await connect(page);
    assert.equal(await page.evaluate(() => dock.connected), true);
  });

  dockTest("polling keeps the session's lease while the tool sits idle", async () => {
    const page = await dockPage();
    await connect(page);
    await new Promise((resolve) => setTimeout(resolve, 16000));
    assert.equal((await noSession()).body.error, "已有 WDX 串口调试会话。");
    assert.equal(await page.evaluate(() => dock.connected), true);
  });

  dockTest("choosing the simulator closes the session; closing the dock stops an awaited exchange at once", async () => {
    let page = await dockPage(demo, { ready: true });
    await connect(page);
    await page.click(".wdx-target >> nth=0");
    await page.waitForFunction(() => !dock.connected);
    assert.equal((await noSession()).status, 200);
    await page.evaluate(() => dock.destroy());

    page = await dockPage();
    await connect(page);
    const closes = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/wdx/close")) closes.push(r.url());
    });
    await studio.screen({ delayMs: 2000 });
    await page.click("#wdx-tab-manual");
    await page.fill(".wdx-hex", HANDSHAKE);
    await page.click(".wdx-send");
    await waitFor(async () => (await studio.screen()).received.includes(HANDSHAKE), "the handshake at the screen");
    assert.equal(await page.evaluate(() => {
      window.first = host.close();
      window.second = host.close();
      return window.first === window.second;
    }), true);
    await page.evaluate(() => window.first);
    assert.equal(await resultText(page), "");
    assert.ok((await logText(page)).includes("0x8F 握手"));
    assert.equal(closes.length, 1);
    assert.equal(await page.evaluate(() => dock.connected), false);
    assert.equal((await noSession()).status, 200);
  });

  dockTest("the AI hand-off: the text with the session, without a session, and with the clipboard refused", async () => {
    const granted = { permissions: ["clipboard-read", "clipboard-write"] };
    let page = await dockPage(demo, { context: granted });
    await chooseDevice(page);
    await page.click(".wdx-ai");
    await waitForText(page, ".wdx-status", "请先连接串口屏设备，再复制串口信息。");
    await connect(page);
    await page.click(".wdx-ai");
    await waitForText(page, ".wdx-status", "已复制。粘贴到 AI 对话后，请按提示启用本机 MCP 并让 AI 调试。");
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    const session = copied.split("\n")[2].replace("本机串口屏调试会话 ID ", "");
    assert.match(session, /^[0-9a-f]{32}$/);
    const config = (await studio.call("wdx/capabilities", {})).body.wdxMcpConfig ?? null;
    assert.equal(copied, [
      "请使用已连接的串口屏设备自动调试。保持 Studio 页面和串口连接打开。",
      "在运行 Studio 助手的同一台电脑上启用下方本机 MCP 配置，确认工具可用。",
      "本机串口屏调试会话 ID " + session,
      "按项目数据字典执行用户指定的测试。使用 wdx_send_frame(session, hex) 发送当前角色允许的串口屏协议 v1 报文，再用 wdx_read_frames(session, after) 读取增量报文并报告结果。",
      "项目数据字典", JSON.stringify(demo, null, 2), "本机 MCP 配置", JSON.stringify(config, null, 2)].join("\n"));
    const frames = (await studio.call("wdx/read", { session, after: 0 })).body.frames;
    assert.ok(frames.some((f) => f.hex === HANDSHAKE), "the copied session is the dock's");
    // What the AI tool does with the text: the copied session id, through
    // `quelor-studio --mcp`, reads the frames the dock exchanged.
    const bridged = await wdxReadFramesThroughBridge(process.env.QS_BINARY, studio.service.port, session);
    // The session may have received more since the first read: the bridge
    // reads what the dock had exchanged by then, and whatever came after.
    const seen = (list) => list.map((f) => [f.direction, f.hex]);
    assert.deepEqual(seen(bridged.frames).slice(0, frames.length), seen(frames));
    await page.evaluate(() => dock.destroy());
    await waitFor(async () => (await noSession()).status === 200, "the first dock's session to close");

    page = await dockPage();
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error("refused"));
      document.execCommand = () => false;
    });
    await connect(page);
    await page.click(".wdx-ai");
    await waitForText(page, ".wdx-status", "请按 Ctrl+C 或 ⌘C 复制选中的串口信息，再粘贴到 AI 对话。");
    const field = await page.$eval(".wdx-ai-row .studio-copy-text", (e) => [e.getAttribute("aria-label"), document.activeElement === e,
      e.selectionEnd - e.selectionStart === e.value.length, e.value.split("\n")[0]]);
    assert.deepEqual(field, ["串口调试信息", true, true, "请使用已连接的串口屏设备自动调试。保持 Studio 页面和串口连接打开。"]);
  });

  dockTest("dual mode: the initial synchronisation and the slider follow the device", async () => {
    // Values on the screen first, written through the service.
    const ports = (await studio.call("wdx/ports", {})).body.ports;
    const record = ports.find((p) => p.port_name === studio.device);
    const open = await studio.call("wdx/connect", { port: studio.device, portIdentity: record.identity, role: "mcu" });
    const entries = [WDX.entry(0x100, "I16", -12), WDX.entry(0x102, "U16", 777), WDX.entry(0x106, "F32", 1.5),
      WDX.entry(0x108, "STR", "同步"), WDX.entry(0x10a, "I32", -9)].flatMap((e) => [...e]);
    await studio.call("wdx/send", { session: open.body.session, after: 0, hex: frameHex(0x80, entries) });
    await studio.call("wdx/close", { session: open.body.session });

    const page = await dockPage(demo, { ready: true });
    await idle(page);
    await page.evaluate(() => (document.querySelector(".wdx-experiment-block").hidden = false));
    await page.click(".wdx-experiment");
    await page.check(".wdx-dual");
    await choosePort(page, studio.device);
    await connectPort(page);
    await page.waitForFunction(() => host.screen.variables.get(0x108).value === "同步");
    const simulated = await page.evaluate(() => [...host.screen.variables.entries()].map(([a, v]) => [a, v.value]));
    assert.deepEqual(simulated, [[0x100, -12], [0x102, 777], [0x104, 0], [0x106, 1.5], [0x108, "同步"], [0x10a, -9]]);
    await studio.screen({ send: [frameHex(0xa3, [0, 5, 0, 0, 1, 0x2c, 5])] });
    await page.waitForFunction(() => host.screen.variables.get(0x10a).value === 300);
    await waitForText(page, ".wdx-log", "0xA3 滑块事件 · 控件 5 · 值 300 · 步长 5");
  });
});
