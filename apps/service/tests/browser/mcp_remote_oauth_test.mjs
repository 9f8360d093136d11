// mcp-remote, the stdio bridge desktop hosts start for remote servers, runs its own OAuth flow
// against the real kavro-service, given only the /mcp address, on both loopback names. It
// opens "the browser" through the `open` package, whose xdg-open runs $BROWSER on a machine
// without a desktop: here a stand-in that hands the address to this test, which signs in and
// approves the consent in chromium. Then the bridge lists the tools and reads a file.
// Usage: node mcp_remote_oauth_test.mjs /path/to/kavro-service /path/to/kavro-agent
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { Harness, step, toolNames } from './service_harness.mjs';

const [serviceBinary, agentBinary] = process.argv.slice(2);
if (!serviceBinary || !agentBinary) {
  console.error('usage: node mcp_remote_oauth_test.mjs /path/to/kavro-service /path/to/kavro-agent');
  process.exit(2);
}

const require = createRequire(import.meta.url);
const text = (result) => result.content.map((c) => c.text).join('');

// Receives the addresses the stand-in browser was asked to open, one waiter per address.
function openedAddresses() {
  const waiters = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      res.end();
      const waiter = waiters.shift();
      if (waiter) waiter(body);
    });
  });
  return {
    server,
    listen: () => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port))),
    next: () => new Promise((resolve) => waiters.push(resolve)),
  };
}

const harness = new Harness(serviceBinary, agentBinary);
const opened = openedAddresses();
let context;
try {
  await harness.startService();
  const device = await harness.startDevice();
  const port = new URL(harness.origin).port;
  mkdirSync(join(device.home, 'work'), { recursive: true });
  writeFileSync(join(device.home, 'work', 'note.txt'), 'hello kavro\n');

  // The stand-in browser: posts the address it is given to this test and ends at once.
  const inbox = `http://127.0.0.1:${await opened.listen()}/opened`;
  const browser = join(harness.folder, 'stand-in-browser');
  writeFileSync(browser, `#!/bin/sh\nexec "${process.execPath}" -e 'fetch(process.argv[1], { method: "POST", body: `
    + `process.argv[2] }).then((r) => process.exit(r.ok ? 0 : 1), () => process.exit(1))' "${inbox}" "$1"\n`,
  { mode: 0o755 });

  context = await chromium.launchPersistentContext(join(harness.folder, 'chromium-profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking',
      '--disable-dev-shm-usage'],
  });
  const page = await context.newPage();

  // Signs in through `kavro-service signin-link` the first time, then allows the app. Resolves
  // once the browser has reached the bridge's own callback page.
  async function approve(authorizationUrl) {
    await page.goto(authorizationUrl);
    await page.waitForSelector('#consent, #consent-signed-out, #consent-error');
    if (await page.locator('#consent-signed-out').count()) {
      const link = execFileSync(serviceBinary, ['signin-link', '--port', port, '--database', harness.database],
        { encoding: 'utf8' }).trim();
      await page.goto(link);
      await page.waitForSelector('#consent');
    }
    assert.equal(await page.locator('#consent-error').count(), 0, await page.content());
    const callback = page.waitForURL((url) => url.pathname === '/oauth/callback');
    await page.click('#consent-allow');
    await callback;
  }

  const { Client } = await import('sdk-1-32/client/index.js');
  const { StdioClientTransport } = await import('sdk-1-32/client/stdio.js');
  for (const host of ['127.0.0.1', 'localhost']) {
    await step(`mcp-remote signs in through the browser on http://${host}:PORT/mcp, lists the tools, reads a file`,
      async () => {
        const url = `http://${host}:${port}/mcp`;
        // A fresh credential store per name: nothing is carried over from the other flow.
        const configDir = join(harness.folder, `mcp-remote-${host}`);
        mkdirSync(configDir, { recursive: true });
        const transport = new StdioClientTransport({
          command: process.execPath,
          // As a desktop host starts it: the address alone.
          args: [require.resolve('mcp-remote/dist/proxy.js'), url],
          // No desktop: the `open` package's xdg-open falls back to $BROWSER.
          env: { PATH: process.env.PATH, HOME: configDir, MCP_REMOTE_CONFIG_DIR: configDir, BROWSER: browser },
          stderr: 'pipe',
        });
        let bridgeLog = '';
        transport.stderr?.on('data', (chunk) => { bridgeLog += chunk; });
        const client = new Client({ name: `kavro-test-mcp-remote-${host}`, version: '1.0.0' });
        const address = opened.next();
        const connected = client.connect(transport);
        try {
          // The bridge asks for the browser, or ends (then connect() fails and says why).
          const authorizationUrl = new URL(await Promise.race([address,
            connected.then(() => { throw new Error('the bridge connected without signing in'); })]));
          assert.equal(authorizationUrl.origin, `http://${host}:${port}`, bridgeLog);
          assert.equal(authorizationUrl.searchParams.get('resource'), url, bridgeLog);
          await approve(authorizationUrl.toString());
          await connected;
          const { tools } = await client.listTools();
          assert.deepEqual(tools.map((t) => t.name).sort(), toolNames, bridgeLog);
          const read = await client.callTool({ name: 'read_file', arguments: { path: '~/work/note.txt' } });
          assert.equal(text(read), 'hello kavro\n', `${JSON.stringify(read)}\n${bridgeLog}`);
        } catch (error) {
          console.error(bridgeLog);
          throw error;
        } finally {
          await client.close();
        }
      });
  }
  console.log('mcp-remote OAuth test passed');
} finally {
  if (context) await context.close();
  opened.server.close();
  await harness.stopAll();
}
