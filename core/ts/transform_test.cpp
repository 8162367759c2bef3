#include "core/ts/ts.h"

#include <cctype>
#include <thread>

#include <gtest/gtest.h>

#include "core/ts/edits.h"
#include "core/ts/parser.h"
#include "core/ts/scanner.h"

namespace tavelin::ts {
namespace {

constexpr std::string_view map_comment = "//# sourceMappingURL=data:application/json;charset=utf-8;base64,";

// The code without its map line.
std::string code_of(const std::string& output)
{
    const auto at = output.rfind(map_comment);
    return at == std::string::npos ? output : output.substr(0, at);
}

bool word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// The code without white space except between two words, for comparing rewrites.
std::string squeezed(std::string_view code)
{
    std::string out;
    bool space = false;
    for (char c : code) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            space = true;
            continue;
        }
        if (space && !out.empty() && word(out.back()) && word(c))
            out += ' ';
        space = false;
        out += c;
    }
    return out;
}

std::string ok(std::string_view source, ScriptKind kind = ScriptKind::module)
{
    auto result = transform(source, "t.ts", kind);
    if (!result) {
        ADD_FAILURE() << display(result.error());
        return {};
    }
    return code_of(*result);
}

Syntax failed(std::string_view source, ScriptKind kind = ScriptKind::module)
{
    auto result = transform(source, "t.ts", kind);
    if (result) {
        ADD_FAILURE() << "accepted: " << *result;
        return {};
    }
    EXPECT_TRUE(std::holds_alternative<Syntax>(result.error()));
    return std::get<Syntax>(result.error());
}

TEST(Transform, BlanksTypeSyntaxInPlace)
{
    const std::string source = "let a: number = 1; function f<T>(x?: T, ...r: T[]): T { return x as T; }\n"
                               "const b = a! satisfies number;\n";
    const std::string code = ok(source);
    // Every kept character keeps its line and column.
    ASSERT_EQ(code.size(), source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (code[i] != ' ') {
            EXPECT_EQ(code[i], source[i]) << i;
        }
    }
    EXPECT_EQ(squeezed(code), squeezed("let a = 1; function f(x, ...r) { return x; } const b = a;"));
}

