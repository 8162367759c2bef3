// Whole code bases through our transform: rxjs's src/ (semicolons, overloads,
// classes, namespaces of types) and @tanstack/query-core's src/ (written
// without semicolons). Every output parses as a module, and rxjs's runs a
// script of operators the same as the published package does.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath, pathToFileURL } from "node:url";
import { cli, temp } from "./helpers.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

function sources(dir, all = []) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) sources(p, all);
    else if (entry.name.endsWith(".ts")) all.push(p);
  }
  return all;
}

// Transforms every file of `src` into `out` and checks each output with `node --check` as ESM.
function transformAll(src, out, count) {
  const files = sources(src);
  assert.equal(files.length, count);
  const r = spawnSync(cli, ["module", "--root", src, "--out", out, ...files], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  fs.writeFileSync(path.join(out, "package.json"), '{"type":"module"}');
  for (const file of files) {
    const target = path.join(out, path.relative(src, file)).replace(/\.ts$/, ".js");
    const check = spawnSync(process.execPath, ["--check", target], { encoding: "utf8" });
    assert.equal(check.status, 0, `${path.relative(src, file)}: ${check.stderr}`);
  }
}

// The modules are loaded from rxjs's internal/ folder, under the folder in
// argv[2]: its index files re-export interfaces by name, which no transform
// of one file at a time can tell from values (typescript's transpileModule
// keeps them too). Time runs on a VirtualTimeScheduler rather than the
// TestScheduler, whose mixed-in methods the declared fields of its classes
// shadow once fields are defined as ESNext defines them (typescript's
// output for ESNext does the same).
const operators = `
const rx = {};
for (const name of ["observable/of", "observable/from", "observable/range", "observable/concat", "observable/merge",
  "observable/zip", "observable/combineLatest", "observable/forkJoin", "observable/defer", "observable/throwError",
  "observable/empty", "Subject", "BehaviorSubject", "ReplaySubject", "lastValueFrom", "firstValueFrom",
  "scheduler/VirtualTimeScheduler", ...["map", "filter", "scan", "reduce", "take", "toArray", "mergeMap", "concatMap",
  "switchMap", "distinctUntilChanged", "pairwise", "bufferCount", "startWith", "catchError", "retry", "defaultIfEmpty",
  "tap", "share", "groupBy", "debounceTime", "throttleTime", "delay", "takeUntil"].map((o) => "operators/" + o)])
  Object.assign(rx, await import(new URL("internal/" + name + ".js", process.argv[2])));
const { of, from, range, concat, merge, zip, combineLatest, forkJoin, defer, throwError, Subject, BehaviorSubject,
  ReplaySubject, lastValueFrom, firstValueFrom, EMPTY, VirtualTimeScheduler } = rx;
const { map, filter, scan, reduce, take, toArray, mergeMap, concatMap, switchMap, distinctUntilChanged,
  pairwise, bufferCount, startWith, catchError, retry, defaultIfEmpty, tap, share, groupBy, debounceTime,
  throttleTime, delay, takeUntil } = rx;
const log = (label, v) => console.log(label, JSON.stringify(v));
log("pipe", await lastValueFrom(range(1, 10).pipe(filter((x) => x % 2 === 1), map((x) => x * x), scan((a, b) => a + b, 0), toArray())));
log("flatten", await lastValueFrom(of(1, 2, 3).pipe(mergeMap((x) => of(x, x * 10)), toArray())));
log("concat", await lastValueFrom(from([3, 1, 2]).pipe(concatMap((x) => range(0, x)), reduce((a, b) => a + b, 0))));
log("switch", await lastValueFrom(of("a", "b").pipe(switchMap((x) => of(x + 1, x + 2)), toArray())));
log("distinct", await lastValueFrom(of(1, 1, 2, 2, 1, 3).pipe(distinctUntilChanged(), pairwise(), toArray())));
log("buffer", await lastValueFrom(range(0, 7).pipe(bufferCount(3), startWith([]), toArray())));
log("combine", await lastValueFrom(combineLatest([of(1, 2), of("x")]).pipe(toArray())));
log("zip", await lastValueFrom(zip(of(1, 2, 3), of("a", "b")).pipe(toArray())));
log("fork", await lastValueFrom(forkJoin({ a: of(1, 2), b: from(Promise.resolve(3)) })));
log("merge", await lastValueFrom(merge(of(1), concat(of(2), of(3))).pipe(toArray())));
let tries = 0;
log("retry", await lastValueFrom(defer(() => (++tries < 3 ? throwError(() => new Error("no " + tries)) : of(tries))).pipe(retry(5))));
log("catch", await lastValueFrom(throwError(() => new Error("boom")).pipe(catchError((e) => of(e.message)))));
log("empty", await lastValueFrom(EMPTY.pipe(defaultIfEmpty("none"))));
log("groups", await lastValueFrom(range(0, 6).pipe(groupBy((x) => x % 3), mergeMap((g) => g.pipe(toArray(), map((xs) => [g.key, xs]))), toArray())));
const subject = new Subject(), seen = [];
const shared = subject.pipe(tap((v) => seen.push("tap " + v)), share());
shared.subscribe((v) => seen.push("a " + v));
shared.pipe(take(1)).subscribe((v) => seen.push("b " + v));
subject.next(1); subject.next(2); subject.complete();
log("share", seen);
const behaviour = new BehaviorSubject(0), replay = new ReplaySubject(2);
behaviour.next(5); [1, 2, 3].forEach((v) => replay.next(v));
log("subjects", [behaviour.getValue(), await firstValueFrom(behaviour), await firstValueFrom(replay.pipe(toArray(), take(1)).pipe(startWith("r")))]);
// Time on a virtual clock, flushed at once.
const clock = new VirtualTimeScheduler(), timed = [];
const source = new Subject();
source.pipe(debounceTime(20, clock)).subscribe((v) => timed.push(["debounce", v, clock.now()]));
source.pipe(throttleTime(25, clock)).subscribe((v) => timed.push(["throttle", v, clock.now()]));
of("late").pipe(delay(40, clock), takeUntil(new Subject())).subscribe((v) => timed.push(["delay", v, clock.now()]));
[[0, "a"], [10, "b"], [15, "c"], [50, "d"], [60, "e"]].forEach(([at, v]) => clock.schedule(() => source.next(v), at));
clock.flush();
log("clock", timed);
`;

test("rxjs's src/ transforms, parses, and runs operators as the published package does", () => {
  const src = path.join(here, "node_modules", "rxjs", "src");
  const out = path.join(temp, "rxjs");
  transformAll(src, out, 251);
  const script = path.join(temp, "operators.mjs");
  fs.writeFileSync(script, operators);
  const hooks = path.join(here, "extensionless.mjs");
  const mine = spawnSync(process.execPath, ["--import", pathToFileURL(hooks).href, script, pathToFileURL(out + "/").href],
    { encoding: "utf8" });
  const dist = path.join(path.dirname(require.resolve("rxjs/package.json")), "dist", "cjs");
  const published = spawnSync(process.execPath, [script, pathToFileURL(dist + "/").href], { encoding: "utf8" });
  assert.equal(published.stderr, "");
  assert.equal(mine.stderr, "");
  assert.match(published.stdout, /clock \[\["throttle","a",0\]/);
  assert.equal(mine.stdout, published.stdout);
});

test("@tanstack/query-core's semicolon-free src/ transforms into modules that parse", () => {
  const src = path.join(here, "node_modules", "@tanstack", "query-core", "src");
  transformAll(src, path.join(temp, "query-core"), 23);
});
