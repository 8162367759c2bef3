#include "ui/engine/web_accessibility.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QThread>

#include <atomic>

#include <gtest/gtest.h>

namespace tavelin::engine {
namespace {

// The accessibility bus's status object, answering Get for its two flags.
class FakeStatus final : public QDBusVirtualObject {
public:
    std::atomic<bool> enabled = false;
    std::atomic<bool> screenReader = false;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() != QLatin1String("Get") || message.arguments().size() != 2 ||
            message.arguments()[0].toString() != QLatin1String("org.a11y.Status"))
            return false;
        const QString name = message.arguments()[1].toString();
        const bool value = name == QLatin1String("IsEnabled") ? enabled : screenReader;
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
        return true;
    }
};

// A session bus of the test's own: nothing else sees the fake service, which
// answers from a thread of its own, as another process would, while the
// asker waits on the main thread.
class WebAccessibilityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        ASSERT_TRUE(daemon.waitForStarted(30'000));
        ASSERT_TRUE(daemon.waitForReadyRead(30'000));
        const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
        asker = QDBusConnection::connectToBus(address, QStringLiteral("asker"));
        server = QDBusConnection::connectToBus(address, QStringLiteral("server"));
        ASSERT_TRUE(asker.isConnected());
        ASSERT_TRUE(server.isConnected());
        status.moveToThread(&thread);
        thread.start();
    }
    void TearDown() override
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("asker"));
        QDBusConnection::disconnectFromBus(QStringLiteral("server"));
        thread.quit();
        thread.wait();
        daemon.kill();
        daemon.waitForFinished(30'000);
    }

    // The engine asks once its application exists; so does the test (in this
    // process, which starts no engine).
    int argc = 1;
    char name[16] = "engine_test";
    char* argv[2] = {name, nullptr};
    QCoreApplication application{argc, argv};
    QProcess daemon;
    QDBusConnection asker{QString()};
    QDBusConnection server{QString()};
    FakeStatus status;
    QThread thread;
};

TEST_F(WebAccessibilityTest, OnlyAnActiveAccessibilityBusTurnsWebAccessibilityOn)
{
    EXPECT_FALSE(assistiveTechnologyActive(asker, 1000)) << "no accessibility bus";
    ASSERT_TRUE(server.registerVirtualObject(QStringLiteral("/org/a11y/bus"), &status));
    ASSERT_TRUE(server.registerService(QStringLiteral("org.a11y.Bus")));

    struct Case {
        bool enabled;
        bool screenReader;
        bool active;
    };
    const Case cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "enabled " << c.enabled << ", screen reader " << c.screenReader);
        status.enabled = c.enabled;
        status.screenReader = c.screenReader;
        EXPECT_EQ(assistiveTechnologyActive(asker, 1000), c.active);
    }

    EXPECT_FALSE(assistiveTechnologyActive(QDBusConnection(QStringLiteral("no such connection")), 1000))
        << "no session bus";
}

}  // namespace
}  // namespace tavelin::engine
