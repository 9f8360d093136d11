// A browser-based MCP client in chromium: a page on an origin given with --allowed-origin opens
// a session on /mcp and lists the tools (CORS preflight, the session id read from the answer)
// and can read a refusal sent before the body; the same page on another origin is refused.
// Both pages come from loopback servers here.
// Usage: node mcp_cors_test.mjs /path/to/kavro-service
import { chromium } from 'playwright-core';
import { createServer } from 'node:http';
import assert from 'node:assert/strict';
import { Harness, step, toolNames } from './service_harness.mjs';

const serviceBinary = process.argv[2];
if (!serviceBinary) {
  console.error('usage: node mcp_cors_test.mjs /path/to/kavro-service');
  process.exit(2);
}

// A page that does nothing by itself; the test runs the client in it.
async function pageServer() {
  const server = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end('<!doctype html><title>MCP page</title><p>An MCP client page.</p>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

// Runs in the page: initialize, initialized, tools/list, as a browser-based MCP client does.
async function listToolsInPage({ url, token }) {
  const post = (body, session) => fetch(url, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
      ...(session ? { 'Mcp-Session-Id': session, 'MCP-Protocol-Version': '2025-11-25' } : {}) },
    body: JSON.stringify(body),
  });
  try {
    const init = await post({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-11-25',
      capabilities: {}, clientInfo: { name: 'page', version: '1' } } });
    const session = init.headers.get('Mcp-Session-Id');
    if (!session) return { error: `no readable Mcp-Session-Id (HTTP ${init.status})` };
    await post({ jsonrpc: '2.0', method: 'notifications/initialized' }, session);
    const listed = await (await post({ jsonrpc: '2.0', id: 2, method: 'tools/list' }, session)).json();
    const ended = await fetch(url, { method: 'DELETE', headers: { Authorization: `Bearer ${token}`,
      'Mcp-Session-Id': session, 'MCP-Protocol-Version': '2025-11-25' } });
    return { tools: listed.result.tools.map((t) => t.name).sort(), deleted: ended.status };
  } catch (error) {
    return { error: String(error) };
  }
}

const harness = new Harness(serviceBinary);
const allowed = await pageServer();
const foreign = await pageServer();
let browser;
try {
  await harness.startService(['--allowed-origin', allowed.origin]);
  const token = harness.createToken('browser client');
  const url = `${harness.origin}/mcp`;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking'],
  });
  const page = await browser.newPage();

  await step('a page on an allowed origin lists the tools and ends its session', async () => {
    await page.goto(allowed.origin);
    const outcome = await page.evaluate(listToolsInPage, { url, token });
    assert.deepEqual(outcome, { tools: toolNames, deleted: 200 });
  });

  await step('a page on an allowed origin reads a refusal sent before the body (415)', async () => {
    await page.goto(allowed.origin);
    const outcome = await page.evaluate(async ({ url, token }) => {
      try {
        const answer = await fetch(url, { method: 'POST', body: '{}',
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'text/plain' } });
        return { status: answer.status, text: await answer.text() };
      } catch (error) {
        return { error: String(error) };
      }
    }, { url, token });
    assert.equal(outcome.status, 415, JSON.stringify(outcome));
    assert.match(outcome.text, /application\/json/);
  });

  await step('a page on another origin cannot call /mcp', async () => {
    await page.goto(foreign.origin);
    const outcome = await page.evaluate(listToolsInPage, { url, token });
    assert.match(outcome.error ?? '', /Failed to fetch/, JSON.stringify(outcome));
    assert.match(harness.log(), new RegExp(`origin ${foreign.origin} is not allowed`));
  });
  console.log('all MCP browser client tests passed');
} finally {
  if (browser) await browser.close();
  allowed.server.close();
  foreign.server.close();
  await harness.stopAll();
}
