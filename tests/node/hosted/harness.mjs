// The hosted hand-off in Chromium: the real service on 127.0.0.1:19065 (the
// port source-import.js pairs with a page on 19066), the stand-in of the
// hosted Studio on 127.0.0.1:19066, and helpers to open its pages with every
// request of their browser context recorded. Both ports are fixed, so the
// tests that use them hold CTest resource locks.
import { before, after } from "node:test";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { launchChromium, newPage } from "../lib/browser.mjs";
import { freePort, waitFor } from "../lib/service.mjs";
import { startWorkspace, importFixture } from "../lib/workspace.mjs";
import { startStandIn } from "./serve.mjs";

export const SERVICE_PORT = 19065;
export const STAND_IN_PORT = 19066;
export const SERVICE = `http://127.0.0.1:${SERVICE_PORT}`;
export const STAND_IN = `http://127.0.0.1:${STAND_IN_PORT}`;

// For a describe block: {browser, workspace, standIn, projects}, filled
// before its first test; the fixtures named are imported into the service.
export function hostedSuite(fixtures = []) {
  const cleanups = [];
  const suite = { projects: {}, cleanup: (fn) => cleanups.unshift(fn) };
  before(async () => {
    suite.browser = await launchChromium(suite.cleanup);
    suite.workspace = await startWorkspace(suite.cleanup, {
      ports: { port: SERVICE_PORT, devicePort: await freePort(), tlsPort: await freePort() },
    });
    suite.standIn = await startStandIn(suite.cleanup, { port: STAND_IN_PORT, servicePort: SERVICE_PORT });
    for (const name of fixtures) suite.projects[name] = await importFixture(suite.workspace, name);
  });
  after(async () => {
    for (const fn of cleanups) await fn();
  });
  return suite;
}

// Records every request of `context` in `context.log` as {url, path, op
// (for /api/source-workspace/...), headers, body}; tabs it opens included.
export function recordRequests(context) {
  context.log = [];
  context.on("request", (request) => {
    const url = new URL(request.url());
    let body = null;
    try {
      body = JSON.parse(request.postData() || "null");
    } catch {
      body = null;
    }
    context.log.push({
      url: request.url(), origin: url.origin, path: url.pathname, query: Object.fromEntries(url.searchParams),
      op: url.pathname.startsWith("/api/source-workspace/") ? url.pathname.slice("/api/source-workspace/".length) : null,
      headers: request.headers(), body, method: request.method(),
    });
  });
}

export const serviceOps = (context, op) => context.log.filter((r) => r.origin === SERVICE && r.op === op);

// Opens `where` of the stand-in (default: the project page without its
// sync on load) in a fresh context closed when `t` ends. `init` is an init
// script for every page of the context (or [script, argument]); `clock` installs Playwright's clock
// first.
export async function openStandIn(suite, t, { where = "/?manual=1", init = null, clock = false, context: options = {} } = {}) {
  const page = await newPage(suite.browser, { viewport: { width: 1280, height: 800 }, ...options });
  const context = page.context();
  t.after(() => context.close());
  recordRequests(context);
  context.on("page", (tab) => {
    // Tabs the page opens collect their problems as newPage's pages do.
    tab.problems = [];
    tab.on("pageerror", (error) => tab.problems.push("pageerror: " + error.message));
    tab.on("console", (message) => {
      if (message.type() === "error") tab.problems.push("console: " + message.text());
    });
  });
  if (init) await context.addInitScript(...(Array.isArray(init) ? init : [init]));
  if (clock) await page.clock.install();
  await page.goto(STAND_IN + where);
  return { page, context };
}

// From here the page's time moves only when the test moves it, so a limit
// of the page (a probe's 3.5 s) cannot run out while an answer travels
// through a loaded machine (a route of the test, a service under a
// sanitizer). Needs openStandIn's `clock`.
export async function holdPageTime(page) {
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
}

// The messages the stand-in page received, optionally only of `type`.
export const received = (page, type) => page.evaluate((t) => standIn.received.filter((m) => !t || m.type === t), type);

export async function waitForReceived(page, type, { count = 1, timeout = 60000 } = {}) {
  await page.waitForFunction(([t, n]) => standIn.received.filter((m) => m.type === t).length >= n, [type, count], { timeout });
  return received(page, type);
}

// The result of the `count`-th settled control named `what`.
export async function settled(page, what, { count = 1, timeout = 60000 } = {}) {
  await page.waitForFunction(([w, n]) => standIn.settled.filter((s) => s.what === w).length >= n, [what, count], { timeout });
  return (await page.evaluate((w) => standIn.settled.filter((s) => s.what === w), what))[count - 1];
}

// Every object the pages of the context post on a MessagePort, kept in
// `window.portPosts` of each page (bytes left out).
export const spyOnPorts = () => {
  const original = MessagePort.prototype.postMessage;
  window.portPosts = [];
  MessagePort.prototype.postMessage = function (message, ...rest) {
    const copy = message && typeof message === "object" ? { ...message } : message;
    if (copy && typeof copy === "object" && "bytes" in copy) copy.bytes = copy.bytes ? copy.bytes.byteLength : null;
    window.portPosts.push(copy);
    return original.call(this, message, ...rest);
  };
};

export async function resourcesJson(workspace, id) {
  return JSON.parse(await readFile(path.join(workspace.service.state, "source-workspaces", id, "resources.json"), "utf8"));
}

export { waitFor };
