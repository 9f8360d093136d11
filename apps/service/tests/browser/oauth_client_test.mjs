// The official MCP TypeScript client runs its OAuth flow against the real kavro-service,
// knowing only the /mcp address: discovery from the 401, registration (dynamic registration,
// and a client metadata document served over https by a local server), the consent page
// approved in chromium, the token exchange, tool calls, a refresh, the same scope rules as
// personal access tokens, "Disconnect" on the account page, and the next call refused. The
// service is reached by both of its loopback names, 127.0.0.1 and localhost.
// Usage: node oauth_client_test.mjs /path/to/kavro-service
import { Client, StreamableHTTPClientTransport, UnauthorizedError, auth } from '@modelcontextprotocol/client';
import { chromium } from 'playwright-core';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

const serviceBinary = process.argv[2];
if (!serviceBinary) {
  console.error('usage: node oauth_client_test.mjs /path/to/kavro-service');
  process.exit(2);
}

const folder = mkdtempSync(join(tmpdir(), 'kavro-oauth-test-'));
const database = join(folder, 'kavro.db');
const servers = [];

// A certificate for 127.0.0.1 that only this test and the service under test trust.
function makeCertificate() {
  const key = join(folder, 'metadata-key.pem');
  const cert = join(folder, 'metadata-cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-addext', 'basicConstraints=critical,CA:TRUE'],
  { stdio: 'ignore' });
  return { key: readFileSync(key), cert: readFileSync(cert), certFile: cert };
}

function listen(server) {
  servers.push(server);
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

function startService(caFile) {
  const child = spawn(serviceBinary, ['--port', '0', '--database', database,
    '--testing-client-metadata-ca', caFile], { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const origin = out.match(/listening on (http:\/\/127\.0\.0\.1:(\d+))/);
      if (origin && out.includes('one-time address')) {
        resolve({ child, origin: origin[1], port: origin[2], log: () => log });
      }
    });
    child.on('exit', (code) => reject(new Error(`kavro-service exited with ${code}: ${log}`)));
  });
}

// Where the browser lands after the consent: each arrival resolves the next waiter.
function callbackServer() {
  const waiters = [];
  const server = createHttpServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end('You can close this page.');
    // The browser also asks for the page's icon, sometimes only after the next approval began.
    if (url.pathname !== '/callback') return;
    const waiter = waiters.shift();
    if (waiter) waiter(Object.fromEntries(url.searchParams));
  });
  return { server, next: () => new Promise((resolve) => waiters.push(resolve)) };
}

// The client side's storage, in memory, and the hand-off of the authorization address.
class Provider {
  constructor(redirectUrl, name, clientMetadataUrl) {
    this.redirectUrlValue = redirectUrl;
    this.name = name;
    this.clientMetadataUrl = clientMetadataUrl;
    this.stored = {};
    this.authorizationUrls = [];
  }
  get redirectUrl() { return this.redirectUrlValue; }
  get clientMetadata() {
    return { client_name: this.name, redirect_uris: [this.redirectUrlValue],
      grant_types: ['authorization_code', 'refresh_token'], response_types: ['code'],
      token_endpoint_auth_method: 'none' };
  }
  clientInformation() { return this.stored.client; }
  saveClientInformation(info) { this.stored.client = info; }
  tokens() { return this.stored.tokens; }
  saveTokens(tokens) { this.stored.tokens = tokens; }
  redirectToAuthorization(url) { this.authorizationUrls.push(url.toString()); }
  saveCodeVerifier(verifier) { this.stored.verifier = verifier; }
  codeVerifier() { return this.stored.verifier; }
  saveDiscoveryState(state) { this.stored.discovery = state; }
  discoveryState() { return this.stored.discovery; }
  invalidateCredentials(scope) {
    if (scope === 'all' || scope === 'tokens') delete this.stored.tokens;
    if (scope === 'all' || scope === 'client') delete this.stored.client;
    if (scope === 'all' || scope === 'verifier') delete this.stored.verifier;
  }
}

