// The device-helper API from a real browser: a page served on
// http://127.0.0.1:19066 (an allowed development origin) calls the
// service's device-helper port across origins, as the hosted page does,
// with Chromium's own preflights; pages of other origins get nowhere; a
// navigation is refused; a restart voids the old token; a document of the
// service's HTTPS port reaches the API on its own origin; the serial-screen
// tool in its dialog form works a lab screen through the API. Needs root
// (the lab publishes its ports under /dev) and port 19066 (a CTest resource
// lock).
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { launchChromium, newPage, expectNoProblems } from "./lib/browser.mjs";
import { choosePort, connectPort, dockScripts, dockStyles, fixture, useHelperConnection, waitForText } from "./lib/dock.mjs";
import { startPageServer } from "./lib/page-server.mjs";
import { call, isRoot, startLab, startService, uniqueName, waitFor } from "./lib/service.mjs";
import { sourceDir } from "./lib/wdx-fixtures.mjs";
import { PATIENCE } from "./lib/patience.mjs";

const PAGE_PORT = 19066;
const PAGE = `http://127.0.0.1:${PAGE_PORT}`;
const RECONNECT = "请从 Quelor Studio 重新连接设备助手。";
const run = promisify(execFile);

// Posts one device-helper operation from the page's own origin: the status
// and JSON body, or {rejected} when the browser lets the page see nothing.
// A body {bundle: true} sends the bundle the page fetches from its own
// server, as Base64.
function api(page, base, operation, body = {}, token = "") {
  return page.evaluate(async ([base, operation, body, token]) => {
    if (body.bundle === true) {
      const bytes = new Uint8Array(await (await fetch("/bundle.zip")).arrayBuffer());
      let binary = "";
      for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      body = { ...body, bundle: btoa(binary) };
    }
    const headers = { "Content-Type": "application/json" };
    if (token) headers.Authorization = "Bearer " + token;
    try {
      const response = await fetch(base + "/api/flash/" + operation, { method: "POST", headers, body: JSON.stringify(body) });
      return { status: response.status, body: await response.json().catch(() => null) };
    } catch (error) {
      return { rejected: String(error) };
    }
  }, [base, operation, body, token]);
}

