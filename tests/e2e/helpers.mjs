// Shared by the end-to-end suites: the host (tavelin-testhost, or with
// TAVELIN_E2E_HOST=app the desktop application's tavelin-apphost), agents
// connected to it through the real tavelin-mcp bridge, and a loopback page
// server.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, normalize, sep } from 'node:path';
import { once } from 'node:events';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const binDir = process.env.TAVELIN_BIN_DIR;
export const sourceDir = process.env.TAVELIN_SOURCE_DIR;
assert.ok(binDir && sourceDir, 'TAVELIN_BIN_DIR and TAVELIN_SOURCE_DIR must be set (ctest sets them)');
export const testhost = join(binDir, 'tavelin-testhost');
export const apphost = join(binDir, 'tavelin-apphost');
export const bridge = join(binDir, 'tavelin-mcp');
export const pagesDir = join(sourceDir, 'tests/support/pages');

// Guards against a hang, never a measure of speed: generous, since a busy
// machine takes many times what a quiet one does.
export const deadlineMs = 90_000;
// The longest wait the wait_for tool allows, inside a call's deadline.
export const waitForMs = 60_000;
// Starting a headless Chromium takes longer than anything else here.
const startDeadlineMs = 60_000;
export const clientName = 'tavelin-e2e';

// Which host the suites run against: "test" (tavelin-testhost) or "app"
// (tavelin-apphost, the core over Qt WebEngine tabs in the real window).
export const hostKind = process.env.TAVELIN_E2E_HOST ?? 'test';
assert.ok(['test', 'app'].includes(hostKind), `TAVELIN_E2E_HOST must be "test" or "app", not ${hostKind}`);
export const onAppHost = hostKind === 'app';

// The skip option of a case that needs what only the test host has: the
// reason on the app host, false on the test host.
export function testHostOnly(reason) {
  return onAppHost ? `only tavelin-testhost has it: ${reason}` : false;
}

// An agent session for a client. The test host registers each session with
// its secret; the app host's core holds the secrets of the agents it starts
// only, so a client there goes by an id of its own, without a secret, which
// scopes it to its own tabs.
export function credentials(prefix) {
  const id = randomBytes(16).toString('hex');
  if (onAppHost) return { session: `e2e-${id}` };
  return { session: `${prefix}-${id}`, secret: randomBytes(32).toString('hex') };
}

// The host arguments that register `sessions` (from credentials()) and, on
// the test host, routine runs (each with `routine.sites`).
export function sessionArgs(sessions = [], routines = []) {
  if (onAppHost) return [];
  return [
    ...sessions.flatMap(({ session, secret }) => ['--session', `${session}:${secret}`]),
    ...routines.flatMap(({ session, secret, sites }) => ['--routine', `${session}:${secret}:${sites}`]),
  ];
}

// The host arguments for a real browser: the test host's headless Chromium
// (the app host always has its engine), the sessions and routines, and how
// approvals are answered.
export function browserArgs({ sessions = [], routines = [], approve } = {}) {
  return [
    ...(onAppHost ? [] : ['--driver', 'chromium']),
    ...sessionArgs(sessions, routines),
    ...(approve ? ['--approve', approve] : []),
  ];
}

// Resolves once `check()` is true; rejects with `what` at the deadline.
export async function waitUntil(check, what, timeoutMs = deadlineMs) {
  const until = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// The environment of an app host whose data folder is `dir`: the engine's
// other folders and the home folder go there too, so no run shares them.
export function appEnvironment(dir) {
  const folder = (name) => {
    const path = join(dir, name);
    mkdirSync(path, { mode: 0o700 });
    return path;
  };
  return {
    ...process.env,
    HOME: folder('home'),
    XDG_CONFIG_HOME: folder('config'),
    XDG_CACHE_HOME: folder('cache'),
    XDG_RUNTIME_DIR: folder('runtime'),
  };
}

// A running host with its standard output and error collected.
export class Host {
  // `input` "pipe" keeps the host's standard input open for prompts.
  constructor(args, { input = 'ignore' } = {}) {
    // Socket paths must fit in 108 bytes, so the folder stays short.
    this.dir = mkdtempSync('/tmp/tvl-e2e-');
    this.socket = join(this.dir, 'mcp.sock');
    this.stdout = '';
    this.stderr = '';
    this.process = spawn(onAppHost ? apphost : testhost, ['--data-dir', this.dir, ...args], {
      stdio: [input, 'pipe', 'pipe'],
      env: onAppHost ? appEnvironment(this.dir) : process.env,
    });
    this.process.stdout.setEncoding('utf8').on('data', (chunk) => (this.stdout += chunk));
    this.process.stderr.setEncoding('utf8').on('data', (chunk) => (this.stderr += chunk));
    this.exited = once(this.process, 'exit');
  }

  async ready() {
    await waitUntil(
      () => this.stdout.includes('\n') || this.process.exitCode !== null,
      'the host to start',
      startDeadlineMs,
    );
    // The app host goes on with its detection lines at once.
    const shown = onAppHost ? this.stdout.slice(0, this.stdout.indexOf('\n') + 1) : this.stdout;
    assert.equal(shown, `ready ${this.socket}\n`, `host stderr: ${this.stderr}`);
  }

  // Stops the host with SIGTERM, and with SIGKILL when it does not end in time.
  async stop() {
    if (this.process.exitCode === null && this.process.signalCode === null) this.process.kill('SIGTERM');
    const timer = setTimeout(() => this.process.kill('SIGKILL'), deadlineMs);
    const [code, signal] = await this.exited;
    clearTimeout(timer);
    return { code, signal };
  }

  // Stops the host and removes its data folder.
  async dispose() {
    await this.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }

  // The JSON lines the app host has printed whole so far after its first.
  lines() {
    return this.stdout
      .split('\n')
      .slice(1, -1)
      .filter((line) => line.startsWith('{'))
      .map((line) => JSON.parse(line));
  }

  // The approval requests the host has printed so far, without the app
  // host's event name.
  approvals() {
    if (onAppHost) {
      return this.lines()
        .filter((line) => line.event === 'approval')
        .map(({ event, ...request }) => request);
    }
    return this.stdout
      .split('\n')
      .filter((line) => line.startsWith('approval '))
      .map((line) => JSON.parse(line.slice('approval '.length)));
  }

  // Resolves with the approvals once at least `count` were printed. The host
  // prints a request before it answers the call that asked, but its output
  // and the agent's answer come through different pipes, in either order.
  async waitForApprovals(count) {
    await waitUntil(() => this.approvals().length >= count, `${count} approval requests`);
    return this.approvals();
  }

  auditLines() {
    const path = join(this.dir, 'mcp-audit.jsonl');
    return existsSync(path) ? readFileSync(path, 'utf8').split('\n').filter(Boolean) : [];
  }
}

// Starts a host with `args` and waits until it serves its socket.
export async function startHost(args) {
  const host = new Host(args);
  try {
    await host.ready();
  } catch (error) {
    await host.dispose();
    throw error;
  }
  return host;
}

// Connects an MCP client to `host` through tavelin-mcp, as the agent
// `session` when given.
export async function connectAgent(host, { session, secret } = {}) {
  const args = ['--socket', host.socket];
  if (session) args.push('--session', session);
  const transport = new StdioClientTransport({
    command: bridge,
    args,
    env: secret ? { TAVELIN_MCP_SESSION_SECRET: secret } : {},
    stderr: 'pipe',
  });
  const client = new Client({ name: clientName, version: '1.0.0' });
  await client.connect(transport, { timeout: deadlineMs });
  return client;
}

// Every tool result is handed to these, so a suite can check all an agent saw.
const resultObservers = [];

// Hands every later tool result of this process to `observer`.
export function observeResults(observer) {
  resultObservers.push(observer);
}

// Calls `name` and returns its whole result.
export async function callTool(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args }, undefined, { timeout: deadlineMs });
  for (const observer of resultObservers) observer(result);
  return result;
}

