// Our transform beside typescript (the reference), esbuild and sucrase: what
// the outputs print in Node, where invalid snippets are refused, and whether
// the source map points every identifier back at itself.
import { test } from "node:test";
import assert from "node:assert/strict";
import { SourceMapConsumer } from "source-map";
import {
  ours, typescript, esbuildOutput, sucraseOutput, typescriptSyntaxError, esbuildError, run, nodeParses, mapOf,
  identifiersOf,
} from "./helpers.mjs";

const snippets = {
  "enum computed": `enum E { A = 1 << 2, B = A * 3, C, D = ~B, F = "x".length }
console.log(E.A, E.B, E.C, E.D, E.F, E[12], E[13]);`,
  "enum string": `enum S { A = "a", B = \`b\`, C = "c" + "d" }
console.log(S.A, S.B, S.C, Object.keys(S).join());`,
  "const enum": `const enum K { X = 3, Y }
console.log(K.X, K.Y);`,
  "merged enum": `enum M { a, b }
enum M { c = 10, d }
console.log(JSON.stringify(M));`,
  "enum member refers to earlier": `declare function f(): number;
const f = () => 7;
enum R { A = f(), B = A + 1 }
console.log(R.A, R.B, R[8]);`,
  "namespace nested": `namespace A.B.C { export const v = 1; export function get() { return v + 1; } }
console.log(A.B.C.v, A.B.C.get());`,
  "namespace merged with class": `class Point { constructor(public x: number) {} }
namespace Point { export const origin = new Point(0); }
console.log(Point.origin.x);`,
  "namespace merged with function": `function greet(n: string) { return greet.prefix + n; }
namespace greet { export const prefix = "hi "; }
console.log(greet("a"));`,
  "namespace merged with enum": `enum Color { Red }
namespace Color { export function name() { return "red"; } }
console.log(Color.Red, Color.name());`,
  "namespace exported": `export namespace Api { export let count = 0; export function inc() { count++; return count; } }
Api.inc(); console.log(Api.count, Api.inc());`,
  "namespace across blocks": `namespace Store { export let items = 0; export function add() { return ++items; } }
namespace Store { export function twice() { add(); return add() + items; } }
console.log(Store.twice(), Store.items);`,
  "namespace destructured exports": `const src = { a: 1, b: [2], c: 3, d: 4 };
namespace Cfg { export const { a, b: [b0], ...rest } = src, total: number = a + b0; export function bump() { a2++; return a2; } export let a2 = a; }
console.log(Cfg.a, Cfg.b0, JSON.stringify(Cfg.rest), Cfg.total, Cfg.bump(), Cfg.a2);`,
  "namespace with only types": `namespace T { export type X = number; export interface Y { a: X } }
let t: T.Y = { a: 1 }; console.log(t.a);`,
  "parameter properties in a derived class": `class Base { constructor(public id: number) {} }
class Derived extends Base {
  tag = "t" + this.id;
  constructor(id: number, private readonly name: string, protected extra?: boolean) {
    console.log("before");
    super(id);
    console.log("after", this.name);
  }
  show() { return [this.id, this.name, this.tag, this.extra].join(); }
}
console.log(new Derived(3, "n").show());`,
  "fields with and without initialisers": `class F { a: number; b = 2; c?: string; declare d: number; static e = 5; #p = 6;
  get p() { return this.#p; } }
const f = new F(); console.log(Object.keys(f).join(), f.a, f.b, F.e, f.p, "d" in f);`,
  "overloads": `function pick(x: string): string;
function pick(x: number): number;
function pick(x: any) { return x; }
class O { m(a: string): void; m(a: any) { console.log("m", a); } }
console.log(pick(1), pick("s")); new O().m(2);`,
  "generic arrows": `const id = <T,>(x: T): T => x;
const pair = <A, B>(a: A, b: B): [A, B] => [a, b];
const wrap = async <T>(x: T): Promise<T[]> => [x];
wrap(1).then((v) => console.log(id(2), pair(1, "b").join(), v));`,
  "type-only imports": `import type { Foo } from "./nowhere.js";
import { type Bar } from "./nowhere-either.js";
let x: Foo | Bar | undefined;
console.log(typeof x);`,
  "hazard parenthesis": `let a = 1
type T = string
;(console.log)(a)`,
  "hazard after interface": `let b = [1, 2]
interface I { x: number }
[3, 4].forEach((v) => console.log(v, b.length))`,
  "hazard template": `const t = "x"
declare const q: number
\`tpl\`.split("").forEach((c) => console.log(c, t))`,
  "hazard unary": `let n = 5
type U = 1
+n > 0 && console.log("plus")
type V = 2
-n < 0 && console.log("minus")`,
  "hazard regex": `let s = "abc"
type W = 1
/b/.test(s) && console.log("regex")`,
  "hazard angle": `let m = 2
type Q = 1
<number>m > 1 && console.log("angle")`,
  "return type over lines": `const f = (a: number): {
  x: number;
  y: string;
} => ({ x: a, y: String(a) });
console.log(JSON.stringify(f(4)));`,
  "variance modifiers": `interface Box<in out T> { v: T }
type Fn<in A, out R> = (a: A) => R;
const b: Box<number> = { v: 1 }; const f: Fn<number, string> = String;
console.log(b.v, f(2));`,
  "export type star": `export type * from "./types.js";
export type * as Ns from "./types.js";
console.log("types gone");`,
  "satisfies": `const conf = { port: 80, host: "h" } satisfies Record<string, unknown>;
console.log(conf.port, conf.host);`,
  "accessor": `class A { accessor x = 1; static accessor y = 2; }
const a = new A(); a.x++; console.log(a.x, A.y);`,
  "using": `{
  using r = { [Symbol.dispose]() { console.log("disposed"); } };
  console.log("in block");
}`,
  "await using": `{
  await using r = { async [Symbol.asyncDispose]() { console.log("async disposed"); } };
  console.log("in block");
}`,
  "using in for": `for (using r of [{ [Symbol.dispose]() { console.log("each"); } }]) console.log("body");`,
  "decorators kept": `function log(target: any, ctx: ClassMethodDecoratorContext) { return function (this: any, ...args: any[]) { console.log("call", String(ctx.name)); return target.apply(this, args); }; }
class D { @log m(x: number) { return x * 2; } }
console.log(new D().m(2));`,
  "assertions and non-null": `const el = [1, 2, 3] as const;
const m = new Map<string, number>([["a", 1]]);
console.log(m.get("a")! + 1, (el as readonly number[]).length, <number>el[0]);`,
  "abstract class": `abstract class Shape { abstract area(): number; describe() { return "area " + this.area(); } }
class Sq extends Shape { constructor(private s: number) { super(); } area() { return this.s ** 2; } }
console.log(new Sq(3).describe());`,
  "this parameter and optional": `function f(this: { k: number }, a?: number, b: number = 2) { return this.k + (a ?? 0) + b; }
console.log(f.call({ k: 1 }), f.call({ k: 1 }, 5));`,
  "instantiation expression": `function make<T>(x: T) { return [x]; }
const makeNumber = make<number>;
console.log(makeNumber(3).length, make<string>("a")[0]);`,
  "conditional and arrow": `const c = true;
const r = c ? (x: number): number => x + 1 : (x: number) => x;
const s = c ? (1) : 2;
console.log(r(1), s);`,
  "type assertions in expressions": `let v: unknown = "str";
console.log((v as string).length, (<string>v).toUpperCase());`,
  "import equals alias": `namespace Geo { export namespace Shapes { export const unit = 1; } }
import Shapes = Geo.Shapes;
console.log(Shapes.unit);`,
  "declare and ambient": `declare const process2: any;
declare global { interface Window { x: number } }
declare module "fake" { export const y: number; }
console.log("ambient gone");`,
  "class implements and generics": `interface Named { name: string }
class Person<T extends object = {}> implements Named { name = "p"; extra?: T; }
console.log(new Person<{ a: 1 }>().name);`,
  "object methods with types": `const o = { m<T>(a: T): T { return a; }, get g(): number { return 1; }, async *h(): AsyncGenerator<number> { yield 1; } };
console.log(o.m(5), o.g);`,
  "tuple and mapped types": `type Tup = [a: string, b?: number, ...rest: boolean[]];
type Ro<T> = { readonly [K in keyof T as \`get\${K & string}\`]-?: () => T[K] };
const t: Tup = ["a"]; console.log(t.length);`,
  "unicode": `const café: string = "é"; const 名前: number = 1;
console.log(café, 名前);`,
};

