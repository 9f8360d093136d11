// In a real browser: sign in through the address kavro-service prints, open the pairing page
// for a device's user code, press Approve, and see the pairing approved through the API.
// Usage: node approve_test.mjs /path/to/kavro-service
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

const serviceBinary = process.argv[2];
if (!serviceBinary) {
  console.error('usage: node approve_test.mjs /path/to/kavro-service');
  process.exit(2);
}

const folder = mkdtempSync(join(tmpdir(), 'kavro-browser-test-'));

// Starts the service on a free loopback port; resolves with its origin and sign-in address.
function startService() {
  const child = spawn(serviceBinary, [
    '--port', '0', '--database', join(folder, 'kavro.db'), '--email', 'browser@example.test',
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const origin = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      const signIn = out.match(/one-time address\): (\S+)/);
      if (origin && signIn) resolve({ child, origin: origin[1], signInUrl: signIn[1], log: () => log });
    });
    child.on('exit', (code) => reject(new Error(`kavro-service exited with ${code}: ${log}`)));
  });
}

async function post(origin, path, body) {
  const response = await fetch(origin + path, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

let service;
let context;
try {
  service = await startService();
  const { origin } = service;

  const start = await post(origin, '/api/desktop/pair/start', { name: 'Browser Test Mac', os: 'macos' });
  assert.equal(start.status, 200, JSON.stringify(start.body));
  const { pairingId, userCode, credential } = start.body;
  const before = await post(origin, '/api/desktop/pair/status', { pairingId, credential });
  assert.equal(before.body.approved, false, JSON.stringify(before.body));

  context = await chromium.launchPersistentContext(join(folder, 'chromium-profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(30000);

  // Not signed in yet: the page offers no decision.
  await page.goto(`${origin}/account/#pair=${userCode}`);
  await page.locator('#signed-out').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#pair').isVisible(), false, 'pairing shown before sign-in');

  // Sign in through the printed one-time address; it lands on the account page.
  await page.goto(service.signInUrl);
  await page.waitForURL(`${origin}/account/`);
  await page.locator('#devices').waitFor({ state: 'visible' });

  await page.goto(`${origin}/account/#pair=${userCode}`);
  await page.locator('#pair').waitFor({ state: 'visible' });
  await page.locator('#pair-code', { hasText: userCode }).waitFor();
  assert.equal(await page.locator('#pair-name').textContent(), 'Browser Test Mac');
  assert.equal(await page.locator('#pair-os').textContent(), 'macos');

  await page.locator('#approve').click();
  await page.locator('#pair-status[data-state="approved"]').waitFor();
  assert.match(await page.locator('#pair-status').textContent(), /^Approved\./);
  assert.equal(await page.locator('#approve').isDisabled(), true, 'Approve still enabled');

  const after = await post(origin, '/api/desktop/pair/status', { pairingId, credential });
  assert.equal(after.status, 200, JSON.stringify(after.body));
  assert.equal(after.body.approved, true, JSON.stringify(after.body));
  assert.equal(typeof after.body.deviceId, 'string', JSON.stringify(after.body));

  // The device list shows the new device.
  await page.goto(`${origin}/account/#devices`);
  const row = page.locator(`tr[data-device-id="${after.body.deviceId}"]`);
  await row.waitFor();
  assert.match(await row.textContent(), /Browser Test Mac/);

  const verify = await fetch(origin + '/api/desktop/pair/verify', {
    method: 'POST', headers: { Authorization: `Bearer ${credential}`, 'Content-Type': 'application/json' },
    body: '{}',
  });
  assert.equal(verify.status, 200);
  // Access tokens: made on the page, shown once, usable at /mcp, then revoked on the page.
  await page.locator('#token-name').fill('Browser token');
  await page.locator('#scope-shell').check();
  await page.locator('#token-days').fill('30');
  await page.locator('#token-create').click();
  await page.locator('#token-created').waitFor({ state: 'visible' });
  const pat = (await page.locator('#token-value').textContent()).trim();
  assert.match(pat, /^kvr_pat_[A-Za-z0-9_-]{43}$/);
  const tokenRow = page.locator('#token-rows tr', { hasText: 'Browser token' });
  await tokenRow.waitFor();
  assert.match(await tokenRow.textContent(), /files:read shell/);
  const mcpDiscover = () => fetch(origin + '/mcp', {
    method: 'POST',
    headers: { Authorization: `Bearer ${pat}`, 'Content-Type': 'application/json',
      'MCP-Protocol-Version': '2026-07-28', 'Mcp-Method': 'server/discover' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'server/discover', params: { _meta: {
      'io.modelcontextprotocol/protocolVersion': '2026-07-28', 'io.modelcontextprotocol/clientCapabilities': {} } } }),
  });
  assert.equal((await mcpDiscover()).status, 200);
  await tokenRow.locator('button.revoke-token').click();
  await tokenRow.locator('td.revoked').waitFor();
  assert.equal((await mcpDiscover()).status, 401);

  // The service's log names requests and pairing events, never a secret.
  const log = service.log();
  assert.ok(log.includes('pairing approved'), log);
  const token = new URL(service.signInUrl).searchParams.get('token');
  for (const [what, secret] of [['credential', credential], ['sign-in token', token], ['access token', pat]]) {
    assert.equal(log.includes(secret), false, `the log holds the ${what}`);
  }
  assert.equal(/kavro_session=/.test(log), false, 'the log holds a session cookie');
  console.log('browser approval: ok');
} catch (error) {
  console.error(error);
  if (service) console.error(service.log());
  process.exitCode = 1;
} finally {
  if (context) await context.close();
  if (service) service.child.kill('SIGINT');
  rmSync(folder, { recursive: true, force: true });
}
