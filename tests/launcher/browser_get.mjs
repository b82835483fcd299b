// Loads one URL in Debian's headless chromium (playwright-core from the
// node_modules given first) with a fresh profile and the caller's HOME, so
// the certificate trust it sees is that HOME's NSS database. Prints
// "OK <body>" or "ERROR <first line of the error>"; certificate errors are
// never ignored.
import { createRequire } from "node:module";

const [modules, url] = process.argv.slice(2);
const { chromium } = createRequire(modules + "/")("playwright-core");
const browser = await chromium.launch({
  executablePath: process.env.QS_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update",
    "--disable-default-apps", "--disable-sync", "--no-first-run", "--no-default-browser-check"],
});
try {
  const page = await (await browser.newContext()).newPage();
  const response = await page.goto(url);
  console.log("OK " + (await response.text()));
} catch (error) {
  console.log("ERROR " + error.message.split("\n")[0]);
} finally {
  await browser.close();
}
