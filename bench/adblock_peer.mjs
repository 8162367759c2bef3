// The peer filter engine on the same lists and requests as bench/adblock_bench:
// compile, serialised size, load, check p50 and p99 (Request.fromRawDetails
// plus match, each request's best of five passes) and stylesheets, each time minus the clock's own floor. Writes
// one decision line per request ("0", or "1" and a tab and the rule) for the
// benchmark's agreement count.
//
//   node adblock_peer.mjs LISTS_DIR REQUESTS_FILE PAGES_FILE DECISIONS_FILE NODE_MODULES_PARENT
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

// With "--fresh-load ENGINE_FILE NODE_MODULES_PARENT": loads the serialised
// engine that a full run left, answers one request and prints its minor page
// faults and the answer, for the benchmark's fresh-process load.
if (process.argv[2] === '--fresh-load') {
  const require = createRequire(path.join(process.argv[4], 'package.json'));
  const { FiltersEngine, Request } = require('@ghostery/adblocker');
  const engine = FiltersEngine.deserialize(fs.readFileSync(process.argv[3]));
  const { match } = engine.match(Request.fromRawDetails({
    url: 'https://ads.example/banner.js', sourceUrl: 'https://news.example/', type: 'script',
  }));
  console.log(`${process.resourceUsage().minorPageFault} ${match ? 1 : 0}`);
  process.exit(0);
}

const [listsDir, requestsFile, pagesFile, decisionsFile, modules] = process.argv.slice(2);
const require = createRequire(path.join(modules, 'package.json'));
const { FiltersEngine, Request } = require('@ghostery/adblocker');
const { parse: parseUrl } = require('tldts-experimental');

// Our resource types by name, as the peer names them.
const types = {
  subdocument: 'sub_frame', stylesheet: 'stylesheet', script: 'script', image: 'image', font: 'font',
  object: 'object', xhr: 'xmlhttprequest', ping: 'ping', media: 'media', websocket: 'websocket', other: 'other',
};

const now = () => process.hrtime.bigint();
const ns = (a, b) => Number(b - a);

function clockFloor() {
  const samples = [];
  for (let i = 0; i < 100000; i++) {
    const a = now();
    samples.push(ns(a, now()));
  }
  samples.sort((x, y) => x - y);
  return samples[samples.length >> 1];
}

function percentile(samples, p) {
  const sorted = Float64Array.from(samples).sort();
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

const text = fs.readdirSync(listsDir).filter((f) => f.endsWith('.txt')).sort().map((f) => fs.readFileSync(path.join(listsDir, f), 'utf8')).join('\n');
let t0 = now();
const built = FiltersEngine.parse(text, { loadCosmeticFilters: true, loadNetworkFilters: true });
const parseMs = ns(t0, now()) / 1e6;
const bytes = built.serialize();
fs.writeFileSync(path.join(path.dirname(decisionsFile), 'peer-engine.bin'), bytes);
const loads = [];
let engine;
for (let i = 0; i < 20; i++) {
  t0 = now();
  engine = FiltersEngine.deserialize(bytes);
  loads.push(ns(t0, now()) / 1e6);
}

const requests = fs.readFileSync(requestsFile, 'utf8').split('\n').filter((l) => l !== '').map((l) => l.split('\t'));
const floor = clockFloor();
// Each request's best time of five passes, as the benchmark times ours.
const checks = new Float64Array(requests.length).fill(Infinity);
const results = [];
for (let pass = 0; pass < 5; pass++) {
  for (let i = 0; i < requests.length; i++) {
    const [url, sourceUrl, type] = requests[i];
    const start = now();
    const result = engine.match(Request.fromRawDetails({ url, sourceUrl, type: types[type] }));
    checks[i] = Math.min(checks[i], ns(start, now()) - floor);
    if (pass === 0) results.push(result);
  }
}
const decisions = [];
let blocked = 0;
for (const result of results) {
  if (result.match) {
    blocked++;
    decisions.push('1\t' + String(result.filter ?? ''));
  } else {
    decisions.push('0' + (result.exception ? '\t' + String(result.exception) : ''));
  }
}
fs.writeFileSync(decisionsFile, decisions.join('\n') + '\n');

const cosmetics = [];
let cosmeticFailures = 0;
for (const url of fs.readFileSync(pagesFile, 'utf8').split('\n').filter((l) => l !== '')) {
  const { hostname, domain } = parseUrl(url);
  t0 = now();
  try {
    engine.getCosmeticsFilters({ url, hostname, domain: domain ?? hostname });
  } catch {
    cosmeticFailures++;  // the peer throws on some hosts its own URL parser leaves without a name
    continue;
  }
  cosmetics.push(ns(t0, now()) / 1e3);
}

console.log(`peer: compile (parse): ${parseMs.toFixed(0)} ms`);
console.log(`peer: serialised: ${(bytes.length / 1e6).toFixed(2)} MB`);
console.log(`peer: load (deserialize): median ${percentile(loads, 0.5).toFixed(2)} ms`);
console.log(`peer: check: p50 ${percentile(checks, 0.5).toFixed(0)} ns, p99 ${percentile(checks, 0.99).toFixed(0)} ns ` +
            `(clock floor ${floor} ns subtracted), ${blocked} of ${requests.length} blocked`);
console.log(`peer: cosmetic: p50 ${percentile(cosmetics, 0.5).toFixed(0)} us, p99 ${percentile(cosmetics, 0.99).toFixed(0)} us` +
            (cosmeticFailures ? ` (${cosmeticFailures} hosts threw)` : ''));
