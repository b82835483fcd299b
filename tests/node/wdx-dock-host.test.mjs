// The serial-screen dock (web/js/wdx-serial.js) on the simulator target of
// an in-page stand-in host: quick commands, value limits, manual frames,
// variable picking, frame descriptions, the command reference and hostile
// dictionary texts. No service is involved.
import { test, before } from "node:test";
import assert from "node:assert/strict";
import { WDX } from "./lib/wdx-fixtures.mjs";
import { launchChromium, newPage, openStaticHarness, expectNoProblems } from "./lib/browser.mjs";
import { waitFor } from "./lib/service.mjs";
import { dockScripts, dockStyles, fixture, frameHex, logText, resultText, statusText, waitForText, download, testRows, useHelperConnection } from "./lib/dock.mjs";

const demo = await fixture("demo.wdx.json");
const hostile = await fixture("hostile.wdx.json");

let browser;
before(async (t) => {
  browser = await launchChromium(t);
});

async function dockPage(dictionary, options = {}, routes = null) {
  const page = await newPage(browser);
  await openStaticHarness(page, [...dockScripts, "/test/node/pages/stand-in-host.js"], { styles: dockStyles });
  if (routes) {
    // Registered last, so they take precedence over the harness's route.
    // The service's replies to the capabilities and port-list requests.
    await page.route("http://studio.test/api/source-workspace/wdx/*", (route) => {
      const operation = new URL(route.request().url()).pathname.split("/").pop();
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(routes[operation] ?? {}) });
    });
  }
  await page.evaluate(([d, o]) => openDocked(d, o), [dictionary, options]);
  return page;
}
const idle = (page) => page.waitForFunction(() => !document.querySelector(".wdx-variable").disabled);
const hostSent = (page) => page.evaluate(() => host.sent.slice());

test("read-only variables and no pages: read/write offered, page switch not, the value field read-only", async () => {
  const page = await dockPage({ variables: [{ name: "ro", address: 0x200, type: "U8", readonly: true }], pages: [] });
  await idle(page);
  assert.equal(await page.getByRole("button", { name: "读/写变量" }).count(), 1);
  assert.equal(await page.getByRole("button", { name: "切换页面" }).count(), 0);
  assert.equal(await page.$eval(".wdx-value", (e) => e.readOnly), true);
  assert.match(await page.textContent(".wdx-range"), /只读$/);
  assert.equal(await page.textContent(".wdx-quick-send"), "写入变量");
  assert.equal(await page.$eval(".wdx-quick-send", (e) => e.disabled), true);
  expectNoProblems(page, assert);
});

test("range texts: an F32 without limits, an STR with maxBytes, an I16 with min and max", async () => {
  const page = await dockPage({ variables: [
    { name: "f", address: 0x200, type: "F32" }, { name: "s", address: 0x210, type: "STR", maxBytes: 40 },
    { name: "i", address: 0x220, type: "I16", min: 0, max: 100, testValue: 5 }], pages: [] });
  await idle(page);
  const range = async (address) => {
    await page.selectOption(".wdx-variable", String(address));
    await idle(page);
    return page.textContent(".wdx-range");
  };
  assert.equal(await range(0x200), "f · F32 · -3.4028235e38 至 3.4028235e38 的有限浮点数");
  assert.equal(await range(0x210), "s · STR · 最多 40 个 UTF-8 字节");
  assert.equal(await range(0x220), "i · I16 · 0 至 100 的整数");
  const before = (await hostSent(page)).length;
  await page.fill(".wdx-value", "101");
  await page.click(".wdx-quick-send");
  await waitForText(page, ".wdx-status", "变量值超出范围 · 0 至 100 的整数");
  assert.equal((await hostSent(page)).length, before, "nothing sent");
  await page.fill(".wdx-value", "100");
  await page.click(".wdx-quick-send");
  await waitForText(page, ".wdx-result", "模拟器 · 通用应答 · 0x80 成功");
  assert.equal(await page.evaluate(() => host.screen.variables.get(0x220).value), 100);
});

test("typing into the value field while its read is in flight keeps the typed text", async () => {
  const page = await dockPage(demo);
  await idle(page);
  await page.evaluate(() => {
    host.switches.hold = (hex) => hex === WDX.hex(WDX.frame(0x81, [1, 2]));
  });
  await page.selectOption(".wdx-variable", String(0x102));
  await page.waitForFunction(() => host.held);
  await page.fill(".wdx-value", "77");
  await page.evaluate(() => host.release());
  await waitForText(page, ".wdx-result", "读取结果 · count（0x102） = 0");
  assert.equal(await page.inputValue(".wdx-value"), "77");
});

