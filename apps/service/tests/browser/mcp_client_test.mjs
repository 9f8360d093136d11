// The official MCP TypeScript client against the real kavro-service and a real paired
// kavro-agent in a temporary home, in both protocol eras: the stateless revision 2026-07-28
// and the handshake revision 2025-11-25.
// Usage: node mcp_client_test.mjs /path/to/kavro-service /path/to/kavro-agent
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

const [serviceBinary, agentBinary] = process.argv.slice(2);
if (!serviceBinary || !agentBinary) {
  console.error('usage: node mcp_client_test.mjs /path/to/kavro-service /path/to/kavro-agent');
  process.exit(2);
}

const folder = mkdtempSync(join(tmpdir(), 'kavro-mcp-test-'));
const database = join(folder, 'kavro.db');
const children = [];

function startService() {
  const child = spawn(serviceBinary, ['--port', '0', '--database', database, '--fs-timeout', '20'],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const origin = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (origin && out.includes('one-time address')) resolve({ child, origin: origin[1], log: () => log });
    });
    child.on('exit', (code) => reject(new Error(`kavro-service exited with ${code}: ${log}`)));
  });
}

function createToken(name, scopes) {
  return execFileSync(serviceBinary, ['token', 'create', '--name', name, '--scope', scopes, '--database', database],
    { encoding: 'utf8' }).trim();
}

// Plain HTTP, so that headers such as Origin go out exactly as given.
function rawPost(origin, headers, body) {
  return new Promise((resolve, reject) => {
    const url = new URL('/mcp', origin);
    const req = httpRequest({ host: url.hostname, port: url.port, path: url.pathname, method: 'POST', headers },
      (res) => {
        let text = '';
        res.on('data', (chunk) => { text += chunk; });
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
      });
    req.on('error', reject);
    req.end(body);
  });
}

