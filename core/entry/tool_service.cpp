/*
 * Builds the tool service from the driver, policy, audit log and password access it is given, and
 * joins it to the cells through which the core's other parts reach it.
 */
#include "core/entry/lib.h"

#include <utility>

#include "core/mcp/audit.h"
#include "core/onepassword/onepassword.h"

namespace tavelin::entry {

// Both lists start empty, so no entry is allowed or approved by default.
mcp::Policy core_policy()
{
    return mcp::Policy{
        .allowlist = {}, .auto_approve_login = {}, .confirm_cross_site_navigation = false, .share_user_tabs = true};
}

mcp::McpService make_tool_service(std::shared_ptr<types::BrowserDriver> driver, mcp::Policy policy,
                                  std::shared_ptr<mcp::AuditLog> audit,
                                  std::shared_ptr<onepassword::OnePassword> one_password, const PolicyCells& cells,
                                  base::Log log)
{
    // The approver's cell is passed, not an approver, which the routine service installs
    // separately.
    return mcp::McpService::create(std::move(driver), std::move(policy), std::move(audit), std::move(log))
        .with_one_password(std::move(one_password))
        .with_routine_sites(cells.routine_sites)
        .with_routine_approvals(cells.routine_approvals)
        .with_skip_confirmation(cells.skip_confirmation)
        .with_session_secrets(cells.secrets);
}

}  // namespace tavelin::entry
