// Walks through the MCP bridge against a running service (scripts/run):
// an AI tool's view of it, step by step. Run `npm ci --prefix tests/node`
// once, then `scripts/node tests/node/mcp_demo.mjs`. QS_BINARY names another
// executable, QS_PORT another service port.
import http from 'node:http';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { projectFiles, resultValue, sourceDir as ROOT } from './lib/mcp.mjs';

const BINARY = process.env.QS_BINARY ?? path.join(ROOT, 'build/release/src/main/quelor-studio');
const PORT = Number(process.env.QS_PORT ?? 18765);
const FOLDER = 'tests/fixtures/projects/hello';

// A POST from the service's own origin, as the local workspace page sends it.
function post(operation, body) {
  const data = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const request = http.request({
      host: '127.0.0.1', port: PORT, method: 'POST', path: `/api/source-workspace/${operation}`,
      headers: { Origin: `http://127.0.0.1:${PORT}`, 'Content-Type': 'application/json' },
    }, (reply) => {
      let text = '';
      reply.setEncoding('utf8');
      reply.on('data', (chunk) => { text += chunk; });
      reply.on('end', () => (reply.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(text))));
    });
    request.on('error', reject);
    request.end(data);
  });
}

async function call(client, name, args) {
  return resultValue(await client.callTool({ name, arguments: args }));
}

const transport = new StdioClientTransport({ command: BINARY, args: ['--mcp', '--port', `${PORT}`] });
let negotiated = null;
transport.setProtocolVersion = (version) => { negotiated = version; };
const client = new Client({ name: 'quelor-studio-demo', version: '1.0.0' });
await client.connect(transport);
const bridge = transport._process;
const ended = new Promise((resolve) => bridge.once('exit', (code, signal) => resolve({ code, signal })));

const { tools } = await client.listTools();
console.log(`1. connected: protocol ${negotiated}, ${tools.length} tools`);

const draft = await call(client, 'submit_source_draft', {
  name: 'hello', summary: 'A greeting from the demo', files: projectFiles(path.join(ROOT, FOLDER)),
});
console.log(`2. draft ${draft.id} from ${FOLDER}: ${draft.status}; review it at ${draft.reviewUrl}`);

const resolved = await post('draft/resolve', { id: draft.id, status: 'applied', revision: draft.revision });
console.log(`3. applied through draft/resolve (id ${resolved.id}, revision ${resolved.revision.slice(0, 12)}…)`);

const read = await call(client, 'get_source_draft', { draft_id: draft.id });
console.log(`4. get_source_draft: ${read.status}`);

const projects = await call(client, 'list_source_projects', {});
const project = projects.find((p) => p.id === draft.project.id);
console.log(`5. list_source_projects: ${project ? `${project.name} (${project.id}) is stored` : 'not found'}`);

try {
  const run = await call(client, 'run_source_project', { project_id: draft.project.id, wait_ms: 2000 });
  console.log(`6. run_source_project: phase ${run.phase}, logs:`);
  for (const line of run.logs) console.log(`     ${line}`);
} catch (error) {
  console.log(`6. run_source_project: ${error.message}`);
}

try {
  const ports = await call(client, 'list_flash_ports', {});
  console.log(`7. list_flash_ports: ${ports.ports.map((p) => p.port_name).join(', ') || 'none'}`);
} catch (error) {
  console.log(`7. list_flash_ports: ${error.message}`);
}

await client.close();
const end = await ended;
console.log(`8. client closed; the bridge ended with status ${end.code}`);
