#pragma once
// For the engine-free tests: a tab manager over scripted page views, with a
// recording window delegate, a history that records and can fail, a captured
// log and a clock the test moves.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAccessible>

#include <gtest/gtest.h>

#include "core/base/log.h"
#include "ui/app/tabs/history.h"
#include "ui/app/tabs/notification_hub.h"
#include "ui/app/tabs/scripted_page_view.h"
#include "ui/app/tabs/tab_manager.h"
#include "ui/engine/download.h"

namespace tavelin::tabs::test {

class RecordingHistory final : public HistoryRecorder {
public:
    bool recordVisit(const bindings::FfiVisit& visit) override;
    void updateTitle(const std::string& url, const std::string& title) override;

    std::vector<bindings::FfiVisit> visits;
    std::vector<std::pair<std::string, std::string>> titles;
    // When set, every write fails with this message, logged as the
    // profile's writes log theirs.
    std::optional<std::string> failWith;
    base::Log log;
};

// Lets the main loop run until `done` or a generous deadline; false at the deadline.
bool runUntil(const std::function<bool()>& done);
// Lets queued main-loop work run.
void settle();

// A control assistive technology reaches: a button, menu item, check box or
// radio button, with the name it reads.
struct AccessibleControl {
    QAccessible::Role role;
    QString name;
};
// Every control in the accessible tree under `root`, hidden ones included.
[[nodiscard]] std::vector<AccessibleControl> accessibleControls(QAccessibleInterface& root);
// Lets the main loop run for a while, for checks that something did not happen.
void idle(std::chrono::milliseconds time);

// An engine report of a running download from `url`; a total of -1 is unknown.
[[nodiscard]] engine::VXDownload runningDownload(
    std::uint32_t id, std::int64_t received = 0, std::int64_t total = -1,
    const QString& url = QStringLiteral("http://127.0.0.1:8080/files/report.pdf"));

class ModelTest : public ::testing::Test, public TabManagerDelegate {
protected:
    // Short limits, so tests that wait for one stay quick; the clock is the test's.
    ModelTest();
    ~ModelTest() override;

    // The manager, made on first use with `timings` as they are then.
    TabManager& manager();
    // A second window's manager, with the same services.
    std::shared_ptr<TabManager> makeManager();

    // Opens a page tab as the window shell would, its page made and ready.
    Tab& openPage(const std::string& url, bool focus = true, const std::optional<std::string>& owner = std::nullopt);
    // The scripted view of a page tab.
    [[nodiscard]] ScriptedPageView& view(const Tab& tab) const;
    // The urls of the strip, in order.
    [[nodiscard]] std::vector<std::string> strip() const;

    void tabManagerDidActivate(TabManager& manager, Tab* tab) override;
    void tabManagerDidChangeTabs(TabManager& manager) override;
    void tabManagerDidUpdate(TabManager& manager, Tab& tab) override;

    TabTimings timings;
    TabManager::Clock::time_point now = TabManager::Clock::time_point() + std::chrono::hours(1);
    ScriptedPageViews views;
    std::shared_ptr<RecordingHistory> history = std::make_shared<RecordingHistory>();
    std::shared_ptr<NotificationHub> notifications = std::make_shared<NotificationHub>();
    int historyNotifications = 0;
    std::shared_ptr<base::CaptureSink> log = std::make_shared<base::CaptureSink>();
    // "activate <url>", "activate none", "tabs", "update <url>", in order.
    std::vector<std::string> events;

private:
    TabManager::Services services();
    std::shared_ptr<TabManager> manager_;
};

}  // namespace tavelin::tabs::test
