/*
 * Pins down the text forms of kinds and efforts and the answer-once rule of ApprovalReply. The
 * text tests walk the public arrays by index, so they fix the order as well as the strings; the
 * reply tests cover racing copies and a reply without an answer.
 */
#include "ui/app/panel/agent_types.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavelin::panel {
namespace {

TEST(AgentKind, RawValuesAndNamesInPickerOrder)
{
    struct Row {
        AgentKind kind;
        const char* raw;
        const char* name;
    };
    const Row rows[] = {
        {AgentKind::claude, "claude", "Claude Code"},
        {AgentKind::codex, "codex", "Codex"},
        {AgentKind::copilot, "copilot", "GitHub Copilot"},
        {AgentKind::grok, "grok", "Grok Build"},
    };
    // The loop uses one index for both arrays, so a difference in length has to stop the test
    // before it reads past the shorter one.
    ASSERT_EQ(std::size(allAgentKinds), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].raw);
        EXPECT_EQ(allAgentKinds[i], rows[i].kind);
        EXPECT_EQ(agentKindRawValue(rows[i].kind), rows[i].raw);
        EXPECT_EQ(agentKindDisplayName(rows[i].kind), rows[i].name);
        EXPECT_EQ(agentKindFromRawValue(rows[i].raw), rows[i].kind);
    }
    // Other case, a trailing blank and the empty text must all fail, since parsing neither trims
    // nor folds case.
    for (const char* unknown : {"", "Claude", "claude ", "gemini"}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(agentKindFromRawValue(unknown), std::nullopt);
    }
}

TEST(AgentEffort, ShownWithTheFirstLetterUpperCased)
{
    const char* shown[] = {"Low", "Medium", "High", "Max"};
    const char* raw[] = {"low", "medium", "high", "max"};
    for (std::size_t i = 0; i < std::size(allAgentEfforts); ++i) {
        EXPECT_EQ(agentEffortRawValue(allAgentEfforts[i]), raw[i]);
        EXPECT_EQ(agentEffortDisplayName(allAgentEfforts[i]), shown[i]);
    }
}

TEST(ApprovalReply, OnlyTheFirstOfManyCallsFromManyThreadsIsPassedOn)
{
    std::atomic<int> calls{0};
    std::atomic<int> yes{0};
    ApprovalReply reply([&](bool approved) {
        ++calls;
        yes += approved;
    });
    EXPECT_FALSE(reply.answered());
    std::vector<std::thread> threads;
    // Each thread calls its own copy, so the single call can only come from the state the copies
    // share. Which thread wins is open.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([copy = reply, i] { copy(i % 2 == 0); });
    for (auto& thread : threads)
        thread.join();
    // A late call on the original, after all threads have ended, must leave the count at 1.
    reply(false);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(reply.answered());
}

TEST(ApprovalReply, ADefaultReplyAnswersNothing)
{
    ApprovalReply reply;
    reply(true);
    EXPECT_FALSE(reply.answered());
}

}  // namespace
}  // namespace tavelin::panel