async function connect(mcpUrl, provider) {
  const transport = new StreamableHTTPClientTransport(new URL(mcpUrl), { authProvider: provider });
  const client = new Client({ name: 'kavro-oauth-test', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

// Connects until the client needs the user: the 401 starts discovery, registration and the
// authorization request. Answers the address the client opened.
async function authorizationNeeded(mcpUrl, provider) {
  const before = provider.authorizationUrls.length;
  await assert.rejects(connect(mcpUrl, provider), (error) => error instanceof UnauthorizedError);
  assert.equal(provider.authorizationUrls.length, before + 1, 'the client asked for the browser');
  return provider.authorizationUrls.at(-1);
}

async function listDevices(client) {
  const result = await client.callTool({ name: 'list_devices', arguments: {} });
  assert.notEqual(result.isError, true, JSON.stringify(result));
  return result;
}

let service;
let context;
try {
  const certificate = makeCertificate();
  service = await startService(certificate.certFile);
  const mcpUrl = service.origin + '/mcp';

  const callbacks = callbackServer();
  const callbackUrl = `http://127.0.0.1:${await listen(callbacks.server)}/callback`;

  let documentPort;
  const documents = createHttpsServer({ key: certificate.key, cert: certificate.cert }, (req, res) => {
    const url = `https://127.0.0.1:${documentPort}${req.url}`;
    const documents = {
      '/clients/kavro-test.json': { client_id: url, client_name: 'Kavro Test Document Client',
        redirect_uris: [callbackUrl], grant_types: ['authorization_code', 'refresh_token'],
        response_types: ['code'], token_endpoint_auth_method: 'none' },
      '/clients/impostor.json': { client_id: 'https://elsewhere.example/client.json',
        client_name: 'Impostor', redirect_uris: [callbackUrl] },
      '/clients/other-redirect.json': { client_id: url, client_name: 'Elsewhere',
        redirect_uris: ['https://elsewhere.example/callback'] },
      '/clients/huge.json': { client_id: url, redirect_uris: [callbackUrl], padding: 'x'.repeat(70 * 1024) },
    };
    if (req.url === '/clients/redirect.json') {
      res.writeHead(302, { Location: `https://127.0.0.1:${documentPort}/clients/kavro-test.json` });
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'max-age=300' });
    res.end(JSON.stringify(documents[req.url] ?? {}));
  });
  documentPort = await listen(documents);

  context = await chromium.launchPersistentContext(join(folder, 'chromium-profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking',
      '--disable-dev-shm-usage'],
  });
  const page = await context.newPage();

  // Approves in the browser; the first time, signs in through `kavro-service signin-link`.
  // Remembers whether the page said the app's name is one it gave itself.
  let selfNamed;
  async function approve(authorizationUrl, decision = 'allow') {
    const arrival = callbacks.next();
    await page.goto(authorizationUrl);
    await page.waitForSelector('#consent, #consent-signed-out, #consent-error');
    if (await page.locator('#consent-signed-out').count()) {
      const link = execFileSync(serviceBinary, ['signin-link', '--port', service.port, '--database', database],
        { encoding: 'utf8' }).trim();
      assert.match(link, /^http:\/\/127\.0\.0\.1:\d+\/account\/signin\?token=/);
      await page.goto(link);
      await page.waitForSelector('#consent');
    }
    assert.equal(await page.locator('#consent-error').count(), 0, await page.content());
    assert.equal(await page.locator('#consent-host').textContent(), new URL(callbackUrl).host);
    selfNamed = await page.locator('#consent-self-named').count() === 1;
    await page.click(decision === 'allow' ? '#consent-allow' : '#consent-deny');
    return arrival;
  }

  // The issuer the client is told about is the origin of the address it was given.
  async function finish(provider, authorizationUrl, url = mcpUrl) {
    const answer = await approve(authorizationUrl);
    assert.ok(answer.code, JSON.stringify(answer));
    assert.equal(answer.iss, new URL(url).origin);
    assert.equal(await auth(provider, { serverUrl: new URL(url), authorizationCode: answer.code, iss: answer.iss }),
      'AUTHORIZED');
    assert.ok(provider.stored.tokens.access_token.startsWith('kvr_oat_'), JSON.stringify(provider.stored.tokens));
    return connect(url, provider);
  }

  // 1. Dynamic registration: the client knows only the /mcp address.
  const registered = new Provider(callbackUrl, 'Kavro Test Registered Client');
  const firstUrl = await authorizationNeeded(mcpUrl, registered);
  assert.ok(firstUrl.startsWith(service.origin + '/oauth/authorize?'), firstUrl);
  assert.equal(new URL(firstUrl).searchParams.get('resource'), mcpUrl);
  assert.ok(registered.stored.client.client_id.startsWith('kvr_client_'), JSON.stringify(registered.stored.client));
  const client = await finish(registered, firstUrl);
  assert.equal(selfNamed, true, 'a registered client named itself');
  const tools = await client.listTools();
  assert.ok(tools.tools.some((tool) => tool.name === 'run_command'), JSON.stringify(tools));
  await listDevices(client);

  // A refresh: both tokens are replaced, and the new access token works.
  const before = registered.stored.tokens;
  assert.equal(await auth(registered, { serverUrl: new URL(mcpUrl) }), 'AUTHORIZED');
  assert.notEqual(registered.stored.tokens.access_token, before.access_token);
  assert.notEqual(registered.stored.tokens.refresh_token, before.refresh_token);
  const again = await connect(mcpUrl, registered);
  await listDevices(again);

  // The same on the other loopback name: the resource, the issuer and every address follow it,
  // while the consent page stays where the account signed in.
  const localUrl = `http://localhost:${service.port}/mcp`;
  const local = new Provider(callbackUrl, 'Kavro Test Localhost Client');
  const localAuthorizationUrl = await authorizationNeeded(localUrl, local);
  assert.ok(localAuthorizationUrl.startsWith(`http://localhost:${service.port}/oauth/authorize?`),
    localAuthorizationUrl);
  assert.equal(new URL(localAuthorizationUrl).searchParams.get('resource'), localUrl);
  const localClient = await finish(local, localAuthorizationUrl, localUrl);
  await listDevices(localClient);

  // 2. A client metadata document instead of registration.
  const documented = new Provider(callbackUrl, 'unused', `https://127.0.0.1:${documentPort}/clients/kavro-test.json`);
  const documentUrl = await authorizationNeeded(mcpUrl, documented);
  assert.equal(new URL(documentUrl).searchParams.get('client_id'), documented.clientMetadataUrl);
  await page.goto(documentUrl);
  await page.waitForSelector('#consent');
  assert.equal(await page.locator('#consent-client').textContent(), 'Kavro Test Document Client');
  const documentClient = await finish(documented, documentUrl);
  assert.equal(selfNamed, false, 'a document names its client by its https address');
  await listDevices(documentClient);

  // An app allowed only to read meets the same scope rules as a personal access token.
  const reader = new Provider(callbackUrl, 'Kavro Test Reader');
  assert.equal(await auth(reader, { serverUrl: new URL(mcpUrl), scope: 'files:read' }), 'REDIRECT');
  const readerClient = await finish(reader, reader.authorizationUrls.at(-1));
  assert.equal(reader.stored.tokens.scope, 'files:read');
  const readerTools = (await readerClient.listTools()).tools.map((tool) => tool.name);
  assert.ok(readerTools.includes('read_file') && !readerTools.includes('run_command'), readerTools.join());
  await assert.rejects(readerClient.callTool({ name: 'run_command', arguments: { command: 'true' } }));

  // Documents that cannot be trusted are refused on the page, never sent to a redirect URI.
  for (const [path, words] of [['impostor.json', /different client/], ['other-redirect.json', /not one it registered/],
    ['redirect.json', /redirects/], ['huge.json', /over 64 KiB/]]) {
    const refusedUrl = new URL(documentUrl);
    refusedUrl.searchParams.set('client_id', `https://127.0.0.1:${documentPort}/clients/${path}`);
    await page.goto(refusedUrl.toString());
    await page.waitForSelector('#consent-error');
    assert.match(await page.locator('#consent-error-text').textContent(), words, path);
  }

  // 3. "Connected apps" lists both; "Disconnect" ends the registered client's access at once.
  await page.goto(service.origin + '/account/');
  await page.waitForSelector('#app-rows tr');
  const row = page.locator('#app-rows tr', { hasText: 'Kavro Test Registered Client' });
  assert.equal(await row.count(), 1, await page.locator('#app-rows').innerHTML());
  assert.equal(await page.locator('#app-rows tr').count(), 4);
  await row.locator('button.disconnect').click();
  await row.waitFor({ state: 'detached' });
  assert.equal(await page.locator('#app-rows tr').count(), 3);

  // The next call is refused: the tokens are gone, so the client needs the browser again.
  const refusedBefore = registered.authorizationUrls.length;
  await assert.rejects(again.callTool({ name: 'list_devices', arguments: {} }));
  assert.equal(registered.authorizationUrls.length, refusedBefore + 1);
  // The other app is untouched.
  await listDevices(documentClient);

  console.log('oauth client test passed');
} catch (error) {
  console.error(error);
  if (service) console.error(service.log());
  process.exitCode = 1;
} finally {
  if (context) await context.close();
  for (const server of servers) server.close();
  if (service) service.child.kill('SIGINT');
  rmSync(folder, { recursive: true, force: true });
}
