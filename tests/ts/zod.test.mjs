// zod's sources through our transform: the transformed package answers a
// script's schema checks as the published one does, and every identifier of
// every output maps back to itself.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { SourceMapConsumer } from "source-map";
import ts from "typescript";
import { cli, temp, mapOf, identifiersOf } from "./helpers.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const zod = path.join(here, "node_modules", "zod");
const src = path.join(zod, "src");

function sources(dir, withTests, all = []) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (withTests || entry.name !== "tests") sources(p, withTests, all);
    } else if (entry.name.endsWith(".ts") && (withTests || !entry.name.endsWith(".test.ts"))) {
      all.push(p);
    }
  }
  return all;
}

const files = sources(src, false);
const out = path.join(temp, "zod");

const checks = `
const z = await import(process.argv[2]);
const User = z.object({
  name: z.string().min(2).max(10),
  age: z.number().int().positive(),
  email: z.string().email().optional(),
  role: z.enum(["admin", "user"]).default("user"),
  tags: z.array(z.string()).max(2),
  when: z.coerce.date(),
});
const cases = [
  { name: "Al", age: 3, tags: [], when: "2020-01-01" },
  { name: "A", age: -1, email: "nope", role: "root", tags: ["a", "b", "c"], when: "x" },
  { name: "Bob", age: 1.5, tags: ["x"], when: 0 },
  null,
];
for (const c of cases) {
  const r = User.safeParse(c);
  console.log(r.success ? JSON.stringify(r.data) : JSON.stringify(r.error.issues.map((i) => [i.code, i.path.join("."), i.message])));
}
const U = z.discriminatedUnion("k", [z.object({ k: z.literal("a"), a: z.string() }), z.object({ k: z.literal("b"), b: z.number() })]);
console.log(JSON.stringify(U.safeParse({ k: "b", b: 2 })), JSON.stringify(U.safeParse({ k: "c" }).success));
console.log(JSON.stringify(z.toJSONSchema(z.object({ a: z.string(), b: z.number().optional() }))));
const T = z.string().transform((s) => s.length).pipe(z.number().min(3));
console.log(JSON.stringify(T.safeParse("abcd")), T.safeParse("ab").success);
console.log(z.prettifyError(z.string().safeParse(1).error));
`;

test("zod's sources transform, and the result checks schemas as the published package does", () => {
  assert.equal(files.length, 134);
  const r = spawnSync(cli, ["module", "--root", src, "--out", out, ...files], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  fs.writeFileSync(path.join(out, "package.json"), '{"type":"module"}');
  const script = path.join(temp, "checks.mjs");
  fs.writeFileSync(script, checks);
  const mine = spawnSync(process.execPath, [script, path.join(out, "index.js")], { encoding: "utf8" });
  const published = spawnSync(process.execPath, [script, path.join(zod, "index.js")], { encoding: "utf8" });
  assert.equal(mine.stderr, "");
  assert.equal(published.stderr, "");
  assert.ok(published.stdout.length > 200);
  assert.equal(mine.stdout, published.stdout);
});

test("all of zod's src/, its tests included, transforms into JavaScript that parses", () => {
  const all = sources(src, true);
  assert.equal(all.length, 332);
  const everything = path.join(temp, "zod-all");
  const r = spawnSync(cli, ["module", "--root", src, "--out", everything, ...all], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  for (const file of all) {
    const target = path.join(everything, path.relative(src, file)).replace(/\.ts$/, ".js");
    const code = fs.readFileSync(target, "utf8");
    const parsed = ts.createSourceFile(target, code, ts.ScriptTarget.ESNext, false, ts.ScriptKind.JS);
    const first = parsed.parseDiagnostics[0];
    assert.equal(first, undefined, `${path.relative(src, file)}: ${first && ts.flattenDiagnosticMessageText(first.messageText, " ")}`);
  }
});

test("every identifier of zod's outputs maps to the same identifier in its source", async () => {
  let identifiers = 0;
  for (const file of files) {
    const target = path.join(out, path.relative(src, file)).replace(/\.ts$/, ".js");
    const code = fs.readFileSync(target, "utf8");
    const source = fs.readFileSync(file, "utf8").split("\n");
    const map = mapOf(code);
    assert.deepEqual(map.sources, [path.basename(file)]);
    const consumer = await new SourceMapConsumer(map);
    for (const id of identifiersOf(code.slice(0, code.lastIndexOf("//# sourceMappingURL")))) {
      const original = consumer.originalPositionFor({ line: id.line, column: id.column });
      const text = original.line ? source[original.line - 1].slice(original.column, original.column + id.name.length) : null;
      assert.equal(text, id.name, `${path.relative(src, file)}: ${id.name} at ${id.line}:${id.column}`);
      ++identifiers;
    }
    consumer.destroy();
  }
  assert.ok(identifiers > 40000, `${identifiers} identifiers`);
});
