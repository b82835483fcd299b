// The workspace page's download dialog against the real service, lab boards
// and the download-origin stand-in (firmware catalogs and official
// images): the storage plan, the port choice, firmware identification,
// firmware chosen by hand and remembered, a download followed to the end
// and handed to the device-log panel, the recoveries of the job wait, and
// the reconnect to a native-USB board whose port came back under another
// name. Replies the lab cannot give on demand are replaced by routing.
// Screenshots D1 to D5 are saved with the layout check. Needs root (the lab
// publishes its ports under /dev).
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFile, rm, access, readFile } from "node:fs/promises";
import path from "node:path";
import { launchChromium } from "./lib/browser.mjs";
import { isRoot, uniqueName, waitFor } from "./lib/service.mjs";
import { openWorkspace, importFixture, posted, waitForText, noPageErrors, buildZip } from "./lib/workspace.mjs";
import { startDeviceWorkspace, importZip, demoZip } from "./lib/devices.mjs";
import { checkLayout } from "./lib/layout.mjs";
import { PATIENCE } from "./lib/patience.mjs";

const IN_USE = "串口被占用。请断开其他 Studio 页面的设备日志和串口联调，关闭其他助手或串口工具，再点击「刷新端口」重试。";
const CHECK = "请核对设备连接及下载设置后重试。";
const SCRIPT_ADVICE = "请点击「手动选择底层固件」，选择与设备当前底层型号、版本及固件编号一致的原始 .soc，再确认并开始下载。";
const CONNECTED = "已连接 · 6000000 bps";
// The boards run the newest firmware the origin stand-in lists, so the
// recommendation keeps to scripts and resources and leaves them as they are.
const IMAGE = "Quelor-SoC_V1035_Vyx5303_103.soc";
const FIRMWARE = { version: "V1035", number: "103", base: "Quelor_V1035_Vyx530X" };
const DEMO_SD = 3 * 1024 * 1024;

const json = (status, body) => (route) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });

