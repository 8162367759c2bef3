// The routine service through the core interface: tavelin-corehost --routines
// (its core's service, not started) or, on the app host, tavelin-apphost
// --routines (the application's own, started at launch) reads one call per
// line and answers each with one JSON line; the scripted agent, installed as
// Claude Code in the build tree, runs the routines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { once } from 'node:events';
import { join } from 'node:path';

import { apphost, appEnvironment, binDir, onAppHost, PageServer, waitUntil } from './helpers.mjs';

const corehost = join(binDir, 'tavelin-corehost');
const agentDir = join(binDir, '..', 'tests', 'agents');
const answers = new Set(['routine', 'routine_error', 'refused']);
const nanosecondTime = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z$/;

// A corehost on `data` whose routines run `scenario`.
class RoutineHost {
  constructor(data, scenario) {
    this.stdout = '';
    this.stderr = '';
    this.taken = 0;
    // Each app host gets engine and home folders of its own beside the data.
    const base = onAppHost ? appEnvironment(mkdtempSync(`${data}-env-`)) : process.env;
    this.process = spawn(onAppHost ? apphost : corehost, ['--data-dir', data, '--routines'], {
      stdio: ['pipe', 'pipe', 'pipe'],
      env: { ...base, PATH: `${agentDir}:${process.env.PATH}`, TAVELIN_AGENT_SCENARIO: scenario },
    });
    this.process.stdout.setEncoding('utf8').on('data', (chunk) => (this.stdout += chunk));
    this.process.stderr.setEncoding('utf8').on('data', (chunk) => (this.stderr += chunk));
    this.exited = once(this.process, 'exit');
  }

  answers() {
    return this.stdout
      .split('\n')
      .slice(0, -1)
      .filter((line) => line.startsWith('{'))
      .map((line) => JSON.parse(line))
      .filter((line) => answers.has(line.event));
  }

  // Sends one line and resolves with the line that answers it.
  async send(line) {
    const wanted = this.taken++;
    this.process.stdin.write(`${line}\n`);
    await waitUntil(() => this.answers().length > wanted || this.process.exitCode !== null, `an answer to ${line}`,
                    60_000);
    assert.ok(this.answers().length > wanted, `the host ended: ${this.stderr}`);
    return this.answers()[wanted];
  }

  call(op, args = {}) {
    return this.send(JSON.stringify({ op, ...args }));
  }

  // The result of a call that must succeed.
  async result(op, args = {}) {
    const answer = await this.call(op, args);
    assert.equal(answer.event, 'routine', JSON.stringify(answer));
    assert.equal(answer.op, op);
    return answer.result;
  }

  async end() {
    this.process.stdin.end();
    const timer = setTimeout(() => this.process.kill('SIGKILL'), 30_000);
    const [code] = await this.exited;
    clearTimeout(timer);
    return code;
  }

  // Every process below the host, found before it dies.
  descendants(pid = this.process.pid) {
    let children = [];
    try {
      for (const task of readdirSync(`/proc/${pid}/task`))
        children.push(...readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean));
    } catch {
      return [];
    }
    return children.flatMap((child) => [Number(child), ...this.descendants(child)]);
  }

  // Kills the host at once, then what it had started, each by its id.
  async kill() {
    const below = this.descendants();
    this.process.kill('SIGKILL');
    await this.exited;
    for (const pid of below) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // Already gone with its parent.
      }
    }
  }
}

function folder(t) {
  // Socket paths must fit in 108 bytes, so the folder stays short.
  const dir = mkdtempSync('/tmp/tvl-rt-');
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function scenario(dir, steps) {
  const path = join(dir, 'scenario.json');
  writeFileSync(path, JSON.stringify({ bridge: true, prompts: [steps] }));
  return path;
}

const say = (text) => ({ update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text } } });

function draft(fields) {
  return { name: 'Check', prompt: 'Look at my tabs', agent: 'claude', allowed_origins: [], require_approval: false,
           enabled: true, ...fields };
}

