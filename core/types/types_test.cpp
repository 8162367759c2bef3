/*
 * Pins the JSON and text forms of the shared records, which are stored and sent as they are.
 * Records are written through nlohmann's conversion and compared with literal text, then read back
 * with `read_json`, which hands back an error instead of throwing. Because `ordered_json` keeps
 * insertion order, comparing the dumped text also checks the order of the keys. The tests share no
 * state, so they can run in any order.
 */
#include "core/types/types.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavelin::types {
namespace {

using Json = nlohmann::ordered_json;

TEST(TabInfoJson, UserTabWritesNullOwnerBetweenLoadingAndAgentActive)
{
    // Neighbouring flags hold opposite values, so a writer that swapped `active` with `loading`,
    // or `agent_active` with `certificate_valid`, would give different text.
    TabInfo tab{.id = 3,
                .url = "https://example.com/",
                .title = "Example",
                .active = true,
                .loading = false,
                .owner = std::nullopt,
                .agent_active = false,
                .certificate_valid = true};
    EXPECT_EQ(Json(tab).dump(), R"({"id":3,"url":"https://example.com/","title":"Example","active":true,)"
                                R"("loading":false,"owner":null,"agent_active":false,"certificate_valid":true})");
}

TEST(TabInfoJson, AgentTabRoundTripsWithTheLargestId)
{
    // The largest id is 2^64 - 1, which fits neither a signed 64-bit integer nor a double exactly;
    // a detour through either type would change it.
    TabInfo tab{.id = std::numeric_limits<TabId>::max(),
                .url = "about:blank",
                .title = "",
                .active = false,
                .loading = true,
                .owner = "agent-0123",
                .agent_active = true,
                .certificate_valid = false};
    Json j = tab;
    EXPECT_EQ(j["owner"], "agent-0123");
    // Going through text makes the reader work on a number the parser produced, not on the value
    // the writer left in memory.
    auto back = read_json<TabInfo>(Json::parse(j.dump()));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, tab);
}

TEST(TabInfoJson, ReaderRefusesMalformedTabs)
{
    TabInfo tab;
    tab.id = 1;
    // A valid tab is the base for the cases below; each one replaces a single key in a fresh copy,
    // so a refusal can only come from that key.
    const Json good = tab;
    struct Case {
        const char* name;
        const char* key;
        Json value;
    };
    // The numeric ids matter because a plain conversion to TabId would accept them: -1 would wrap
    // to 18446744073709551615 and 1.5 would be cut to 1.
    const Case cases[] = {
        {.name = "negative id", .key = "id", .value = -1},
        {.name = "fractional id", .key = "id", .value = 1.5},
        {.name = "id as text", .key = "id", .value = "1"},
        {.name = "url as number", .key = "url", .value = 5},
        {.name = "owner as number", .key = "owner", .value = 5},
        {.name = "active as text", .key = "active", .value = "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json j = good;
        j[c.key] = c.value;
        auto read = read_json<TabInfo>(j);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code, base::ErrorCode::invalid_input);
        // nlohmann starts its exception texts with "[json.exception", so the reader has to give a
        // message without that prefix.
        EXPECT_FALSE(read.error().message.starts_with("[json.exception"));
    }
    Json missing = good;
    // Unlike `owner`, this key is required: leaving it out must not quietly read as false.
    missing.erase("certificate_valid");
    EXPECT_FALSE(read_json<TabInfo>(missing));
    EXPECT_FALSE(read_json<TabInfo>(Json::array()));
}

TEST(TabInfoJson, MissingOwnerReadsAsAbsent)
{
    TabInfo tab;
    // Set first so that the key holds a real value before it is erased; the result then shows that
    // absence alone gives no owner.
    tab.owner = "x";
    Json j = tab;
    j.erase("owner");
    auto read = read_json<TabInfo>(j);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->owner, std::nullopt);
}