TEST(Transform, Rewrites)
{
    struct Case {
        const char* source;
        const char* squeezed;
    };
    constexpr Case cases[] = {
        {"interface A { x: number }\ntype B<T> = T | null;\nlet c = 1;", "; ; let c = 1;"},
        {"declare const x: number; declare function f(): void; declare namespace N { let y: 1 }", "; ; ;"},
        {"enum E { A, B = 5, C, D = \"x\", F = A | B }",
         "var E; (function (E) { E[E[\"A\"] = 0] = \"A\"; E[E[\"B\"] = 5] = \"B\"; E[E[\"C\"] = 6] = \"C\"; "
         "E[\"D\"] = \"x\"; E[E[\"F\"] = 5] = \"F\"; })(E || (E = {}));"},
        {"const enum K { X = 1 << 3, Y = -X, Z = 'a' + 'b' }",
         "var K; (function (K) { K[K[\"X\"] = 8] = \"X\"; K[K[\"Y\"] = -8] = \"Y\"; K[\"Z\"] = \"ab\"; })(K || (K = {}));"},
        {"declare const f: () => number; enum C { A = f(), B = A + 1 }",
         "; var C; (function (C) { C[C[\"A\"] = f()] = \"A\"; C[C[\"B\"] = C.A + 1] = \"B\"; })(C || (C = {}));"},
        {"export enum Q { a }", "export var Q; (function (Q) { Q[Q[\"a\"] = 0] = \"a\"; })(Q || (Q = {}));"},
        {"enum M { a } enum M { b = 2 }",
         "var M; (function (M) { M[M[\"a\"] = 0] = \"a\"; })(M || (M = {})); (function (M) { M[M[\"b\"] = 2] = "
         "\"b\"; })(M || (M = {}));"},
        {"namespace N { export const x = 1; export function f() { return x } }",
         "var N; (function (N) { ;(N.x = 1); function f() { return N.x } N.f = f; })(N || (N = {}));"},
        {"namespace S { export const x = 1; export const o = { x }; }",
         "var S; (function (S) { ;(S.x = 1); ;(S.o = { x: S.x }); })(S || (S = {}));"},
        {"namespace D { export const { a, b: [c], ...r } = o, d: number = a; }",
         "var D; (function (D) { ;({ a: D.a, b: [D.c], ...D.r } = o, D.d = D.a); })(D || (D = {}));"},
        {"namespace M { export const a = 1; export function f() {} } namespace M { g(a, f); }",
         "var M; (function (M) { ;(M.a = 1); function f() {} M.f = f; })(M || (M = {})); (function (M) { g(M.a, M.f); })(M "
         "|| (M = {}));"},
        {"namespace A.B { export let v = 2 }",
         "var A; (function (A) { let B; (function (B) { ;(B.v = 2) })(B = A.B || (A.B = {})); })(A || (A = {}));"},
        {"namespace T { export type X = 1; export interface Y {} }", ";"},
        {"class C {} namespace C { export const k = 1 }",
         "class C {} (function (C) { ;(C.k = 1) })(C || (C = {}));"},
        {"namespace O { export namespace I { export enum E { a } } }",
         "var O; (function (O) { let I; (function (I) { let E; (function (E) { E[E[\"a\"] = 0] = \"a\"; })(E = I.E "
         "|| (I.E = {})); })(I = O.I || (O.I = {})); })(O || (O = {}));"},
        {"class B {} class C extends B { y = 1; constructor(public x: number, private readonly z = 2) { "
         "super(); } }",
         "class B {} class C extends B { x; z; y = 1; constructor( x, z = 2) { super(); this.x = x; this.z = z; } }"},
        {"class P { constructor(protected a: string) { console.log(a) } }",
         "class P { a; constructor( a) { this.a = a; console.log(a) } }"},
        {"class F { a?: number; b!: string; declare c: number; static d = 1; accessor e = 2; [k: string]: any; }",
         "class F { a; b; ; static d = 1; accessor e = 2; ; }"},
        {"abstract class G<T> implements H<T> { abstract m(): void; n(): void; n() {} }",
         "class G { ; ; n() {} }"},
        {"function over(a: string): void;\nfunction over(a: any) { return a }", "; function over(a) { return a }"},
        {"const f = <T,>(x: T) => x; const g = async <T>(x: T): Promise<T> => x;",
         "const f = (x) => x; const g = async (x) => x;"},
        {"let v = f<string>(1); let w = new Map<string, number>(); let i = f<number>;",
         "let v = f(1); let w = new Map(); let i = f;"},
        {"let r = a < b && c > d;", "let r = a < b && c > d;"},
        {"f<{ a: Map<string, number>; b: [X<Y>] }>(); g<(x: A<B>) => C>(1);", "f(); g(1);"},
        {"let y = <any>x; function t(this: Window, a: number) {}", "let y = x; function t( a) {}"},
        {"import { A, b, type C } from './x.js'; import type { D } from './d.js'; import * as ns from './n.js';\n"
         "let q: A = b;",
         "import { b, } from './x.js'; ; ; let q = b;"},
        {"import D, { e } from './x.js'; console.log(e);", "import { e } from './x.js'; console.log(e);"},
        {"import D, { e } from './x.js'; console.log(D);", "import D from './x.js'; console.log(D);"},
        {"import './side.js'; import {} from './empty.js';", "import './side.js'; ;"},
        {"import { X } from './x.js'; function g(X: number) { return X }", "; function g(X) { return X }"},
        {"import { X } from './x.js'; export { X };", "import { X } from './x.js'; export { X };"},
        {"interface I {} const v = 1; export { I, v };", "; const v = 1; export { v };"},
        {"export type { T } from './t.js'; export type * from './u.js'; export { type U, w } from './w.js';",
         "; ; export { w } from './w.js';"},
        {"import N = M.N; declare const M: any; console.log(N);", "var N = M.N; ; console.log(N);"},
        {"@dec class K { @dec m() {} }", "@dec class K { @dec m() {} }"},
        {"let u: unique symbol; type V<in out T> = T; function s<const T>(x: T) {}", "let u; ; function s(x) {}"},
        {"using r = open(); async function h() { await using s = open(); for (using t of xs) {} }",
         "using r = open(); async function h() { await using s = open(); for (using t of xs) {} }"},
        {"type Cond<T> = T extends [infer H extends string, ...infer R] ? H : never;", ";"},
        {"let t: [a: string, b?: number, ...c: boolean[]] = ['x'];", "let t = ['x'];"},
        {"let m: { readonly [K in keyof T as `get${K & string}`]-?: () => T[K] };", "let m;"},
        {"function is(x: unknown): x is string { return true } function as(x: unknown): asserts x {}",
         "function is(x) { return true } function as(x) {}"},
        {"let o = { m<T>(a: T): T { return a }, get g(): number { return 1 } };",
         "let o = { m(a) { return a }, get g() { return 1 } };"},
        {"for (const x of [1] as number[]) {} try {} catch (e: unknown) {}", "for (const x of [1]) {} try {} catch (e) {}"},
        {"let a = b ? (c) : d => e;", "let a = b ? (c) : d => e;"},
        {"let f = (a): a is B => true;", "let f = (a) => true;"},
        {"label: for (;;) { break label; continue label; }", "label: for (;;) { break label; continue label; }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(squeezed(ok(c.source)), squeezed(c.squeezed));
    }
}

TEST(Transform, RemovedStatementsNeverJoinTheLinesAround)
{
    for (const char* next : {"(b)", "[1].map(f)", "`t`", "+1", "-1", "/re/.test(s)", "<T>c"}) {
        SCOPED_TRACE(next);
        const std::string source = std::string("let a = b\ntype T = 1\n") + next + "\n";
        const std::string code = ok(source);
        EXPECT_NE(code.find("let a = b\n;"), std::string::npos) << code;
    }
    EXPECT_EQ(ok("let a = b\ninterface I {}\n(c)\n"), "let a = b\n;             \n(c)\n");
}

TEST(Transform, AReturnTypeOverLinesLeavesNoLineBreakBeforeTheArrow)
{
    const std::string code = ok("const f = (a: number): {\n  x: number\n} => ({ x: a });\n");
    EXPECT_LT(code.find("=>"), code.find('\n')) << code;
    EXPECT_EQ(std::count(code.begin(), code.end(), '\n'), 3);
}

TEST(Transform, OutputEndsWithTheMapTrailer)
{
    for (const char* source : {"let a = 1", "let a = 1\n", ""}) {
        SCOPED_TRACE(source);
        auto result = transform(source, "t.ts", ScriptKind::module);
        ASSERT_TRUE(result);
        const std::string& out = *result;
        const auto at = out.find(map_comment);
        ASSERT_NE(at, std::string::npos);
        EXPECT_TRUE(at == 0 || out[at - 1] == '\n');
        EXPECT_TRUE(at < 2 || out.substr(at - 2, 2) != "\n\n");
        EXPECT_EQ(out.back(), '\n');
        EXPECT_EQ(out.find('\n', at), out.size() - 1);
        const std::string map = out.substr(at + map_comment.size(), out.size() - 1 - at - map_comment.size());
        EXPECT_EQ(detail::base64(detail::source_map_json("t.ts", source, "")).substr(0, 20), map.substr(0, 20));
    }
}

TEST(Transform, TrailerIsTheBase64OfTheMapJson)
{
    std::string controls;
    for (int c = 0; c < 0x20; ++c)
        controls += static_cast<char>(c);
    std::string long_plain(10000, 'x');
    std::string long_escaped;
    for (int i = 0; i < 40; ++i)
        long_escaped += std::string(700 + i, 'a') + "\"\n\\";
    const std::string sources[] = {"", "a", "ab", "abc", controls, "quote \" back \\ slash\r\n",
                                   "\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "bad \xFF\xFE utf-8", long_plain,
                                   long_escaped};
    for (const std::string& source : sources) {
        for (const std::string code : {"", "let a = 1;", "let a = 1;\n"}) {
            for (const std::string mappings : {"", "AAAA,CAAC;;AACA"}) {
                SCOPED_TRACE(source.substr(0, 16) + " | " + code + " | " + mappings);
                std::string out = code;
                detail::append_map_trailer(out, "dir/\"t\".ts", source, mappings);
                const std::string head = code.empty() || code.back() != '\n' ? code + "\n" : code;
                EXPECT_EQ(out, head + std::string(map_comment) +
                                   detail::base64(detail::source_map_json("dir/\"t\".ts", source, mappings)) + "\n");
            }
        }
    }
}

// Every segment of the map leads from a name in the output to the same name
// in the source, on lines with tabs, CRLF and characters of 2 to 4 bytes.
TEST(Transform, MapSegmentsLeadToTheSameName)
{
    const std::string source =
        "let\tnam\xC3\xA9 = \"\xC3\xA9\xF0\x9F\x98\x80\"; let b: Array<\"\xC3\xBC\"> = [1]\r\n"
        "/* \xC3\xBC \xE4\xB8\xAD */ function f(x: number, y?: \"\xF0\x9F\x98\x80\"): void { return g(x, y) }\n"
        "class C extends D { constructor(private readonly zz: string) { super() } m(): \"\xC3\xA9\" { return this.zz } }\n"
        "enum E { A = 1, B }   const very_long_identifier_name_here = E.A + E.B;\r"
        "namespace N { export const q\xC3\xA9 = 1; } export { f, C, N };\n";
    detail::Scanner scanner(source);
    auto parsed = detail::parse(scanner, ScriptKind::module);
    const detail::Output out = detail::write_output(source, std::move(parsed.edits), scanner.token_starts());
    auto lines = [](std::string_view text) {
        std::vector<std::string_view> all;
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n' || text[i] == '\r') {
                all.push_back(text.substr(start, i - start));
                if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                    ++i;
                start = i + 1;
            }
        }
        all.push_back(text.substr(start));
        return all;
    };
    // The byte where a column of UTF-16 units starts, or npos.
    auto byte_of = [](std::string_view line, std::int64_t column) {
        std::size_t at = 0;
        for (; at < line.size() && column > 0; ++at) {
            const auto b = static_cast<unsigned char>(line[at]);
            column -= (b & 0xC0) == 0x80 ? 0 : b >= 0xF0 ? 2 : 1;
        }
        while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80)
            ++at;
        return column == 0 ? at : std::string_view::npos;
    };
    auto name_at = [](std::string_view line, std::size_t at) {
        std::size_t end = at;
        while (end < line.size() && (word(line[end]) || static_cast<unsigned char>(line[end]) >= 0x80))
            ++end;
        return line.substr(at, end - at);
    };
    const auto out_lines = lines(out.code);
    const auto src_lines = lines(source);
    ASSERT_EQ(out_lines.size(), src_lines.size());
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::int64_t fields[4] = {0, 0, 0, 0};
    std::size_t out_line = 0, names = 0;
    for (std::size_t i = 0; i < out.mappings.size();) {
        if (out.mappings[i] == ';') {
            ++out_line;
            fields[0] = 0;
            ++i;
            continue;
        }
        if (out.mappings[i] == ',') {
            ++i;
            continue;
        }
        for (std::int64_t& field : fields) {
            std::uint64_t value = 0;
            int shift = 0;
            std::size_t digit;
            do {
                digit = digits.find(out.mappings[i++]);
                value |= (digit & 31) << shift;
                shift += 5;
            } while (digit & 32);
            field += value & 1 ? -static_cast<std::int64_t>(value >> 1) : static_cast<std::int64_t>(value >> 1);
        }
        ASSERT_LT(out_line, out_lines.size());
        ASSERT_LT(static_cast<std::size_t>(fields[2]), src_lines.size());
        const std::string_view out_text = out_lines[out_line], src_text = src_lines[fields[2]];
        const std::size_t out_at = byte_of(out_text, fields[0]), src_at = byte_of(src_text, fields[3]);
        ASSERT_NE(out_at, std::string_view::npos) << "output line " << out_line << " column " << fields[0];
        ASSERT_NE(src_at, std::string_view::npos) << "source line " << fields[2] << " column " << fields[3];
        const std::string_view name = name_at(src_text, src_at);
        if (name.empty())
            continue;
        EXPECT_EQ(name_at(out_text, out_at), name) << "output line " << out_line << " column " << fields[0];
        ++names;
    }
    EXPECT_GT(names, 40u);
}

