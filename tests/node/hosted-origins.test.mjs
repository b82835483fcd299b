// One list of trusted browser origins in two languages: the hosted Studio
// origin and the local development origins as the service's constants
// header, source-import.js and the workspace page's script spell them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { sourceDir } from "./lib/wdx-fixtures.mjs";

const read = (file) => readFile(path.join(sourceDir, file), "utf8");
const strings = (text) => [...text.matchAll(/"([^"]*)"/g)].map((m) => m[1]);

async function fromHeader() {
  const text = await read("src/common/constants.h");
  const hosted = /kHostedOrigin\s*=\s*"([^"]+)"/.exec(text);
  const fixed = /kFixedOrigins\s*=\s*\{([^}]*)\}/.exec(text);
  assert.ok(hosted && fixed, "the header names kHostedOrigin and kFixedOrigins");
  assert.match(fixed[1], /^\s*kHostedOrigin,/, "the fixed origins begin with the hosted origin");
  return { hosted: hosted[1], development: strings(fixed[1]) };
}

async function fromScript(file) {
  const text = await read(file);
  const hosted = /const HOSTED_ORIGIN = "([^"]+)";/.exec(text);
  const development = /const DEVELOPMENT_ORIGINS = \[([^\]]*)\];/.exec(text);
  assert.ok(hosted && development, file + " names HOSTED_ORIGIN and DEVELOPMENT_ORIGINS");
  return { hosted: hosted[1], development: strings(development[1]) };
}

test("the header, source-import.js and source-workspace.js trust the same origins", async () => {
  const header = await fromHeader();
  assert.match(header.hosted, /^https:\/\/[^/]+$/, "an https origin without a trailing slash");
  assert.deepEqual(header.development, ["http://127.0.0.1:18766", "http://localhost:18766", "http://127.0.0.1:19066"]);
  for (const file of ["web/js/source-import.js", "web/js/source-workspace.js"]) {
    assert.deepEqual(await fromScript(file), header, file);
  }
});
