/*
 * Serves the account pages from three constant strings: the page markup, its stylesheet and its
 * script. account_asset maps each of four request paths to a content type and the matching string.
 * The script asks for the session once to get a CSRF token, then shows the sign-in note, a pairing
 * request or the device and token view, depending on whether the token was received and on the
 * fragment. Every later request it makes goes to the /api/account endpoints, and changes carry the
 * token in a header.
 */
#include "pages.hpp"

namespace service {
namespace {

// Each section starts hidden, and the script's show() reveals exactly one of "signed-out", "pair"
// and "devices". The connected apps list and the token form sit inside "devices", so they appear
// with it. The ids here are the ones the script looks up, so renaming one means changing both. The
// checkbox values are the scope names the service accepts, and the script joins the checked ones
// with spaces.
constexpr std::string_view kIndex = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kavro account</title>
<link rel="stylesheet" href="/account/app.css">
<script src="/account/app.js" defer></script>
</head>
<body>
<header>
  <h1>Kavro</h1>
  <nav>
    <a href="#devices" id="nav-devices">Devices</a>
    <span id="account-email"></span>
    <button type="button" id="sign-out" hidden>Sign out</button>
  </nav>
</header>
<main>
  <section id="signed-out" hidden>
    <h2>Sign in</h2>
    <p>You are not signed in. Open the sign-in address that <code>kavro-service</code> printed
    when it started, then come back to this page.</p>
  </section>

  <section id="pair" hidden>
    <h2>Connect a device</h2>
    <p>A device asks to connect to your Kavro account. Approve it only if you started the
    connection and the code matches the one your device shows.</p>
    <dl>
      <dt>Device</dt><dd id="pair-name"></dd>
      <dt>System</dt><dd id="pair-os"></dd>
      <dt>Code</dt><dd id="pair-code" class="code"></dd>
    </dl>
    <div class="actions">
      <button type="button" id="approve" class="primary">Approve</button>
      <button type="button" id="deny">Deny</button>
    </div>
    <p id="pair-status" role="status"></p>
  </section>

  <section id="devices" hidden>
    <h2>Devices</h2>
    <p id="devices-empty" hidden>No devices are connected to this account yet.</p>
    <table id="device-table" hidden>
      <thead><tr><th>Name</th><th>System</th><th>Paired</th><th>Account channel</th>
      <th>MCP channel</th><th>State</th><th></th></tr></thead>
      <tbody id="device-rows"></tbody>
    </table>
    <p id="devices-status" role="status"></p>

    <div id="apps">
      <h2>Connected apps</h2>
      <p>Apps you allowed to use your devices through MCP. Disconnecting one ends its access
      at once.</p>
      <p id="apps-empty" hidden>No apps are connected.</p>
      <table id="app-table" hidden>
        <thead><tr><th>App</th><th>Returns to</th><th>Allowed</th><th>Approved</th>
        <th>Last use</th><th></th></tr></thead>
        <tbody id="app-rows"></tbody>
      </table>
      <p id="apps-status" role="status"></p>
    </div>
    <h2>Access tokens</h2>
    <p>MCP clients use your devices through <code id="mcp-url"></code> with one of these tokens
    (<code>Authorization: Bearer</code>).</p>
    <div class="token-form">
      <label>Name <input id="token-name" maxlength="100" autocomplete="off"></label>
      <label><input type="checkbox" id="scope-files-read" value="files:read" checked> Read files</label>
      <label><input type="checkbox" id="scope-files-write" value="files:write"> Change files</label>
      <label><input type="checkbox" id="scope-shell" value="shell"> Run commands</label>
      <label>Expires after <input id="token-days" type="number" min="1" max="3650" placeholder="never"> days</label>
      <button type="button" id="token-create" class="primary">Create token</button>
    </div>
    <p id="token-write-note" class="note">"Change files" on a device in Full Access lets an app
    change what runs on it, for example through a shell's start-up file such as ~/.bashrc. Give
    it only to an app you would let run commands.</p>
    <div id="token-created" hidden>
      <p>Copy this token now; it is not shown again.</p>
      <p><code id="token-value"></code> <button type="button" id="token-copy">Copy</button></p>
    </div>
    <p id="tokens-status" role="status"></p>
    <table id="token-table" hidden>
      <thead><tr><th>Name</th><th>Scopes</th><th>Created</th><th>Expires</th><th>Last used</th>
      <th>State</th><th></th></tr></thead>
      <tbody id="token-rows"></tbody>
    </table>

