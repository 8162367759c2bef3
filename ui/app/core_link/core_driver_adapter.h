#pragma once
// CoreDriverAdapter: the core's browser driver (FfiBrowserDriver) over any
// BrowserDriving, normally the primary window's tab manager. It converts the
// core's records to the user interface's field by field, approval kinds by
// name, maps the driver's errors to the core's, and tells the agent chat of
// a session which tab its agent works in.
//
// Threads: every method runs on the core thread that called it and blocks it
// while the driver hops to the main thread. The adapter keeps no mutable
// state, so concurrent calls need no lock here. DevTools parameters pass
// through untouched and are never logged or kept.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "ui/app/core_link/agent_sinks.h"
#include "ui/app/tabs/browser_driving.h"
#include "ui/bindings/bindings.h"

namespace tavelin::core_link {

class CoreDriverAdapter final : public bindings::FfiBrowserDriver {
public:
    // `driver` is held for as long as the core holds the adapter; `log`
    // takes the failures of the operations that must not throw.
    CoreDriverAdapter(std::shared_ptr<tabs::BrowserDriving> driver, std::shared_ptr<AgentSinks> sinks, base::Log log);

    // Never throws: a driver that fails gives no tabs.
    std::vector<bindings::FfiTabInfo> listTabs() override;
    // Throws FfiDriverError. A tab opened for an owner is reported to the
    // owner's chat.
    std::uint64_t openTab(const std::string& url, const bindings::FfiOpenTabOptions& options) override;
    void closeTab(std::uint64_t tab) override;
    void focusTab(std::uint64_t tab) override;
    // The result text unchanged; a DevTools error's text reaches the core
    // unchanged in Cdp.
    std::string cdp(std::uint64_t tab, const std::string& method, const std::string& paramsJson) override;
    // Never throws: false when the driver cannot ask.
    bool requestApproval(const bindings::FfiApprovalRequest& request) override;
    // Never throws.
    void withdrawApproval(const std::string& id) override;
    // Never throws. With a session, tells the session's chat afterwards,
    // whether or not the tab exists.
    void setAgentActivity(std::uint64_t tab, const std::optional<std::string>& session) override;

private:
    const std::shared_ptr<tabs::BrowserDriving> driver_;
    const std::shared_ptr<AgentSinks> sinks_;
    const base::Log log_;
};

}  // namespace tavelin::core_link
