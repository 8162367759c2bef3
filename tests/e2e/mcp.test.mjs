// The official MCP SDK as the agent: it spawns the real tavelin-mcp bridge,
// which reaches the tool service that tavelin-testhost serves on its socket.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { closeSync, existsSync, openSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { once } from 'node:events';

import { McpError } from '@modelcontextprotocol/sdk/types.js';

import {
  bridge,
  clientName,
  connectAgent,
  credentials,
  deadlineMs,
  Host,
  onAppHost,
  sessionArgs,
  sourceDir,
  startHost,
  testHostOnly,
  waitUntil,
} from './helpers.mjs';

const goldenTools = JSON.parse(readFileSync(join(sourceDir, 'core/mcp/testdata/tools_list.json'), 'utf8'));

const secondUse = "tavelin-mcp: refused a second connection with an agent session's secret";
const refusal = 'tavelin-mcp: refused a tavelin session id without its secret, or a routine that is not running';

function count(text, part) {
  return text.split(part).length - 1;
}

// Runs a bridge that keeps its standard input open, as an agent would, and
// returns its exit status and standard error.
async function runBridge(args, env) {
  const child = spawn(bridge, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (chunk) => (stderr += chunk));
  const timer = setTimeout(() => child.kill('SIGKILL'), deadlineMs);
  const [code] = await once(child, 'exit');
  clearTimeout(timer);
  child.stdin.destroy();
  return { code, stderr };
}

