#pragma once
// For tests that talk D-Bus: a session bus of the test's own, so services a
// test registers are seen by nobody else and go with it. Its daemon reads a
// configuration of its own with no service folders: no name a test calls
// starts a service the machine has installed, so a test meets only the
// services it registers itself.
//
// Threads: main thread only.

#include <QDBusConnection>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace tavelin::panel::test {

class PrivateBus {
public:
    // Starts a dbus-daemon; started() says whether it came up.
    PrivateBus();
    // Disconnects every connection made through it, then stops the daemon.
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    [[nodiscard]] bool started() const { return !address_.isEmpty(); }
    // A new connection to the bus under `name`, unique within the process.
    QDBusConnection connect(const QString& name);

private:
    // Holds the daemon's configuration and its socket.
    QTemporaryDir folder_;
    QProcess daemon_;
    QString address_;
    QStringList names_;
};

}  // namespace tavelin::panel::test
