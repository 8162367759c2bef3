#include "ui/engine/web_accessibility.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>

namespace tavelin::engine {

namespace {

const QString service = QStringLiteral("org.a11y.Bus");

bool statusFlag(const QDBusConnection& bus, const QString& name, int timeoutMs)
{
    QDBusMessage get = QDBusMessage::createMethodCall(service, QStringLiteral("/org/a11y/bus"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.a11y.Status") << name;
    const QDBusMessage reply = bus.call(get, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return false;
    const QVariant value = qvariant_cast<QDBusVariant>(reply.arguments().front()).variant();
    return value.metaType() == QMetaType::fromType<bool>() && value.toBool();
}

}  // namespace

bool assistiveTechnologyActive(const QDBusConnection& bus, int timeoutMs)
{
    // Asking a service that is not running would have the bus start it.
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(service).value())
        return false;
    return statusFlag(bus, QStringLiteral("IsEnabled"), timeoutMs) ||
           statusFlag(bus, QStringLiteral("ScreenReaderEnabled"), timeoutMs);
}

}  // namespace tavelin::engine
