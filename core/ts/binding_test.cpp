/*
 * Checks which payloads are read as a request and what script text comes back. Each bad payload
 * goes through both the reader and the handler, which must agree on refusing it.
 */
#include "core/ts/ts.h"

#include <gtest/gtest.h>

namespace tavelin::ts {
namespace {

TEST(BindingRequest, ReadsTheFourKeysStrictly)
{
    // The id is 2^64 - 1, the largest that fits, and the unknown key "extra" is ignored.
    auto request = read_binding_request(
        R"({"id":18446744073709551615,"url":"inline.ts","kind":"detect","source":"let a = 1","extra":[1]})");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->id, 18446744073709551615u);
    EXPECT_EQ(request->url, "inline.ts");
    EXPECT_EQ(request->kind, ScriptKind::detect);
    EXPECT_EQ(request->source, "let a = 1");
}

TEST(BindingRequest, UnreadablePayloads)
{
    // Each entry breaks one rule: a missing or repeated key, a wrong type, an id out of range, an
    // unknown kind, text after the object, or no object at all.
    constexpr const char* payloads[] = {
        R"({"url":"u","kind":"module","source":""})",
        R"({"id":1,"kind":"module","source":""})",
        R"({"id":1,"url":"u","source":""})",
        R"({"id":1,"url":"u","kind":"module"})",
        R"({"id":1,"id":2,"url":"u","kind":"module","source":""})",
        R"({"id":1,"url":"u","kind":"module","source":"","source":"x"})",
        R"({"id":"7","url":"u","kind":"module","source":""})",
        R"({"id":-1,"url":"u","kind":"module","source":""})",
        R"({"id":1.5,"url":"u","kind":"module","source":""})",
        R"({"id":18446744073709551616,"url":"u","kind":"module","source":""})",
        R"({"id":1,"url":"u","kind":"script","source":""})",
        R"({"id":1,"url":"u","kind":"module","source":""} x)",
        R"({"id":1,"url":7,"kind":"module","source":""})",
        R"({"id":1,"url":"u","kind":"module","source":null})",
        R"([1])",
        "",
    };
    for (const char* payload : payloads) {
        SCOPED_TRACE(payload);
        EXPECT_FALSE(read_binding_request(payload));
        EXPECT_FALSE(handle_binding_payload(payload));
    }
}

TEST(HandleBindingPayload, AnswersWithTheCodeOrTheError)
{
    // The space after the object is accepted, unlike the " x" refused above.
    auto ok = handle_binding_payload(R"({"id":7,"url":"inline-1.ts","kind":"classic","source":"let a: number = 1;"} )");
    ASSERT_TRUE(ok);
    // rfind() from position 0 tests the prefix only, which stops before the place of the type
    // annotation.
    EXPECT_EQ(ok->rfind("__tavelinTsResolve(7, \"let a", 0), 0u) << *ok;
    EXPECT_NE(ok->find("sourceMappingURL=data:application/json"), std::string::npos);
    // The closing quote, the comma, the space, "null" and the parenthesis make 8 characters.
    EXPECT_EQ(ok->substr(ok->size() - 8), "\", null)");

    auto failed = handle_binding_payload(R"({"id":8,"url":"inline-2.ts","kind":"classic","source":"export {}"})");
    ASSERT_TRUE(failed);
    // The doubled backslash stands for an escaped line break inside the JavaScript literal.
    EXPECT_EQ(*failed, "__tavelinTsResolve(8, null, \"inline-2.ts:1:1: `import` and `export` need a module script\\n"
                       "    export {}\")");
}

}  // namespace
}  // namespace tavelin::ts
