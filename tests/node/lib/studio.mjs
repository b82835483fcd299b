// One service and one device lab for a browser test file, and pages that
// are same-origin with that service: a harness document answered by
// routing at an unused path of the service's own origin, while the page's
// scripts, styles and every API request go to the real service (so its
// content types, Origin and fetch-metadata checks all apply).
import path from "node:path";
import { newPage, harnessDocument, sourceFile } from "./browser.mjs";
import { startLab, startService, uniqueName, call } from "./service.mjs";
import { sourceDir } from "./wdx-fixtures.mjs";

export const harnessPath = "/__test_harness__/";

// A lab with one WDX screen holding `dictFile` (a path under
// tests/fixtures/wdx), and the service that reaches it.
export async function startStudio(t, { dictFile = "demo.wdx.json", wdx = {} } = {}) {
  const port = uniqueName("wdxnode");
  const lab = await startLab(t, { devices: [{
    name: "screen", bootDelayMs: 0,
    wdx: { dict: path.join(sourceDir, "tests/fixtures/wdx", dictFile), readyDelayMs: null, ...wdx },
    ports: [{ name: port, protocols: ["wdx"], entry: { vid: "1a86", pid: "55d3", serial_number: port.toUpperCase() } }],
  }] });
  const service = await startService(t, { env: lab.env });
  return {
    lab, service, device: "/dev/cu." + port,
    screen: (members = {}) => lab.ctl("screen", "wdx", members),
    call: (operation, body) => call(service, operation, body),
  };
}

// A page on the service's origin showing the harness document with
// `scripts` (service assets under /web/, test helpers under /test/).
export async function studioPage(browser, studio, scripts, { styles = [], context = {} } = {}) {
  const page = await newPage(browser, context);
  const origin = studio.service.origin;
  const html = harnessDocument(scripts, { styles });
  await page.route(`${origin}${harnessPath}`, (route) =>
    route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: html }));
  await page.route(`${origin}/test/**`, async (route) => {
    const file = await sourceFile(new URL(route.request().url()).pathname);
    return file ? route.fulfill({ status: 200, contentType: file.contentType, body: file.body }) : route.fulfill({ status: 404 });
  });
  await page.goto(origin + harnessPath);
  return page;
}