    <h2>Recent activity</h2>
    <div id="activity"></div>
  </section>
</main>
</body>
</html>
)html";

// Follows the light or dark scheme of the system. The "online" and "revoked" classes colour table
// cells, and the activity table reuses them for ok and failed calls.
constexpr std::string_view kStyle = R"css(:root { color-scheme: light dark; --accent: #3b6fe0; }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.5 system-ui, sans-serif; }
header { display: flex; align-items: center; justify-content: space-between;
  padding: 0.75rem 1.5rem; border-bottom: 1px solid #8884; }
header h1 { margin: 0; font-size: 1.25rem; }
nav { display: flex; gap: 1rem; align-items: center; }
main { max-width: 60rem; margin: 0 auto; padding: 1.5rem; }
dl { display: grid; grid-template-columns: max-content 1fr; gap: 0.25rem 1rem; }
dt { font-weight: 600; }
dd { margin: 0; }
.code { font-family: ui-monospace, monospace; font-size: 1.2rem; letter-spacing: 0.1em; }
.actions { display: flex; gap: 0.75rem; margin: 1rem 0; }
button { font: inherit; padding: 0.4rem 1rem; border-radius: 6px; border: 1px solid #8888;
  background: transparent; color: inherit; cursor: pointer; }
button.primary { background: var(--accent); color: white; border-color: var(--accent); }
button:disabled { opacity: 0.5; cursor: default; }
table { width: 100%; border-collapse: collapse; }
th, td { text-align: left; padding: 0.4rem 0.5rem; border-bottom: 1px solid #8884; }
.online { color: #1a8f3c; }
.token-form { display: flex; flex-wrap: wrap; gap: 0.5rem 1rem; align-items: center; }
.token-form input[type=number] { width: 5rem; }
code { font-family: ui-monospace, monospace; word-break: break-all; }
.revoked { color: #b3261e; }
.note { font-size: 0.9rem; opacity: 0.85; }
.return-host { font-size: 1.25rem; }
.return-host strong { font-family: ui-monospace, monospace; }
)css";

// call sends the CSRF token and a JSON body only on methods other than GET. A reply that is not
// JSON becomes an empty object, so callers can still read its status. Server text is placed with
// textContent, so it is shown as text and not read as markup. route treats "#pair=abc" as the code
// "ABC": it is decoded, trimmed and upper-cased, and an invalid escape is kept as typed. Any other
// fragment loads devices, tokens and activity in turn, with one activity request per device, while
// the apps load alongside.
constexpr std::string_view kScript = R"js('use strict';
// The account pages: one session check, then the view named by the fragment.
let csrfToken = null;

function $(id) { return document.getElementById(id); }

async function call(method, path, body) {
  const options = { method, credentials: 'same-origin', headers: {} };
  if (method !== 'GET') {
    options.headers['Content-Type'] = 'application/json';
    options.headers['X-CSRF-Token'] = csrfToken;
    options.body = JSON.stringify(body || {});
  }
  const response = await fetch(path, options);
  let data = {};
  try { data = await response.json(); } catch (e) { data = {}; }
  return { status: response.status, data };
}

function show(section) {
  for (const id of ['signed-out', 'pair', 'devices']) $(id).hidden = id !== section;
}

function when(seconds) {
  if (seconds === null || seconds === undefined) return 'never';
  return new Date(seconds * 1000).toLocaleString();
}

const pairTexts = {
  pending: '',
  approved: 'Approved. The device is connecting to your account.',
  denied: 'Denied. The device was not connected.',
  expired: 'This request has expired. Start the connection again on the device.'
};

async function showPair(code) {
  show('pair');
  $('pair-status').textContent = '';
  const { status, data } = await call('GET', '/api/account/pairings/' + encodeURIComponent(code));
  if (status !== 200) {
    for (const id of ['pair-name', 'pair-os', 'pair-code']) $(id).textContent = '';
    $('pair-code').textContent = code;
    $('pair-status').textContent = 'No pending request has this code.';
    $('approve').disabled = $('deny').disabled = true;
    return;
  }
  $('pair-name').textContent = data.name;
  $('pair-os').textContent = data.os;
  $('pair-code').textContent = data.userCode;
  $('pair-status').textContent = pairTexts[data.state] || '';
  $('pair-status').dataset.state = data.state;
  $('approve').disabled = $('deny').disabled = data.state !== 'pending';
  $('approve').onclick = () => decide(code, 'approve');
  $('deny').onclick = () => decide(code, 'deny');
}

async function decide(code, action) {
  $('approve').disabled = $('deny').disabled = true;
  const { status, data } = await call('POST',
    '/api/account/pairings/' + encodeURIComponent(code) + '/' + action);
  if (status !== 200) {
    $('pair-status').textContent = data.error || ('The request failed (HTTP ' + status + ').');
  }
  await showPair(code);
}

function cell(row, text, className) {
  const td = document.createElement('td');
  td.textContent = text;
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

async function showDevices() {
  show('devices');
  const { status, data } = await call('GET', '/api/account/devices');
  const rows = $('device-rows');
  rows.replaceChildren();
  if (status !== 200) { $('devices-status').textContent = 'Could not load the devices.'; return; }
  $('devices-status').textContent = '';
  $('devices-empty').hidden = data.devices.length > 0;
  $('device-table').hidden = data.devices.length === 0;
  for (const device of data.devices) {
    const row = document.createElement('tr');
    row.dataset.deviceId = device.id;
    cell(row, device.name);
    cell(row, device.os);
    cell(row, when(device.pairedAt));
    cell(row, (device.accountOnline ? 'online, ' : 'last seen ') + when(device.lastSeenAccount),
         device.accountOnline ? 'online' : '');
    cell(row, (device.mcpOnline ? 'online, ' : 'last seen ') + when(device.lastSeenMcp),
         device.mcpOnline ? 'online' : '');
    cell(row, device.revoked ? 'revoked ' + when(device.revokedAt) : 'active',
         device.revoked ? 'revoked' : '');
    const actions = cell(row, '');
    if (!device.revoked) {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = 'Revoke';
      button.className = 'revoke';
      button.onclick = async () => {
        if (!confirm('Revoke ' + device.name + '? It will be disconnected at once.')) return;
        button.disabled = true;
        await call('POST', '/api/account/devices/' + encodeURIComponent(device.id) + '/revoke');
        await showDevices();
      };
      actions.appendChild(button);
    }
    rows.appendChild(row);
  }
  await showTokens();
  await showActivity(data.devices);
}

async function showTokens() {
  $('mcp-url').textContent = location.origin + '/mcp';
  const { status, data } = await call('GET', '/api/account/tokens');
  const rows = $('token-rows');
  rows.replaceChildren();
  if (status !== 200) { $('tokens-status').textContent = 'Could not load the access tokens.'; return; }
  $('token-table').hidden = data.tokens.length === 0;
  for (const token of data.tokens) {
    const row = document.createElement('tr');
    row.dataset.tokenId = token.id;
    cell(row, token.name);
    cell(row, token.scopes);
    cell(row, when(token.createdAt));
    cell(row, token.expiresAt === null ? 'never' : when(token.expiresAt));
    cell(row, when(token.lastUsedAt));
    cell(row, token.revoked ? 'revoked' : 'active', token.revoked ? 'revoked' : '');
    const actions = cell(row, '');
    if (!token.revoked) {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = 'Revoke';
      button.className = 'revoke-token';
      button.onclick = async () => {
        button.disabled = true;
        await call('POST', '/api/account/tokens/' + encodeURIComponent(token.id) + '/revoke');
        await showTokens();
      };
      actions.appendChild(button);
    }
    rows.appendChild(row);
  }
}

async function createToken() {
  const scopes = ['scope-files-read', 'scope-files-write', 'scope-shell']
    .filter((id) => $(id).checked).map((id) => $(id).value).join(' ');
  const days = $('token-days').value.trim();
  const { status, data } = await call('POST', '/api/account/tokens', {
    name: $('token-name').value.trim(), scopes, expiresInDays: days === '' ? null : Number(days)
  });
  if (status !== 200) { $('tokens-status').textContent = data.error || 'Could not create the token.'; return; }
  $('tokens-status').textContent = '';
  $('token-value').textContent = data.token;
  $('token-created').hidden = false;
  $('token-name').value = '';
  await showTokens();
}

async function showActivity(devices) {
  const box = $('activity');
  box.replaceChildren();
  for (const device of devices) {
    const { status, data } = await call('GET', '/api/account/devices/' + encodeURIComponent(device.id) + '/activity');
    if (status !== 200 || data.calls.length === 0) continue;
    const title = document.createElement('h3');
    title.textContent = device.name;
    const table = document.createElement('table');
    table.className = 'activity';
    for (const c of data.calls) {
      const row = document.createElement('tr');
      cell(row, when(c.time));
      cell(row, c.token);
      cell(row, c.tool);
      cell(row, c.path);
      cell(row, c.outcome, c.outcome === 'ok' ? 'online' : 'revoked');
      cell(row, c.durationMs + ' ms');
      table.appendChild(row);
    }
    box.append(title, table);
  }
  if (!box.firstChild) box.textContent = 'No MCP tool calls yet.';
}

async function showApps() {
  const { status, data } = await call('GET', '/api/account/apps');
  const rows = $('app-rows');
  rows.replaceChildren();
  if (status !== 200) { $('apps-status').textContent = 'Could not load the connected apps.'; return; }
  $('apps-status').textContent = '';
  $('apps-empty').hidden = data.apps.length > 0;
  $('app-table').hidden = data.apps.length === 0;
  for (const app of data.apps) {
    const row = document.createElement('tr');
    row.dataset.appId = app.id;
    cell(row, app.name).title = app.clientId;
    cell(row, app.redirectHost);
    cell(row, app.scopes.join(', '));
    cell(row, when(app.approvedAt));
    cell(row, when(app.lastUsedAt));
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = 'Disconnect';
    button.className = 'disconnect';
    button.onclick = async () => {
      button.disabled = true;
      const result = await call('POST', '/api/account/apps/' + encodeURIComponent(app.id) + '/disconnect');
      if (result.status !== 200) $('apps-status').textContent = 'Could not disconnect ' + app.name + '.';
      await showApps();
    };
    cell(row, '').appendChild(button);
    rows.appendChild(row);
  }
}

function route() {
  if (!csrfToken) { show('signed-out'); return; }
  const fragment = location.hash.slice(1);
  if (fragment.startsWith('pair=')) {
    let code = fragment.slice(5);
    try { code = decodeURIComponent(code); } catch (e) { /* shown as typed */ }
    showPair(code.trim().toUpperCase());
  } else {
    showDevices();
    showApps();
  }
}

async function start() {
  const { status, data } = await call('GET', '/api/account/session');
  if (status === 200) {
    csrfToken = data.csrfToken;
    $('account-email').textContent = data.email;
    $('sign-out').hidden = false;
    $('sign-out').onclick = async () => {
      await call('POST', '/api/account/signout');
      csrfToken = null;
      $('sign-out').hidden = true;
      $('account-email').textContent = '';
      route();
    };
  }
  $('token-create').onclick = createToken;
  $('token-copy').onclick = () => navigator.clipboard.writeText($('token-value').textContent);
  window.addEventListener('hashchange', route);
  route();
}

start();
)js";

}  // namespace

// The strings are constants with static storage, so the views handed out in Asset stay valid for
// as long as the program runs.
std::optional<Asset> account_asset(std::string_view path) {
  // Both the directory path and its index name serve the same page.
  if (path == "/account/" || path == "/account/index.html") {
    return Asset{"text/html; charset=utf-8", kIndex};
  }
  // The stylesheet and script paths are the ones the page's link and script tags name.
  if (path == "/account/app.css") return Asset{"text/css; charset=utf-8", kStyle};
  if (path == "/account/app.js") return Asset{"text/javascript; charset=utf-8", kScript};
  // Any other path, including "/account" without the trailing slash, is not an asset.
  return std::nullopt;
}

}  // namespace service
