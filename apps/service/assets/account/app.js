'use strict';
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
