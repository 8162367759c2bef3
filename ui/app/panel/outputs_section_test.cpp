// Revealing an output over a private D-Bus daemon: the file manager's
// ShowItems gets the file's address, and without a file manager on the bus
// the folder opens instead.

#include "ui/app/panel/outputs_section.h"

#include <QDBusConnection>
#include <QDesktopServices>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ui/app/panel/dbus_test_support.h"
#include "ui/app/tabs/model_test_support.h"

namespace tavelin::panel {
namespace {

using tabs::test::runUntil;

// A file manager that records what it is asked to show.
class FileManager final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    // Grows with each call, so a repeated request would show up as an extra entry.
    QStringList shown;

public slots:
    // Only slots marked scriptable are exported by the registration used below.
    Q_SCRIPTABLE void ShowItems(const QStringList& uris, const QString&) { shown << uris; }
};

// Receives what QDesktopServices would open.
class Opener final : public QObject {
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    // QDesktopServices calls this by its name, so it must stay a slot that takes one QUrl.
    void open(const QUrl& url) { opened << url; }
};

class RevealTest : public ::testing::Test {
protected:
    // The handler is set for the whole process and keeps tests from opening real windows. The
    // destructor removes it while the opener still exists, since members go only after its body.
    RevealTest() { QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open"); }
    ~RevealTest() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    QTemporaryDir folder;
    Opener opener;
    test::PrivateBus bus;
};

TEST_F(RevealTest, TheFileManagerShowsTheFile)
{
    ASSERT_TRUE(bus.started());
    QDBusConnection service = bus.connect(QStringLiteral("file-manager"));
    FileManager manager;
    ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                       QDBusConnection::ExportScriptableSlots));
    // The name is claimed after the object is in place, so whoever finds the name also finds the
    // object.
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    // The space and the "#" both need encoding, so the check that the address leads back to the
    // same path covers both.
    const QString path = folder.filePath(QStringLiteral("a summary #1.md"));
    revealInFileManager(path, bus.connect(QStringLiteral("panel")));
    ASSERT_TRUE(runUntil([&] { return !manager.shown.isEmpty(); }));
    EXPECT_EQ(manager.shown, QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)});
    EXPECT_EQ(QUrl(manager.shown.front()).toLocalFile(), path);
    EXPECT_TRUE(opener.opened.isEmpty());
}

TEST_F(RevealTest, WithoutAFileManagerTheFolderOpens)
{
    ASSERT_TRUE(bus.started());
    const QString path = folder.filePath(QStringLiteral("summary.md"));
    revealInFileManager(path, bus.connect(QStringLiteral("panel")));
    // The fallback waits for the bus's error reply, which arrives only while the event loop runs.
    ASSERT_TRUE(runUntil([&] { return !opener.opened.isEmpty(); }));
    EXPECT_EQ(opener.opened, QList<QUrl>{QUrl::fromLocalFile(folder.path())});
}

TEST_F(RevealTest, WithoutABusTheFolderOpens)
{
    const QString path = folder.filePath(QStringLiteral("summary.md"));
    // No wait follows, because a dead connection must open the folder before the call returns.
    revealInFileManager(path, QDBusConnection(QStringLiteral("never connected")));
    EXPECT_EQ(opener.opened, QList<QUrl>{QUrl::fromLocalFile(folder.path())});
}

}  // namespace
}  // namespace tavelin::panel

#include "outputs_section_test.moc"
