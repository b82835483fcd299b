// The workspace page's device-log panel against the real service and a lab
// board: the port choice, connecting and the log view with its warnings,
// a board unplugged under a session, disconnecting, a close that never
// ends, the device wording, rebooting and the reconnect that waits for a
// busy port. Replies the lab cannot give on demand are replaced by
// routing. Needs root (the lab publishes its ports under /dev).
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchChromium } from "./lib/browser.mjs";
import { isRoot, startLab, startService, uniqueName, call } from "./lib/service.mjs";
import { openWorkspace, importFixture, posted, waitForPosted, waitForText, waitFor, noPageErrors } from "./lib/workspace.mjs";

const CONNECTED = "已连接 · 6000000 bps";
const IN_USE = "串口被占用。请断开其他 Studio 页面的设备日志和串口联调，关闭其他助手或串口工具，再点击「刷新端口」重试。";
const BUSY = "设备正在执行其他操作。请等当前任务结束，再点击「刷新端口」重试。";
const CHECK = "请核对设备连接及下载设置后重试。";

const json = (status, body) => (route) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });

describe("the device-log panel on a lab board", { skip: isRoot ? false : "the lab publishes ports under /dev and needs root" }, () => {
  let browser;
  let lab;
  let workspace;
  let project;
  let port;
  const cleanups = [];
  const cleanup = (fn) => cleanups.unshift(fn);
  before(async () => {
    browser = await launchChromium(cleanup);
    const name = uniqueName("wchusbserial");
    port = "/dev/cu." + name;
    lab = await startLab(cleanup, { devices: [{
      name: "board", bootDelayMs: 0,
      ports: [{ name, entry: { vid: "1a86", pid: "55d3", serial_number: name.toUpperCase(), interface: "0" } }],
      log: { lines: ["I/main {hardware} started", "W/net no link", "[12.5] E/sd mount failed"], periodic: ["I/user.main tick"], periodMs: 300 },
    }] });
    const service = await startService(cleanup, { env: lab.env });
    workspace = { service, origin: service.origin };
    project = await importFixture(workspace, "hello", { fileName: "board.zip" });
  });
  after(async () => {
    for (const fn of cleanups) await fn();
  });

  // The page with the project open and the lab board chosen.
  async function boardPage(t, routes = {}, { clock = false } = {}) {
    const page = await openWorkspace(browser, workspace, { path: "/web/source-workspace.html?project=" + project.id, routes, withoutDock: true, clock });
    t.after(() => page.context().close());
    await waitForText(page, "#device-log-status", "已选择端口 · ");
    return page;
  }

  const text = (page, id) => page.locator("#" + id).textContent();

  async function connected(page) {
    await page.click("#device-connect");
    try {
      await waitForText(page, "#device-log-status", CONNECTED);
      await waitForText(page, "#device-logs", "tick");
    } catch (error) {
      throw new Error(`not connected: "${await text(page, "device-log-status")}" ${await text(page, "device-logs")}`, { cause: error });
    }
  }

  const portsDocument = async () => (await call(workspace.service, "flash/ports")).body;

  // The service holds no running session for the board.
  async function noSession() {
    await waitFor(async () => !(await portsDocument()).activeLogPort, "the board's session to end");
  }

  test("connect shows the board's lines with warnings apart; an unplugged board ends the session without a close; disconnect closes", async (t) => {
    const page = await boardPage(t);
    const listed = (await portsDocument()).ports.find((p) => p.port_name === port);
    assert.equal(await text(page, "device-log-status"), `已选择端口 · ${listed.displayName} · ${port}，点击连接设备读取日志。`);
    assert.equal(await page.locator("#device-port option:checked").textContent(), `${listed.displayName} · ${port}`);
    assert.equal(await page.locator("#device-port").inputValue(), port);
    await connected(page);
    assert.equal(await text(page, "device-connect"), "断开设备");
    assert.equal(await page.locator("#device-port-label").isHidden(), true);
    const warnings = await text(page, "device-warnings");
    assert.match(warnings, /W\/net no link/);
    assert.match(warnings, /\[12\.5\] E\/sd mount failed/);
    const lines = await text(page, "device-logs");
    assert.match(lines, /^Vyx5303_A10 started$/m);
    assert.doesNotMatch(lines, /W\/net|E\/sd/);
    assert.match(warnings, /^W\/net no link$/m);
    const token = posted(page, "flash/log/connect")[0].body.token;
    assert.match(token, /^[0-9a-f]{32}$/);

    await lab.ctl("board", "unplug");
    await waitForText(page, "#device-connect", "连接设备");
    assert.deepEqual(posted(page, "flash/log/close"), []);
    await lab.ctl("board", "plug");
    await noSession();

    await connected(page);
    const second = posted(page, "flash/log/connect")[1].body.token;
    assert.notEqual(second, token);
    await page.click("#device-connect");
    await waitForText(page, "#device-log-status", "设备已断开。");
    assert.equal(await text(page, "device-connect"), "连接设备");
    // The page says it is disconnected before its close request goes out.
    await waitForPosted(page, "flash/log/close");
    assert.deepEqual(posted(page, "flash/log/close").map((r) => r.body.token), [second]);
    await noSession();
    noPageErrors(page);
  });

  test("the port choice keeps log ports only and follows the chosen identity", async (t) => {
    const ports = [
      { port_name: "/dev/cu.usbmodem1", displayName: "BOOT", identity: "b", nativeUsbRole: "boot", deviceId: "d" },
      { port_name: "/dev/cu.usbmodem2", displayName: "USER", identity: "u", nativeUsbRole: "user", deviceId: "d" },
      { port_name: "/dev/cu.usbmodem3", displayName: "AP", identity: "a", nativeUsbRole: "ap", deviceId: "d" },
      { port_name: "/dev/cu.usbmodem4", displayName: "SOC", identity: "s", nativeUsbRole: "soc", deviceId: "d" },
      { port_name: "/dev/cu.wch9", displayName: "CH343 · 9", identity: "w" },
    ];
    const cases = [
      { name: "the suggested port", reply: { ports, suggestedPort: "/dev/cu.wch9", deviceReboot: true }, chosen: "/dev/cu.wch9", reboot: true,
        status: "已选择端口 · CH343 · 9 · /dev/cu.wch9，点击连接设备读取日志。" },
      { name: "no suggestion between two", reply: { ports, suggestedPort: null, deviceReboot: false }, chosen: "", reboot: false,
        status: "未能自动确定设备端口，请手动选择后连接。" },
      { name: "the only log port", reply: { ports: ports.slice(0, 4), suggestedPort: null }, chosen: "/dev/cu.usbmodem4", reboot: false,
        status: "已选择端口 · SOC · /dev/cu.usbmodem4，点击连接设备读取日志。" },
      { name: "no ports", reply: { ports: [], suggestedPort: null, deviceReboot: true }, chosen: "", reboot: true,
        status: "未发现设备端口。连接设备后会自动识别。" },
    ];
    for (const c of cases) {
      await t.test(c.name, async (t) => {
        const page = await openWorkspace(browser, workspace, {
          path: "/web/source-workspace.html?project=" + project.id, withoutDock: true,
          routes: { "/api/source-workspace/flash/ports": json(200, c.reply) },
        });
        t.after(() => page.context().close());
        await waitForText(page, "#device-log-status", c.status);
        const options = await page.locator("#device-port option").allTextContents();
        assert.deepEqual(options, ["请选择设备端口", ...c.reply.ports.filter((p) => !p.nativeUsbRole || p.nativeUsbRole === "soc").map((p) => p.displayName + " · " + p.port_name)]);
        assert.equal(await page.locator("#device-port").inputValue(), c.chosen);
        assert.equal(await page.locator("#device-port-label").isHidden(), options.length === 1);
        assert.equal(await page.locator("#reboot-device").isVisible(), c.reboot);
        if (c.reboot) assert.equal(await page.locator("#reboot-device").isDisabled(), c.chosen === "");
      });
    }

    // A refresh keeps the port chosen by hand while its identity stays.
    let reply = { ports, suggestedPort: "/dev/cu.wch9" };
    const page = await openWorkspace(browser, workspace, {
      path: "/web/source-workspace.html?project=" + project.id, withoutDock: true,
      routes: { "/api/source-workspace/flash/ports": (route) => json(200, reply)(route) },
    });
    t.after(() => page.context().close());
    await waitForText(page, "#device-log-status", "已选择端口 · CH343 · 9");
    await page.selectOption("#device-port", "/dev/cu.usbmodem4");
    assert.equal(await text(page, "device-log-status"), "已手动选择端口 · SOC · /dev/cu.usbmodem4，点击连接设备读取日志。");
    reply = { ports: [ports[4], { ...ports[3], port_name: "/dev/cu.usbmodem7" }], suggestedPort: "/dev/cu.wch9" };
    await page.click("#refresh-device-ports");
    await waitForText(page, "#device-log-status", "已选择端口 · SOC · /dev/cu.usbmodem7");
    await page.selectOption("#device-port", "");
    assert.equal(await text(page, "device-log-status"), "请选择设备端口。");
  });

  test("a close still running after 20 polls keeps the session and says so in the device wording", async (t) => {
    let statusPolls = 0;
    let closing = false;
    const page = await boardPage(t, {
      "/api/source-workspace/flash/log/close": async (route) => {
        closing = true;
        const reply = await route.fetch();
        return route.fulfill({ response: reply, json: { ...(await reply.json()), running: true } });
      },
      "/api/source-workspace/flash/log/status": async (route) => {
        if (!closing) return route.continue();
        statusPolls += 1;
        return json(200, { running: true, status: CONNECTED, logs: [] })(route);
      },
    });
    await connected(page);
    await page.click("#device-connect");
    await waitForText(page, "#device-log-status", "设备日志断开失败。原因：设备日志仍在关闭。请稍等片刻，再试一次。 " + CHECK);
    assert.equal(statusPolls, 20);
    assert.equal(await text(page, "device-connect"), "断开设备");
    await page.unroute("**/flash/log/close");
    await page.unroute("**/flash/log/status");
    closing = false;
    await page.click("#device-connect");
    await waitForText(page, "#device-log-status", "设备已断开。");
    // The page says it is disconnected before its close request goes out.
    const tokens = (await waitForPosted(page, "flash/log/close", { count: 2 })).map((r) => r.body.token);
    assert.equal(tokens.length, 2);
    assert.equal(tokens[0], tokens[1]);
    await noSession();
  });

  test("failed closes are worded for the user", async (t) => {
    const cases = [
      { reply: { error: "打开失败：另一个程序已锁定文件的一部分。 (os error 33)" }, shown: IN_USE },
      { reply: { error: "Access is denied. (os error 5)" }, shown: IN_USE },
      { reply: { error: "COM3 端口正由另一程序使用" }, shown: IN_USE },
      { reply: { error: "串口正在使用，请稍后重试。" }, shown: IN_USE },
      { reply: { error: "烧录任务正在运行" }, shown: BUSY },
      { reply: { error: "另一个本机任务持有设备（独占操作）" }, shown: BUSY },
      { reply: { error: "boom（flash/x / HTTP 400）" }, shown: "设备日志断开失败。原因：boom " + CHECK },
      { reply: { error: "boom (flash/log/close / HTTP 500)" }, shown: "设备日志断开失败。原因：boom " + CHECK },
      { reply: {}, shown: "设备日志断开失败。原因：本机源码工作区暂不可用。 " + CHECK },
    ];
    let current = cases[0];
    let failing = false;
    const page = await boardPage(t, {
      "/api/source-workspace/flash/log/close": (route) => (failing ? json(400, current.reply)(route) : route.continue()),
    });
    await connected(page);
    failing = true;
    for (const c of cases) {
      current = c;
      await page.click("#device-connect");
      await waitForText(page, "#device-log-status", c.shown);
      assert.equal(await text(page, "device-log-status"), c.shown, JSON.stringify(c.reply));
      assert.equal(await text(page, "device-connect"), "断开设备");
    }
    failing = false;
    await page.click("#device-connect");
    await waitForText(page, "#device-log-status", "设备已断开。");
    await noSession();
  });

  test("reboot asks first, restarts the board and reconnects an open session", async (t) => {
    const restarts = async () => (await lab.ctl("board", "get")).counters.restarts ?? 0;
    const questions = [];
    let answer = false;
    const page = await boardPage(t);
    page.on("dialog", (dialog) => {
      questions.push(dialog.message());
      return answer ? dialog.accept() : dialog.dismiss();
    });
    await page.locator("#reboot-device").waitFor({ state: "visible" });

    await page.click("#reboot-device");
    await waitFor(() => questions.length === 1, "the confirmation");
    assert.equal(questions[0], `重启 ${port} 上的设备？设备上的应用将重新启动。`);
    assert.deepEqual(posted(page, "flash/reboot"), []);

    answer = true;
    const before = await restarts();
    await page.click("#reboot-device");
    await waitForText(page, "#device-log-status", `已发送重启信号 · ${port}。可通过启动日志确认设备是否重启。`);
    await waitFor(async () => (await restarts()) === before + 1, "the board's restart");

    await connected(page);
    await page.click("#reboot-device");
    await waitFor(async () => (await restarts()) === before + 2, "the second restart");
    await waitForText(page, "#device-log-status", CONNECTED);
    const connects = posted(page, "flash/log/connect");
    assert.equal(connects.length, 2);
    assert.notEqual(connects[0].body.token, connects[1].body.token);
    assert.equal(posted(page, "flash/log/close").length, 1);
    await page.click("#device-connect");
    await waitForText(page, "#device-log-status", "设备已断开。");
    await noSession();
  });

  test("a reconnect retries a busy port every 500 ms until the 8 s deadline", async (t) => {
    // The page's clock stands still from the reboot on and moves only where a
    // case says (after its nth refused connect), so the deadline is reached
    // by the test's word and never by a slow machine.
    const cases = [
      { name: "the port frees after three refusals", refusals: 3, clock: {}, connected: true },
      { name: "the port stays busy past the deadline", refusals: Infinity, clock: { 3: 7999, 4: 8000 }, connected: false, refused: 4 },
    ];
    for (const c of cases) {
      await t.test(c.name, async (t) => {
        let start = null;
        let page = null;
        const refused = [];
        page = await boardPage(t, {
          "/api/source-workspace/flash/log/connect": async (route) => {
            if (start === null || refused.length >= c.refusals) return route.continue();
            refused.push(Date.now());
            const at = c.clock[refused.length];
            if (at !== undefined) await page.clock.setFixedTime(start + at);
            return json(400, { error: "串口正在使用，请稍后重试。" })(route);
          },
        }, { clock: true });
        page.on("dialog", (dialog) => dialog.accept());
        await connected(page);
        const stillAt = await page.evaluate(() => Date.now());
        await page.clock.setFixedTime(stillAt);
        start = stillAt;
        await page.click("#reboot-device");
        if (c.connected) {
          await waitForText(page, "#device-log-status", CONNECTED);
          assert.equal(refused.length, c.refusals);
        } else {
          await waitForText(page, "#device-log-status", "串口正在使用，请稍后重试。");
          assert.equal(await text(page, "device-connect"), "连接设备");
          assert.equal(refused.length, c.refused);
        }
        const gaps = refused.slice(1).map((at, i) => at - refused[i]);
        assert.ok(gaps.every((gap) => gap >= 450), `gaps ${gaps}`);
        if (c.connected) {
          await page.click("#device-connect");
          await waitForText(page, "#device-log-status", "设备已断开。");
        }
        await noSession();
      });
    }
  });
});
