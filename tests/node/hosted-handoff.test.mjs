// The hosted Studio hands projects to the local workspace page: a local
// file through the import dialog, and a cloud project whose resources
// travel over a message port in exact ranges, resumable and refused at the
// first wrong byte count; the page trusts only its opener at the "from"
// origin. The stand-in of the hosted UI serves 19066, the service 19065.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { startPageServer } from "./lib/page-server.mjs";
import { buildZip, fixtureEntries, noPageErrors } from "./lib/workspace.mjs";
import { CLOUD_ID, MIB, cloudProject } from "./hosted/cloud-project.mjs";
import {
  SERVICE, STAND_IN, holdPageTime, hostedSuite, openStandIn, received, resourcesJson, serviceOps, settled, spyOnPorts, waitFor,
  waitForReceived,
} from "./hosted/harness.mjs";

const IMPORT_PATH = "/api/source-workspace/import";
const INTERRUPTED = "资源下载中断。请重新打开项目继续下载。";
const cloud = cloudProject();
const big = cloud.manifest().resources["resources/sd/cloud/big.bin"];
const note = cloud.manifest().resources["resources/sd/cloud/note.bin"];

// A ZIP of fixture `name` that no other test imports (ids follow content).
const uniqueZip = (name, note) => buildZip([...fixtureEntries(name), { name: "notes.txt", data: note }]);

// The page clock also ticks in real time between steps, so a limit is checked
// from a time read before its timer can have started: the clock is moved to
// `at` on that time line, whatever real time has passed meanwhile.
const clockNow = (page) => page.evaluate(() => Date.now());
async function forwardTo(page, at) {
  const now = await clockNow(page);
  if (at > now) await page.clock.fastForward(at - now);
}

