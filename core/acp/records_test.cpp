/*
 * Checks the name tables in both directions, the equality of permission decisions, and that an
 * AgentEvents implementation may leave out the image and written-file callbacks. The tests share
 * no state. The last one calls a single events object from several threads and then checks the
 * total.
 */
#include "core/acp/acp.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavelin::acp {
namespace {

TEST(RecordsTest, WireNamesGoBothWays)
{
    struct Case {
        std::string_view wire;
        std::optional<StopReason> reason;
        std::string_view debug;
    };
    // Rows with nullopt are names the decoder must reject, among them a debug name and the one-l
    // spelling "canceled". Their debug column is never compared, because the loop checks it only
    // when a reason is expected.
    const Case cases[] = {
        {"end_turn", StopReason::EndTurn, "EndTurn"},
        {"max_tokens", StopReason::MaxTokens, "MaxTokens"},
        {"max_turn_requests", StopReason::MaxTurnRequests, "MaxTurnRequests"},
        {"refusal", StopReason::Refusal, "Refusal"},
        {"cancelled", StopReason::Cancelled, "Cancelled"},
        {"EndTurn", std::nullopt, ""},
        {"canceled", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        // Adds the row's wire name to a failure message; the assertions below are shared by all
        // rows and would not otherwise show which one failed.
        SCOPED_TRACE(c.wire);
        EXPECT_EQ(stop_reason_from_wire(c.wire), c.reason);
        if (c.reason) {
            EXPECT_EQ(wire_name(*c.reason), c.wire);
            EXPECT_EQ(debug_name(*c.reason), c.debug);
        }
    }

    const std::pair<std::string_view, PermissionKind> kinds[] = {
        {"allow_once", PermissionKind::AllowOnce},
        {"allow_always", PermissionKind::AllowAlways},
        {"reject_once", PermissionKind::RejectOnce},
        {"reject_always", PermissionKind::RejectAlways},
    };
    for (const auto& [wire, kind] : kinds) {
        EXPECT_EQ(wire_name(kind), wire);
        EXPECT_EQ(permission_kind_from_wire(wire), kind);
    }
    // Matching is case-sensitive, so a capitalised variant of a valid name is unknown.
    EXPECT_EQ(permission_kind_from_wire("Allow_Once"), std::nullopt);

    EXPECT_EQ(wire_name(ToolCallPhase::Start), "tool_call");
    EXPECT_EQ(wire_name(ToolCallPhase::Update), "tool_call_update");
    EXPECT_EQ(tool_call_phase_from_wire("tool_call_update"), ToolCallPhase::Update);
    // The trailing space matters: a decoder that trimmed its input or matched by prefix would
    // wrongly accept this.
    EXPECT_EQ(tool_call_phase_from_wire("tool_call "), std::nullopt);
}

TEST(RecordsTest, DecisionsCompareByChoice)
{
    PermissionDecision allow{PermissionDecision::Selected{"allow"}};
    EXPECT_EQ(allow, (PermissionDecision{PermissionDecision::Selected{"allow"}}));
    EXPECT_NE(allow, (PermissionDecision{PermissionDecision::Selected{"deny"}}));
    // Different alternatives are unequal whatever they hold, so a cancel can't pass for a
    // selection.
    EXPECT_NE(allow, PermissionDecision{PermissionDecision::Cancelled{}});
}

// An owner that implements only what it must, counting calls from several threads.
class Counting final : public AgentEvents {
public:
    void on_message_chunk(const std::string&) override { ++calls; }
    void on_thought_chunk(const std::string&) override { ++calls; }
    void on_tool_call(const ToolCallEvent&) override { ++calls; }
    PermissionDecision on_permission_request(const PermissionPrompt&) override
    {
        ++calls;
        return {PermissionDecision::Cancelled{}};
    }
    void on_turn_end(StopReason) override { ++calls; }
    void on_error(const std::string&) override { ++calls; }

    // Atomic because the four threads below increment it with no lock; with a plain int that would
    // be a data race and could lose counts.
    std::atomic<int> calls{0};
};

TEST(RecordsTest, EventsNeedNotHandleImagesOrWrittenFiles)
{
    auto counting = std::make_shared<Counting>();
    // Held as the base type, so calls to the two callbacks Counting leaves out land in the empty
    // base bodies.
    std::shared_ptr<AgentEvents> events = counting;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([events] {
            events->on_message_chunk("a");
            events->on_tool_call_image("call-1", "iVBORw0KGgo=");
            events->on_file_written("/tmp/x");
            EXPECT_EQ(events->on_permission_request({"call-1", std::nullopt, {}}),
                      PermissionDecision{PermissionDecision::Cancelled{}});
        });
    }
    // Joining first makes sure every increment has happened before the count is read.
    for (std::thread& thread : threads)
        thread.join();
    // Four threads each make two counted calls, the message chunk and the permission request: 4 *
    // 2 = 8. The image and file calls add nothing.
    EXPECT_EQ(counting->calls, 8);
}

}  // namespace
}  // namespace tavelin::acp
