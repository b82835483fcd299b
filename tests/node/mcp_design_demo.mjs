// Designer flashing as an AI tool sees it, against a running service and
// lab (scripts/run): prepare_design_flash with a bundle on disk, then
// start_project_flash with the artifact, followed by get_flash_job until
// the job ends. Run `npm ci --prefix tests/node` once, then
// `scripts/node tests/node/mcp_design_demo.mjs [bundle.zip]` (without a bundle the
// bundle maker's demo design is written to a temporary file). QS_BINARY
// names another executable, QS_PORT another service port, QS_FLASH_PORT a
// serial port (else the service's recommended one).
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { resultValue, sourceDir as ROOT } from './lib/mcp.mjs';

const BINARY = process.env.QS_BINARY ?? path.join(ROOT, 'build/release/src/main/quelor-studio');
const PORT = Number(process.env.QS_PORT ?? 18765);

let bundle = process.argv[2];
let scratch = null;
if (!bundle) {
  scratch = mkdtempSync(path.join(tmpdir(), 'qs-design-demo-'));
  bundle = path.join(scratch, 'design.zip');
  execFileSync('python3', [path.join(ROOT, 'tests/fixtures/design/make_bundle.py'), bundle]);
}

async function call(client, name, args, timeout) {
  return resultValue(await client.callTool({ name, arguments: args }, undefined, timeout ? { timeout } : undefined));
}

const client = new Client({ name: 'quelor-studio-demo', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command: BINARY, args: ['--mcp', '--port', `${PORT}`] }));
try {
  // The image build may take up to the tool's 90 s.
  const artifact = await call(client, 'prepare_design_flash', { archive_path: path.resolve(bundle) }, 120000);
  console.log(`1. prepare_design_flash: artifactId ${artifact.artifactId}, ${artifact.fileCount} files, ` +
              `script.bin ${artifact.scriptBytes} bytes`);
  const start = { request_id: randomUUID(), artifact_id: artifact.artifactId };
  if (process.env.QS_FLASH_PORT) start.port = process.env.QS_FLASH_PORT;
  let job = await call(client, 'start_project_flash', start);
  console.log(`2. start_project_flash: job ${job.jobId} on ${job.port}, mode ${job.mode}`);
  let stage = '';
  while (job.state === 'running') {
    await new Promise((resolve) => setTimeout(resolve, 500));
    job = await call(client, 'get_flash_job', { job_id: job.jobId });
    if (job.stage !== stage) console.log(`   ${job.progress}% ${(stage = job.stage)}`);
  }
  console.log(`3. get_flash_job: ${job.state}${job.error ? ' · ' + job.error : ''}`);
  process.exitCode = job.state === 'written' ? 0 : 1;
} finally {
  await client.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
}