// Syntax Node 20 cannot run yet: held against typescript's output as text.
const newer = new Set(["accessor", "using", "await using", "using in for", "decorators kept"]);

// Parse errors are placed where typescript's syntactic diagnostics put them,
// early errors where esbuild puts them.
const invalid = {
  "missing paren": ["ts", "let a = (1 + 2;\n"],
  "missing brace": ["ts", "function f() {\n  return 1;\n"],
  "bad token": ["ts", "let x = 1 +;\n"],
  "unterminated string": ["ts", "let s = 'abc\n"],
  "unterminated template": ["ts", "let s = `abc"],
  "unterminated comment": ["ts", "let a = 1;\n/* unterminated"],
  "unterminated regex": ["ts", "let r = /abc\n"],
  "hex digit": ["ts", "let v = 0x;\n"],
  "exponent digit": ["ts", "let q = 1e;\n"],
  "unclosed class": ["ts", "class C {\n  m() { }\n"],
  "missing enum initializer": ["ts", "enum E { A = }\n"],
  "import without brace": ["ts", "import { a from 'x';\n"],
  "for without update": ["ts", "for (let i = 0; i < 3) {}\n"],
  "conditional without else": ["ts", "let x = y ? z;\n"],
  "unclosed array": ["ts", "let a = [1, 2;\n"],
  "unclosed type arguments": ["ts", "let t: Array<number = 1;\n"],
  "anonymous function statement": ["ts", "function (a) {}\n"],
  "try without catch": ["ts", "try { }\n"],
  "bad arrow break": ["esbuild", "const f = (a: number)\n  => a;\n"],
  "return outside": ["ours", "return 5;\n", [1, 1]],
  "duplicate let": ["esbuild", "let a = 1;\nlet a = 2;\n"],
  "break outside": ["esbuild", "if (true) {\n  break;\n}\n"],
  "await identifier in module": ["esbuild", "export {};\nlet await = 1;\n"],
  "invalid assignment": ["esbuild", "let a = 1;\na + 1 = 2;\n"],
  "legacy octal": ["esbuild", "export const n = 0755;\n"],
  "delete identifier": ["esbuild", "export {};\nlet q = 1;\ndelete q;\n"],
  "duplicate label": ["esbuild", "x: x: for (;;) {}\n"],
  "duplicate export": ["esbuild", "export const a = 1;\nexport { a };\n"],
  "new.target outside": ["esbuild", "const t = new.target;\n"],
  "declaration as an if body": ["esbuild", "let x = 1;\nif (x) let y = 2;\n"],
  "getter with a parameter": ["esbuild", "class A {\n  get x(a) { return a; }\n}\n"],
  "setter without a parameter": ["esbuild", "const o = {\n  set x() {},\n};\n"],
  "static prototype": ["esbuild", "class A {\n  static prototype() {}\n}\n"],
  "repeated __proto__": ["esbuild", "const o = {\n  __proto__: null,\n  \"__proto__\": null,\n};\n"],
  "use strict after defaults": ["esbuild", "function f(a = 1) {\n  'use strict';\n}\n"],
  "yield in generator parameters": ["esbuild", "function* g(a = yield) {}\n"],
  "await in async parameters": ["esbuild", "async function f(a = await 1) {}\n"],
  "undeclared private name": ["esbuild", "class A {\n  m() { return this.#x; }\n}\n"],
  "private name declared twice": ["esbuild", "class A {\n  #x = 1;\n  #x() {}\n}\n"],
  "delete of a private name": ["esbuild", "class A {\n  #x = 1;\n  m() { delete this.#x; }\n}\n"],
  "#constructor": ["esbuild", "class A {\n  #constructor() {}\n}\n"],
  "return in a static block": ["esbuild", "class A {\n  static {\n    return;\n  }\n}\n"],
  "arguments in a field": ["esbuild", "class A {\n  x = () => arguments;\n}\n"],
  "octal escape in a template": ["ts", "const s = `a\\01`;\n"],
  "hex escape without digits": ["ts", "const s = 'a';\nconst t = '\\x4';\n"],
};

