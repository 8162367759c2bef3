/*
 * Checks the printer's functions that only compute a result: the answer to a permission question,
 * the lookup of an agent kind by name and the JSON of an approval. No core, agent or standard
 * output is involved. The first two run through tables of cases, and a trace with the row's name
 * tells which one failed.
 */
#include "tests/support/core_events_printer.h"

#include <gtest/gtest.h>

namespace tavelin::test {
namespace {

using namespace tavelin::bindings;

TEST(CoreEventsPrinter, TheHostAnswersPermissionQuestionsWithTheFirstOptionOfItsKind)
{
    const FfiPermissionChoice allow_always{"always", "Always", FfiPermissionKind::AllowAlways};
    const FfiPermissionChoice allow{"allow", "Allow", FfiPermissionKind::AllowOnce};
    const FfiPermissionChoice reject{"reject", "Reject", FfiPermissionKind::RejectOnce};
    const FfiPermissionChoice reject_always{"never", "Never", FfiPermissionKind::RejectAlways};
    const FfiPermissionDecision cancelled{FfiPermissionDecision::Cancelled{}};
    auto selected = [](const char* id) { return FfiPermissionDecision{FfiPermissionDecision::Selected{id}}; };
    struct Case {
        const char* name;
        std::vector<FfiPermissionChoice> options;
        HostAnswer answer;
        FfiPermissionDecision decision;
    };
    // The unwanted options come first where a match exists, so taking the front option, or an
    // "always" one in place of "once", would fail the row.
    const Case cases[] = {
        {"yes takes the first allow-once", {allow_always, reject, allow}, HostAnswer::yes, selected("allow")},
        {"yes without an allow-once cancels", {allow_always, reject}, HostAnswer::yes, cancelled},
        {"no takes the first reject-once", {allow, reject_always, reject}, HostAnswer::no, selected("reject")},
        {"no without a reject-once cancels", {allow, reject_always}, HostAnswer::no, cancelled},
        {"no options", {}, HostAnswer::yes, cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call id and the missing title are filler; the answer depends on the options and the
        // host's answer alone.
        EXPECT_EQ(permission_answer({"call-1", std::nullopt, c.options}, c.answer), c.decision);
    }
}

TEST(CoreEventsPrinter, AHostsAgentNameIsOneOfTheFourKindsExactly)
{
    // The last four rows are a capital letter, a trailing space, an empty name and an unlisted
    // one, so neither case folding nor trimming may creep into the lookup.
    const struct {
        const char* name;
        std::optional<FfiAgentKind> kind;
    } cases[] = {
        {"claude", FfiAgentKind::Claude},
        {"codex", FfiAgentKind::Codex},
        {"copilot", FfiAgentKind::Copilot},
        {"grok", FfiAgentKind::Grok},
        {"Claude", std::nullopt},
        {"claude ", std::nullopt},
        {"", std::nullopt},
        {"gemini", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(agent_kind_named(row.name), row.kind);
    }
}

TEST(CoreEventsPrinter, AnApprovalLineCarriesTheRequestsFieldsUnderTheirWireNames)
{
    FfiApprovalRequest request{"approval-1", FfiApprovalKind::SubmitForm, 7, "https://a.test", "Send the form",
                               "agent-1"};
    // Comparing the dumped text also fixes the order of the keys, the compact form and the tab as
    // a number rather than a string.
    EXPECT_EQ(approval_line(request).dump(),
              R"({"event":"approval","id":"approval-1","kind":"submit_form","tab":7,"origin":"https://a.test",)"
              R"("summary":"Send the form","requested_by":"agent-1"})");
    // A request without a tab must read back as null, not as some default number.
    request.tab.reset();
    request.kind = FfiApprovalKind::Other;
    EXPECT_EQ(approval_line(request)["tab"], nullptr);
    EXPECT_EQ(approval_line(request)["kind"], "other");
}

}  // namespace
}  // namespace tavelin::test
