#include "ui/app/downloads/download_manager.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "ui/app/tabs/model_test_support.h"

namespace tavelin::downloads {
namespace {

using State = DownloadItem::State;

std::optional<std::string> attribute(const QString& path, const char* name)
{
    char value[4096];
    const ssize_t size = ::lgetxattr(QFile::encodeName(path).constData(), name, value, sizeof value);
    if (size < 0)
        return std::nullopt;
    return std::string(value, static_cast<std::size_t>(size));
}

void writeFile(const std::filesystem::path& path, const std::string& bytes = "x")
{
    std::ofstream(path, std::ios::binary) << bytes;
}

engine::VXDownload running(std::uint32_t id, std::int64_t received = 0, std::int64_t total = -1)
{
    return tabs::test::runningDownload(id, received, total);
}

engine::VXDownload ended(engine::VXDownload download, bool complete, bool canceled, bool interrupted)
{
    download.inProgress = false;
    download.complete = complete;
    download.canceled = canceled;
    download.interrupted = interrupted;
    return download;
}

TEST(DownloadNames, SafeNameKeepsOneVisibleFileName)
{
    const std::pair<const char*, const char*> cases[] = {
        {"a/b/c.txt", "c.txt"},
        {"x:y.txt", "x-y.txt"},
        {" \n notes.txt \t\n", "notes.txt"},
        {"", "download"},
        {".env", "download.env"},
        {"dir/", "dir"},
        {"///", "download"},
        {"a/ /", "download"},  // the last non-empty piece is blank
        {"../../.bashrc", "download.bashrc"},
        {"..", "download.."},
        {"report.pdf", "report.pdf"},
    };
    for (const auto& [suggested, expected] : cases) {
        SCOPED_TRACE(suggested);
        EXPECT_EQ(DownloadManager::safeName(QString::fromUtf8(suggested)), QString::fromUtf8(expected));
    }
}

TEST(DownloadNames, FreeURLStepsPastEveryTakenPath)
{
    tavelin::test::TempDir temp;
    const std::filesystem::path& dir = temp.path();
    writeFile(dir / "report.pdf");
    writeFile(dir / "archive.tar.gz");
    writeFile(dir / "README");
    writeFile(dir / "notes.");
    writeFile(dir / ".profile");
    std::filesystem::create_directory(dir / "photos.zip");
    std::filesystem::create_symlink(dir / "nowhere", dir / "link.txt");  // dangling
    const QString folder = QString::fromStdString(dir.string());
    const std::set<QString> reserved{folder + "/report 2.pdf"};
    const auto taken = [&](const QString& path) { return reserved.contains(path); };

    const std::pair<const char*, const char*> cases[] = {
        {"fresh.txt", "fresh.txt"},
        {"report.pdf", "report 3.pdf"},  // on disk, and "report 2.pdf" running
        {"archive.tar.gz", "archive.tar 2.gz"},
        {"README", "README 2"},
        {"notes.", "notes. 2"},
        {".profile", ".profile 2"},
        {"photos.zip", "photos 2.zip"},  // a folder is an entry too
        {"link.txt", "link 2.txt"},      // never written through a link
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(DownloadManager::freeURL(folder, QString::fromUtf8(name), taken),
                  folder + u'/' + QString::fromUtf8(expected));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

class DownloadManagerTest : public ::testing::Test {
protected:
    DownloadManagerTest()
    {
        logger_->add_sink(log_);
        manager_ = makeManager({});
    }

    std::shared_ptr<DownloadManager> makeManager(AttributeWriter writer)
    {
        DownloadManager::Services services{
            .logger = logger_,
            .folder = [this]() -> std::optional<QString> { return folder(); },
            .launcherBus = QDBusConnection(QStringLiteral("no bus")),
        };
        if (writer)
            services.writeAttribute = std::move(writer);
        auto manager = DownloadManager::create(std::move(services));
        manager->onChange = [this](bool started) { changes_.push_back(started); };
        return manager;
    }

    [[nodiscard]] QString folder() const { return QString::fromStdString(temp_.path().string()); }
    [[nodiscard]] QString path(const char* name) const { return folder() + u'/' + QString::fromUtf8(name); }

    // Starts a download as the engine does and writes its file once it completes.
    DownloadItem& start(std::uint32_t id, const QString& name = QStringLiteral("report.pdf"),
                        engine::VXDownload download = {})
    {
        if (download.identifier == 0)
            download = running(id);
        const QString destination = manager_->destinationForDownload(download, name);
        EXPECT_FALSE(destination.isEmpty());
        return *manager_->items().front();
    }

    void complete(std::uint32_t id, const std::string& bytes = "%PDF-1.4")
    {
        const auto it = std::find_if(manager_->items().begin(), manager_->items().end(),
                                     [&](const auto& item) { return item->id() == id; });
        ASSERT_NE(it, manager_->items().end());
        writeFile((*it)->fileURL().toLocalFile().toStdString(), bytes);
        const auto size = static_cast<std::int64_t>(bytes.size());
        manager_->downloadDidUpdate(ended(running(id, size, size), true, false, false));
    }

    tavelin::test::TempDir temp_;
    std::shared_ptr<base::Logger> logger_ = std::make_shared<base::Logger>();
    std::shared_ptr<base::CaptureSink> log_ = std::make_shared<base::CaptureSink>();
    std::shared_ptr<DownloadManager> manager_;
    std::vector<bool> changes_;
};

TEST_F(DownloadManagerTest, ADownloadGetsAFreePathAndAnItemAtTheFront)
{
    engine::VXDownload first = running(7);
    first.originalURL = QStringLiteral("http://127.0.0.1:8080/before-redirect");
    EXPECT_EQ(manager_->destinationForDownload(first, QStringLiteral("report.pdf")), path("report.pdf"));
    // Both start before either file exists: the second must not take the first's name.
    EXPECT_EQ(manager_->destinationForDownload(running(8), QStringLiteral("report.pdf")), path("report 2.pdf"));

    ASSERT_EQ(manager_->items().size(), 2u);
    const DownloadItem& newest = *manager_->items()[0];
    const DownloadItem& oldest = *manager_->items()[1];
    EXPECT_EQ(newest.id(), 8u);
    EXPECT_EQ(newest.sourceURL(), "http://127.0.0.1:8080/files/report.pdf");
    EXPECT_EQ(oldest.sourceURL(), "http://127.0.0.1:8080/before-redirect");
    EXPECT_EQ(oldest.fileURL(), QUrl::fromLocalFile(path("report.pdf")));
    EXPECT_EQ(newest.state(), State::inProgress);
    EXPECT_EQ(newest.receivedBytes(), 0);
    EXPECT_EQ(newest.totalBytes(), 0);
    EXPECT_EQ(manager_->reserved(), (std::set<QString>{path("report.pdf"), path("report 2.pdf")}));
    EXPECT_EQ(changes_, (std::vector<bool>{true, true}));
    EXPECT_EQ(log_->count("download 7 to " + path("report.pdf").toStdString()), 1u);
}

TEST_F(DownloadManagerTest, AThirdOfOneNameSkipsTheFileOnDiskAndTheRunningOne)
{
    writeFile(temp_.path() / "report.pdf");
    start(1);
    EXPECT_EQ(manager_->items().front()->fileURL().toLocalFile(), path("report 2.pdf"));
    start(2);
    EXPECT_EQ(manager_->items().front()->fileURL().toLocalFile(), path("report 3.pdf"));
    // Once the second has ended its name is free again.
    complete(1);
    start(3);
    EXPECT_EQ(manager_->items().front()->fileURL().toLocalFile(), path("report 4.pdf"));
}

TEST_F(DownloadManagerTest, NoDownloadsFolderStartsNothing)
{
    auto manager = DownloadManager::create({.logger = logger_,
                                            .folder = [] { return std::optional<QString>(); },
                                            .launcherBus = QDBusConnection(QStringLiteral("no bus"))});
    bool changed = false;
    manager->onChange = [&](bool) { changed = true; };
    EXPECT_TRUE(manager->destinationForDownload(running(1), QStringLiteral("a.txt")).isEmpty());
    EXPECT_TRUE(manager->items().empty());
    EXPECT_TRUE(manager->reserved().empty());
    EXPECT_FALSE(changed);
}

TEST(DownloadFolder, IsMadeWhenMissingAndAbsentWhenItCannotBe)
{
    tavelin::test::TempDir temp;
    const QByteArray savedHome = qgetenv("HOME");
    const QByteArray savedDirs = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((temp.path() / "config").string()));
    qputenv("HOME", QByteArray::fromStdString((temp.path() / "home").string()));
    const std::optional<QString> made = userDownloadsFolder();
    ASSERT_TRUE(made);
    EXPECT_TRUE(QFileInfo(*made).isDir());
    EXPECT_TRUE(made->startsWith(QString::fromStdString(temp.path().string())));

    // A file where the folder belongs: it cannot be made.
    std::filesystem::remove_all(made->toStdString());
    writeFile(made->toStdString());
    EXPECT_FALSE(userDownloadsFolder());
    qputenv("HOME", savedHome);
    if (savedDirs.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", savedDirs);
}

TEST_F(DownloadManagerTest, UpdatesCopyBytesAndEndTheItemOnce)
{
    struct Case {
        const char* name;
        bool complete, canceled, interrupted;
        State expected;
    };
    const Case cases[] = {
        {"complete", true, false, false, State::complete},
        {"complete and canceled", true, true, false, State::complete},
        {"canceled", false, true, false, State::canceled},
        {"canceled and interrupted", false, true, true, State::canceled},
        {"interrupted", false, false, true, State::failed},
    };
    std::uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadItem& item = start(++id, QStringLiteral("a.bin"));
        manager_->downloadDidUpdate(running(id, 10, 100));
        EXPECT_EQ(item.receivedBytes(), 10);
        EXPECT_EQ(item.totalBytes(), 100);
        writeFile(item.fileURL().toLocalFile().toStdString());
        manager_->downloadDidUpdate(ended(running(id, 40, 100), c.complete, c.canceled, c.interrupted));
        EXPECT_EQ(item.state(), c.expected);
        EXPECT_EQ(item.receivedBytes(), 40);
        EXPECT_FALSE(manager_->reserved().contains(item.fileURL().toLocalFile()));
        EXPECT_EQ(log_->count("download " + std::to_string(id) + " " + stateName(c.expected)), 1u);

        // Anything after the end changes nothing.
        manager_->downloadDidUpdate(running(id, 90, 100));
        manager_->downloadDidUpdate(ended(running(id, 100, 100), true, false, false));
        EXPECT_EQ(item.state(), c.expected);
        EXPECT_EQ(item.receivedBytes(), 40);
    }
}

TEST_F(DownloadManagerTest, ObserversHearOnlyValuesThatChanged)
{
    DownloadItem& item = start(1);
    QSignalSpy received(&item, &DownloadItem::receivedBytesChanged);
    QSignalSpy total(&item, &DownloadItem::totalBytesChanged);
    QSignalSpy state(&item, &DownloadItem::stateChanged);
    manager_->downloadDidUpdate(running(1, 5, 50));
    manager_->downloadDidUpdate(running(1, 5, 50));
    manager_->downloadDidUpdate(running(1, 9, 50));
    EXPECT_EQ(received.count(), 2);
    EXPECT_EQ(total.count(), 1);
    EXPECT_EQ(state.count(), 0);
    complete(1);
    EXPECT_EQ(state.count(), 1);
    // Every accepted update is announced to the window, started only once.
    EXPECT_EQ(changes_, (std::vector<bool>{true, false, false, false, false}));
}

TEST_F(DownloadManagerTest, AnUnknownOrClearedIdIsIgnored)
{
    manager_->downloadDidUpdate(running(99, 1, 2));
    EXPECT_TRUE(manager_->items().empty());
    start(1);
    complete(1);
    manager_->clearFinished();
    const std::size_t changes = changes_.size();
    manager_->downloadDidUpdate(running(1, 1, 2));
    EXPECT_TRUE(manager_->items().empty());
    EXPECT_EQ(changes_.size(), changes);
}

TEST_F(DownloadManagerTest, ACompleteFileCarriesItsOrigin)
{
    {
        const std::string probe = (temp_.path() / "probe").string();
        writeFile(probe);
        if (::lsetxattr(probe.c_str(), "user.test", "1", 1, 0) != 0 && errno == ENOTSUP)
            GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
    }
    int attention = 0;
    manager_->requestAttention = [&] { ++attention; };
    struct Case {
        const char* source;
        std::optional<std::string> origin;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/files/report.pdf", "http://127.0.0.1:8080/files/report.pdf"},
        // The credentials of an address are not left on the file.
        {"https://user:secret@example.org/a.zip", "https://example.org/a.zip"},
        {"not a url", std::nullopt},
    };
    std::uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        engine::VXDownload download = running(++id);
        download.url = QString::fromUtf8(c.source);
        DownloadItem& item = start(id, QStringLiteral("file.bin"), download);
        complete(id, "bytes");
        EXPECT_EQ(attribute(item.fileURL().toLocalFile(), DownloadManager::originAttribute), c.origin);
        EXPECT_EQ(attribute(item.fileURL().toLocalFile(), "user.xdg.referrer.url"), std::nullopt);
    }
    EXPECT_EQ(attention, 3);
    EXPECT_EQ(log_->count("could not quarantine"), 0u);

    // A canceled one neither gets the attribute nor asks for attention.
    DownloadItem& canceled = start(++id, QStringLiteral("c.bin"));
    writeFile(canceled.fileURL().toLocalFile().toStdString());
    manager_->downloadDidUpdate(ended(running(id), false, true, false));
    EXPECT_EQ(attribute(canceled.fileURL().toLocalFile(), DownloadManager::originAttribute), std::nullopt);
    EXPECT_EQ(attention, 3);
}

TEST_F(DownloadManagerTest, AQuarantineFailureIsLoggedAndTheDownloadStaysComplete)
{
    manager_ = makeManager([](const QString&, const std::string&, const std::string&) -> base::Result<void> {
        return base::make_error(base::ErrorCode::io, "Operation not supported");
    });
    DownloadItem& item = start(4);
    complete(4);
    EXPECT_EQ(item.state(), State::complete);
    const std::string line = "could not quarantine " + path("report.pdf").toStdString() + ": Operation not supported";
    ASSERT_EQ(log_->count(line), 1u);
    for (const base::LogRecord& record : log_->records())
        if (record.message == line) {
            EXPECT_EQ(record.level, base::LogLevel::error);
            EXPECT_EQ(record.category, "downloads");
        }

    // The real writer's reason, on a path that is not there.
    const auto written = writeExtendedAttribute(path("missing"), DownloadManager::originAttribute, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, std::strerror(ENOENT));
}

TEST_F(DownloadManagerTest, RetryStartsOnlyEndedItemsAndReplacesThemWhenItCould)
{
    std::vector<QString> restarted;
    bool canStart = false;
    manager_->restart = [&](const QString& url) {
        restarted.push_back(url);
        if (canStart)
            manager_->destinationForDownload(running(50), QStringLiteral("report.pdf"));
        return canStart;
    };
    start(1);
    complete(1);
    manager_->retry(*manager_->items().front());  // complete: nothing
    start(2);
    manager_->retry(*manager_->items().front());  // running: nothing
    EXPECT_TRUE(restarted.empty());

    manager_->downloadDidUpdate(ended(running(2), false, false, true));
    const std::shared_ptr<DownloadItem> failed = manager_->items().front();
    manager_->retry(*failed);  // no tab could start it: the item stays
    ASSERT_EQ(restarted.size(), 1u);
    ASSERT_EQ(manager_->items().size(), 2u);
    EXPECT_EQ(manager_->items().front(), failed);

    canStart = true;
    QSignalSpy listChanged(manager_.get(), &DownloadManager::itemsChanged);
    manager_->retry(*failed);
    ASSERT_EQ(restarted.size(), 2u);
    EXPECT_EQ(restarted.back(), failed->sourceURL());
    std::vector<std::uint32_t> ids;
    for (const auto& item : manager_->items())
        ids.push_back(item->id());
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{50, 1}));
    EXPECT_GE(listChanged.count(), 1);
}

