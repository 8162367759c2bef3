/*
 * Turns the update framework's callbacks into a notice and, in the background, a system
 * notification. Updates arrive through willShowUpdate or updateWillInstallOnQuit and meet in show,
 * which changes the notice first and then decides whether to notify. User actions run the other
 * way: a notification click activates the application and goes through showNotice, which runs the
 * stored install handler or asks the framework to check.
 */
#include "ui/app/updates/app_updater.h"

#include <QAction>
#include <QGuiApplication>
#include <QSettings>
#include <QTimer>

#include "ui/app/common/main_thread.h"
#include "ui/app/updates/desktop_notifications.h"

namespace tavelin::updates {

namespace {

// A build that carries the key entry as a blank string has no key; any
// other entry (or none) lets the updater start and the framework judge it.
bool hasBlankKey(const QVariantMap& entries)
{
    const auto key = entries.constFind(QString::fromLatin1(updateKeyEntry));
    // An entry of two spaces trims to empty and counts as blank; a missing entry or one that is
    // not a string does not.
    return key != entries.constEnd() && key->typeId() == QMetaType::QString && key->toString().trimmed().isEmpty();
}

}  // namespace

AppUpdater::AppUpdater(Services services, QObject* parent)
    : QObject(parent),
      controller_(std::move(services.framework)),
      notifications_(services.notifications),
      defaults_(services.defaults),
      log_(std::move(services.logger), "updates"),
      isActive_(std::move(services.isActive)),
      activate_(std::move(services.activate))
{
    common::checkMainThread("AppUpdater");
    // Must be settled before the controller is made: show calls isActive_ without testing it, and
    // calling an empty std::function throws.
    if (!isActive_)
        isActive_ = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
    if (controller_)
        controller_->makeController(*this, *this);
    if (notifications_) {
        // The notification object is borrowed and may outlive this one, so its click handler holds
        // a guarded pointer that turns null.
        QPointer<AppUpdater> self(this);
        notifications_->onClick = [self](const QString& identifier) {
            if (self)
                self->notificationClicked(identifier);
        };
    }
    // With a blank key the controller exists but is not started, so the settings accessors still
    // reach it while isRunning stays false.
    if (!controller_ || hasBlankKey(services.entries))
        return;
    controller_->startUpdater();
    isRunning_ = true;
    lastCheck_ = controller_->lastUpdateCheckDate();
}

// Left to member destruction, controller_ would go after installNow_, log_ and isActive_, which
// are declared later, and a late callback could reach destroyed members.
AppUpdater::~AppUpdater()
{
    // The framework calls back into this until it is gone.
    controller_.reset();
}

bool AppUpdater::checksAutomatically() const
{
    return controller_ && controller_->automaticallyChecksForUpdates();
}

void AppUpdater::setChecksAutomatically(bool on)
{
    common::checkMainThread("AppUpdater::setChecksAutomatically");
    if (!controller_)
        return;
    controller_->setAutomaticallyChecksForUpdates(on);
    // Emitted on every write that reaches the controller, even one that leaves the value
    // unchanged.
    emit settingsChanged();
}

bool AppUpdater::downloadsAutomatically() const
{
    return controller_ && controller_->automaticallyDownloadsUpdates();
}

void AppUpdater::setDownloadsAutomatically(bool on)
{
    common::checkMainThread("AppUpdater::setDownloadsAutomatically");
    if (!controller_)
        return;
    controller_->setAutomaticallyDownloadsUpdates(on);
    emit settingsChanged();
}

// A ready notice set by willShowUpdate may have no install handler; the click then falls through
// to the framework's check.
void AppUpdater::showNotice()
{
    common::checkMainThread("AppUpdater::showNotice");
    if (notice_.kind() == Notice::Kind::readyToRestart && installNow_) {
        // Copied: installing may end the process or hand the framework back.
        const auto install = installNow_;
        install();
        return;
    }
    checkForUpdates();
}

void AppUpdater::checkForUpdates()
{
    common::checkMainThread("AppUpdater::checkForUpdates");
    if (controller_)
        controller_->checkForUpdates();
}

void AppUpdater::refreshLastCheck()
{
    common::checkMainThread("AppUpdater::refreshLastCheck");
    // Without a controller this clears the date; setLastCheck signals only if that is a change.
    setLastCheck(controller_ ? controller_->lastUpdateCheckDate() : std::nullopt);
}

void AppUpdater::setLastCheck(std::optional<QDateTime> date)
{
    if (date == lastCheck_)
        return;
    lastCheck_ = std::move(date);
    emit lastCheckChanged();
}

bool AppUpdater::updateWillInstallOnQuit(const UpdateItem& item, std::function<void()> installNow)
{
    common::checkMainThread("AppUpdater::updateWillInstallOnQuit");
    // Stored before show, so a noticeChanged listener already sees canInstallNow as true.
    installNow_ = std::move(installNow);
    show(Notice::readyToRestart(item.displayVersionString()), item.displayVersionString());
    return true;
}

// The error is ignored here: the last check date is refreshed however the cycle ended.
void AppUpdater::updateCycleFinished(const std::optional<QString>&)
{
    common::checkMainThread("AppUpdater::updateCycleFinished");
    refreshLastCheck();
}

void AppUpdater::updaterAborted(const QString& error)
{
    common::checkMainThread("AppUpdater::updaterAborted");
    log_.error("update check stopped: " + error.toStdString());
}

bool AppUpdater::shouldShowScheduledUpdate(const UpdateItem&)
{
    return false;
}

void AppUpdater::willShowUpdate(bool showsItself, const UpdateItem& item, const UserUpdateState& state)
{
    common::checkMainThread("AppUpdater::willShowUpdate");
    if (showsItself)
        return;
    const QString& version = item.displayVersionString();
    // Every stage other than notDownloaded is shown as ready to restart.
    show(state.stage() == UserUpdateState::Stage::notDownloaded ? Notice::available(version)
                                                                : Notice::readyToRestart(version),
         version);
}

void AppUpdater::userGaveAttention(const UpdateItem&)
{
    clearAvailable();
}

void AppUpdater::willEndUpdateHandling()
{
    clearAvailable();
}

// Only an available notice is cleared. A ready one stays, because the downloaded update is still
// waiting to be installed, but the delivered notification is withdrawn in both cases.
void AppUpdater::clearAvailable()
{
    common::checkMainThread("AppUpdater::clearAvailable");
    if (notice_.kind() == Notice::Kind::available) {
        notice_ = Notice::none();
        emit noticeChanged();
    }
    if (notifications_)
        notifications_->removeDelivered(QString::fromLatin1(notificationIdentifier));
}

void AppUpdater::show(const Notice& notice, const QString& version)
{
    // Kind and version both count: going from available 2.0 to ready 2.0 signals, while a repeat
    // of the same notice does not.
    if (notice_ != notice) {
        notice_ = notice;
        emit noticeChanged();
    }
    // In front, the sidebar's notice is enough.
    if (isActive_())
        return;
    // Each version is announced once, whether or not notifications are allowed.
    if (!defaults_ || defaults_->value(QString::fromLatin1(notifiedVersionKey)).toString() == version)
        return;
    // Recorded before permission is asked, so a refusal or a failed post also uses up the version.
    // Once 2.0 is stored, a later ready 2.0 posts nothing, while 2.1 does. A version seen only
    // while the application is active is not recorded and can still be announced later.
    defaults_->setValue(QString::fromLatin1(notifiedVersionKey), version);
    const DesktopNotifications::Content content{
        .title = QStringLiteral("tavelin ") + version + QStringLiteral(" is available"),
        .body = notice.kind() == Notice::Kind::readyToRestart ? QStringLiteral("Restart tavelin to update.")
                                                              : QStringLiteral("Click to see what's new and update."),
    };
    // The callbacks below may run after this updater is gone, so they capture a guarded pointer
    // and a copy of the log instead of this.
    QPointer<DesktopNotifications> notifications(notifications_);
    const base::Log log = log_;
    // Deferred to the event loop so the framework's callback can return first; with this as
    // context, the timer is dropped if the updater is destroyed before it fires.
    QTimer::singleShot(0, this, [notifications, content, log] {
        if (!notifications)
            return;
        const auto failed = [log](const QString& error) {
            log.error("update notification failed: " + error.toStdString());
        };
        notifications->requestAuthorization([notifications, content, failed](bool granted, auto failure) {
            if (failure)
                failed(*failure);
            // The pointer is tested again because the notification object may have gone while the
            // permission request was pending. A plain refusal ends here without a log entry.
            if (!granted || !notifications)
                return;
            notifications->add(QString::fromLatin1(notificationIdentifier), content, [failed](auto failure) {
                if (failure)
                    failed(*failure);
            });
        });
    });
}

void AppUpdater::notificationClicked(const QString& identifier)
{
    if (identifier != QLatin1String(notificationIdentifier))
        return;
    // Activation comes first, since showNotice may install and end the process.
    if (activate_)
        activate_();
    showNotice();
}

void bindCheckForUpdates(QAction& item, AppUpdater& updater)
{
    // Read once, which is enough because isRunning_ changes only in the constructor.
    item.setEnabled(updater.isRunning());
    // Naming the updater as context ends the connection when it is destroyed, so the captured
    // reference is not used afterwards.
    QObject::connect(&item, &QAction::triggered, &updater, [&updater] { updater.checkForUpdates(); });
}

}  // namespace tavelin::updates
