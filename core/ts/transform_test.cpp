/*
 * Checks the TypeScript-to-JavaScript rewrite from the outside: short sources go through
 * transform, and the tests compare either the code that comes back or the message and position of
 * the refusal. Two helpers carry much of this: ok cuts off the map trailer and returns the code,
 * failed returns the syntax error, and both report a test failure when the outcome is the opposite
 * one. Rewritten code is often compared after squeezed has dropped its spacing, since erased
 * syntax leaves blanks behind. The source map has tests of its own, which call the trailer writer,
 * or the scanner, parser and output writer, directly and decode the segments by hand. Others cover
 * what outlives or bounds a call: the thread's working buffers, the size limit and the nesting
 * limit.
 */
#include "core/ts/ts.h"

#include <cctype>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "core/ts/edits.h"
#include "core/ts/parser.h"
#include "core/ts/scanner.h"

namespace tavelin::ts {
namespace {

// Has to match the text that append_map_trailer writes byte for byte: code_of finds the trailer by
// it, and the trailer tests build their expected output from it.
constexpr std::string_view map_comment = "//# sourceMappingURL=data:application/json;charset=utf-8;base64,";

// The code without its map line.
std::string code_of(const std::string& output)
{
    // Searching from the end finds the trailer even if the code itself holds the same text
    // earlier. Only the comment is cut: a line break that the trailer put in front of it stays, so
    // a source without a final newline comes back from here one byte longer.
    const auto at = output.rfind(map_comment);
    return at == std::string::npos ? output : output.substr(0, at);
}

// Covers the ASCII characters of a name. The cast is needed because isalnum is undefined for a
// negative char, which is what a UTF-8 byte of 0x80 or more is where char is signed. Callers that
// need non-ASCII names add those bytes themselves, as name_at does further down.
bool word(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// The code without white space except between two words, for comparing rewrites.
std::string squeezed(std::string_view code)
{
    // White space is only remembered when it is met, and decided on at the next visible character.
    // That way a run of blanks counts once, and blanks at the start or the end vanish. For example
    // `let a        = 1;` becomes `let a=1;`, with the space after `let` kept because `t` and `a`
    // would otherwise merge.
    std::string out;
    bool space = false;
    for (char c : code) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            space = true;
            continue;
        }
        // Line breaks count as plain space here, and blanks inside string literals are squeezed as
        // well. A comparison through this function therefore says nothing about lines or columns;
        // the tests that care about those look at the raw code.
        if (space && !out.empty() && word(out.back()) && word(c))
            out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// Uses ADD_FAILURE rather than an ASSERT macro because the fatal macros return without a value and
// cannot stand in a function that returns a string. After a refusal the caller goes on with an
// empty string, so its own comparison will usually fail too, below the error that explains it.
std::string ok(std::string_view source, ScriptKind kind = ScriptKind::module)
{
    auto result = transform(source, "t.ts", kind);
    if (!result) {
        ADD_FAILURE() << display(result.error());
        return {};
    }
    return code_of(*result);
}

// The counterpart of ok. If the source is accepted, it records the failure and returns a default
// Syntax, so the caller can still run its comparisons. An error of another kind, such as TooLarge,
// fails the expectation first and then makes std::get throw, which ends the test.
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

// Compares in two ways because neither is enough alone. The loop proves that what is left stands
// at its old offset, but output made of nothing but spaces would pass it; the squeezed comparison
// then proves that the right characters are left.
TEST(Transform, BlanksTypeSyntaxInPlace)
{
    const std::string source = "let a: number = 1; function f<T>(x?: T, ...r: T[]): T { return x as T; }\n"
                               "const b = a! satisfies number;\n";
    // The source ends in a newline, so the trailer adds none and the lengths can be equal. The
    // size check is fatal because the loop uses one index for both strings.
    const std::string code = ok(source);
    // Every kept character keeps its line and column.
    ASSERT_EQ(code.size(), source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        // A space in the output may stand for anything in the source, since that is how erased
        // syntax looks. Any other character has to be the one that was at the same offset.
        if (code[i] != ' ') {
            EXPECT_EQ(code[i], source[i]) << i;
        }
    }
    EXPECT_EQ(squeezed(code), squeezed("let a = 1; function f(x, ...r) { return x; } const b = a;"));
}

// Goes through the rewrites one source at a time, each read as a module. It covers plain erasure,
// which leaves spaces or a lone `;`, and the forms that need new code: enums, namespaces,
// parameter properties, import aliases, and imports whose names are used only as types or not at
// all.
TEST(Transform, Rewrites)
{
    // The second field has the same name as the function squeezed, but the two do not clash: the
    // field is only reached as c.squeezed. The expected text goes through the function as well, so
    // it can be written with readable spacing.
    struct Case {
        const char* source;
        const char* squeezed;
    };
    // Enum values are folded where they can be: with A = 0 and B = 5, C continues at 6 and `A | B`
    // gives 5. Folding reaches into earlier enums too: A1.X * 10 is 20, A1["Y"] + P is 3 + 20 =
    // 23, and R follows with 24. A member that depends on a call stays an expression, as in `C.A +
    // 1`. The nested assignment `E[E["A"] = 0] = "A"` stores both directions, because the inner
    // one yields 0; string members get no way back from value to name.
    constexpr Case cases[] = {
        {"interface A { x: number }\ntype B<T> = T | null;\nlet c = 1;", "; ; let c = 1;"},
        {"declare const x: number; declare function f(): void; declare namespace N { let y: 1 }", "; ; ;"},
        {"enum E { A, B = 5, C, D = \"x\", F = A | B }",
         "var E; (function (E) { E[E[\"A\"] = 0] = \"A\"; E[E[\"B\"] = 5] = \"B\"; E[E[\"C\"] = 6] = \"C\"; "
         "E[\"D\"] = \"x\"; E[E[\"F\"] = 5] = \"F\"; })(E || (E = {}));"},
        {"const enum K { X = 1 << 3, Y = -X, Z = 'a' + 'b' }",
         "var K; (function (K) { K[K[\"X\"] = 8] = \"X\"; K[K[\"Y\"] = -8] = \"Y\"; K[\"Z\"] = \"ab\"; })(K || (K = "
         "{}));"},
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
         "var M; (function (M) { ;(M.a = 1); function f() {} M.f = f; })(M || (M = {})); (function (M) { g(M.a, M.f); "
         "})(M "
         "|| (M = {}));"},
        {"namespace A.B { export let v = 2 }",
         "var A; (function (A) { let B; (function (B) { ;(B.v = 2) })(B = A.B || (A.B = {})); })(A || (A = {}));"},
        {"namespace T { export type X = 1; export interface Y {} }", ";"},
        {"class C {} namespace C { export const k = 1 }", "class C {} (function (C) { ;(C.k = 1) })(C || (C = {}));"},
        {"namespace O { export namespace I { export enum E { a } } }",
         "var O; (function (O) { let I; (function (I) { let E; (function (E) { E[E[\"a\"] = 0] = \"a\"; })(E = I.E "
         "|| (I.E = {})); })(I = O.I || (O.I = {})); })(O || (O = {}));"},
        {"class B {} class C extends B { y = 1; constructor(public x: number, private readonly z = 2) { "
         "super(); } }",
         "class B {} class C extends B { x; z; y = 1; constructor( x, z = 2) { super(); this.x = x; this.z = z; } }"},
        {"class E extends B { constructor(public x: number) { super(x) } }",
         "class E extends B { x; constructor( x) { super(x); this.x = x; } }"},
        {"class E extends B { constructor(public x: number) {\n  super(x) // first\n  f()\n} }",
         "class E extends B { x; constructor( x) { super(x); this.x = x; // first\n f() } }"},
        {"enum A1 { X = 2, Y = 3 } enum B1 { P = A1.X * 10, Q = A1[\"Y\"] + P, R }",
         "var A1; (function (A1) { A1[A1[\"X\"] = 2] = \"X\"; A1[A1[\"Y\"] = 3] = \"Y\"; })(A1 || (A1 = {})); "
         "var B1; (function (B1) { B1[B1[\"P\"] = 20] = \"P\"; B1[B1[\"Q\"] = 23] = \"Q\"; B1[B1[\"R\"] = 24] = "
         "\"R\"; })(B1 || (B1 = {}));"},
        {"namespace Api { export import V = Lib.Impl; export const d = V.value }",
         "var Api; (function (Api) { Api.V = Lib.Impl; ;(Api.d = Api.V.value) })(Api || (Api = {}));"},
        {"export default function g(): void\nexport default function g(a?: number) {}",
         ";\nexport default function g(a) {}"},
        {"class P { constructor(protected a: string) { console.log(a) } }",
         "class P { a; constructor( a) { this.a = a; console.log(a) } }"},
        {"class F { a?: number; b!: string; declare c: number; static d = 1; accessor e = 2; [k: string]: any; }",
         "class F { a; b; ; static d = 1; accessor e = 2; ; }"},
        {"abstract class G<T> implements H<T> { abstract m(): void; n(): void; n() {} }", "class G { ; ; n() {} }"},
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
        {"for (const x of [1] as number[]) {} try {} catch (e: unknown) {}",
         "for (const x of [1]) {} try {} catch (e) {}"},
        {"let a = b ? (c) : d => e;", "let a = b ? (c) : d => e;"},
        {"let f = (a): a is B => true;", "let f = (a) => true;"},
        {"label: for (;;) { break label; continue label; }", "label: for (;;) { break label; continue label; }"},
    };
    for (const Case& c : cases) {
        // The trace adds the source text to a failure's report, which is needed because the cases
        // share a single expectation and would otherwise look alike.
        SCOPED_TRACE(c.source);
        EXPECT_EQ(squeezed(ok(c.source)), squeezed(c.squeezed));
    }
}

// JavaScript ends a statement at a line break only if the next token cannot continue it. Were the
// type alias blanked completely, `let a = b` would run on into the next line, for example as the
// call `b(b)`. The `;` left in place of the removed statement prevents that.
TEST(Transform, RemovedStatementsNeverJoinTheLinesAround)
{
    // Several of these starts could carry on the expression `b`: as a call, an index, a tagged
    // template, a sum or difference, or, for the slash of the regular expression, a division. The
    // last one begins with a type assertion, which is itself erased.
    for (const char* next : {"(b)", "[1].map(f)", "`t`", "+1", "-1", "/re/.test(s)", "<T>c"}) {
        SCOPED_TRACE(next);
        const std::string source = std::string("let a = b\ntype T = 1\n") + next + "\n";
        const std::string code = ok(source);
        // Looks for the `;` at the very start of the line that held the alias, so it comes before
        // anything on the following line.
        EXPECT_NE(code.find("let a = b\n;"), std::string::npos) << code;
    }
    // Pins the exact bytes once: `interface I {}` is 14 characters wide and becomes a `;` with 13
    // spaces, so the columns and the line count stay as they were.
    EXPECT_EQ(ok("let a = b\ninterface I {}\n(c)\n"), "let a = b\n;             \n(c)\n");
}

// JavaScript allows no line break between an arrow function's parameters and its `=>`. Blanking
// this return type in place would leave the two breaks inside it exactly there, so the arrow has
// to come before them.
TEST(Transform, AReturnTypeOverLinesLeavesNoLineBreakBeforeTheArrow)
{
    const std::string code = ok("const f = (a: number): {\n  x: number\n} => ({ x: a });\n");
    // A missing arrow fails here too, as find then returns npos, which is less than nothing.
    EXPECT_LT(code.find("=>"), code.find('\n')) << code;
    // The source has three newlines, two inside the return type and one at the end. They must
    // survive the move of the arrow, or the lines below would no longer match the source.
    EXPECT_EQ(std::count(code.begin(), code.end(), '\n'), 3);
}

// Calls transform directly because ok would cut off the very part that is tested. The three
// sources are code without a final newline, code with one, and no code at all.
TEST(Transform, OutputEndsWithTheMapTrailer)
{
    for (const char* source : {"let a = 1", "let a = 1\n", ""}) {
        SCOPED_TRACE(source);
        auto result = transform(source, "t.ts", ScriptKind::module);
        ASSERT_TRUE(result);
        const std::string& out = *result;
        const auto at = out.find(map_comment);
        ASSERT_NE(at, std::string::npos);
        // The comment has to start a line of its own, and the next check makes sure that no empty
        // line is put before it when the code already ended in a newline.
        EXPECT_TRUE(at == 0 || out[at - 1] == '\n');
        EXPECT_TRUE(at < 2 || out.substr(at - 2, 2) != "\n\n");
        EXPECT_EQ(out.back(), '\n');
        // The first newline after the start of the comment is also the last byte of the output, so
        // the trailer is a single line and nothing follows it.
        EXPECT_EQ(out.find('\n', at), out.size() - 1);
        const std::string map = out.substr(at + map_comment.size(), out.size() - 1 - at - map_comment.size());
        // Only a prefix can be compared, because the JSON built here has empty mappings while the
        // real one does not need to. Twenty base64 characters stand for the first 15 bytes of the
        // JSON. The whole trailer is compared in the next test, where the mappings are given.
        EXPECT_EQ(base::base64(detail::source_map_json("t.ts", source, "")).substr(0, 20), map.substr(0, 20));
    }
}

// Holds the trailer writer to a simple reference: build the whole map JSON as a string, encode it,
// and put the comment before it. However append_map_trailer gets there, its output has to equal
// that byte for byte.
TEST(Transform, TrailerIsTheBase64OfTheMapJson)
{
    std::string controls;
    // Characters are appended one by one so that the zero byte gets in as well; a C string literal
    // would end at it. JSON requires an escape for each of these 32 control characters.
    for (int c = 0; c < 0x20; ++c)
        controls += static_cast<char>(c);
    std::string long_plain(10000, 'x');
    std::string long_escaped;
    // Each piece is 700 + i letters and then a quote, a line break and a backslash, which need
    // escaping in JSON. The run lengths go from 700 to 739, so they take each remainder modulo 3,
    // and the escapes meet the three-byte groups of base64 at shifting offsets. In total that is
    // 28,900 bytes.
    for (int i = 0; i < 40; ++i)
        long_escaped += std::string(700 + i, 'a') + "\"\n\\";
    // The first four sources grow from 0 to 3 letters, one byte at a time, and so step through the
    // ways a base64 text can end: no padding, one `=` or two. The others bring control characters,
    // escapes, UTF-8 characters of 2 to 4 bytes, bytes that are not valid UTF-8, and two long
    // texts.
    const std::string sources[] = {"",
                                   "a",
                                   "ab",
                                   "abc",
                                   controls,
                                   "quote \" back \\ slash\r\n",
                                   "\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80",
                                   "bad \xFF\xFE utf-8",
                                   long_plain,
                                   long_escaped};
    for (const std::string& source : sources) {
        for (const std::string code : {"", "let a = 1;", "let a = 1;\n"}) {
            for (const std::string mappings : {"", "AAAA,CAAC;;AACA"}) {
                SCOPED_TRACE(source.substr(0, 16) + " | " + code + " | " + mappings);
                std::string out = code;
                // The file name contains quotes, so it needs JSON escaping just as the source
                // does. The function appends to out, which already holds the code.
                detail::append_map_trailer(out, "dir/\"t\".ts", source, mappings);
                // States the newline rule that the trailer follows: one is added if the code is
                // empty or does not end in one, and a newline that is already there is not
                // doubled.
                const std::string head = code.empty() || code.back() != '\n' ? code + "\n" : code;
                EXPECT_EQ(out, head + std::string(map_comment) +
                                   base::base64(detail::source_map_json("dir/\"t\".ts", source, mappings)) + "\n");
            }
        }
    }
}

// Every segment of the map leads from a name in the output to the same name
// in the source, on lines with tabs, CRLF and characters of 2 to 4 bytes.
TEST(Transform, MapSegmentsLeadToTheSameName)
{
    // The lines end in CRLF, LF and a lone CR, so the three ways to end a line are all met. Some
    // of the non-ASCII characters stand inside types that get erased and others in kept names and
    // strings, which makes byte offsets and UTF-16 columns drift apart on both sides of the map.
    const std::string source =
        "let\tnam\xC3\xA9 = \"\xC3\xA9\xF0\x9F\x98\x80\"; let b: Array<\"\xC3\xBC\"> = [1]\r\n"
        "/* \xC3\xBC \xE4\xB8\xAD */ function f(x: number, y?: \"\xF0\x9F\x98\x80\"): void { return g(x, y) }\n"
        "class C extends D { constructor(private readonly zz: string) { super() } m(): \"\xC3\xA9\" { return this.zz } "
        "}\n"
        "enum E { A = 1, B }   const very_long_identifier_name_here = E.A + E.B;\r"
        "namespace N { export const q\xC3\xA9 = 1; } export { f, C, N };\n";
    detail::Scanner scanner(source);
    auto parsed = detail::parse(scanner, ScriptKind::module);
    // Runs the steps of transform one by one to get at the mappings as plain text, before they are
    // wrapped in JSON and base64.
    const detail::Output out = detail::write_output(source, std::move(parsed.edits), scanner.token_starts());
    // Splits at LF, CR or CRLF. Whatever follows the last line end becomes a final entry, which is
    // empty if the text ends in a newline. The views point into the argument, so the text must
    // outlive them, as source and out do here.
    auto lines = [](std::string_view text) {
        std::vector<std::string_view> all;
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n' || text[i] == '\r') {
                all.push_back(text.substr(start, i - start));
                // Skips the LF of a CRLF pair; otherwise the pair would count as two line ends and
                // the later line numbers would be off.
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
        // Source map columns count UTF-16 units while the line is UTF-8. Take `é😀x` and column 3:
        // the first byte of `é` uses one unit, its second none, and the first byte of `😀` two, so
        // the count is 0 at byte 3. The loop below then steps over the three remaining bytes and
        // gives byte 6, the `x`.
        std::size_t at = 0;
        for (; at < line.size() && column > 0; ++at) {
            const auto b = static_cast<unsigned char>(line[at]);
            // A continuation byte adds nothing, a lead byte of 0xF0 or more starts a four-byte
            // character that takes two units, a surrogate pair, and any other byte starts a
            // character of one unit.
            column -= (b & 0xC0) == 0x80 ? 0 : b >= 0xF0 ? 2 : 1;
        }
        // The count reaches zero right after a lead byte, so the rest of that character still has
        // to be passed.
        while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80)
            ++at;
        // The column is not zero in two cases: it is still positive if the line was too short, and
        // it is -1 if it pointed between the halves of a surrogate pair. A column just past the
        // last character is valid and gives the length of the line.
        return column == 0 ? at : std::string_view::npos;
    };
    // Reads forward from the given byte only. Bytes of 0x80 and up count as part of the name, so
    // `namé` is read whole, and digits count too. At punctuation or a quote the result is empty.
    auto name_at = [](std::string_view line, std::size_t at) {
        std::size_t end = at;
        while (end < line.size() && (word(line[end]) || static_cast<unsigned char>(line[end]) >= 0x80))
            ++end;
        return line.substr(at, end - at);
    };
    const auto out_lines = lines(out.code);
    const auto src_lines = lines(source);
    // The rewrite must keep the number of lines, including line ends that stood inside removed or
    // rewritten code.
    ASSERT_EQ(out_lines.size(), src_lines.size());
    // The position of a character in this string is its base64 value, 0 for `A` up to 63 for `/`.
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Running totals of the four numbers of a segment: output column, source index, source line
    // and source column. The map stores each as the difference from the segment before, so they
    // have to be kept across iterations.
    std::int64_t fields[4] = {0, 0, 0, 0};
    std::size_t out_line = 0, names = 0;
    for (std::size_t i = 0; i < out.mappings.size();) {
        // A semicolon ends a line of the output. Only the output column starts again from zero;
        // the three source fields carry on from the last segment, whatever line that was on.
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
        // Reads exactly four numbers per segment. The format also allows segments of one or five
        // numbers; if the writer began to emit those, this loop would lose its place and would
        // need to look for the separator.
        for (std::int64_t& field : fields) {
            std::uint64_t value = 0;
            int shift = 0;
            std::size_t digit;
            // Each character carries five bits of the number, lowest group first, and the bit
            // worth 32 says that another character follows. For `gB`, `g` is 32, so it adds 0 and
            // continues, and `B` adds 1 << 5, which makes 32.
            do {
                digit = digits.find(out.mappings[i++]);
                value |= (digit & 31) << shift;
                shift += 5;
            } while (digit & 32);
            // The lowest bit is the sign and the rest the amount: `C` is 2 and means 1, `D` is 3
            // and means -1, and the 32 of `gB` means 16.
            field += value & 1 ? -static_cast<std::int64_t>(value >> 1) : static_cast<std::int64_t>(value >> 1);
        }
        ASSERT_LT(out_line, out_lines.size());
        // The cast turns a negative line into a huge one, so this single check guards both ends
        // before the index is used. Like the checks around it, it is fatal because the lines below
        // read through these values.
        ASSERT_LT(static_cast<std::size_t>(fields[2]), src_lines.size());
        const std::string_view out_text = out_lines[out_line], src_text = src_lines[fields[2]];
        const std::size_t out_at = byte_of(out_text, fields[0]), src_at = byte_of(src_text, fields[3]);
        ASSERT_NE(out_at, std::string_view::npos) << "output line " << out_line << " column " << fields[0];
        ASSERT_NE(src_at, std::string_view::npos) << "source line " << fields[2] << " column " << fields[3];
        const std::string_view name = name_at(src_text, src_at);
        // Segments may also start at punctuation or at a string, where there is no name to
        // compare.
        if (name.empty())
            continue;
        EXPECT_EQ(name_at(out_text, out_at), name) << "output line " << out_line << " column " << fields[0];
        ++names;
    }
    // Without a lower bound the test would pass on an empty map, or on one whose segments all miss
    // the names.
    EXPECT_GT(names, 40u);
}

// Covers what the script kind decides: whether import and export are allowed, whether the code is
// strict, and whether `await` is an operator or a name. With detect the text is first parsed under
// that kind, and read again as a classic script if that was refused or the parser asked for it.
// The second reading counts only if it finds no module statement.
TEST(Transform, GoalByKind)
{
    const auto classic = failed("let a = 1;\n  export {}\n", ScriptKind::classic);
    EXPECT_EQ(classic.message, "`import` and `export` need a module script");
    // Lines and columns count from 1, so the two spaces before `export` put it in column 3. The
    // excerpt comes without that indentation.
    EXPECT_EQ(classic.position, (Position{2, 3}));
    EXPECT_EQ(classic.excerpt, "export {}");
    // Forms that leave no module syntax in the output count all the same, such as a type-only
    // import. transform looks for a module statement before it looks at the parser's error lists,
    // which is why `export = 1` gets this message here and a different one when it is read as a
    // module.
    for (const char* source : {"import type { A } from './a.js';", "export type X = 1;", "export = 1;",
                               "export as namespace Q;", "import x = require('y');"}) {
        SCOPED_TRACE(source);
        EXPECT_EQ(failed(source, ScriptKind::classic).message, "`import` and `export` need a module script");
    }
    EXPECT_TRUE(transform("export {}", "t.ts", ScriptKind::module));
    EXPECT_TRUE(transform("export {}", "t.ts", ScriptKind::detect));
    // `import(...)` is an expression that classic scripts may use, unlike the import statement.
    EXPECT_TRUE(transform("import('./a.js'); let x = 1", "t.ts", ScriptKind::classic));
    // A script is sloppy until it turns out to be a module.
    EXPECT_TRUE(transform("var x = 010; with (o) {}", "t.ts", ScriptKind::detect));
    // The `export` makes the whole text a module, and so strict, including the octal literal that
    // came before it.
    EXPECT_FALSE(transform("var x = 010; export {}", "t.ts", ScriptKind::detect));
    // Top-level `await` makes no module of a script: it needs one.
    for (ScriptKind kind : {ScriptKind::module, ScriptKind::detect})
        EXPECT_TRUE(transform("await f(); export {}", "t.ts", kind));
    for (ScriptKind kind : {ScriptKind::classic, ScriptKind::detect}) {
        const Syntax script = failed("let a = 1\nawait f()", kind);
        EXPECT_EQ(script.message, "top-level `await` needs a module");
        EXPECT_EQ(script.position, (Position{2, 1}));
    }
    EXPECT_TRUE(transform("var await = 1; await + 1; await(2);", "t.ts", ScriptKind::classic));
    EXPECT_TRUE(transform("var await = 1;", "t.ts", ScriptKind::detect));
    EXPECT_FALSE(transform("var await = 1; export {}", "t.ts", ScriptKind::detect));
    // A script reads `await` as a name wherever a name can go on, whatever
    // the goal that found no module syntax; a module reads the same text as
    // the operator.
    for (const char* source : {"var await = 3\nvar s = 10 + await\nf(s)", "var await = f\nf(await (4))",
                               "var await = 1\nf(await - 1, await + 1)", "var await = 1\nf(() => await (2))"}) {
        SCOPED_TRACE(source);
        for (ScriptKind kind : {ScriptKind::classic, ScriptKind::detect}) {
            const auto code = transform(source, "t.ts", kind);
            ASSERT_TRUE(code) << display(code.error());
            // These sources contain no types, so the code has to come back unchanged; only the
            // beginning is compared because the map trailer follows it.
            EXPECT_EQ(code->substr(0, std::string_view(source).size()), source);
        }
        // One `export {}` at the end turns the same text into a module. The classic reading then
        // finds a module statement, so its result is dropped and the refusal stands.
        EXPECT_FALSE(transform(std::string(source) + "\nexport {}", "t.ts", ScriptKind::detect));
    }
    EXPECT_EQ(failed("var await = 1\nf(await x)", ScriptKind::detect).position, (Position{2, 3}));
}

// One short source per rule, each with its full message and exact position. Many of the rules have
// a neighbour in the list of accepted sources below that comes close to breaking them; a change to
// a rule should be checked against both lists.
TEST(Transform, Refusals)
{
    // The kind comes last with a default, so that only cases which need a classic script have to
    // name one.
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
        {"import fs = require('fs');",
         "`import ... = require(...)` cannot run in a browser module: use `import` instead",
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
        {"class A { constructor() {} m() {} 'constructor'() {} }",
         "a class cannot have more than one constructor",
         {1, 35}},
        {"let await = 1;", "`await` cannot be used as an identifier in a module", {1, 5}},
        {"async function f() { let await; }", "`await` cannot be used as an identifier in an async function", {1, 26}},
        {"function* g() { let yield; }", "`yield` cannot be used as an identifier in a generator", {1, 21}},
        {"let yield = 1;", "`yield` is a reserved word in strict code", {1, 5}},
        {"delete x;", "`delete` of a plain name is not allowed in strict code", {1, 8}},
        {"let n = 017;", "legacy octal literals are not allowed in strict code", {1, 9}},
        {"let s = '\\07';", "legacy octal escapes are not allowed in strict code", {1, 10}},
        {"'use strict'; let n = 08;",
         "legacy octal literals are not allowed in strict code",
         {1, 23},
         ScriptKind::classic},
        {"function f(a, a) {}", "duplicate parameter `a`", {1, 15}},
        {"function f(a, [a]) {}", "duplicate parameter `a`", {1, 16}, ScriptKind::classic},
        {"let f = (a, a) => 1;", "duplicate parameter `a`", {1, 13}, ScriptKind::classic},
        // Lists nested in a default are checked apart from the one around them.
        {"function f(a, b = (c, c) => c) {}", "duplicate parameter `c`", {1, 23}},
        {"function f(a, b = (a) => a, a) {}", "duplicate parameter `a`", {1, 29}},
        {"new.target;", "`new.target` is only allowed in functions", {1, 1}},
        {"function f() { super.x; }", "`super` is only allowed in methods", {1, 16}},
        {"class A { constructor() { super(); } }",
         "`super()` is only allowed in the constructor of a derived class",
         {1, 27}},
        {"1 = 2;", "invalid assignment target", {1, 1}},
        {"a + b = c;", "invalid assignment target", {1, 1}},
        {"a?.b = 1;", "invalid assignment target", {1, 1}},
        {"++f();", "invalid assignment target", {1, 3}},
        {"({a: 1} = b);", "invalid assignment target", {1, 2}},
        {"({a = 1});", "invalid shorthand property initializer", {1, 5}},
        {"[{ b: 1 }, { c: { a = 1 } }];", "invalid shorthand property initializer", {1, 21}},
        {"for (f() of x);", "invalid assignment target", {1, 6}},
        {"for (async of []);", "`for (async of` is not allowed", {1, 6}},
        {"export const e = 1; export { e };", "`e` is exported more than once", {1, 30}},
        {"export default 1; export default 2;", "`default` is exported more than once", {1, 26}},
        {"export { nothing };", "`nothing` is exported but not declared", {1, 10}},
        {"export { a as b } from 'x'; export { c as b } from 'y';", "`b` is exported more than once", {1, 38}},
        {"enum E { A = f(), B }", "an enum member after a computed or string value needs an initializer", {1, 19}},
        {"if (x) let y = 1;", "a declaration cannot stand where a single statement is expected", {1, 8}},
        {"if (x) ; else const y = 1;", "a declaration cannot stand where a single statement is expected", {1, 15}},
        {"for (;;) let [y] = [];", "a declaration cannot stand where a single statement is expected", {1, 10}},
        {"while (x) function f() {}", "a declaration cannot stand where a single statement is expected", {1, 11}},
        {"if (x) async function f() {}", "a declaration cannot stand where a single statement is expected", {1, 8}},
        {"if (x) function* f() {}", "a declaration cannot stand where a single statement is expected", {1, 8}},
        {"l: class C {}", "a declaration cannot stand where a single statement is expected", {1, 4}},
        {"if (x) @d class C {}", "a declaration cannot stand where a single statement is expected", {1, 11}},
        // esbuild wraps these in a block; blanked and rewritten in place they
        // would not parse, or an enum's or namespace's code would run always.
        {"if (x) enum E { A }", "a declaration cannot stand where a single statement is expected", {1, 8}},
        {"while (x) namespace N { export const a = 1 }",
         "a declaration cannot stand where a single statement is expected",
         {1, 11}},
        {"if (x) abstract class C {}", "a declaration cannot stand where a single statement is expected", {1, 8}},
        {"if (x) function f() {}", "a function declaration in strict code needs a block here", {1, 8}},
        {"if (x) let\ny = 1;", "`let` is a reserved word in strict code", {1, 8}},
        {"if (x) l: m: function f() {}",
         "a declaration cannot stand where a single statement is expected",
         {1, 14},
         ScriptKind::classic},
        {"if (x) using y = z;", "a declaration cannot stand where a single statement is expected", {1, 8}},
        {"do await using y = z; while (0)", "a declaration cannot stand where a single statement is expected", {1, 10}},
        {"with (o) function f() {}",
         "a declaration cannot stand where a single statement is expected",
         {1, 10},
         ScriptKind::classic},
        {"class A { get x(a) { return 1; } }", "a getter cannot have parameters", {1, 17}},
        {"let o = { set x() {} };", "a setter must have exactly one parameter", {1, 15}},
        {"class A { set x(v, ...a) {} }", "a setter must have exactly one parameter", {1, 23}},
        // esbuild passes this one through, but no JavaScript engine parses it.
        {"let o = { set x(...v) {} };", "a setter's parameter cannot be a rest parameter", {1, 17}},
        {"class A { static set [k](a, b) {} }", "a setter must have exactly one parameter", {1, 29}},
        {"class A { static prototype() {} }", "a static member cannot be named `prototype`", {1, 18}},
        {"class A { static 'prototype' = 1 }", "a static member cannot be named `prototype`", {1, 18}},
        {"let C = class { static get prototype() { return 1 } };",
         "a static member cannot be named `prototype`",
         {1, 28}},
        {"class A { 'constructor' = 1 }", "a field cannot be named `constructor`", {1, 11}},
        {"class A { #constructor() {} }", "`#constructor` is not a valid private name", {1, 11}},
        {"class A { static #constructor = 1 }", "`#constructor` is not a valid private name", {1, 18}},
        {"let o = { __proto__: 1, __proto__: 2 };", "`__proto__` is set more than once in an object literal", {1, 25}},
        {"let o = { \"__proto__\": 1, '__proto__': 2 };",
         "`__proto__` is set more than once in an object literal",
         {1, 27}},
        {"f([{ __proto__: 1, __proto__: 2 }] + 1);", "`__proto__` is set more than once in an object literal", {1, 20}},
        // Identifiers hold ID_Start and ID_Continue characters, however written.
        {"let a\xE2\x86\x92"
         "b = 1;",
         "unexpected character",
         {1, 6}},
        {"let \xC2\xB7y = 1;", "unexpected character", {1, 5}},
        {"let \xD9\xA0x = 1;", "unexpected character", {1, 5}},
        {"class A { #\xE2\x86\x92 = 1 }", "unexpected character", {1, 12}},
        {"let a\\u2192b = 1;", "`\\u2192` is not a character of an identifier here", {1, 6}},
        {"let \\u{2192}x = 1;", "`\\u{2192}` is not a character of an identifier here", {1, 5}},
        {"let \\u0030x = 1;", "`\\u0030` is not a character of an identifier here", {1, 5}},
        // Escapes spell the name.
        {"({ \\u005f_proto__: 1, __proto__: 2 });", "`__proto__` is set more than once in an object literal", {1, 23}},
        {"({ \"\\x5f_proto__\": 1, __proto__: 2 });",
         "`__proto__` is set more than once in an object literal",
         {1, 23}},
        {"({ __proto__: 1, \"\\u005f\\u{5f}proto__\": 2 });",
         "`__proto__` is set more than once in an object literal",
         {1, 18}},
        {"[{ __proto__: a, __proto__: b }.c] = d;", "`__proto__` is set more than once in an object literal", {1, 18}},
        {"[a[{ __proto__: 1, __proto__: 2 }]] = x;", "`__proto__` is set more than once in an object literal", {1, 20}},
        {"for ({ __proto__: a, __proto__: b };;);", "`__proto__` is set more than once in an object literal", {1, 22}},
        {"[a, [...arguments]] = x;", "`arguments` cannot be assigned in strict code", {1, 9}},
        {"({ b: { eval = 1 } } = x);", "`eval` cannot be assigned in strict code", {1, 9}},
        {"function f(a = 1) { 'use strict'; }",
         "\"use strict\" is not allowed in a function with default, rest or destructured parameters",
         {1, 21}},
        {"let f = ({ a }) => { \"use strict\"; };",
         "\"use strict\" is not allowed in a function with default, rest or destructured parameters",
         {1, 22}},
        {"class A { m(...a) { 'x'; 'use strict'; } }",
         "\"use strict\" is not allowed in a function with default, rest or destructured parameters",
         {1, 26}},
        {"function* g(a = yield) {}", "`yield` is not allowed in parameters", {1, 17}},
        {"function* g() { let h = (a = yield) => 1; }",
         "`yield` is not allowed in parameters",
         {1, 30},
         ScriptKind::classic},
        {"async function f(a = await 1) {}", "`await` is not allowed in parameters", {1, 22}},
        {"class A { async m(a = (b = await 1) => b) {} }", "`await` is not allowed in parameters", {1, 28}},
        {"let f = (a = await 1) => 1;", "`await` is not allowed in parameters", {1, 14}},
        {"class A { m() { this.#x; } }", "`#x` must be declared in an enclosing class", {1, 22}},
        {"this.#x;", "`#x` must be declared in an enclosing class", {1, 6}},
        {"class A { #x; m() { return #y in this; } }", "`#y` must be declared in an enclosing class", {1, 28}},
        {"class A { m() { class B { #x; } this.#x; } }", "`#x` must be declared in an enclosing class", {1, 38}},
        {"class B extends (class { m() { this.#b } }) { #b; }", "`#b` must be declared in an enclosing class", {1, 37}},
        {"class A { #x; #x() {} }", "`#x` has already been declared", {1, 15}},
        {"class A { get #x() { return 1 } get #x() { return 1 } }", "`#x` has already been declared", {1, 37}},
        {"class A { static get #x() { return 1 } set #x(v) {} }", "`#x` has already been declared", {1, 44}},
        {"class A { #x; m() { delete this.#x; } }", "`#x` cannot be deleted", {1, 33}},
        {"class A { #x; m() { delete (((this.#x))); } }", "`#x` cannot be deleted", {1, 36}},
        {"class A { #x; m() { delete this.#x!; } }", "`#x` cannot be deleted", {1, 33}},
        {"class A { #x; m(o) { o?.#x; } }", "a private name cannot be read in an optional chain", {1, 25}},
        {"class A { #x; m(o) { o?.a.#x; } }", "a private name cannot be read in an optional chain", {1, 27}},
        {"class A { static { await 1; } }", "`await` is not allowed in a class static block", {1, 20}},
        {"class A { static { let await; } }",
         "`await` is not allowed in a class static block",
         {1, 24},
         ScriptKind::classic},
        {"class A { static { for await (x of y); } }",
         "`for await` is only allowed in async functions and modules",
         {1, 24}},
        {"class A { static { return; } }", "`return` is not allowed in a class static block", {1, 20}},
        {"class A { x = () => arguments; }", "`arguments` is not allowed in a class field or static block", {1, 21}},
        {"class A { static { arguments; } }", "`arguments` is not allowed in a class field or static block", {1, 20}},
        {"class A { x = { arguments }; }", "`arguments` is not allowed in a class field or static block", {1, 17}},
        {"class A { x = class { [arguments] = 1 } }",
         "`arguments` is not allowed in a class field or static block",
         {1, 24}},
        {"let s = `\\01`;", "legacy octal escapes are not allowed in template literals", {1, 10}},
        {"let s = `\\8`;", "legacy octal escapes are not allowed in template literals", {1, 10}},
        {"let s = `a${1}\\07`;", "legacy octal escapes are not allowed in template literals", {1, 15}},
        {"let s = `${`\\1`}`;", "legacy octal escapes are not allowed in template literals", {1, 13}},
        {"let s = '\\xg';", "expected a hexadecimal digit", {1, 12}},
        {"let s = \"\\u00g\";", "expected a hexadecimal digit", {1, 14}},
        {"let s = '\\u{110000}';", "a Unicode escape cannot be above 0x10FFFF", {1, 13}},
        {"let s = '\\u{12';", "expected `}`", {1, 15}},
        {"let s = `a${b}\\xz`;", "expected a hexadecimal digit", {1, 17}},
        {"let a = 0_1;", "a numeric separator cannot follow a leading 0", {1, 10}},
        {"let a = 1__0;", "numeric separators cannot stand side by side", {1, 11}},
        {"class A { get constructor() {} }",
         "a constructor cannot be a getter, a setter, async or a generator",
         {1, 15}},
        {"class A { async constructor() {} }",
         "a constructor cannot be a getter, a setter, async or a generator",
         {1, 17}},
        {"class A { *'constructor'() {} }",
         "a constructor cannot be a getter, a setter, async or a generator",
         {1, 12}},
        {"try {} catch ([a, { b: a }]) {}", "`a` has already been declared", {1, 24}},
        {"try {} catch ({ e }) { var e; }", "`e` has already been declared", {1, 28}},
        {"function f(a, ...b,) {}", "a rest parameter must come last, with no comma after it", {1, 19}},
        {"let [...a,] = b;", "a rest element must come last, with no comma after it", {1, 10}},
        {"let { ...a, } = b;", "a rest element must come last, with no comma after it", {1, 11}},
        {"({ ...a, } = b);", "a rest element must come last, with no comma after it", {1, 8}},
        {"[...a, ] = b;", "a rest element must come last, with no comma after it", {1, 6}},
        {"for ([x, [...a, b]] of c);", "a rest element must come last, with no comma after it", {1, 15}},
        {"let x = a ?? b || c;", "`??` cannot be mixed with `||` or `&&` without parentheses", {1, 16}},
        {"let x = a && b ?? c;", "`??` cannot be mixed with `||` or `&&` without parentheses", {1, 16}},
        {"let x = a ?? b == c && d;", "`??` cannot be mixed with `||` or `&&` without parentheses", {1, 21}},
        {"let x = -a ** 2;", "a unary expression cannot be the base of `**`: add parentheses", {1, 9}},
        {"let x = a ** typeof b ** 2;", "a unary expression cannot be the base of `**`: add parentheses", {1, 14}},
        {"new import('x');", "`import(...)` cannot be called with `new`", {1, 5}},
        {"for (var i, j of x);", "a for-in or for-of loop can declare only one binding", {1, 10}},
        {"for (let [a] = 1 of b);", "a for-of loop's binding cannot have an initializer", {1, 16}},
        {"for (let i = 0 in x);", "a for-in loop's binding cannot have an initializer", {1, 14}},
        {"for (var i = 0 in x);", "a for-in loop's binding cannot have an initializer", {1, 14}},
        {"const a = 1, b;", "a `const` declaration needs an initializer", {1, 14}},
        {"for (const a;;);", "a `const` declaration needs an initializer", {1, 12}},
        {"export using x;", "a `using` declaration needs an initializer", {1, 14}},
        {"let x = import.metaa;", "expected `meta`", {1, 16}},
        {"let x = new.targett;", "expected `target`", {1, 13}},
        // esbuild lets it through; no engine reads a parenthesized default as a target.
        {"[(a = 1)] = 2;", "invalid assignment target", {1, 1}},
        {"let \\u0061wait = 1;", "`await` cannot be used as an identifier in a module", {1, 5}},
        {"var v\\u0061r = 1;", "`v\\u0061r` spells a reserved word", {1, 5}},
        {"function f<in T>() {}",
         "`in` is only allowed on the type parameters of a class, an interface or a type alias",
         {1, 12}},
        {"let f = <out T,>(x: T) => x;",
         "`out` is only allowed on the type parameters of a class, an interface or a type alias",
         {1, 10}},
        {"class A { static static x; }", "`static` is repeated", {1, 18}},
        {"class A { async get x() {} }", "a getter or setter cannot be async", {1, 21}},
        {"class A { declare m() {} }", "`declare` cannot be used on a method", {1, 11}},
        {"class A { accessor m() {} }", "`accessor` cannot be used on a method", {1, 21}},
        {"function f(...a = []) {}", "a rest parameter cannot have a default value", {1, 17}},
        {"enum E { A, 'A' }", "`A` is already a member of this enum", {1, 13}},
        {"import type X, { Y } from 'x';", "a type-only import names a default or a list, not both", {1, 14}},
        {"let y!, z;", "`!` after a declared name needs a type", {1, 7}},
        {"let o = { m?() {} };", "a member of an object literal cannot be optional", {1, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const Syntax error = failed(c.source, c.kind);
        // The message is compared whole. When a source has several early errors, a count such as
        // `(and 2 more)` is added to it, so this also proves that a case triggers its own rule and
        // no other.
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.position, c.position);
        EXPECT_EQ(error.file, "t.ts");
    }
}

// Guards against rules that reach too far: each source breaks a rule only at first sight. A
// refusal here means that valid code would stop working.
TEST(Transform, AcceptsWhatLooksLikeAnErrorButIsNot)
{
    // Several entries differ from a refused one in a single point. `var e` may repeat a plain
    // catch parameter but not a destructured one. Two functions of the same name may stand in a
    // function body. `__proto__` may appear twice if the braces turn out to be an assignment
    // pattern, which the parser learns only at the `=` or `of` after them, so it cannot report the
    // duplicate at once.
    for (const char* source : {
             "var a; var a; function g() { function f() {} function f() {} }",
             "let a = 1; { let a = 2; }",
             "function f(a) { var a; }",
             "let caf\xC3\xA9 = 1, \xF0\x9D\x91\xA5 = 2, a\xE2\x80\x8C"
             "b = 3, \xE2\x84\x98 = 4, x\xC2\xB7y = 5, x\xD9\xA0 = 6, "
             "\\u{1D465}2 = 7, a\\u0030 = 8;",
             "function f(a, b = (a, c) => a + c, c) {}",
             // A list read on speculation and given up leaves no names behind.
             "function f(a = <T>(c, 1), c) {}",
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
             "class A { get x() { return 1 } set x(v) {} get y(this: A) { return 1 } set z(this: A, v) {} }",
             "let o = { get x() { return 1 }, set x([v]) {}, set y(v = 1) {}, set z([...v]) {} };",
             "abstract class B { abstract get x(a); } interface I { set y(); }",
             "class C { prototype() {} static ['prototype'] = 1; static constructor() {} #prototype = 1 }",
             "let __proto__ = 1; let o = { __proto__: 1, __proto__ }, "
             "p = { __proto__: 1, ['__proto__']: 2, __proto__() {} };",
             "p = { '\\u005fproto__': 1, \"\\_proto_\\x5f\": 2, __proto__: 3 }; ({ \\u005f_proto__: a, __proto__: b } "
             "= o);",
             "({ __proto__: a, __proto__: b } = o); [{ __proto__: a, __proto__: b }] = o; "
             "for ({ __proto__: a, __proto__: b } of o);",
             "({ x: { __proto__: a = 1, __proto__: b } } = x); let f = ({ __proto__: a, __proto__: b }) => 1;",
             "function g() { f([arguments], { eval }); [f(arguments).x] = y; ({ a: { b: arguments }.b } = y); }",
             "function f(a?: number, b: any) { 'use strict'; } function g(this: any, a) { 'use strict'; }",
             "class C { constructor(public a) { 'use strict'; } }",
             "async function f(a = async () => await 1) {} function* g(a = function* () { yield 1; }) {}",
             "class A { #x; m() { class B { n() { this.#x; } } } }",
             "class A { m() { this.#x; } #x = 1; get #y() { return 1 } set #y(v) {} static #z; "
             "n(o) { return #z in o; } }",
             "class A { #x; m() { delete this.#x.y; delete this.#x?.y; delete this[this.#x]; } }",
             "class A { #x; m(o) { o?.a[this.#x]; (o?.a).#x; o.#x?.a; } }",
             "(a?.b).c = 1; (a?.b)`t`;",
             "for (let of of []); for (let of = 0;;); let x = (a ?? b) || c, y = (-a) ** 2, z = a ** -b;",
             "let v = 0, w = 0.5, u = 1_000_000.0_1e1_0, t = a ?? (b && c) ?? d;",
             "declare const d: number; export declare const e: string; declare global { const g: number; }",
             "declare namespace N { const x: number; } for (let i = 0, j = 1;;); for (var v in o); for (let w of o);",
             "class A { public readonly x!: number; static async *m() {} declare y: string; accessor z = 1; }",
             "let w!: number;",
             "enum E { A, B = A } import type { T } from 'x'; import type D from 'y';",
             "let x = { \\u0061wait: 1 }.\\u0069f; class A<in out T> {} interface I<in T> {} type T<out X> = X;",
             "function g<const T>() {} let h = async of => of; for (async of => 1;;); for await (async of []);",
             "let x = { a: 1, ...b, }, y = [...c, ], z = [...d, e]; f({ ...g, }, [...h, ]);",
             "class A { #x; static { class B { [this.#x] = 1 } } m() { class C extends (this.#x) {} } }",
             "class A { static { () => { return; }; function f() { return arguments; } } "
             "x = function () { return arguments; }; y = a.arguments; [arguments] = 1 }",
             "let s = `\\0`, t = tag`\\01${1}\\8`, u = '\\0', v = `\\\\1`;",
             "let s = tag`\\xg${1}\\u{}`, t = '\\x41\\u0041\\u{41}\\u{10FFFF}\\u{0000000041}', u = `\\x41\\u{41}`;",
         }) {
        SCOPED_TRACE(source);
        auto result = transform(source, "t.ts", ScriptKind::module);
        // The streamed text is evaluated only when the expectation fails, so error() is never
        // called on a result that holds code.
        EXPECT_TRUE(result) << display(result.error());
    }
    // Sloppy code only: `let` as a name, a function as the body of `if`.
    for (const char* source : {
             "if (x) function f() {} else function g() {}",
             "l: function f() {}",
             "if (x) let\ny = 1; while (x) let\n{}",
             "if (x) using\ny = z;",
             "for (var i = 0 in x);",
             "[eval, { a: arguments }] = x;",
             "if (x) interface I {} else type T = 1; if (y) declare namespace N {}",
             "for (;;) { let y; }",
         }) {
        SCOPED_TRACE(source);
        // Several of these sources also stand in the list of refusals, where they are read as
        // modules. In `if (x) let` with a line break after it, `let` is a plain name and a
        // statement of its own, and `y = 1` on the next line is a separate one.
        auto result = transform(source, "t.ts", ScriptKind::classic);
        EXPECT_TRUE(result) << display(result.error());
    }
}

// A call takes over the working buffers of the one before it on its thread:
// nothing a larger source, or a refused one, left there reaches the output.
TEST(Transform, OutputDoesNotDependOnEarlierCalls)
{
    // The enum, the parameter property and the type annotation make the small source use edits and
    // mappings of its own, so leftovers in any of the three buffers would have something to
    // disturb.
    const std::string small =
        "enum E { A = 2, B }\nclass C { constructor(private x: number) {} }\nlet y: string = 'y';\n";
    const auto first = transform(small, "s.ts", ScriptKind::module);
    ASSERT_TRUE(first);
    std::string large;
    // Writes 300 enums and 300 classes, which leaves buffers far larger than the small source
    // needs.
    for (int i = 0; i < 300; ++i) {
        const std::string n = std::to_string(i);
        large += "enum Kind" + n + " { A = 1 << 3, B = \"b" + n + "\" }\nclass K" + n +
                 " extends Base { constructor(public id: number, protected extra: {} = {}) { super(); } }\n";
    }
    ASSERT_TRUE(transform(large, "l.ts", ScriptKind::module));
    // Compares the whole result, map trailer included, so leftover mappings would show up as well
    // as leftover edits.
    EXPECT_EQ(transform(small, "s.ts", ScriptKind::module), first);
    // The mistake is at the very end, after the 600 declarations. transform puts its buffers back
    // only just before it returns code; a refused call has already handed some of them over and
    // does not restore them, and the next call has to cope with what that leaves.
    ASSERT_FALSE(transform(large + "let let = 1;", "l.ts", ScriptKind::module));
    EXPECT_EQ(transform(small, "s.ts", ScriptKind::module), first);
}

// One mistake on each of three lines: a repeated declaration, a `break` outside a loop and,
// modules being strict, a `delete` of a plain name. The parser goes on after such errors, so the
// first one gives message and position and the other two are only counted.
TEST(Transform, MultipleEarlyErrorsAreCounted)
{
    const Syntax error = failed("let a; let a;\nbreak;\ndelete x;\n");
    EXPECT_EQ(error.message, "`a` has already been declared (and 2 more)");
    EXPECT_EQ(error.position, (Position{1, 12}));
}

TEST(Transform, SizeLimit)
{
    // One byte over the limit. transform compares the size before it creates a scanner, so what
    // the text contains does not matter here.
    const std::string over(max_source_bytes + 1, ' ');
    auto result = transform(over, "big.ts", ScriptKind::module);
    ASSERT_FALSE(result);
    // The numbers are written out: 5 * 1024 * 1024 is 5242880. Whoever changes max_source_bytes
    // has to change this line too.
    EXPECT_EQ(display(result.error()), "TypeScript source is 5242881 bytes, over the 5242880-byte limit");
    std::string exact(max_source_bytes, ' ');
    // `let a = 1` is 9 characters and replaces 9 spaces, so the size stays exactly at the limit,
    // which is still allowed.
    exact.replace(0, 9, "let a = 1");
    EXPECT_TRUE(transform(exact, "big.ts", ScriptKind::module));
}

// The parser calls itself for nested syntax, so unlimited depth would overflow the stack and end
// the process. Past the limit it has to refuse the text with an ordinary error instead.
TEST(Transform, NestingIsBoundedAtTheFirstTokenPastTheLimit)
{
    struct Case {
        std::string open;
        std::string close;
    };
    // Each shape nests through a different piece of syntax: parentheses, arrays, objects, unary
    // operators, calls, arrow bodies, conditionals and templates. Three of them nest without
    // anything to close, so counting brackets alone would miss them.
    const Case shapes[] = {{"(", ")"},  {"[", "]"},  {"{a:", "}"}, {"!", ""},
                           {"f(", ")"}, {"x=>", ""}, {"a?b:", ""}, {"`${", "}`"}};
    for (const Case& shape : shapes) {
        SCOPED_TRACE(shape.open);
        // Repeats the opening text n times, then a `1`, then the closing text n times: two levels
        // of `(` give `let v = ((1));`, and two of `a?b:` give `let v = a?b:a?b:1;`.
        auto nested = [&](std::size_t n) {
            std::string s = "let v = ";
            for (std::size_t i = 0; i < n; ++i)
                s += shape.open;
            s += "1";
            for (std::size_t i = 0; i < n; ++i)
                s += shape.close;
            return s + ";";
        };
        // 900 stays below the limit of 1000 with room for the levels that the surrounding
        // statement uses, and 5000 is well beyond it for each shape.
        EXPECT_TRUE(transform(nested(900), "t.ts", ScriptKind::module)) << "900 levels";
        auto refused = transform(nested(5000), "t.ts", ScriptKind::module);
        ASSERT_FALSE(refused);
        const auto& error = std::get<Syntax>(refused.error());
        EXPECT_EQ(error.message, "nested more than 1000 levels deep");
        ASSERT_TRUE(error.position);
        // The column depends on the length of the shape, so only the line is checked here; an
        // exact column is checked further down.
        EXPECT_EQ(error.position->line, 1u);
    }
    std::string blocks;
    // The blocks are never closed, so the depth has to be reported before the parser gets to the
    // end of the text and misses a `}`.
    for (int i = 0; i < 5000; ++i)
        blocks += "if (a) {";
    EXPECT_EQ(failed(blocks).message, "nested more than 1000 levels deep");
    // On an ordinary thread's stack, not the transform's own large one.
    std::optional<tl::expected<std::string, TsError>> deep;
    // Joined within the same statement, so deep is complete before it is read, and the captured
    // reference cannot outlive it. The optional starts empty, which lets the check below tell a
    // call that returned from one that did not.
    std::thread([&] {
        deep = transform("let v = " + std::string(100000, '(') + "1;", "t.ts", ScriptKind::module);
    }).join();
    // The eight characters of `let v = ` put the first parenthesis in column 9, so column 1008,
    // expected next, is the 1000th of them. The refusal comes there, with 99,000 more still to
    // read.
    ASSERT_TRUE(deep && !*deep);
    // The statement and its initializer are the first two levels.
    EXPECT_EQ(std::get<Syntax>(deep->error()).position, (Position{1, 1008}));
    // Type arguments nest as well, and the limit has to hold for types even though they are erased
    // from the output. As with the blocks, nothing is closed.
    std::string types = "let t: ";
    for (int i = 0; i < 5000; ++i)
        types += "A<";
    EXPECT_EQ(failed(types).message, "nested more than 1000 levels deep");
}

}  // namespace
}  // namespace tavelin::ts