TEST_F(DownloadManagerTest, AFailedDownloadLeavesNoFileAndItsRetryKeepsTheName)
{
    manager_->restart = [&](const QString&) {
        manager_->destinationForDownload(running(2), QStringLiteral("broken.zip"));
        return true;
    };
    start(1, QStringLiteral("broken.zip"));
    writeFile((temp_.path() / "broken.zip").string(), "the first half");
    manager_->downloadDidUpdate(ended(running(1, 14, 28), false, false, true));
    EXPECT_EQ(manager_->items().front()->state(), State::failed);
    EXPECT_FALSE(QFileInfo::exists(path("broken.zip"))) << "the partial file stays";
    manager_->retry(*manager_->items().front());
    ASSERT_EQ(manager_->items().size(), 1u);
    EXPECT_EQ(manager_->items().front()->fileURL().toLocalFile(), path("broken.zip"));
}

TEST_F(DownloadManagerTest, ClearKeepsOnlyRunningItemsInTheirOrder)
{
    for (std::uint32_t id = 1; id <= 5; ++id)
        start(id, QStringLiteral("f") + QString::number(id));
    complete(2);
    manager_->downloadDidUpdate(ended(running(4), false, true, false));
    manager_->downloadDidUpdate(ended(running(5), false, false, true));
    changes_.clear();
    manager_->clearFinished();
    std::vector<std::uint32_t> ids;
    for (const auto& item : manager_->items())
        ids.push_back(item->id());
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 1}));
    EXPECT_EQ(changes_, (std::vector<bool>{false}));
}

