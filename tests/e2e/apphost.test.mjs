// The desktop application's own host, tavelin-apphost: the core over the
// tab manager of the real window, reached through tavelin-mcp. What only a
// window has: the user's tabs from the command line, the strip's order and
// tabs leaving it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

import {
  binDir,
  callOk,
  connectAgent,
  credentials,
  Host,
  onAppHost,
  openLoaded,
  PageServer,
  startHost,
  waitUntil,
} from './helpers.mjs';

assert.ok(onAppHost, 'this suite runs on tavelin-apphost only (TAVELIN_E2E_HOST=app)');

async function listed(client) {
  return JSON.parse(await callOk(client, 'tabs_list'));
}

describe('the window of tavelin-apphost', () => {
  let pages;
  let host;
  let user;
  const clients = [];

  before(async () => {
    pages = await PageServer.start();
    host = await startHost([pages.url('a.html')]);
    user = await connectAgent(host);
  });

  after(async () => {
    for (const client of [user, ...clients]) await client?.close().catch(() => {});
    await host?.dispose();
    await pages?.close();
  });

  async function agent() {
    const client = await connectAgent(host, credentials('agent'));
    clients.push(client);
    return client;
  }

  test("an address on the command line is the user's active tab", async () => {
    const tabs = await listed(user);
    assert.equal(tabs.length, 1, JSON.stringify(tabs));
    const [tab] = tabs;
    assert.equal(tab.url, pages.url('a.html'));
    assert.equal(tab.owner, null);
    assert.equal(tab.active, true);
    assert.equal(tab.agent_active, false);
    // The engine keeps its profile in the same data directory as the core.
    assert.ok(existsSync(join(host.dir, 'Default')));
  });

  test("each session's tabs lie together after its first, whichever opened last", async () => {
    const [userTab] = await listed(user);
    const first = await agent();
    const second = await agent();
    const a1 = await openLoaded(first, pages.url('a.html'), 'This is page A.');
    const b1 = await openLoaded(second, pages.url('b.html'), 'This is page B.');
    const a2 = await openLoaded(first, pages.url('b.html'), 'This is page B.');
    const b2 = await openLoaded(second, pages.url('a.html'), 'This is page A.');

    const strip = await listed(user);
    assert.deepEqual(
      strip.map((tab) => tab.id),
      [userTab.id, a1, a2, b1, b2],
    );
    // Agents open their tabs behind the user's.
    assert.deepEqual(
      strip.map((tab) => tab.active),
      [true, false, false, false, false],
    );
    // Each session sees its own tabs and the user's, never the other's.
    assert.deepEqual((await listed(first)).map((tab) => tab.id), [userTab.id, a1, a2]);
    assert.deepEqual((await listed(second)).map((tab) => tab.id), [userTab.id, b1, b2]);
  });

  test('tab_close takes the tab out of the strip', async () => {
    const client = await agent();
    const tab = await openLoaded(client, pages.url('a.html'), 'This is page A.');
    assert.ok((await listed(user)).some((info) => info.id === tab));
    assert.equal(await callOk(client, 'tab_close', { tab }), `closed tab ${tab}`);
    assert.ok(!(await listed(user)).some((info) => info.id === tab));
    assert.ok(!(await listed(client)).some((info) => info.id === tab));
  });
});

describe('quitting tavelin-apphost while an approval waits for the user', () => {
  let pages;
  let host;
  let agent;

  before(async () => {
    pages = await PageServer.start();
    // No --approve: the sheet waits for the user, as in the product.
    host = await startHost([]);
    agent = await connectAgent(host, credentials('agent'));
  });

  after(async () => {
    await agent?.close().catch(() => {});
    await host?.dispose();
    await pages?.close();
  });

  test('ends the sheet, so the quit does not wait for the approval limit, and removes the socket', async () => {
    const tab = await openLoaded(agent, pages.url('click/buy.html'), 'One lamp');
    const outline = await callOk(agent, 'snapshot', { tab });
    const ref = /- button "Buy now" .*\[ref=(e\d+)\]$/m.exec(outline)?.[1];
    assert.ok(ref, outline);
    // The click waits on the sheet; its answer may not come back before the host is gone.
    agent.callTool({ name: 'click', arguments: { tab, ref } }).catch(() => {});
    const [asked] = await host.waitForApprovals(1);
    assert.equal(asked.kind, 'purchase');

    // stop() kills the host when it has not ended within the deadline.
    const { code, signal } = await host.stop();
    assert.equal(signal, null, `host stderr: ${host.stderr}`);
    assert.equal(code, 0, `host stderr: ${host.stderr}`);
    assert.ok(!existsSync(host.socket));
  });
});

