/*
 * Gives risky-action kinds their texts and finds a kind by its text, with the switch as the one
 * table for both directions.
 */
#include "ui/app/tabs/browser_driving.h"

namespace tavelin::tabs {

std::string_view approvalKindText(ApprovalKind kind)
{
    switch (kind) {
    case ApprovalKind::submitForm:
        return "submit_form";
    case ApprovalKind::purchase:
        return "purchase";
    case ApprovalKind::sendMessage:
        return "send_message";
    case ApprovalKind::delete_:
        return "delete";
    case ApprovalKind::login:
        return "login";
    case ApprovalKind::navigate:
        return "navigate";
    case ApprovalKind::other:
        return "other";
    }
    // Reached only by a value outside the enumerators.
    return "other";
}

std::optional<ApprovalKind> approvalKindFromText(std::string_view text)
{
    // A kind left out of allApprovalKinds would still have a text but could not be found from it.
    for (ApprovalKind kind : allApprovalKinds)
        if (approvalKindText(kind) == text)
            return kind;
    return std::nullopt;
}

}  // namespace tavelin::tabs