describe("the hosted hand-off", () => {
  const suite = hostedSuite();

  // Clicks "打开云端项目" and answers the workspace tab it opens.
  async function openCloud(page, context) {
    const [tab] = await Promise.all([context.waitForEvent("page"), page.getByRole("button", { name: "打开云端项目" }).click()]);
    return tab;
  }

  const standInRanges = () => suite.standIn.requests.filter((r) => r.path.endsWith("/resource")).map((r) => [r.query.path, r.range]);

  test("a local file goes to a new tab, is imported there, and its row comes first", async (t) => {
    const { page, context } = await openStandIn(suite, t);
    const older = { id: "ab".repeat(16), name: "早先的项目", updated: 1 };
    await page.evaluate((row) => StudioSourceImport.rememberProjects([row]), older);
    await page.locator("#local-file").setInputFiles({ name: "hello.zip", mimeType: "application/zip", buffer: uniqueZip("hello", "local file") });
    const dialog = page.locator("dialog.studio-import-dialog");
    assert.equal(await dialog.locator("h2").textContent(), "导入 Quelor 源码工程");
    assert.equal(await dialog.locator(".studio-import-file").textContent(), "hello.zip");
    assert.equal(await dialog.locator(".studio-import-text").textContent(), "源码保存在本机。打开源码工作区后，点击「运行」可查看 PC 模拟器画面和日志。");
    const [tab] = await Promise.all([context.waitForEvent("page"), dialog.getByRole("button", { name: "打开本机源码工作区" }).click()]);
    const [imported] = await waitForReceived(page, "studio-source-imported");
    await tab.waitForFunction(() => document.querySelector("#project-title")?.textContent === "hello.zip");

    const opened = context.log.find((r) => r.origin === SERVICE && r.path === "/web/source-workspace.html");
    assert.deepEqual(opened.query, { from: STAND_IN });
    const [ready] = await received(page, "studio-source-ready");
    assert.deepEqual(ready, {
      origin: SERVICE, type: "studio-source-ready", data: { type: "studio-source-ready", deviceRunLogs: true, wdxDock: true, externalResources: true },
    });
    const imports = context.log.filter((r) => r.origin === SERVICE && r.path === IMPORT_PATH);
    assert.equal(imports.length, 1);
    assert.equal(imports[0].headers["x-studio-resource-revision"], "", "no resources, no import tag");
    assert.equal(imported.data.project.name, "hello.zip");
    assert.match(imported.data.project.id, /^[0-9a-f]{32}$/);
    // The dialog closed once the file was sent; it removes itself in its
    // close event, a later task than the one that sent the file.
    await page.waitForFunction(() => !document.querySelector("dialog.studio-import-dialog"));
    await page.waitForFunction((id) => StudioSourceImport.listProjects().then((rows) => rows[0] && rows[0].id === id), imported.data.project.id);
    const rows = await page.evaluate(() => StudioSourceImport.listProjects());
    assert.deepEqual(rows.map((r) => r.id), [imported.data.project.id, older.id]);
    assert.equal(await tab.evaluate(() => window.opener), null);
    noPageErrors(tab);
  });

  test("the import dialog's statuses: popup refused, service outdated or missing (R), no ready message in 4.5 s", async (t) => {
    const refusePopups = () => { window.open = () => null; };
    // A case whose probe must answer holds the page's time (clock).
    const cases = [
      ["a refused popup", { init: refusePopups }, null, false, "请允许打开新标签页后重试。"],
      ["an outdated service", { clock: true }, { studioSourceWorkspace: true, version: 2026112311 }, false, "请下载新版工具包，关闭旧工作区并启动新版。"],
      ["no service", {}, "abort", false, "请启动最新版工作区，并允许浏览器访问本地网络。"],
      ["a tab that never reports ready", { clock: true }, null, true, "连接超时，请确认本机工作区已启动。"],
    ];
    for (const [name, options, probe, silentTab, status] of cases) {
      const { page, context } = await openStandIn(suite, t, options);
      if (options.clock) await holdPageTime(page);
      if (probe) {
        await page.route(/\/api\/source-workspace\/probe$/, (route) => (probe === "abort" ? route.abort()
          : route.fulfill({ status: 200, contentType: "application/json", headers: { "Access-Control-Allow-Origin": STAND_IN }, body: JSON.stringify(probe) })));
      }
      if (silentTab) {
        await context.route(SERVICE + "/web/source-workspace.html*", (route) => route.fulfill({ status: 200, contentType: "text/html", body: "<p>silent</p>" }));
      }
      await page.locator("#local-file").setInputFiles({ name: "hello.zip", mimeType: "application/zip", buffer: uniqueZip("hello", name) });
      const dialog = page.locator("dialog.studio-import-dialog");
      const tabs = [];
      context.on("page", (tab) => tabs.push(tab));
      await dialog.getByRole("button", { name: "打开本机源码工作区" }).click();
      if (silentTab) {
        await waitFor(() => tabs[0] && tabs[0].url().startsWith(SERVICE), "the tab at the workspace page");
        await page.clock.fastForward(4500);
      }
      await dialog.locator(".studio-import-status").filter({ hasText: status }).waitFor();
      for (const tab of tabs) await waitFor(() => tab.isClosed(), name + ": the tab closed");
      assert.equal(await dialog.getByRole("button", { name: "打开本机源码工作区" }).isEnabled(), true, name);
      await context.close();
    }
  });

  test("a cloud project the store cannot serve, and a refused popup", async (t) => {
    const { page, context } = await openStandIn(suite, t, { clock: true });
    await holdPageTime(page);
    const tabs = [];
    context.on("page", (tab) => tabs.push(tab));
    const failure = await page.evaluate(() => StudioSourceImport.openCloudProject({ id: "0".repeat(32), name: "无" }).then(() => "opened", (e) => e.message));
    assert.equal(failure, "无法下载源码工程，请检查登录状态或重新打开项目。");
    await waitFor(() => tabs.length === 1 && tabs[0].isClosed(), "the tab closed");
    await page.evaluate(() => { window.open = () => null; });
    assert.equal(await page.evaluate(() => StudioSourceImport.openCloudProject(STAND_IN.projects[0]).then(() => "opened", (e) => e.message)),
      "请允许打开新标签页后重试。");
  });

  test("closing the import dialog before the hand-over closes the tab", async (t) => {
    // The tab is held on the way (its page never answers), so the dialog
    // is still waiting when it is closed; the page's time is held too, so
    // neither the probe's limit nor the wait for the tab runs out first.
    const { page, context } = await openStandIn(suite, t, { clock: true });
    await holdPageTime(page);
    await context.route(SERVICE + "/web/source-workspace.html*", (route) => route.fulfill({ status: 200, contentType: "text/html", body: "<p>wait</p>" }));
    await page.locator("#local-file").setInputFiles({ name: "hello.zip", mimeType: "application/zip", buffer: uniqueZip("hello", "closed") });
    const dialog = page.locator("dialog.studio-import-dialog");
    const [tab] = await Promise.all([context.waitForEvent("page"), dialog.getByRole("button", { name: "打开本机源码工作区" }).click()]);
    await dialog.locator(".studio-import-status").filter({ hasText: "正在连接本机 Studio…" }).waitFor();
    await Promise.all([tab.waitForEvent("close"), dialog.getByRole("button", { name: "关闭" }).click()]);
    await page.waitForFunction(() => !document.querySelector("dialog.studio-import-dialog"));
    assert.equal(context.log.filter((r) => r.path === IMPORT_PATH).length, 0);
  });

  test("a cloud project arrives with both resources in exact ranges, then attached", async (t) => {
    suite.standIn.reset();
    const { page, context } = await openStandIn(suite, t, { init: spyOnPorts });
    const tab = await openCloud(page, context);
    const result = await settled(page, "openCloudProject");
    assert.equal(result.error, undefined, result.error);
    await tab.waitForFunction(() => document.querySelector("#project-title")?.textContent === "云端示例.zip");

    const labels = (await received(page, "studio-resource-progress")).map((m) => m.data.label);
    assert.deepEqual(labels, ["正在准备模拟器资源 0 / 6 MiB", "正在准备模拟器资源 4 / 6 MiB", "正在准备模拟器资源 5 / 6 MiB"]);
    assert.deepEqual(standInRanges(), [
      ["resources/sd/cloud/big.bin", "bytes=0-4194303"],
      ["resources/sd/cloud/big.bin", `bytes=4194304-${5 * MIB - 1}`],
      ["resources/sd/cloud/note.bin", "bytes=0-1023"],
    ]);
    const [zipImport] = context.log.filter((r) => r.origin === SERVICE && r.path === IMPORT_PATH);
    assert.equal(zipImport.headers["x-studio-resource-revision"], `${CLOUD_ID}-r20261216`);
    assert.equal(zipImport.headers["x-studio-project-name"], encodeURIComponent("云端示例.zip"));
    const chunks = serviceOps(context, "resources/chunk").map((r) => [r.headers["x-studio-sha256"], r.headers["x-studio-size"], r.headers["x-studio-offset"]]);
    assert.deepEqual(chunks, [
      [big.sha256, String(big.size), "0"], [big.sha256, String(big.size), "4194304"], [note.sha256, String(note.size), "0"],
    ]);
    const [attach] = serviceOps(context, "resources/attach");
    const [imported] = await received(page, "studio-source-imported");
    assert.deepEqual(attach.body, { id: imported.data.project.id, resources: cloud.manifest().resources });
    assert.deepEqual(result.value, imported.data.project);
    const tabPosts = await tab.evaluate(() => window.portPosts);
    assert.deepEqual(tabPosts.at(-1), { done: true });
    assert.deepEqual(tabPosts.slice(0, -1).map((m) => m.offset), [0, 4194304, 0]);
    assert.deepEqual(await resourcesJson(suite.workspace, imported.data.project.id), cloud.manifest().resources);
    noPageErrors(tab);
  });

  test("a tab closed during the upload resumes from the cached offset", async (t) => {
    // A second revision, so the resources are not cached whole already.
    const project = cloudProject({ id: "d2".repeat(16), name: "续传项目", revision: "r2", big: 5 * MIB + 7, small: 1031 });
    suite.standIn.projects.set(project.id, project);
    t.after(() => suite.standIn.projects.delete(project.id));
    suite.standIn.reset();
    Object.assign(suite.standIn.switches, { delayMs: 600000, delayFrom: 4194304 });
    const { page, context } = await openStandIn(suite, t);
    const open = () => Promise.all([context.waitForEvent("page"),
      page.evaluate((p) => { StudioSourceImport.openCloudProject(p).catch(() => {}); }, { id: project.id, name: project.name, board: "" })]);
    const [first] = await open();
    await waitFor(() => suite.standIn.requests.some((r) => r.range === `bytes=4194304-${5 * MIB + 6}`), "the held second range");
    await first.close();
    suite.standIn.reset();
    const [second] = await open();
    await second.waitForFunction(() => document.querySelector("#project-title")?.textContent === "续传项目.zip");
    assert.deepEqual(standInRanges(), [
      ["resources/sd/cloud/big.bin", `bytes=4194304-${5 * MIB + 6}`],
      ["resources/sd/cloud/note.bin", "bytes=0-1030"],
    ]);
  });

  describe("faults of the hosted store", () => {
    const faults = [
      ["a wrong Content-Range", { contentRange: "bytes 0-4194303/9" }],
      ["a 200 in place of 206", { fullReply: true }],
      ["a range cut after 1,000 bytes", { abortAfter: 1000 }],
    ];
    for (const [index, [name, switches]] of faults.entries()) {
      test(`${name}: the transfer stops with its message in the tab and at the opener`, async (t) => {
        // Content of its own, so nothing of it is in the cache yet.
        const project = cloudProject({ id: "e3".repeat(15) + "0" + index, name: "故障项目", revision: "f" + index, big: 5 * MIB + 100 + index });
        suite.standIn.projects.set(project.id, project);
        t.after(() => suite.standIn.projects.delete(project.id));
        suite.standIn.reset();
        Object.assign(suite.standIn.switches, switches);
        const { page, context } = await openStandIn(suite, t, { init: spyOnPorts });
        const [tab] = await Promise.all([context.waitForEvent("page"),
          page.evaluate((p) => { StudioSourceImport.openCloudProject(p).then(() => {}, (e) => { window.failure = e.message; }); }, { id: project.id, name: project.name })]);
        await page.waitForFunction(() => window.failure !== undefined);
        assert.equal(await page.evaluate(() => window.failure), INTERRUPTED);
        const [error] = await received(page, "studio-source-error");
        assert.equal(error.data.message, INTERRUPTED);
        assert.equal(await tab.locator("#notice").textContent(), INTERRUPTED);
        assert.equal(tab.isClosed(), false, "the tab stays open to show the failure");
        assert.deepEqual((await tab.evaluate(() => window.portPosts)).at(-1), { done: true });
        assert.equal(serviceOps(context, "resources/chunk").length, 0);
        assert.equal(serviceOps(context, "resources/attach").length, 0);
      });
    }

    test("a revision the header cannot carry fails before any request; no manifest imports the ZIP alone", async (t) => {
      // The cloud id comes first, so only the revision's end can leave a
      // blank at an end of the header.
      for (const [revision, expected] of [["é1", "工程导入失败。"], ["r1 ", "工程导入失败。"], ["r1\t", "工程导入失败。"]]) {
        suite.standIn.reset();
        suite.standIn.switches.revision = revision;
        const { page, context } = await openStandIn(suite, t, { init: spyOnPorts });
        const [tab] = await Promise.all([context.waitForEvent("page"),
          page.evaluate(() => { StudioSourceImport.openCloudProject(STAND_IN.projects[0]).then(() => {}, (e) => { window.failure = e.message; }); })]);
        await page.waitForFunction(() => window.failure !== undefined);
        assert.equal(await page.evaluate(() => window.failure), expected, JSON.stringify(revision));
        assert.equal(await tab.locator("#notice").textContent(), expected);
        const asked = context.log.filter((r) => r.origin === SERVICE && r.method === "POST" && r.op !== "list");
        assert.deepEqual(asked.map((r) => r.path), [], "no import or resource request");
        assert.deepEqual(await tab.evaluate(() => window.portPosts), [{ done: true }]);
        await context.close();
      }

      suite.standIn.reset();
      suite.standIn.switches.noManifest = true;
      const { page, context } = await openStandIn(suite, t, { init: spyOnPorts });
      await Promise.all([context.waitForEvent("page"), page.getByRole("button", { name: "打开云端项目" }).click()]);
      const result = await settled(page, "openCloudProject");
      assert.equal(result.error, undefined, result.error);
      const [zipImport] = context.log.filter((r) => r.origin === SERVICE && r.path === IMPORT_PATH);
      assert.equal(zipImport.headers["x-studio-resource-revision"], "");
      assert.deepEqual(suite.standIn.requests.filter((r) => r.path.endsWith("/download")).map((r) => r.query),
        [{ mode: "manifest" }, {}]);
      assert.equal(serviceOps(context, "resources/chunk").length, 0);
    });
  });

  describe("the opener's time limits and a workspace too old for resources", () => {
    // The workspace tab is replaced (R) by a page that posts what each case
    // needs and then stays silent.
    function fakeTab(script) {
      return `<!doctype html><meta charset="utf-8"><p>workspace</p><script>
        const from = new URLSearchParams(location.search).get("from");
        const post = (message) => window.opener.postMessage(message, from);
        ${script}
      </script>`;
    }
    const ready = 'post({ type: "studio-source-ready", deviceRunLogs: true, wdxDock: true, externalResources: true });';

    async function start(t, script) {
      suite.standIn.reset();
      const { page, context } = await openStandIn(suite, t, { clock: true });
      await holdPageTime(page);
      await context.route(SERVICE + "/web/source-workspace.html*", (route) => route.fulfill({ status: 200, contentType: "text/html", body: fakeTab(script) }));
      const since = await clockNow(page);
      const [tab] = await Promise.all([context.waitForEvent("page"),
        page.evaluate(() => { StudioSourceImport.openCloudProject(STAND_IN.projects[0]).then(() => { window.failure = null; }, (e) => { window.failure = e.message; }); })]);
      return { page, tab, since };
    }
    const failure = (page) => page.evaluate(() => window.failure);

    test("nothing within 30 s closes the tab", async (t) => {
      const { page, tab, since } = await start(t, "");
      await tab.waitForURL(SERVICE + "/**"); // the service was found and the project fetched
      await tab.waitForLoadState();
      await forwardTo(page, since + 29000);
      assert.equal(await failure(page), undefined);
      await Promise.all([tab.waitForEvent("close"), page.clock.fastForward(1000)]);
      await page.waitForFunction(() => window.failure !== undefined);
      assert.equal(await failure(page), "本机工作区连接或导入超时，请重试。");
    });

    test("after a progress message, 90 s of silence close the tab", async (t) => {
      const { page, tab, since } = await start(t, ready + 'post({ type: "studio-resource-progress", label: "正在准备模拟器资源 0 / 6 MiB" });');
      await waitForReceived(page, "studio-resource-progress");
      await forwardTo(page, since + 89000);
      assert.equal(await failure(page), undefined, "the 30 s limit ended with the first progress");
      await Promise.all([tab.waitForEvent("close"), page.clock.fastForward(1000)]);
      await page.waitForFunction(() => window.failure !== undefined);
      assert.equal(await failure(page), "资源下载超时，请重新打开项目继续。");
    });

    test("a ready message without externalResources refuses a project with resources", async (t) => {
      const { page, tab } = await start(t, 'post({ type: "studio-source-ready", deviceRunLogs: true, wdxDock: true });');
      await tab.waitForEvent("close");
      await page.waitForFunction(() => window.failure !== undefined);
      assert.equal(await failure(page), "请更新 Studio 助手后打开含独立资源的项目。");
    });
  });

  test("the tab waits 70 s for each range, then fails and still ends the port", async (t) => {
    // An opener that never answers the tab's range requests.
    const { page, context } = await openStandIn(suite, t, { clock: true });
    const manifest = { revision: "r70", resources: { "resources/sd/cloud/slow.bin": { size: 10, sha256: "a".repeat(64) } } };
    const [tab] = await Promise.all([context.waitForEvent("page"), page.evaluate(([url, zip, manifest, id]) => {
      window.asked = [];
      const tab = window.open(url);
      window.addEventListener("message", (event) => {
        if (event.source !== tab || event.data.type !== "studio-source-ready") return;
        const channel = new MessageChannel();
        channel.port1.onmessage = (message) => window.asked.push(message.data);
        const file = new File([Uint8Array.from(atob(zip), (c) => c.charCodeAt(0))], "慢项目.zip", { type: "application/zip" });
        window.sentAt = Date.now();
        tab.postMessage({ type: "studio-source-file", file, cloudProjectId: id, manifest, board: "" }, event.origin, [channel.port2]);
      });
    }, [`${SERVICE}/web/source-workspace.html?from=${encodeURIComponent(STAND_IN)}`, uniqueZip("cloud", "slow").toString("base64"), manifest, "f7".repeat(16)])]);
    await page.waitForFunction(() => window.asked.length === 1);
    assert.deepEqual(await page.evaluate(() => window.asked), [{ path: "resources/sd/cloud/slow.bin", offset: 0 }]);
    await forwardTo(page, (await page.evaluate(() => window.sentAt)) + 69000);
    assert.equal((await received(page, "studio-source-error")).length, 0);
    await page.clock.fastForward(1000);
    const [error] = await waitForReceived(page, "studio-source-error");
    assert.equal(error.data.message, "资源下载超时，请重新打开项目继续。");
    // The tab ends the port before it reports the error, but the two travel
    // apart (a port message, a window message): either may arrive first.
    await page.waitForFunction(() => window.asked.length >= 2);
    assert.deepEqual(await page.evaluate(() => window.asked), [{ path: "resources/sd/cloud/slow.bin", offset: 0 }, { done: true }]);
    assert.equal(await tab.locator("#notice").textContent(), "资源下载超时，请重新打开项目继续。");
    assert.equal(serviceOps(context, "resources/attach").length, 0);
  });

  describe("trust", () => {
    test("an opener on another origin that names the stand-in gets nothing, and its file is not imported", async (t) => {
      const other = await startPageServer(t);
      const { page, context } = await openStandIn(suite, t);
      await page.goto(`http://127.0.0.1:${other.port}/`);
      await page.evaluate(() => {
        window.got = [];
        window.addEventListener("message", (event) => window.got.push(event.data && event.data.type));
      });
      const [tab] = await Promise.all([context.waitForEvent("page"),
        page.evaluate((url) => { window.tab = window.open(url); }, `${SERVICE}/web/source-workspace.html?from=${encodeURIComponent(STAND_IN)}`)]);
      await tab.waitForLoadState("load");
      await tab.evaluate(() => {
        window.sentinel = false;
        window.addEventListener("message", (event) => {
          if (event.data === "sentinel") window.sentinel = true;
        });
      });
      await page.evaluate(() => {
        const file = new File([new Uint8Array([80, 75, 5, 6])], "evil.zip", { type: "application/zip" });
        window.tab.postMessage({ type: "studio-source-file", file }, "*");
        window.tab.postMessage("sentinel", "*");
      });
      await tab.waitForFunction(() => window.sentinel);
      assert.deepEqual(await page.evaluate(() => window.got), []);
      assert.equal(context.log.filter((r) => r.path === IMPORT_PATH).length, 0);
      assert.equal(await tab.locator("#notice").textContent(), "");
    });

    test("a second file after the first is ignored", async (t) => {
      const { page, context } = await openStandIn(suite, t);
      await page.evaluate((zips) => { window.zips = zips; }, {
        "first.zip": uniqueZip("hello", "first").toString("base64"), "second.zip": uniqueZip("hello", "second").toString("base64"),
      });
      const [tab] = await Promise.all([context.waitForEvent("page"), page.evaluate((url) => {
        const tab = window.open(url);
        window.addEventListener("message", (event) => {
          if (event.source !== tab || event.data.type !== "studio-source-ready") return;
          const zip = (name) => new File([Uint8Array.from(atob(window.zips[name]), (c) => c.charCodeAt(0))], name, { type: "application/zip" });
          tab.postMessage({ type: "studio-source-file", file: zip("first.zip") }, event.origin);
          tab.postMessage({ type: "studio-source-file", file: zip("second.zip") }, event.origin);
        });
      }, `${SERVICE}/web/source-workspace.html?from=${encodeURIComponent(STAND_IN)}`)]);
      const [imported] = await waitForReceived(page, "studio-source-imported");
      assert.equal(imported.data.project.name, "first.zip");
      await tab.waitForFunction(() => document.querySelector("#project-title")?.textContent === "first.zip");
      assert.equal(context.log.filter((r) => r.path === IMPORT_PATH).length, 1);
    });

    test("action=projects answers the list once and opens nothing", async (t) => {
      const { page, context } = await openStandIn(suite, t);
      const [tab] = await Promise.all([context.waitForEvent("page"),
        page.evaluate((url) => { window.open(url); }, `${SERVICE}/web/source-workspace.html?action=projects&from=${encodeURIComponent(STAND_IN)}`)]);
      const [answer] = await waitForReceived(page, "studio-source-projects");
      const listed = await suite.workspace.call("list");
      assert.deepEqual(answer.data.projects, listed.body.map((p) => ({ id: p.id, name: p.name, updated: p.updated })));
      await tab.waitForLoadState("load");
      assert.deepEqual((await received(page)).map((m) => m.type), ["studio-source-projects"]);
      assert.deepEqual(context.log.filter((r) => r.origin === SERVICE && r.op).map((r) => r.op), ["list"]);
    });
  });
});
