// The main job, scripts/run, without a display and without building (the programs of this build
// directory, a temporary run folder, a free port): once the device is online it prints how an
// assistant connects. The printed token lists the tools with the official client and the
// printed Inspector command line works; a second run reuses the token, and after it is revoked
// on the account API a third run makes a new one.
// Usage: node first_run_test.mjs /path/to/repository /path/to/build-directory
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:net';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';
import assert from 'node:assert/strict';
import { step, toolNames } from './service_harness.mjs';

const [repository, buildDir] = process.argv.slice(2);
if (!repository || !buildDir) {
  console.error('usage: node first_run_test.mjs /path/to/repository /path/to/build-directory');
  process.exit(2);
}
const require = createRequire(import.meta.url);
const runDir = mkdtempSync(join(tmpdir(), 'kavro-first-run-'));

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Starts scripts/run and resolves with what it printed once it says how to stop it.
async function startRun() {
  const port = await freePort();
  const child = spawn('bash', [join(repository, 'scripts', 'run')], {
    env: { ...process.env, KAVRO_BUILD_DIR: buildDir, KAVRO_RUN_DIR: runDir, KAVRO_RUN_PORT: String(port),
      KAVRO_RUN_DESKTOP: '0', KAVRO_RUN_BUILD: '0', KAVRO_RUN_REAL_HOME: '0' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stderr.on('data', (chunk) => { err += chunk; });
  const printed = await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('Press Ctrl-C')) resolve(out);
    });
    child.on('exit', (code) => reject(new Error(`scripts/run ended with ${code}:\n${out}\n${err}`)));
  });
  const field = (pattern) => {
    const found = printed.match(pattern);
    assert.ok(found, `${pattern} not in:\n${printed}`);
    return found[1];
  };
  return {
    child,
    printed,
    origin: `http://127.0.0.1:${port}`,
    url: field(/URL: +(\S+)/),
    token: field(/Token: +(kvr_pat_\S+)/),
    configuration: JSON.parse(field(/Client configuration:\n([\s\S]*?\n {6}\})\n/)),
    inspector: field(/\n +(npx @modelcontextprotocol\/inspector --cli .*)\n/),
  };
}

async function stopRun(run) {
  if (run.child.exitCode !== null) return;
  const ended = new Promise((resolve) => run.child.once('exit', resolve));
  run.child.kill('SIGTERM');
  await ended;
}

async function listTools(url, token) {
  const client = new Client({ name: 'kavro-first-run-test', version: '1.0.0' },
    { versionNegotiation: { mode: 'legacy' } });
  await client.connect(new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  }));
  try {
    return (await client.listTools()).tools.map((t) => t.name).sort();
  } finally {
    await client.close();
  }
}

async function accountTokens(origin) {
  const admin = readFileSync(join(runDir, 'service', 'admin-token'), 'utf8').trim();
  const response = await fetch(`${origin}/api/account/tokens`, { headers: { Authorization: `Bearer ${admin}` } });
  return { admin, tokens: (await response.json()).tokens };
}

let run;
try {
  let firstToken;
  await step('the first run prints a URL, a token, a client configuration and an Inspector line that work',
    async () => {
      run = await startRun();
      assert.equal(run.url, `${run.origin}/mcp`);
      assert.deepEqual(await listTools(run.url, run.token), toolNames);
      assert.deepEqual(run.configuration, { mcpServers: { kavro: { type: 'http', url: run.url,
        headers: { Authorization: `Bearer ${run.token}` } } } });
      const file = join(runDir, 'mcp-token');
      assert.equal(readFileSync(file, 'utf8').trim(), run.token);
      assert.equal(statSync(file).mode & 0o777, 0o600);
      // The printed line as a shell runs it, npx standing for the Inspector's launcher (v1) here
      // (run from its folder, where it looks for its package.json).
      const cli = require.resolve('@modelcontextprotocol/inspector-cli/build/cli.js');
      const { stdout } = await promisify(execFile)('bash', ['-c',
        `npx() { shift; cd "${dirname(cli)}" && exec "${process.execPath}" "${cli}" "$@"; }; ${run.inspector}`]);
      assert.deepEqual(JSON.parse(stdout).tools.map((t) => t.name).sort(), toolNames);
      const { tokens } = await accountTokens(run.origin);
      assert.deepEqual(tokens.map((t) => [t.name, t.scopes, t.revoked]),
        [[`Run folder ${runDir}`, 'files:read files:write shell', false]]);
      firstToken = run.token;
      await stopRun(run);
    });

  await step('a later run reuses the token; once it is revoked the next run makes a new one', async () => {
    run = await startRun();
    assert.equal(run.token, firstToken);
    assert.equal((await accountTokens(run.origin)).tokens.length, 1);
    const { admin, tokens } = await accountTokens(run.origin);
    const revoked = await fetch(`${run.origin}/api/account/tokens/${tokens[0].id}/revoke`, {
      method: 'POST', headers: { Authorization: `Bearer ${admin}`, 'Content-Type': 'application/json' }, body: '{}',
    });
    assert.equal(revoked.status, 200);
    await stopRun(run);

    run = await startRun();
    assert.notEqual(run.token, firstToken);
    assert.deepEqual(await listTools(run.url, run.token), toolNames);
    await stopRun(run);
  });
  console.log('all first-run tests passed');
} finally {
  if (run) await stopRun(run);
  rmSync(runDir, { recursive: true, force: true });
}
