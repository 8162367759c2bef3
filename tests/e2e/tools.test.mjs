// The tab, navigation and page tools through tavelin-mcp against a headless
// Chromium that loads pages from a loopback server.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  browserArgs,
  callError,
  callOk,
  callText,
  connectAgent,
  credentials,
  deadlineMs,
  onAppHost,
  openLoaded,
  openTab,
  PageServer,
  startHost,
  testHostOnly,
  waitForMs,
  waitForText,
} from './helpers.mjs';

const pngSignature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const routineRuns = testHostOnly('routine runs');

describe('tab, navigation and page tools in a real browser', () => {
  const first = credentials('agent');
  const second = credentials('agent');
  const routine = { ...credentials('routine'), sites: '127.0.0.1' };
  let pages;
  let host;
  const clients = [];
  let agent;
  let otherAgent;
  let routineAgent;


  before(async () => {
    pages = await PageServer.start();
    host = await startHost(browserArgs({ sessions: [first, second], routines: onAppHost ? [] : [routine] }));
    for (const who of onAppHost ? [first, second] : [first, second, routine]) clients.push(await connectAgent(host, who));
    [agent, otherAgent, routineAgent] = clients;
  });

  after(async () => {
    for (const client of clients) await client.close().catch(() => {});
    await host?.dispose();
    await pages?.close();
  });

  test('tab_open answers the new tab as a compact object', async () => {
    const text = await callOk(agent, 'tab_open', { url: pages.url('a.html') });
    assert.match(text, /^\{"tab":\d+\}$/);
    const { tab } = JSON.parse(text);
    await waitForText(agent, tab, 'This is page A.');
    const listed = JSON.parse(await callOk(agent, 'tabs_list'));
    assert.ok(listed.some((info) => info.id === tab), JSON.stringify(listed));
  });

  test('tab_open refuses a page that is not http, https or about:blank, and opens nothing', async () => {
    const before = JSON.parse(await callOk(agent, 'tabs_list')).length;
    for (const url of ['file:///etc/hostname', 'data:text/html,<p>hi</p>', 'about:blank#x']) {
      assert.equal(
        await callError(agent, 'tab_open', { url }),
        'tavelin agents can only open http and https pages or about:blank',
        url,
      );
    }
    assert.equal(JSON.parse(await callOk(agent, 'tabs_list')).length, before);
  });

  test('navigate to a port where nothing listens reports the network error', async () => {
    const closed = await PageServer.start();
    const url = closed.url('a.html');
    await closed.close();
    const tab = await openLoaded(agent, pages.url('a.html'), 'This is page A.');
    assert.equal(await callError(agent, 'navigate', { tab, url }), 'navigation failed: net::ERR_CONNECTION_REFUSED');
  });

  test('navigate, then go_back to the first page', async () => {
    const tab = await openLoaded(agent, pages.url('a.html'), 'This is page A.');
    assert.equal(
      await callOk(agent, 'navigate', { tab, url: pages.url('b.html') }),
      `navigating tab ${tab} to ${pages.url('b.html')}`,
    );
    await waitForText(agent, tab, 'This is page B.');
    assert.equal(await callOk(agent, 'go_back', { tab }), `navigating tab ${tab} to ${pages.url('a.html')}`);
    await waitForText(agent, tab, 'This is page A.');
    assert.equal(await callOk(agent, 'go_forward', { tab }), `navigating tab ${tab} to ${pages.url('b.html')}`);
  });

  test('go_back at the first entry and go_forward at the last have nowhere to go', async () => {
    const tab = await openLoaded(agent, pages.url('a.html'), 'This is page A.');
    assert.equal(await callError(agent, 'go_back', { tab }), "no previous page in this tab's history");
    assert.equal(await callError(agent, 'go_forward', { tab }), "no next page in this tab's history");
    // The tab stayed on its page.
    assert.match(await callOk(agent, 'read_page', { tab }), /^Title: Page A\n/);
  });

  test('read_page gives title, address and text, cut by characters', async () => {
    const url = pages.url('tools/text.html');
    const tab = await openLoaded(agent, url, 'done');
    const cases = [
      { max_chars: undefined, body: 'héllo wörld 🙂 done' },
      { max_chars: 18, body: 'héllo wörld 🙂 done' },
      // The cut falls just after a character outside the BMP, never inside it.
      { max_chars: 13, body: 'héllo wörld 🙂\n[truncated: 5 more characters]' },
      { max_chars: 0, body: '\n[truncated: 18 more characters]' },
    ];
    for (const { max_chars, body } of cases) {
      const args = max_chars === undefined ? { tab } : { tab, max_chars };
      assert.equal(await callOk(agent, 'read_page', args), `Title: Text\nURL: ${url}\n\n${body}`, `max_chars ${max_chars}`);
    }
  });

  test('wait_for finds what a timer inserts, and times out with the exact text', async () => {
    const tab = await openLoaded(agent, pages.url('tools/later.html'), 'Waiting for the timer.');
    assert.equal(
      await callOk(agent, 'wait_for', { tab, text: 'Arrived later', timeout_ms: waitForMs }),
      'found text "Arrived later"',
    );
    assert.equal(await callOk(agent, 'wait_for', { tab, selector: '#late', timeout_ms: 0 }), 'found selector "#late"');

    const timeouts = [
      { args: { text: 'never "here"', timeout_ms: 300 }, text: 'timed out after 300 ms waiting for text "never \\"here\\""' },
      { args: { selector: '#never', timeout_ms: 0 }, text: 'timed out after 0 ms waiting for the selector' },
      { args: { selector: '##', timeout_ms: 0 }, text: 'the page could not evaluate the selector' },
      { args: { text: 'x', selector: '#late' }, text: 'pass exactly one of text or selector' },
    ];
    for (const { args, text } of timeouts) {
      assert.equal(await callError(agent, 'wait_for', { tab, ...args }), text, JSON.stringify(args));
    }
  });

  test('screenshot returns a PNG image', async () => {
    const tab = await openLoaded(agent, pages.url('a.html'), 'This is page A.');
    const result = await agent.callTool({ name: 'screenshot', arguments: { tab } }, undefined, { timeout: deadlineMs });
    assert.equal(result.isError, false, JSON.stringify(result.content));
    assert.equal(result.content.length, 1);
    const [image] = result.content;
    assert.equal(image.type, 'image');
    assert.equal(image.mimeType, 'image/png');
    const bytes = Buffer.from(image.data, 'base64');
    assert.ok(bytes.length > pngSignature.length);
    assert.deepEqual(bytes.subarray(0, pngSignature.length), pngSignature);
  });

  test("a session cannot see another session's tab", async () => {
    const tab = await openLoaded(agent, pages.url('a.html'), 'This is page A.');
    const notFound = `tab ${tab} not found`;
    for (const [name, args] of [
      ['read_page', { tab }],
      ['navigate', { tab, url: pages.url('b.html') }],
      ['go_back', { tab }],
      ['screenshot', { tab }],
      ['wait_for', { tab, text: 'A' }],
      ['tab_close', { tab }],
    ]) {
      assert.equal(await callError(otherAgent, name, args), notFound, name);
    }
    const listed = JSON.parse(await callOk(otherAgent, 'tabs_list'));
    assert.ok(!listed.some((info) => info.id === tab), JSON.stringify(listed));
    // The owner still has it, on the page it was on.
    assert.match(await callOk(agent, 'read_page', { tab }), /^Title: Page A\n/);
  });

  test("a routine session stays on the routine's sites", { skip: routineRuns }, async () => {
    const origin = `http://localhost:${pages.port}`;
    const refusal = `${origin} is not one of this routine's sites (127.0.0.1). Stay on those sites; the user can add more in the routine's settings.`;
    assert.equal(await callError(routineAgent, 'tab_open', { url: pages.otherUrl('a.html') }), refusal);

    const tab = await openLoaded(routineAgent, pages.url('a.html'), 'This is page A.');
    const away = pages.url(`redirect?to=${encodeURIComponent(pages.otherUrl('b.html'))}`);
    const { isError, text } = await callText(routineAgent, 'navigate', { tab, url: away });
    assert.equal(text, `The page went on to another site and tavelin stopped there. ${refusal}`);
    assert.equal(isError, true);

    // The stop does not undo the move, so the tab is now off limits to the run.
    assert.equal(await callError(routineAgent, 'read_page', { tab }), refusal);

    // A redirect that stays on the site is followed.
    const stays = await openLoaded(routineAgent, pages.url('a.html'), 'This is page A.');
    const home = pages.url(`redirect?to=${encodeURIComponent(pages.url('b.html'))}`);
    assert.equal(await callOk(routineAgent, 'navigate', { tab: stays, url: home }), `navigating tab ${stays} to ${home}`);
    await waitForText(routineAgent, stays, 'This is page B.');
  });
});