const squeeze = (code) => code.replace(/\/\/# sourceMappingURL=.*\n$/, "").replace(/\s+/g, "").replace(/;+/g, ";");

for (const [name, source] of Object.entries(snippets)) {
  test(`prints what typescript's output prints: ${name}`, () => {
    const mine = ours(source);
    assert.ok(mine.code, mine.error);
    if (newer.has(name)) {
      assert.equal(squeeze(mine.code), squeeze(typescript(source)));
      return;
    }
    assert.equal(nodeParses(mine.code), null);
    const reference = run(typescript(source));
    const ran = run(mine.code);
    assert.equal(ran.stderr, reference.stderr.replaceAll(reference.file, ran.file));
    assert.equal(ran.stdout, reference.stdout);
    // The peers are looked at, not required: where they disagree, typescript holds.
    for (const [peer, output] of [["esbuild", esbuildOutput(source)], ["sucrase", sucraseOutput(source)]]) {
      if (output !== null && run(output).stdout !== reference.stdout)
        console.log(`# ${name}: ${peer} prints otherwise`);
    }
  });
}

for (const [name, [oracle, source, place]] of Object.entries(invalid)) {
  test(`refused where typescript or esbuild refuse: ${name}`, () => {
    const mine = ours(source);
    assert.ok(mine.error, `accepted:\n${mine.code}`);
    const at = mine.error.match(/^snippet\.ts:(\d+):(\d+): /);
    assert.ok(at, mine.error);
    const expected = oracle === "ts" ? typescriptSyntaxError(source) : oracle === "esbuild" ? esbuildError(source) : place;
    assert.ok(expected, `${oracle} accepts it`);
    assert.deepEqual([Number(at[1]), Number(at[2])], expected, mine.error);
  });
}

test("every output identifier maps to the same identifier in the source", async () => {
  for (const [name, source] of Object.entries(snippets)) {
    const mine = ours(source);
    const map = mapOf(mine.code);
    assert.deepEqual(map.sources, ["snippet.ts"], name);
    const consumer = await new SourceMapConsumer(map);
    const lines = source.split("\n");
    for (const id of identifiersOf(mine.code.slice(0, mine.code.lastIndexOf("//# sourceMappingURL")))) {
      const original = consumer.originalPositionFor({ line: id.line, column: id.column });
      assert.ok(original.line, `${name}: ${id.name} at ${id.line}:${id.column} has no mapping`);
      const text = lines[original.line - 1].slice(original.column, original.column + id.name.length);
      assert.equal(text, id.name, `${name}: ${id.name} at ${id.line}:${id.column}`);
    }
    consumer.destroy();
  }
});

test("a thrown error reports its TypeScript line and column", () => {
  const source = `interface Big { a: number; b: string }
type T = Big;
function fail(x: T): never {
  throw new Error("boom " + x.a);
}
fail({ a: 1, b: "" } as T);
`;
  const mine = ours(source, "module", "thrower.ts");
  const ran = run(mine.code, ["--enable-source-maps"]);
  assert.match(ran.stderr, /thrower\.ts:4:9/);
});
