/*
 * Puts a tab manager on scripted page views and records what it reports, so that tests can check
 * the model without an engine. services() joins the fixture's views, history, notification hub,
 * log and clock, and the managers a test makes share them. The fixture is also the first manager's
 * delegate and turns its callbacks into one list of strings that tests compare in order. The free
 * functions run the main loop for a bounded time, list accessible controls or build a download
 * report.
 */
#include "ui/app/tabs/model_test_support.h"

#include <algorithm>

#include <QCoreApplication>

#include "ui/app/tabs/stub_chat.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::tabs::test {

bool RecordingHistory::recordVisit(const bindings::FfiVisit& visit)
{
    // A failing write is logged and not kept, so `visits` holds only those that succeeded.
    if (failWith) {
        log.error("recording a visit failed: " + *failWith);
        return false;
    }
    visits.push_back(visit);
    return true;
}

void RecordingHistory::updateTitle(const std::string& url, const std::string& title)
{
    if (failWith) {
        log.error("updating a title failed: " + *failWith);
        return;
    }
    titles.emplace_back(url, title);
}

ModelTest::ModelTest()
{
    timings.devToolsTimeout = std::chrono::milliseconds(50);
    timings.cdpTimeout = std::chrono::milliseconds(200);
    timings.approvalTimeout = std::chrono::milliseconds(200);
    timings.approveDelay = std::chrono::milliseconds(50);
    timings.themeColorAfterURL = std::chrono::milliseconds(1);
    timings.captureFirstWait = std::chrono::milliseconds(1);
    timings.captureLoadingCheck = std::chrono::milliseconds(1);
    // The observer holds `this` and is not removed, so a hub kept beyond the fixture must not be
    // posted to.
    notifications->observe(historyDidChange, [this] { ++historyNotifications; });
}

ModelTest::~ModelTest()
{
    // The fixture is the delegate, so it is detached before the manager goes: no teardown callback
    // reaches it, nor any later one should something else still share the manager. A test that
    // never used the manager has none to detach.
    if (manager_)
        manager_->setDelegate(nullptr);
    manager_.reset();
    // Runs work the teardown queued while the views, history and log it may use still exist.
    settle();
}

TabManager::Services ModelTest::services()
{
    TabManager::Services services;
    services.makePageView = views.factory();
    services.history = history;
    services.notifications = notifications;
    services.logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{log});
    // The history is made before there is a logger, so it gets its log here; until then its
    // failures have nowhere to go.
    history->log = base::Log(services.logger, "profile");
    services.timings = timings;
    // Reads the fixture's `now` at each call, so a test that moves it moves time for managers
    // already made.
    services.now = [this] { return now; };
    return services;
}

TabManager& ModelTest::manager()
{
    if (!manager_) {
        manager_ = makeManager();
        manager_->setDelegate(this);
    }
    return *manager_;
}

std::shared_ptr<TabManager> ModelTest::makeManager()
{
    // No delegate is set here, so a second manager's callbacks do not land in `events` unless the
    // test sets one.
    auto made = TabManager::create(services());
    made->makeAgentChat = stubChats();
    return made;
}

Tab& ModelTest::openPage(const std::string& url, bool focus, const std::optional<std::string>& owner)
{
    const std::optional<QString> session = owner ? std::optional<QString>(QString::fromStdString(*owner))
                                                 : std::nullopt;
    Tab& tab = manager().open(QString::fromStdString(url), focus, nullptr, session, FirstVisit::record, false);
    // Plays the view's part in reporting that its page is made. Without this call the tab stays in
    // the state of a page still being made.
    view(tab).delegate()->pagePrepareBeforeFirstNavigation([] {});
    return tab;
}

ScriptedPageView& ModelTest::view(const Tab& tab) const
{
    // Tab and view are matched by the address of the widget the tab shows. A miss aborts after the
    // failure is noted, as there is no view to return a reference to.
    for (ScriptedPageView* made : views.made)
        if (&made->widget() == tab.contentView())
            return *made;
    ADD_FAILURE() << "no scripted view for tab " << tab.id();
    std::abort();
}

std::vector<std::string> ModelTest::strip() const
{
    std::vector<std::string> urls;
    // Uses `manager_` directly, as a const method cannot make one: call manager() or openPage()
    // first.
    for (const auto& tab : manager_->tabs())
        urls.push_back(tab->chat() ? "chat" : tab->url.toStdString());
    return urls;
}

bool runUntil(const std::function<bool()>& done)
{
    return engine::test::waitUntil(done, std::chrono::seconds(30));
}

void settle()
{
    // Several rounds, so that work queued by one round is run by the next; with at most about 5 ms
    // each, this stays short even if events keep coming.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

std::vector<AccessibleControl> accessibleControls(QAccessibleInterface& root)
{
    static const QAccessible::Role controls[] = {QAccessible::PushButton,     QAccessible::ButtonMenu,
                                                 QAccessible::ButtonDropDown, QAccessible::MenuItem,
                                                 QAccessible::CheckBox,       QAccessible::RadioButton};
    std::vector<AccessibleControl> found;
    std::vector<QAccessibleInterface*> pending{&root};
    while (!pending.empty()) {
        QAccessibleInterface* face = pending.back();
        pending.pop_back();
        if (std::ranges::count(controls, face->role()) > 0)
            found.push_back({face->role(), face->text(QAccessible::Name)});
        // Children go on a stack and come off last first, so the result is not in reading order;
        // tests should search it rather than index it. Null children are skipped.
        for (int i = 0; i < face->childCount(); ++i)
            if (QAccessibleInterface* child = face->child(i))
                pending.push_back(child);
    }
    return found;
}

void idle(std::chrono::milliseconds time)
{
    // The condition never holds, so the wait always lasts its full time.
    engine::test::waitUntil([] { return false; }, time);
}

engine::VXDownload runningDownload(std::uint32_t id, std::int64_t received, std::int64_t total, const QString& url)
{
    engine::VXDownload download;
    download.inProgress = true;
    download.identifier = id;
    download.url = url;
    download.receivedBytes = received;
    download.totalBytes = total;
    return download;
}

void ModelTest::tabManagerDidActivate(TabManager&, Tab* tab)
{
    events.push_back(tab ? "activate " + (tab->chat() ? std::string("chat") : tab->url.toStdString())
                         : std::string("activate none"));
}

void ModelTest::tabManagerDidChangeTabs(TabManager&)
{
    events.push_back("tabs");
}

void ModelTest::tabManagerDidUpdate(TabManager&, Tab& tab)
{
    events.push_back("update " + tab.url.toStdString());
}

}  // namespace tavelin::tabs::test