TEST(Transform, GoalByKind)
{
    const auto classic = failed("let a = 1;\n  export {}\n", ScriptKind::classic);
    EXPECT_EQ(classic.message, "`import` and `export` need a module script");
    EXPECT_EQ(classic.position, (Position{2, 3}));
    EXPECT_EQ(classic.excerpt, "export {}");
    for (const char* source : {"import type { A } from './a.js';", "export type X = 1;", "export = 1;",
                               "export as namespace Q;", "import x = require('y');"}) {
        SCOPED_TRACE(source);
        EXPECT_EQ(failed(source, ScriptKind::classic).message, "`import` and `export` need a module script");
    }
    EXPECT_TRUE(transform("export {}", "t.ts", ScriptKind::module));
    EXPECT_TRUE(transform("export {}", "t.ts", ScriptKind::detect));
    EXPECT_TRUE(transform("import('./a.js'); let x = 1", "t.ts", ScriptKind::classic));
    // A script is sloppy until it turns out to be a module.
    EXPECT_TRUE(transform("var x = 010; with (o) {}", "t.ts", ScriptKind::detect));
    EXPECT_FALSE(transform("var x = 010; export {}", "t.ts", ScriptKind::detect));
    EXPECT_TRUE(transform("var await = 1;", "t.ts", ScriptKind::detect));
    EXPECT_FALSE(transform("var await = 1; export {}", "t.ts", ScriptKind::detect));
}