describe("the device-helper API in Chromium", { skip: isRoot ? false : "the lab publishes ports under /dev and needs root" }, () => {
  const cleanups = [];
  const cleanup = (fn) => cleanups.unshift(fn);
  let browser, lab, service, helper, portName, screenName, otherPort;
  const pages = [];

  async function open(origin) {
    const page = await newPage(browser);
    pages.push(page);
    await page.goto(origin + "/");
    return page;
  }

  async function calls() {
    const text = await readFile(path.join(lab.dir, "calls.jsonl"), "utf8").catch(() => "");
    return text.split("\n").filter(Boolean).map((line) => JSON.parse(line));
  }

  async function restarts() {
    return (await lab.ctl("board", "get")).counters?.restarts ?? 0;
  }

  before(async () => {
    browser = await launchChromium(cleanup);
    const name = uniqueName("wchusbserial");
    const screen = uniqueName("wdxhelper");
    portName = "/dev/cu." + name;
    screenName = "/dev/cu." + screen;
    lab = await startLab(cleanup, { devices: [{
      name: "board", bootDelayMs: 0,
      ports: [{ name, protocols: ["console", "storage"],
        entry: { vid: "1a86", pid: "55d3", serial_number: name.toUpperCase(), product: "USB-Enhanced-SERIAL CH343", interface: "0" } }],
    }, {
      name: "screen", bootDelayMs: 0,
      wdx: { dict: path.join(sourceDir, "tests/fixtures/wdx/demo.wdx.json"), readyDelayMs: null },
      ports: [{ name: screen, protocols: ["wdx"], entry: { vid: "1a86", pid: "55d3", serial_number: screen.toUpperCase() } }],
    }] });
    service = await startService(cleanup, { env: lab.env, args: ["--resources", path.join(lab.dir, "resources")] });
    helper = `http://127.0.0.1:${service.devicePort}`;
    const bundlePath = path.join(lab.dir, "bundle.zip");
    await run("python3", [path.join(sourceDir, "tests/fixtures/design/make_bundle.py"), bundlePath]);
    const extra = { "/bundle.zip": await readFile(bundlePath) };
    await startPageServer(cleanup, { port: PAGE_PORT, scripts: dockScripts, styles: dockStyles, extra });
    otherPort = (await startPageServer(cleanup, { extra })).port;
  });
  after(async () => {
    for (const page of pages.splice(0)) await page.close().catch(() => {});
    for (const fn of cleanups) await fn();
  });

  test("capabilities gives the page its token; ports need it and a refusal is readable", async () => {
    const page = await open(PAGE);
    const capabilities = await api(page, helper, "capabilities");
    assert.equal(capabilities.status, 200, JSON.stringify(capabilities));
    assert.match(capabilities.body.authToken, /^[0-9a-f]{64}$/);
    assert.equal(capabilities.body.service, "Quelor Studio Device Helper");
    assert.equal(capabilities.body.available, true, JSON.stringify(capabilities.body));
    const token = capabilities.body.authToken;

    const ports = await api(page, helper, "ports", {}, token);
    assert.equal(ports.status, 200);
    assert.ok(ports.body.ports.some((port) => port.port_name === portName), JSON.stringify(ports.body));
    assert.deepEqual(await api(page, helper, "ports"), { status: 401, body: { error: RECONNECT } });
    assert.deepEqual(await api(page, helper, "job", { jobId: "nope" }, token), { status: 404, body: { error: "找不到此烧录任务。" } });
    // The two refusals are all the page saw go wrong.
    assert.equal(page.problems.length, 2, page.problems.join("\n"));
  });

  test("a bundle from the page's own server is prepared and flashed to written", async () => {
    const page = await open(PAGE);
    const token = (await api(page, helper, "capabilities")).body.authToken;
    const prepared = await api(page, helper, "prepare", { bundle: true }, token);
    assert.equal(prepared.status, 200, JSON.stringify(prepared));
    assert.match(prepared.body.artifactId, /^[0-9a-f]{64}$/);
    const identity = (await api(page, helper, "ports", {}, token)).body.ports.find((p) => p.port_name === portName).identity;
    let job = await api(page, helper, "jobs", {
      artifactId: prepared.body.artifactId, requestId: crypto.randomUUID(), mode: "script", confirmedFirmware: true,
      port: portName, portIdentity: identity,
    }, token);
    assert.equal(job.status, 200, JSON.stringify(job));
    while (job.body.state === "running") {
      await new Promise((resolve) => setTimeout(resolve, 850));
      job = await api(page, helper, "job", { jobId: job.body.jobId }, token);
    }
    assert.equal(job.body.state, "written", JSON.stringify(job.body));
    expectNoProblems(page, assert);
  });

  test("pages of other origins get nothing, and build nothing", async () => {
    const before = (await calls()).length;
    for (const origin of [`http://localhost:${PAGE_PORT}`, `http://127.0.0.1:${otherPort}`]) {
      const page = await open(origin);
      for (const operation of ["capabilities", "ports", "prepare"]) {
        const reply = await api(page, helper, operation, operation === "prepare" ? { bundle: true } : {});
        assert.ok(reply.rejected, `${origin} ${operation}: ${JSON.stringify(reply)}`);
      }
    }
    assert.equal((await calls()).length, before, "no tool call from a refused origin");
  });

  test("a form posted to the API is a navigation and is refused", async () => {
    const page = await open(PAGE);
    const count = await restarts();
    const [response] = await Promise.all([
      page.waitForNavigation(),
      page.evaluate((url) => {
        const form = document.createElement("form");
        form.method = "post";
        form.action = url;
        form.enctype = "text/plain";
        const input = document.createElement("input");
        input.name = '{"port":"x","x":"';
        input.value = '"}';
        form.append(input);
        document.body.append(form);
        form.submit();
      }, `${helper}/api/flash/reboot`),
    ]);
    assert.equal(response.status(), 403);
    assert.equal(response.headers()["access-control-allow-origin"], undefined);
    assert.equal(await restarts(), count);
  });

  test("a document of the HTTPS port reaches the API on its own origin", async () => {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    context.setDefaultTimeout(PATIENCE);
    cleanup(() => context.close());
    const page = await context.newPage();
    await page.goto(`https://localhost:${service.tlsPort}/api/health`);
    const reply = await api(page, "", "capabilities");
    assert.equal(reply.status, 200, JSON.stringify(reply));
    assert.match(reply.body.authToken, /^[0-9a-f]{64}$/);
  });

  test("the serial-screen dialog finds the helper, works the lab screen with its token and closes the session", async () => {
    const page = await open(PAGE);
    const seen = [];
    page.on("request", (request) => {
      if (request.url().startsWith(helper) && request.method() === "POST") {
        seen.push([new URL(request.url()).pathname, request.headers().authorization ?? ""]);
      }
    });
    await useHelperConnection(page, [helper]);
    await page.evaluate((dictionary) => {
      window.dock = StudioWdxSerial.open(dictionary, "");
    }, await fixture("demo.wdx.json"));
    assert.equal(await page.evaluate(() => document.querySelector("dialog.studio-wdx-dialog").open), true);
    await choosePort(page, screenName);
    await connectPort(page);
    await page.waitForFunction(() => dock.connected);
    await waitForText(page, ".wdx-log", "0xA2 屏端就绪 · 固件 1.0");
    await waitForText(page, ".wdx-result", "读取结果");
    await page.fill(".wdx-value", "321");
    await page.click(".wdx-quick-send");
    await waitForText(page, ".wdx-result", "串口屏 · 通用应答 · 0x80 成功");
    assert.equal((await lab.ctl("screen", "wdx")).variables["0x0100"], "01 41");
    await page.click(".wdx-done");
    await page.waitForFunction(() => !document.querySelector("dialog"));

    // The session is closed: the workspace may open one on the screen.
    const record = (await call(service, "wdx/ports", {})).body.ports.find((p) => p.port_name === screenName);
    const reply = await waitFor(async () => {
      const r = await call(service, "wdx/connect", { port: screenName, portIdentity: record.identity, role: "mcu" });
      return r.status === 200 ? r : null;
    }, "the dialog's session to close");
    await call(service, "wdx/close", { session: reply.body.session });
    assert.equal(seen[0][0], "/api/flash/capabilities");
    assert.equal(seen[0][1], "");
    assert.ok(seen.slice(1).every(([, auth]) => /^Bearer [0-9a-f]{64}$/.test(auth)), JSON.stringify(seen));
    for (const operation of ["ports", "wdx/connect", "wdx/send", "wdx/close"]) {
      assert.ok(seen.some(([p]) => p === "/api/flash/" + operation), operation);
    }
    expectNoProblems(page, assert);
  });

  // Last: the service it leaves is a new one on the same ports.
  test("after a restart on the same ports the old token is refused and a new one works", async () => {
    const page = await open(PAGE);
    const old = (await api(page, helper, "capabilities")).body.authToken;
    const ports = { port: service.port, devicePort: service.devicePort, tlsPort: service.tlsPort };
    await service.stop();
    service = await startService(cleanup, { env: lab.env, args: ["--resources", path.join(lab.dir, "resources")], ports });
    assert.deepEqual(await api(page, helper, "ports", {}, old), { status: 401, body: { error: RECONNECT } });
    const fresh = (await api(page, helper, "capabilities")).body.authToken;
    assert.notEqual(fresh, old);
    assert.equal((await api(page, helper, "ports", {}, fresh)).status, 200);
  });
});
