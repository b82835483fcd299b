// The local workspace page's shell against the real service: landing,
// the host gate, import, the open race, unknown projects, drafts, text-only
// rendering of outside text and the MCP configuration copy.
import { describe, test, before } from "node:test";
import assert from "node:assert/strict";
import { writeFile, mkdtemp, rm, readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import {
  workspaceSuite, openWorkspace, noPageErrors, waitForPosted, openElsewhere, posted, waitForText, importFixture, submitDraft, fixtureZip, fixtureEntries, buildZip,
} from "./lib/workspace.mjs";
import { checkLayout } from "./lib/layout.mjs";

const INITIAL_ENTRY = "选择 .quelor、含 main.lua 的 ZIP，或单个 Lua 文件。";
const HOSTILE = "<img src=x onerror=window.__pwned=1>";
const quelor = fixtureZip("hello", [{ name: "notes.txt", data: "quelor" }]);

describe("the workspace page shell", () => {
  const suite = workspaceSuite();
  let browser;
  let workspace;
  let files;
  before(async () => {
    ({ browser, workspace } = suite);
    files = await mkdtemp(path.join(tmpdir(), "qs-page-files-"));
    suite.cleanup(() => rm(files, { recursive: true, force: true }));
  });

  async function file(name, data) {
    const at = path.join(files, name);
    await writeFile(at, data);
    return at;
  }

  const text = (page, id) => page.locator("#" + id).textContent();

  test("/ lands on the page with the initial texts and no uncaught error", async (t) => {
    const page = await openWorkspace(browser, workspace, { withoutDock: true });
    t.after(() => page.context().close());
    assert.equal(new URL(page.url()).pathname, "/web/source-workspace.html");
    assert.equal(await text(page, "project-title"), "选择或导入项目");
    assert.equal(await text(page, "entry"), INITIAL_ENTRY);
    // #projects is in the document from the start: what is waited for is
    // the page's one request, the list.
    await waitForPosted(page, "list");
    assert.deepEqual(posted(page).map((r) => r.op), ["list"]);
    assert.equal(await page.locator("#open-wdx-dock").isHidden(), true);
    assert.deepEqual(page.problems.filter((p) => p.startsWith("pageerror")), []);
  });

  test("served under another host name the page disables import and asks nothing", async (t) => {
    const page = await openElsewhere(browser, "http://studio.test");
    t.after(() => page.context().close());
    await waitForText(page, "#entry", "请通过本机 Studio 打开源码工作区。");
    assert.equal(await page.locator("#archive").isDisabled(), true);
    assert.equal(await page.locator("#copy-mcp").isHidden(), true);
    assert.deepEqual(page.apiRequests, []);
    noPageErrors(page);
  });

  describe("import", () => {
    const cases = [
      {
        name: "a ZIP with an upper-case extension and a Chinese name",
        file: () => file("项目.ZIP", fixtureZip("hello", [{ name: "notes.txt", data: "zip" }])),
        check: async (page) => {
          await waitForText(page, "#project-title", "项目.ZIP");
          const raw = posted(page, "import");
          assert.equal(raw.length, 1);
          assert.equal(raw[0].headers["content-type"], "application/zip");
          assert.equal(raw[0].headers["x-studio-project-name"], encodeURIComponent("项目.ZIP"));
          assert.equal(raw[0].headers["x-studio-resource-revision"], "");
          await page.locator('#projects button[aria-current="true"]', { hasText: "项目.ZIP" }).waitFor();
          assert.match(page.url(), /[?&]project=[0-9a-f]{32}$/);
        },
      },
      {
        name: "a Lua file one byte over 23 MiB",
        file: () => file("big.lua", Buffer.alloc(24117249, 0x20)),
        check: async (page) => {
          await waitForText(page, "#notice", "源码工程文件不能超过 23 MB。");
          assert.deepEqual(posted(page, "import"), []);
        },
      },
      {
        name: "a .quelor file",
        file: () => file("盒子.quelor", quelor),
        check: async (page) => {
          await waitForText(page, "#project-title", "盒子.quelor");
          const sent = posted(page, "import");
          assert.equal(sent.length, 1);
          assert.equal(sent[0].headers["content-type"], "application/json");
          assert.equal(sent[0].body.name, "盒子.quelor");
          assert.deepEqual(Buffer.from(sent[0].body.data, "base64"), quelor);
        },
      },
      {
        name: "a ZIP without main.lua",
        file: () => file("empty.zip", buildZip([{ name: "readme.txt", data: "no entry" }])),
        check: async (page) => {
          await page.waitForFunction(() => document.querySelector("#notice").textContent !== "");
          assert.match(await text(page, "notice"), /main\.lua/);
          assert.equal(await text(page, "project-title"), "选择或导入项目");
        },
      },
    ];
    for (const c of cases) {
      test(c.name, async (t) => {
        const page = await openWorkspace(browser, workspace);
        t.after(() => page.context().close());
        await page.locator("#archive").setInputFiles(await c.file());
        await c.check(page);
        noPageErrors(page);
      });
    }
  });

  test("a late reply for the project opened first never changes the page", async (t) => {
    const a = await importFixture(workspace, "hello", { fileName: "A.zip" });
    const b = await importFixture(workspace, "counter", { fileName: "B.zip" });
    let releaseA;
    const heldA = new Promise((resolve) => (releaseA = resolve));
    const page = await openWorkspace(browser, workspace, {
      routes: {
        "/api/source-workspace/open": async (route) => {
          if (route.request().postDataJSON().id === a.id) await heldA;
          return route.continue();
        },
      },
    });
    t.after(() => page.context().close());
    await page.locator("#projects button", { hasText: "A.zip" }).click();
    await waitForPosted(page, "open", { accept: (body) => body.id === a.id });
    await page.locator("#projects button", { hasText: "B.zip" }).click();
    await waitForText(page, "#project-title", "B.zip");
    await page.waitForFunction(() => document.querySelector("#state").dataset.phase !== "idle");
    const replyA = page.waitForResponse((r) => r.url().endsWith("/open") && r.request().postDataJSON().id === a.id);
    releaseA();
    await replyA;
    // A's continuation ran right after its reply; the next status poll of
    // the page comes after it.
    await waitForPosted(page, "status", { count: posted(page, "status").length + 1 });
    assert.equal(await text(page, "project-title"), "B.zip");
    assert.match(page.url(), new RegExp(`project=${b.id}$`));
    assert.equal(await page.locator('#projects button[aria-current="true"]').textContent(), "B.zip");
    assert.deepEqual(posted(page, "start").map((r) => r.body.id), [b.id]);
    assert.ok(posted(page, "status").every((r) => r.body.id === b.id));
    noPageErrors(page);
  });

  test("an unknown project in the address shows the service's message with the action", async (t) => {
    const page = await openWorkspace(browser, workspace, { path: "/web/source-workspace.html?project=" + "0".repeat(32) });
    t.after(() => page.context().close());
    await waitForText(page, "#notice", "（open / HTTP 400）");
    assert.match(await text(page, "notice"), /^找不到此源码项目。.*（open \/ HTTP 400）$/);
  });

  describe("drafts", () => {
    test("a pending draft is reviewed, then applied once however often the button is clicked", async (t) => {
      const draft = await submitDraft(workspace, { summary: "把计数改成两倍" });
      const page = await openWorkspace(browser, workspace, { path: "/web/source-workspace.html?draft=" + draft.id });
      t.after(() => page.context().close());
      await waitForText(page, "#entry", "MCP 源码草稿待审核");
      assert.equal(await text(page, "draft-summary"), "把计数改成两倍");
      assert.equal(await text(page, "preview-empty"), "应用源码草稿后自动运行。");
      assert.equal(await page.locator("#logs").isHidden(), true);
      const apply = page.locator("#draft-apply");
      await apply.evaluate((button) => {
        button.click();
        button.click();
      });
      await waitForText(page, "#entry", "已应用 MCP 源码草稿");
      const resolves = posted(page, "draft/resolve");
      assert.equal(resolves.length, 1);
      assert.deepEqual(resolves[0].body, { id: draft.id, revision: draft.revision, status: "applied" });
      assert.match(page.url(), new RegExp(`draft=${draft.id}$`));
      await page.waitForFunction(() => document.querySelector("#state").dataset.phase !== "idle");
      const starts = posted(page, "start");
      assert.equal(starts.at(-1).body.draftId, draft.id);
      assert.equal(starts.at(-1).body.id, draft.project.id);
      noPageErrors(page);
    });

    test("a rejected draft shows no apply or reject button", async (t) => {
      const draft = await submitDraft(workspace, { name: "hello", summary: "另一个草稿" });
      const page = await openWorkspace(browser, workspace, { path: "/web/source-workspace.html?draft=" + draft.id });
      t.after(() => page.context().close());
      await waitForText(page, "#entry", "MCP 源码草稿待审核");
      await page.locator("#draft-reject").click();
      await waitForText(page, "#entry", "此源码草稿已拒绝");
      assert.equal(await page.locator("#draft-apply").isHidden(), true);
      assert.equal(await page.locator("#draft-reject").isHidden(), true);
      assert.deepEqual(posted(page, "draft/resolve").map((r) => r.body.status), ["rejected"]);
      noPageErrors(page);
    });

    for (const [name, saved] of [["a", "a.zip"], ["b.ZIP", "b.ZIP"]]) {
      test(`the sources of a draft named "${name}" download as "${saved}"`, async (t) => {
        const draft = await submitDraft(workspace, { name, files: { "main.lua": `PROJECT = "${name}"\nVERSION = "1.0.0"\n` }, summary: "下载" });
        const page = await openWorkspace(browser, workspace, { path: "/web/source-workspace.html?draft=" + draft.id });
        t.after(() => page.context().close());
        await waitForText(page, "#entry", "MCP 源码草稿待审核");
        const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#draft-archive").click()]);
        assert.equal(download.suggestedFilename(), saved);
        const bytes = await readFile(await download.path());
        assert.equal(bytes.readUInt32LE(0), 0x04034b50);
      });
    }
  });

  test("outside text is shown literally everywhere and the page runs only its own scripts", async (t) => {
    const name = HOSTILE + ".zip";
    const hostileMain = `PROJECT = "x"\nVERSION = "1.0.0"\nlocal sys = require("sys")\n` +
      `sys.taskInit(function() log.info("studio", ${JSON.stringify(HOSTILE)}) end)\nsys.run()\n`;
    const record = await importFixture(workspace, "hello", { fileName: name });
    const draft = await submitDraft(workspace, { name: HOSTILE, files: { "main.lua": hostileMain }, summary: HOSTILE });
    const response = await fetch(workspace.origin + "/web/source-workspace.html");
    assert.match(response.headers.get("content-security-policy"), /; script-src 'self'; object-src 'none'; base-uri 'none'$/);
    const page = await openWorkspace(browser, workspace, { path: "/web/source-workspace.html?draft=" + draft.id });
    t.after(() => page.context().close());
    await waitForText(page, "#draft-summary", HOSTILE);
    assert.equal(await text(page, "project-title"), HOSTILE);
    await page.locator("#projects button", { hasText: name }).waitFor();
    await page.locator("#draft-apply").click();
    await waitForText(page, "#logs", HOSTILE);
    await page.locator("#projects button", { hasText: name }).click();
    await waitForText(page, "#project-title", name);
    assert.equal(record.name, name);
    assert.equal(await page.evaluate(() => document.querySelectorAll("img:not(#preview-image)").length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    noPageErrors(page);
  });

  // A message must reach the person wherever the page stands: before any
  // project is open (the runtime grid is hidden), with a draft under review
  // (the logs are hidden) and with the log panel collapsed.
  describe("every message is seen wherever the page stands", () => {
    const refuse = (route) => route.fulfill({ status: 500, contentType: "application/json", body: '{"error":"服务拒绝了请求。"}' });
    const clipboard = { permissions: ["clipboard-read", "clipboard-write"] };
    const cases = [
      {
        name: "no project: a ZIP without main.lua",
        act: async (page) => page.locator("#archive").setInputFiles(await file("readme-only.zip", buildZip([{ name: "readme.txt", data: "no entry" }]))),
        message: "请在 ZIP 根目录或唯一的一级目录中提供 main.lua。",
      },
      {
        name: "no project: the MCP configuration copied",
        context: clipboard,
        act: (page) => page.locator("#copy-mcp").click(),
        message: "已复制。将配置添加到本机 AI 后，可以让 AI 运行工程并读取日志。",
        info: true,
      },
      {
        name: "no project: the MCP configuration refused",
        routes: { "/api/mcp/config": refuse },
        act: (page) => page.locator("#copy-mcp").click(),
        message: "无法读取本机 MCP 配置。",
      },
      {
        name: "no project: the project list refused",
        routes: { "/api/source-workspace/list": refuse },
        act: async () => {},
        message: "服务拒绝了请求。（list / HTTP 500）",
      },
      {
        name: "no project: an unknown project in the address",
        at: () => "/web/source-workspace.html?project=" + "0".repeat(32),
        act: async () => {},
        message: /^找不到此源码项目。.*（open \/ HTTP 400）$/,
      },
      {
        name: "a draft under review: its sources refused",
        at: async () => "/web/source-workspace.html?draft=" + (await submitDraft(workspace, { name: "hello", summary: "看得见" })).id,
        routes: { "/api/source-workspace/draft/archive": refuse },
        act: async (page) => {
          await waitForText(page, "#entry", "MCP 源码草稿待审核");
          await page.locator("#draft-archive").click();
        },
        message: "服务拒绝了请求。（draft/archive / HTTP 500）",
      },
      {
        name: "a project with its log panel collapsed: the MCP configuration copied",
        context: clipboard,
        at: async () => "/web/source-workspace.html?project=" + (await importFixture(workspace, "hello", { fileName: "collapsed.zip" })).id,
        act: async (page) => {
          await waitForText(page, "#project-title", "collapsed.zip");
          await page.locator("#console .workbench-panel-toggle").click();
          await page.locator("#copy-mcp").click();
        },
        message: "已复制。将配置添加到本机 AI 后，可以让 AI 运行工程并读取日志。",
        info: true,
      },
    ];
    for (const c of cases) {
      test(c.name, async (t) => {
        const page = await openWorkspace(browser, workspace, {
          path: c.at ? await c.at() : "/", routes: c.routes || {}, context: c.context || {},
        });
        t.after(() => page.context().close());
        await c.act(page);
        const notice = page.locator("#notice");
        await page.waitForFunction(() => document.querySelector("#notice").textContent !== "");
        if (typeof c.message === "string") assert.equal(await notice.textContent(), c.message);
        else assert.match(await notice.textContent(), c.message);
        assert.equal(await notice.isVisible(), true, "the message is on screen");
        // Errors in the error colour, a success in the plain one.
        const errorColour = await notice.evaluate((element) => getComputedStyle(element).color === "rgb(179, 38, 30)");
        assert.equal(errorColour, !c.info, "the message's colour says whether something failed");
        await notice.scrollIntoViewIfNeeded();
        const fit = await notice.evaluate((element) => {
          const box = element.getBoundingClientRect();
          const holder = element.parentElement.getBoundingClientRect();
          return {
            inViewport: box.left >= 0 && box.right <= innerWidth + 0.5 && box.top >= 0 && box.bottom <= innerHeight + 0.5,
            inHolder: box.left >= holder.left - 0.5 && box.right <= holder.right + 0.5 && box.top >= holder.top - 0.5 && box.bottom <= holder.bottom + 0.5,
            textFits: element.scrollWidth <= element.clientWidth + 1 && element.scrollHeight <= element.clientHeight + 1,
            height: box.height,
          };
        });
        assert.deepEqual({ ...fit, height: fit.height > 0 }, { inViewport: true, inHolder: true, textFits: true, height: true });
        await checkLayout(page, ["#project-title", "#notice"], `message-${cases.indexOf(c) + 1}.png`);
        noPageErrors(page);
      });
    }
  });

  test("a browser without checkVisibility places each message as one with it", async (t) => {
    const project = await importFixture(workspace, "hello", { fileName: "older-browser.zip" });
    const page = await openWorkspace(browser, workspace, {
      path: "/web/source-workspace.html?project=" + project.id, context: { permissions: ["clipboard-read", "clipboard-write"] },
    });
    t.after(() => page.context().close());
    await page.addInitScript(() => delete Element.prototype.checkVisibility);
    await page.reload();
    await waitForText(page, "#project-title", "older-browser.zip");
    assert.equal(await page.evaluate(() => "checkVisibility" in document.body), false);
    const copied = "已复制。将配置添加到本机 AI 后，可以让 AI 运行工程并读取日志。";
    const place = () => page.evaluate(() => {
      const notice = document.querySelector("#notice");
      return { afterEntry: notice.previousElementSibling?.id === "entry", beforeWarnings: notice.nextElementSibling?.id === "log-warnings" };
    });
    await page.locator("#copy-mcp").click();
    await waitForText(page, "#notice", copied);
    assert.deepEqual(await place(), { afterEntry: false, beforeWarnings: true }, "under the log that is on screen");
    await page.evaluate(() => { document.querySelector("#notice").textContent = ""; });
    await page.locator("#console .workbench-panel-toggle").click();
    await page.locator("#copy-mcp").click();
    await waitForText(page, "#notice", copied);
    assert.deepEqual(await place(), { afterEntry: true, beforeWarnings: false }, "under the entry while the log is collapsed");
    assert.equal(await page.locator("#notice").isVisible(), true);
    noPageErrors(page);
  });

  describe("the MCP configuration copy", () => {
    test("puts the local server entry on the clipboard", async (t) => {
      const page = await openWorkspace(browser, workspace, { context: { permissions: ["clipboard-read", "clipboard-write"] } });
      t.after(() => page.context().close());
      await page.locator("#copy-mcp").click();
      await waitForText(page, "#notice", "已复制。将配置添加到本机 AI 后，可以让 AI 运行工程并读取日志。");
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      const config = JSON.parse(copied);
      assert.equal(copied, JSON.stringify(config, null, 2));
      assert.deepEqual(Object.keys(config.mcpServers), ["quelorstudio-local"]);
      assert.ok(config.mcpServers["quelorstudio-local"].args.includes(String(workspace.service.port)));
    });

    test("a refused configuration request says so", async (t) => {
      const page = await openWorkspace(browser, workspace, {
        routes: { "/api/mcp/config": (route) => route.fulfill({ status: 500, contentType: "application/json", body: '{"error":"x"}' }) },
      });
      t.after(() => page.context().close());
      await page.locator("#copy-mcp").click();
      await waitForText(page, "#notice", "无法读取本机 MCP 配置。");
    });
  });
});
