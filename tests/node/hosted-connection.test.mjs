// source-import.js as the hosted Studio uses it, and on the service's own
// page: finding the service, the remembered project rows, delete, opening
// a stored project, and the connection dialog for each platform.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { checkLayout } from "./lib/layout.mjs";
import { newPage } from "./lib/browser.mjs";
import { holdPageTime, recordRequests, SERVICE, STAND_IN, hostedSuite, openStandIn, settled } from "./hosted/harness.mjs";

const VERSION = 2026120701;
const MAC_PAGE = "https://studio.quelor.example/web/macos-assistant.html";
const WINDOWS_ZIP = "https://studio.quelor.example/web/assets/downloads/Quelor-Studio-Windows-x64.zip?v=2026120502&rev=2";
const PROBES = /\/api\/source-workspace\/probe$/;
const STEPS = ["首次使用时，下载并解压安装包。", "运行解压后的启动程序，并保持助手运行。", "回到本页重新连接。浏览器询问本地网络访问权限时，选择允许。"];

const json = (body, status = 200) => (route) => route.fulfill({
  status, contentType: "application/json", headers: { "Access-Control-Allow-Origin": STAND_IN }, body: JSON.stringify(body),
});
const platformIs = ([platform, touch]) => {
  Object.defineProperty(Navigator.prototype, "platform", { get: () => platform });
  Object.defineProperty(Navigator.prototype, "maxTouchPoints", { get: () => touch });
};

