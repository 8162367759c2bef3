#pragma once
// For tests: a BrowserDriving that answers from a script and writes down
// every call it gets. One test thread at a time.

#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ui/app/tabs/browser_driving.h"

namespace tavelin::core_link::test {

class ScriptedDriving : public tabs::BrowserDriving {
public:
    std::vector<tabs::TabInfo> tabs;
    bool throwFromListTabs = false;
    tabs::DriverResult<tabs::TabID> openAnswer = 1;
    tabs::DriverResult<void> closeAnswer;
    tabs::DriverResult<void> focusAnswer;
    tabs::DriverResult<std::string> cdpAnswer = std::string("{}");
    bool approvalAnswer = false;

    std::vector<std::pair<std::string, tabs::OpenTabOptions>> opened;
    std::vector<tabs::TabID> closed;
    std::vector<tabs::TabID> focused;
    std::vector<std::tuple<tabs::TabID, std::string, std::string>> commands;
    std::vector<tabs::ApprovalRequest> approvals;
    std::vector<std::string> withdrawn;
    std::vector<std::pair<tabs::TabID, std::optional<std::string>>> activity;

    std::vector<tabs::TabInfo> listTabs() override
    {
        if (throwFromListTabs)
            throw std::runtime_error("the window is gone");
        return tabs;
    }
    tabs::DriverResult<tabs::TabID> openTab(const std::string& url, const tabs::OpenTabOptions& options) override
    {
        opened.emplace_back(url, options);
        return openAnswer;
    }
    tabs::DriverResult<void> closeTab(tabs::TabID tab) override
    {
        closed.push_back(tab);
        return closeAnswer;
    }
    tabs::DriverResult<void> focusTab(tabs::TabID tab) override
    {
        focused.push_back(tab);
        return focusAnswer;
    }
    tabs::DriverResult<std::string> cdp(tabs::TabID tab, const std::string& method,
                                        const std::string& paramsJSON) override
    {
        commands.emplace_back(tab, method, paramsJSON);
        return cdpAnswer;
    }
    bool requestApproval(const tabs::ApprovalRequest& request) override
    {
        approvals.push_back(request);
        return approvalAnswer;
    }
    void setAgentActivity(tabs::TabID tab, const std::optional<std::string>& session) override
    {
        activity.emplace_back(tab, session);
    }
    void withdrawApproval(const std::string& id) override { withdrawn.push_back(id); }
};

}  // namespace tavelin::core_link::test
