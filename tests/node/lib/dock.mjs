// Shared by the dock's browser tests: the scripts in the workspace page's
// order, and small readers of the dock's page state.
import { readFile } from "node:fs/promises";
import path from "node:path";
import { sourceDir, WDX } from "./wdx-fixtures.mjs";
import { PATIENCE } from "./patience.mjs";
import { waitFor } from "./service.mjs";

export const dockScripts = ["/web/js/wdx.js", "/web/js/wdx-screen.js", "/web/js/wdx-tests.js", "/web/js/log-controls.js",
  "/web/js/wdx-serial.js"];
export const dockStyles = ["/web/css/wdx-serial.css"];

export async function fixture(name) {
  return JSON.parse(await readFile(path.join(sourceDir, "tests/fixtures/wdx", name), "utf8"));
}

export const frameHex = (command, payload = []) => WDX.hex(WDX.frame(command, payload));
export const statusText = (page) => page.textContent(".wdx-status");
export const logText = (page) => page.textContent(".wdx-log");
export const resultText = (page) => page.evaluate(() => document.querySelector(".wdx-result")?.textContent ?? "");

// Waits until the status line, result line or log holds `text`.
export async function waitForText(page, selector, text, timeout = PATIENCE) {
  await page.waitForFunction(([s, t]) => (document.querySelector(s)?.textContent ?? "").includes(t), [selector, text], { timeout });
}

// Selects the port whose label starts with `name` once it is listed (other
// labs' ports may be listed too). The tool's requests give up after 5 s: on
// a loaded machine a listing can run past that and leave its error in the
// status line, and the user's answer is "刷新串口".
export async function choosePort(page, name) {
  let status = "";
  const value = await waitFor(async () => {
    const seen = await page.evaluate((name) => {
      const option = [...document.querySelectorAll(".wdx-port option")].find((o) => o.textContent.startsWith(name + " · "));
      const refresh = document.querySelector(".wdx-refresh");
      return { value: option ? option.value : null, status: document.querySelector(".wdx-status").textContent,
        canRefresh: Boolean(refresh) && !refresh.disabled && !refresh.hidden };
    }, name);
    status = seen.status;
    if (seen.value === null && seen.status && seen.canRefresh) await page.click(".wdx-refresh");
    return seen.value;
  }, `port ${name} in the list`, { everyMs: 50 }).catch((error) => {
    throw new Error(`${error.message}; status: ${status}`);
  });
  await page.selectOption(".wdx-port", value);
}

// Clicks "连接串口" and waits until the dock holds its session. A connect
// checks the port against a fresh listing by the tool, which on a loaded
// machine can run past the page's 5 s request limit: the dock then shows
// the error and offers the button again, and the user clicks it again.
export async function connectPort(page) {
  let status = "";
  await page.click(".wdx-connect");
  await waitFor(async () => {
    const seen = await page.evaluate(() => {
      const button = document.querySelector(".wdx-connect");
      return { text: button.textContent, enabled: !button.disabled, status: document.querySelector(".wdx-status").textContent };
    });
    status = seen.status;
    if (seen.text === "断开串口") return true;
    if (seen.enabled && seen.status) await page.click(".wdx-connect");
    return false;
  }, "the dock's session", { everyMs: 50 }).catch((error) => {
    throw new Error(`${error.message}; status: ${status}`);
  });
}

// The rows of the dock's (hidden) test panel.
export const testRows = (page) => page.evaluate(() => [...document.querySelectorAll(".wdx-test-row")].map((li) => ({
  name: li.querySelector(".wdx-test-name").textContent,
  state: li.querySelector(".wdx-test-state").textContent,
  message: li.querySelector(".wdx-test-details").textContent,
})));

// Clicks `selector` and returns the download's name and text.
export async function download(page, selector) {
  const [file] = await Promise.all([page.waitForEvent("download"), page.click(selector)]);
  return { name: file.suggestedFilename(), text: await readFile(await file.path(), "utf8") };
}

// Gives the dialog form its way to the device helper, as the hosted page
// does: window.StudioHelperConnection probing `origins` in order.
export function useHelperConnection(page, origins, { safari = false, safariHint = "" } = {}) {
  return page.evaluate(([origins, safari, safariHint]) => {
    window.StudioHelperConnection = {
      deviceOrigins: origins, safari, safariHint,
      async connect(list, probe) {
        for (const origin of list) {
          try {
            return await probe(origin);
          } catch {
            // the next origin
          }
        }
        throw new Error("no helper");
      },
    };
  }, [origins, safari, safariHint]);
}
