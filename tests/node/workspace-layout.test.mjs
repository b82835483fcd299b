// The workspace page's panels and layout: the saved panel states, and one
// screenshot per typical state with the checks a broken picture would fail
// (visible, inside the viewport, no overlap, no sideways scrolling, no cut
// text). The pictures are kept under the build directory for a person to
// look at; nothing compares pixels.
import { describe, test, before } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { sourceFile, newPage, openStaticHarness } from "./lib/browser.mjs";
import { checkLayout, shotsDir as shots } from "./lib/layout.mjs";
import { dockScripts, dockStyles, fixture, useHelperConnection } from "./lib/dock.mjs";
import { workspaceSuite, openWorkspace, noPageErrors, submitDraft, waitForText } from "./lib/workspace.mjs";


describe("the workspace page layout", () => {
  const suite = workspaceSuite(["counter", "bad-entry", "wdx-preview"]);
  let browser;
  let workspace;
  let projects;
  before(async () => {
    ({ browser, workspace, projects } = suite);
    await mkdir(shots, { recursive: true });
  });

  const at = (name) => "/web/source-workspace.html?project=" + projects[name].id;
  const saved = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), key);

  async function open(t, where, options = {}) {
    const page = await openWorkspace(browser, workspace, { path: where, ...options });
    t.after(() => page.context().close());
    return page;
  }

  const screenShown = (page) => page.waitForFunction(() => document.querySelector("#state").dataset.phase === "running" &&
    (!document.querySelector("#preview-canvas").hidden || !document.querySelector("#preview-image").hidden));

  describe("panels", () => {
    test("saved sizes are painted as saved; resizing keeps the bounds; collapse and width survive a reload", async (t) => {
      const page = await open(t, at("counter"));
      await page.evaluate(() => {
        localStorage.setItem("norvex.panel.project.logs", JSON.stringify({ height: 50, width: 400, collapsed: false }));
        localStorage.setItem("norvex.panel.project.simulator", JSON.stringify({ height: 400, width: null, collapsed: false }));
      });
      await page.reload();
      await screenShown(page);
      const logs = page.locator("#console");
      assert.equal(await logs.evaluate((panel) => panel.style.height), "50px");
      assert.equal(await logs.getAttribute("data-custom-height"), "");
      assert.equal(await page.locator('#runtime [data-panel="simulator"]').evaluate((panel) => panel.style.getPropertyValue("--preview-screen-height")), "300px");
      await logs.locator(".edge-height").focus();
      await page.keyboard.press("ArrowDown");
      assert.equal(await logs.evaluate((panel) => panel.style.height), "92px");
      assert.equal((await saved(page, "norvex.panel.project.logs")).height, 92);
      assert.equal(await logs.locator(".edge-width").getAttribute("aria-label"), "调整模拟器日志宽度");
      await logs.locator(".edge-width").dblclick();
      assert.equal(await logs.evaluate((panel) => panel.style.width), "");
      assert.deepEqual(await saved(page, "norvex.panel.project.logs"), { height: 92, width: null, collapsed: false });

      await logs.locator(".workbench-panel-toggle").click();
      assert.equal(await logs.locator(".workbench-panel-toggle").getAttribute("aria-expanded"), "false");
      await page.reload();
      await screenShown(page);
      assert.equal(await page.locator("#console").getAttribute("class"), "runtime-panel log-panel workbench-panel is-collapsed");
      assert.equal(await page.locator("#logs").isVisible(), false);
      noPageErrors(page);
    });

    test("a broken saved state is ignored and a simulator panel without height sets no screen height", async (t) => {
      const page = await open(t, at("counter"));
      await page.evaluate(() => {
        localStorage.setItem("norvex.panel.project.logs", "{not json");
        localStorage.setItem("norvex.panel.project.simulator", JSON.stringify({ height: null }));
      });
      await page.reload();
      await screenShown(page);
      assert.equal(await page.locator("#console").evaluate((panel) => panel.style.height), "");
      assert.equal(await page.locator('#runtime [data-panel="simulator"]').evaluate((panel) => panel.style.getPropertyValue("--preview-screen-height")), "");
      const edge = page.locator('#runtime [data-panel="simulator"] .edge-height');
      await edge.focus();
      await page.keyboard.press("ArrowUp");
      const height = (await saved(page, "norvex.panel.project.simulator")).height;
      assert.ok(Number.isInteger(height) && height >= 92, String(height));
      noPageErrors(page);
    });
  });

  test("the served log controls keep a clear over sliding snapshots, pause, and fall back to a selected field", async (t) => {
    const page = await open(t, "/");
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error("refused"));
      document.execCommand = () => false; // the copy command refused as well
      const view = document.createElement("pre");
      view.id = "test-log";
      document.body.append(view);
      window.testLog = StudioLogControls.mount(view, null, { clearable: true });
    });
    const shown = () => page.locator("#test-log").textContent();
    const bar = page.locator("#test-log").locator("xpath=preceding-sibling::div[1]");
    await page.evaluate(() => testLog.update("a\nb\nc"));
    await bar.getByRole("button", { name: "清除日志" }).click();
    await page.evaluate(() => testLog.update("b\nc\nd"));
    assert.equal(await shown(), "d");
    await page.evaluate(() => testLog.update("x\ny"));
    assert.equal(await shown(), "x\ny");
    await bar.getByRole("button", { name: "停止日志" }).click();
    await page.evaluate(() => testLog.update("x\ny\nz"));
    assert.equal(await shown(), "x\ny");
    await bar.getByRole("button", { name: "开启日志" }).click();
    assert.equal(await shown(), "x\ny\nz");
    await bar.getByRole("button", { name: "复制日志" }).click();
    await page.waitForFunction(() => document.querySelector("#test-log").previousElementSibling
      .querySelector(".studio-log-status").textContent === "请按 Ctrl+C 或 ⌘C 复制已选中的日志。");
    assert.equal(await bar.locator(".studio-copy-text").inputValue(), "x\ny\nz");
    assert.equal(await page.evaluate(() => document.activeElement.className), "studio-copy-text");
  });

  const header = [".brand", ".workspace-header h1", "#copy-mcp", ".import-control"];
  const runtime = ["#project-title", "#state", "#simulator-frame", "#preview-help", "#console .workbench-panel-toggle", "#projects button"];

  test("S1 a fresh workspace", async (t) => {
    const page = await open(t, "/", { context: { viewport: { width: 1280, height: 800 } } });
    await page.locator("#projects button").first().waitFor();
    await checkLayout(page, [...header, "#projects-heading", "#project-title", "#entry"], "s1-fresh.png");
  });

  test("S2 and S3 the counter running, wide and narrow", async (t) => {
    const page = await open(t, at("counter"), { context: { viewport: { width: 1280, height: 800 } } });
    await screenShown(page);
    await checkLayout(page, [...header, ...runtime], "s2-running.png");
    await page.setViewportSize({ width: 680, height: 800 });
    await checkLayout(page, [...header, ...runtime], "s3-running-narrow.png");
  });

  test("S4 a draft under review", async (t) => {
    const draft = await submitDraft(workspace, { summary: "把按钮改成蓝色，并在日志中记录每次点击。" });
    const page = await open(t, "/web/source-workspace.html?draft=" + draft.id, { context: { viewport: { width: 1280, height: 800 } } });
    await waitForText(page, "#entry", "MCP 源码草稿待审核");
    await checkLayout(page, [...header, "#project-title", "#entry", "#draft-summary", "#draft-apply", "#draft-reject", "#draft-archive", "#preview-empty"], "s4-draft.png");
  });

  test("S5 a failed run", async (t) => {
    const page = await open(t, at("bad-entry"), { context: { viewport: { width: 1280, height: 800 } } });
    await waitForText(page, "#state", "运行失败");
    await checkLayout(page, [...header, "#project-title", "#state", "#restart-preview", "#preview-empty", "#notice"], "s5-failed.png");
  });

  test("S6 the dock open beside the simulator", async (t) => {
    const page = await open(t, at("wdx-preview"), {
      context: { viewport: { width: 1280, height: 800 } },
      routes: {
        "/web/js/wdx-serial.js*": async (route) => {
          const file = await sourceFile("/test/node/pages/fake-dock.js");
          return route.fulfill({ status: 200, contentType: file.contentType, body: file.body });
        },
      },
    });
    await screenShown(page);
    await page.locator(".fake-dock").waitFor();
    await checkLayout(page, [...header, "#open-wdx-dock", "#project-title", "#simulator-frame", "#mcu-resize", "#wdx-dock"], "s6-dock.png");
  });

  // The dock's boxes at the widths people use, on each target, docked and
  // as the hosted page's dialog (which has the device target only): the
  // port list as long as the lab's, nothing past the dock's edges, and the
  // port label on one line.
  describe("S8 the serial-screen dock at 680, 1280 and 1440 px", () => {
    const ports = { ports: [
      { port_name: "/dev/cu.wchusbserial1120", displayName: "CH343 串口 (wchusbserial1120)", identity: "p1" },
      { port_name: "/dev/cu.wchusbserial5a3c0222d1", displayName: "CH347F 主串口", identity: "p2" },
      { port_name: "/dev/cu.wchusbserial5a3c0222d3", displayName: "CH347F 第二串口", identity: "p3" },
    ] };

    // Every problem a person would see in the dock `root`.
    const dockProblems = (page, root) => page.evaluate((selector) => {
      const found = [];
      const dock = document.querySelector(selector);
      const content = dock.querySelector(".wdx-dialog-content");
      const edge = content.getBoundingClientRect();
      const outer = dock.getBoundingClientRect();
      if (outer.left < 0 || outer.right > innerWidth + 0.5) found.push(`the dock outside the viewport (${outer.left}..${outer.right})`);
      if (content.scrollWidth > content.clientWidth + 1) found.push(`the dock scrolls sideways (${content.scrollWidth} > ${content.clientWidth})`);
      for (const element of content.querySelectorAll("*")) {
        if (!element.checkVisibility() || element.closest(".wdx-log")) continue;
        const box = element.getBoundingClientRect();
        if (box.width === 0 || box.height === 0) continue;
        if (box.left < edge.left - 0.5 || box.right > edge.right + 0.5) {
          found.push(`${element.tagName.toLowerCase()}.${element.className} past the dock (${box.left}..${box.right} of ${edge.left}..${edge.right})`);
        }
      }
      const label = content.querySelector(".wdx-port-label");
      if (label && label.checkVisibility()) {
        const words = document.createRange();
        words.selectNodeContents(label.firstChild);
        const lines = [...words.getClientRects()].filter((r) => r.width > 0).length;
        if (lines !== 1) found.push(`"${label.firstChild.textContent.trim()}" on ${lines} lines`);
      }
      return found;
    }, root);

    async function docked(t, width) {
      const page = await open(t, at("wdx-preview"), {
        context: { viewport: { width, height: 900 } },
        routes: { "/api/source-workspace/wdx/ports": (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(ports) }) },
      });
      await page.locator(".studio-wdx-dock .wdx-port-label").waitFor({ state: "attached" });
      return page;
    }

    async function dialog(t, width) {
      const page = await newPage(browser, { viewport: { width, height: 900 } });
      t.after(() => page.context().close());
      const helper = "http://127.0.0.1:18767";
      await openStaticHarness(page, [...dockScripts], { origin: "http://127.0.0.1:19066", styles: dockStyles });
      await page.route(`${helper}/**`, (route) => {
        const cors = { "Access-Control-Allow-Origin": "http://127.0.0.1:19066", "Access-Control-Allow-Headers": "content-type, authorization",
          "Access-Control-Allow-Methods": "POST" };
        if (route.request().method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
        const operation = new URL(route.request().url()).pathname.replace("/api/flash/", "");
        const replies = { capabilities: { wdxSerial: true, authToken: "t" }, ports };
        return route.fulfill({ status: 200, headers: cors, contentType: "application/json", body: JSON.stringify(replies[operation] ?? {}) });
      });
      await useHelperConnection(page, [helper]);
      await page.evaluate((dictionary) => {
        window.dock = StudioWdxSerial.open(dictionary, "");
      }, await fixture("demo.wdx.json"));
      return page;
    }

    const portsListed = (page) => page.waitForFunction(() => document.querySelectorAll(".wdx-port option").length >= 3);
    for (const width of [680, 1280, 1440]) {
      test(`${width} px: docked on the simulator, docked on the device, and the dialog`, async (t) => {
        const page = await docked(t, width);
        await page.locator(".wdx-target[aria-pressed='true']", { hasText: "模拟器" }).waitFor();
        await page.locator(".studio-wdx-dock").screenshot({ path: path.join(shots, `s8-dock-${width}-simulator.png`) });
        assert.deepEqual(await dockProblems(page, ".studio-wdx-dock"), [], "docked, simulator");
        await page.click(".wdx-target >> nth=1");
        await portsListed(page);
        await page.locator(".studio-wdx-dock").screenshot({ path: path.join(shots, `s8-dock-${width}-device.png`) });
        assert.deepEqual(await dockProblems(page, ".studio-wdx-dock"), [], "docked, device");
        noPageErrors(page);

        const form = await dialog(t, width);
        await portsListed(form);
        await form.screenshot({ path: path.join(shots, `s8-dialog-${width}-device.png`) });
        assert.deepEqual(await dockProblems(form, ".studio-wdx-dialog"), [], "dialog, device");
      });
    }
  });

  test("S7 a collapsed log panel and a resized simulator panel after a reload", async (t) => {
    const page = await open(t, at("counter"), { context: { viewport: { width: 1280, height: 800 } } });
    await screenShown(page);
    await page.locator("#console .workbench-panel-toggle").click();
    const edge = page.locator('#runtime [data-panel="simulator"] .edge-height');
    const box = await edge.boundingBox();
    await page.mouse.move(box.x + 20, box.y + 3);
    await page.mouse.down();
    await page.mouse.move(box.x + 20, box.y - 60, { steps: 4 });
    await page.mouse.up();
    const height = (await saved(page, "norvex.panel.project.simulator")).height;
    await page.reload();
    await screenShown(page);
    assert.equal(await page.locator('#runtime [data-panel="simulator"]').evaluate((panel) => panel.style.height), height + "px");
    await checkLayout(page, [...header, "#project-title", "#simulator-frame", "#console .workbench-panel-toggle"], "s7-panels.png");
    noPageErrors(page);
  });
});
