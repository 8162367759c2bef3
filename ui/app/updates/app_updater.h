#pragma once
// The application updater: owns the update framework's controller, answers
// its questions so that scheduled updates are announced by the sidebar's
// notice instead of the framework's alert, keeps what the notice, the menu
// item and the Updates pane show, and posts a system notification once per
// version when an update is found or ready while the application is in the
// background. The application makes one and hands it to every window.
//
// Threads: main thread only, asserted.

#include <functional>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include "core/base/log.h"
#include "ui/app/updates/update_framework.h"

class QAction;
class QSettings;

namespace tavelin::updates {

class DesktopNotifications;

class AppUpdater final : public QObject, public UpdateFrameworkDelegate {
    Q_OBJECT
public:
    // The last version a system notification announced.
    static constexpr char notifiedVersionKey[] = "tavelin.updateNotifiedVersion";
    // The system notification's request identifier.
    static constexpr char notificationIdentifier[] = "tavelin.update";

    class Notice {
    public:
        enum class Kind { available, readyToRestart, none };

        // Found and not yet downloaded.
        static Notice available(QString version) { return {Kind::available, std::move(version)}; }
        // Downloaded; installs at quit.
        static Notice readyToRestart(QString version) { return {Kind::readyToRestart, std::move(version)}; }
        static Notice none() { return {Kind::none, {}}; }

        [[nodiscard]] Kind kind() const { return kind_; }
        // Empty for none.
        [[nodiscard]] const QString& version() const { return version_; }
        friend bool operator==(const Notice&, const Notice&) = default;

    private:
        Notice(Kind kind, QString version) : kind_(kind), version_(std::move(version)) {}
        Kind kind_;
        QString version_;
    };

    struct Services {
        // Null: the build has no framework, so there is no controller and
        // nothing runs.
        std::unique_ptr<UpdateFramework> framework{};
        // The build's entries; `updateKeyEntry` blank (a string of spaces
        // or nothing) never starts the updater, a missing one does.
        QVariantMap entries{};
        // Null: no system notifications (as if refused). Borrowed.
        DesktopNotifications* notifications = nullptr;
        // Where the announced version is kept. Borrowed; outlives this.
        // Null: nothing is announced.
        QSettings* defaults = nullptr;
        std::shared_ptr<base::Logger> logger{};
        // Whether the application is active; empty: the application state.
        std::function<bool()> isActive{};
        // Brings the application to the front after a click on the system
        // notification; empty: nothing.
        std::function<void()> activate{};
    };

    // Makes the controller with this as both delegates and starts the
    // updater unless the key entry is blank.
    explicit AppUpdater(Services services, QObject* parent = nullptr);
    ~AppUpdater() override;

    [[nodiscard]] const Notice& notice() const { return notice_; }
    // When the framework last looked for updates; none before the first.
    [[nodiscard]] const std::optional<QDateTime>& lastCheck() const { return lastCheck_; }
    // The updater was started.
    [[nodiscard]] bool isRunning() const { return isRunning_; }
    // The framework's controller; null without a framework.
    [[nodiscard]] UpdateFramework* controller() const { return controller_.get(); }
    // Whether the framework gave a handler that installs right away.
    [[nodiscard]] bool canInstallNow() const { return static_cast<bool>(installNow_); }

    // The framework's own settings; false (and unchanged) without a
    // controller. Writes emit settingsChanged.
    [[nodiscard]] bool checksAutomatically() const;
    void setChecksAutomatically(bool on);
    [[nodiscard]] bool downloadsAutomatically() const;
    void setDownloadsAutomatically(bool on);

    // The notice's action: a ready update with an install handler installs
    // and restarts now; otherwise the framework's own check and window.
    void showNotice();
    // The user-initiated check ("Check for Updates…", "Check Now"); nothing
    // without a controller.
    void checkForUpdates();
    // Takes the framework's last check date again (the Updates pane, when
    // shown).
    void refreshLastCheck();

    // UpdaterDelegate.
    bool updateWillInstallOnQuit(const UpdateItem& item, std::function<void()> installNow) override;
    void updateCycleFinished(const std::optional<QString>& error) override;
    void updaterAborted(const QString& error) override;
    // UserDriverDelegate.
    [[nodiscard]] bool supportsGentleReminders() const override { return true; }
    bool shouldShowScheduledUpdate(const UpdateItem& item) override;
    void willShowUpdate(bool showsItself, const UpdateItem& item, const UserUpdateState& state) override;
    void userGaveAttention(const UpdateItem& item) override;
    void willEndUpdateHandling() override;

signals:
    void noticeChanged();
    void lastCheckChanged();
    // checksAutomatically or downloadsAutomatically was written.
    void settingsChanged();

private:
    void show(const Notice& notice, const QString& version);
    void clearAvailable();
    void setLastCheck(std::optional<QDateTime> date);
    void notificationClicked(const QString& identifier);

    Notice notice_ = Notice::none();
    std::optional<QDateTime> lastCheck_;
    bool isRunning_ = false;
    std::unique_ptr<UpdateFramework> controller_;
    std::function<void()> installNow_;
    QPointer<DesktopNotifications> notifications_;
    QSettings* defaults_;
    base::Log log_;
    std::function<bool()> isActive_;
    std::function<void()> activate_;
};

// Makes `item` the menu's "Check for Updates…": enabled while the updater
// runs, it starts the user-initiated check.
void bindCheckForUpdates(QAction& item, AppUpdater& updater);

}  // namespace tavelin::updates
