// Gives a run folder an MCP access token and prints how an assistant connects with it: the URL,
// the token, a client configuration and an MCP Inspector command line. The token is made with
// every scope through the account API, as the account page makes one (so it is listed and can
// be revoked there), kept in TOKEN_FILE (mode 0600) and reused while the service accepts it.
// With --wait-online it first waits until a paired device has both channels up.
// Usage: node dev_mcp_connection.mjs ORIGIN ADMIN_TOKEN_FILE TOKEN_FILE TOKEN_NAME [--wait-online]
import { chmodSync, existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';

const [origin, adminTokenFile, tokenFile, name, ...flags] = process.argv.slice(2);
if (!origin || !adminTokenFile || !tokenFile || !name) {
  console.error('usage: node dev_mcp_connection.mjs ORIGIN ADMIN_TOKEN_FILE TOKEN_FILE TOKEN_NAME [--wait-online]');
  process.exit(2);
}
const mcpUrl = `${origin}/mcp`;
const admin = readFileSync(adminTokenFile, 'utf8').trim();
// The account API's limit on a token's name, in bytes.
const kMaxNameBytes = 100;

async function accepted(token) {
  const response = await fetch(mcpUrl, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json',
      'MCP-Protocol-Version': '2026-07-28', 'Mcp-Method': 'server/discover' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'server/discover', params: { _meta: {
      'io.modelcontextprotocol/protocolVersion': '2026-07-28', 'io.modelcontextprotocol/clientCapabilities': {} } } }),
  });
  await response.arrayBuffer();
  // Only a refusal of the token itself calls for a new one; anything else is an error here.
  if (response.status !== 200 && response.status !== 401) throw new Error(`/mcp answered HTTP ${response.status}`);
  return response.status === 200;
}

function shortName(text) {
  if (Buffer.byteLength(text) <= kMaxNameBytes) return text;
  let tail = text;
  while (Buffer.byteLength(`...${tail}`) > kMaxNameBytes) tail = tail.slice(1);
  return `...${tail}`;
}

async function createToken() {
  const response = await fetch(`${origin}/api/account/tokens`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${admin}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: shortName(name), scopes: 'files:read files:write shell' }),
  });
  const body = await response.json();
  if (response.status !== 200) throw new Error(`token creation answered HTTP ${response.status}: ${body.error}`);
  // Private file, replaced atomically.
  const temporary = `${tokenFile}.tmp`;
  writeFileSync(temporary, `${body.token}\n`, { mode: 0o600 });
  chmodSync(temporary, 0o600);
  renameSync(temporary, tokenFile);
  return { token: body.token, name: body.name };
}

// Polls the device list; the bound only keeps a broken agent from holding the run forever.
async function waitOnline() {
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    const response = await fetch(`${origin}/api/account/devices`, { headers: { Authorization: `Bearer ${admin}` } });
    const { devices = [] } = await response.json();
    if (devices.some((d) => d.accountOnline && d.mcpOnline)) return true;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return false;
}

if (flags.includes('--wait-online') && !(await waitOnline())) {
  console.log('[run] no device came online within a minute; see the agent\'s output above.');
}

let token = existsSync(tokenFile) ? readFileSync(tokenFile, 'utf8').trim() : '';
let note;
if (token && (await accepted(token))) {
  note = `the run folder's token, kept in ${tokenFile}`;
} else {
  const created = await createToken();
  token = created.token;
  note = `new token "${created.name}", kept in ${tokenFile}`;
}
chmodSync(tokenFile, 0o600);

const header = `Authorization: Bearer ${token}`;
const configuration = JSON.stringify(
  { mcpServers: { kavro: { type: 'http', url: mcpUrl, headers: { Authorization: `Bearer ${token}` } } } }, null, 2);
const indent = (text, spaces) => text.split('\n').map((line) => ' '.repeat(spaces) + line).join('\n');
console.log(`
  Connect an assistant (any MCP client) to this computer:
    URL:    ${mcpUrl}
    Token:  ${token}
            (${note};
             every scope; listed on ${origin}/account/ where it can be revoked)
    Client configuration:
${indent(configuration, 6)}
    List the tools with the MCP Inspector:
      npx @modelcontextprotocol/inspector --cli ${mcpUrl} --transport http --header "${header}" --method tools/list`);