let service;
let admin;
async function api(method, path, body) {
  const response = await fetch(service.origin + path, {
    method,
    headers: { Authorization: `Bearer ${admin}`, ...(body ? { 'Content-Type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: response.status, body: await response.json() };
}

async function pair(name) {
  const start = await fetch(service.origin + '/api/desktop/pair/start', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name, os: 'linux' }),
  }).then((r) => r.json());
  const approved = await api('POST', `/api/account/pairings/${start.userCode}/approve`, {});
  assert.equal(approved.status, 200, JSON.stringify(approved.body));
  return { id: approved.body.deviceId, credential: start.credential };
}

function startAgent(home, credential) {
  const tokenFile = join(home, '.config', 'kavro', 'device-token');
  mkdirSync(join(home, '.config', 'kavro'), { recursive: true, mode: 0o700 });
  writeFileSync(tokenFile, credential, { mode: 0o600 });
  const base = service.origin.replace('http:', 'ws:');
  const child = spawn(agentBinary, [], {
    env: { HOME: home, PATH: '/usr/bin:/bin', KAVRO_WS_URL: `${base}/agent/ws`,
      KAVRO_MCP_WS_URL: `${base}/beta/agent/ws`, KAVRO_DEVICE_TOKEN_FILE: tokenFile },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  children.push(child);
  return child;
}

// Polls the device list until the device has both channels up; the bound is only a safety net.
async function waitOnline(deviceId) {
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    const { body } = await api('GET', '/api/account/devices');
    const device = body.devices.find((d) => d.id === deviceId);
    if (device && device.accountOnline && device.mcpOnline) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`device ${deviceId} did not come online`);
}

async function connect(token, era) {
  const client = new Client({ name: 'kavro-mcp-test', version: '1.0.0' },
    { versionNegotiation: { mode: era === 'modern' ? { pin: '2026-07-28' } : 'legacy' } });
  const transport = new StreamableHTTPClientTransport(new URL('/mcp', service.origin), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  await client.connect(transport);
  return client;
}

const text = (result) => result.content.map((c) => c.text).join('');

async function step(name, body) {
  try {
    await body();
    console.log(`ok - ${name}`);
  } catch (error) {
    console.log(`not ok - ${name}`);
    throw error;
  }
}

try {
  service = await startService();
  admin = readFileSync(join(folder, 'admin-token'), 'utf8').trim();
  const home = join(folder, 'home');
  const work = join(home, 'work');
  mkdirSync(work, { recursive: true });

  const device = await pair('Test Linux');
  await pair('Offline Mac');
  startAgent(home, device.credential);
  await waitOnline(device.id);

  const fullToken = createToken('full test', 'files:read files:write shell');
  const readToken = createToken('read only', 'files:read');
  assert.match(fullToken, /^kvr_pat_[A-Za-z0-9_-]{43}$/);

  for (const era of ['modern', 'legacy']) {
    const client = await connect(fullToken, era);
    const dir = join(work, era);

    await step(`${era}: tools/list shows every tool to a token with every scope`, async () => {
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name).sort(), ['create_directory', 'delete_path', 'edit_file',
        'get_file_info', 'list_devices', 'list_directory', 'move_path', 'read_file', 'run_command',
        'search_files', 'write_file']);
      for (const tool of tools) assert.ok(tool.outputSchema, `${tool.name} has no output schema`);
      assert.equal(tools.find((t) => t.name === 'run_command').annotations.openWorldHint, true);
    });

    await step(`${era}: every tool reaches the device`, async () => {
      const call = async (name, args) => {
        const result = await client.callTool({ name, arguments: args });
        assert.ok(!result.isError, `${name}: ${JSON.stringify(result)}`);
        return result;
      };
      const devices = await call('list_devices', {});
      const listed = devices.structuredContent.devices;
      assert.deepEqual(listed.map((d) => [d.name, d.online]).sort(), [['Offline Mac', false], ['Test Linux', true]]);

      assert.deepEqual((await call('create_directory', { path: dir })).structuredContent, { created: dir });
      const file = join(dir, 'note.txt');
      assert.equal((await call('write_file', { path: file, content: 'hello kavro\n' })).structuredContent.bytesWritten, 12);
      assert.equal(text(await call('read_file', { path: `~/work/${era}/note.txt`, device: 'Test Linux' })), 'hello kavro\n');
      assert.equal((await call('edit_file', { path: file, old_text: 'kavro', new_text: 'world', device: device.id }))
        .structuredContent.replacements, 1);
      assert.equal(readFileSync(file, 'utf8'), 'hello world\n');
      const info = (await call('get_file_info', { path: file })).structuredContent;
      assert.equal(info.file, true);
      assert.equal(info.bytes, 12);
      const listing = (await call('list_directory', { path: dir })).structuredContent;
      assert.deepEqual(listing.entries.map((e) => e.name), ['note.txt']);
      assert.deepEqual((await call('search_files', { path: work, query: 'NOTE' })).structuredContent.matches, [file]);
      const moved = join(dir, 'moved.txt');
      assert.deepEqual((await call('move_path', { source: file, destination: moved })).structuredContent,
        { from: file, to: moved });
      const run = (await call('run_command', { command: 'cat moved.txt; echo err >&2', cwd: dir })).structuredContent;
      assert.deepEqual([run.exitCode, run.stdout, run.stderr], [0, 'hello world\n', 'err\n']);
      assert.equal((await call('delete_path', { path: moved })).structuredContent.deleted, moved);
    });

    await step(`${era}: the device's access policy refuses, and the refusal is a tool error`, async () => {
      const policy = join(home, '.config', 'kavro', 'access-policy.json');
      writeFileSync(policy, JSON.stringify({ mode: 'restricted', allowedPaths: [work] }), { mode: 0o600 });
      chmodSync(policy, 0o600);
      try {
        const result = await client.callTool({ name: 'write_file', arguments: { path: join(work, 'x.txt'), content: 'x' } });
        assert.equal(result.isError, true, JSON.stringify(result));
        assert.equal(text(result), 'file modifications require Full Access in local settings');
      } finally {
        rmSync(policy);
      }
    });

    await step(`${era}: bad arguments are a tool error, an unknown tool a protocol error`, async () => {
      const result = await client.callTool({ name: 'read_file', arguments: { path: 7 } });
      assert.equal(result.isError, true, JSON.stringify(result));
      assert.match(text(result), /path/);
      await assert.rejects(client.callTool({ name: 'format_disk', arguments: {} }), /format_disk/);
    });

    await step(`${era}: eight parallel calls to one device are all answered correctly`, async () => {
      const names = Array.from({ length: 8 }, (_, i) => `parallel-${i}.txt`);
      for (const [i, name] of names.entries()) writeFileSync(join(work, name), `content ${i}`);
      const results = await Promise.all(names.map((name) =>
        client.callTool({ name: 'read_file', arguments: { path: join(work, name) } })));
      results.forEach((result, i) => {
        assert.ok(!result.isError, JSON.stringify(result));
        assert.equal(text(result), `content ${i}`);
      });
    });

    await step(`${era}: an offline device is a tool error`, async () => {
      const result = await client.callTool({ name: 'read_file', arguments: { path: '~/x', device: 'Offline Mac' } });
      assert.equal(result.isError, true, JSON.stringify(result));
      assert.match(text(result), /Offline Mac .* is offline/);
    });

    await step(`${era}: a token without the scope sees fewer tools and is refused with 403`, async () => {
      const limited = await connect(readToken, era);
      const { tools } = await limited.listTools();
      assert.deepEqual(tools.map((t) => t.name).sort(),
        ['get_file_info', 'list_devices', 'list_directory', 'read_file', 'search_files']);
      await assert.rejects(limited.callTool({ name: 'run_command', arguments: { command: 'true' } }),
        (error) => /403|insufficient|scope/i.test(String(error)));
      await limited.close();
    });

    await step(`${era}: a revoked token is refused`, async () => {
      const token = createToken(`revoked ${era}`, 'files:read');
      const revocable = await connect(token, era);
      assert.equal((await revocable.listTools()).tools.length, 5);
      const { body } = await api('GET', '/api/account/tokens');
      const record = body.tokens.find((t) => t.name === `revoked ${era}`);
      assert.equal((await api('POST', `/api/account/tokens/${record.id}/revoke`, {})).status, 200);
      // A tool call, since the client may keep the tool list it was given.
      await assert.rejects(revocable.callTool({ name: 'list_devices', arguments: {} }),
        (error) => /401|nauthori/i.test(String(error)));
    });

    await client.close();
  }

  await step('no token: 401 naming the resource metadata and the scopes to ask for', async () => {
    const reply = await rawPost(service.origin, { 'Content-Type': 'application/json', 'MCP-Protocol-Version': '2026-07-28' },
      '{"jsonrpc":"2.0","id":1,"method":"server/discover","params":{}}');
    assert.equal(reply.status, 401, reply.text);
    assert.equal(reply.headers['www-authenticate'],
      `Bearer resource_metadata="${service.origin}/.well-known/oauth-protected-resource/mcp", ` +
      'scope="files:read files:write shell"');
    const metadata = await fetch(`${service.origin}/.well-known/oauth-protected-resource/mcp`).then((r) => r.json());
    assert.equal(metadata.resource, `${service.origin}/mcp`);
    await assert.rejects(connect('kvr_pat_not-a-real-token', 'modern'));
  });

  const discover = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'server/discover', params: { _meta: {
    'io.modelcontextprotocol/protocolVersion': '2026-07-28', 'io.modelcontextprotocol/clientCapabilities': {} } } });
  const headers = { 'Content-Type': 'application/json', Authorization: `Bearer ${fullToken}`,
    'MCP-Protocol-Version': '2026-07-28', 'Mcp-Method': 'server/discover' };

  await step('a foreign Origin or Host is refused with 403, our own is served', async () => {
    assert.equal((await rawPost(service.origin, { ...headers, Origin: 'https://evil.example' }, discover)).status, 403);
    assert.equal((await rawPost(service.origin, { ...headers, Host: 'evil.example:80' }, discover)).status, 403);
    assert.equal((await rawPost(service.origin, { ...headers, Origin: service.origin }, discover)).status, 200);
  });

  await step('an unsupported protocol version is 400 with the supported ones', async () => {
    const reply = await rawPost(service.origin, { ...headers, 'MCP-Protocol-Version': '1999-01-01' }, discover);
    assert.equal(reply.status, 400, reply.text);
    const body = JSON.parse(reply.text);
    assert.equal(body.error.code, -32022);
    assert.ok(body.error.data.supported.includes('2026-07-28'));
    assert.equal(body.error.data.requested, '1999-01-01');
  });

  await step('not JSON-RPC is 400, a wrong Content-Type 415, a body over 1 MiB 413', async () => {
    const notJson = await rawPost(service.origin, headers, 'hello');
    assert.equal(notJson.status, 400);
    assert.equal(JSON.parse(notJson.text).error.code, -32700);
    assert.equal((await rawPost(service.origin, { ...headers, 'Content-Type': 'text/plain' }, discover)).status, 415);
    assert.equal((await rawPost(service.origin, headers, ' '.repeat(1024 * 1024 + 1))).status, 413);
  });

  await step('sessions of the handshake revisions: issued, required, ended by DELETE', async () => {
    const legacy = { 'Content-Type': 'application/json', Authorization: `Bearer ${fullToken}` };
    const init = await rawPost(service.origin, legacy, JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } }));
    assert.equal(init.status, 200, init.text);
    assert.equal(JSON.parse(init.text).result.protocolVersion, '2025-06-18');
    const session = init.headers['mcp-session-id'];
    assert.match(session, /^[A-Za-z0-9_-]{43}$/);
    const ping = JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'ping' });
    const inSession = { ...legacy, 'Mcp-Session-Id': session, 'MCP-Protocol-Version': '2025-06-18' };
    assert.equal((await rawPost(service.origin, inSession, ping)).status, 200);
    assert.equal((await rawPost(service.origin, inSession,
      JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }))).status, 202);
    // 2025-06-18 answers bad arguments with a JSON-RPC error, not a tool error.
    const bad = await rawPost(service.origin, inSession, JSON.stringify({ jsonrpc: '2.0', id: 3, method: 'tools/call',
      params: { name: 'read_file', arguments: {} } }));
    assert.equal(JSON.parse(bad.text).error.code, -32602, bad.text);
    assert.equal((await rawPost(service.origin, legacy, ping)).status, 400);
    assert.equal((await rawPost(service.origin, { ...inSession, 'Mcp-Session-Id': 'no-such-session' }, ping)).status, 404);
    const otherToken = { ...inSession, Authorization: `Bearer ${readToken}` };
    assert.equal((await rawPost(service.origin, otherToken, ping)).status, 404, 'a session is bound to its token');
    const ended = await fetch(`${service.origin}/mcp`, { method: 'DELETE', headers: inSession });
    assert.equal(ended.status, 200);
    assert.equal((await rawPost(service.origin, inSession, ping)).status, 404);
    const get = await fetch(`${service.origin}/mcp`, { headers: { Authorization: `Bearer ${fullToken}` } });
    assert.equal(get.status, 405);
  });

  await step('the 2026-07-28 headers must match the body', async () => {
    const reply = await rawPost(service.origin, { ...headers, 'Mcp-Method': 'tools/list' }, discover);
    assert.equal(reply.status, 400);
    assert.equal(JSON.parse(reply.text).error.code, -32020);
    const unknown = await rawPost(service.origin, { ...headers, 'Mcp-Method': 'prompts/list' },
      discover.replace('server/discover', 'prompts/list'));
    assert.equal(unknown.status, 404);
    assert.equal(JSON.parse(unknown.text).error.code, -32601);
  });

  await step('calls are logged and kept as the device\'s recent activity', async () => {
    const { body } = await api('GET', `/api/account/devices/${device.id}/activity`);
    assert.ok(body.calls.length > 10, JSON.stringify(body));
    assert.ok(body.calls.every((c) => !JSON.stringify(c).includes('hello')), 'contents leaked into the activity');
    assert.match(service.log(), /tool call: token "full test", device [0-9a-f-]+, read_file /);
  });
  console.log('all MCP client tests passed');
} finally {
  for (const child of children.reverse()) child.kill('SIGINT');
  await Promise.all(children.map((child) => (child.exitCode !== null ? null
    : new Promise((resolve) => child.once('exit', resolve)))));
  rmSync(folder, { recursive: true, force: true });
}