test("a read of two addresses answered with one entry never matches and gives up at the host's limit", async () => {
  const page = await dockPage(demo);
  await idle(page);
  await page.evaluate(() => {
    host.switches.alter = (hex, reply) => (hex.split(" ")[5] === "81" ? WDX.frame(0xa1, WDX.entry(0x100, "I16", 0)) : reply);
  });
  await page.click("#wdx-tab-manual");
  await page.fill(".wdx-hex", frameHex(0x81, [1, 0, 1, 2]));
  await page.click(".wdx-send");
  await waitForText(page, ".wdx-result", "读取失败 · 模拟器未返回匹配的应答，请查看模拟器日志。");
});

test("manual frames that are not one valid MCU frame are refused and nothing is sent", async () => {
  const page = await dockPage(demo);
  await idle(page);
  await page.click("#wdx-tab-manual");
  const handshake = frameHex(0x8f);
  const bad = [handshake + " 00", handshake.slice(0, -2) + "E5", handshake.replace("AA 55 01", "AA 55 02"),
    frameHex(0xa1, WDX.entry(0x100, "I16", 1)), "GG", ""];
  const before = (await hostSent(page)).length;
  for (const text of bad) {
    await page.evaluate(() => (document.querySelector(".wdx-status").textContent = ""));
    await page.fill(".wdx-hex", text);
    await page.click(".wdx-send");
    await waitForText(page, ".wdx-status", "请输入一帧有效的主控 MCU HEX 指令。");
  }
  assert.equal((await hostSent(page)).length, before);
  await page.fill(".wdx-hex", handshake.toLowerCase());
  await page.click(".wdx-send");
  await waitForText(page, ".wdx-result", "模拟器 · 屏端就绪 · 固件 1.0");
});

test("picking a variable on the simulator screen", async () => {
  const page = await dockPage(demo);
  await idle(page);
  await page.click("#wdx-tab-manual");
  const rects = [[0x100, 10, 10, 50, 20], [0x102, 100, 10, 50, 20], ["x", 0, 0, 999, 999]];
  const pick = (mapping, point, frame) => page.evaluate(([m, p, f]) => dock.pickVariable(m, p, f), [mapping, point, frame]);
  const size = { width: 320, height: 240 };
  const before = (await hostSent(page)).length;
  const refused = [
    [[1, 320, 240, rects], { x: 5, y: 5 }, size],
    [[9, 320, 240, rects], { x: 110, y: 15 }, size],
    [[1, 320, 240, rects], { x: 110, y: 15 }, { width: 640, height: 480 }],
    [[1, 320, 240, "x"], { x: 110, y: 15 }, size],
    [null, { x: 110, y: 15 }, size],
  ];
  for (const [mapping, point, frame] of refused) assert.equal(await pick(mapping, point, frame), false, JSON.stringify(mapping));
  assert.equal((await hostSent(page)).length, before, "nothing sent for refused picks");
  assert.equal(await pick([1, 320, 240, rects], { x: 149, y: 29 }, size), true);
  await idle(page);
  assert.equal(await page.getAttribute("#wdx-tab-quick", "aria-selected"), "true");
  assert.equal(await page.inputValue(".wdx-variable"), String(0x102));
  assert.equal(await page.getAttribute(".wdx-quick[aria-pressed='true']", "title"), "选择变量后读取当前值，修改后写入");
  assert.ok((await hostSent(page)).includes(frameHex(0x81, [1, 2])));
  assert.equal(await page.evaluate(() => document.activeElement === document.querySelector(".wdx-value")), true);
  await page.evaluate(() => dock.destroy());
  assert.equal(await pick([1, 320, 240, rects], { x: 110, y: 15 }, size), false);
  assert.equal(await page.$(".studio-wdx-dock"), null, "destroy removes the tool");
});

