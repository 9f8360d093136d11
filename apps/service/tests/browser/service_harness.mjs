// The real kavro-service and a real paired kavro-agent for the Node tests: each in a temporary
// folder, on a free loopback port, stopped by stopAll().
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';

export class Harness {
  constructor(serviceBinary, agentBinary) {
    this.serviceBinary = serviceBinary;
    this.agentBinary = agentBinary;
    this.folder = mkdtempSync(join(tmpdir(), 'kavro-node-test-'));
    this.database = join(this.folder, 'kavro.db');
    this.children = [];
  }

  // Starts the service with extra options; resolves once it printed its address.
  startService(extra = []) {
    const child = spawn(this.serviceBinary, ['--port', '0', '--database', this.database, '--fs-timeout', '20', ...extra],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    this.children.push(child);
    let log = '';
    child.stderr.on('data', (chunk) => { log += chunk; });
    return new Promise((resolve, reject) => {
      let out = '';
      child.stdout.on('data', (chunk) => {
        out += chunk;
        const origin = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
        if (origin && out.includes('one-time address')) {
          this.origin = origin[1];
          this.admin = readFileSync(join(this.folder, 'admin-token'), 'utf8').trim();
          this.log = () => log;
          resolve(this);
        }
      });
      child.on('exit', (code) => reject(new Error(`kavro-service exited with ${code}: ${log}`)));
    });
  }

  createToken(name, scopes = 'files:read files:write shell') {
    return execFileSync(this.serviceBinary,
      ['token', 'create', '--name', name, '--scope', scopes, '--database', this.database], { encoding: 'utf8' }).trim();
  }

  async api(method, path, body) {
    const response = await fetch(this.origin + path, {
      method,
      headers: { Authorization: `Bearer ${this.admin}`, ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    return { status: response.status, body: await response.json() };
  }

  // Pairs a device, starts the agent for it in a temporary home and waits until it is online.
  async startDevice(name = 'Test Linux') {
    const start = await fetch(`${this.origin}/api/desktop/pair/start`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name, os: 'linux' }),
    }).then((r) => r.json());
    const approved = await this.api('POST', `/api/account/pairings/${start.userCode}/approve`, {});
    assert.equal(approved.status, 200, JSON.stringify(approved.body));
    const home = join(this.folder, 'home');
    const tokenFile = join(home, '.config', 'kavro', 'device-token');
    mkdirSync(join(home, '.config', 'kavro'), { recursive: true, mode: 0o700 });
    writeFileSync(tokenFile, start.credential, { mode: 0o600 });
    const base = this.origin.replace('http:', 'ws:');
    this.children.push(spawn(this.agentBinary, [], {
      env: { HOME: home, PATH: '/usr/bin:/bin', KAVRO_WS_URL: `${base}/agent/ws`,
        KAVRO_MCP_WS_URL: `${base}/beta/agent/ws`, KAVRO_DEVICE_TOKEN_FILE: tokenFile },
      stdio: ['ignore', 'ignore', 'ignore'],
    }));
    await this.waitOnline(approved.body.deviceId);
    return { id: approved.body.deviceId, home };
  }

  // Polls the device list until the device has both channels up; the bound is only a safety net.
  async waitOnline(deviceId) {
    const deadline = Date.now() + 60000;
    while (Date.now() < deadline) {
      const { body } = await this.api('GET', '/api/account/devices');
      const device = body.devices.find((d) => d.id === deviceId);
      if (device && device.accountOnline && device.mcpOnline) return;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    throw new Error(`device ${deviceId} did not come online`);
  }

  async stopAll() {
    for (const child of [...this.children].reverse()) child.kill('SIGINT');
    await Promise.all(this.children.map((child) => (child.exitCode !== null || child.signalCode !== null ? null
      : new Promise((resolve) => child.once('exit', resolve)))));
    rmSync(this.folder, { recursive: true, force: true });
  }
}

export async function step(name, body) {
  try {
    await body();
    console.log(`ok - ${name}`);
  } catch (error) {
    console.log(`not ok - ${name}`);
    throw error;
  }
}

export const toolNames = ['create_directory', 'delete_path', 'edit_file', 'get_file_info', 'list_devices',
  'list_directory', 'move_path', 'read_file', 'run_command', 'search_files', 'write_file'];