describe("source-import.js toward the local service", () => {
  const suite = hostedSuite(["counter", "hello"]);

  async function ownPage(t) {
    const page = await newPage(suite.browser);
    t.after(() => page.context().close());
    recordRequests(page.context());
    await page.goto(SERVICE + "/web/source-workspace.html");
    return page;
  }

  test("checkSourceWorkspace on the service's own page, hosted, and against other probes (R)", async (t) => {
    const own = await ownPage(t);
    assert.deepEqual(await own.evaluate(async () => [StudioSourceImport.sameServer, await StudioSourceImport.checkSourceWorkspace(),
      StudioSourceImport.runningVersion]), [true, "ready", VERSION]);
    assert.equal(own.context().log.filter((r) => r.path === "/api/source-workspace/probe").length, 0, "the health document serves");

    const cases = [
      ["the real probe", null, "ready", VERSION],
      ["version 2026112312", { studioSourceWorkspace: true, version: 2026112312 }, "ready", 2026112312],
      ["version 2026112311", { studioSourceWorkspace: true, version: 2026112311 }, "outdated", 2026112311],
      ["no studioSourceWorkspace", { version: VERSION }, "unavailable", null],
      ["a version as text", { studioSourceWorkspace: true, version: "2026120701" }, "unavailable", null],
    ];
    for (const [name, probe, state, version] of cases) {
      const { page } = await openStandIn(suite, t, { clock: true });
      await holdPageTime(page);
      if (probe) await page.route(SERVICE + "/api/source-workspace/probe", json(probe));
      const answer = await page.evaluate(async () => [StudioSourceImport.sameServer, await StudioSourceImport.checkSourceWorkspace(),
        StudioSourceImport.runningVersion]);
      assert.deepEqual(answer, [false, state, version], name);
      await page.context().close();
    }
  });

  test("project rows: bad rows dropped, names cut, NaN read as 0, every change announced", async (t) => {
    const { page } = await openStandIn(suite, t);
    const good = "0123456789abcdef".repeat(2);
    const rows = await page.evaluate((good) => StudioSourceImport.rememberProjects([
      { id: good, name: "好".repeat(130), updated: NaN },
      { id: good.toUpperCase().replace(/[0-9]/g, "A"), name: "upper case", updated: 1 },
      { id: "12345", name: "short", updated: 1 },
      { id: "f".repeat(32), name: 42, updated: 1 },
      { id: "e".repeat(32), name: "文本时间", updated: "7" },
      { id: "d".repeat(32), name: "无穷", updated: Infinity },
      null,
    ]), good);
    assert.deepEqual(rows, [
      { id: good, name: "好".repeat(120), updated: 0 }, { id: "e".repeat(32), name: "文本时间", updated: 0 },
      { id: "d".repeat(32), name: "无穷", updated: 0 },
    ]);
    assert.deepEqual(await page.evaluate(() => StudioSourceImport.listProjects()), rows);
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("norvex.local-source-projects"))), rows);

    assert.equal(await page.evaluate(() => StudioSourceImport.syncProjects()), 2);
    const synced = await page.evaluate(() => StudioSourceImport.listProjects());
    assert.deepEqual(synced.map((r) => r.id).sort(), [suite.projects.counter.id, suite.projects.hello.id].sort());
    await page.evaluate((id) => StudioSourceImport.deleteProject(id), suite.projects.hello.id);
    assert.deepEqual((await page.evaluate(() => StudioSourceImport.listProjects())).map((r) => r.id), [suite.projects.counter.id]);
    const events = await page.evaluate(() => standIn.events);
    assert.deepEqual(events.map((rowsOf) => rowsOf.length), [3, 2, 1], "remember, sync, delete");
    assert.equal((await suite.workspace.call("list")).body.length, 2, "a hosted delete forgets the row only");
  });

  test("same-server list and delete, and a delete whose reply is lost after the project went (R)", async (t) => {
    const imported = await suite.workspace.call("import", { name: "gone.lua", data: Buffer.from('print("gone")\n').toString("base64") });
    const kept = await suite.workspace.call("import", { name: "kept.lua", data: Buffer.from('print("kept")\n').toString("base64") });
    const page = await ownPage(t);
    const ids = async () => (await page.evaluate(() => StudioSourceImport.listProjects())).map((r) => r.id);
    assert.ok((await ids()).includes(imported.body.id));

    await page.route(SERVICE + "/api/source-workspace/delete", async (route) => {
      await route.fetch(); // the service removes the project
      await route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "连接中断。" }) });
    });
    assert.equal(await page.evaluate((id) => StudioSourceImport.deleteProject(id), imported.body.id), true);
    assert.equal((await ids()).includes(imported.body.id), false);

    await page.unroute(SERVICE + "/api/source-workspace/delete");
    await page.route(SERVICE + "/api/source-workspace/delete", json({ error: "项目正在使用。" }, 400));
    const refused = await page.evaluate((id) => StudioSourceImport.deleteProject(id).then(() => "done", (e) => e.message), kept.body.id);
    assert.equal(refused, "项目正在使用。");
    assert.ok((await ids()).includes(kept.body.id));

    await page.route(SERVICE + "/api/source-workspace/list", json({ error: "x" }, 500));
    assert.equal(await page.evaluate(() => StudioSourceImport.listProjects().then(() => "listed", (e) => e.message)), "本机 Lua 项目暂不可用。");
  });

  test("openProject: a tab without opener at the project's page; a service not ready closes it and offers a retry (R)", async (t) => {
    const { page, context } = await openStandIn(suite, t, { clock: true });
    const id = suite.projects.counter.id;
    const [tab] = await Promise.all([context.waitForEvent("page"), page.evaluate((id) => StudioSourceImport.openProject(id), id)]);
    await tab.waitForFunction(() => document.querySelector("#project-title")?.textContent === "counter.zip");
    assert.equal(new URL(tab.url()).searchParams.get("project"), id);
    assert.equal(await tab.evaluate(() => window.opener), null);

    await holdPageTime(page);
    await page.route(SERVICE + "/api/source-workspace/probe", json({ studioSourceWorkspace: true, version: 2026112311 }));
    const [blank] = await Promise.all([context.waitForEvent("page"), page.evaluate((id) => { StudioSourceImport.openProject(id); }, id)]);
    await blank.waitForEvent("close");
    const dialog = page.locator("dialog.studio-helper-dialog");
    assert.equal(await dialog.locator("h2").textContent(), "更新 Quelor-Studio助手");
    assert.equal(await dialog.locator(".studio-helper-retry").count(), 1);
  });

  describe("the connection dialog", () => {
    const cases = [
      // name, [platform, touch points], reason, safari, title, text, steps, link, label
      ["macOS, unavailable", ["MacIntel", 0], "unavailable", false, "连接 Quelor-Studio助手",
        "如果助手已打开，请允许浏览器访问本地网络，再点击重新连接。", true, MAC_PAGE, "下载Studio助手"],
      ["macOS, outdated", ["MacIntel", 0], "outdated", false, "更新 Quelor-Studio助手", "请先退出旧版助手，再运行新版。", true, MAC_PAGE, "下载Studio助手"],
      ["macOS in Safari", ["MacIntel", 0], "unavailable", true, "连接 Quelor-Studio助手",
        "Safari 需要允许此网站访问本地网络：打开「设置 › 网站」后允许，再点击重新连接。", true, MAC_PAGE, "下载Studio助手"],
      ["Windows, unavailable", ["Win32", 0], "unavailable", false, "连接 Quelor-Studio助手", "启动助手后即可重新连接。", true, WINDOWS_ZIP, "下载 Windows 助手"],
      ["Windows, outdated", ["Win32", 0], "outdated", false, "更新 Quelor-Studio助手", "启动助手后即可重新连接。", true, WINDOWS_ZIP, "下载 Windows 助手"],
      ["Linux", ["Linux x86_64", 0], "unavailable", false, "连接 Quelor-Studio助手", "请在 Windows x64 或 macOS 电脑上使用助手。", false, WINDOWS_ZIP, "下载 Windows 助手"],
      ["an iPad (MacIntel with 5 touch points)", ["MacIntel", 5], "outdated", false, "更新 Quelor-Studio助手",
        "请在 Windows x64 或 macOS 电脑上使用助手。", false, WINDOWS_ZIP, "下载 Windows 助手"],
    ];
    for (const [name, platform, reason, safari, title, text, steps, link, label] of cases) {
      test(name, async (t) => {
        const { page, context } = await openStandIn(suite, t, { init: [platformIs, platform], where: "/?manual=1" + (safari ? "&safari=1" : ""), clock: true });
        await holdPageTime(page);
        // Every origin the probe tries: on macOS localhost as well.
        await page.route(PROBES, reason === "outdated"
          ? json({ studioSourceWorkspace: true, version: 2026112311 }) : (route) => route.abort());
        await page.getByRole("button", { name: "同步本机项目" }).click();
        const failed = await settled(page, "syncProjects");
        assert.equal(failed.error, reason === "outdated" ? "本机工具包需要更新。" : "本机源码工作区未连接。");
        const dialog = page.locator("dialog.studio-helper-dialog");
        assert.equal(await dialog.evaluate((d) => d.open && d.matches(":modal")), true);
        assert.equal(await dialog.locator("h2").textContent(), title);
        assert.equal(await dialog.locator(".studio-helper-text").textContent(), text);
        assert.deepEqual(await dialog.locator(".studio-helper-steps li").allTextContents(), steps ? STEPS : []);
        const download = dialog.locator(".studio-source-helper-download");
        assert.deepEqual([await download.getAttribute("href"), await download.textContent()], [link, label]);
        assert.equal(await dialog.locator(".studio-helper-retry").textContent(), "重新连接");
        const mac = platform[0] === "MacIntel" && platform[1] <= 1;
        assert.deepEqual(await page.evaluate(() => [StudioSourceImport.mac, StudioSourceImport.helperLauncher, StudioSourceImport.helperRelease]),
          [mac, mac ? "Quelor-Studio 助手" : "Quelor-Studio.exe",
            mac ? { version: "2026120403", updated: "2026-12-04T20:41:40+08:00" } : { version: "2026120502", updated: "2026-12-05T12:24:42+08:00" }]);
        if (name === "macOS, outdated") {
          await checkLayout(page, ["dialog.studio-helper-dialog h2", ".studio-helper-text", ".studio-helper-steps",
            ".studio-source-helper-download", ".studio-helper-retry", ".studio-source-dialog-close"], "d7-connection-outdated-mac.png", { fullPage: false });
        }
        // The retry closes the dialog and syncs again, this time remembering
        // the service's rows. The dialog removes itself in its close event,
        // which comes in a later task than the click.
        const probed = [...new Set(context.log.filter((r) => r.path === "/api/source-workspace/probe").map((r) => r.origin))];
        assert.deepEqual(probed, mac && reason !== "outdated" ? [SERVICE, "http://localhost:19065"] : [SERVICE]);
        await page.unroute(PROBES);
        await dialog.locator(".studio-helper-retry").click();
        await page.waitForFunction(() => standIn.events.length === 1);
        await page.waitForFunction(() => document.querySelectorAll("dialog").length === 0);
      });
    }

    test("a list that fails after the service answered: the dialog without retry", async (t) => {
      const { page } = await openStandIn(suite, t, { init: [platformIs, ["MacIntel", 0]], clock: true });
      // The probe answers at once, and the page's 3.5 s limit cannot run
      // out before the routed answer arrives: a probe past its limit reads
      // as no service at all, whose dialog offers a retry.
      await holdPageTime(page);
      await page.route(PROBES, json({ studioSourceWorkspace: true, version: VERSION }));
      await page.route(SERVICE + "/api/source-workspace/projects", json({ error: "无法读取本机项目。" }, 500));
      await page.getByRole("button", { name: "同步本机项目" }).click();
      assert.equal((await settled(page, "syncProjects")).error, "本机源码工作区未连接。");
      const dialog = page.locator("dialog.studio-helper-dialog");
      assert.equal(await dialog.locator("h2").textContent(), "连接 Quelor-Studio助手");
      assert.equal(await dialog.locator(".studio-helper-retry").count(), 0);
      // The dialog removes itself in its close event, a task after the click.
      await dialog.getByRole("button", { name: "关闭" }).click();
      await page.waitForFunction(() => document.querySelectorAll("dialog").length === 0);
    });
  });
});
