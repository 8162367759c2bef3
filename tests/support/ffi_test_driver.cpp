/*
 * Puts a types::BrowserDriver behind the FfiBrowserDriver interface: calls are forwarded, tab data
 * is converted, and a failed DriverResult becomes a thrown FfiDriverError. Approval requests are
 * the exception: they are recorded and decided here by the rule and do not reach the inner driver,
 * though withdrawals do.
 */
#include "tests/support/ffi_test_driver.h"

#include <utility>

#include "tests/support/chromium_driver.h"

namespace tavelin::test {

namespace {

using namespace tavelin::bindings;

template <class T>
T value_or_throw(types::DriverResult<T> result)
{
    if (!result) {
        const types::DriverError& e = result.error();
        switch (e.kind) {
        case types::DriverError::Kind::TabNotFound:
            throw FfiDriverError(FfiDriverError::TabNotFound{e.tab});
        case types::DriverError::Kind::Cdp:
            throw FfiDriverError(FfiDriverError::Cdp{e.message});
        case types::DriverError::Kind::Timeout:
            throw FfiDriverError(FfiDriverError::Timeout{});
        case types::DriverError::Kind::Other:
            break;
        }
        // Reached by Kind::Other through its break, and by a value that matches no case.
        throw FfiDriverError(FfiDriverError::Other{e.message});
    }
    // A DriverResult<void> has no value to move out, so for void the return is not compiled.
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

}  // namespace

FfiTestDriver::FfiTestDriver(std::shared_ptr<types::BrowserDriver> driver) : driver_(std::move(driver)) {}

std::vector<FfiTabInfo> FfiTestDriver::listTabs()
{
    std::vector<FfiTabInfo> tabs;
    // The list is a temporary that lives until the loop ends, so its strings can be moved out.
    for (auto& t : driver_->list_tabs())
        tabs.push_back({t.id, std::move(t.url), std::move(t.title), t.active, t.loading, std::move(t.owner),
                        t.agent_active, t.certificate_valid});
    return tabs;
}

std::uint64_t FfiTestDriver::openTab(const std::string& url, const FfiOpenTabOptions& options)
{
    // The options are matched by position, so this order must follow the fields of OpenTabOptions.
    return value_or_throw(driver_->open_tab(url, {options.focus, options.owner, options.background}));
}

void FfiTestDriver::closeTab(std::uint64_t tab)
{
    value_or_throw(driver_->close_tab(tab));
}

void FfiTestDriver::focusTab(std::uint64_t tab)
{
    value_or_throw(driver_->focus_tab(tab));
}

std::string FfiTestDriver::cdp(std::uint64_t tab, const std::string& method, const std::string& paramsJson)
{
    return value_or_throw(driver_->cdp(tab, method, paramsJson));
}

bool FfiTestDriver::requestApproval(const FfiApprovalRequest& request)
{
    ApprovalRule rule;
    {
        // The request is recorded before the rule runs, so approvals() shows it while the rule
        // still blocks. The rule is called on a copy, without the mutex, and must not be empty.
        std::lock_guard lock(mutex_);
        approvals_.push_back(request);
        rule = rule_;
    }
    return rule(request);
}

void FfiTestDriver::withdrawApproval(const std::string& id)
{
    driver_->withdraw_approval(id);
}

void FfiTestDriver::setAgentActivity(std::uint64_t tab, const std::optional<std::string>& session)
{
    driver_->set_agent_activity(tab, session);
}

void FfiTestDriver::set_approval_rule(ApprovalRule rule)
{
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
}

std::vector<FfiApprovalRequest> FfiTestDriver::approvals() const
{
    std::lock_guard lock(mutex_);
    return approvals_;
}

base::Result<std::shared_ptr<FfiChromiumDriver>> FfiChromiumDriver::launch()
{
    auto chromium = ChromiumDriver::launch();
    if (!chromium)
        return tl::unexpected(chromium.error());
    return std::make_shared<FfiChromiumDriver>(std::shared_ptr<ChromiumDriver>(std::move(*chromium)));
}

// Both pointers share one browser. The base is initialised first and takes a copy; only then is
// the parameter moved into the member.
FfiChromiumDriver::FfiChromiumDriver(std::shared_ptr<ChromiumDriver> chromium)
    : FfiTestDriver(chromium), chromium_(std::move(chromium))
{
}

}  // namespace tavelin::test