test("frame descriptions in the log", async () => {
  const page = await dockPage(demo);
  await idle(page);
  const cases = [
    [frameHex(0xa0, [0, 1, 1, 0, 5]), "0xA0 触摸事件 · 主页 #1 · 亮度 #5 · 按下 1"],
    [frameHex(0xa0, [0, 7, 9, 0, 6]), "0xA0 触摸事件 · 页面 #7 · 控件 #6 · 事件 9"],
    [frameHex(0xa3, [0, 5, 0, 0, 1, 0x2c, 5]), "0xA3 滑块事件 · 控件 5 · 值 300 · 步长 5"],
    [frameHex(0xa3, [0, 5, 0xff, 0xff, 0xff, 0xfe, 5]), "0xA3 滑块事件 · 控件 5 · 值 -2 · 步长 5"],
    [frameHex(0xf0, [1, 0x80, 3]), "0xF0 通用应答 · 0x80 错误 0x03"],
    [frameHex(0xa1, [1, 0, 5, 0, 2, 1]), "0xA1 变量回读 · 变量条目格式无效"],
    [frameHex(0xa1, [...WDX.entry(0x100, "I16", -5), 1, 8, 0x10, 0, 0, 0x12, 0x34, 1, 0, 0]),
      "0xA1 变量回读 · temp = -5，label = （空字符串），0x1234 = （设备未返回值）"],
    [frameHex(0xa2, [1, 0x31, 0x2e, 0x30, 0, 0]), "0xA2 屏端就绪 · 固件 1.0"],
  ];
  for (const [hex, line] of cases) await page.evaluate((h) => host.emit(h), hex);
  const log = await logText(page);
  for (const [hex, line] of cases) {
    assert.ok(log.includes("模拟主控 MCU ← 模拟器\n" + line + "\n" + hex), line + "\n--- log:\n" + log);
  }
  await page.evaluate(() => host.emit(WDX.hex(WDX.frame(0x8f))));
  assert.ok(!(await logText(page)).includes("0x8F"), "MCU-side frames from the simulator are not logged");
});

test("the command reference, with nothing declared and with declared commands", async () => {
  const variables = [{ name: "t", address: 0x100, type: "I16", min: 0, max: 100, description: "温度" },
    { name: "s", address: 0x104, type: "STR", readonly: true }];
  const pages = [{ index: 1, name: "主页" }];
  const expected = [
    ["项目指令", "项目字典未声明命令清单，以下为常用协议命令。", "变量读写",
      "0x81 读变量 · 读取可读变量，载荷为变量地址列表。", "0x80 写变量 · 写入可写变量，载荷包含地址、类型和值。",
      "t · 0x100 · I16 · 读/写 · 0 至 100 的整数 · 温度", "s · 0x104 · STR · 读 · 最多 1019 个 UTF-8 字节", "页面与连接",
      "0x82 切换页面 · 打开项目页面，页号为 1 至 65535，以本项目下方清单为准。", "0x8F 握手 · 检查协议连接，握手请求无参数。", "1 · 主页"],
    ["项目指令", "变量读写", "0x80 写变量 · 写入可写变量，载荷包含地址、类型和值。",
      "t · 0x100 · I16 · 读/写 · 0 至 100 的整数 · 温度", "s · 0x104 · STR · 读 · 最多 1019 个 UTF-8 字节", "项目扩展",
      "0xC0 扩展指令 · 载荷和取值由项目代码定义，使用 HEX 联调。"],
  ];
  for (const [commands, lines] of [[undefined, expected[0]], [[0x80, 0xc0], expected[1]]]) {
    const page = await dockPage({ variables, pages, commands });
    await idle(page);
    await page.evaluate(() => {
      window.blobTypes = [];
      const create = URL.createObjectURL.bind(URL);
      URL.createObjectURL = (blob) => {
        window.blobTypes.push(blob.type);
        return create(blob);
      };
    });
    const file = await download(page, "text=导出项目指令");
    assert.equal(file.name, "项目指令.txt");
    assert.equal(file.text, lines.join("\n") + "\n");
    assert.deepEqual(await page.evaluate(() => window.blobTypes), ["text/plain;charset=utf-8"]);
    assert.equal(await statusText(page), "已导出项目指令。");
  }
});

