// The simulator panel of the workspace page against the real service and
// the stand-in engine: binary frames painted exactly, pointer and wheel
// input, failed runs and restarts, the fall-back to PNG snapshots, the
// reconnect back-off, the serial-screen dock host and the release on
// leaving the page.
import { describe, test, before } from "node:test";
import assert from "node:assert/strict";
import { sourceFile } from "./lib/browser.mjs";
import { importZip, demoZip } from "./lib/devices.mjs";
import {
  workspaceSuite, openWorkspace, noPageErrors, waitForPosted, posted, waitForText, frameRecord,
  expandRgb565, waitFor,
} from "./lib/workspace.mjs";

const READY = "STUDIO_WDX_PREVIEW_READY";
const VERSION_QUERY = "AA 55 01 00 01 8F FE E4";

describe("the simulator panel", () => {
  const suite = workspaceSuite(["counter", "pointer-log", "bad-entry", "crash", "wdx-preview"]);
  let browser;
  let workspace;
  let projects;
  before(() => ({ browser, workspace, projects } = suite));

  const pagePath = (name) => "/web/source-workspace.html?project=" + projects[name].id;

  // Opens fixture `name` and waits until its screen is shown.
  async function running(t, name, options = {}) {
    const page = await openWorkspace(browser, workspace, { path: pagePath(name), ...options });
    t.after(() => page.context().close());
    if (options.screen !== false) {
      await page.waitForFunction(() => document.querySelector("#state").dataset.phase === "running" &&
        (!document.querySelector("#preview-canvas").hidden || !document.querySelector("#preview-image").hidden));
    }
    return page;
  }

  const enlarge = (page) => page.addStyleTag({
    content: ".preview-screen { width: 640px !important; height: 480px !important; max-width: none !important; max-height: none !important; }",
  });

  const logs = (page) => page.locator("#logs").textContent();

  test("binary frames are painted as the exact RGB565 expansion, and a click shows in log and screen", async (t) => {
    const page = await openWorkspace(browser, workspace, { path: pagePath("counter") });
    t.after(() => page.context().close());
    await page.waitForFunction(() => !document.querySelector("#preview-canvas").hidden);
    await waitForPosted(page, "preview/frame");
    // The run's latest frame record, asked for beside the page: routing the
    // page's own sixty requests a second through this process would slow
    // them, and under load three late frames in a row rightly end the
    // page's frame loop.
    const latest = async () => {
      const { id, runId } = posted(page, "preview/frame").at(-1).body;
      const response = await fetch(workspace.origin + "/api/source-workspace/preview/frame", {
        method: "POST",
        headers: { "Content-Type": "application/json", Origin: workspace.origin },
        body: JSON.stringify({ id, runId, sequence: null }),
      });
      assert.equal(response.status, 200);
      return Buffer.from(await response.arrayBuffer());
    };
    const painted = async () => Buffer.from(await page.evaluate(() => {
      const canvas = document.querySelector("#preview-canvas");
      return [...canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data];
    }));
    await waitFor(async () => (await painted()).equals(expandRgb565(await latest())), "the latest frame record painted");
    assert.ok(posted(page, "status").every((r) => r.body.preferBinary === true));
    assert.equal(await page.locator("#preview-size").textContent(), "320 × 240");

    const sequence = (await latest()).readUInt32LE(4);
    await page.locator("#preview-canvas").click();
    await waitForText(page, "#logs", 'studio_state {"count":1}');
    await page.waitForFunction(() => {
      const pixel = document.querySelector("#preview-canvas").getContext("2d").getImageData(12, 12, 1, 1).data;
      return pixel[0] === 255 && pixel[1] === 255 && pixel[2] === 255;
    });
    assert.ok((await latest()).readUInt32LE(4) > sequence);
    assert.equal(posted(page, "click").length, 1);
    noPageErrors(page);
  });

  test("pointer and wheel input on an enlarged screen", async (t) => {
    const page = await running(t, "pointer-log");
    // The first screen may be a snapshot, shown until frame records flow.
    await page.waitForFunction(() => !document.querySelector("#preview-canvas").hidden);
    await enlarge(page);
    const box = await page.locator("#preview-canvas").boundingBox();
    assert.equal(Math.round(box.width), 640);
    const at = (x, y) => [box.x + x * 2 + 1, box.y + y * 2 + 1]; // screen pixel -> page point

    await page.mouse.click(box.x + box.width - 0.5, box.y + 20);
    await waitForPosted(page, "click");
    assert.deepEqual(posted(page, "click").map((r) => r.body.x), [319]);

    const press = async (from, dx) => {
      await page.mouse.move(...from);
      await page.mouse.down();
      await page.mouse.move(from[0] + dx, from[1]);
      await page.mouse.up();
    };
    await press(at(100, 120), 4);
    await waitForPosted(page, "click", { count: 2 });
    await press(at(100, 120), 5);
    const [drag] = await waitForPosted(page, "drag");
    assert.deepEqual([drag.body.fromX, drag.body.fromY, drag.body.x, drag.body.y], [100, 120, 103, 120]);
    await waitForText(page, "#logs", "touch up 103 120");
    assert.match(await logs(page), /touch down 100 120[\s\S]*touch move[\s\S]*touch up 103 120/);

    const wheel = (x, y, init) => page.evaluate(([px, py, options]) => {
      const canvas = document.querySelector("#preview-canvas");
      const event = new WheelEvent("wheel", { clientX: px, clientY: py, bubbles: true, cancelable: true, ...options });
      canvas.dispatchEvent(event);
      return event.defaultPrevented;
    }, [x, y, init]);
    assert.equal(await wheel(...at(50, 200), { deltaY: 1, deltaMode: 1 }), true);
    const drags = await waitForPosted(page, "drag", { count: 2 });
    const line = drags[1].body;
    assert.deepEqual([line.fromX, line.fromY, line.x, line.y], [50, 200, 50, 182]);

    await wheel(...at(50, 234), { deltaY: -1, deltaMode: 1 });
    await wheel(...at(50, 139), { deltaY: -300, deltaMode: 0 });
    const far = (await waitForPosted(page, "drag", { count: 3 }))[2].body;
    assert.deepEqual([far.fromX, far.fromY, far.x, far.y], [50, 139, 50, 239]);
    assert.equal(await wheel(...at(50, 100), { deltaY: 3, deltaMode: 1, ctrlKey: true }), false);
    // One more input goes out after the ignored ones; nothing came between.
    await page.mouse.click(...at(10, 10));
    await waitForPosted(page, "click", { count: 3 });
    assert.equal(posted(page, "drag").length, 3);
    noPageErrors(page);
  });

  test("a failed check and a crash explain themselves, and a restart starts a new run", async (t) => {
    const bad = await running(t, "bad-entry", { screen: false });
    await waitForText(bad, "#state", "运行失败");
    assert.equal(await bad.locator("#notice").textContent(), "main.lua · 请定义 VERSION。");
    assert.equal(await bad.locator("#preview-empty").getAttribute("class"), "preview-empty is-error");
    assert.equal(await bad.locator("#preview-empty").textContent(), "main.lua · 请定义 VERSION。");

    const crash = await running(t, "crash", { screen: false });
    await crash.waitForFunction(() => ["failed", "finished"].includes(document.querySelector("#state").dataset.phase));
    await crash.waitForFunction(() => document.querySelector("#notice").textContent !== "");
    const crashLog = await logs(crash);
    const errorLines = crashLog.split("\n").filter((line) => / E\//.test(line) || /error/i.test(line)).slice(-3);
    assert.equal(await crash.locator("#notice").textContent(), errorLines.join("\n"));
    // The headline is the error's message, and the traceback comes once.
    assert.match(errorLines[0], / E\/user\.sys main\.lua:6: boom$/);
    assert.equal(crashLog.split("stack traceback").length, 2);
    const status = async () => (await workspace.call("status", { id: projects.crash.id, screenshot: false })).body;
    const firstRun = (await status()).runId;
    await crash.locator("#restart-preview").click();
    assert.equal(await crash.locator("#state").textContent(), "正在打包");
    await waitForPosted(crash, "start", { count: 2 });
    const starts = posted(crash, "start");
    assert.notEqual(starts[0].body.preview, starts[1].body.preview);
    await waitFor(async () => (await status()).runId !== firstRun, "a new run");
  });

  test("the lab's flashing demo project passes the source check and runs before it is flashed", async (t) => {
    const record = await importZip(workspace.service, await demoZip(4096), "demo.zip", "vyx6207");
    const page = await openWorkspace(browser, workspace, { path: "/web/source-workspace.html?project=" + record.id });
    t.after(() => page.context().close());
    await waitForText(page, "#logs", "STUDIO_READY 5eed0f1a2b3c4d5e6f708192a3b4c5d6");
    assert.ok(["running", "finished"].includes(await page.locator("#state").getAttribute("data-phase")));
    assert.equal(await page.locator("#notice").textContent(), "");
    noPageErrors(page);
  });

  test("three frame records with a wrong stride switch to PNG snapshots until a restart", async (t) => {
    let bad = true;
    const page = await running(t, "counter", {
      screen: false,
      routes: {
        "/api/source-workspace/preview/frame": (route) => bad
          ? route.fulfill({ status: 200, contentType: "application/octet-stream", body: frameRecord(4, 2, () => 0xffff, { stride: 10 }) })
          : route.continue(),
      },
    });
    await waitForPosted(page, "preview/frame", { count: 3 });
    await waitForPosted(page, "status", { accept: (body) => body.preferBinary === false });
    await page.waitForFunction(() => !document.querySelector("#preview-image").hidden);
    assert.equal(posted(page, "preview/frame").length, 3);
    assert.equal(await page.locator("#preview-canvas").isHidden(), true);
    bad = false;
    const before = posted(page, "status").length;
    await page.locator("#restart-preview").evaluate((button) => button.click());
    await waitForPosted(page, "status", { count: before + 1, accept: () => true });
    await page.waitForFunction(() => !document.querySelector("#preview-canvas").hidden);
    assert.equal(posted(page, "status").at(-1).body.preferBinary, true);
  });

  describe("with the serial-screen dock", () => {
    const fakeDock = async (route) => {
      const file = await sourceFile("/test/node/pages/fake-dock.js");
      return route.fulfill({ status: 200, contentType: file.contentType, body: file.body });
    };

    test("the page hosts the dock: open once, exchanges, busy input, destroy, resize bounds", async (t) => {
      let hideReady = true;
      const page = await running(t, "wdx-preview", {
        routes: {
          "/web/js/wdx-serial.js*": fakeDock,
          "/api/source-workspace/status": async (route) => {
            const response = await route.fetch();
            const status = await response.json();
            if (hideReady) status.logs = status.logs.filter((line) => !line.includes(READY));
            return route.fulfill({ response, json: status });
          },
        },
      });
      await page.waitForFunction(() => window.fakeDock.opens.length === 1);
      assert.equal(await page.locator("#open-wdx-dock").isVisible(), true);
      const [open] = await page.evaluate(() => window.fakeDock.opens);
      assert.equal(open.preview, true);
      assert.equal(open.hex, "");
      assert.equal(open.dictionary.projectName, "wdx-preview.zip");
      assert.deepEqual(open.members, ["close", "exchangeSimulator", "panel", "preview", "simulatorReady", "state"]);
      assert.equal(await page.locator("#runtime").getAttribute("class"), "runtime-grid wdx-open");

      const exchange = (hex, command) => page.evaluate(([h, c]) => window.fakeDock.host
        .exchangeSimulator(h, (view) => view.command === c, () => true)
        .then((view) => ({ view }), (error) => ({ error: error.message })), [hex, command]);
      assert.deepEqual(await exchange(VERSION_QUERY, 0xa2), { error: "请先运行支持串口屏联调的模拟器。" });
      assert.equal(await page.evaluate(() => window.fakeDock.host.simulatorReady()), false);
      hideReady = false;
      await page.waitForFunction(() => window.fakeDock.host.simulatorReady());
      const [first, second] = await Promise.all([exchange(VERSION_QUERY, 0xa2), exchange(VERSION_QUERY, 0xa2)]);
      assert.deepEqual(second, { error: "模拟器通信正忙或已停止。" });
      assert.deepEqual(first.view, {
        direction: "rx", version: 1, command: 0xa2, payload: "01 31 2E 30 00 00", hex: "AA 55 01 00 07 A2 01 31 2E 30 00 00 ED F8",
      });
      const events = await page.evaluate(() => window.fakeDock.calls.filter((c) => c.name === "simulatorEvents").flatMap((c) => c.args[0]));
      assert.ok(events.includes("AA55010007A201312E300000EDF8"), events.join());

      await page.evaluate(() => window.fakeDock.host.state(true, true));
      await page.locator("#preview-canvas:visible, #preview-image:visible").click();
      await page.evaluate(() => window.fakeDock.host.state(true, false));
      await page.locator("#preview-canvas:visible, #preview-image:visible").click();
      await waitForPosted(page, "click");
      const picks = await page.evaluate(() => window.fakeDock.calls.filter((c) => c.name === "pickVariable").length);
      assert.equal(picks, 1);
      assert.equal(posted(page, "click").length, 1);

      const handle = page.locator("#mcu-resize");
      const grid = await page.locator("#runtime").boundingBox();
      const dockWidth = async () => (await page.locator("#wdx-dock").boundingBox()).width;
      await handle.focus();
      for (let i = 0; i < 80; i++) await handle.press("ArrowLeft");
      assert.equal(Math.round(await dockWidth()), Math.max(320, Math.floor(grid.width - 380)));
      for (let i = 0; i < 80; i++) await handle.press("ArrowRight");
      assert.equal(Math.round(await dockWidth()), 320);

      await page.locator("#projects button", { hasText: "counter.zip" }).click();
      await page.waitForFunction(() => window.fakeDock.calls.some((c) => c.name === "destroy"));
      assert.equal(await page.locator("#open-wdx-dock").isHidden(), true);
      assert.equal(await page.locator("#wdx-dock").isHidden(), true);
      noPageErrors(page);
    });

    test("a failing status backs off, fails the waiting exchange and recovers", async (t) => {
      const page = await openWorkspace(browser, workspace, { routes: { "/web/js/wdx-serial.js*": fakeDock }, clock: true });
      t.after(() => page.context().close());
      await page.evaluate(() => {
        const real = window.fetch;
        window.statusCalls = [];
        // The delays of the timers the page arms, so a retry's timer is
        // known to be set before the clock moves towards it.
        const arm = window.setTimeout;
        window.armedDelays = [];
        window.setTimeout = function (fn, ms, ...rest) {
          window.armedDelays.push(ms);
          return arm.call(this, fn, ms, ...rest);
        };
        window.fetch = function (url, options) {
          const call = real.apply(this, arguments);
          if (String(url).endsWith("/status")) {
            const record = { at: Date.now(), settled: false };
            window.statusCalls.push(record);
            call.then(() => (record.settled = true), () => (record.settled = true));
          }
          return call;
        };
      });
      await page.locator("#projects button", { hasText: "wdx-preview.zip" }).click();
      await page.waitForFunction(() => window.fakeDock && window.fakeDock.host && window.fakeDock.host.simulatorReady());
      const pending = page.evaluate((hex) => window.fakeDock.host
        .exchangeSimulator(hex, () => false, () => true)
        .then(() => "resolved", (error) => error.message), VERSION_QUERY);
      const calls = () => page.evaluate(() => window.statusCalls.map((c) => ({ ...c })));
      const armed = () => page.evaluate(() => window.armedDelays.length);
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
      // From here the clock moves only when told. The requests made so far
      // settle (they succeed: the service is up) before the status route
      // fails, so the first request made after that is the first failure.
      await waitFor(async () => (await calls()).every((c) => c.settled), "the status requests made so far");
      let seen = (await calls()).length;
      let mark = await armed();
      await page.route(workspace.origin + "/api/source-workspace/status", (route) => route.abort());
      // Each retry is timed from the moment the failed request settled,
      // which is the clock's time then: the clock is advanced only once the
      // request has failed and the page has armed the retry's timer
      // (`delay` ms, armed since `mark`).
      const settled = async (delay, mark) => {
        await waitFor(async () => (await calls()).at(-1).settled, "the status request to fail");
        await waitFor(() => page.evaluate(([d, m]) => window.armedDelays.slice(m).includes(d), [delay, mark]),
          `the page to arm its ${delay} ms retry`);
      };
      while ((await calls()).length === seen) await page.clock.runFor(10);
      await settled(750, mark);
      assert.equal(await page.locator("#state").textContent(), "连接中断，正在重连");
      assert.equal(await pending, "模拟器连接中断，正在重连。");
      assert.equal(await page.locator("#state").getAttribute("data-phase"), "packing");
      const emptied = await page.evaluate(() => window.fakeDock.calls.some((c) => c.name === "simulatorEvents" && c.args[0].length === 0));
      assert.equal(emptied, true);
      const delays = [750, 1500, 2250, 3000, 3750, 4000, 4000];
      for (const [i, delay] of delays.entries()) {
        seen = (await calls()).length;
        await page.clock.runFor(delay - 1);
        assert.equal((await calls()).length, seen, `no retry before ${delay} ms`);
        mark = await armed();
        await page.clock.runFor(1);
        await waitFor(async () => (await calls()).length === seen + 1, `the retry after ${delay} ms`);
        await settled(delays[i + 1] ?? 4000, mark);
      }
      await page.unroute(workspace.origin + "/api/source-workspace/status");
      await page.clock.runFor(4000);
      await page.clock.resume();
      await waitForText(page, "#state", "运行中");
      noPageErrors(page);
    });

    test("without the serial-screen tools the dictionary is read but no dock is offered", async (t) => {
      const page = await running(t, "wdx-preview", { withoutDock: true });
      await waitForPosted(page, "archive");
      const found = await page.evaluate(async (id) => {
        const response = await fetch("/api/source-workspace/archive", {
          method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ id }),
        });
        const dictionary = await StudioSourceImport.readWdxDictionary(await response.blob());
        return dictionary && dictionary.protocol;
      }, projects["wdx-preview"].id);
      assert.equal(found, "WDX");
      assert.equal(await page.locator("#open-wdx-dock").isHidden(), true);
      assert.equal(await page.locator("#state").textContent(), "运行中");
      noPageErrors(page);
    });
  });

  test("a page hidden into the back-forward cache releases the run and reopens the project when shown again", async (t) => {
    const page = await running(t, "counter");
    const [start] = posted(page, "start");
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pagehide", { persisted: true })));
    const [close] = await waitForPosted(page, "preview/close");
    assert.deepEqual(close.body, { id: projects.counter.id, preview: start.body.preview });
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pageshow", { persisted: true })));
    await waitForPosted(page, "open", { count: 2 });
    const starts = await waitForPosted(page, "start", { count: 2 });
    assert.notEqual(starts[1].body.preview, start.body.preview);
    await page.waitForFunction(() => document.querySelector("#state").dataset.phase === "running");
    noPageErrors(page);
  });

  test("leaving the page releases the run with a request that outlives it", async (t) => {
    const page = await running(t, "counter");
    const [start] = posted(page, "start");
    const closes = [];
    page.context().on("request", (request) => {
      if (request.url().endsWith("/preview/close")) closes.push({ body: request.postDataJSON(), keepalive: request.headers() });
    });
    await page.goto("about:blank");
    await waitFor(async () => (await workspace.call("status", { id: projects.counter.id })).body.phase !== "running",
      "the run to leave running");
    assert.equal((await workspace.call("status", { id: projects.counter.id })).body.phase, "stopped");
    if (closes.length) assert.deepEqual(closes[0].body, { id: projects.counter.id, preview: start.body.preview });
  });
});
