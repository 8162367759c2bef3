#pragma once
// For the updater's tests: an update framework that does what the test
// says and records what it was asked, and a desktop notification server of
// the test's own, registered on a private session bus.
//
// Threads: main thread only.

#include <optional>
#include <ostream>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include "ui/app/updates/app_updater.h"
#include "ui/app/updates/update_framework.h"

namespace tavelin::updates {

// Failure messages show a notice as "available(2.0)".
void PrintTo(const AppUpdater::Notice& notice, std::ostream* out);

}  // namespace tavelin::updates

namespace tavelin::updates::test {

class ScriptedFramework final : public UpdateFramework {
public:
    void makeController(UpdaterDelegate& updaterDelegate, UserDriverDelegate& userDriverDelegate) override;
    void startUpdater() override { ++starts; }
    [[nodiscard]] std::optional<QDateTime> lastUpdateCheckDate() const override { return lastCheck; }
    [[nodiscard]] bool automaticallyChecksForUpdates() const override { return checks; }
    void setAutomaticallyChecksForUpdates(bool on) override { checks = on; }
    [[nodiscard]] bool automaticallyDownloadsUpdates() const override { return downloads; }
    void setAutomaticallyDownloadsUpdates(bool on) override { downloads = on; }
    void checkForUpdates() override { ++userChecks; }

    // The answers the updater gave as the delegate of each role.
    UpdaterDelegate* updater = nullptr;
    UserDriverDelegate* driver = nullptr;
    int controllersMade = 0;
    int starts = 0;
    int userChecks = 0;
    std::optional<QDateTime> lastCheck;
    bool checks = true;
    bool downloads = false;
};

// One call the fake server took.
struct NotifyCall {
    // The id the server gave.
    uint id = 0;
    uint replacesID = 0;
    QString summary;
    QString body;
    QStringList actions;
};

class FakeNotificationServer final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Registers the server's name and object on `bus`; registered() says
    // whether both took.
    explicit FakeNotificationServer(QDBusConnection bus);
    ~FakeNotificationServer() override;

    [[nodiscard]] bool registered() const { return registered_; }
    // Sends ActionInvoked or NotificationClosed as the server would.
    void invoke(uint id, const QString& action);
    void closed(uint id, uint reason);

    std::vector<NotifyCall> notified;
    std::vector<uint> closedByClient;
    int capabilityQuestions = 0;
    // When set, Notify answers with this D-Bus error message.
    std::optional<QString> failNotify;
    // When set, GetCapabilities answers with this D-Bus error message.
    std::optional<QString> failCapabilities;

public slots:
    QStringList GetCapabilities(const QDBusMessage& message);
    uint Notify(const QString& appName, uint replacesID, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout,
                const QDBusMessage& message);
    void CloseNotification(uint id);

private:
    QDBusConnection bus_;
    bool registered_ = false;
    uint next_ = 1;
};

}  // namespace tavelin::updates::test
