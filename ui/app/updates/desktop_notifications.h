#pragma once
// System notifications through the desktop's notification server
// (org.freedesktop.Notifications on the session bus), kept by a request
// identifier of ours: posting under an identifier already shown replaces
// that notification, and a click on one reports its identifier. The server
// broadcasts every application's clicks, so only ids it gave us count.
//
// Threads: main thread only, asserted. Answers arrive on later turns of the
// main loop.

#include <functional>
#include <map>
#include <optional>

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

class QDBusPendingCall;

namespace tavelin::updates {

class DesktopNotifications final : public QObject {
    Q_OBJECT
public:
    static constexpr char service[] = "org.freedesktop.Notifications";
    static constexpr char path[] = "/org/freedesktop/Notifications";
    static constexpr char interface[] = "org.freedesktop.Notifications";
    // The action a click on the notification's body invokes.
    static constexpr char defaultAction[] = "default";

    struct Content {
        QString title;
        QString body;
    };
    // A server's error, as its message says it; none on success.
    using Failure = std::optional<QString>;

    // Talks to the server on `bus`; a bus that is not connected has none.
    explicit DesktopNotifications(QDBusConnection bus, QObject* parent = nullptr);

    // Whether notifications may be shown: granted when a notification server
    // answers. No server (nor bus) is a refusal, not a failure; any other
    // error of the call is a refusal with the failure's text.
    void requestAuthorization(std::function<void(bool granted, Failure failure)> done);
    // Shows `content` at once with a default action, replacing the one shown
    // under `identifier`; `done` gets the server's refusal, if any.
    void add(const QString& identifier, const Content& content, std::function<void(Failure failure)> done);
    // Withdraws what is shown under `identifier`; nothing when none is.
    void removeDelivered(const QString& identifier);

    // Calls still waiting for the server's answer.
    [[nodiscard]] int pendingCalls() const { return pending_; }

    // The user clicked a notification of ours (its default action).
    std::function<void(const QString& identifier)> onClick;

private slots:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

private:
    void watch(const QDBusPendingCall& call, std::function<void(const QDBusPendingCall&)> answered);

    QDBusConnection bus_;
    // The server's id of what is shown under each identifier of ours.
    std::map<QString, uint> shown_;
    // Raised by every add and removal under an identifier: a post answered
    // after a later one (or a removal) is stale and withdrawn at once.
    std::map<QString, quint64> generation_;
    int pending_ = 0;
};

}  // namespace tavelin::updates
