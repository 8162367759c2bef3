// The profile store through tavelin-storehost: one JSON request per line on
// its input, one answer line each, against a real database file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { once } from 'node:events';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const storehost = join(process.env.TAVELIN_BIN_DIR, 'tavelin-storehost');

// Runs the host over `lines` and returns its exit code and answer lines.
async function run(args, lines) {
  const child = spawn(storehost, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => (out += chunk));
  child.stdin.end(lines.map((l) => (typeof l === 'string' ? l : JSON.stringify(l)) + '\n').join(''));
  const [code] = await once(child, 'exit');
  return { code, answers: out.split('\n').filter((l) => l !== '') };
}

test('a visit, a search, a refusal and an unreadable line each get their answer line', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'tvl-store-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const db = join(dir, 'profile', 'profile.db');
  const { code, answers } = await run(['--db', db], [
    { op: 'record_visit', visit: { url: 'https://example.test/docs', title: 'Example Docs', transition: 'typed', visited_at: 1000 } },
    { op: 'record_visit', visit: { url: 'https://agent.test/', title: 'Docs by an agent', transition: 'link', agent_session: 'agent-1', visited_at: 2000 } },
    { op: 'search_history', text: 'docs', limit: 10, include_agent: false },
    { op: 'set_search_engine', prefix: 'ftp://example.test/?q=' },
    '{"op":"search_url"',
    { op: 'frobnicate' },
    { op: 'search_url', query: 'a b&ü' },
  ]);
  assert.equal(code, 0);
  assert.deepEqual(answers.map((a) => JSON.parse(a)), [
    { ok: 1 },
    { ok: 2 },
    { ok: [{ url: 'https://example.test/docs', title: 'Example Docs', visit_count: 1, typed_count: 1, last_visit: 1000, last_any_visit: 1000 }] },
    { error: { kind: 'InvalidInput', message: 'invalid input: search engine url must be http or https' } },
    { error: { kind: 'request', message: answers[4] && JSON.parse(answers[4]).error.message } },
    { error: { kind: 'request', message: 'unknown op "frobnicate"' } },
    { ok: 'https://duckduckgo.com/?q=a+b%26%C3%BC' },
  ]);
  assert.match(JSON.parse(answers[4]).error.message, /^parse error/);
  // Compact lines, fields in the records' order.
  assert.equal(answers[2], '{"ok":[{"url":"https://example.test/docs","title":"Example Docs","visit_count":1,"typed_count":1,"last_visit":1000,"last_any_visit":1000}]}');

  // The file keeps what was written.
  const again = await run(['--db', db], [{ op: 'recent_visits', before: null, limit: 1, include_agent: true }]);
  assert.equal(again.code, 0);
  assert.deepEqual(JSON.parse(again.answers[0]), {
    ok: [{ id: 2, url: 'https://agent.test/', title: 'Docs by an agent', visited_at: 2000, transition: 'link', agent_session: 'agent-1', agent: true }],
  });
});

test('a store that does not open prints its error and exits 1', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'tvl-store-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  writeFileSync(join(dir, 'file'), 'x');
  const memory = await run(['--db', ':memory:'], []);
  assert.equal(memory.code, 1);
  assert.deepEqual(memory.answers, ['{"error":{"kind":"InvalidInput","message":"invalid input: SQLite refused WAL mode (got memory)"}}']);
  const blocked = await run(['--db', join(dir, 'file', 'profile.db')], []);
  assert.equal(blocked.code, 1);
  assert.equal(JSON.parse(blocked.answers[0]).error.kind, 'Io');
});