describe('an approval sheet whose request is withdrawn', () => {
  let pages;
  let host;

  before(async () => {
    pages = await PageServer.start();
    // No --approve: the sheet waits for the user, as in the product.
    host = await startHost([]);
  });

  after(async () => {
    await host?.dispose();
    await pages?.close();
  });

  const cases = [
    {
      name: 'the bridge is killed',
      leave: (agent) => {
        agent.callTool({ name: 'click', arguments: agent.clickArgs }).catch(() => {});
        return () => process.kill(agent.transport.pid, 'SIGKILL');
      },
    },
    {
      name: 'the client cancels the call',
      leave: (agent) => {
        const abort = new AbortController();
        agent.callTool({ name: 'click', arguments: agent.clickArgs }, undefined, { signal: abort.signal }).catch(() => {});
        return () => abort.abort();
      },
    },
  ];

  for (const { name, leave } of cases) {
    test(`ends the sheet when ${name}, buys nothing and audits that the client left`, async (t) => {
      const who = credentials('agent');
      const agent = await connectAgent(host, who);
      const tab = await openLoaded(agent, pages.url('click/buy.html'), 'One lamp');
      const outline = await callOk(agent, 'snapshot', { tab });
      const ref = /- button "Buy now" .*\[ref=(e\d+)\]$/m.exec(outline)?.[1];
      assert.ok(ref, outline);
      agent.clickArgs = { tab, ref };
      const sheets = (event) => host.lines().filter((line) => line.event === event);
      const before = host.approvals().length;
      const shownBefore = sheets('sheet_shown').length;
      const endedBefore = sheets('sheet_ended').length;
      const withdraw = leave(agent);
      const asked = (await host.waitForApprovals(before + 1)).at(-1);
      assert.equal(asked.kind, 'purchase');
      // A withdrawal that overtakes its request shows no sheet at all; this one waits for it.
      await waitUntil(() => sheets('sheet_shown').length > shownBefore, 'the sheet to show');

      const left = Date.now();
      withdraw();
      const ended = () => sheets('sheet_ended').slice(endedBefore);
      await waitUntil(() => ended().length > 0, 'the sheet to end');
      t.diagnostic(`the sheet ended ${Date.now() - left} ms after the request was withdrawn`);
      assert.deepEqual(ended(), [{ event: 'sheet_ended', message: asked.summary, result: -1001 }]);

      const clicks = () =>
        host
          .auditLines()
          .map((line) => JSON.parse(line))
          .filter((line) => line.tool === 'click' && line.detail?.session === who.session);
      await waitUntil(() => clicks().length > 0, "the click's audit line");
      assert.deepEqual(
        clicks().map((line) => line.outcome),
        ['error: the client left before the call ended'],
      );
      await agent.close().catch(() => {});

      // The same session, back: the page was never clicked.
      const back = await connectAgent(host, who);
      try {
        assert.match(await callOk(back, 'read_page', { tab }), /clicks: 0/);
      } finally {
        await back.close();
      }
    });
  }
});

// A page whose button asks its server for /clicked, on a server of its own
// that writes down every path asked for.
async function clickPageServer() {
  const paths = [];
  const http = createServer((request, response) => {
    paths.push(request.url);
    if (request.url === '/clicked') {
      response.writeHead(200, { 'Content-Type': 'text/plain', 'Cache-Control': 'no-store' });
      response.end('ok');
      return;
    }
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    response.end(
      '<!doctype html><title>Agent page</title><p>Ready for the agent.</p>' +
        `<button onclick="fetch('/clicked')">Press me</button>`,
    );
  });
  http.listen(0, '127.0.0.1');
  await once(http, 'listening');
  return {
    url: `http://127.0.0.1:${http.address().port}/`,
    paths,
    async close() {
      http.closeAllConnections();
      http.close();
      await once(http, 'close');
    },
  };
}

// Each event line as its kind, a tool call with its phase, status and title.
function shapes(events) {
  return events.map(({ event, phase, status, title }) =>
    event === 'tool_call' ? `${event} ${phase} ${status} ${title}` : event,
  );
}

