// The phone sync server through tavelin-synchost, driven by the curl command
// as a phone would: pair with the printed code, list, switch, run, cancel,
// answer, fetch screenshots, unpair; over HTTP/1.1 and over HTTP/2.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const synchost = join(process.env.TAVELIN_BIN_DIR, 'tavelin-synchost');
const deadlineMs = 20_000;

// The host's output lines, awaited one at a time.
class Host {
  // `under`: a command the host runs under, such as prlimit.
  constructor(args, under = []) {
    const [command, ...rest] = [...under, synchost, ...args];
    this.child = spawn(command, rest, { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.waiters = [];
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      const waiter = this.waiters.shift();
      if (waiter) waiter(line);
      else this.lines.push(line);
    });
  }

  nextLine() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no line from tavelin-synchost in time')), deadlineMs);
      this.waiters.push((line) => {
        clearTimeout(timer);
        resolve(line);
      });
    });
  }

  async close() {
    this.child.stdin.end();
    const [code] = await once(this.child, 'exit');
    return code;
  }
}

// One request with the curl command: status, body and the HTTP version used.
function curl(flags, method, url, { token, json, output } = {}) {
  const args = ['-sS', '--noproxy', '*', '--max-time', '20', flags, '-X', method,
    '-o', output ?? '-', '-w', '\n%{http_code} %{http_version}'];
  if (method === 'HEAD') args.splice(args.indexOf('-X'), 2, '--head');
  if (token !== undefined) args.push('-H', `Authorization: Bearer ${token}`);
  if (json !== undefined) args.push('-H', 'Content-Type: application/json', '--data-binary', JSON.stringify(json));
  args.push(url);
  return new Promise((resolve, reject) => {
    execFile('curl', args, { encoding: 'utf8' }, (error, stdout, stderr) => {
      if (error) return reject(new Error(`curl ${args.join(' ')}: ${stderr || error.message}`));
      const cut = stdout.lastIndexOf('\n');
      const [status, version] = stdout.slice(cut + 1).split(' ');
      resolve({ status: Number(status), version, body: stdout.slice(0, cut) });
    });
  });
}

