/*
 * Pins the text of each approval kind in both directions and checks that near misses give no kind.
 */
#include "ui/app/tabs/browser_driving.h"

#include <gtest/gtest.h>

namespace tavelin::tabs {
namespace {

TEST(ApprovalKind, TextsRoundTripByName)
{
    struct Case {
        ApprovalKind kind;
        std::string_view text;
    };
    // Written out rather than built from allApprovalKinds, so a kind dropped from that array fails
    // here.
    constexpr Case cases[] = {
        {ApprovalKind::submitForm, "submit_form"},
        {ApprovalKind::purchase, "purchase"},
        {ApprovalKind::sendMessage, "send_message"},
        {ApprovalKind::delete_, "delete"},
        {ApprovalKind::login, "login"},
        {ApprovalKind::navigate, "navigate"},
        {ApprovalKind::other, "other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(approvalKindText(c.kind), c.text);
        EXPECT_EQ(approvalKindFromText(c.text), c.kind);
    }
}

TEST(ApprovalKind, UnknownTextGivesNoKind)
{
    // Empty, wrong case, hyphens, a trailing space, the enumerator's own spelling: matching
    // neither trims nor folds.
    for (std::string_view text : {"", "Delete", "submit-form", "navigate ", "submitForm"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(approvalKindFromText(text), std::nullopt);
    }
}

}  // namespace
}  // namespace tavelin::tabs
