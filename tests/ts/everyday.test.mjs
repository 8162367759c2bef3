// Ordinary TypeScript as people write it, with and without semicolons, in
// classes and namespaces, as module, classic script and detect: what runs
// prints what typescript's output prints, and what no goal allows is refused
// with our message at the place typescript or esbuild put it.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { spawnSync } from "node:child_process";
import { ours, typescript, typescriptSyntaxError, esbuildError, temp } from "./helpers.mjs";

let counter = 0;
// What the code prints in Node, as a module or as a classic script.
function runAs(code, module) {
  const file = path.join(temp, `everyday-${counter++}.${module ? "mjs" : "cjs"}`);
  fs.writeFileSync(file, code);
  const r = spawnSync(process.execPath, [file], { encoding: "utf8" });
  return { stdout: r.stdout, stderr: r.stderr.replaceAll(file, "FILE"), status: r.status };
}

const isModule = (kind, source) => kind === "module" || (kind === "detect" && /^\s*(import|export)\b/m.test(source));

// [name, kind, source, expected]: "runs" (prints what typescript's output
// prints) or [message, oracle] with oracle "ts", "esbuild" or [line, column]
// (a null message: only the place is held against the oracle).
const cases = [
  // Top-level await: modules only.
  ["await at the top of a module", "module", `const v: number = await Promise.resolve(3)
console.log(v)
export {}`, "runs"],
  ["await at the top of a module, with semicolons", "module", `const v: number = await Promise.resolve(3);
for await (const x of [1, 2]) console.log(x + v);
export {};`, "runs"],
  ["await at the top of a detected module", "detect", `export const v: number = await Promise.resolve(4)
console.log(v)`, "runs"],
  ["await at the top of a detected script", "detect", `const v: number = await Promise.resolve(3)
console.log(v)`, ["top-level `await` needs a module", [1, 19]]],
  ["await at the top of a classic script", "classic", `let n = 1
const v: number = await Promise.resolve(3)`, ["top-level `await` needs a module", [2, 19]]],
  ["await as a name in a classic script", "classic", `var await = 2
console.log(await + 1, await)`, "runs"],
  // A script's `await` is a name wherever a name's use can go on.
  ...[
    ["before a line break", `var await = 3
var s = 10 + await
console.log(s)`],
    ["before (", `var await = (x: number) => x * 2
console.log(await (4), await(5))`],
    ["before - and +", `var await = 7
console.log(await - 1, await + 1, await
- 2)`],
    ["in a plain arrow", `var await = (x: number) => x + 1
const f = () => await (1)
console.log(f())`],
  ].flatMap(([name, source]) =>
    ["detect", "classic"].map((kind) => [`await as a name ${name} in a script`, kind, source, "runs"])),

  // Parameter properties after a super call without its semicolon.
  ["super(...) without a semicolon", "module", `class B { constructor(public x: number) {} }
class D extends B { constructor(public y: number, private z = y * 2) { super(y + 1) } show() { return [this.x, this.y, this.z].join() } }
console.log(new D(2).show())`, "runs"],
  ["super(...) then a line break", "module", `class B { constructor(public x: number) {} }
class D extends B {
  constructor(public y: number, private z = y * 2) {
    console.log("before")
    super(y + 1)
    console.log(this.y, this.z)
  }
}
new D(3)`, "runs"],
  ["super(...) then a comment", "module", `class B {}
class D extends B {
  constructor(readonly y: string) {
    super() // base first
    ;[this.y].forEach((v) => console.log(v))
  }
}
new D("c")`, "runs"],
  ["super(...) last, with semicolons", "classic", `class B { constructor(public x: number) {} }
class D extends B {
  constructor(protected y: number) {
    super(y);
  }
}
console.log(JSON.stringify(new D(5)));`, "runs"],
  ["super(...) in a namespace's class", "detect", `namespace Shapes {
  class Base { constructor(public kind: string) {} }
  export class Circle extends Base { constructor(public r: number) { super("circle") } }
}
console.log(JSON.stringify(new Shapes.Circle(2)))`, "runs"],

  // Overloads of a default-exported function.
  ["default-exported overloads", "module", `export default function greet(): string
export default function greet(name: string): string
export default function greet(name?: string): string { return "hi " + (name ?? "you") }
console.log(greet(), greet("al"))`, "runs"],
  ["default-exported async overloads, with semicolons", "detect", `export default async function load(): Promise<number>;
export default async function load(x: number): Promise<number>;
export default async function load(x?: number) { return x ?? 1; }
console.log(await load(), await load(7));`, "runs"],
  ["two default-exported functions", "module", `export default function a() {}
export default function b() {}`, ["`default` is exported more than once", [2, 8]]],

  // await in async functions that stand in class fields, static blocks,
  // parameters' defaults and object members.
  ["await in an async arrow of a class field", "module", `const g = async (o: number) => o * 2
class A {
  load = async (o: number) => { console.log(await g(o)) }
  static once = async () => await g(10)
}
await new A().load(2)
console.log(await A.once())`, "runs"],
  ["await in an async arrow of a static block", "classic", `const g = async (o: number) => o * 3;
class S { static { const f = async () => console.log(await g(3)); f(); } }`, "runs"],
  ["await in an async default and object members", "classic", `const g = async (o: number) => o + 1
function f(cb = async () => await g(4)) { return cb() }
const o = { m: async () => await g(5), async n() { return await g(6) } }
f().then(console.log); o.m().then(console.log); o.n().then(console.log)`, "runs"],

  // Enum members from other enums' members.
  ["enum members from another enum", "module", `enum A1 { X = 2, Y = 3 }
enum B1 { P = A1.X * 10, Q = A1.Y + P, R }
console.log(B1.P, B1.Q, B1.R, B1[24])`, "runs"],
  ["enum members from another enum, by key and in a namespace", "classic", `namespace Flags {
  export enum Base { Read = 1 << 0, Write = 1 << 1 }
  export enum Mode { RW = Base["Read"] | Base.Write, Next }
}
console.log(Flags.Mode.RW, Flags.Mode.Next, Flags.Mode[4]);`, "runs"],
  ["enum members from an earlier declaration of the same enum", "detect", `enum M { a = 1 }
enum M { b = M.a + 1, c }
const enum K { x = M.c * 2, y }
console.log(M.b, M.c, K.x, K.y)`, "runs"],
  ["an enum member after an unknown value", "module", `declare function f(): number
enum C { A = f(), B }`, ["an enum member after a computed or string value needs an initializer", [2, 19]]],

  // An alias exported from a namespace.
  ["export import inside a namespace", "module", `namespace Lib { export namespace Impl { export const value = 21 } }
namespace Api { export import V = Lib.Impl; export const doubled = V.value * 2 }
console.log(Api.doubled, Api.V.value)`, "runs"],
  ["export import inside a namespace, semicolon-free", "classic", `namespace Lib {
  export namespace Impl {
    export const value = 4
  }
}
namespace Api {
  export import V = Lib.Impl
  export function get() { return V.value + 1 }
  const { value } = V
  console.log(value)
}
console.log(Api.get())`, "runs"],

  // Parameter decorators: refused where esbuild refuses them.
  ["a constructor parameter decorator", "module", `declare const Inject: any, X: any
class A { constructor(@Inject(X) private x: number) {} }`,
    ["parameter decorators are not supported: they need the legacy experimental decorators", "esbuild"]],
  ["a method parameter decorator", "detect", `declare const Arg: any
class R {
  method(a: number, @Arg() b: string) {}
}`, ["parameter decorators are not supported: they need the legacy experimental decorators", "esbuild"]],

  // Error places.
  ["a generic arrow broken after its comma", "module", "const id = <T,(x: T) => x\n", [null, "ts"]],
  ["a legacy octal escape in a module string", "module", 'let s = "a\\07"\nexport {}\n', ["legacy octal escapes are not allowed in strict code", "esbuild"]],
  ["await inside a plain arrow of a module", "module", `export {}
const f = () => await g()`, ["`await` can only be used inside an `async` function", "esbuild"]],
  ["await in a plain arrow of a class field", "module", `export {}
class A {
  x = () => await g()
}`, ["`await` can only be used inside an `async` function", "esbuild"]],
  ["await in a plain function of a module", "module", `export {}
function f() {
  await g()
}`, ["`await` can only be used inside an `async` function", "esbuild"]],
];

for (const [name, kind, source, expected] of cases) {
  test(`${kind}: ${name}`, () => {
    const mine = ours(source, kind);
    if (expected === "runs") {
      assert.ok(mine.code, mine.error);
      const module = isModule(kind, source);
      const reference = runAs(typescript(source), module);
      assert.equal(reference.status, 0, reference.stderr);
      const ran = runAs(mine.code, module);
      assert.equal(ran.stderr, reference.stderr);
      assert.equal(ran.stdout, reference.stdout);
      assert.ok(ran.stdout.length > 0);
      return;
    }
    const [message, oracle] = expected;
    assert.ok(mine.error, `accepted:\n${mine.code}`);
    const at = mine.error.match(/^snippet\.ts:(\d+):(\d+): (.*)/);
    assert.ok(at, mine.error);
    if (message !== null) assert.equal(at[3], message);
    const place = oracle === "ts" ? typescriptSyntaxError(source) : oracle === "esbuild" ? esbuildError(source) : oracle;
    assert.ok(place, `${oracle} accepts it`);
    assert.deepEqual([Number(at[1]), Number(at[2])], place, mine.error);
  });
}