// The event lines of one prompt through tavelin-corehost, once it has ended.
async function coreHostChat(scenario, prompt) {
  const dir = mkdtempSync('/tmp/tvl-core-');
  try {
    const child = spawn(
      join(binDir, 'tavelin-corehost'),
      ['--data-dir', join(dir, 'data'), '--agent', 'claude', '--model', scenario, '--approve', 'yes'],
      { stdio: ['pipe', 'pipe', 'pipe'] },
    );
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => (stdout += chunk));
    child.stderr.setEncoding('utf8').on('data', (chunk) => (stderr += chunk));
    const exited = once(child, 'exit');
    child.stdin.end(`${prompt}\n`);
    const timer = setTimeout(() => child.kill('SIGKILL'), 120_000);
    const [code] = await exited;
    clearTimeout(timer);
    assert.equal(code, 0, `core host stderr: ${stderr}`);
    return stdout
      .split('\n')
      .filter((line) => line.startsWith('{'))
      .map((line) => JSON.parse(line))
      .filter((line) => line.event);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

describe('the scripted agent through tavelin-apphost', () => {
  let server;
  let folder;
  let scenario;
  let host;

  before(async () => {
    server = await clickPageServer();
    folder = mkdtempSync('/tmp/tvl-scenario-');
    scenario = join(folder, 'scenario.json');
    writeFileSync(
      scenario,
      JSON.stringify({
        bridge: true,
        prompts: [
          [
            { tool: { name: 'tab_open', arguments: { url: server.url } } },
            { tool: { name: 'wait_for', arguments: { tab: '$tab', text: 'Ready for the agent.' } } },
            { tool: { name: 'snapshot', arguments: { tab: '$tab' } } },
            { tool: { name: 'click', arguments: { tab: '$tab', ref: '$ref:Press me' } } },
            { tool: { name: 'screenshot', arguments: { tab: '$tab' } } },
          ],
        ],
      }),
    );
    host = new Host(['--agent', 'claude', '--model', scenario, '--approve', 'yes'], { input: 'pipe' });
    await host.ready();
  });

  after(async () => {
    await host?.dispose();
    await server?.close();
    rmSync(folder, { recursive: true, force: true });
  });

  test('opens, reads and clicks a page in a tab of the window, owned by its chat', async () => {
    await waitUntil(() => host.lines().some((line) => line.event === 'chat'), 'the chat to start', 60_000);
    host.process.stdin.write('Press the button on the page.\n');
    await waitUntil(() => host.lines().some((line) => line.event === 'turn_end'), 'the end of the turn', 60_000);

    const events = host.lines().filter((line) => line.event);
    const [chat] = events;
    assert.equal(chat.event, 'chat');
    assert.match(chat.session_id, /^agent-[0-9a-f]{32}$/);
    const tools = ['tab_open', 'wait_for', 'snapshot', 'click', 'screenshot'];
    // Each tool starts, completes, and hands its result on: as text, the screenshot as a PNG.
    assert.deepEqual(shapes(events.slice(1)), [
      ...tools.flatMap((tool) => [
        `tool_call Start in_progress ${tool}`,
        `tool_call Update completed null`,
        tool === 'screenshot' ? 'tool_call_image' : 'message_chunk',
      ]),
      'turn_end',
    ]);
    const texts = events.filter((line) => line.event === 'message_chunk').map((line) => line.text);
    const { tab } = JSON.parse(texts[0]);
    assert.equal(texts[1], 'found text "Ready for the agent."');
    assert.match(texts[2], /- button "Press me" .*\[ref=e\d+\]/);
    // The agent clicks the last element the outline names "Press me": Chromium
    // 102 lists the button's text below it, a newer engine does not.
    const [, role] = texts[2]
      .split('\n')
      .reverse()
      .map((line) => /^\s*- (\w+) "Press me" /.exec(line))
      .find(Boolean);
    assert.equal(texts[3], `clicked ${role} "Press me"`);
    const image = events.find((line) => line.event === 'tool_call_image');
    assert.deepEqual(
      Buffer.from(image.png_base64, 'base64').subarray(0, 8),
      Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    );
    assert.equal(events.at(-1).reason, 'EndTurn');
    await waitUntil(() => server.paths.includes('/clicked'), 'the page to ask for /clicked');

    // The tab is in the window, the chat's own.
    const user = await connectAgent(host);
    try {
      const listed = JSON.parse(await callOk(user, 'tabs_list'));
      assert.deepEqual(
        listed.map(({ id, url, owner }) => ({ id, url, owner })),
        [{ id: tab, url: server.url, owner: chat.session_id }],
      );
    } finally {
      await user.close();
    }

    // The end of input, once the turn is over, ends the host.
    host.process.stdin.end();
    const [code, signal] = await host.exited;
    assert.equal(signal, null);
    assert.equal(code, 0, `host stderr: ${host.stderr}`);
    assert.ok(!existsSync(host.socket));

    // The core host, over its headless Chromium, gives the same lines for the
    // same chat, but for what the engines draw and name differently.
    const core = await coreHostChat(scenario, 'Press the button on the page.');
    assert.deepEqual(shapes(core.slice(1)), shapes(events.slice(1)));
    const coreTexts = core.filter((line) => line.event === 'message_chunk').map((line) => line.text);
    assert.equal(coreTexts[0], texts[0].replace(/\d+/, String(JSON.parse(coreTexts[0]).tab)));
    assert.equal(coreTexts[1], texts[1]);
  });
});

describe('tavelin itself', () => {
  // Starts tavelin on one data address in a home folder of its own and waits
  // until its core serves; `done` ends it and removes the folder.
  async function startTavelin() {
    const home = mkdtempSync('/tmp/tvl-app-');
    const environment = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data') };
    for (const name of ['XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR']) {
      environment[name] = join(home, name);
      mkdirSync(environment[name], { mode: 0o700 });
    }
    const app = { socket: join(home, 'data', 'tavelin', 'mcp.sock'), stderr: '' };
    // An address of its own, so no start page loads from the network.
    app.child = spawn(join(binDir, 'tavelin'), ['data:text/html,<title>Mine</title>'], {
      stdio: ['ignore', 'ignore', 'pipe'],
      env: environment,
    });
    app.child.stderr.setEncoding('utf8').on('data', (chunk) => (app.stderr += chunk));
    const exited = once(app.child, 'exit');
    // Resolves with the exit code and signal, killing it when it does not end in time.
    app.ended = async () => {
      const timer = setTimeout(() => app.child.kill('SIGKILL'), 20_000);
      const [code, signal] = await exited;
      clearTimeout(timer);
      return { code, signal };
    };
    app.done = async () => {
      if (app.child.exitCode === null && app.child.signalCode === null) app.child.kill('SIGKILL');
      await exited;
      rmSync(home, { recursive: true, force: true });
    };
    await waitUntil(() => existsSync(app.socket) || app.child.exitCode !== null, 'the core to serve', 60_000);
    assert.ok(existsSync(app.socket), `tavelin stderr: ${app.stderr}`);
    return app;
  }

  test('serves the core on its data directory and quits on SIGTERM, its socket gone', async () => {
    const app = await startTavelin();
    try {
      const user = await connectAgent({ socket: app.socket });
      try {
        const tabs = JSON.parse(await callOk(user, 'tabs_list'));
        assert.deepEqual(
          tabs.map(({ url, active, owner }) => ({ url: decodeURIComponent(url), active, owner })),
          [{ url: 'data:text/html,<title>Mine</title>', active: true, owner: null }],
        );
      } finally {
        await user.close();
      }

      app.child.kill('SIGTERM');
      const { code, signal } = await app.ended();
      assert.equal(signal, null, `tavelin stderr: ${app.stderr}`);
      assert.equal(code, 0, `tavelin stderr: ${app.stderr}`);
      assert.ok(!existsSync(app.socket));
    } finally {
      await app.done();
    }
  });

  test('quits once its only tab is closed, as its last window then closes', async () => {
    const app = await startTavelin();
    try {
      const user = await connectAgent({ socket: app.socket });
      try {
        const [only] = JSON.parse(await callOk(user, 'tabs_list'));
        // The answer may not come back before tavelin is gone.
        await user.callTool({ name: 'tab_close', arguments: { tab: only.id } }).catch(() => {});
      } finally {
        await user.close().catch(() => {});
      }
      const { code, signal } = await app.ended();
      assert.equal(signal, null, `tavelin stderr: ${app.stderr}`);
      assert.equal(code, 0, `tavelin stderr: ${app.stderr}`);
      assert.ok(!existsSync(app.socket));
    } finally {
      await app.done();
    }
  });
});

describe('a chat of the agent panel through tavelin-apphost --chat', () => {
  let pages;
  let folder;
  let host;

  before(async () => {
    pages = await PageServer.start();
    folder = mkdtempSync('/tmp/tvl-scenario-');
    const scenario = join(folder, 'scenario.json');
    const question = {
      toolCall: { toolCallId: 'ask-1', title: 'Go on?' },
      options: [
        { optionId: 'yes', name: 'Allow', kind: 'allow_once' },
        { optionId: 'no', name: 'Reject', kind: 'reject_once' },
      ],
    };
    writeFileSync(
      scenario,
      JSON.stringify({
        bridge: true,
        prompts: [
          [
            { update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'Hel' } } },
            { update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'lo' } } },
            { permission: question, await: true },
          ],
        ],
      }),
    );
    // The panel's chat starts its agent with the default model: the scenario goes by the variable.
    process.env.TAVELIN_AGENT_SCENARIO = scenario;
    host = new Host(['--chat', '--approve', 'yes', pages.url('a.html')], { input: 'pipe' });
    delete process.env.TAVELIN_AGENT_SCENARIO;
    await host.ready();
  });

  after(async () => {
    await host?.dispose();
    await pages?.close();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  test("sends each line with the window's page, prints the transcript at the turn's end and ends with its input", async () => {
    await openLoadedInWindow();
    host.process.stdin.write('Read it.\n');
    await waitUntil(() => host.lines().some((line) => line.event === 'transcript'), 'the transcript', 60_000);
    const user = await connectAgent(host);
    let tabs;
    try {
      tabs = JSON.parse(await callOk(user, 'tabs_list'));
    } finally {
      await user.close();
    }
    const transcript = host.lines().find((line) => line.event === 'transcript');
    assert.deepEqual(transcript, {
      event: 'transcript',
      items: [
        { kind: 'user', text: 'Read it.' },
        { kind: 'assistant', text: 'Hello' },
        { kind: 'notice', text: 'You approved: Go on?' },
      ],
      touched: tabs.map((tab) => tab.id),
      outputs: [],
    });

    host.process.stdin.end();
    const [code, signal] = await host.exited;
    assert.equal(signal, null);
    assert.equal(code, 0, `host stderr: ${host.stderr}`);
    assert.ok(!existsSync(host.socket));
  });

  // The user's tab has its page before the line that attaches it is typed.
  async function openLoadedInWindow() {
    const user = await connectAgent(host);
    try {
      const until = Date.now() + 60_000;
      for (;;) {
        const [tab] = JSON.parse(await callOk(user, 'tabs_list'));
        if (tab && !tab.loading && tab.url === pages.url('a.html')) return;
        if (Date.now() > until) throw new Error('timed out waiting for the page to load');
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    } finally {
      await user.close();
    }
  }
});

describe('tavelin-apphost under TAVELIN_MOCK_AGENT=1 without --chat', () => {
  test('says the terminal chat has no core to drive and exits 1', async () => {
    process.env.TAVELIN_MOCK_AGENT = '1';
    const host = new Host(['data:text/html,<title>Mine</title>']);
    delete process.env.TAVELIN_MOCK_AGENT;
    try {
      const [code] = await host.exited;
      assert.equal(code, 1, `host stderr: ${host.stderr}`);
      assert.deepEqual(JSON.parse(host.stdout.trim()), {
        event: 'failed',
        message: 'TAVELIN_MOCK_AGENT=1 starts no core: only --chat runs its demonstration',
      });
    } finally {
      await host.dispose();
    }
  });
});

describe('tavelin-apphost --approve answers site permission sheets', () => {
  // A page that asks to show notifications as it loads and titles itself with the answer.
  async function askingPage() {
    const http = createServer((request, response) => {
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      response.end('<title>asking</title><script>Notification.requestPermission().then(p => document.title = p)</script>');
    });
    http.listen(0, '127.0.0.1');
    await once(http, 'listening');
    return { url: `http://127.0.0.1:${http.address().port}/`, http };
  }

  for (const [approve, title] of [['yes', 'granted'], ['no', 'denied']]) {
    test(`--approve ${approve} prints the sheet's message and the page sees "${title}"`, async () => {
      const page = await askingPage();
      const host = await startHost(['--approve', approve, page.url]);
      const user = await connectAgent(host);
      try {
        await waitUntil(() => host.stdout.includes('"event":"permission"'), 'the permission line', 60_000);
        const line = host.stdout.split('\n').find((each) => each.includes('"event":"permission"'));
        assert.deepEqual(JSON.parse(line), { event: 'permission', message: '127.0.0.1 wants to show notifications.' });
        const until = Date.now() + 60_000;
        let tabs = [];
        while (tabs[0]?.title !== title) {
          assert.ok(Date.now() < until, `the page is titled ${title}: ${JSON.stringify(tabs)}`);
          await new Promise((resolve) => setTimeout(resolve, 100));
          tabs = JSON.parse(await callOk(user, 'tabs_list'));
        }
      } finally {
        await user.close().catch(() => {});
        await host.dispose();
        page.http.closeAllConnections();
        page.http.close();
      }
    });
  }
});