// Calls `name` and returns { isError, text } for a result whose only content
// is one text; any other shape fails the test.
export async function callText(client, name, args = {}) {
  const result = await callTool(client, name, args);
  assert.equal(result.content.length, 1, JSON.stringify(result));
  assert.equal(result.content[0].type, 'text', JSON.stringify(result));
  return { isError: result.isError === true, text: result.content[0].text };
}

// Calls `name` and returns its text, failing the test on an error result.
export async function callOk(client, name, args = {}) {
  const { isError, text } = await callText(client, name, args);
  assert.equal(isError, false, `${name} failed: ${text}`);
  return text;
}

// Calls `name` and returns the text of its error result, failing the test on
// a success.
export async function callError(client, name, args = {}) {
  const { isError, text } = await callText(client, name, args);
  assert.equal(isError, true, `${name} succeeded: ${text}`);
  return text;
}

// Opens a tab on `url` and returns its id.
export async function openTab(client, url) {
  const text = await callOk(client, 'tab_open', { url });
  assert.match(text, /^\{"tab":\d+\}$/);
  return JSON.parse(text).tab;
}

// Waits until the tab's page shows `text`.
export async function waitForText(client, tab, text) {
  assert.equal(
    await callOk(client, 'wait_for', { tab, text, timeout_ms: waitForMs }),
    `found text ${JSON.stringify(text)}`,
  );
}

// Opens a tab on `url`, waits until its page shows `text` and returns its id.
export async function openLoaded(client, url, text) {
  const tab = await openTab(client, url);
  await waitForText(client, tab, text);
  return tab;
}

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

// A page server on 127.0.0.1 over tests/support/pages. Besides the files it
// answers "/redirect?to=URL" with a 302 to URL. The same server is reached
// as a second origin through `localhost`, so a redirect between the two
// leaves the first origin.
export class PageServer {
  static async start() {
    const server = new PageServer();
    server.http.listen(0, '127.0.0.1');
    await once(server.http, 'listening');
    server.port = server.http.address().port;
    return server;
  }

  constructor() {
    this.http = createServer((request, response) => {
      this.serve(request, response).catch(() => {
        if (!response.headersSent) response.writeHead(500);
        response.end();
      });
    });
  }

  // The page at `path` on 127.0.0.1.
  url(path) {
    return `http://127.0.0.1:${this.port}/${path}`;
  }

  // The page at `path` on the second origin.
  otherUrl(path) {
    return `http://localhost:${this.port}/${path}`;
  }

  async serve(request, response) {
    const target = new URL(request.url, 'http://fixture');
    const headers = { 'Cache-Control': 'no-store', Connection: 'close' };
    if (target.pathname === '/redirect') {
      response.writeHead(302, { ...headers, Location: target.searchParams.get('to') ?? '/' });
      response.end();
      return;
    }
    const file = normalize(join(pagesDir, decodeURIComponent(target.pathname)));
    if (!file.startsWith(pagesDir + sep) || !existsSync(file)) {
      response.writeHead(404, { ...headers, 'Content-Type': 'text/plain' });
      response.end('not found');
      return;
    }
    const body = await readFile(file);
    response.writeHead(200, { ...headers, 'Content-Type': contentTypes[extname(file)] ?? 'application/octet-stream' });
    response.end(body);
  }

  async close() {
    this.http.closeAllConnections();
    this.http.close();
    await once(this.http, 'close');
  }
}