TEST(Transform, Refusals)
{
    struct Case {
        const char* source;
        const char* message;
        Position position;
        ScriptKind kind = ScriptKind::module;
    };
    const Case cases[] = {
        {"let a = (1;", "expected `)`", {1, 11}},
        {"let a = ;", "unexpected `;`", {1, 9}},
        {"let s = 'abc\n", "unterminated string literal", {1, 13}},
        {"let r = /a/gig;", "duplicate regular expression flag `g`", {1, 14}},
        {"let r = /a/x;", "unknown regular expression flag `x`", {1, 12}},
        {"let r = /a/uv;", "the `u` and `v` flags cannot be used together", {1, 13}},
        {"return 1;", "`return` outside of a function", {1, 1}, ScriptKind::classic},
        {"export = x;", "`export =` cannot run in a browser module: use `export default` instead", {1, 1}},
        {"import fs = require('fs');", "`import ... = require(...)` cannot run in a browser module: use `import` instead",
         {1, 1}},
        {"export as namespace Lib;", "`export as namespace` has no meaning in a browser module", {1, 1}},
        {"let a; let a;", "`a` has already been declared", {1, 12}},
        {"let a; var a;", "`a` has already been declared", {1, 12}},
        {"{ var b; } let b;", "`b` has already been declared", {1, 16}},
        {"const c = 1; class c {}", "`c` has already been declared", {1, 20}},
        {"import { d } from './d.js'; let d;", "`d` has already been declared", {1, 33}},
        {"function f(p) { let p; }", "`p` has already been declared", {1, 21}},
        {"try {} catch (e) { let e; }", "`e` has already been declared", {1, 24}},
        {"let let = 1;", "`let` cannot be declared with `let` or `const`", {1, 5}, ScriptKind::classic},
        {"break;", "`break` outside of a loop or switch", {1, 1}},
        {"for (;;) { (() => { continue; })(); }", "`continue` outside of a loop", {1, 21}},
        {"a: { continue a; }", "`continue` can only name the label of a loop", {1, 15}},
        {"while (1) break nowhere;", "there is no label `nowhere`", {1, 17}},
        {"a: a: ;", "duplicate label `a`", {1, 4}},
        {"class A { constructor() {} m() {} 'constructor'() {} }", "a class cannot have more than one constructor", {1, 35}},
        {"let await = 1;", "`await` cannot be used as an identifier in a module", {1, 5}},
        {"async function f() { let await; }", "`await` cannot be used as an identifier in an async function", {1, 26}},
        {"function* g() { let yield; }", "`yield` cannot be used as an identifier in a generator", {1, 21}},
        {"let yield = 1;", "`yield` is a reserved word in strict code", {1, 5}},
        {"delete x;", "`delete` of a plain name is not allowed in strict code", {1, 8}},
        {"let n = 017;", "legacy octal literals are not allowed in strict code", {1, 9}},
        {"let s = '\\07';", "legacy octal escapes are not allowed in strict code", {1, 9}},
        {"'use strict'; let n = 08;", "legacy octal literals are not allowed in strict code", {1, 23}, ScriptKind::classic},
        {"function f(a, a) {}", "duplicate parameter `a`", {1, 15}},
        {"function f(a, [a]) {}", "duplicate parameter `a`", {1, 16}, ScriptKind::classic},
        {"let f = (a, a) => 1;", "duplicate parameter `a`", {1, 13}, ScriptKind::classic},
        {"new.target;", "`new.target` is only allowed in functions", {1, 1}},
        {"function f() { super.x; }", "`super` is only allowed in methods", {1, 16}},
        {"class A { constructor() { super(); } }", "`super()` is only allowed in the constructor of a derived class",
         {1, 27}},
        {"1 = 2;", "invalid assignment target", {1, 1}},
        {"a + b = c;", "invalid assignment target", {1, 1}},
        {"a?.b = 1;", "invalid assignment target", {1, 1}},
        {"++f();", "invalid assignment target", {1, 3}},
        {"({a: 1} = b);", "invalid assignment target", {1, 2}},
        {"({a = 1});", "invalid shorthand property initializer", {1, 2}},
        {"for (f() of x);", "invalid assignment target", {1, 6}},
        {"export const e = 1; export { e };", "`e` is exported more than once", {1, 30}},
        {"export default 1; export default 2;", "`default` is exported more than once", {1, 26}},
        {"export { nothing };", "`nothing` is exported but not declared", {1, 10}},
        {"enum E { A = f(), B }", "an enum member after a computed or string value needs an initializer", {1, 19}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const Syntax error = failed(c.source, c.kind);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.position, c.position);
        EXPECT_EQ(error.file, "t.ts");
    }
}