describe('an agent session through tavelin-mcp', () => {
  const who = credentials('agent');
  const { session, secret } = who;
  let host;
  let agent;
  let toolCalls = 0;
  let scopedCalls = 0;

  before(async () => {
    host = new Host(sessionArgs([who]));
    await host.ready();
    agent = await connectAgent(host, who);
  });

  after(async () => {
    await agent?.close();
    await host?.dispose();
  });

  test('lists the tools of the catalogue in byte order', async () => {
    const { tools } = await agent.listTools();
    const names = tools.map((tool) => tool.name);
    assert.ok(tools.length > 0);
    assert.deepEqual(names, [...names].sort());
    assert.deepEqual(tools, goldenTools);
  });

  test('answers tabs_list', async () => {
    const result = await agent.callTool({ name: 'tabs_list', arguments: {} });
    toolCalls += 1;
    scopedCalls += 1;
    assert.equal(result.isError, false);
    assert.deepEqual(result.content, [{ type: 'text', text: '[]' }]);
  });

  test('refuses tab_open without a url as invalid params', async () => {
    await assert.rejects(agent.callTool({ name: 'tab_open', arguments: {} }), (error) => {
      assert.ok(error instanceof McpError, String(error));
      assert.equal(error.code, -32602);
      assert.equal(error.message, 'MCP error -32602: failed to deserialize parameters: missing field `url`');
      return true;
    });
  });

  test('refuses a second bridge with the same secret and warns once', { skip: testHostOnly('a registered agent secret') }, async () => {
    const args = ['--socket', host.socket, '--session', session];
    for (let attempt = 1; attempt <= 2; attempt += 1) {
      const { code, stderr } = await runBridge(args, { TAVELIN_MCP_SESSION_SECRET: secret });
      assert.equal(code, 1);
      assert.equal(stderr, 'tavelin-mcp: tavelin closed the connection without answering (session refused?)\n');
      await waitUntil(() => count(host.stderr, refusal) === attempt, `refusal ${attempt} in the host's log`);
    }
    assert.equal(count(host.stderr, secondUse), 1);
    assert.ok(!host.stderr.includes(secret), 'the secret reached the log');

    // The first connection is untouched.
    const result = await agent.callTool({ name: 'tabs_list', arguments: {} });
    toolCalls += 1;
    scopedCalls += 1;
    assert.equal(result.isError, false);
  });

  test('serves a client without a session header unscoped', async () => {
    const plain = await connectAgent(host);
    try {
      const result = await plain.callTool({ name: 'tabs_list', arguments: {} });
      toolCalls += 1;
      assert.equal(result.isError, false);
    } finally {
      await plain.close();
    }
  });

  test('writes one audit line per tool call that ran', () => {
    const lines = host.auditLines().map((line) => JSON.parse(line));
    assert.equal(lines.length, toolCalls);
    lines.forEach((entry, index) => {
      const scoped = index < scopedCalls;
      assert.deepEqual(Object.keys(entry), ['ts', 'client', 'tool', 'args', 'outcome', ...(scoped ? ['detail'] : [])]);
      assert.match(entry.ts, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      assert.equal(entry.client, clientName);
      assert.equal(entry.tool, 'tabs_list');
      assert.deepEqual(entry.args, {});
      assert.equal(entry.outcome, 'ok');
      if (scoped) assert.deepEqual(entry.detail, { session });
    });
    if (secret) assert.ok(!readFileSync(join(host.dir, 'mcp-audit.jsonl'), 'utf8').includes(secret));
  });

  test('stops on SIGTERM and removes its socket', async () => {
    await agent.close();
    agent = undefined;
    assert.ok(existsSync(host.socket));
    const { code, signal } = await host.stop();
    assert.equal(signal, null);
    assert.equal(code, 0, `host stderr: ${host.stderr}`);
    assert.ok(!existsSync(host.socket));
  });
});

describe('tavelin-mcp with its input from a file', () => {
  let host;

  before(async () => {
    host = await startHost([]);
  });

  after(async () => {
    await host?.dispose();
  });

  // The agent's whole input is written before the bridge starts, so the
  // tool service sees the end of it while the calls still run.
  test('answers every call of the file before it exits', async () => {
    const request = (id, method, params) => JSON.stringify({ jsonrpc: '2.0', id, method, params });
    const input = join(host.dir, 'input.jsonl');
    writeFileSync(
      input,
      [
        request(1, 'initialize', {
          protocolVersion: '2025-06-18',
          capabilities: {},
          clientInfo: { name: clientName, version: '1' },
        }),
        JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }),
        // The app host's browser would load a page from the network; its
        // tests stay on loopback.
        request(2, 'tools/call', { name: 'tab_open', arguments: { url: onAppHost ? 'about:blank' : 'https://example.com/' } }),
        request(3, 'tools/call', { name: 'tabs_list', arguments: {} }),
        '',
      ].join('\n'),
    );
    const stdin = openSync(input, 'r');
    const child = spawn(bridge, ['--socket', host.socket], { stdio: [stdin, 'pipe', 'pipe'] });
    closeSync(stdin);
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => (stdout += chunk));
    child.stderr.setEncoding('utf8').on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(() => child.kill('SIGKILL'), deadlineMs);
    const [code] = await once(child, 'exit');
    clearTimeout(timer);

    assert.equal(code, 0, `bridge stderr: ${stderr}`);
    assert.equal(stderr, '');
    const answers = stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line));
    assert.deepEqual(
      answers.map((answer) => answer.id).sort(),
      [1, 2, 3],
      stdout,
    );
    const byId = Object.fromEntries(answers.map((answer) => [answer.id, answer]));
    assert.equal(byId[2].result.isError, false, JSON.stringify(byId[2]));
    const opened = JSON.parse(byId[2].result.content[0].text).tab;
    const listed = JSON.parse(byId[3].result.content[0].text);
    assert.equal(byId[3].result.isError, false);
    // The two calls may run in either order; the tab is listed when the
    // listing came second.
    if (listed.length > 0) assert.deepEqual(listed.map((tab) => tab.id), [opened]);

    // Both calls ran to their end, and each left its audit line.
    const audited = host.auditLines().map((line) => JSON.parse(line));
    assert.deepEqual(audited.map((entry) => [entry.tool, entry.outcome]).sort(), [
      ['tab_open', 'ok'],
      ['tabs_list', 'ok'],
    ]);
  });
});
