// An agent session end to end: tavelin-acphost drives the scripted agent on
// the official ACP SDK, which starts the real tavelin-mcp from the chat entry
// it was handed and calls a browser tool on tavelin-testhost.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { once } from 'node:events';
import { join } from 'node:path';

import { binDir, bridge, deadlineMs, Host, sourceDir, waitUntil } from './helpers.mjs';

const acphost = join(binDir, 'tavelin-acphost');
const scriptedAgent = join(sourceDir, 'tests/e2e/agents/scripted-agent.mjs');

// A running `tavelin-acphost session` with its output read as lines.
class AcpHost {
  constructor(args) {
    this.lines = [];
    this.stderr = '';
    let pending = '';
    this.process = spawn(acphost, ['session', ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
    this.process.stdout.setEncoding('utf8').on('data', (chunk) => {
      pending += chunk;
      let end;
      while ((end = pending.indexOf('\n')) >= 0) {
        this.lines.push(pending.slice(0, end));
        pending = pending.slice(end + 1);
      }
    });
    this.process.stderr.setEncoding('utf8').on('data', (chunk) => (this.stderr += chunk));
    this.exited = once(this.process, 'exit');
  }

  send(command) {
    this.process.stdin.write(`${JSON.stringify(command)}\n`);
  }

  // The JSON lines after "ready".
  values() {
    return this.lines.slice(1).map((line) => JSON.parse(line));
  }

  async waitFor(check, what) {
    await waitUntil(() => this.values().some(check) || this.process.exitCode !== null, what, deadlineMs);
    const found = this.values().find(check);
    assert.ok(found, `${what}; output: ${this.lines.join('\n')}`);
    return found;
  }
}

describe('an ACP agent session through the bridge entry', () => {
  const session = `agent-${randomBytes(16).toString('hex')}`;
  const secret = randomBytes(32).toString('hex');
  let host;
  let dir;

  before(async () => {
    host = new Host(['--session', `${session}:${secret}`]);
    await host.ready();
    dir = mkdtempSync('/tmp/tvl-acp-');
  });

  after(async () => {
    await host?.dispose();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('the agent calls tabs_list through tavelin-mcp and its answer streams back', async () => {
    const transcript = join(dir, 'transcript');
    const scenario = { prompts: [[{ mcpCall: { tool: 'tabs_list', arguments: {} } }]] };
    const agent = new AcpHost([
      '--bridge', bridge,
      '--socket', host.socket,
      '--session', `${session}:${secret}`,
      '--cwd', dir,
      '--', 'node', scriptedAgent, JSON.stringify(scenario), transcript,
    ]);
    await waitUntil(() => agent.lines.length > 0 || agent.process.exitCode !== null, 'the session to start', deadlineMs);
    assert.equal(agent.lines[0], 'ready', `acphost stderr: ${agent.stderr}`);

    agent.send({ prompt: 'list the tabs' });
    const chunk = await agent.waitFor((value) => value.event === 'message_chunk', 'the tool answer');
    assert.equal(chunk.text, '[]');
    await agent.waitFor((value) => value.result === 'EndTurn', 'the turn to end');

    agent.send({ shutdown: true });
    const [code] = await agent.exited;
    assert.equal(code, 0, agent.stderr);

    const created = readFileSync(transcript, 'utf8')
      .split('\n')
      .filter((line) => line.startsWith('recv '))
      .map((line) => JSON.parse(line.slice(5)))
      .find((message) => message.method === 'session/new');
    assert.deepEqual(created.params, {
      cwd: dir,
      mcpServers: [
        {
          name: 'tavelin',
          command: bridge,
          args: ['--socket', host.socket, '--session', session],
          env: [{ name: 'TAVELIN_MCP_SESSION_SECRET', value: secret }],
        },
      ],
    });
  });
});
