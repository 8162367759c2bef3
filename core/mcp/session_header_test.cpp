/*
 * Checks the id and secret rules at their edges and the exact bytes of the finished line. Each
 * table row goes to both the check and the builder, so the two cannot come to disagree unnoticed.
 */
#include "core/mcp/session_header.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tavelin::mcp {
namespace {

using namespace std::string_view_literals;

// 22 + 16 + 16 + 10 = 64 digits, with letters of both cases.
const std::string hex64 = "0123456789abcdefABCDEF0123456789abcdef0123456789ABCDEF0123456789";

TEST(SessionHeaderTest, ValidSessionFollowsTheIdRule)
{
    // Named variables because the table holds only views, which would dangle on temporaries.
    const std::string longest(128, 'a');
    const std::string too_long(129, 'a');
    // The sv suffix keeps the bytes after the embedded NUL; without it the view would end at
    // "agent", which is valid.
    const struct {
        std::string_view session;
        bool valid;
    } cases[] = {
        {"agent-3f2a", true},   {"routine-run_1.2", true}, {"A", true},        {"-._", true},
        {longest, true},        {too_long, false},         {"", false},        {"agent 1", false},
        {"agent/1", false},     {"agent\"1", false},       {"agent\n", false}, {"agent\0x"sv, false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "session '" << c.session << "' (" << c.session.size() << " bytes)");
        EXPECT_EQ(valid_session(c.session), c.valid);
        EXPECT_EQ(session_header(c.session).has_value(), c.valid);
    }
}

TEST(SessionHeaderTest, ValidSecretTakesExactly64HexDigitsOfEitherCase)
{
    // Owns its strings, since several rows are built from temporaries. The last row has the right
    // length, 62 + 2, and fails on the 'x' alone.
    const struct {
        std::string secret;
        bool valid;
    } cases[] = {
        {hex64, true},
        {std::string(64, 'F'), true},
        {std::string(64, '0'), true},
        {hex64.substr(0, 63), false},
        {hex64 + "0", false},
        {"", false},
        {hex64.substr(0, 63) + "g", false},
        {hex64.substr(0, 63) + " ", false},
        {hex64.substr(0, 62) + "0x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "secret '" << c.secret << "'");
        EXPECT_EQ(valid_secret(c.secret), c.valid);
        EXPECT_EQ(session_header_with_secret("agent-1", c.secret).has_value(), c.valid);
    }
}

TEST(SessionHeaderTest, WithSecretRefusesABadSessionEvenWithAGoodSecret)
{
    EXPECT_FALSE(session_header_with_secret("", hex64));
    EXPECT_FALSE(session_header_with_secret(std::string(129, 'a'), hex64));
}

TEST(SessionHeaderTest, LineWithoutSecretHoldsTheSessionKeyAlone)
{
    // Mixes both letter cases, a digit and all three allowed punctuation marks, none of which may
    // come out escaped.
    const auto line = session_header("agent-1.x_Y");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->view(), "{\"tavelin_session\":\"agent-1.x_Y\"}\n");
}

TEST(SessionHeaderTest, LineWithSecretPutsTheSessionFirst)
{
    const auto line = session_header_with_secret("routine-7", hex64);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->view(), "{\"tavelin_session\":\"routine-7\",\"tavelin_secret\":\"" + hex64 + "\"}\n");
}

}  // namespace
}  // namespace tavelin::mcp
