#pragma once
// DockProgress: the combined download progress on the application's launcher
// entry, through the desktops' launcher signal (com.canonical.Unity.
// LauncherEntry "Update" for application://tavelin.desktop). Docks and panels
// that listen draw the bar; without a bus, or without a listener, nothing
// shows and nothing fails.
//
// Threads: main thread only, asserted.

#include <optional>

#include <QDBusConnection>

namespace tavelin::downloads {

class DockProgress {
public:
    static constexpr char launcherInterface[] = "com.canonical.Unity.LauncherEntry";
    static constexpr char launcherPath[] = "/com/mirethal/tavelin/LauncherEntry";
    static constexpr char applicationURI[] = "application://tavelin.desktop";

    // Sends on `bus`; a bus that is not connected sends nothing.
    explicit DockProgress(QDBusConnection bus);

    // No fraction: the entry shows no bar (sent once, when one was shown).
    // A fraction: the bar shows it, sent only when its whole percent differs
    // from the one shown, so a running download wakes the dock at most a
    // hundred times.
    void show(std::optional<double> fraction);

    // The whole percent shown; absent while no bar shows.
    [[nodiscard]] std::optional<int> shown() const { return shown_; }

private:
    void send(double progress, bool visible);

    QDBusConnection bus_;
    std::optional<int> shown_;
};

}  // namespace tavelin::downloads
