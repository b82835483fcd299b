// The layout check of the page screenshots: the picture is saved under the
// build directory for a person to look at (nothing compares pixels), and
// the boxes of the listed elements must be visible, inside the viewport and
// apart, the page must not scroll sideways and no listed text may be cut.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";

export const shotsDir = path.join(process.env.QS_BUILD_DIR || "/tmp", "page-screenshots");

// Saves `file` under shotsDir and fails with every problem found among
// `selectors` (each must match one visible element). `apart` (default
// true) checks the listed boxes for overlap; `fullPage` as for a
// screenshot (a modal dialog is shot as the viewport shows it).
export async function checkLayout(page, selectors, file, { fullPage = true, apart = true } = {}) {
  await mkdir(shotsDir, { recursive: true });
  await page.screenshot({ path: path.join(shotsDir, file), fullPage });
  const problems = await page.evaluate(([list, checkApart]) => {
    const found = [];
    const boxes = [];
    const root = document.scrollingElement;
    if (root.scrollWidth > root.clientWidth) found.push(`page scrolls sideways (${root.scrollWidth} > ${root.clientWidth})`);
    for (const selector of list) {
      const element = document.querySelector(selector);
      if (!element) {
        found.push(selector + " missing");
        continue;
      }
      const box = element.getBoundingClientRect();
      const style = getComputedStyle(element);
      if (box.width === 0 || box.height === 0 || style.visibility === "hidden") found.push(selector + " not visible");
      if (box.left < 0 || box.right > innerWidth + 0.5) found.push(`${selector} outside the viewport (${box.left}..${box.right})`);
      if (element.scrollWidth > element.clientWidth + 1 && style.overflowX !== "auto" && style.overflowX !== "scroll") {
        found.push(`${selector} text cut (${element.scrollWidth} > ${element.clientWidth})`);
      }
      boxes.push([selector, box]);
    }
    if (checkApart) {
      for (let i = 0; i < boxes.length; i++) {
        for (let j = i + 1; j < boxes.length; j++) {
          const [a, p] = boxes[i];
          const [b, q] = boxes[j];
          const overlap = Math.min(p.right, q.right) - Math.max(p.left, q.left) > 0.5 &&
            Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top) > 0.5;
          if (overlap) found.push(`${a} overlaps ${b}`);
        }
      }
    }
    return found;
  }, [selectors, apart]);
  assert.deepEqual(problems, [], file);
}