TEST(ApprovalKindText, EveryKindRoundTripsThroughItsString)
{
    struct Case {
        ApprovalKind kind;
        std::string_view text;
    };
    // The strings are spelled out here rather than taken from `to_string`, so a changed spelling
    // fails even if writer and reader change together.
    constexpr Case cases[] = {
        {.kind = ApprovalKind::SubmitForm, .text = "submit_form"},
        {.kind = ApprovalKind::Purchase, .text = "purchase"},
        {.kind = ApprovalKind::SendMessage, .text = "send_message"},
        {.kind = ApprovalKind::Navigate, .text = "navigate"},
        {.kind = ApprovalKind::Login, .text = "login"},
        {.kind = ApprovalKind::Delete, .text = "delete"},
        {.kind = ApprovalKind::Other, .text = "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(to_string(c.kind), c.text);
        EXPECT_EQ(parse_approval_kind(c.text), c.kind);
        EXPECT_EQ(Json(c.kind), Json(std::string(c.text)));
        EXPECT_EQ(read_json<ApprovalKind>(Json(std::string(c.text))), c.kind);
    }
}

TEST(ApprovalKindText, OtherSpellingsAreErrorsNamingTheText)
{
    // Near misses in letter case, separator and surrounding spaces, plus a word that is no kind:
    // the parser neither trims nor folds case.
    constexpr std::string_view texts[] = {
        "Send_Message",  "SEND_MESSAGE",  "sendMessage",  "SendMessage",
        " send_message", "send_message ", "send-message", "",
        "approve",
    };
    for (auto text : texts) {
        SCOPED_TRACE(text);
        auto kind = parse_approval_kind(text);
        ASSERT_FALSE(kind);
        EXPECT_EQ(kind.error().code, base::ErrorCode::invalid_input);
        // The search includes the quotes, so for " send_message" the leading space must survive in
        // the message.
        EXPECT_NE(kind.error().message.find("\"" + std::string(text) + "\""), std::string::npos)
            << kind.error().message;
    }
    auto from_json = read_json<ApprovalKind>(Json("sendMessage"));
    ASSERT_FALSE(from_json);
    EXPECT_NE(from_json.error().message.find("sendMessage"), std::string::npos);
    // 3 is the underlying value of `Navigate`, yet a number is refused: kinds travel as strings
    // only.
    EXPECT_FALSE(read_json<ApprovalKind>(Json(3)));
}

TEST(DriverErrorDisplay, GivesTheAgentFacingTexts)
{
    struct Case {
        DriverError error;
        const char* text;
    };
    const Case cases[] = {
        {.error = DriverError::tab_not_found(7), .text = "tab 7 not found"},
        {.error = DriverError::tab_not_found(std::numeric_limits<TabId>::max()),
         .text = "tab 18446744073709551615 not found"},
        {.error = DriverError::cdp("No node with given id found"), .text = "cdp error: No node with given id found"},
        {.error = DriverError::cdp(""), .text = "cdp error: "},
        {.error = DriverError::timeout(), .text = "timed out"},
        {.error = DriverError::other("the tab was closed"), .text = "the tab was closed"},
        {.error = DriverError::other(""), .text = ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.display(), c.text);
    }
}

TEST(DriverErrorJson, EveryKindRoundTripsWithOnlyItsOwnFields)
{
    struct Case {
        DriverError error;
        const char* json;
    };
    const Case cases[] = {
        {.error = DriverError::tab_not_found(7), .json = R"({"kind":"tab_not_found","tab":7})"},
        {.error = DriverError::cdp("x"), .json = R"({"kind":"cdp","message":"x"})"},
        {.error = DriverError::timeout(), .json = R"({"kind":"timeout"})"},
        {.error = DriverError::other("y"), .json = R"({"kind":"other","message":"y"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Comparing the whole text proves that fields the kind doesn't carry are left out, not
        // written as 0 or as empty text.
        EXPECT_EQ(Json(c.error).dump(), c.json);
        // Equality covers all three fields, so those missing from the JSON must read back with the
        // values the factory functions leave in them.
        EXPECT_EQ(read_json<DriverError>(Json::parse(c.json)), c.error);
    }
    EXPECT_FALSE(read_json<DriverError>(Json::parse(R"({"kind":"Timeout"})")));
    // A field the kind does carry is required: without `tab` the error could not say which tab was
    // meant.
    EXPECT_FALSE(read_json<DriverError>(Json::parse(R"({"kind":"tab_not_found"})")));
}

TEST(ApprovalRequestJson, KeysInFieldOrderAndRoundTrip)
{
    ApprovalRequest request{.id = "mcp-12-0",
                            .kind = ApprovalKind::SendMessage,
                            .tab = 4,
                            .origin = "https://mail.example",
                            .summary = "send the mail",
                            .requested_by = "mcp:agent"};
    Json j = request;
    EXPECT_EQ(j.dump(), R"({"id":"mcp-12-0","kind":"send_message","tab":4,"origin":"https://mail.example",)"
                        R"("summary":"send the mail","requested_by":"mcp:agent"})");
    EXPECT_EQ(read_json<ApprovalRequest>(j), request);

    // An absent tab is written as null and must read back as absent, not as tab 0.
    request.tab.reset();
    j = request;
    EXPECT_TRUE(j["tab"].is_null());
    EXPECT_EQ(read_json<ApprovalRequest>(j), request);

    // The kind inside a request is matched as strictly as a lone one, and a bad kind fails the
    // whole request.
    j["kind"] = "SendMessage";
    EXPECT_FALSE(read_json<ApprovalRequest>(j));
}

TEST(OpenTabOptionsJson, KeysInFieldOrderAndRoundTrip)
{
    OpenTabOptions options{.focus = true, .owner = "routine-9", .background = false};
    Json j = options;
    EXPECT_EQ(j.dump(), R"({"focus":true,"owner":"routine-9","background":false})");
    EXPECT_EQ(read_json<OpenTabOptions>(j), options);
    // Default options have no owner, so this covers the null form that the text above doesn't
    // show.
    EXPECT_EQ(read_json<OpenTabOptions>(Json(OpenTabOptions{})), OpenTabOptions{});
}

}  // namespace
}  // namespace tavelin::types
