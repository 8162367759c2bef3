// The sign-in tool through tavelin-mcp against a headless Chromium: loopback
// sign-in pages, and a fake 1Password CLI that logs each run and answers
// from canned files.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { once } from 'node:events';
import { createServer } from 'node:https';
import { join } from 'node:path';

import {
  callError,
  callOk,
  callTool,
  connectAgent,
  observeResults,
  openLoaded,
  pagesDir,
  PageServer,
  sourceDir,
  startHost,
  testHostOnly,
  waitForText,
} from './helpers.mjs';

const fixtures = join(sourceDir, 'tests/e2e/fixtures');
const listArgs = ['item', 'list', '--categories', 'Login', '--format', 'json'];
const getArgs = (id) => ['item', 'get', id, '--format', 'json', '--reveal'];
const opEnvironment = new Set(['HOME', 'USER', 'LANG', 'TMPDIR', 'PWD']);

function guardText(activity) {
  return `This page holds credentials tavelin filled, so ${activity} is off. Submit the sign-in form or navigate away first.`;
}

// The username and password of a canned login.
function loginValues(id) {
  const { fields } = JSON.parse(readFileSync(join(fixtures, `op-item-${id}.json`), 'utf8'));
  const value = (purpose) => fields.find((field) => field.purpose === purpose).value;
  return { username: value('USERNAME'), password: value('PASSWORD') };
}

// A copy of the fake `op` in a folder of its own, with its canned answers.
class FakeOp {
  constructor() {
    this.dir = mkdtempSync('/tmp/tvl-op-');
    this.path = join(this.dir, 'op');
    copyFileSync(join(fixtures, 'op'), this.path);
    chmodSync(this.path, 0o755);
    for (const id of ['work-login', 'home-login']) {
      copyFileSync(join(fixtures, `op-item-${id}.json`), join(this.dir, `op-item-${id}.json`));
    }
    this.useListing('op-list-one.json');
  }

  useListing(name) {
    copyFileSync(join(fixtures, name), join(this.dir, 'op-list.json'));
  }

  clearLog() {
    rmSync(join(this.dir, 'op.log'), { force: true });
  }

  // The runs since the log was last cleared: their arguments and environment.
  runs() {
    const log = join(this.dir, 'op.log');
    if (!existsSync(log)) return [];
    const runs = [];
    for (const line of readFileSync(log, 'utf8').split('\n')) {
      if (line === 'run' || line.startsWith('run ')) {
        runs.push({ args: line.split(' ').slice(1), env: {} });
      } else if (line.startsWith('env ')) {
        const [name, ...value] = line.slice(4).split('=');
        runs.at(-1).env[name] = value.join('=');
      }
    }
    return runs;
  }