test('a routine runs on its schedule, and the service answers every call by name', async (t) => {
  const dir = folder(t);
  const host = new RoutineHost(join(dir, 'data'), scenario(dir, [{ tool: { name: 'tabs_list', arguments: {} } }, say('All good')]));
  t.after(() => host.process.kill('SIGKILL'));

  const saved = await host.result('save_routine', { draft: draft({ schedule: '*/2 * * * * *', catch_up: 'skip' }) });
  assert.match(saved.id, /^[0-9a-f-]{36}$/);
  assert.deepEqual({ ...saved, id: undefined, next_run_at: undefined }, {
    id: undefined, name: 'Check', prompt: 'Look at my tabs', agent: 'claude', schedule: '*/2 * * * * *',
    allowed_origins: [], require_approval: false, enabled: true, catch_up: 'skip', next_run_at: undefined,
    last_run: null,
  });
  assert.match(saved.next_run_at, nanosecondTime);
  // The core host's service runs nothing until start; the application
  // started its own at launch.
  assert.deepEqual(await host.result('list_runs', { limit: 10 }), []);
  if (!onAppHost) assert.deepEqual(await host.result('start'), []);
  assert.deepEqual(await host.call('start'), {
    event: 'routine_error', op: 'start', variant: 'Conflict', message: 'routines are already running',
  });

  let runs = [];
  const until = Date.now() + 90_000;
  while (!runs.some((run) => run.status === 'succeeded')) {
    assert.ok(Date.now() < until, `no run succeeded: ${JSON.stringify(runs)}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
    runs = await host.result('list_runs', { limit: 10, routine_id: saved.id });
  }
  const done = runs.find((run) => run.status === 'succeeded');
  assert.equal(done.routine_id, saved.id);
  assert.ok(done.summary.endsWith('All good'), done.summary);
  assert.match(done.started_at, nanosecondTime);
  assert.match(done.finished_at, nanosecondTime);

  const run = await host.result('get_run', { id: done.id });
  assert.deepEqual(run.transcript[0].role, 'user');
  assert.ok(run.transcript[0].text.includes('Look at my tabs'), run.transcript[0].text);
  assert.ok(run.transcript.some((entry) => entry.role === 'tool' && entry.text === 'tabs_list: completed'),
            JSON.stringify(run.transcript));
  assert.deepEqual(run.screenshots, []);

  // Bytes go in and come back as base64, under the next free index.
  const png = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 255, 7]).toString('base64');
  assert.equal(await host.result('add_screenshot', { run_id: done.id, png, caption: 'first' }), 0);
  assert.equal(await host.result('add_screenshot', { run_id: done.id, png: png.slice(0, 12), caption: 'second' }), 1);
  assert.equal(await host.result('screenshot_png', { run_id: done.id, index: 0 }), png);
  assert.equal(await host.result('screenshot_png', { run_id: done.id, index: 1 }), png.slice(0, 12));
  assert.equal((await host.call('add_screenshot', { run_id: done.id, png: '', caption: 'empty' })).variant, 'Invalid');
  assert.deepEqual((await host.result('get_run', { id: done.id })).screenshots.map((s) => s.caption), ['first', 'second']);

  assert.deepEqual(await host.call('cancel_run', { id: done.id }), {
    event: 'routine_error', op: 'cancel_run', variant: 'Conflict',
    message: 'invalid status transition: Succeeded -> Cancelled',
  });
  assert.equal((await host.result('set_enabled', { id: saved.id, enabled: false })).enabled, false);
  assert.deepEqual(await host.result('pending_approvals'), []);
  assert.equal(await host.result('stop'), null);
  assert.deepEqual(await host.call('run_now', { routine_id: saved.id }), {
    event: 'routine_error', op: 'run_now', variant: 'Storage', message: 'scheduler is shut down',
  });
  assert.equal(await host.result('delete_routine', { id: saved.id }), null);
  assert.deepEqual(await host.call('get_routine', { id: saved.id }), {
    event: 'routine_error', op: 'get_routine', variant: 'NotFound', message: `not found: ${saved.id}`,
  });
  assert.equal(await host.end(), 0, host.stderr);
});

test('lines that name no call, or whose arguments do not fit it, are refused and change nothing', async (t) => {
  const dir = folder(t);
  const host = new RoutineHost(join(dir, 'data'), scenario(dir, [say('unused')]));
  t.after(() => host.process.kill('SIGKILL'));
  const cases = [
    ['{"op":"launch"}', 'no routine operation launch'],
    ['{"name":"x"}', 'a line is an object {"op":NAME,...}'],
    ['[1]', 'a line is an object {"op":NAME,...}'],
    ['{"op":"get_run"}', 'get_run: id is missing'],
    ['{"op":"get_run","id":7}', 'get_run: id must be a string'],
    ['{"op":"list_runs","limit":-1}', 'list_runs: limit must be a whole number from 0 to 4294967295'],
    ['{"op":"list_runs","limit":4294967296}', 'list_runs: limit must be a whole number from 0 to 4294967295'],
    ['{"op":"add_screenshot","run_id":"r","png":"abc","caption":""}', 'add_screenshot: png is not base64'],
    ['{"op":"add_screenshot","run_id":"r","png":"a=bc","caption":""}', 'add_screenshot: png is not base64'],
    ['{"op":"answer_approval","id":"a","approve":"yes"}', 'answer_approval: approve must be true or false'],
    [`{"op":"save_routine","draft":${JSON.stringify(draft({ agent: 'gemini' }))}}`,
     'save_routine: agent is claude, codex, copilot or grok'],
    [`{"op":"save_routine","draft":${JSON.stringify(draft({ catch_up: 'always' }))}}`,
     'save_routine: catch_up is run_once or skip'],
    [`{"op":"save_routine","draft":${JSON.stringify(draft({ allowed_origins: [1] }))}}`,
     'save_routine: allowed_origins must be a list of strings'],
  ];
  for (const [line, message] of cases) assert.deepEqual(await host.send(line), { event: 'refused', message }, line);
  assert.equal((await host.send('{"op":')).event, 'refused');
  assert.equal((await host.send('{"op":"stop","op":"start"}')).event, 'refused');
  assert.deepEqual(await host.result('list_routines'), []);
  // The store's own refusals come back as the service's errors.
  const invalid = await host.call('save_routine', { draft: draft({ schedule: 'every so often' }) });
  assert.equal(invalid.event, 'routine_error', JSON.stringify(invalid));
  assert.equal(invalid.variant, 'Invalid');
  assert.deepEqual(await host.result('list_routines'), []);
  assert.equal(await host.end(), 0, host.stderr);
});

test('a host killed mid-run finds the run failed when it starts again', async (t) => {
  const dir = folder(t);
  const data = join(dir, 'data');
  const steps = scenario(dir, [{ sleep: 120_000 }, say('too late')]);
  const first = new RoutineHost(data, steps);
  t.after(() => first.process.kill('SIGKILL'));
  const saved = await first.result('save_routine', { draft: draft({}) });
  const started = await first.result('run_now', { routine_id: saved.id });
  assert.equal(started.status, 'running');
  await first.kill();

  const second = new RoutineHost(data, steps);
  t.after(() => second.process.kill('SIGKILL'));
  // The application's own start at launch takes the failed run, on a thread
  // of its own: the first calls may still find it running.
  let failed;
  if (onAppHost) {
    const until = Date.now() + 60_000;
    for (;;) {
      failed = await second.result('list_runs', { limit: 5 });
      if (failed.length !== 1 || failed[0].status !== 'running' || Date.now() > until) break;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  } else {
    failed = await second.result('start');
  }
  assert.equal(failed.length, 1);
  assert.equal(failed[0].id, started.id);
  assert.equal(failed[0].status, 'failed');
  assert.equal(failed[0].error, 'tavelin quit while this run was in progress');
  assert.deepEqual((await second.result('list_runs', { limit: 5 })).map((run) => run.status), ['failed']);
  assert.equal(await second.end(), 0, second.stderr);
});

test("a run's tabs are its session's, its sites alone are open to it, and the audit names its session", async (t) => {
  const pages = await PageServer.start();
  t.after(() => pages.close());
  const dir = folder(t);
  const data = join(dir, 'data');
  const host = new RoutineHost(data, scenario(dir, [
    { tool: { name: 'tab_open', arguments: { url: pages.url('a.html') } } },
    { tool: { name: 'tab_open', arguments: { url: pages.otherUrl('b.html') } } },
    { tool: { name: 'tabs_list', arguments: {} } },
  ]));
  t.after(() => host.process.kill('SIGKILL'));
  const saved = await host.result('save_routine', {
    draft: draft({ allowed_origins: [`http://127.0.0.1:${pages.port}`] }),
  });
  const started = await host.result('run_now', { routine_id: saved.id });
  let run;
  const until = Date.now() + 60_000;
  do {
    await new Promise((resolve) => setTimeout(resolve, 200));
    run = await host.result('get_run', { id: started.id });
  } while (['running', 'queued'].includes(run.status) && Date.now() < until);
  assert.equal(run.status, 'succeeded', JSON.stringify(run));
  const session = `routine-${started.id}`;
  assert.deepEqual(run.transcript.filter((e) => e.role === 'tool').map((e) => e.text),
                   ['tab_open', 'tab_open: completed', 'tab_open', 'tab_open: failed', 'tabs_list',
                    'tabs_list: completed']);
  const listed = JSON.parse(run.summary);
  assert.deepEqual(listed.filter((tab) => tab.url === pages.url('a.html')).map((tab) => tab.owner), [session]);
  assert.ok(!listed.some((tab) => tab.url === pages.otherUrl('b.html')), run.summary);

  const audit = join(data, 'mcp-audit.jsonl');
  const lines = existsSync(audit) ? readFileSync(audit, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
  const opened = lines.filter((line) => line.tool === 'tab_open');
  assert.equal(opened.length, 2, JSON.stringify(lines));
  for (const line of opened) assert.equal(line.detail?.session, session, JSON.stringify(line));
  assert.equal(await host.end(), 0, host.stderr);
});
