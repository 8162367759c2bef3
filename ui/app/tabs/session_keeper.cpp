/*
 * Turns the open windows' tabs into one session value, and a stored session back into tabs. A tab
 * change restarts one timer; when it ends, save() reads the live managers through session() and
 * entry() and writes only if the result differs from lastSaved_. restore() sets lastSaved_ to what
 * the store holds, so the first save afterwards is compared with that. finish() writes at once,
 * then finished_ turns later saves away.
 */
#include "ui/app/tabs/session_keeper.h"

#include <algorithm>

#include <QTimer>

#include "ui/app/common/main_thread.h"
#include "ui/app/tabs/profile.h"
#include "ui/app/tabs/tab.h"
#include "ui/app/tabs/tab_manager.h"

namespace tavelin::tabs {

namespace {

class QtSaveTimer final : public SessionKeeper::SaveTimer {
public:
    QtSaveTimer(std::chrono::milliseconds delay, std::function<void()> due)
    {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(delay);
        QObject::connect(&timer_, &QTimer::timeout, std::move(due));
    }
    // QTimer::start() on a running timer begins the interval again, which lets a burst of changes
    // end in one save.
    void start() override { timer_.start(); }
    void stop() override { timer_.stop(); }

private:
    QTimer timer_;
};

}  // namespace

SessionKeeper::SessionKeeper(std::shared_ptr<Profile> profile, Windows windows, OpenWindow openWindow,
                             std::chrono::milliseconds delay, const SaveTimerFactory& makeTimer)
    : profile_(std::move(profile)), windows_(std::move(windows)), openWindow_(std::move(openWindow))
{
    common::checkMainThread("SessionKeeper");
    // The callback holds a bare `this`. The keeper owns the timer, so a timer made by a factory
    // must not call it once destroyed.
    auto due = [this] { save(); };
    pendingSave_ = makeTimer ? makeTimer(delay, due) : std::make_unique<QtSaveTimer>(delay, due);
}

bindings::FfiSessionWindow SessionKeeper::entry(const TabManager& manager)
{
    bindings::FfiSessionWindow window;
    const Tab* active = manager.activeTab();
    for (const auto& pin : manager.pins()) {
        if (pin->url.isEmpty())
            continue;
        // The index is taken before the push, so skipped pins don't count: with pins [no address,
        // P] and P active, `selected` is 0. The null test keeps a pin without a tab from matching
        // when no tab is active.
        if (active && pin->tab.get() == active && !window.selected)
            window.selected = static_cast<std::uint32_t>(window.tabs.size());
        window.tabs.push_back({pin->url.toStdString(), pin->title.toStdString(), true, std::nullopt});
    }
    for (const auto& tab : manager.tabs()) {
        const bool showsPin =
            std::any_of(manager.pins().begin(), manager.pins().end(), [&](const auto& pin) { return pin->tab == tab; });
        // A pin's tab is in tabs() as well and would be listed twice. This also drops the tab of a
        // pin skipped above for having no address.
        if (tab->chat() || tab->owner || tab->url.isEmpty() || showsPin)
            continue;
        if (tab.get() == active && !window.selected)
            window.selected = static_cast<std::uint32_t>(window.tabs.size());
        window.tabs.push_back({tab->url.toStdString(), tab->title.toStdString(), false, std::nullopt});
    }
    return window;
}

bindings::FfiSession SessionKeeper::session() const
{
    bindings::FfiSession session;
    for (TabManager* manager : windows_()) {
        bindings::FfiSessionWindow window = entry(*manager);
        if (session.windows.empty() || !window.tabs.empty())
            session.windows.push_back(std::move(window));
    }
    return session;
}

void SessionKeeper::tabsChanged()
{
    common::checkMainThread("SessionKeeper");
    if (!finished_)
        pendingSave_->start();
}

void SessionKeeper::finish()
{
    common::checkMainThread("SessionKeeper");
    if (finished_)
        return;
    // The order matters: save() does nothing once finished_ is set. The flag is set even if the
    // write fails, so there is no second try.
    pendingSave_->stop();
    save();
    finished_ = true;
}

void SessionKeeper::save()
{
    if (finished_)
        return;
    bindings::FfiSession current = session();
    if (lastSaved_ == current)
        return;
    // A failed write leaves lastSaved_ alone, so the next change tries again even with the same
    // tabs.
    if (profile_->run("saving the session", [&](bindings::TavelinStore& store) { return store.saveSession(current); }))
        lastSaved_ = std::move(current);
}

bool SessionKeeper::restore()
{
    common::checkMainThread("SessionKeeper");
    const auto latest =
        profile_->run("reading the last session", [](bindings::TavelinStore& store) { return store.latestSession(); });
    // The outer optional is empty when the read failed, the inner one when nothing is stored.
    // lastSaved_ then stays unset and equals no session, so the first save writes even an empty
    // one.
    if (!latest || !*latest)
        return false;
    const bool restoring =
        profile_
            ->run("reading the startup setting", [](bindings::TavelinStore& store) { return store.restoreSession(); })
            .value_or(false);

    std::vector<bindings::FfiSessionWindow> kept;
    // A copy, because the stored session is needed unfiltered for lastSaved_ below.
    for (bindings::FfiSessionWindow window : (*latest)->session.windows) {
        if (!restoring) {
            std::erase_if(window.tabs, [](const bindings::FfiSessionTab& tab) { return !tab.pinned; });
            // The index counted the unfiltered tabs: 2 in [pin, a, b] would point past the end of
            // [pin].
            window.selected.reset();
        }
        if (!window.tabs.empty())
            kept.push_back(std::move(window));
    }

    const std::vector<TabManager*> existing = windows_();
    for (std::size_t w = 0; w < kept.size(); ++w) {
        // Empty windows are gone from `kept`, so a stored [empty, B] puts B's tabs into the first
        // existing window and opens no other.
        TabManager* manager = w == 0 ? (existing.empty() ? nullptr : existing.front()) : openWindow_();
        if (!manager)
            break;
        const std::uint32_t selected = kept[w].selected.value_or(0);
        for (std::uint32_t i = 0; i < kept[w].tabs.size(); ++i) {
            const bindings::FfiSessionTab& saved = kept[w].tabs[i];
            Tab& tab = manager->open(QString::fromStdString(saved.url), i == selected, nullptr, std::nullopt,
                                     FirstVisit::skip, false);
            if (saved.pinned)
                manager->pin(tab, std::nullopt);
        }
    }
    lastSaved_ = (*latest)->session;
    return restoring && !kept.empty();
}

}  // namespace tavelin::tabs
