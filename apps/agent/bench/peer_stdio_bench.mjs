// The same requests as agent_gateway_bench, sent to a peer MCP file server that runs locally
// over stdio (the reference filesystem server from npm), one at a time: what a user who runs a
// file server on their own computer waits for each. Prints the median of each kind in
// microseconds, median of three repetitions, in the benchmark's names.
// Usage: node peer_stdio_bench.mjs /path/to/server-filesystem/dist/index.js [ROUNDS]
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const [serverScript, roundsText = '500'] = process.argv.slice(2);
if (!serverScript) {
  console.error('usage: node peer_stdio_bench.mjs /path/to/server-filesystem/dist/index.js [ROUNDS]');
  process.exit(2);
}
const rounds = Number(roundsText);
const home = realpathSync(mkdtempSync(join(tmpdir(), 'kavro-peer-bench-')));
writeFileSync(join(home, 'four.txt'), 'a'.repeat(4096));
writeFileSync(join(home, 'sixtyfour.txt'), 'b'.repeat(65536));
mkdirSync(join(home, 'two-hundred'));
for (let i = 0; i < 200; i += 1) writeFileSync(join(home, 'two-hundred', `entry-${1000 + i}.txt`), 'c');

const server = spawn(process.execPath, [serverScript, home], { stdio: ['pipe', 'pipe', 'ignore'] });
const lines = createInterface({ input: server.stdout });
const waiting = new Map();
lines.on('line', (line) => {
  const message = JSON.parse(line);
  const resolve = waiting.get(message.id);
  if (resolve) {
    waiting.delete(message.id);
    resolve(message);
  }
});
let nextId = 1;
const call = (method, params) => new Promise((resolve) => {
  const id = nextId;
  nextId += 1;
  waiting.set(id, resolve);
  server.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
});
const tool = (name, args) => call('tools/call', { name, arguments: args });

try {
  await call('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } });
  server.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' })}\n`);
  const kinds = [
    ['Empty (ping)', () => call('ping', {})],
    ['Read4KiB', () => tool('read_text_file', { path: join(home, 'four.txt') })],
    ['Read64KiB', () => tool('read_text_file', { path: join(home, 'sixtyfour.txt') })],
    ['Stat', () => tool('get_file_info', { path: join(home, 'four.txt') })],
    ['List200', () => tool('list_directory_with_sizes', { path: join(home, 'two-hundred') })],
    ['Write4KiB (no sync)', () => tool('write_file', { path: join(home, 'peer-written.txt'), content: 'w'.repeat(4096) })],
  ];
  for (const [name, run] of kinds) {
    const first = await run();
    if (first.error || first.result?.isError) throw new Error(`${name}: ${JSON.stringify(first).slice(0, 300)}`);
    const medians = [];
    for (let repetition = 0; repetition < 3; repetition += 1) {
      const times = [];
      for (let i = 0; i < rounds; i += 1) {
        const begin = process.hrtime.bigint();
        await run();
        times.push(Number(process.hrtime.bigint() - begin) / 1000);
      }
      times.sort((a, b) => a - b);
      medians.push(times[Math.floor(rounds / 2)]);
    }
    medians.sort((a, b) => a - b);
    console.log(`BM_Peer${name.padEnd(22)} ${medians[1].toFixed(0).padStart(7)} us  (repetitions ${medians.map((m) => m.toFixed(0)).join(' / ')})`);
  }
} finally {
  server.kill('SIGTERM');
  rmSync(home, { recursive: true, force: true });
}