TEST(Transform, AcceptsWhatLooksLikeAnErrorButIsNot)
{
    for (const char* source : {
             "var a; var a; function g() { function f() {} function f() {} }",
             "let a = 1; { let a = 2; }",
             "function f(a) { var a; }",
             "try {} catch (e) { var e; }",
             "a: for (;;) { b: for (;;) { continue a; } }",
             "a: { break a; } a: { break a; }",
             "class A extends B { constructor() { super(); super.m(); (() => super.x)(); } m() { super.m(); } }",
             "function f() { new.target; () => new.target; }",
             "({ a: b.c, d: [e] } = o); [f.g, ...h] = i; ({ j = 1 } = k);",
             "x! = 1; (y as any) = 2; (<any>z) = 3;",
             "let o = { await: 1, yield: 2, let: 3, delete: 4 };",
             "label: { let label = 1; }",
             "switch (x) { case 1: break; default: break; }",
             "async function f() { for await (const x of y) {} }",
             "for await (const x of y) {}",
             "enum E { A = 'a', B = A }",
             "class C { static #p = 1; static has(o) { return #p in o; } }",
             "class D { constructor(); constructor(a?: number) {} static constructor() {} }",
             "let r = /[/]a\\//dgimsy, q = /b/v;",
         }) {
        SCOPED_TRACE(source);
        auto result = transform(source, "t.ts", ScriptKind::module);
        EXPECT_TRUE(result) << display(result.error());
    }
}

