// The measurement behind bench/page_download.sh (run from tests/node, where
// playwright-core is installed).
import { launchChromium } from "../tests/node/lib/browser.mjs";
import { openWorkspace, posted } from "../tests/node/lib/workspace.mjs";
import { startDeviceWorkspace, importZip, demoZip } from "../tests/node/lib/devices.mjs";
import { uniqueName, waitFor } from "../tests/node/lib/service.mjs";

const rounds = Number(process.argv[2] || 5);
const SD_BYTES = 4 * 1024 * 1024;
const POLL_MS = 50;
const cleanups = [];
const onEnd = (fn) => cleanups.unshift(fn);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

try {
  if (process.geteuid() !== 0) throw new Error("the lab publishes ports under /dev: run as root");
  const name = uniqueName("wchusbserialbench");
  const devices = await startDeviceWorkspace(onEnd, { devices: [{ name: "bench", bootDelayMs: 0,
    ports: [{ name, protocols: ["console", "storage"],
      entry: { vid: "1a86", pid: "55d3", serial_number: name.toUpperCase(), product: "USB-Enhanced-SERIAL CH343", interface: "0" } }] }] });
  const project = await importZip(devices.service, await demoZip(SD_BYTES), "demo.zip", "vyx6207");
  const browser = await launchChromium(onEnd);
  const noSession = () => waitFor(async () => !(await devices.call("flash/ports")).body.activeLogPort, "no log session", { timeoutMs: 60000 });

  // One download from the page: milliseconds from the click to the notice,
  // and the flash/start body the page sent.
  async function pageRound() {
    const page = await openWorkspace(browser, devices.service, { path: "/web/source-workspace.html?project=" + project.id });
    try {
      await page.locator("#download:not([disabled])").waitFor();
      await page.click("#download");
      await page.waitForFunction(() => document.querySelector("#flash-firmware").textContent.startsWith("自动推荐 · "), null, { timeout: 60000 });
      await page.check('#flash-storage-targets input[value="/sd/"]');
      await page.check('#flash-storage-targets input[value="/little_flash/"]');
      await page.locator("#start-flash:not([disabled])").waitFor();
      await page.evaluate(() => {
        window.benchDone = new Promise((resolve) => {
          const summary = document.querySelector("#flash-summary");
          new MutationObserver(() => {
            if (summary.classList.contains("is-notice")) resolve(performance.now());
          }).observe(summary, { attributes: true, childList: true, characterData: true, subtree: true });
        });
        document.querySelector("#start-flash").addEventListener("click", () => (window.benchClick = performance.now()), { capture: true, once: true });
      });
      await page.click("#start-flash");
      const done = await page.evaluate(() => window.benchDone);
      const clicked = await page.evaluate(() => window.benchClick);
      const text = await page.locator("#flash-summary").textContent();
      if (text !== "下载完成") throw new Error("the page ended with: " + text);
      return { ms: done - clicked, request: posted(page, "flash/start")[0].body };
    } finally {
      await page.context().close();
      await noSession();
    }
  }

  // The same request through the API, polled every 50 ms.
  async function apiRound(request) {
    const began = performance.now();
    let job = (await devices.call("flash/start", { ...request, requestId: crypto.randomUUID() })).body;
    while (job.state === "running") {
      await sleep(POLL_MS);
      job = (await devices.call("flash/job", { jobId: job.jobId })).body;
    }
    if (job.state !== "written") throw new Error("the API job ended " + job.state + ": " + job.error);
    return performance.now() - began;
  }

  const pages = [];
  const apis = [];
  for (let round = 1; round <= rounds; round++) {
    const { ms, request } = await pageRound();
    pages.push(ms);
    apis.push(await apiRound(request));
    console.log(`round ${round}: page ${(ms / 1000).toFixed(2)} s, API ${(apis.at(-1) / 1000).toFixed(2)} s`);
  }
  const page = median(pages);
  const api = median(apis);
  console.log(`median: page ${(page / 1000).toFixed(2)} s; API ${(api / 1000).toFixed(2)} s; ratio ${(page / api).toFixed(3)};` +
    ` difference ${Math.round(page - api)} ms (aim: within one 850 ms poll plus the dialog's own requests)`);
} finally {
  for (const fn of cleanups) await fn().catch(() => {});
}
