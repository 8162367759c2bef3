// The core through its interface: tavelin-corehost starts the core over its
// own headless Chromium and a chat with the scripted agent installed as
// Claude Code in the build tree, sends one prompt per line of its input and
// prints every event as a JSON line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { once } from 'node:events';
import { join } from 'node:path';

import { binDir } from './helpers.mjs';

const corehost = join(binDir, 'tavelin-corehost');
const agentDir = join(binDir, '..', 'tests', 'agents');

// Runs tavelin-corehost with `args` to its end, `input` on its standard input.
async function runCorehost(args, path, input) {
  const host = spawn(corehost, args, {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, PATH: `${path}:${process.env.PATH}` },
  });
  let stdout = '';
  let stderr = '';
  host.stdout.setEncoding('utf8').on('data', (chunk) => (stdout += chunk));
  host.stderr.setEncoding('utf8').on('data', (chunk) => (stderr += chunk));
  const exited = once(host, 'exit');
  host.stdin.end(input);
  const timer = setTimeout(() => host.kill('SIGKILL'), 120_000);
  const [code] = await exited;
  clearTimeout(timer);
  return { code, stdout, stderr };
}

test('one prompt on standard input runs one turn, and the end of input shuts the core down', async (t) => {
  // Socket paths must fit in 108 bytes, so the folder stays short.
  const dir = mkdtempSync('/tmp/tvl-core-');
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const data = join(dir, 'data');
  const scenario = join(dir, 'chat.json');
  writeFileSync(
    scenario,
    JSON.stringify({
      bridge: true,
      prompts: [
        [
          { tool: { name: 'tabs_list', arguments: {} } },
          {
            permission: {
              toolCall: { toolCallId: 'ask-1', title: 'Write notes.md' },
              options: [
                { optionId: 'no', name: 'Reject', kind: 'reject_once' },
                { optionId: 'yes', name: 'Allow', kind: 'allow_once' },
              ],
            },
            await: true,
          },
          { update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'done' } } },
        ],
      ],
    }),
  );

  const { code, stdout, stderr } = await runCorehost(
    ['--data-dir', data, '--agent', 'claude', '--model', scenario, '--approve', 'yes'],
    agentDir,
    'Look at my tabs\n',
  );

  assert.equal(code, 0, `stderr: ${stderr}`);
  const lines = stdout.trimEnd().split('\n');
  assert.equal(lines[0], `ready ${join(data, 'mcp.sock')}`);
  const values = lines.slice(1).map((line) => JSON.parse(line));
  assert.deepEqual(
    values.slice(0, 4).map((v) => v.kind),
    ['claude', 'codex', 'copilot', 'grok'],
  );
  assert.equal(values[0].command, join(agentDir, 'claude-agent-acp'));
  const [chat, ...events] = values.slice(4);
  assert.equal(chat.event, 'chat');
  assert.match(chat.session_id, /^agent-[0-9a-f]{32}$/);
  const listed = events[2];
  assert.deepEqual(events, [
    { event: 'tool_call', phase: 'Start', id: 'tool-1', title: 'tabs_list', kind: 'other', status: 'in_progress' },
    { event: 'tool_call', phase: 'Update', id: 'tool-1', title: null, kind: null, status: 'completed' },
    { event: 'message_chunk', text: listed.text },
    {
      event: 'permission_request',
      tool_call_id: 'ask-1',
      title: 'Write notes.md',
      options: [
        { id: 'no', name: 'Reject', kind: 'reject_once' },
        { id: 'yes', name: 'Allow', kind: 'allow_once' },
      ],
    },
    { event: 'message_chunk', text: 'done' },
    { event: 'turn_end', reason: 'EndTurn' },
  ]);
  assert.ok(Array.isArray(JSON.parse(listed.text).tabs ?? JSON.parse(listed.text)), listed.text);
  // The host's answer, the first allow-once option, reached the agent.
  const answers = readFileSync(`${scenario}.transcript`, 'utf8')
    .split('\n')
    .filter((line) => line.startsWith('recv '))
    .map((line) => JSON.parse(line.slice(5)))
    .filter((message) => message.result?.outcome);
  assert.deepEqual(answers.map((message) => message.result.outcome), [{ outcome: 'selected', optionId: 'yes' }]);
  assert.equal(existsSync(join(data, 'mcp.sock')), false);
});

test('an agent that quits before it answers says why, or that its session has ended', async (t) => {
  const cases = [
    {
      name: 'writes why to standard error',
      script: `echo "warming up" >&2\necho "error: unknown option '$1'" >&2\nexit 1`,
      message: "the agent session has ended: error: unknown option '--no-auto-update'",
    },
    { name: 'says nothing', script: 'exit 1', message: 'the agent session has ended' },
  ];
  for (const c of cases) {
    const dir = mkdtempSync('/tmp/tvl-core-');
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    const bin = join(dir, 'bin');
    mkdirSync(bin);
    // Answers the version probe like an agent, then refuses the launch.
    writeFileSync(
      join(bin, 'grok'),
      `#!/bin/sh\nif [ "$1" = --version ]; then echo "grok 1.0.0"; exit 0; fi\n${c.script}\n`,
      { mode: 0o755 },
    );
    const { code, stdout, stderr } = await runCorehost(['--data-dir', join(dir, 'data'), '--agent', 'grok'], bin, '');

    assert.equal(code, 1, `${c.name}; stderr: ${stderr}`);
    const last = JSON.parse(stdout.trimEnd().split('\n').at(-1));
    assert.deepEqual(last, { event: 'failed', message: c.message }, c.name);
  }
});
