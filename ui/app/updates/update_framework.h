#pragma once
// What the application uses of an application-update framework: the calls
// `AppUpdater` makes on it and the answers it gives back. The feed, the
// signature checks, downloading, installing and the framework's own windows
// are the framework's business and appear nowhere here.
//
// Threads: main thread only. A framework calls its delegates on the main
// thread, never from inside the call that made the controller, and never
// after it is destroyed.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QDateTime>
#include <QString>
#include <QVariantMap>

namespace tavelin::updates {

// The build's entries for the updater (the application's information
// dictionary on other platforms), passed to the framework factory and read
// by `AppUpdater`: the update-signing public key, and the feed's address.
inline constexpr char updateKeyEntry[] = "updateKey";
inline constexpr char updateFeedEntry[] = "updateFeed";

// One update the framework found.
class UpdateItem {
public:
    explicit UpdateItem(QString displayVersion) : displayVersion_(std::move(displayVersion)) {}
    // The version as shown to the user ("2.0").
    [[nodiscard]] const QString& displayVersionString() const { return displayVersion_; }

private:
    QString displayVersion_;
};

// How far the framework has carried an update for the user.
class UserUpdateState {
public:
    // In order: every stage after the first means the update is on disk.
    enum class Stage { notDownloaded, downloaded, installing };

    explicit UserUpdateState(Stage stage) : stage_(stage) {}
    [[nodiscard]] Stage stage() const { return stage_; }

private:
    Stage stage_;
};

// The updater's delegate: answers about the update cycle.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;

    // A downloaded update will be installed when the application quits.
    // `installNow` installs it at once and restarts into it; it stays valid
    // until the application quits. True: the application offers the
    // immediate installation itself, so the framework shows nothing.
    virtual bool updateWillInstallOnQuit(const UpdateItem& item, std::function<void()> installNow) = 0;
    // A check (scheduled or user-initiated) ended; `error` holds the
    // localized description when it ended with one.
    virtual void updateCycleFinished(const std::optional<QString>& error) = 0;
    // The updater gave up on this cycle (a bad feed or signature, a network
    // failure): `error` is the localized description.
    virtual void updaterAborted(const QString& error) = 0;
};

// The user driver's delegate: who shows an update to the user.
class UserDriverDelegate {
public:
    virtual ~UserDriverDelegate() = default;

    // True when the application announces scheduled updates gently itself.
    [[nodiscard]] virtual bool supportsGentleReminders() const = 0;
    // Asked before a scheduled update is shown: false leaves it to the
    // application (the framework then reports it through `willShowUpdate`
    // with `showsItself` false).
    virtual bool shouldShowScheduledUpdate(const UpdateItem& item) = 0;
    // The framework is about to show `item` in its own window
    // (`showsItself`), or leaves showing it to the application.
    virtual void willShowUpdate(bool showsItself, const UpdateItem& item, const UserUpdateState& state) = 0;
    // The user looked at the update in the framework's window.
    virtual void userGaveAttention(const UpdateItem& item) = 0;
    // The framework is about to end its handling of the current update
    // (its window closed, "Later", or the update installed).
    virtual void willEndUpdateHandling() = 0;
};

// `AppUpdater` is both delegates.
class UpdateFrameworkDelegate : public UpdaterDelegate, public UserDriverDelegate {};

// The framework's standard updater controller.
class UpdateFramework {
public:
    virtual ~UpdateFramework() = default;

    // Makes the controller without starting the updater. Called once,
    // before any other call; both delegates are borrowed and outlive the
    // framework.
    virtual void makeController(UpdaterDelegate& updaterDelegate, UserDriverDelegate& userDriverDelegate) = 0;
    // Starts the updater: scheduled checks begin (when automatic checks are
    // on). Called at most once; a framework never started never checks.
    virtual void startUpdater() = 0;
    // When the updater last looked for updates; none before the first check.
    [[nodiscard]] virtual std::optional<QDateTime> lastUpdateCheckDate() const = 0;
    // The framework stores both settings itself.
    [[nodiscard]] virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
    [[nodiscard]] virtual bool automaticallyDownloadsUpdates() const = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool on) = 0;
    // A check the user asked for: the framework shows its own windows (the
    // update found, none found, or the error).
    virtual void checkForUpdates() = 0;
};

// Makes the framework for the build's entries (`updateKeyEntry`,
// `updateFeedEntry`, either may be missing); may return null when the build
// has no framework, and then there is no updater.
using UpdateFrameworkFactory = std::function<std::unique_ptr<UpdateFramework>(const QVariantMap& entries)>;

}  // namespace tavelin::updates