test('another browser\'s profile is found under the folders given and imported', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'tvl-store-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const config = join(dir, 'home', '.config');
  const profile = join(config, 'google-chrome', 'Default');
  mkdirSync(profile, { recursive: true });
  writeFileSync(join(profile, 'Bookmarks'), JSON.stringify({ roots: { bookmark_bar: { children: [
    { type: 'url', name: 'A', url: 'https://a.example/' },
    { type: 'url', name: 'Settings', url: 'chrome://settings/' },
  ] } } }));
  const broken = join(config, 'google-chrome', 'Profile 1');
  mkdirSync(broken);
  writeFileSync(join(broken, 'Bookmarks'), '{"roots": [');
  const source = { browser: 'Chrome', profile: 'Default', path: profile, needs_full_disk_access: false, install: '' };
  const { code, answers } = await run(['--memory'], [
    { op: 'detect_import_sources', home: join(dir, 'home'), config },
    { op: 'detect_import_sources', home: '', config: '' },
    { op: 'import', source, bookmarks: true, history: false },
    { op: 'import', source, bookmarks: true, history: false },
    { op: 'import', source: { ...source, profile: 'Profile 1', path: broken }, bookmarks: true, history: false },
    { op: 'import', source: { ...source, browser: 'Netscape' }, bookmarks: true, history: false },
  ]);
  assert.equal(code, 0);
  const parsed = answers.map((a) => JSON.parse(a));
  assert.deepEqual(parsed.slice(0, 4), [
    { ok: [source, { ...source, profile: 'Profile 1', path: broken }] },
    { ok: [] },
    { ok: { bookmarks_added: 1, bookmarks_skipped: 0, visits_added: 0, visits_skipped: 0 } },
    { ok: { bookmarks_added: 0, bookmarks_skipped: 1, visits_added: 0, visits_skipped: 0 } },
  ]);
  assert.equal(parsed[4].error.kind, 'Read');
  assert.equal(parsed[4].error.path, join(broken, 'Bookmarks'));
  assert.ok(parsed[4].error.message.startsWith(`could not read ${join(broken, 'Bookmarks')}: `), parsed[4].error.message);
  assert.deepEqual(parsed[5], { error: { kind: 'request', message: 'unknown browser "Netscape"' } });
});

test('classification, local suggestions and remote ones from a loopback endpoint', async (t) => {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push({ method: req.method, url: req.url, agent: req.headers['user-agent'] ?? null });
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(['rust', ['rust', 'Rust', 'rust book', ' ']]));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  t.after(() => server.close());
  const endpoint = `http://127.0.0.1:${server.address().port}/ac/`;
  const { code, answers } = await run(['--memory', '--suggest-endpoint', endpoint], [
    { op: 'classify_input', text: 'Example.COM/Path' },
    { op: 'classify_input', text: '?' },
    { op: 'record_visit', visit: { url: 'https://rust-lang.test/', title: 'Rust', transition: 'typed', visited_at: Date.now() - 3600000 } },
    { op: 'suggest', input: 'rust', limit: 8 },
    { op: 'remote_suggestions', input: 'example.com', limit: 8 },
    { op: 'remote_suggestions', input: 'rust', limit: 8 },
    { op: 'remote_suggestions', input: 'rust', limit: 1 },
  ]);
  assert.equal(code, 0);
  assert.deepEqual(answers.map((a) => JSON.parse(a)), [
    { ok: { kind: 'Url', text: 'https://example.com/Path' } },
    { ok: null },
    { ok: 1 },
    { ok: [{ kind: 'History', title: 'Rust', url: 'https://rust-lang.test/' }, { kind: 'Search', title: 'rust', url: 'https://duckduckgo.com/?q=rust' }] },
    { ok: [] },
    { ok: [{ kind: 'RemoteSearch', title: 'Rust', url: 'https://duckduckgo.com/?q=Rust' }, { kind: 'RemoteSearch', title: 'rust book', url: 'https://duckduckgo.com/?q=rust+book' }] },
    { ok: [{ kind: 'RemoteSearch', title: 'Rust', url: 'https://duckduckgo.com/?q=Rust' }] },
  ]);
  // The address was never sent; the words were, without a user agent.
  assert.deepEqual(seen, [
    { method: 'GET', url: '/ac/?q=rust&type=list', agent: null },
    { method: 'GET', url: '/ac/?q=rust&type=list', agent: null },
  ]);
});