for (const [name, flags, version] of [['HTTP/1.1', '--http1.1', '1.1'], ['HTTP/2', '--http2-prior-knowledge', '2']]) {
  test(`a phone pairs, runs, cancels, answers and unpairs over ${name}`, async (t) => {
    const dir = mkdtempSync(join(tmpdir(), 'tvl-sync-'));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    const host = new Host(['--data-dir', dir, '--port', '0', '--seed']);
    t.after(() => host.child.kill());
    const listening = await host.nextLine();
    assert.match(listening, /^listening 127\.0\.0\.1:\d+$/);
    const base = `http://${listening.split(' ')[1]}`;
    const call = (method, path, options) => curl(flags, method, base + path, options);

    host.child.stdin.write('code\n');
    const [word, code, expiresAt] = (await host.nextLine()).split(' ');
    assert.equal(word, 'code');
    assert.match(code, /^\d{6}$/);
    assert.ok(Date.parse(expiresAt) > Date.now());

    const paired = await call('POST', '/v1/pair', { json: { code, device_name: 'Test phone' } });
    assert.equal(paired.status, 200, paired.body);
    assert.equal(paired.version, version);
    const { token, device_id: deviceId } = JSON.parse(paired.body);
    assert.ok(token && deviceId);
    assert.equal((await call('POST', '/v1/pair', { json: { code, device_name: 'Again' } })).status, 400);
    const devices = JSON.parse(readFileSync(join(dir, 'devices.json'), 'utf8'));
    assert.deepEqual(devices.map((d) => [d.id, d.name]), [[deviceId, 'Test phone']]);

    const health = await call('GET', '/v1/health', { token });
    assert.deepEqual(JSON.parse(health.body), { version: 'tavelin-synchost', paired_devices: 1 });

    const routines = JSON.parse((await call('GET', '/v1/routines', { token })).body);
    assert.deepEqual(routines.map((r) => [r.id, r.enabled]), [['daily-news', true], ['check-orders', false]]);
    const switched = await call('PATCH', '/v1/routines/check-orders', { token, json: { enabled: true } });
    assert.equal(switched.status, 200, switched.body);
    assert.equal(JSON.parse(switched.body).enabled, true);

    // A run started from the phone waits until the phone cancels it.
    const started = await call('POST', '/v1/routines/check-orders/run', { token });
    assert.equal(started.status, 202, started.body);
    const run = JSON.parse(started.body);
    assert.equal(run.status, 'running');
    const again = JSON.parse((await call('POST', '/v1/routines/check-orders/run', { token })).body);
    assert.equal(again.id, run.id);
    const cancelled = await call('POST', `/v1/runs/${run.id}/cancel`, { token });
    assert.equal(cancelled.status, 200, cancelled.body);
    assert.deepEqual([JSON.parse(cancelled.body).status, JSON.parse(cancelled.body).summary], ['cancelled', 'Cancelled']);
    assert.equal((await call('POST', `/v1/runs/${run.id}/cancel`, { token })).body,
      '{"error":{"code":"already_finished","message":"Run already finished"}}');

    // Approvals: the form is answered, the sign-in stays for the computer.
    const approvals = JSON.parse((await call('GET', '/v1/approvals', { token })).body);
    assert.deepEqual(approvals.map((a) => [a.id, a.kind]), [['approval-sign-in', 'login'], ['approval-form', 'submit_form']]);
    assert.equal((await call('POST', '/v1/approvals/approval-form', { token, json: { approve: true } })).status, 204);
    const signIn = await call('POST', '/v1/approvals/approval-sign-in', { token, json: { approve: true } });
    assert.equal(signIn.status, 409);
    assert.equal(signIn.body,
      '{"error":{"code":"answer_on_mac","message":"Sign-in approvals can only be answered on the computer"}}');
    assert.deepEqual(JSON.parse((await call('GET', '/v1/approvals', { token })).body).map((a) => a.id), ['approval-sign-in']);

    // The finished run, its transcript and its screenshots as stored.
    const finished = JSON.parse((await call('GET', '/v1/runs?routine_id=daily-news', { token })).body);
    assert.deepEqual(finished.map((r) => r.status), ['succeeded']);
    const full = JSON.parse((await call('GET', `/v1/runs/${finished[0].id}`, { token })).body);
    assert.deepEqual(full.transcript.map((e) => e.role), ['user', 'agent']);
    assert.deepEqual(full.screenshots.map((s) => s.index), [0, 1]);
    const stored = readdirSync(join(dir, 'screenshots')).map((f) => readFileSync(join(dir, 'screenshots', f)));
    const fetched = [];
    for (const index of [0, 1]) {
      const file = join(dir, `fetched-${index}.png`);
      const shot = await call('GET', `/v1/runs/${finished[0].id}/screenshots/${index}`, { token, output: file });
      assert.equal(shot.status, 200);
      fetched.push(readFileSync(file));
    }
    assert.equal(stored.length, 2);
    assert.notDeepEqual(fetched[0], fetched[1]);
    for (const bytes of fetched) assert.ok(stored.some((s) => s.equals(bytes)), 'a fetched screenshot is a stored file');

    // Unpaired: the token is refused at once and the file no longer lists it.
    assert.equal((await call('DELETE', '/v1/devices/self', { token })).status, 204);
    const refused = await call('GET', '/v1/health', { token });
    assert.equal(refused.status, 401);
    assert.equal(refused.body, '{"error":{"code":"unauthorized","message":"Missing or invalid bearer token"}}');
    assert.deepEqual(JSON.parse(readFileSync(join(dir, 'devices.json'), 'utf8')), []);
    assert.equal(await host.close(), 0);
  });
}

test('tavelin-synchost refuses an address that is neither loopback nor Tailscale', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'tvl-sync-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const child = spawn(synchost, ['--data-dir', dir, '--bind', '0.0.0.0', '--port', '0'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => (err += chunk));
  const [code] = await once(child, 'exit');
  assert.equal(code, 2);
  assert.equal(err, "tavelin-synchost: 0.0.0.0 is neither this computer's loopback nor its Tailscale address; the sync server only listens on those\n");
});

// Descriptors run out before the connection limit: the host closes a
// connection that holds no request for each one it cannot accept.
test('a phone is served when silent connections use up the descriptors', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'tvl-sync-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const host = new Host(['--data-dir', dir, '--port', '0'], ['prlimit', '--nofile=64']);
  t.after(() => host.child.kill());
  const address = (await host.nextLine()).split(' ')[1];
  host.child.stdin.write('code\n');
  const code = (await host.nextLine()).split(' ')[1];
  const call = (method, path, options) => curl('--http1.1', method, `http://${address}${path}`, options);
  const paired = await call('POST', '/v1/pair', { json: { code, device_name: 'Test phone' } });
  assert.equal(paired.status, 200, paired.body);
  const { token } = JSON.parse(paired.body);

  const [ip, port] = [address.slice(0, address.lastIndexOf(':')), Number(address.slice(address.lastIndexOf(':') + 1))];
  const silent = [];
  t.after(() => silent.forEach((socket) => socket.destroy()));
  for (let i = 0; i < 300; i++) {
    const socket = connect(port, ip);
    socket.on('error', () => {});
    silent.push(socket);
  }
  await Promise.all(silent.map((socket) => once(socket, 'connect')));
  for (let i = 0; i < 3; i++) assert.equal((await call('GET', '/v1/health', { token })).status, 200);
  assert.equal(await host.close(), 0);
});
