// The click tool through tavelin-mcp against a headless Chromium that loads
// pages from a loopback server: which clicks ask the user, what the user is
// asked, and what a declined or refused click leaves alone.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  browserArgs,
  callOk,
  callText,
  connectAgent,
  credentials,
  deadlineMs,
  onAppHost,
  openLoaded,
  PageServer,
  startHost,
  testHostOnly,
  waitForText,
} from './helpers.mjs';

const routineRuns = testHostOnly('routine runs');

// Returns the ref that a snapshot lists for `role` "`name`"; fails the test
// when it lists none, or more than one.
function refOf(outline, role, name) {
  const line = `- ${role} ${JSON.stringify(name)} `;
  const refs = outline
    .split('\n')
    .filter((text) => text.trimStart().startsWith(line))
    .map((text) => /\[ref=(e\d+)\]$/.exec(text)?.[1]);
  assert.equal(refs.length, 1, `${line} in\n${outline}`);
  assert.ok(refs[0], `${line} has no ref in\n${outline}`);
  return refs[0];
}

describe('click in a real browser', () => {
  const agentWho = credentials('agent');
  const routineWho = { ...credentials('routine'), sites: '127.0.0.1' };
  let pages;
  let host;
  let agent;
  let routine;

  // Opens `path` of the page server for `client`, waits for `text` and returns the tab.
  function openPage(client, path, text) {
    return openLoaded(client, pages.url(path), text);
  }

  // Resolves once tabs_list shows `tab` on `url`. The test browser lists a
  // navigating tab with an empty address for a moment, which a routine's
  // site gate refuses, so a routine waits for the new page this way first.
  async function waitForUrl(client, tab, url) {
    const until = Date.now() + deadlineMs;
    for (;;) {
      const listed = JSON.parse(await callOk(client, 'tabs_list'));
      if (listed.some((info) => info.id === tab && info.url === url)) return;
      if (Date.now() > until) throw new Error(`timed out waiting for tab ${tab} to show ${url}: ${JSON.stringify(listed)}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  // Clicks the element a fresh snapshot lists as `role` "`name`" and returns
  // the approvals the click asked for with its result. The host declines
  // every approval, so a declined click has asked one.
  async function click(client, tab, role, name) {
    const ref = refOf(await callOk(client, 'snapshot', { tab }), role, name);
    const before = host.approvals().length;
    const { isError, text } = await callText(client, 'click', { tab, ref });
    const now = text.startsWith('The user declined') ? await host.waitForApprovals(before + 1) : host.approvals();
    return { isError, text, asked: now.slice(before) };
  }

  // What each approval asked, without its id and requester.
  function questions(asked) {
    return asked.map(({ kind, summary }) => ({ kind, summary }));
  }

  function declined(summary) {
    return `The user declined this action (${summary}). Do not retry it unless the user asks.`;
  }

  before(async () => {
    pages = await PageServer.start();
    host = await startHost(
      browserArgs({ sessions: [agentWho], routines: onAppHost ? [] : [routineWho], approve: 'no' }),
    );
    agent = await connectAgent(host, agentWho);
    if (!onAppHost) routine = await connectAgent(host, routineWho);
  });

  after(async () => {
    for (const client of [agent, routine]) await client?.close().catch(() => {});
    await host?.dispose();
    await pages?.close();
  });

  test('a click on an unobstructed link follows it without asking', async () => {
    const tab = await openPage(agent, 'click/links.html', 'Links to follow.');
    const { isError, text, asked } = await click(agent, tab, 'link', 'Home');
    assert.equal(text, 'clicked link "Home"');
    assert.equal(isError, false);
    assert.deepEqual(asked, []);
    await waitForText(agent, tab, 'This is page A.');
  });

  test('"Buy now" asks for one purchase approval, and a decline leaves the page alone', async () => {
    const tab = await openPage(agent, 'click/buy.html', 'One lamp');
    const { isError, text, asked } = await click(agent, tab, 'button', 'Buy now');
    const summary = `Click button "Buy now" on http://127.0.0.1:${pages.port}`;
    assert.equal(asked.length, 1, JSON.stringify(asked));
    assert.equal(asked[0].kind, 'purchase');
    assert.equal(asked[0].summary, summary);
    assert.equal(asked[0].origin, `http://127.0.0.1:${pages.port}`);
    assert.equal(asked[0].tab, tab);
    assert.equal(text, declined(summary));
    assert.equal(isError, true);
    assert.match(await callOk(agent, 'read_page', { tab }), /clicks: 0/);
  });

  test("a form's Next button asks to submit the form; a Next button outside any form does not", async () => {
    const form = await openPage(agent, 'click/form.html', 'Step one of two.');
    const submit = await click(agent, form, 'button', 'Next');
    const summary = `Click button "Next" on http://127.0.0.1:${pages.port}`;
    assert.deepEqual(questions(submit.asked), [{ kind: 'submit_form', summary }]);
    assert.equal(submit.text, declined(summary));
    assert.match(await callOk(agent, 'read_page', { tab: form }), /^Title: Form step\n/);

    const wizard = await openPage(agent, 'click/wizard.html', 'Slide one of three.');
    const next = await click(agent, wizard, 'button', 'Next');
    assert.equal(next.text, 'clicked button "Next"');
    assert.equal(next.isError, false);
    assert.deepEqual(next.asked, []);
    await waitForText(agent, wizard, 'slide: 2');
  });

  test('an overlay the snapshot does not list makes the click ask, naming the cover', async () => {
    const tab = await openPage(agent, 'click/overlay.html', 'A cookie wall covers the page.');
    const { isError, text, asked } = await click(agent, tab, 'button', 'Show');
    const summary = `Click button "Show" on http://127.0.0.1:${pages.port}; the click lands on another element that covers it`;
    assert.deepEqual(questions(asked), [{ kind: 'other', summary }]);
    assert.equal(text, declined(summary));
    assert.equal(isError, true);
    assert.match(await callOk(agent, 'read_page', { tab }), /clicks: 0/);
  });

  test("a routine run follows links on its own site or to a script, and refuses one to another site", { skip: routineRuns }, async () => {
    const tab = await openPage(routine, 'click/links.html', 'Links to follow.');
    const away = await click(routine, tab, 'link', 'Elsewhere');
    assert.equal(
      away.text,
      `http://localhost:${pages.port} is not one of this routine's sites (127.0.0.1). Stay on those sites; the user can add more in the routine's settings.`,
    );
    assert.equal(away.isError, true);
    assert.deepEqual(away.asked, []);
    assert.match(await callOk(routine, 'read_page', { tab }), /^Title: Links\n/);

    // A script address keeps the run where it is.
    const script = await click(routine, tab, 'link', 'Script');
    assert.equal(script.text, 'clicked link "Script"');
    assert.deepEqual(script.asked, []);

    const home = await click(routine, tab, 'link', 'Home');
    assert.equal(home.text, 'clicked link "Home"');
    assert.deepEqual(home.asked, []);
    await waitForUrl(routine, tab, pages.url('a.html'));
    await waitForText(routine, tab, 'This is page A.');
  });

  test('each click above left one audit line with its outcome and session', async () => {
    const clicks = host
      .auditLines()
      .map((line) => JSON.parse(line))
      .filter((line) => line.tool === 'click');
    assert.deepEqual(
      clicks.map(({ outcome, detail }) => [outcome, detail?.session]),
      [
        ['ok', agentWho.session],
        ['denied', agentWho.session],
        ['denied', agentWho.session],
        ['ok', agentWho.session],
        ['denied', agentWho.session],
        // The routine's clicks, where routine runs exist.
        ...(onAppHost
          ? []
          : [
              ['denied', routineWho.session],
              ['ok', routineWho.session],
              ['ok', routineWho.session],
            ]),
      ],
    );
    for (const line of clicks) assert.deepEqual(Object.keys(line.args), ['tab', 'ref']);
  });
});