  dispose() {
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// An https server on 127.0.0.1 with a self-signed certificate made now, which
// the browser has no reason to trust.
async function startUntrustedHttps() {
  const dir = mkdtempSync('/tmp/tvl-tls-');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem'),
  ], { stdio: 'ignore' });
  const page = readFileSync(join(pagesDir, 'login/form.html'));
  const server = createServer(
    { key: readFileSync(join(dir, 'key.pem')), cert: readFileSync(join(dir, 'cert.pem')) },
    (request, response) => {
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', Connection: 'close' });
      response.end(page);
    },
  );
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    url: `https://127.0.0.1:${server.address().port}/login/form.html`,
    async close() {
      server.closeAllConnections();
      server.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The fake `op` is trusted through the test host's --op, which skips the
// install check that the product runs before every start.
describe('login in headless Chromium with a fake 1Password CLI', { skip: testHostOnly('a trusted scripted op') }, () => {
  const who = { session: `agent-${randomBytes(16).toString('hex')}`, secret: randomBytes(32).toString('hex') };
  const work = loginValues('work-login');
  const home = loginValues('home-login');
  const secrets = [work.username, work.password, home.username, home.password];
  let pages;
  let op;
  let host;
  let agent;
  // Every tool result the suite received, as the agent saw it.
  const seen = [];
  observeResults((result) => seen.push(JSON.stringify(result)));

  function loginAuditLines(someHost) {
    return someHost.auditLines().map((line) => JSON.parse(line)).filter((line) => line.tool === 'login');
  }

  before(async () => {
    pages = await PageServer.start();
    op = new FakeOp();
    // Sign-in on 127.0.0.1 needs no question; the user declines everything
    // on the second origin. The browser shows pages whose certificate it does
    // not trust, as after the user chose to go on, so such a page opens at all.
    host = await startHost([
      '--driver', 'chromium', '--approve', 'yes', '--op', op.path, '--auto-approve-login', '127.0.0.1',
      '--decline-origin', new URL(pages.otherUrl('')).origin, '--browser-arg', '--ignore-certificate-errors',
      '--session', `${who.session}:${who.secret}`,
    ]);
    agent = await connectAgent(host, who);
  });

  after(async () => {
    await agent?.close().catch(() => {});
    await host?.dispose();
    await pages?.close();
    op?.dispose();
  });

  beforeEach(() => {
    op.clearLog();
    op.useListing('op-list-one.json');
  });

  test('fills username and password, and the guard hides them until the tab leaves the page', async () => {
    const tab = await openLoaded(agent, pages.url('login/form.html'), 'nothing typed');
    assert.equal(await callOk(agent, 'login', { tab }), `filled username and password for 127.0.0.1:${pages.port}`);
    await waitForText(
      agent,
      tab,
      `username length ${work.username.length}, password length ${work.password.length}, method post`,
    );
    // One exact login on a site listed for automatic sign-in: nobody was asked.
    assert.deepEqual(host.approvals(), []);
    const runs = op.runs();
    assert.deepEqual(runs.map((run) => run.args), [listArgs, getArgs('work-login')]);
    for (const run of runs) {
      for (const name of Object.keys(run.env)) assert.ok(opEnvironment.has(name), `op got ${name}`);
    }
    const [audit] = loginAuditLines(host);
    assert.equal(audit.outcome, 'ok');
    assert.deepEqual(audit.detail, { origin: `http://127.0.0.1:${pages.port}`, item: 'Work', session: who.session });

    const snapshot = await callOk(agent, 'snapshot', { tab });
    assert.equal(snapshot.match(/ value=<redacted>/g)?.length, 2, snapshot);
    assert.equal(await callError(agent, 'screenshot', { tab }), guardText('taking a screenshot'));
    assert.equal(
      await callError(agent, 'wait_for', { tab, selector: '#report', timeout_ms: 0 }),
      guardText('waiting for a selector'),
    );

    await callOk(agent, 'navigate', { tab, url: pages.url('a.html') });
    await waitForText(agent, tab, 'This is page A.');
    const shot = await callTool(agent, 'screenshot', { tab });
    assert.notEqual(shot.isError, true, JSON.stringify(shot));
    assert.equal(shot.content[0].type, 'image');
    assert.equal(
      await callOk(agent, 'wait_for', { tab, selector: '#greeting', timeout_ms: 0 }),
      'found selector "#greeting"',
    );

    // Nothing the agent, the audit log or the host's log holds names a value.
    const captured = [...seen, ...host.auditLines(), host.stderr].join('\n');
    for (const secret of secrets) {
      for (const form of [secret, JSON.stringify(secret).slice(1, -1)]) {
        assert.ok(!captured.includes(form), `a credential value leaked: ${form}`);
      }
    }
  });

  test('the password field is the visible one of a form that posts to its own origin', async () => {
    const tab = await openLoaded(agent, pages.url('login/decoys.html'), 'nothing typed');
    assert.equal(await callOk(agent, 'login', { tab }), `filled username and password for 127.0.0.1:${pages.port}`);
    await waitForText(agent, tab, 'values in: user, pass');
    // The page has a one-time-code field, but the login holds no code.
    assert.deepEqual(op.runs().map((run) => run.args), [listArgs, getArgs('work-login')]);
  });

  test('a sign-up form gets only the username, for a sign-in in two steps', async () => {
    const tab = await openLoaded(agent, pages.url('login/signup.html'), 'nothing typed');
    assert.equal(
      await callOk(agent, 'login', { tab }),
      `username filled for 127.0.0.1:${pages.port}; submit and call login again for the password step`,
    );
    await waitForText(agent, tab, 'values in: email');
  });

  test('a GET form that a script handles is switched to POST before the values go in', async () => {
    const tab = await openLoaded(agent, pages.url('login/get-form.html'), 'nothing typed');
    assert.equal(await callOk(agent, 'login', { tab }), `filled username and password for 127.0.0.1:${pages.port}`);
    await waitForText(agent, tab, `password length ${work.password.length}, method post`);
  });

  test('a GET submission of a form holding a filled field is cancelled', async () => {
    const tab = await openLoaded(agent, pages.url('login/back-to-get.html'), 'nothing typed');
    assert.equal(await callOk(agent, 'login', { tab }), `filled username and password for 127.0.0.1:${pages.port}`);
    await waitForText(agent, tab, 'GET submission cancelled');
  });

  test('a form that starts sending to another origin after the username does not get the password', async () => {
    const tab = await openLoaded(agent, pages.url('login/moving-form.html'), 'still here');
    assert.equal(
      await callError(agent, 'login', { tab }),
      'This sign-in form now sends to another site, so tavelin stopped filling it. Do not retry; the user can sign in manually.',
    );
    await waitForText(agent, tab, 'moved');
    assert.equal(loginAuditLines(host).at(-1).outcome, 'denied');
  });

  test('two matching logins need a choice, and choice 2 is the second by title', async () => {
    op.useListing('op-list-two.json');
    const tab = await openLoaded(agent, pages.url('login/form.html'), 'nothing typed');
    const origin = `http://127.0.0.1:${pages.port}`;
    assert.equal(
      await callError(agent, 'login', { tab }),
      `2 1Password logins match ${origin}. Call login again with choice set to a number from 1 to 2; the user sees which login it is before anything is filled.`,
    );
    assert.deepEqual(op.runs().map((run) => run.args), [listArgs]);

    const asked = host.approvals().length;
    assert.equal(await callOk(agent, 'login', { tab, choice: 2 }), `filled username and password for 127.0.0.1:${pages.port}`);
    const approvals = await host.waitForApprovals(asked + 1);
    assert.equal(approvals.length, asked + 1);
    assert.equal(approvals.at(-1).summary, `Sign in to ${origin} with 1Password item "Work"`);
    assert.equal(approvals.at(-1).kind, 'login');
    assert.deepEqual(op.runs().map((run) => run.args), [listArgs, listArgs, getArgs('work-login')]);
  });

  test('a declined sign-in never reads the login', async () => {
    const tab = await openLoaded(agent, pages.otherUrl('login/form.html'), 'nothing typed');
    const asked = host.approvals().length;
    assert.equal(
      await callError(agent, 'login', { tab }),
      'The user declined the sign-in. Do not retry it unless the user asks.',
    );
    assert.deepEqual(op.runs().map((run) => run.args), [listArgs]);
    assert.equal((await host.waitForApprovals(asked + 1)).at(-1).summary, `Sign in to http://localhost:${pages.port} with 1Password item "Work"`);
    const audit = loginAuditLines(host).at(-1);
    assert.equal(audit.outcome, 'denied');
    assert.equal(audit.detail.item, 'Work');
    assert.match(await callOk(agent, 'read_page', { tab }), /nothing typed/);
  });

  test('an https page whose certificate the browser does not vouch for is refused before op runs', async () => {
    const https = await startUntrustedHttps();
    try {
      // The page itself is shown, its sign-in form included.
      const tab = await openLoaded(agent, https.url, 'nothing typed');
      const origin = new URL(https.url).origin;
      assert.equal(
        await callError(agent, 'login', { tab }),
        `Refusing to fill credentials into ${origin}: the browser does not vouch for its certificate.`,
      );
      assert.deepEqual(op.runs(), []);
      assert.deepEqual(host.approvals().filter((request) => request.origin === origin), []);
    } finally {
      await https.close();
    }
  });
});
