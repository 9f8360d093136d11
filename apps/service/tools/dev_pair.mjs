// Pairs a development agent with a running kavro-service through the same API the desktop app
// and the account page use: pair/start, then approval with the local admin token, then a
// pair/status check. Keeps an existing credential while the service still accepts it.
// Usage: node dev_pair.mjs ORIGIN ADMIN_TOKEN_FILE DEVICE_TOKEN_FILE [DEVICE_NAME]
import { chmodSync, existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';

// The pairing API's paths, as common/include/kavro/pairing_api.hpp defines them; a service test
// compares the two.
const START_PATH = '/api/desktop/pair/start';
const STATUS_PATH = '/api/desktop/pair/status';
const VERIFY_PATH = '/api/desktop/pair/verify';

const [origin, adminTokenFile, tokenFile, name = 'Development agent'] = process.argv.slice(2);
if (!origin || !adminTokenFile || !tokenFile) {
  console.error('usage: node dev_pair.mjs ORIGIN ADMIN_TOKEN_FILE DEVICE_TOKEN_FILE [DEVICE_NAME]');
  process.exit(2);
}

async function post(path, body, headers = {}) {
  const response = await fetch(origin + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  let data = {};
  try { data = await response.json(); } catch { data = {}; }
  return { status: response.status, data };
}

if (existsSync(tokenFile)) {
  const credential = readFileSync(tokenFile, 'utf8').trim();
  const verify = await post(VERIFY_PATH, '{}', { Authorization: `Bearer ${credential}` });
  if (verify.status === 200) {
    console.log('Development agent already paired.');
    process.exit(0);
  }
  console.log(`Stored credential no longer accepted (HTTP ${verify.status}); pairing again.`);
}

const admin = readFileSync(adminTokenFile, 'utf8').trim();
const start = await post(START_PATH, { name, os: process.platform === 'darwin' ? 'macos' : process.platform });
if (start.status !== 200) throw new Error(`pair/start answered HTTP ${start.status}`);
const { pairingId, userCode, credential } = start.data;

const approve = await post(`/api/account/pairings/${userCode}/approve`, {}, { Authorization: `Bearer ${admin}` });
if (approve.status !== 200) throw new Error(`approval answered HTTP ${approve.status}: ${approve.data.error}`);
const state = await post(STATUS_PATH, { pairingId, credential });
if (state.status !== 200 || state.data.approved !== true || !state.data.deviceId) {
  throw new Error(`pair/status did not report the approval: HTTP ${state.status}`);
}

// Written the way the desktop app writes it: private folder, private file, replaced atomically.
mkdirSync(dirname(tokenFile), { recursive: true, mode: 0o700 });
const temporary = `${tokenFile}.tmp`;
writeFileSync(temporary, credential, { mode: 0o600 });
chmodSync(temporary, 0o600);
renameSync(temporary, tokenFile);
console.log(`Paired development agent as device ${state.data.deviceId} (code ${userCode}).`);