TEST(Transform, MultipleEarlyErrorsAreCounted)
{
    const Syntax error = failed("let a; let a;\nbreak;\ndelete x;\n");
    EXPECT_EQ(error.message, "`a` has already been declared (and 2 more)");
    EXPECT_EQ(error.position, (Position{1, 12}));
}

TEST(Transform, SizeLimit)
{
    const std::string over(max_source_bytes + 1, ' ');
    auto result = transform(over, "big.ts", ScriptKind::module);
    ASSERT_FALSE(result);
    EXPECT_EQ(display(result.error()), "TypeScript source is 5242881 bytes, over the 5242880-byte limit");
    std::string exact(max_source_bytes, ' ');
    exact.replace(0, 9, "let a = 1");
    EXPECT_TRUE(transform(exact, "big.ts", ScriptKind::module));
}

TEST(Transform, NestingIsBoundedAtTheFirstTokenPastTheLimit)
{
    struct Case {
        std::string open;
        std::string close;
    };
    const Case shapes[] = {{"(", ")"}, {"[", "]"}, {"{a:", "}"}, {"!", ""}, {"f(", ")"}, {"x=>", ""},
                           {"a?b:", ""}, {"`${", "}`"}};
    for (const Case& shape : shapes) {
        SCOPED_TRACE(shape.open);
        auto nested = [&](std::size_t n) {
            std::string s = "let v = ";
            for (std::size_t i = 0; i < n; ++i)
                s += shape.open;
            s += "1";
            for (std::size_t i = 0; i < n; ++i)
                s += shape.close;
            return s + ";";
        };
        EXPECT_TRUE(transform(nested(900), "t.ts", ScriptKind::module)) << "900 levels";
        auto refused = transform(nested(5000), "t.ts", ScriptKind::module);
        ASSERT_FALSE(refused);
        const auto& error = std::get<Syntax>(refused.error());
        EXPECT_EQ(error.message, "nested more than 1000 levels deep");
        ASSERT_TRUE(error.position);
        EXPECT_EQ(error.position->line, 1u);
    }
    std::string blocks;
    for (int i = 0; i < 5000; ++i)
        blocks += "if (a) {";
    EXPECT_EQ(failed(blocks).message, "nested more than 1000 levels deep");
    // On an ordinary thread's stack, not the transform's own large one.
    std::optional<tl::expected<std::string, TsError>> deep;
    std::thread([&] { deep = transform("let v = " + std::string(100000, '(') + "1;", "t.ts", ScriptKind::module); }).join();
    ASSERT_TRUE(deep && !*deep);
    // The statement and its initializer are the first two levels.
    EXPECT_EQ(std::get<Syntax>(deep->error()).position, (Position{1, 1008}));
    std::string types = "let t: ";
    for (int i = 0; i < 5000; ++i)
        types += "A<";
    EXPECT_EQ(failed(types).message, "nested more than 1000 levels deep");
}

}  // namespace
}  // namespace tavelin::ts
