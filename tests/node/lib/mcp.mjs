// What the MCP tests and the demo share: a project folder as inline files
// and the value of a tool result.
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");

// The text files of a project folder as {relative path: text}.
export function projectFiles(dir) {
  const files = {};
  const walk = (sub) => {
    for (const entry of readdirSync(path.join(dir, sub), { withFileTypes: true })) {
      const relative = sub ? `${sub}/${entry.name}` : entry.name;
      if (entry.isDirectory()) walk(relative);
      else files[relative] = readFileSync(path.join(dir, relative), "utf8");
    }
  };
  walk("");
  return files;
}

// The parsed text of a tool result; throws with the text of an error result.
export function resultValue(result) {
  const text = result.content[0].text;
  if (result.isError) throw new Error(text);
  return JSON.parse(text);
}

// The SDK's stdio client, for scripts outside tests/node (they do not see
// its node_modules).
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
export { Client, StdioClientTransport };

// What an AI tool does with the dock's hand-off: `wdx_read_frames` of the
// copied session from `after` 0, through `quelor-studio --mcp` against the
// service on `port`. Answers the tool's result value.
export async function wdxReadFramesThroughBridge(binary, port, session) {
  const transport = new StdioClientTransport({ command: binary, args: ["--mcp", "--port", String(port)], stderr: "inherit" });
  const client = new Client({ name: "quelor-studio-tests", version: "1.0.0" });
  await client.connect(transport);
  try {
    return resultValue(await client.callTool({ name: "wdx_read_frames", arguments: { session, after: 0 } }));
  } finally {
    await client.close();
  }
}