TEST_F(DownloadManagerTest, ActiveFractionCountsOnlyRunningDownloadsOfKnownSize)
{
    struct Case {
        const char* name;
        std::int64_t secondReceived, secondTotal;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"both known", 0, 800, 0.1},
        {"second unknown", 0, -1, 0.5},
        {"second zero", 30, 0, 0.5},
        {"past its size", 2000, 800, 1.0},
    };
    std::uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager_ = makeManager({});
        const std::uint32_t first = ++id;
        const std::uint32_t second = ++id;
        start(first);
        start(second);
        manager_->downloadDidUpdate(running(first, 100, 200));
        manager_->downloadDidUpdate(running(second, c.secondReceived, c.secondTotal));
        EXPECT_EQ(manager_->activeFraction(), c.expected);
    }
    // Ended items count no more; with none running there is no fraction.
    complete(id - 1);
    manager_->downloadDidUpdate(ended(running(id), false, true, false));
    EXPECT_EQ(manager_->activeFraction(), std::nullopt);
    // An item alone of unknown size gives none either.
    start(++id);
    EXPECT_EQ(manager_->activeFraction(), std::nullopt);
    EXPECT_EQ(manager_->items().front()->fraction(), std::nullopt);
}

TEST_F(DownloadManagerTest, TheDockFollowsWholePercentsAndHidesAtTheLastEnd)
{
    start(1);
    EXPECT_EQ(manager_->dock().shown(), 0);  // a running download of unknown size
    manager_->downloadDidUpdate(running(1, 412, 1000));
    EXPECT_EQ(manager_->dock().shown(), 41);
    start(2);
    manager_->downloadDidUpdate(running(2, 0, -1));
    EXPECT_EQ(manager_->dock().shown(), 41);
    complete(1);
    EXPECT_EQ(manager_->dock().shown(), 0);  // the one left has no size
    manager_->downloadDidUpdate(ended(running(2), false, true, false));
    EXPECT_EQ(manager_->dock().shown(), std::nullopt);
}

}  // namespace
}  // namespace tavelin::downloads
