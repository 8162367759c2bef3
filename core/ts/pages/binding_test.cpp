/*
 * Builds DevTools binding events as text, feeds them to ts_binding_called and ts_binding_refused,
 * and parses the message of the command that comes back. A result has two layers: the outer one
 * fails when the event itself is unreadable, and the inner one is empty when the call deserves no
 * answer. Otherwise the command evaluates __tavelinTsResolve(id, code, error) in the calling
 * context, with null in the place of whichever of code and error does not apply. The id therefore
 * has to survive the round trip exactly.
 */
#include "core/ts/pages/ts_pages.h"

#include <gtest/gtest.h>

namespace tavelin::ts_pages {
namespace {

// The event carries its payload as text that itself holds JSON, so an object is dumped first and
// then escaped again by the outer dump. A Json string goes in unchanged, which lets a case send
// malformed text such as {id or a number that no C++ integer literal can hold.
std::string event(const Json& payload, std::int64_t context = 7, std::string_view name = binding_name)
{
    return Json{{"name", name},
                {"payload", payload.is_string() ? payload.get<std::string>() : payload.dump()},
                {"executionContextId", context}}
        .dump();
}

// The id is a Json, not an integer, so that cases can pass text, negative or fractional ids
// through the same builder.
Json payload(Json id, std::string source = "let a: number = 1;", std::string url = "https://h/p.html#inline-ts-1")
{
    return Json{{"id", std::move(id)}, {"url", std::move(url)}, {"kind", "classic"}, {"source", std::move(source)}};
}

Json params_of(const ffi::FfiCdpCommand& c)
{
    return Json::parse(c.message)["params"];
}

TEST(TsBinding, AnswersTheLoaderInItsContext)
{
    auto answer = ts_binding_called(event(payload(5), -12));
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer);
    EXPECT_EQ((*answer)->method, "Runtime.evaluate");
    auto params = params_of(**answer);
    std::vector<std::string> keys;
    for (const auto& [key, value] : params.items())
        keys.push_back(key);
    // The comparison is on order as well as names: a Json type that sorted its keys would yield
    // contextId before expression and fail here.
    EXPECT_EQ(keys, (std::vector<std::string>{"expression", "contextId"}));
    EXPECT_EQ(params["contextId"], -12);
    auto expression = params["expression"].get<std::string>();
    EXPECT_TRUE(expression.starts_with("__tavelinTsResolve(5, \"let a")) << expression;
    EXPECT_TRUE(expression.ends_with(", null)")) << expression;
}

// An unusable call is no error: the outer result succeeds and the inner one is empty. The same
// texts go through the refusal path, which must not answer a caller it cannot identify either.
TEST(TsBinding, CallsWithoutAUsableIdOrOfAnotherBindingGetNothing)
{
    struct Case {
        const char* name;
        std::string text;
    };
    // The id 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so it
    // is written as raw payload text. The unknown-kind case has a good id and fails on its kind
    // alone.
    for (const auto& c :
         std::vector<Case>{{"id text", event(payload("7"))},
                           {"id -1", event(payload(-1))},
                           {"id 1.5", event(payload(1.5))},
                           {"id past 2^64", event(R"({"id":18446744073709551616,"source":""})")},
                           {"no id", event(Json{{"source", "x"}, {"kind", "classic"}})},
                           {"payload not JSON", event(Json("{id"))},
                           {"payload not an object", event(Json("[1]"))},
                           {"another binding", event(payload(1), 7, "other")},
                           {"unknown kind", event(Json{{"id", 1}, {"url", ""}, {"kind", "x"}, {"source", ""}})},
                           {"no context id", R"({"name":"__tavelinTsTransform","payload":"{\"id\":1}"})"}}) {
        auto answer = ts_binding_called(c.text);
        ASSERT_TRUE(answer) << c.name;
        EXPECT_FALSE(*answer) << c.name;
        auto refused = ts_binding_refused(c.text, "no");
        ASSERT_TRUE(refused) << c.name;
        // A refusal reads no further than the id.
        if (std::string_view(c.name) != "unknown kind") {
            EXPECT_FALSE(*refused) << c.name;
        }
    }
}

// 18446744073709551615 is 2^64 - 1. A trip through a double would round it to 2^64, and the page
// would be told about an id it never sent.
TEST(TsBinding, TheLargestIdIsKept)
{
    auto answer = ts_binding_called(event(payload(18446744073709551615ull)));
    ASSERT_TRUE(answer && *answer);
    EXPECT_TRUE(
        params_of(**answer)["expression"].get<std::string>().starts_with("__tavelinTsResolve(18446744073709551615, "));
}

TEST(TsBinding, SourcesOverTwoMebibytesAreRefusedUntransformed)
{
    // Two slashes plus max_inline_source_bytes - 2 letters make a source of exactly the limit,
    // 2097152 bytes, and a valid one because it is a single comment. One more letter tips it over.
    std::string at_limit = "//" + std::string(max_inline_source_bytes - 2, 'a');
    auto kept = ts_binding_called(event(payload(3, at_limit)));
    ASSERT_TRUE(kept && *kept);
    auto expression = params_of(**kept)["expression"].get<std::string>();
    // On failure just the first 40 characters are printed, since the whole expression is over two
    // mebibytes long.
    EXPECT_TRUE(expression.starts_with("__tavelinTsResolve(3, \"//aaa")) << expression.substr(0, 40);

    auto over = ts_binding_called(event(payload(3, at_limit + "a")));
    ASSERT_TRUE(over && *over);
    EXPECT_EQ(params_of(**over)["expression"],
              "__tavelinTsResolve(3, null, \"inline TypeScript is over 2097152 bytes\")");
}

TEST(TsBinding, TheUrlLosesItsCredentialsBeforeTheTransform)
{
    // The source is a syntax error on purpose: the URL shows up in the answer through the error
    // text, so a failing transform is what reveals whether the credentials were removed
    // beforehand.
    auto answer = ts_binding_called(event(payload(2, "let = ;", "https://user:secret@h/p.html#inline-ts-2")));
    ASSERT_TRUE(answer && *answer);
    auto expression = params_of(**answer)["expression"].get<std::string>();
    EXPECT_TRUE(expression.starts_with("__tavelinTsResolve(2, null, \"https://h/p.html#inline-ts-2:1:")) << expression;
    EXPECT_EQ(expression.find("secret"), std::string::npos);
}

TEST(TsBinding, DeeplyNestedSourcesAreRefusedWithTheirUrl)
{
    // 1001 opening brackets are one more than the 1000 the message names.
    auto answer = ts_binding_called(event(payload(4, std::string(1001, '['), "https://h/#inline-ts-1")));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(
        params_of(**answer)["expression"],
        "__tavelinTsResolve(4, null, \"https://h/#inline-ts-1: TypeScript nested more than 1000 brackets deep\")");
}

TEST(TsBinding, RefusalCarriesTheMessageAsItIs)
{
    auto answer = ts_binding_refused(event(payload(9), 3), "too many \"scripts\"");
    ASSERT_TRUE(answer && *answer);
    auto params = params_of(**answer);
    EXPECT_EQ(params["expression"], "__tavelinTsResolve(9, null, \"too many \\\"scripts\\\"\")");
    EXPECT_EQ(params["contextId"], 3);
}

TEST(TsBinding, UnreadableEventsAreInvalid)
{
    // The unary plus turns each captureless lambda into a plain function pointer. The two lambdas
    // have different types, and the braced list needs one common type to loop over.
    for (auto* f : {+[](std::string_view t) { return ts_binding_called(t); },
                    +[](std::string_view t) { return ts_binding_refused(t, "m"); }}) {
        auto answer = f("{");
        ASSERT_FALSE(answer);
        EXPECT_TRUE(message_of(answer.error()).starts_with("bad DevTools event: "));
    }
}

}  // namespace
}  // namespace tavelin::ts_pages
