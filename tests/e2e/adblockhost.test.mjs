// The content blocker through tavelin-adblockhost: the core's service over a
// cache folder seeded with a small list (nothing is downloaded: the test's
// TAVELIN_FILTER_SOURCES is empty), one answer line per request line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { once } from 'node:events';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const adblockhost = join(process.env.TAVELIN_BIN_DIR, 'tavelin-adblockhost');

// Runs the host over `lines` and returns its exit code and output lines.
async function run(args, lines) {
  const child = spawn(adblockhost, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => (out += chunk));
  child.stderr.on('data', (chunk) => (err += chunk));
  child.stdin.end(lines.map((l) => (typeof l === 'string' ? l : JSON.stringify(l)) + '\n').join(''));
  const [code] = await once(child, 'exit');
  return { code, lines: out.split('\n').filter((l) => l !== ''), err };
}

function seededCache(t, text) {
  const dir = mkdtempSync(join(tmpdir(), 'tvl-adblock-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const cache = join(dir, 'adblock');
  mkdirSync(cache);
  writeFileSync(join(cache, 'easylist.txt'), text);
  return cache;
}

test('requests and stylesheets get the engine\'s answers once the service is ready', async (t) => {
  const cache = seededCache(t, [
    '||ads.test^',
    '@@||ads.test/allowed/$image',
    '||tracker.test^$third-party',
    '||cdn.test/x.js$script,redirect=noopjs',
    '/banner/*$image,domain=news.test|~sport.news.test',
    '||popup.test^$popup',
    'news.test##.ad-slot',
    'sport.news.test#@#.ad-slot',
    '##div[data-ad-box]',
    '',
  ].join('\n'));
  const page = 'https://news.test/';
  const { code, lines } = await run(['--cache', cache], [
    { url: 'https://ads.test/a.png', source: page, type: 'image' },
    { url: 'https://ads.test/allowed/a.png', source: page, type: 'image' },
    { url: 'https://ads.test/allowed/a.js', source: page, type: 'script' },
    { url: 'https://tracker.test/p', source: page, type: 'ping' },
    { url: 'https://tracker.test/p', source: 'https://tracker.test/', type: 'ping' },
    { url: 'https://cdn.test/x.js', source: page, type: 'script' },
    { url: 'https://img.test/banner/1.gif', source: page, type: 'image' },
    { url: 'https://img.test/banner/1.gif', source: 'https://sport.news.test/', type: 'image' },
    { url: 'https://popup.test/', source: page, type: 'subdocument' },
    { url: 'https://ads.test/', source: page, type: 'document' },
    { url: 'ftp://ads.test/a.png', source: page, type: 'image' },
    { css: 'https://news.test/today' },
    { css: 'https://sport.news.test/' },
    { css: 'not a url' },
  ]);
  assert.equal(code, 0);
  const none = { blocked: false, redirect: null, filter: null };
  assert.deepEqual(lines.map((l) => (l === 'ready' ? l : JSON.parse(l))), [
    'ready',
    { blocked: true, redirect: null, filter: '||ads.test^' },
    { blocked: false, redirect: null, filter: '||ads.test^' },
    { blocked: true, redirect: null, filter: '||ads.test^' },
    { blocked: true, redirect: null, filter: '||tracker.test^$third-party' },
    none,
    // A redirect rule blocks; there are no resources to redirect to.
    { blocked: true, redirect: null, filter: '||cdn.test/x.js$script,redirect=noopjs' },
    { blocked: true, redirect: null, filter: '/banner/*$image,domain=news.test|~sport.news.test' },
    none,
    // A rule with an option that cannot apply is not loaded.
    none,
    none,
    none,
    { css: '.ad-slot, div[data-ad-box] { display: none !important; }' },
    { css: 'div[data-ad-box] { display: none !important; }' },
    { css: '' },
  ]);
});

test('lines that are no request get an error and reading goes on', async (t) => {
  const cache = seededCache(t, '||ads.test^\n');
  const { code, lines } = await run(['--cache', cache], [
    '{"url":',
    '[1]',
    { url: 'https://ads.test/', source: '', type: 'picture' },
    { url: 'https://ads.test/', type: 'image' },
    { url: 'https://ads.test/', source: '', type: 7 },
    { css: 3 },
    { url: 'https://ads.test/', source: '', type: 'xhr' },
  ]);
  assert.equal(code, 0);
  assert.equal(lines[0], 'ready');
  assert.deepEqual(lines.slice(1).map((l) => Object.keys(JSON.parse(l))), [
    ['error'], ['error'], ['error'], ['error'], ['error'], ['error'], ['blocked', 'redirect', 'filter'],
  ]);
  assert.equal(JSON.parse(lines[3]).error, 'unknown resource type "picture"');
  assert.equal(JSON.parse(lines[7]).blocked, true);
});

test('without --cache it prints its usage and exits 2', async () => {
  const { code, lines, err } = await run([], []);
  assert.equal(code, 2);
  assert.deepEqual(lines, []);
  assert.match(err, /^usage: tavelin-adblockhost --cache DIR/);
});