test("hostile dictionary texts and device strings reach the page only as text", async () => {
  const page = await dockPage(hostile);
  await idle(page);
  await page.evaluate(() => (host.screen.variables.get(264).value = '<img src=x onerror="window.__pwned=9">'));
  await page.selectOption(".wdx-variable", "264");
  await waitForText(page, ".wdx-result", '<img src=x onerror="window.__pwned=9">');
  await page.evaluate(() => host.emit(WDX.hex(WDX.frame(0xa0, [0, 1, 1, 0, 5]))));
  await page.click("text=自动测试");
  await page.waitForFunction(() => [...document.querySelectorAll(".wdx-test-row")].every((r) => r.dataset.state === "passed"));
  const file = await download(page, "text=导出项目指令");
  const html = await page.evaluate(() => document.body.innerHTML);
  assert.equal(await page.$$eval("img, svg, script:not([src]), b", (nodes) => nodes.length), 0, "no markup from the dictionary");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  const texts = await page.evaluate(() => document.body.innerText);
  for (const name of [hostile.variables[0].name, hostile.variables[1].name]) {
    assert.ok(texts.includes(name) || html.includes(name.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")), name);
  }
  assert.ok((await logText(page)).includes(hostile.controls[0].name), "control name in the log");
  assert.ok((await page.textContent(".wdx-range")).includes(hostile.variables[1].description));
  assert.ok((await testRows(page)).some((r) => r.name.includes(hostile.variables[0].name)));
  assert.ok(file.text.includes(hostile.variables[0].name) && file.text.includes(hostile.pages[0].name));
  const options = await page.$$eval(".wdx-variable option, .wdx-page option", (list) => list.map((o) => o.textContent));
  assert.ok(options.includes(hostile.variables[0].name + " · 0x100"));
  expectNoProblems(page, assert);
});

test("serial settings, an older service and the port list", async () => {
  const capabilities = { wdxSerial: true, wdxScreen: true };
  const port = (n) => ({ port_name: "/dev/cu.p" + n, displayName: "板 " + n, identity: "id" + n });
  const open = async (dictionary, routes) => {
    const page = await dockPage(dictionary, { simulator: false }, routes);
    await idle(page);
    return page;
  };
  const portOptions = (page) => page.$$eval(".wdx-port option", (list) => list.map((o) => [o.textContent, o.selected]));
  const connectDisabled = (page) => page.$eval(".wdx-connect", (b) => b.disabled);

  let page = await open({ serial: { uart: 1, baudRate: 9600, parity: "even" } }, { capabilities, ports: { ports: [port(1)] } });
  assert.equal(await page.textContent(".wdx-target >> nth=1 >> small"), "屏端 UART1 · 9600 · 8E1 · 助手串口仅支持 8N1");
  assert.equal(await page.getAttribute(".wdx-target >> nth=1", "aria-label"), "串口屏设备，未连接，屏端 UART1 · 9600 · 8E1 · 助手串口仅支持 8N1");
  assert.equal(await connectDisabled(page), true);
  assert.equal(await page.isVisible(".wdx-target >> nth=0"), false, "no simulator without exchangeSimulator");

  page = await open({}, { capabilities: { wdxScreen: true }, ports: { ports: [port(1)] } });
  assert.equal(await statusText(page), "助手版本较旧");

  page = await open({ uart: { id: 2, baud: 57600 } }, { capabilities, ports: { ports: [] } });
  assert.equal(await statusText(page), "未找到串口，请连接设备后刷新串口。");
  assert.equal(await page.textContent(".wdx-target >> nth=1 >> small"), "屏端 UART2 · 57600 · 8N1");

  page = await open({}, { capabilities, ports: { ports: [port(1)] } });
  assert.deepEqual(await portOptions(page), [["/dev/cu.p1 · 板 1", true]]);
  assert.equal(await connectDisabled(page), false);
  assert.equal(await page.textContent(".wdx-target >> nth=1 >> small"), "屏端 UART 未声明 · 115200 · 8N1（协议默认）");

  page = await open({}, { capabilities, ports: { ports: [port(1), port(2), port(3)], suggestedPort: "/dev/cu.p2" } });
  assert.deepEqual(await portOptions(page), [["/dev/cu.p1 · 板 1", false], ["/dev/cu.p2 · 板 2", true], ["/dev/cu.p3 · 板 3", false]]);

  page = await open({}, { capabilities, ports: { ports: [port(1), port(2), port(3)], suggestedPort: null } });
  assert.deepEqual((await portOptions(page))[0], ["请选择串口", true]);
  assert.equal(await connectDisabled(page), true);
  assert.equal(await statusText(page), "");
  await page.click(".wdx-ai");
  assert.equal(await statusText(page), "请先连接串口屏设备，再复制串口信息。");
});

// The dialog form, as a hosted page at http://127.0.0.1:19066 opens it,
// against a stand-in device-helper origin answered by routing (the real
// helper is driven in device_helper.test.mjs; here the helper is absent too).
test("the dialog form finds the helper, sends its token and closes the session with 完成", async () => {
  const helperOrigin = "http://127.0.0.1:18767";
  const setUp = async (answering, safari = false) => {
    const page = await newPage(browser);
    await openStaticHarness(page, [...dockScripts], { origin: "http://127.0.0.1:19066", styles: dockStyles });
    const seen = [];
    await page.route(`${helperOrigin}/**`, async (route) => {
      const request = route.request();
      const cors = { "Access-Control-Allow-Origin": "http://127.0.0.1:19066", "Access-Control-Allow-Headers": "content-type, authorization",
        "Access-Control-Allow-Methods": "POST" };
      if (!answering) return route.abort("connectionrefused");
      if (request.method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
      const operation = new URL(request.url()).pathname.replace("/api/flash/", "");
      seen.push([operation, request.headers().authorization ?? ""]);
      const replies = {
        capabilities: { wdxSerial: true, wdxScreen: true, authToken: "t0ken", wdxMcpConfig: { mcpServers: {} } },
        ports: { ports: [{ port_name: "/dev/cu.screen", displayName: "屏", identity: "usb-1" }] },
        "wdx/connect": { session: "5e55" },
        "wdx/send": { cursor: 2, rxBytes: 14, frames: [
          { sequence: 1, direction: "tx", version: 1, command: 0x8f, payload: "", hex: frameHex(0x8f) },
          { sequence: 2, direction: "rx", version: 1, command: 0xa2, payload: "01 31 2E 30 00 00", hex: frameHex(0xa2, [1, 0x31, 0x2e, 0x30, 0, 0]) }] },
        "wdx/read": { cursor: 2, rxBytes: 14, frames: [] },
        "wdx/close": { closed: true },
      };
      return route.fulfill({ status: 200, headers: cors, contentType: "application/json", body: JSON.stringify(replies[operation] ?? {}) });
    });
    await useHelperConnection(page, [helperOrigin], { safari, safariHint: "请在 Safari 中允许访问本机助手。" });
    await page.evaluate((dictionary) => {
      window.dock = StudioWdxSerial.open(dictionary, "");
    }, { variables: [], pages: [] });
    return { page, seen };
  };

  let { page, seen } = await setUp(true);
  assert.equal(await page.evaluate(() => document.querySelector("dialog.studio-wdx-dialog").open), true);
  await page.waitForFunction(() => document.querySelector(".wdx-port option"));
  await page.click(".wdx-connect");
  await page.waitForFunction(() => dock.connected);
  await waitForText(page, ".wdx-log", "0xA2 屏端就绪 · 固件 1.0");
  await page.click(".wdx-done");
  await page.waitForFunction(() => !document.querySelector("dialog"));
  await waitFor(() => seen.some(([operation]) => operation === "wdx/close"), "the close request");
  const operations = seen.map(([operation]) => operation);
  assert.deepEqual(seen[0], ["capabilities", ""]);
  assert.ok(seen.slice(1).every(([, auth]) => auth === "Bearer t0ken"), JSON.stringify(seen));
  for (const operation of ["ports", "wdx/connect", "wdx/send", "wdx/close"]) assert.ok(operations.includes(operation), operation);
  assert.equal(operations.at(-1), "wdx/close");

  for (const [safari, message] of [[false, "请启动支持 串口屏联调的 Quelor-Studio 助手并允许本地网络访问。"], [true, "请在 Safari 中允许访问本机助手。"]]) {
    ({ page } = await setUp(false, safari));
    await waitForText(page, ".wdx-status", message);
  }
});

test("a dictionary of any shape never breaks the dock", async () => {
  for (const dictionary of [null, 7, "x", { variables: "x", pages: {}, commands: "y", serial: 5, uart: [], controls: [null, 3] },
    { variables: [null, 1, { address: "1", type: "U8" }, { address: 0x100, type: "NOPE" }], pages: [{ index: 0 }, "p"] }]) {
    const page = await dockPage(dictionary);
    await idle(page);
    assert.equal(await page.getByRole("button", { name: "自动测试" }).count(), 1, JSON.stringify(dictionary));
    await page.evaluate(() => {
      dock.simulatorEvents(["zz", null, 5, WDX.hex(WDX.frame(0xa0, [0, 1, 1, 0, 5]))]);
      dock.simulatorEvents("not a list");
    });
    assert.equal(await page.evaluate(() => dock.pickVariable([1, 1, 1, [[0, 0, 0, 1, 1]]], { x: 0, y: 0 }, { width: 1, height: 1 })), false);
    await download(page, "text=导出项目指令");
    expectNoProblems(page, assert);
  }
});
