// What the Node tests of the serial-screen tools share: the library loaded
// from web/js exactly as the service serves it, the reference cases of
// tests/fixtures/wdx and a seeded random source.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";

export const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const require = createRequire(import.meta.url);

export const WDX = require(path.join(sourceDir, "web/js/wdx.js"));
export const StudioWdxScreen = require(path.join(sourceDir, "web/js/wdx-screen.js"));
export const vectors = JSON.parse(readFileSync(path.join(sourceDir, "tests/fixtures/wdx/vectors.json"), "utf8"));

// Small, fast and reproducible (mulberry32).
export function seededRandom(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
