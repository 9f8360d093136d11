// Compares a 4 KiB read through /mcp (tools/call read_file, revision 2026-07-28) with the same
// operation through the direct route POST /api/devices/{id}/fs, against the real service and a
// real paired agent in a temporary home, all on loopback. Prints medians, the ratio, and the
// service's CPU time per call (user plus system, from /proc, Linux only).
// Usage: node mcp_bench.mjs /path/to/kavro-service /path/to/kavro-agent [ROUNDS]
//        (KAVRO_BENCH_DATABASE=postgresql://... for an empty PostgreSQL database instead)
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { Agent, request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [serviceBinary, agentBinary, roundsText = '2000'] = process.argv.slice(2);
if (!serviceBinary || !agentBinary) {
  console.error('usage: node mcp_bench.mjs /path/to/kavro-service /path/to/kavro-agent [ROUNDS]');
  process.exit(2);
}
const rounds = Number(roundsText);
const folder = mkdtempSync(join(tmpdir(), 'kavro-mcp-bench-'));
// KAVRO_BENCH_DATABASE: an empty PostgreSQL database (a libpq URI) instead of a fresh SQLite file.
const database = process.env.KAVRO_BENCH_DATABASE || join(folder, 'kavro.db');
const children = [];
const keepAlive = new Agent({ keepAlive: true, maxSockets: 1 });

function post(origin, path, headers, body) {
  return new Promise((resolve, reject) => {
    const url = new URL(path, origin);
    const req = request({ host: url.hostname, port: url.port, path: url.pathname, method: 'POST',
      agent: keepAlive, headers: { 'Content-Type': 'application/json', ...headers } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

try {
  const service = spawn(serviceBinary, ['--port', '0', '--database', database,
    '--admin-token-file', join(folder, 'admin-token')], { stdio: ['ignore', 'pipe', 'ignore'] });
  children.push(service);
  const origin = await new Promise((resolve, reject) => {
    let out = '';
    service.stdout.on('data', (c) => {
      out += c;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) resolve(m[1]);
    });
    service.on('exit', (code) => reject(new Error(`kavro-service exited with ${code}`)));
  });
  const admin = readFileSync(join(folder, 'admin-token'), 'utf8').trim();
  const start = JSON.parse((await post(origin, '/api/desktop/pair/start', {}, JSON.stringify({ name: 'Bench', os: 'linux' }))).text);
  const approve = JSON.parse((await post(origin, `/api/account/pairings/${start.userCode}/approve`,
    { Authorization: `Bearer ${admin}` }, '{}')).text);
  const home = join(folder, 'home');
  mkdirSync(join(home, '.config', 'kavro'), { recursive: true, mode: 0o700 });
  const tokenFile = join(home, '.config', 'kavro', 'device-token');
  writeFileSync(tokenFile, start.credential, { mode: 0o600 });
  const file = join(home, 'four-kib.txt');
  writeFileSync(file, 'k'.repeat(4096));
  const ws = origin.replace('http:', 'ws:');
  children.push(spawn(agentBinary, [], { stdio: 'ignore', env: { HOME: home, PATH: '/usr/bin:/bin',
    KAVRO_WS_URL: `${ws}/agent/ws`, KAVRO_MCP_WS_URL: `${ws}/beta/agent/ws`, KAVRO_DEVICE_TOKEN_FILE: tokenFile } }));
  const token = execFileSync(serviceBinary, ['token', 'create', '--name', 'bench', '--scope', 'files:read',
    '--database', database], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();

  const direct = () => post(origin, `/api/devices/${approve.deviceId}/fs`, { Authorization: `Bearer ${admin}` },
    JSON.stringify({ mode: 'read', path: file }));
  const mcpBody = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: {
    name: 'read_file', arguments: { path: file },
    _meta: { 'io.modelcontextprotocol/protocolVersion': '2026-07-28', 'io.modelcontextprotocol/clientCapabilities': {} } } });
  const mcp = () => post(origin, '/mcp', { Authorization: `Bearer ${token}`, 'MCP-Protocol-Version': '2026-07-28',
    'Mcp-Method': 'tools/call', 'Mcp-Name': 'read_file' }, mcpBody);

  // Waits (bounded) for the agent's channels, by asking until the operation succeeds.
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline && (await direct()).status !== 200) await new Promise((r) => setTimeout(r, 50));

  // The service's user plus system time in microseconds.
  const ticksPerSecond = 100;
  const serviceCpu = () => {
    try {
      const fields = readFileSync(`/proc/${service.pid}/stat`, 'utf8').split(') ')[1].split(' ');
      return ((Number(fields[11]) + Number(fields[12])) * 1e6) / ticksPerSecond;
    } catch {
      return NaN;
    }
  };
  const measure = async (run, check) => {
    const times = [];
    const cpuBefore = serviceCpu();
    for (let i = 0; i < rounds; i += 1) {
      const begin = process.hrtime.bigint();
      const reply = await run();
      times.push(Number(process.hrtime.bigint() - begin) / 1000);
      if (!check(reply)) throw new Error(`unexpected answer: ${reply.status} ${reply.text.slice(0, 200)}`);
    }
    const cpu = (serviceCpu() - cpuBefore) / rounds;
    times.sort((a, b) => a - b);
    return { p50: times[Math.floor(rounds / 2)], p90: times[Math.floor(rounds * 0.9)], cpu };
  };
  const directOk = (r) => r.status === 200 && JSON.parse(r.text).data.content.length === 4096;
  const mcpOk = (r) => r.status === 200 && JSON.parse(r.text).result.structuredContent.content.length === 4096;
  // Interleaved halves, so that drift on a shared machine hits both paths alike.
  await measure(direct, directOk);
  await measure(mcp, mcpOk);
  const a = await measure(direct, directOk);
  const b = await measure(mcp, mcpOk);
  console.log(`4 KiB read, ${rounds} rounds each, one keep-alive connection`);
  console.log(`  /api/devices/{id}/fs  p50 ${a.p50.toFixed(0)} us  p90 ${a.p90.toFixed(0)} us  service CPU ${a.cpu.toFixed(0)} us a call`);
  console.log(`  /mcp read_file        p50 ${b.p50.toFixed(0)} us  p90 ${b.p90.toFixed(0)} us  service CPU ${b.cpu.toFixed(0)} us a call`);
  console.log(`  ratio (p50)           ${(b.p50 / a.p50).toFixed(2)}`);
} finally {
  for (const child of children.reverse()) child.kill('SIGINT');
  await Promise.all(children.map((c) => (c.exitCode !== null ? null : new Promise((r) => c.once('exit', r)))));
  keepAlive.destroy();
  rmSync(folder, { recursive: true, force: true });
}