describe("the download dialog on lab boards", { skip: isRoot ? false : "the lab publishes ports under /dev and needs root" }, () => {
  let browser;
  let devices;
  let projects;
  const tag = uniqueName("");
  const board = "wchusbserial" + tag;
  const socA = "usbmodem" + tag + "A";
  const socB = "usbmodem" + tag + "B";
  const bootPort = "usbmodem" + tag + "BOOT";
  const cleanups = [];
  const cleanup = (fn) => cleanups.unshift(fn);
  before(async () => {
    browser = await launchChromium(cleanup);
    const native = { vid: "19d1", pid: "0001", serial_number: "N" + tag, interface: "0" };
    devices = await startDeviceWorkspace(cleanup, {
      devices: [
        { name: "board", bootDelayMs: 0, firmware: FIRMWARE,
          ports: [{ name: board, protocols: ["console", "storage"],
            entry: { vid: "1a86", pid: "55d3", serial_number: board.toUpperCase(), product: "USB-Enhanced-SERIAL CH343", interface: "0" } }],
          log: { lines: ["I/main {hardware} started", "W/net no link", "[3.2] E/sd mount failed"], periodic: ["I/user.main tick"], periodMs: 300 } },
        { name: "native", bootDelayMs: 0, firmware: FIRMWARE,
          ports: [
            { name: socA, present: "run", entry: { ...native, nativeUsbRole: "soc" } },
            { name: socB, present: "run", entry: { ...native, nativeUsbRole: "soc" } },
            { name: bootPort, present: "boot", protocols: [], entry: { ...native, nativeUsbRole: "boot" } },
          ],
          log: { lines: ["I/main {hardware} native"], periodic: ["I/user.main beat"], periodMs: 300 } },
      ],
      listOnly: [
        { port_name: "/dev/cu.usbmodem" + tag + "USER", nativeUsbRole: "user" },
        { port_name: "/dev/cu.usbmodem" + tag + "AP", nativeUsbRole: "ap" },
      ],
      // A flash waits before its completion line until the file "go" is
      // there; it is, except while a test holds a flash.
      tool: { "flash script": { holdUntil: "go" } },
    });
    await writeFile(path.join(devices.lab.dir, "go"), "");
    // The native board's second SOC port is out until its first flash.
    await devices.lab.ctl("native", "unplug", { port: socB });
    const workspace = { origin: devices.service.origin };
    projects = {
      demo: await importZip(devices.service, await demoZip(DEMO_SD), "demo.zip", "vyx6207"),
      hello: await importFixture(workspace, "hello", { fileName: "hello-board.zip" }),
      undecided: await importFixture(workspace, "undecided-seven"),
      dock: await importFixture(workspace, "wdx-preview", { fileName: "dock.zip" }),
      sd: await importZip(devices.service, buildZip([
        { name: "main.lua", data: 'require("studio_file_service").start()\nlcd.image("/sd/img/card.bin")\n' },
        { name: "studio_file_service.lua", data: "local M = {}\nfunction M.start() end\nreturn M\n" },
        { name: "resources/sd/img/card.bin", data: Buffer.alloc(2048, 7) },
      ]), "sd-card.zip"),
    };
  });
  after(async () => {
    for (const fn of cleanups) await fn();
  });

  const dev = (name) => "/dev/cu." + name;
  const text = (page, id) => page.locator("#" + id).textContent();
  const shown = (page, id) => page.locator("#" + id).isVisible();

  // The page with `project` open and its device ports read. Other labs on
  // this machine may list boards too, so tests choose ours by name.
  async function projectPage(t, project, options = {}) {
    const page = await openWorkspace(browser, devices.service, {
      path: "/web/source-workspace.html?project=" + project.id, withoutDock: true,
      context: { viewport: { width: 1280, height: 900 } }, ...options,
    });
    const deviceWork = pendingDeviceWork(page);
    t.after(async () => {
      await deviceWork();
      await page.context().close();
    });
    try {
      await page.locator("#download:not([disabled])").waitFor();
      await page.locator(`#device-port option[value="${dev(board)}"]`).waitFor({ state: "attached" });
    } catch (error) {
      throw new Error(`the page did not get ready: "${await text(page, "device-log-status")}" ${page.problems.join("; ")}`, { cause: error });
    }
    return page;
  }

  // The service goes on with a request whose page has closed. Those that
  // hold the board (probing it, reading its space, rebooting it) would
  // keep it from the next test, so a page is closed only once they are
  // answered.
  function pendingDeviceWork(page) {
    const holding = new Set(["flash/official-firmware", "flash/storage-space", "flash/reboot"]);
    const mine = (request) => holding.has(new URL(request.url()).pathname.replace("/api/source-workspace/", ""));
    let pending = 0;
    page.on("request", (request) => (pending += mine(request) ? 1 : 0));
    for (const end of ["requestfinished", "requestfailed"]) page.on(end, (request) => (pending -= mine(request) ? 1 : 0));
    return () => waitFor(() => pending === 0, "the page's device requests to be answered");
  }

  async function openDialog(page) {
    await page.click("#download");
    await page.waitForFunction(() => document.querySelector("#download-dialog").open);
  }

  // The dialog with the board chosen and the official image recommended.
  async function dialogReady(page) {
    await openDialog(page);
    await chooseBoard(page);
  }

  async function chooseBoard(page) {
    await page.locator(`#flash-port option[value="${dev(board)}"]`).waitFor({ state: "attached" });
    if ((await page.locator("#flash-port").inputValue()) !== dev(board)) await page.locator("#flash-port").selectOption(dev(board));
    await recommended(page);
    assert.equal(await page.locator("#flash-port").inputValue(), dev(board));
  }

  // Waits for the identification to recommend an image whose line begins
  // with `shown`. The tool listens 2.5 s at each line speed for the board's
  // model; on a machine whose every core is busy the answer can miss them
  // all, and then the user's answer is "刷新端口". Any other problem fails
  // at once with what the dialog said.
  async function recommended(page, shown = "自动推荐 · ") {
    let refreshedAt = -1;
    await waitFor(async () => {
      const seen = await page.evaluate(() => ["#flash-firmware", "#flash-connection", "#official-firmware", "#refresh-ports"]
        .map((s) => document.querySelector(s)).map((e) => (e.disabled ? null : e.textContent)));
      const [firmware, connection, problem, refresh] = seen;
      if (firmware.startsWith(shown)) return true;
      if (firmware !== "未匹配到固件" || connection === "正在读取串口设备信息…") return false;
      if (!problem.startsWith("无法自动匹配固件。未从所选串口读取到可自动匹配的 +HW 模组型号")) {
        throw new Error(`the identification failed: ${connection} · ${problem}`);
      }
      // Once for each identification that read nothing.
      const asked = posted(page, "flash/official-firmware").length;
      if (refresh !== null && asked !== refreshedAt) {
        refreshedAt = asked;
        await page.click("#refresh-ports");
      }
      return false;
    }, "the recommendation");
  }

  const jobOver = (jobId) => waitFor(async () => {
    const reply = await devices.call("flash/job", { jobId });
    return reply.body.state !== "running";
  }, "the job's end", { timeoutMs: 120000 });

  // Waits for the dialog to close after a download of megabytes. Paced at
  // the line's speed with a reply to each frame, such a download takes
  // minutes on a machine whose every core is busy, so the wait lasts as
  // long as the dialog's stage or progress moves, and fails once they have
  // stood still for the suite's patience.
  async function downloadEnds(page) {
    let last = null;
    let since = Date.now();
    await waitFor(async () => {
      const shown = await page.evaluate(() => document.querySelector("#download-dialog").open
        ? document.querySelector("#flash-stage").textContent + " " + document.querySelector("#flash-percent").textContent : null);
      if (shown === null) return true;
      if (shown !== last) [last, since] = [shown, Date.now()];
      if (Date.now() - since > PATIENCE) throw new Error(`the download stood still at "${shown}"`);
      return false;
    }, "the download's end", { timeoutMs: Infinity, everyMs: 250 });
  }

  // After a download: the log session of the page is gone from the service.
  const noSession = () => waitFor(async () => !(await devices.call("flash/ports")).body.activeLogPort, "no log session");

  test("the demo project: targets, ports and recommendation; a download of both targets hands over to the device log", async (t) => {
    const page = await projectPage(t, projects.demo);
    // A collapsed device-log panel is expanded after the download.
    await page.locator("#device-log-panel .workbench-panel-toggle").click();
    assert.equal(await page.locator("#device-log-panel").evaluate((p) => p.classList.contains("is-collapsed")), true);

    await dialogReady(page);
    const items = await page.locator("#flash-storage-targets li").allTextContents();
    assert.equal(items.length, 3);
    assert.match(items[0], /^设备 \d+ 个文件本次所需 [\d,.]+ (?:B|KiB)$/);
    assert.match(items[1], /^ SD 卡 2 个文件本次所需 3 MiB$/);
    assert.match(items[2], /^ 外挂 Flash 1 个文件本次所需 4 KiB$/);
    assert.equal(await page.locator('#flash-storage-targets li[data-path="/luadb/"] input').count(), 0);
    assert.deepEqual(await page.locator("#flash-storage-targets input").evaluateAll((boxes) => boxes.map((b) => [b.value, b.disabled])),
      [["/sd/", false], ["/little_flash/", false]]);
    const options = await page.locator("#flash-port option").evaluateAll((list) => list.map((o) => o.value));
    // Other labs on this machine may publish ports too: only ours count.
    assert.ok(options.includes(dev(board)) && options.includes(dev(socA)), options.join(" "));
    assert.ok(!options.some((o) => o.includes(tag + "USER") || o.includes(tag + "AP")), options.join(" "));
    const connection = await text(page, "flash-connection");
    assert.equal(connection, "设备硬件 · Vyx5303_A10 · 主控 Vyx5303 · V1035");
    assert.equal(await text(page, "flash-firmware"), "自动推荐 · " + IMAGE);
    assert.equal(await page.locator("#start-flash").isEnabled(), true);
    assert.equal(await shown(page, "flash-read-space"), true);
    assert.equal(await shown(page, "flash-export-sd"), true);
    assert.equal(await shown(page, "flash-sd-import-hint"), true);
    await checkLayout(page, ["#download-title", "#close-download", "#flash-storage-targets", "#flash-connection", "#refresh-ports",
      "#flash-port", "#flash-mode", "#flash-firmware", "#start-flash"], "d1-dialog-choosing.png", { fullPage: false });

    await page.check('#flash-storage-targets input[value="/sd/"]');
    await page.check('#flash-storage-targets input[value="/little_flash/"]');
    await page.evaluate(() => {
      window.progressSeen = [];
      const bar = document.querySelector("#flash-progress");
      new MutationObserver(() => window.progressSeen.push(Number(bar.value))).observe(bar, { attributes: true });
    });
    await page.click("#start-flash");
    const start = (await waitFor(() => posted(page, "flash/start")[0], "flash/start")).body;
    assert.equal(start.autoFirmware, true);
    assert.equal(start.confirmedFirmware, true);
    assert.equal(start.mode, "script");
    assert.deepEqual(start.resourceTargets, ["/sd/", "/little_flash/"]);
    assert.match(start.officialSocSha256, /^[0-9a-f]{64}$/);
    assert.match(start.requestId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    assert.equal(await page.locator("#close-download").isDisabled(), true);

    await page.waitForFunction(() => / \/ .* · \d+%$/.test(document.querySelector("#flash-percent").textContent), null, { timeout: 120000 });
    assert.match(await text(page, "flash-percent"), /^[\d,.]+ (?:B|KiB|MiB) \/ 3\.01 MiB · \d+%$/);
    await checkLayout(page, ["#download-title", "#flash-stage", "#flash-percent", "#flash-progress", "#start-flash"],
      "d2-dialog-flashing.png", { fullPage: false });

    await downloadEnds(page);
    assert.equal(await text(page, "flash-summary"), "下载完成");
    const seen = await page.evaluate(() => window.progressSeen);
    assert.ok(seen.every((value, i) => i === 0 || value >= seen[i - 1]), "progress fell: " + seen.join(","));
    await waitForText(page, "#device-log-status", CONNECTED);
    await waitForText(page, "#device-warnings", "E/sd mount failed");
    assert.equal(await page.locator("#device-log-panel").evaluate((p) => p.classList.contains("is-collapsed")), false);
    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem("norvex.panel.project.device-logs")));
    assert.equal(saved.collapsed, false);
    await checkLayout(page, ["#project-title", "#device-connect", "#device-log-status", "#device-warnings", "#device-logs", "#flash-summary"],
      "d3-device-log.png");

    const luadb = (await devices.lab.ctl("board", "get")).luadb;
    await access(path.join(luadb, "main.lua"));
    await access(path.join(luadb, "studio_storage_key.lua"));
    await access(path.join(devices.lab.dir, "devices/board/storage/sd/media/clip.bin"));
    await access(path.join(devices.lab.dir, "devices/board/storage/little_flash/a5.bin"));

    // Opening the dialog again closes the session; the capacity now reads.
    await openDialog(page);
    await waitForText(page, "#device-log-status", "设备已断开。");
    await chooseBoard(page);
    await page.click("#flash-read-space");
    await page.waitForFunction(() => document.querySelector('#flash-storage-targets li[data-path="/sd/"]').textContent.includes("剩余"));
    for (const target of ["/sd/", "/little_flash/"]) {
      assert.match(await page.locator(`#flash-storage-targets li[data-path="${target}"] .flash-target-space`).textContent(),
        /^本次所需 .+ · 已用 .+ · 剩余 .+$/);
    }
    assert.equal(await shown(page, "flash-space-message"), false);
    // The demo keeps an external-flash file outside studio_assets/, which an
    // SD card cannot carry: the export is refused and the reason shown.
    await page.click("#flash-export-sd");
    await waitForText(page, "#flash-status", "开机导入资源须放在 resources/little_flash/studio_assets/");
    assert.equal(await page.locator("#flash-status").evaluate((s) => s.classList.contains("is-error")), true);
    await page.click("#close-download");
    await noSession();
    noPageErrors(page);
  });

  test("the SD export is saved as the project name with the SD suffix", async (t) => {
    const page = await projectPage(t, projects.sd);
    await dialogReady(page);
    const download = page.waitForEvent("download");
    await page.click("#flash-export-sd");
    const saved = await download;
    assert.equal(saved.suggestedFilename(), "sd-card-SD卡资源.zip");
    const bytes = await readFile(await saved.path());
    assert.ok(bytes.includes(Buffer.from("img/card.bin")), "the resource is in the export");
    noPageErrors(page);
  });

  test("seven resources without a target: five listed and a count, no port scan while the dialog is open", async (t) => {
    const page = await projectPage(t, projects.undecided, { clock: true });
    const before = posted(page, "flash/ports").length;
    await openDialog(page);
    await waitForText(page, "#flash-firmware", "等待确认资源位置");
    const lines = await page.locator("#flash-storage-targets li.flash-unresolved").allTextContents();
    assert.deepEqual(lines, [1, 2, 3, 4, 5].map((n) => `img/icon${n}.png · 待指定目标（/little_flash/img/icon${n}.png、/sd/img/icon${n}.png）`)
      .concat(["另有 2 个资源待指定目标。"]));
    assert.deepEqual(await page.locator("#flash-port option").allTextContents(), ["未开始选择设备"]);
    assert.equal(await text(page, "flash-storage-status"), "请让 AI 指定这些资源的存储位置，并核对 Lua 中的读取路径。");
    assert.equal(await page.locator("#start-flash").isDisabled(), true);
    assert.equal(await shown(page, "flash-read-space"), false);
    assert.equal(await shown(page, "flash-export-sd"), false);
    await page.clock.runFor(5000);
    assert.equal(posted(page, "flash/ports").length, before);
    await checkLayout(page, ["#download-title", "#flash-storage-targets", "#flash-storage-status", "#flash-port", "#flash-firmware", "#start-flash"],
      "d4-dialog-unresolved.png", { fullPage: false });
    noPageErrors(page);
  });

  test("plans read from the service's reply: an SD-only target, and the 64 MiB bound of the checked targets", async (t) => {
    let plan = null;
    const page = await projectPage(t, projects.hello, { routes: { "/api/source-workspace/flash/storage-plan": (route) => json(200, plan)(route) } });
    const base = { unresolved: {}, supported: true, sdPreparedSupported: true };
    const cases = [
      { name: "an SD-only target", targets: [["/sd/", 70000000, false], ["/little_flash/", 10, true]], check: [], sdOnly: true, enabled: true, status: "" },
      { name: "exactly 64 MiB checked", targets: [["/sd/", 33554432, true], ["/little_flash/", 33554432, true]], check: ["/sd/", "/little_flash/"],
        enabled: true, status: "" },
      { name: "one byte more", targets: [["/sd/", 33554432, true], ["/little_flash/", 33554433, true]], check: ["/sd/", "/little_flash/"],
        enabled: false, status: "所选资源超过 64 MiB。请导出 SD 卡资源后取消勾选对应目标。" },
      { name: "targets without the file service", targets: [["/sd/", 10, true]], supported: false, check: ["/sd/"], enabled: false,
        status: "串口直传需要项目接入设备文件传输服务。也可点击「导出SD卡资源」，然后取消勾选已准备好的资源。" },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        plan = {
          ...base, supported: c.supported ?? true,
          targets: [{ path: "/luadb/", files: 1, requiredBytes: 100 },
            ...c.targets.map(([p, bytes, direct]) => ({ path: p, files: 1, requiredBytes: bytes, directUpload: direct }))],
        };
        await dialogReady(page);
        if (c.sdOnly) {
          const box = page.locator('#flash-storage-targets input[value="/sd/"]');
          assert.equal(await box.isDisabled(), true);
          assert.match(await box.getAttribute("title"), /^SD 卡 1 个文件 · 请通过 SD 卡部署$/);
        }
        for (const target of c.check) await page.check(`#flash-storage-targets input[value="${target}"]`);
        assert.equal(await text(page, "flash-storage-status"), c.status);
        assert.equal(await page.locator("#start-flash").isEnabled(), c.enabled);
        await page.click("#close-download");
      });
    }
    noPageErrors(page);
  });

  // The dialog's own once-a-second scan disables "刷新端口" while it runs, so a
  // click can land just as the button turns disabled and do nothing. Click
  // again until the forced scan has asked for an identification.
  async function refreshPorts(page) {
    const sent = posted(page, "flash/official-firmware").length;
    let clickedAt = 0;
    await waitFor(async () => {
      if (posted(page, "flash/official-firmware").length > sent) return true;
      if (Date.now() - clickedAt > 5000) {
        await page.click("#refresh-ports");
        clickedAt = Date.now();
      }
      return false;
    }, "the identification");
  }

  test("identification replies shape the connection line, the firmware problem and the start", async (t) => {
    const candidate = { name: IMAGE, sha256: "a".repeat(64), version: "V1033" };
    const base = {
      recommendedMode: "script", selected: candidate, latestFirmware: candidate, candidates: [candidate], model: "Vyx5303",
      modelSource: "hw", requiredVersion: "V1033", reportedHardware: "Vyx5303", reportedVersion: "V1033",
      deviceFirmwareNumber: "103", deviceNewerThanCatalog: false,
    };
    let reply = { status: 200, body: base };
    const page = await projectPage(t, projects.hello, {
      routes: { "/api/source-workspace/flash/official-firmware": (route) => json(reply.status, reply.body)(route) },
    });
    await dialogReady(page);
    const none = { selected: null, latestFirmware: null, candidates: [] };
    const cases = [
      { name: "a model matched by the project", reply: { modelSource: "project" }, line: "按项目型号匹配，设备尚未确认 · Vyx5303 · V1033", hint: "", start: true },
      { name: "hardware unlike the model", reply: { reportedHardware: "Vyx5303_B20" }, line: "设备硬件 · Vyx5303_B20 · 主控 Vyx5303 · V1033", hint: "", start: true },
      { name: "an upper-case model", reply: { model: "VYX5303", reportedHardware: "vyx5303" }, line: "设备硬件 · Vyx5303 · V1033", hint: "", start: true },
      { name: "a device newer than the catalog", reply: { ...none, deviceNewerThanCatalog: true, reportedVersion: "V1040" }, line: "设备硬件 · Vyx5303 · V1040",
        hint: "设备 V1040 103 高于官方目录最新版。为避免降级，已选择仅下载脚本。请选择与设备当前底层完全一致的 .soc。", start: false, full: false },
      { name: "a port in use", reply: { ...none, selectionMessage: "串口被另一个程序占用" }, hint: IN_USE, start: false, full: false },
      { name: "a port gone", reply: { ...none, selectionMessage: "所选串口已断开或设备已变化，请刷新端口。" },
        hint: "设备识别失败。原因：所选串口已断开或设备已变化，请刷新端口。 " + CHECK, start: false, full: false },
      { name: "no candidate in script mode", reply: none, hint: "无法自动匹配固件。官方目录未找到 Vyx5303 V1033 的匹配固件。 " + SCRIPT_ADVICE,
        start: false, full: true, firmware: "未匹配到固件", shot: "d5-dialog-firmware-problem.png" },
      { name: "a failed request", status: 400, reply: { error: "设备工具执行超时（8 秒）" }, line: "设备固件待确认",
        hint: "无法自动匹配固件。设备工具执行超时（8 秒） " + SCRIPT_ADVICE, start: false, full: true },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        reply = c.status ? { status: c.status, body: c.reply } : { status: 200, body: { ...base, ...c.reply } };
        await refreshPorts(page);
        await page.waitForFunction(() => !document.querySelector("#refresh-ports").disabled &&
          document.querySelector("#flash-connection").textContent !== "正在读取串口设备信息…");
        if (c.line) assert.equal(await text(page, "flash-connection"), c.line);
        assert.equal(await text(page, "official-firmware"), c.hint);
        assert.equal(await page.locator("#start-flash").isEnabled(), c.start);
        if (c.full !== undefined) assert.equal(await shown(page, "flash-use-full-mode"), c.full);
        if (c.firmware) assert.equal(await text(page, "flash-firmware"), c.firmware);
        assert.equal(await page.locator("#flash-mode").inputValue(), "script");
        if (c.shot) {
          await checkLayout(page, ["#download-title", "#flash-connection", "#flash-firmware", "#official-firmware", "#flash-use-full-mode",
            "#choose-flash-soc", "#start-flash"], c.shot, { fullPage: false });
        }
      });
    }
    // The suggestion switches to full mode and identifies again in it.
    const sent = posted(page, "flash/official-firmware").length;
    await page.click("#flash-use-full-mode");
    const request = (await waitFor(() => posted(page, "flash/official-firmware")[sent], "the identification in full mode")).body;
    assert.equal(request.mode, "full");
    assert.equal(request.recommendMode, false);
    await waitFor(async () => (await shown(page, "official-model-field")), "the model choice");
    noPageErrors(page);
  });

  test("a firmware file chosen by hand: checked against the device, remembered per project, forgotten on request", async (t) => {
    const page = await projectPage(t, projects.hello);
    await dialogReady(page);
    const soc = (name) => ({ name, mimeType: "application/octet-stream", buffer: Buffer.alloc(3, 1) });
    await page.setInputFiles("#flash-soc", soc("Quelor-SoC_V1035_Vyx5210_103.soc"));
    await waitForText(page, "#official-firmware", "所选 SOC 主控与设备的 Vyx5303 不一致。请选择相同主控的固件。");
    assert.equal(await text(page, "flash-connection"), "所选固件与设备不匹配");
    assert.equal(await page.locator("#start-flash").isDisabled(), true);
    assert.equal(await shown(page, "flash-use-full-mode"), false);

    await page.setInputFiles("#flash-soc", soc("Quelor-SoC_V1033_Vyx5303_103.soc"));
    await waitForText(page, "#official-firmware", "所选固件为 V1033，设备当前为 V1035。如要使用所选固件，请切换为「下载底层固件、脚本和资源」。");
    assert.equal(await shown(page, "flash-use-full-mode"), true);
    assert.equal(await text(page, "flash-firmware"), "手动固件 · Quelor-SoC_V1033_Vyx5303_103.soc");

    const stored = () => page.evaluate(() => new Promise((resolve, reject) => {
      const request = indexedDB.open("studio-firmware-preferences", 1);
      request.onerror = () => reject(request.error);
      request.onsuccess = () => {
        const keys = request.result.transaction("projects").objectStore("projects").getAllKeys();
        keys.onsuccess = () => {
          request.result.close();
          resolve(keys.result);
        };
      };
    }));
    await waitFor(async () => (await stored()).length === 1, "the remembered file");
    assert.deepEqual(await stored(), ["local:" + projects.hello.id]);

    await page.reload();
    await page.locator("#download:not([disabled])").waitFor();
    await openDialog(page);
    await waitForText(page, "#flash-firmware", "手动固件 · Quelor-SoC_V1033_Vyx5303_103.soc");
    await page.locator(`#flash-port option[value="${dev(board)}"]`).waitFor({ state: "attached" });
    await page.locator("#flash-port").selectOption(dev(board));
    await waitForText(page, "#flash-connection", "已选择设备端口，使用项目的手动固件。");
    assert.equal(await shown(page, "official-model-field"), false);
    await page.click("#use-automatic-firmware");
    await recommended(page, "自动推荐 · " + IMAGE);
    assert.deepEqual(await stored(), []);
    assert.equal(await shown(page, "use-automatic-firmware"), false);

    // One byte over 23 MiB, made in the page (sending it in would be slow).
    await page.evaluate(() => {
      const files = new DataTransfer();
      files.items.add(new File([new Uint8Array(24117249)], "Quelor-SoC_V1035_Vyx5303_103.soc"));
      const input = document.querySelector("#flash-soc");
      input.files = files.files;
      input.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await waitForText(page, "#flash-status", "请选择不超过 23 MB 的有效 .soc 文件。");
    assert.equal(await text(page, "flash-firmware"), "自动推荐 · " + IMAGE);
    noPageErrors(page);
  });

  test("the job wait recovers a lost start reply, reports a lost record, and asks again after a network failure", async (t) => {
    await t.test("the start reply lost after the service took the request", async (t) => {
      const page = await projectPage(t, projects.hello, {
        routes: {
          "/api/source-workspace/flash/start": async (route) => {
            await route.fetch();
            await route.abort("failed");
          },
        },
      });
      await dialogReady(page);
      await page.click("#start-flash");
      await page.waitForFunction(() => !document.querySelector("#download-dialog").open, null, { timeout: 120000 });
      assert.equal(await text(page, "flash-summary"), "下载完成");
      const requestId = posted(page, "flash/start")[0].body.requestId;
      assert.deepEqual(posted(page, "flash/job")[0].body, { requestId });
      await waitForText(page, "#device-log-status", CONNECTED);
      await page.click("#device-connect");
      await noSession();
    });

    await t.test("the record unknown in the middle of the wait", async (t) => {
      const page = await projectPage(t, projects.hello, {
        routes: { "/api/source-workspace/flash/job": json(400, { error: "找不到此烧录任务。" }) },
      });
      await dialogReady(page);
      await page.click("#start-flash");
      const lost = "本机助手已恢复连接，但原任务记录已丢失，可能在传输中重启。请重新发起下载，已校验一致的资源将跳过。";
      await waitForText(page, "#flash-status", lost);
      assert.equal(await text(page, "flash-status"), lost);
      assert.equal(await page.locator("#download-dialog").evaluate((d) => d.open), true);
      await jobOver(posted(page, "flash/job")[0].body.jobId);
    });

    await t.test("a poll failing on the network", async (t) => {
      const polls = [];
      const page = await projectPage(t, projects.hello, {
        routes: {
          "/api/source-workspace/flash/job": (route) => {
            polls.push(Date.now());
            return polls.length === 1 ? route.abort("failed") : route.continue();
          },
        },
      });
      await dialogReady(page);
      await page.click("#start-flash");
      await waitForText(page, "#flash-status", "暂时无法连接本机助手，正在重新查询下载任务…");
      await page.waitForFunction(() => !document.querySelector("#download-dialog").open, null, { timeout: 120000 });
      assert.ok(polls[1] - polls[0] >= 1450, `asked again after ${polls[1] - polls[0]} ms`);
      assert.equal(await text(page, "flash-summary"), "下载完成");
      await waitForText(page, "#device-log-status", CONNECTED);
      await page.click("#device-connect");
      await noSession();
    });
  });

  test("a job record of another project leaves the dialog as it was", async (t) => {
    const other = "0".repeat(32);
    const rewrite = async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      return route.fulfill({ response, json: response.ok() ? { ...body, artifactId: other } : body });
    };
    const page = await projectPage(t, projects.hello, {
      routes: { "/api/source-workspace/flash/start": rewrite, "/api/source-workspace/flash/job": rewrite },
    });
    await dialogReady(page);
    await page.click("#start-flash");
    const started = await waitFor(() => posted(page, "flash/start")[0], "flash/start");
    await waitFor(() => posted(page, "flash/job").length > 0, "a poll");
    await page.waitForFunction(() => !document.querySelector("#start-flash").disabled, null, { timeout: 120000 });
    assert.equal(started.body.id, projects.hello.id);
    assert.equal(await page.locator("#download-dialog").evaluate((d) => d.open), true);
    assert.equal(await text(page, "flash-status"), "正在检查固件并准备下载文件…");
    assert.equal(await shown(page, "flash-progress-box"), false);
    assert.equal(await text(page, "flash-summary"), "");
    assert.deepEqual(posted(page, "flash/log/connect"), []);
    noPageErrors(page);
  });

  test("opening: a busy device-log button, and a connected dock asked first, released, then the session closed", async (t) => {
    const dockScript = `
      window.dockCalls = [];
      window.dockConnected = false;
      window.StudioWdxSerial = { open(dictionary, hex, host) {
        return { release() { window.dockCalls.push("release"); window.dockConnected = false; return Promise.resolve(); },
          destroy() {}, simulatorEvents() {}, pickVariable() { return false; }, get connected() { return window.dockConnected; } };
      } };`;
    let holdConnect = false;
    const page = await projectPage(t, projects.dock, {
      withoutDock: false,
      routes: {
        "/web/js/wdx-serial.js*": (route) => route.fulfill({ status: 200, contentType: "text/javascript", body: dockScript }),
        "/api/source-workspace/flash/log/connect": async (route) => {
          if (holdConnect) await waitFor(() => !holdConnect, "the connect to go on");
          return route.continue();
        },
      },
    });
    await waitFor(async () => await shown(page, "open-wdx-dock"), "the dock");

    await page.locator("#device-port").selectOption(dev(board));
    holdConnect = true;
    await page.click("#device-connect");
    await waitFor(() => posted(page, "flash/log/connect").length === 1, "the connect");
    await page.click("#download");
    assert.equal(await text(page, "flash-summary"), "正在处理设备连接，请稍候再打开下载窗口。");
    holdConnect = false;
    await waitForText(page, "#device-log-status", CONNECTED);

    const questions = [];
    let answer = false;
    page.on("dialog", (dialog) => {
      questions.push(dialog.message());
      return answer ? dialog.accept() : dialog.dismiss();
    });
    await page.evaluate(() => (window.dockConnected = true));
    await page.click("#download");
    await waitFor(() => questions.length === 1, "the question");
    assert.equal(questions[0], "下载项目需要断开 串口屏联调。继续下载？");
    assert.deepEqual(await page.evaluate(() => window.dockCalls), []);
    assert.equal(await page.locator("#download-dialog").evaluate((d) => d.open), false);
    assert.equal(await text(page, "device-connect"), "断开设备");
    assert.deepEqual(posted(page, "flash/log/close"), []);

    answer = true;
    await page.click("#download");
    await page.waitForFunction(() => document.querySelector("#download-dialog").open);
    assert.deepEqual(await page.evaluate(() => window.dockCalls), ["release"]);
    assert.equal(posted(page, "flash/log/close").length, 1);
    assert.equal(await text(page, "device-log-status"), "设备已断开。");
    await noSession();
    noPageErrors(page);
  });

  test("after a download the log finds the native-USB board by its device id under its new port name", async (t) => {
    const hold = path.join(devices.lab.dir, "go");
    const page = await projectPage(t, projects.hello);
    await openDialog(page);
    await page.locator("#flash-port").selectOption(dev(socA));
    await recommended(page);
    await page.locator("#start-flash:not([disabled])").waitFor();
    const listed = (await devices.call("flash/ports")).body.ports;
    const before = listed.find((p) => p.port_name === dev(socA));
    assert.equal(before.nativeUsbRole, "soc");

    await rm(hold);
    await page.click("#start-flash");
    // Flashing over BOOT: then the board's SOC port comes back as socB.
    await waitFor(async () => {
      if ((await devices.lab.ctl("native", "get")).state === "boot") return true;
      const job = (await devices.call("flash/job", { requestId: posted(page, "flash/start")[0]?.body.requestId })).body;
      if (job.state && job.state !== "running") throw new Error("the flash ended before BOOT: " + JSON.stringify(job));
      return false;
    }, "BOOT");
    await waitFor(async () => {
      const job = await devices.call("flash/job", { requestId: posted(page, "flash/start")[0].body.requestId });
      return job.body.progress > 0;
    }, "the flash under way");
    await devices.lab.ctl("native", "unplug", { port: socA });
    await devices.lab.ctl("native", "plug", { port: socB });
    await writeFile(hold, "");

    await page.waitForFunction(() => !document.querySelector("#download-dialog").open, null, { timeout: 120000 });
    await waitForText(page, "#device-log-status", "已连接 · ");
    const connect = posted(page, "flash/log/connect").at(-1).body;
    assert.equal(connect.port, dev(socB));
    const after = (await devices.call("flash/ports")).body.ports.find((p) => p.port_name === dev(socB));
    assert.equal(after.deviceId, before.deviceId);
    assert.equal(connect.portIdentity, after.identity);
    await page.click("#device-connect");
    await waitForText(page, "#device-log-status", "设备已断开。");
    await noSession();
    noPageErrors(page);
  });
});
