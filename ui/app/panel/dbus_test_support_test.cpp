// The tests' private bus starts no service of the machine's: a name nobody
// on the bus owns stays unknown even when a service folder the session bus
// would search offers it.

#include "ui/app/panel/dbus_test_support.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/scoped_environment.h"

namespace tavelin::panel::test {
namespace {

TEST(PrivateBusTest, ANameOnlyTheMachineOffersStaysUnknown)
{
    // A user's own service folder, as a desktop has, offering a service that
    // would leave a mark if it were started.
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    ASSERT_TRUE(QDir(data.path()).mkpath(QStringLiteral("dbus-1/services")));
    const QString mark = data.filePath(QStringLiteral("started"));
    QFile service(data.filePath(QStringLiteral("dbus-1/services/org.tavelin.Probe.service")));
    ASSERT_TRUE(service.open(QIODevice::WriteOnly));
    service.write("[D-BUS Service]\nName=org.tavelin.Probe\nExec=/usr/bin/touch " + mark.toUtf8() + "\n");
    service.close();
    tavelin::test::ScopedEnvironment environment;
    environment.set("XDG_DATA_HOME", data.path().toUtf8().constData());
    environment.set("XDG_DATA_DIRS", data.path().toUtf8().constData());

    PrivateBus bus;
    ASSERT_TRUE(bus.started());
    QDBusConnection connection = bus.connect(QStringLiteral("probe"));
    ASSERT_TRUE(connection.isConnected());
    const QDBusReply<void> started = connection.interface()->startService(QStringLiteral("org.tavelin.Probe"));
    EXPECT_EQ(started.error().type(), QDBusError::ServiceUnknown) << started.error().message().toStdString();
    EXPECT_FALSE(QFile::exists(mark)) << "the machine's service ran";
}

}  // namespace
}  // namespace tavelin::panel::test
