/*
 * Passes the core's calls on to the driver and turns what comes back into the core's own types.
 * Small helpers convert tab records, approval requests and errors, and valueOrThrow turns a failed
 * result into a thrown FfiDriverError. Opening, closing, focusing and DevTools commands let that
 * error reach the core; the other operations catch standard exceptions, log them and go on with an
 * empty or negative answer. Once a tab is opened for an owner, or activity is set with a session,
 * the sinks are told which tab that session works in.
 */
#include "ui/app/core_link/core_driver_adapter.h"

#include <exception>
#include <type_traits>
#include <utility>

namespace tavelin::core_link {

namespace {

using bindings::FfiApprovalKind;
using bindings::FfiDriverError;
using tabs::ApprovalKind;

bindings::FfiTabInfo ffiTabInfo(const tabs::TabInfo& tab)
{
    return {
        .id = tab.id,
        .url = tab.url,
        .title = tab.title,
        .active = tab.active,
        .loading = tab.loading,
        .owner = tab.owner,
        .agentActive = tab.agentActive,
        .certificateValid = tab.certificateValid,
    };
}

// By name: the two enumerations order their cases differently.
ApprovalKind approvalKind(FfiApprovalKind kind)
{
    switch (kind) {
    case FfiApprovalKind::SubmitForm:
        return ApprovalKind::submitForm;
    case FfiApprovalKind::Purchase:
        return ApprovalKind::purchase;
    case FfiApprovalKind::SendMessage:
        return ApprovalKind::sendMessage;
    case FfiApprovalKind::Navigate:
        return ApprovalKind::navigate;
    case FfiApprovalKind::Login:
        return ApprovalKind::login;
    case FfiApprovalKind::Delete:
        return ApprovalKind::delete_;
    case FfiApprovalKind::Other:
        return ApprovalKind::other;
    }
    // The bindings refuse a kind outside the enumeration before it gets here.
    std::terminate();
}

tabs::ApprovalRequest approvalRequest(const bindings::FfiApprovalRequest& request)
{
    return {
        .id = request.id,
        .kind = approvalKind(request.kind),
        .tab = request.tab,
        .origin = request.origin,
        .summary = request.summary,
        .requestedBy = request.requestedBy,
    };
}

// Takes the error by value so that its text can be moved into the core's error. Only the
// tab-not-found case carries the tab id, and a timeout carries nothing.
FfiDriverError ffiDriverError(tabs::DriverError error)
{
    switch (error.kind) {
    case tabs::DriverError::Kind::tabNotFound:
        return FfiDriverError(FfiDriverError::TabNotFound{error.tab});
    case tabs::DriverError::Kind::cdp:
        return FfiDriverError(FfiDriverError::Cdp{std::move(error.message)});
    case tabs::DriverError::Kind::other:
        return FfiDriverError(FfiDriverError::Other{std::move(error.message)});
    case tabs::DriverError::Kind::timeout:
        return FfiDriverError(FfiDriverError::Timeout{});
    }
    // Reached only by a kind outside the four cases above, for which there is no core error to
    // give.
    std::terminate();
}

// Bridges two ways of reporting failure: the driver returns a result, the core expects an
// exception. A result holding 17 returns 17, and one holding tabNotFound for tab 42 throws
// TabNotFound{42}.
template <class T>
T valueOrThrow(tabs::DriverResult<T> result)
{
    if (!result)
        throw ffiDriverError(std::move(result.error()));
    // A result of void has no value to move out, so the return is compiled only for the other
    // types.
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

}  // namespace

CoreDriverAdapter::CoreDriverAdapter(std::shared_ptr<tabs::BrowserDriving> driver, std::shared_ptr<AgentSinks> sinks,
                                     base::Log log)
    : driver_(std::move(driver)), sinks_(std::move(sinks)), log_(std::move(log))
{
}

// A throw from listTabs, requestApproval, withdrawApproval or setAgentActivity would stop the
// core, which treats them as unable to fail; a failure is logged instead.
std::vector<bindings::FfiTabInfo> CoreDriverAdapter::listTabs()
{
    // The conversion runs inside the try as well. A failure halfway through the list drops the
    // tabs converted so far, and the core gets an empty list rather than a partial one.
    try {
        std::vector<bindings::FfiTabInfo> tabs;
        for (const tabs::TabInfo& tab : driver_->listTabs())
            tabs.push_back(ffiTabInfo(tab));
        return tabs;
    } catch (const std::exception& error) {
        log_.error(std::string("listing the tabs failed: ") + error.what());
        return {};
    }
}

std::uint64_t CoreDriverAdapter::openTab(const std::string& url, const bindings::FfiOpenTabOptions& options)
{
    // A failed open throws here, before the sinks are reached, so a chat hears only of tabs that
    // were really opened.
    const tabs::TabID tab = valueOrThrow(driver_->openTab(
        url, tabs::OpenTabOptions{.focus = options.focus, .owner = options.owner, .background = options.background}));
    if (options.owner)
        sinks_->tabActive(tab, *options.owner);
    return tab;
}

void CoreDriverAdapter::closeTab(std::uint64_t tab)
{
    valueOrThrow(driver_->closeTab(tab));
}

void CoreDriverAdapter::focusTab(std::uint64_t tab)
{
    valueOrThrow(driver_->focusTab(tab));
}

std::string CoreDriverAdapter::cdp(std::uint64_t tab, const std::string& method, const std::string& paramsJson)
{
    return valueOrThrow(driver_->cdp(tab, method, paramsJson));
}

bool CoreDriverAdapter::requestApproval(const bindings::FfiApprovalRequest& request)
{
    try {
        return driver_->requestApproval(approvalRequest(request));
    } catch (const std::exception& error) {
        log_.error(std::string("asking for an approval failed: ") + error.what());
        // The core gets the same answer as for a refusal, so a request that could not be put to
        // the driver never counts as approved.
        return false;
    }
}

void CoreDriverAdapter::withdrawApproval(const std::string& id)
{
    try {
        driver_->withdrawApproval(id);
    } catch (const std::exception& error) {
        log_.error(std::string("withdrawing an approval failed: ") + error.what());
    }
}

void CoreDriverAdapter::setAgentActivity(std::uint64_t tab, const std::optional<std::string>& session)
{
    // The catch ends before the chat is told, so a driver that throws here costs a log entry but
    // the session's chat still hears of the tab.
    try {
        driver_->setAgentActivity(tab, session);
    } catch (const std::exception& error) {
        log_.error(std::string("marking the agent's tab failed: ") + error.what());
    }
    // Whether or not the window has the tab.
    if (session)
        sinks_->tabActive(tab, *session);
}

}  // namespace tavelin::core_link
