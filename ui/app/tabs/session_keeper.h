#pragma once
// Keeps the browsing session in the profile store: every window's pins, the
// user's own page tabs and the selected tab, saved one delay after the tabs
// last changed (and never twice alike in a row), and rebuilt at launch.
// One keeper serves the whole application.
//
// Threads: main thread only (asserted).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "bindings_generated.h"

namespace tavelin::tabs {

class Profile;
class TabManager;

class SessionKeeper {
public:
    // The managers of every open browser window, the primary's first.
    using Windows = std::function<std::vector<TabManager*>()>;
    // Opens and shows a secondary window; null when none could be made.
    using OpenWindow = std::function<TabManager*()>;

    // The wait before a save: start() begins it anew, stop() drops it, and
    // `due` (given to the factory) runs when it ends, on the main thread.
    class SaveTimer {
    public:
        virtual ~SaveTimer() = default;
        virtual void start() = 0;
        virtual void stop() = 0;
    };
    using SaveTimerFactory =
        std::function<std::unique_ptr<SaveTimer>(std::chrono::milliseconds delay, std::function<void()> due)>;

    static constexpr std::chrono::milliseconds saveDelay{1000};

    // Without `makeTimer`, the wait is a precise single-shot QTimer.
    SessionKeeper(std::shared_ptr<Profile> profile, Windows windows, OpenWindow openWindow,
                  std::chrono::milliseconds delay = saveDelay, const SaveTimerFactory& makeTimer = {});

    // Rebuilds the newest stored session into the windows (only its pins
    // when the startup setting is off) and remembers it as saved. True when
    // the setting is on and some window had tabs to restore.
    bool restore();
    // Saves one delay from now, replacing a save already waiting.
    void tabsChanged();
    // Saves now, once, and never again.
    void finish();

    // One window's entry: its pins with an address, then its page tabs that
    // are the user's, have an address and show no pin; the selection when
    // the active tab is one of them.
    [[nodiscard]] static bindings::FfiSessionWindow entry(const TabManager& manager);
    // Every window's entry; windows after the first that have none are left out.
    [[nodiscard]] bindings::FfiSession session() const;

private:
    void save();

    const std::shared_ptr<Profile> profile_;
    const Windows windows_;
    const OpenWindow openWindow_;
    std::unique_ptr<SaveTimer> pendingSave_;
    std::optional<bindings::FfiSession> lastSaved_;
    bool finished_ = false;
};

}  // namespace tavelin::tabs
