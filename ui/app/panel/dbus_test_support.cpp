/*
 * Runs a dbus-daemon for one test over a configuration written to a temporary folder, and opens
 * named connections to the address the daemon prints. An empty address is the one sign of failure:
 * each early return in the constructor leaves it empty. Connection names are collected so that the
 * destructor can disconnect them before it kills the daemon.
 */
#include "ui/app/panel/dbus_test_support.h"

#include <QFile>

#include "ui/app/tabs/model_test_support.h"

namespace tavelin::panel::test {

namespace {

// The session bus's standard configuration without its service folders
// and without the files the machine may add to it.
QByteArray privateBusConfiguration(const QString& folder)
{
    // Address values must be percent-encoded, with "/" left as it is and "~" encoded too: "/tmp/a
    // b~" becomes "/tmp/a%20b%7E". This also keeps "&" and "<" out of the XML.
    return QByteArrayLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <keep_umask/>\n"
                             "  <listen>unix:dir=") +
           folder.toUtf8().toPercentEncoding("/", "~") +
           QByteArrayLiteral("</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n");
}

}  // namespace

PrivateBus::PrivateBus()
{
    if (!folder_.isValid())
        return;
    const QString configuration = folder_.filePath(QStringLiteral("bus.conf"));
    QFile file(configuration);
    if (!file.open(QIODevice::WriteOnly) || file.write(privateBusConfiguration(folder_.path())) < 0)
        return;
    file.close();
    // `--nofork` keeps the daemon as this QProcess's own child, so that the destructor's kill
    // reaches it.
    daemon_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + configuration,
                                                  QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    if (!daemon_.waitForStarted(30'000))
        return;
    // A daemon that exits early ends the wait too; with no line to read, the address stays empty.
    tabs::test::runUntil([this] { return daemon_.canReadLine() || daemon_.state() == QProcess::NotRunning; });
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

PrivateBus::~PrivateBus()
{
    for (const QString& name : names_)
        QDBusConnection::disconnectFromBus(name);
    daemon_.kill();
    daemon_.waitForFinished(30'000);
}

QDBusConnection PrivateBus::connect(const QString& name)
{
    names_ << name;
    return QDBusConnection::connectToBus(address_, name);
}

}  // namespace tavelin::panel::test
