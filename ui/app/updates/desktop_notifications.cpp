/*
 * Sends asynchronous calls to the desktop's notification server and keeps track of which server id
 * is shown under which identifier. Calls that need an answer go through watch(), which counts them
 * until they are handled; closing a notification is sent without waiting. An answered post stores
 * its id in shown_, which later posts use to replace it, removals to close it and incoming clicks
 * to find their identifier. The generation per identifier settles the race between a post's answer
 * and a later post or removal.
 */
#include "ui/app/updates/desktop_notifications.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "ui/app/common/main_thread.h"

namespace tavelin::updates {

namespace {

QDBusMessage call(const char* method)
{
    return QDBusMessage::createMethodCall(
        QString::fromLatin1(DesktopNotifications::service), QString::fromLatin1(DesktopNotifications::path),
        QString::fromLatin1(DesktopNotifications::interface), QString::fromLatin1(method));
}

// No server to talk to, as opposed to a server that failed.
bool isAbsent(const QDBusError& error)
{
    switch (error.type()) {
    case QDBusError::ServiceUnknown:
    case QDBusError::Disconnected:
        return true;
    default:
        return error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
    }
}

}  // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus))
{
    common::checkMainThread("DesktopNotifications");
    // Without a connection there are no signals to subscribe to. Later calls fail as disconnected,
    // which isAbsent() counts as having no server.
    if (!bus_.isConnected())
        return;
    const QString name = QString::fromLatin1(service);
    const QString objectPath = QString::fromLatin1(path);
    const QString interfaceName = QString::fromLatin1(interface);
    bus_.connect(name, objectPath, interfaceName, QStringLiteral("ActionInvoked"), this,
                 SLOT(actionInvoked(uint, QString)));
    bus_.connect(name, objectPath, interfaceName, QStringLiteral("NotificationClosed"), this,
                 SLOT(notificationClosed(uint, uint)));
}

void DesktopNotifications::watch(const QDBusPendingCall& pending, std::function<void(const QDBusPendingCall&)> answered)
{
    // The watcher is a child of this object and the connection has it as context, so no answer is
    // delivered once the object is gone.
    auto* watcher = new QDBusPendingCallWatcher(pending, this);
    ++pending_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, answered = std::move(answered)] {
        watcher->deleteLater();
        // Counted down after the answer, so a call it makes keeps the count up.
        answered(*watcher);
        --pending_;
    });
}

void DesktopNotifications::requestAuthorization(std::function<void(bool granted, Failure failure)> done)
{
    common::checkMainThread("DesktopNotifications::requestAuthorization");
    watch(bus_.asyncCall(call("GetCapabilities")), [done = std::move(done)](const QDBusPendingCall& answer) {
        if (!answer.isError())
            done(true, std::nullopt);
        else if (isAbsent(answer.error()))
            done(false, std::nullopt);
        else
            done(false, answer.error().message());
    });
}

void DesktopNotifications::add(const QString& identifier, const Content& content,
                               std::function<void(Failure failure)> done)
{
    common::checkMainThread("DesktopNotifications::add");
    // The answer compares this number with the current one. If "a" is posted as 1 and removed
    // before the answer, the current number is 2 and the post is stale.
    const quint64 generation = ++generation_[identifier];
    const auto replaced = shown_.find(identifier);
    QDBusMessage notify = call("Notify");
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("tavelin")}};
    // A replaced id of 0 asks for a new notification, and the final -1 leaves the display time to
    // the server.
    notify << QStringLiteral("tavelin") << (replaced == shown_.end() ? 0U : replaced->second)
           << QStringLiteral("tavelin") << content.title << content.body
           << QStringList{QString::fromLatin1(defaultAction), QStringLiteral("Show")} << hints << -1;
    watch(bus_.asyncCall(notify),
          [this, identifier, generation, done = std::move(done)](const QDBusPendingCall& answer) {
              const QDBusPendingReply<uint> reply(answer);
              if (reply.isError()) {
                  done(reply.error().message());
                  return;
              }
              if (generation_[identifier] != generation) {
                  QDBusMessage close = call("CloseNotification");
                  close << reply.value();
                  bus_.send(close);
              } else {
                  shown_[identifier] = reply.value();
              }
              done(std::nullopt);
          });
}

void DesktopNotifications::removeDelivered(const QString& identifier)
{
    common::checkMainThread("DesktopNotifications::removeDelivered");
    // Raised even when nothing is shown, because a post may still be waiting for its answer.
    ++generation_[identifier];
    const auto found = shown_.find(identifier);
    if (found == shown_.end())
        return;
    QDBusMessage close = call("CloseNotification");
    close << found->second;
    shown_.erase(found);
    bus_.send(close);
}

void DesktopNotifications::actionInvoked(uint id, const QString& action)
{
    if (action != QLatin1String(defaultAction))
        return;
    for (const auto& [identifier, shownID] : shown_) {
        if (shownID == id) {
            // Copied: the handler may post or remove under it.
            const QString clicked = identifier;
            if (onClick)
                onClick(clicked);
            // Leaves the loop at once: the handler may have changed shown_, so the iteration must
            // not go on.
            return;
        }
    }
}

void DesktopNotifications::notificationClosed(uint id, uint)
{
    // Forgetting the id makes the next post under that identifier a new one and its removal send
    // nothing.
    std::erase_if(shown_, [id](const auto& entry) { return entry.second == id; });
}

}  // namespace tavelin::updates
