/*
 * Tests the thread runner and the transform built on it. A job ends in one of three ways: a text,
 * no text, or an Internal error when the thread cannot start or the job throws. Bad TypeScript is
 * not such an error, since transform_on_big_stack answers it with a script that throws. The
 * deep-nesting test calls the transform directly on a smaller stack, to show the parser's own
 * limit at work.
 */
#include "core/ts/pages/ts_pages.h"

#include <pthread.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/ts/ts.h"

namespace tavelin::ts_pages {
namespace {

TEST(TsBigStack, RunsTheJobOnANamedThreadWithAGibibyteStack)
{
    auto seen = run_on_big_stack([]() -> std::optional<std::string> {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        pthread_attr_t attributes;
        // Asks the running thread itself, so the size seen is the thread's own and not a constant
        // read back; the filled attributes have to be destroyed afterwards.
        pthread_getattr_np(pthread_self(), &attributes);
        std::size_t size = 0;
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
        return std::string(name) + " " + std::to_string(size);
    });
    ASSERT_TRUE(seen);
    EXPECT_EQ(**seen, "tavelin-ts 1073741824");
}

TEST(TsBigStack, AJobWithoutAnswerGivesNothing)
{
    auto result = run_on_big_stack([] { return std::optional<std::string>(); });
    ASSERT_TRUE(result);
    // No text is still a success: the outer result holds a value and the optional inside it is
    // empty.
    EXPECT_FALSE(*result);
}

TEST(TsBigStack, AnExceptionLeavingTheJobIsInternal)
{
    auto result = run_on_big_stack([]() -> std::optional<std::string> { throw std::runtime_error("secret detail"); });
    ASSERT_FALSE(result);
    // Comparing the whole error shows that the exception's own text is dropped.
    EXPECT_EQ(result.error(), internal("the TypeScript transform failed"));
}

TEST(TsBigStack, AThreadThatCannotStartIsInternalWithTheSystemsText)
{
    // No address space holds a stack this large.
    auto result = run_on_thread([] { return std::optional<std::string>("ran"); }, std::size_t{1} << 62);
    ASSERT_FALSE(result);
    ASSERT_TRUE(std::holds_alternative<ffi::FfiTsError::Internal>(result.error().value));
    const auto& text = message_of(result.error());
    EXPECT_TRUE(text.starts_with("cannot start the TypeScript thread: ")) << text;
    // The length check shows that the system's text follows the fixed prefix.
    EXPECT_GT(text.size(), std::string_view("cannot start the TypeScript thread: ").size());
}

TEST(TsBigStack, FetchedScriptsBecomeJavaScriptOrAScriptThatThrows)
{
    using tavelin::ts::ScriptKind;
    auto ok = transform_on_big_stack("let x: number = 1;\n", "https://h/a.ts", ScriptKind::detect, std::nullopt);
    ASSERT_TRUE(ok);
    // Types are blanked, not removed: the 8 characters of ": number" become spaces, which with the
    // one before "=" makes 9, so later columns stay put.
    EXPECT_TRUE(ok->starts_with("let x         = 1;")) << *ok;

    auto broken = transform_on_big_stack("let x = (1;\n", "https://h/b.ts", ScriptKind::detect, std::nullopt);
    ASSERT_TRUE(broken);
    EXPECT_TRUE(broken->starts_with("throw new SyntaxError(\"https://h/b.ts:1:")) << *broken;
    EXPECT_TRUE(broken->ends_with("\");\n"));

    // The nesting check refuses this before the parser sees it, hence Error and not SyntaxError.
    auto deep = transform_on_big_stack(std::string(100'000, '('), "https://h/c.ts", ScriptKind::detect, std::nullopt);
    ASSERT_TRUE(deep);
    EXPECT_EQ(*deep, "throw new Error(\"https://h/c.ts: TypeScript nested more than 1000 brackets deep\");\n");
}

// The parser's own bound is what keeps a transform on its stack: sources that
// nest past it in every way are refused by the parser alone, without the
// nesting check, on a stack of an ordinary thread's size (a 128th of the
// transform thread's). Statements nested across line breaks pass the check
// and meet only that bound.
TEST(TsBigStack, TheParsersBoundAloneKeepsDeepSourcesOnAnOrdinaryStack)
{
    struct Shape {
        std::string level;
        // Whether check_nesting lets 3000 levels of the shape through; the parser has to refuse
        // them in either case.
        bool passes_the_check;
        // Text written once in front, for levels that have to repeat inside a type or an enum
        // value.
        std::string before = {};
    };
    const Shape shapes[] = {
        {"if (a)\n", true},
        {"while (a)\n", true},
        {"for (;;)\n", true},
        {"if (a) b\nelse\n", true},
        {"a\n? b\n: ", false},
        {"!", false},
        {"(", false},
        {"[", false},
        {"{a:", false},
        {"f(", false},
        {"x = () =>\n", false},
        {"`${", false},
        {"class A { m() {\n", false},
        {"namespace N {\n", false},
        {"A<\n", false, "let t: "},
        {"{ a:\n", false, "let t: "},
        {"(\n", false, "enum E { A = "},
        {"l: ", false},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.level);
        std::string source = shape.before;
        // Three times the parser's limit of 1000 levels.
        for (int i = 0; i < 3000; ++i)
            source += shape.level;
        source += "1\n";
        EXPECT_EQ(!check_nesting(source), shape.passes_the_check);
        auto answer = run_on_thread(
            [&]() -> std::optional<std::string> {
                auto js = tavelin::ts::transform(source, "deep.ts", tavelin::ts::ScriptKind::classic);
                return js ? "transformed" : tavelin::ts::display(js.error());
            },
            transform_stack_bytes / 128);
        ASSERT_TRUE(answer);
        EXPECT_NE((*answer)->find(": nested more than 1000 levels deep"), std::string::npos) << **answer;
    }
}

TEST(TsBigStack, DocumentsGetTheWrapperPageWithoutCredentials)
{
    auto url = base::parse_url("https://user:pw@example.com/x.ts");
    ASSERT_TRUE(url);
    // The credentials are in the document URL alone; the file name, which error messages use, has
    // none.
    auto page = transform_on_big_stack("const a: string = \"<b>\";\n", "https://example.com/x.ts",
                                       tavelin::ts::ScriptKind::module, *url);
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("&lt;b&gt;"), std::string::npos) << *page;
    EXPECT_EQ(page->find("user:pw"), std::string::npos);
    EXPECT_NE(page->find("<title>x.ts</title>"), std::string::npos);
}

}  // namespace
}  // namespace tavelin::ts_pages
