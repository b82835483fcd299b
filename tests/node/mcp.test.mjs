// A real MCP client drives `quelor-studio --mcp` against the real service.
import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { projectFiles, resultValue, sourceDir } from "./lib/mcp.mjs";
import { startService } from "./lib/service.mjs";

const sanitizerMarkers = ["runtime error:", "AddressSanitizer", "LeakSanitizer"];

test("an MCP client through the bridge", async (t) => {
  const service = await startService(t);
  const transport = new StdioClientTransport({
    command: process.env.QS_BINARY, args: ["--mcp", "--port", `${service.port}`], stderr: "pipe",
  });
  let bridgeStderr = "";
  transport.stderr.on("data", (chunk) => { bridgeStderr += chunk; });
  const client = new Client({ name: "quelor-studio-tests", version: "1.0.0" });
  await client.connect(transport);  // the SDK checks the negotiated version itself
  const bridge = transport._process;  // the SDK keeps no other handle on the child
  const ended = new Promise((resolve) => bridge.once("exit", (code, signal) => resolve({ code, signal })));

  await t.test("the server introduces itself and lists the 16 tools in table order", async () => {
    assert.deepEqual(client.getServerVersion(), { name: "Quelor-Studio", version: "1.1.0" });
    const { tools } = await client.listTools();  // the SDK validates every schema
    assert.equal(tools.length, 16);
    assert.equal(tools[0].name, "list_source_projects");
    assert.equal(tools[6].name, "submit_source_draft");
    assert.deepEqual(tools[6].inputSchema.required, ["name", "summary"]);
    assert.equal(tools[15].name, "get_flash_job");
  });

  await t.test("a draft submitted with inline files comes back with its review link", async () => {
    const files = projectFiles(path.join(sourceDir, "tests/fixtures/projects/hello"));
    const draft = resultValue(await client.callTool({
      name: "submit_source_draft", arguments: { name: "hello", summary: "A greeting", files },
    }));
    assert.equal(draft.status, "pending");
    assert.equal(draft.project.name, "hello.zip");
    assert.equal(draft.reviewUrl, `http://127.0.0.1:${service.port}/web/source-workspace.html?draft=${draft.id}`);
    const read = resultValue(await client.callTool({ name: "get_source_draft", arguments: { draft_id: draft.id } }));
    assert.equal(read.revision, draft.revision);
  });

  await t.test("refusals are error results", async () => {
    const bad = await client.callTool({ name: "get_source_draft", arguments: { draft_id: "ABC" } });
    assert.deepEqual(bad, { content: [{ type: "text", text: "项目编号无效。" }], isError: true });
    const unknown = await client.callTool({ name: "no_such_tool", arguments: {} });
    assert.deepEqual(unknown, { content: [{ type: "text", text: "未知工具。" }], isError: true });
  });

  await t.test("closing the client ends the bridge with status 0", async () => {
    // Closing is the end of the bridge's input. The SDK's own close() sends
    // SIGTERM to a bridge that has not exited 2 s later, which a loaded
    // machine under the sanitizers can take, so the input is ended here and
    // the exit awaited before the client lets go of the process.
    bridge.stdin.end();
    assert.deepEqual(await ended, { code: 0, signal: null });
    await client.close();
    const report = sanitizerMarkers.find((marker) => bridgeStderr.includes(marker));
    assert.equal(report, undefined, bridgeStderr);
  });
});
