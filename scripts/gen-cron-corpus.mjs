#!/usr/bin/env node
// Writes core/scheduler/testdata/cron_corpus.json: cron patterns evaluated by
// the npm package cron-parser (pinned in tests/e2e) in three zones, which the
// C++ schedule tests compare against. Run it once after changing the inputs
// below (after `npm ci` in tests/e2e) and commit the result; the tests never
// need Node themselves.
//
//   node scripts/gen-cron-corpus.mjs
//
// Cases whose answer lies within six hours of a change of the zone's offset are
// left out: what a pattern names then is each parser's own choice, and the C++
// tables cover it by hand. So are patterns with a day field that begins with
// '*' but is not '*' beside a restricted one: standard cron then requires both
// day fields, cron-parser either.

import { writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(join(root, 'tests/e2e/package.json'));
const { CronExpressionParser } = require('cron-parser');
const { DateTime } = require('luxon');

const zones = ['Europe/Paris', 'UTC', 'America/New_York'];

const patterns = [
  // Five fields.
  '* * * * *', '*/5 * * * *', '0 * * * *', '30 * * * *', '15,45 * * * *', '0-10 * * * *', '5-55/10 * * * *',
  '7/13 * * * *', '0 8 * * *', '30 2 * * *', '59 23 * * *', '0 0 * * *', '0 */3 * * *', '0 9-17 * * *',
  '0 9-17/2 * * *', '0 8,12,18 * * *', '0 9 * * 1-5', '0 9 * * MON-FRI', '0 10 * * sat,sun', '0 10 * * 0',
  '0 10 * * 7', '0 0 1 * *', '0 0 15 * *', '0 0 31 * *', '0 0 29 2 *', '0 12 1 1 *', '0 12 * JAN *',
  '0 12 1 jun-aug *', '0 6 1,15 * *', '0 0 13 * 5', '0 0 1 * MON', '30 4 1-7 * *', '0 0 * * 1', '*/20 6-8 * * *',
  '0 0 1 */3 *', '0 0 10-20/5 * *', '45 17 * 12 FRI', '0 7 * * TUE,THU', '*/30 * 1 * *', '0 0 28-31 * *',
  // Six fields, seconds first.
  '* * * * * *', '*/10 * * * * *', '30 * * * * *', '0 0 8 * * *', '15 30 2 * * *', '0 */15 * * * *',
  '5-10 * * * * *', '0 0 0 1 * *', '59 59 23 * * *', '0 0 12 * * MON', '*/7 5 * * * *', '0 0 0 29 2 *',
  '10,20,30 0 9 * * 1-5', '0 0 6 15 jul *',
];

const afters = [
  '2025-01-14T10:17:23Z', '2025-02-28T23:59:59Z', '2025-05-31T12:00:00.250Z', '2025-07-04T03:30:00Z',
  '2025-08-31T23:00:00Z', '2025-12-31T22:59:59.999Z', '2027-06-15T00:00:00Z', '2028-01-31T08:00:00Z',
];

function nearOffsetChange(iso, zone) {
  const t = DateTime.fromISO(iso, { zone });
  const offsets = [-6, -3, 0, 3, 6].map((h) => t.plus({ hours: h }).offset);
  return offsets.some((o) => o !== offsets[0]);
}

function restrictedStarDays(pattern) {
  const fields = pattern.trim().split(/\s+/);
  const [dom, dow] = fields.length === 5 ? [fields[2], fields[4]] : [fields[3], fields[5]];
  const starLike = (f) => f.startsWith('*') && f !== '*';
  return (starLike(dom) && dow !== '*') || (starLike(dow) && dom !== '*');
}

const cases = [];
for (const zone of zones) {
  for (const pattern of patterns) {
    if (restrictedStarDays(pattern)) continue;
    for (const after of afters) {
      if (nearOffsetChange(after, zone)) continue;
      const due = CronExpressionParser.parse(pattern, { currentDate: new Date(after), tz: zone }).next().toISOString();
      if (nearOffsetChange(due, zone)) continue;
      cases.push({ zone, pattern, after, due: due.replace('.000Z', 'Z') });
    }
  }
}

const out = join(root, 'core/scheduler/testdata/cron_corpus.json');
const text = JSON.stringify({ generator: 'cron-parser 5.10.7', cases }, null, 0)
  .replace(/\{"zone"/g, '\n{"zone"');
writeFileSync(out, text + '\n');
console.log(`wrote ${cases.length} cases to ${out}`);
