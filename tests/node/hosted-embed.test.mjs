// The workspace page inside the hosted Studio's frame: the stand-in's embed
// page frames it with embed=1 and from=its origin; the page hides what the
// Studio shows itself, reports its project and its preview, and takes the
// embedding messages; no other site may frame it.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { checkLayout } from "./lib/layout.mjs";
import { startPageServer } from "./lib/page-server.mjs";
import { noPageErrors } from "./lib/workspace.mjs";
import { SERVICE, STAND_IN, hostedSuite, openStandIn } from "./hosted/harness.mjs";

const PHASE_LABELS = ["待运行", "正在打包", "运行中", "已结束", "运行失败", "已停止", "连接中断，正在重连"];

describe("the workspace page in the hosted Studio's frame", () => {
  const suite = hostedSuite(["counter"]);

  async function openEmbedded(t, query) {
    const opened = await openStandIn(suite, t, { where: "/embed?" + new URLSearchParams(query) });
    const frame = () => opened.page.frames().find((f) => f.url().startsWith(SERVICE + "/web/source-workspace.html"));
    await opened.page.waitForFunction(() => document.querySelector("#workspace").contentWindow !== null);
    await opened.page.waitForFunction(() => embed.received.length > 0);
    return { ...opened, frame: frame() };
  }
  const messages = (page, type) => page.evaluate((t) => embed.received.filter((m) => !t || m.type === t), type);
  const waitForMessages = (page, type, count = 1) =>
    page.waitForFunction(([t, n]) => embed.received.filter((m) => m.type === t).length >= n, [type, count]);

  test("D6 the counter embedded: no header or list, opened reported, the preview's phases and one first frame", async (t) => {
    const { page, frame } = await openEmbedded(t, { project: suite.projects.counter.id });
    await waitForMessages(page, "studio-workspace-opened");
    await waitForMessages(page, "studio-preview-frame");
    await frame.waitForFunction(() => !document.querySelector("#preview-canvas").hidden || !document.querySelector("#preview-image").hidden);
    for (const selector of [".workspace-header", ".workspace-projects", "#project-title", "#entry"]) {
      assert.equal(await frame.locator(selector).isVisible(), false, selector + " hidden");
    }
    assert.equal(await frame.evaluate(() => document.body.classList.contains("workspace-embedded")), true);
    const ready = (await messages(page))[0];
    assert.deepEqual(ready, {
      origin: SERVICE, type: "studio-source-ready",
      data: { type: "studio-source-ready", deviceRunLogs: true, wdxDock: true, externalResources: true },
    });
    // A few more status rounds: still one frame for the run.
    const states = (await messages(page, "studio-preview-state")).length;
    await waitForMessages(page, "studio-preview-state", states + 4);
    assert.equal((await messages(page, "studio-preview-frame")).length, 1);
    const labels = (await messages(page, "studio-preview-state")).map((m) => m.data.label);
    assert.ok(labels.every((label) => PHASE_LABELS.includes(label)), labels.join(","));
    assert.equal(labels.at(-1), "运行中");
    assert.ok(new Set(labels).size >= 1);

    await checkLayout(page, [".bar", "#workspace"], "d6-embedded.png", { fullPage: false });
    const inFrame = { screenshot: ({ path }) => page.locator("#workspace").screenshot({ path }), evaluate: (...args) => frame.evaluate(...args) };
    await checkLayout(inFrame, ["#simulator-frame", "#state", "#console .workbench-panel-toggle", "#device-connect", "#refresh-device-ports"],
      "d6-embedded-frame.png");
    noPageErrors(page);
  });

  test("automatic device-test logs show while no session is open; a manual session takes precedence (R)", async (t) => {
    const { page, context, frame } = await openEmbedded(t, { project: suite.projects.counter.id });
    await waitForMessages(page, "studio-workspace-opened");
    await page.getByRole("button", { name: "自动真机验证" }).click();
    await frame.locator("#device-run-status").filter({ hasText: "自动真机验证 · 第 1 轮 · 通过" }).waitFor();
    assert.equal(await frame.locator("#device-warnings").textContent(), "W/user.main 电压偏低");
    assert.equal(await frame.locator("#device-logs").textContent(), "I/user.main 自动验证开始\nI/user.main 自动验证结束");

    const port = { port_name: "cu.usbmodem-lab", displayName: "实验板", identity: "a".repeat(64) };
    const session = { running: true, status: "已连接 · 115200 bps", logs: ["I/manual 手动会话的一行"] };
    const reply = (body) => (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
    await context.route(SERVICE + "/api/source-workspace/flash/ports", reply({ ports: [port], suggestedPort: port.port_name }));
    await context.route(SERVICE + "/api/source-workspace/flash/log/connect", reply(session));
    await context.route(SERVICE + "/api/source-workspace/flash/log/status", reply(session));
    await context.route(SERVICE + "/api/source-workspace/flash/log/close", reply({ running: false, logs: [] }));
    await frame.locator("#device-connect").click();
    await frame.locator("#device-log-status").filter({ hasText: "已连接 · 115200 bps" }).waitFor();
    await page.evaluate(() => embed.post("studio-device-run-logs", { message: "第 2 轮", logs: ["I/auto 第二轮"] }));
    await frame.locator("#device-run-status").filter({ hasText: "自动真机验证 · 第 2 轮" }).waitFor();
    assert.equal(await frame.locator("#device-logs").textContent(), "I/manual 手动会话的一行");
  });

  test("studio-flash-open opens the download dialog inside the frame, and only with a project open", async (t) => {
    const { page, frame } = await openEmbedded(t, { project: suite.projects.counter.id });
    await waitForMessages(page, "studio-workspace-opened");
    assert.equal(await frame.evaluate(() => document.querySelector("#download-dialog").open), false);
    await page.getByRole("button", { name: "下载" }).click();
    await frame.waitForFunction(() => document.querySelector("#download-dialog").open);
    assert.equal(await frame.locator("#download-title").textContent(), "下载项目到设备");

    const idle = await openEmbedded(t, {});
    // A message of the test's own follows the two: the frame takes the
    // messages of one window in order, so once it has that one it has
    // handled them.
    await idle.frame.evaluate(() => {
      window.handled = false;
      window.addEventListener("message", (event) => {
        if (event.data && event.data.type === "test-after") window.handled = true;
      });
    });
    await idle.page.getByRole("button", { name: "下载" }).click();
    await idle.page.evaluate(() => {
      embed.post("studio-device-run-logs", { message: "无项目", logs: ["I/x"] });
      embed.post("test-after");
    });
    await idle.frame.waitForFunction(() => window.handled);
    assert.equal(await idle.frame.evaluate(() => document.querySelector("#download-dialog").open), false);
    assert.equal(await idle.frame.locator("#device-run-status").isVisible(), false);
  });

  test("the dock message opens the serial-screen dock with its dictionary", async (t) => {
    const { page, frame } = await openEmbedded(t, { project: suite.projects.counter.id });
    await waitForMessages(page, "studio-workspace-opened");
    await page.getByRole("button", { name: "串口屏" }).click();
    await frame.locator("#wdx-dock").waitFor({ state: "visible" });
    assert.equal(await frame.locator("#runtime").evaluate((grid) => grid.classList.contains("wdx-open")), true);
  });

  test("embedded action=archive answers the project's ZIP once", async (t) => {
    const { page } = await openEmbedded(t, { project: suite.projects.counter.id, action: "archive" });
    await waitForMessages(page, "studio-source-archive");
    const all = await messages(page);
    assert.deepEqual(all.map((m) => m.type), ["studio-source-archive"]);
    assert.equal(all[0].data.blob.head, "PK\u0003\u0004");
    assert.ok(all[0].data.blob.blob > 100);
  });

  test("an unknown project is reported to the Studio", async (t) => {
    const { page, frame } = await openEmbedded(t, { project: "0".repeat(32) });
    await waitForMessages(page, "studio-source-error");
    const [error] = await messages(page, "studio-source-error");
    assert.equal(error.data.message, await frame.locator("#notice").textContent());
    assert.equal((await messages(page, "studio-workspace-opened")).length, 0);
  });

  test("framing: the stand-in frames the page, a page on another port gets a blocked frame", async (t) => {
    const other = await startPageServer(t);
    const { page } = await openStandIn(suite, t);
    for (const [origin, allowed] of [[STAND_IN, true], [`http://127.0.0.1:${other.port}`, false]]) {
      await page.goto(origin + "/");
      await page.evaluate((src) => new Promise((resolve) => {
        const frame = document.createElement("iframe");
        frame.addEventListener("load", resolve, { once: true });
        frame.src = src;
        document.body.append(frame);
      }), `${SERVICE}/web/source-workspace.html?embed=1&from=${encodeURIComponent(STAND_IN)}`);
      const frame = page.frames().find((f) => f !== page.mainFrame());
      const shown = frame.url().startsWith(SERVICE) && (await frame.locator("#runtime").count()) === 1;
      assert.equal(shown, allowed, origin);
    }
  });
});
