#pragma once
// tavelin-apphost's pieces between the core and the window: a BrowserDriving
// that shows every approval request before the tab manager asks the user,
// and a presser of the real approval sheet's buttons.

#include <functional>
#include <memory>

#include <QObject>

#include "ui/app/tabs/browser_driving.h"

namespace tavelin::test {

// Passes every call to `inner`; an approval request is first handed to
// `show`. Threads: any, as BrowserDriving; `show` must take that.
class ShowingApprovals final : public tabs::BrowserDriving {
public:
    ShowingApprovals(std::shared_ptr<tabs::BrowserDriving> inner,
                     std::function<void(const tabs::ApprovalRequest&)> show);

    std::vector<tabs::TabInfo> listTabs() override;
    tabs::DriverResult<tabs::TabID> openTab(const std::string& url, const tabs::OpenTabOptions& options) override;
    tabs::DriverResult<void> closeTab(tabs::TabID tab) override;
    tabs::DriverResult<void> focusTab(tabs::TabID tab) override;
    tabs::DriverResult<std::string> cdp(tabs::TabID tab, const std::string& method,
                                        const std::string& paramsJSON) override;
    bool requestApproval(const tabs::ApprovalRequest& request) override;
    void withdrawApproval(const std::string& id) override;
    void setAgentActivity(tabs::TabID tab, const std::optional<std::string>& session) override;

private:
    const std::shared_ptr<tabs::BrowserDriving> inner_;
    const std::function<void(const tabs::ApprovalRequest&)> show_;
};

// Answers every approval sheet the application shows, as a user would: with
// `approve`, "Approve" once it is enabled; otherwise "Deny". It watches the
// application's events, so it finds a sheet as it appears and its Approve
// button as it turns enabled. A site's permission sheet gets "Allow" or
// "Don't Allow", after `permission` has been given its message.
// Threads: main thread only.
class SheetAnswerer final : public QObject {
public:
    explicit SheetAnswerer(bool approve, std::function<void(const QString& message)> permission = {});
    ~SheetAnswerer() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void answer(QWidget* sheet);

    const bool approve_;
    std::function<void(const QString&)> permission_;
};

// Tells of every dialog the application shows, as it shows and as it ends:
// `shown` gets the dialog's message (its label named "message"), `ended` the
// message and the result code. Threads: main thread only.
class SheetWatcher final : public QObject {
public:
    SheetWatcher(std::function<void(const QString& message)> shown,
                 std::function<void(const QString& message, int result)> ended);
    ~SheetWatcher() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void(const QString&)> shown_;
    std::function<void(const QString&, int)> ended_;
};

}  // namespace tavelin::test
