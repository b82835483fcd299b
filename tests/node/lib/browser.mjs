// Headless Chromium for the browser tests: Debian's /usr/bin/chromium
// driven by playwright-core (which never downloads a browser), and pages
// served through request routing so that no file server is needed.
import { chromium } from "playwright-core";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { sourceDir } from "./wdx-fixtures.mjs";
import { PATIENCE } from "./patience.mjs";

export const chromiumPath = process.env.QS_CHROMIUM || "/usr/bin/chromium";

const contentTypes = {
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".html": "text/html; charset=utf-8",
  ".json": "application/json",
};

// Runs `fn` when `t` ends: `t` is a test context (its `after`) or a
// function that takes the clean-up (a suite's own list).
export function onEnd(t, fn) {
  if (typeof t === "function") t(fn);
  else t.after(fn);
}

// Launches Chromium and closes it when `t` ends, however it ends.
export async function launchChromium(t) {
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update",
      "--disable-default-apps", "--disable-sync", "--no-first-run", "--no-default-browser-check"],
  });
  onEnd(t, () => browser.close());
  return browser;
}

// A fresh context and page. Uncaught page errors and console errors are
// collected in `page.problems`; `expectNoProblems(page)` fails on them.
export async function newPage(browser, options = {}) {
  const context = await browser.newContext({ acceptDownloads: true, ...options });
  context.setDefaultTimeout(PATIENCE);
  const page = await context.newPage();
  page.problems = [];
  page.on("pageerror", (error) => page.problems.push("pageerror: " + error.message));
  page.on("console", (message) => {
    if (message.type() === "error") page.problems.push("console: " + message.text());
  });
  return page;
}

export function expectNoProblems(page, assert) {
  assert.deepEqual(page.problems, [], "page errors");
}

// A file of the source tree for a routed request: /web/... from web/,
// /test/... from tests/ (fixtures and in-page helpers).
export async function sourceFile(pathname) {
  let file = null;
  if (pathname.startsWith("/web/")) file = path.join(sourceDir, "web", pathname.slice(5));
  else if (pathname.startsWith("/test/")) file = path.join(sourceDir, "tests", pathname.slice(6));
  if (!file || !path.resolve(file).startsWith(sourceDir + path.sep)) return null;
  try {
    return { body: await readFile(file), contentType: contentTypes[path.extname(file)] || "application/octet-stream" };
  } catch {
    return null;
  }
}

// A harness document: the given scripts in order (paths as above).
export function harnessDocument(scripts, { title = "harness", styles = [] } = {}) {
  const tags = [
    "<!doctype html>", '<html lang="zh-CN"><head><meta charset="utf-8">', `<title>${title}</title>`,
    ...styles.map((href) => `<link rel="stylesheet" href="${href}">`),
    "</head><body>",
    ...scripts.map((src) => `<script src="${src}"></script>`),
    "</body></html>",
  ];
  return tags.join("\n");
}

// Opens `origin` + "/" on `page` with the harness document, every /web/
// and /test/ path of that origin answered from the source tree.
export async function openStaticHarness(page, scripts, { origin = "http://studio.test", styles } = {}) {
  const html = harnessDocument(scripts, { styles });
  await page.route(origin + "/**", async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === "/") return route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: html });
    const file = await sourceFile(url.pathname);
    if (!file) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ status: 200, contentType: file.contentType, body: file.body });
  });
  await page.goto(origin + "/");
}
