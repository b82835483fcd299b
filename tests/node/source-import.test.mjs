// The archive readers of the served source-import.js in Chromium: the ZIP
// directory, text entries with their limits, source-project recognition and
// the serial-screen dictionary with its serial set-up.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { workspaceSuite, openWorkspace, noPageErrors, buildZip } from "./lib/workspace.mjs";

const MAIN = 'PROJECT = "p"\nVERSION = "1.0.0"\n';

function dictionary(extra = {}) {
  return JSON.stringify({ protocol: "WDX", version: 1, variables: [], pages: [{ index: 1 }], commands: [], ...extra });
}

// A project with a hand-written dictionary and the given Lua sources.
function withLua(sources, dictionaryText = dictionary()) {
  return buildZip([{ name: "main.lua", data: MAIN }, { name: "screen.wdx.json", data: dictionaryText },
    ...Object.entries(sources).map(([name, data]) => ({ name, data }))]);
}

describe("the archive readers", () => {
  const suite = workspaceSuite();
  let page;
  before(async () => {
    page = await openWorkspace(suite.browser, suite.workspace);
  });
  after(() => noPageErrors(page));

  const run = (member, zip) => page.evaluate(async ([name, base64]) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    try {
      return { value: await StudioSourceImport[name](new Blob([bytes])) };
    } catch (error) {
      return { thrown: error.message };
    }
  }, [member, zip.toString("base64")]);

  const many = (count) => Array.from({ length: count }, (_, i) => ({ name: `f${i}.txt`, data: "" }));

  test("the ZIP directory", async () => {
    const main = { name: "main.lua", data: MAIN };
    const cases = [
      ["a trailing comment", buildZip([main], { comment: "made by hand" }), true],
      ["one byte after the end record", buildZip([main], { trailing: [0] }), false],
      ["2,049 entries", buildZip([main, ...many(2048)]), false],
      ["2,048 entries", buildZip([main, ...many(2047)]), true],
      ["a directory over 4 MiB", buildZip([main], { directorySize: 4 * 1024 * 1024 + 1 }), false],
      ["a bad central signature", buildZip([main], { centralSignature: 0x02014b51 }), false],
      ["disk number 1", buildZip([main], { disk: 1 }), false],
      ["no end record at all", Buffer.from("not a zip"), false],
    ];
    for (const [name, zip, entries] of cases) {
      assert.deepEqual(await run("isSourceZip", zip), { value: entries }, name);
    }
  });

  test("source projects", async () => {
    const cases = [
      ["design.json with main.lua", [{ name: "design.json", data: "{}" }, { name: "main.lua", data: MAIN }], false],
      ["a/b/main.lua", [{ name: "a/b/main.lua", data: MAIN }], false],
      ["p/main.lua", [{ name: "p/main.lua", data: MAIN }], true],
      ["main.lua", [{ name: "main.lua", data: MAIN }], true],
      ["./main.lua with backslashes elsewhere", [{ name: ".\\main.lua", data: MAIN }], true],
    ];
    for (const [name, entries, expected] of cases) {
      assert.deepEqual(await run("isSourceZip", buildZip(entries)), { value: expected }, name);
    }
  });

  test("the dictionary choice and its entry limits", async () => {
    const own = { name: "ui/screen.wdx.json", data: dictionary({ tag: "own" }) };
    const generated = { name: "wdx/project.wdx.json", data: dictionary({ tag: "generated" }) };
    const big = dictionary({ pad: "x".repeat(524288) });
    const cases = [
      ["hand-written beside the generated one", [own, generated], "own"],
      ["the generated one alone", [generated], "generated"],
      ["two hand-written ones", [own, { name: "b.WDX.JSON", data: dictionary() }], null],
      ["another protocol", [{ name: "a.wdx.json", data: dictionary({ protocol: "XDW" }) }], null],
      ["no commands array", [{ name: "a.wdx.json", data: JSON.stringify({ protocol: "WDX", version: 1, variables: [], pages: [] }) }], null],
      ["encrypted", [{ ...own, flags: 0x0801 }], null],
      ["over 524,288 bytes", [{ name: "a.wdx.json", data: big }], null],
      ["method 12", [{ ...own, method: 12 }], null],
      ["deflated to more than its size", [{ ...own, size: own.data.length - 1 }], null],
      ["stored, with a local extra field longer than the central one", [{ ...own, method: 0, localExtra: 40 }], "own"],
      ["deflated, with a local extra field", [{ ...own, localExtra: 9 }], "own"],
    ];
    for (const [name, entries, tag] of cases) {
      const result = await run("readWdxDictionary", buildZip([{ name: "main.lua", data: MAIN }, ...entries]));
      assert.ok(!("thrown" in result), name);
      assert.equal(result.value === null ? null : result.value.tag, tag, name);
    }
  });

  test("the serial set-up read from the Lua sources", async () => {
    const serial = (uart, baudRate, dataBits, stopBits, parity) => ({ uart, baudRate, dataBits, stopBits, parity });
    const many33 = Object.fromEntries(Array.from({ length: 32 }, (_, i) => [`m${i}.lua`, "-- nothing"]));
    const cases = [
      ["one plain call", { "uart_init.lua": "uart.setup(1, 115200)" }, serial(1, 115200, 8, 1, "none")],
      ["all arguments", { "uart_init.lua": "uart.setup(1, 9600, 8, 2, uart.Even)" }, serial(1, 9600, 8, 2, "even")],
      ["two calls", { "a.lua": "uart.setup(1, 9600)", "b.lua": "uart.setup(2, 9600)" }, undefined],
      ["a call only inside a long comment", { "a.lua": "--[[ uart.setup(1, 9600) ]]\n--[==[ ]] uart.setup(2, 1) ]==]" }, undefined],
      ["a call only in a line comment", { "a.lua": "-- uart.setup(1, 9600)" }, undefined],
      ["33 Lua files", { ...many33, "a.lua": "uart.setup(1, 9600)" }, undefined],
      ["a Lua file over 128 KiB", { "a.lua": "uart.setup(1, 9600)\n" + "-".repeat(131073) }, undefined],
      ["a variable baud rate", { "a.lua": "uart.setup(1, rate)" }, undefined],
    ];
    for (const [name, sources, expected] of cases) {
      const { value } = await run("readWdxDictionary", withLua(sources));
      assert.deepEqual(value.serial, expected, name);
    }
    const given = dictionary({ serial: { baudRate: 57600 } });
    const { value } = await run("readWdxDictionary", withLua({ "a.lua": "uart.setup(1, 9600)" }, given));
    assert.deepEqual(value.serial, { baudRate: 57600 });
  });
});
