/*
 * Stands in for the two outside parties of the updater: the update framework and the desktop's
 * notification server. ScriptedFramework keeps the delegates it is handed, so a test can call them
 * as the framework would. FakeNotificationServer takes real D-Bus calls on the given bus, records
 * them, and answers normally or with the error text a test has set. Its signals go out over the
 * same connection.
 */
#include "ui/app/updates/update_test_support.h"

#include "ui/app/updates/desktop_notifications.h"

namespace tavelin::updates {

void PrintTo(const AppUpdater::Notice& notice, std::ostream* out)
{
    // Indexed by the enumerator's number, so the names must stand in the order in which Kind
    // declares its values, with one for each.
    constexpr const char* names[] = {"available", "readyToRestart", "none"};
    *out << names[static_cast<int>(notice.kind())] << '(' << notice.version().toStdString() << ')';
}

}  // namespace tavelin::updates

namespace tavelin::updates::test {

void ScriptedFramework::makeController(UpdaterDelegate& updaterDelegate, UserDriverDelegate& userDriverDelegate)
{
    ++controllersMade;
    // Both delegates are borrowed; they must outlive the test's use of these pointers.
    updater = &updaterDelegate;
    driver = &userDriverDelegate;
}

FakeNotificationServer::FakeNotificationServer(QDBusConnection bus) : bus_(std::move(bus))
{
    // The object is registered only once the name was obtained, and registered_ is true only if
    // both steps worked.
    registered_ =
        bus_.registerService(QString::fromLatin1(DesktopNotifications::service)) &&
        bus_.registerObject(QString::fromLatin1(DesktopNotifications::path), this, QDBusConnection::ExportAllSlots);
}

FakeNotificationServer::~FakeNotificationServer()
{
    bus_.unregisterObject(QString::fromLatin1(DesktopNotifications::path));
    bus_.unregisterService(QString::fromLatin1(DesktopNotifications::service));
}

void FakeNotificationServer::invoke(uint id, const QString& action)
{
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(DesktopNotifications::path),
                                                     QString::fromLatin1(DesktopNotifications::interface),
                                                     QStringLiteral("ActionInvoked"));
    signal << id << action;
    bus_.send(signal);
}

void FakeNotificationServer::closed(uint id, uint reason)
{
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(DesktopNotifications::path),
                                                     QString::fromLatin1(DesktopNotifications::interface),
                                                     QStringLiteral("NotificationClosed"));
    signal << id << reason;
    bus_.send(signal);
}

QStringList FakeNotificationServer::GetCapabilities(const QDBusMessage& message)
{
    ++capabilityQuestions;
    if (failCapabilities) {
        // Turns off the automatic reply made from the return value, so the error sent next is the
        // one answer to the call and the empty list goes nowhere.
        message.setDelayedReply(true);
        bus_.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"), *failCapabilities));
        return {};
    }
    return {QStringLiteral("actions"), QStringLiteral("body")};
}

uint FakeNotificationServer::Notify(const QString&, uint replacesID, const QString&, const QString& summary,
                                    const QString& body, const QStringList& actions, const QVariantMap&, int,
                                    const QDBusMessage& message)
{
    if (failNotify) {
        // A refused call is recorded too, with id 0 because no id was given out.
        notified.push_back({0, replacesID, summary, body, actions});
        message.setDelayedReply(true);
        bus_.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"), *failNotify));
        return 0;
    }
    // A replacement keeps its id and uses up no new one: two new notifications get 1 and 2,
    // replacing 1 answers 1 again, and the next new one gets 3.
    const uint id = replacesID != 0 ? replacesID : next_++;
    notified.push_back({id, replacesID, summary, body, actions});
    return id;
}

void FakeNotificationServer::CloseNotification(uint id)
{
    // Recorded before the signal goes out, so a listener reacting to the signal already finds the
    // id in the list.
    closedByClient.push_back(id);
    closed(id, 3);
}

}  // namespace tavelin::updates::test
