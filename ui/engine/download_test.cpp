/*
 * Drives real downloads from a local fixture server through the engine and checks what the
 * download delegate is asked and told, and what ends up on disk. Each test routes its responses,
 * sets a recording delegate, starts the transfer and waits until the last report for the suggested
 * name is an end state. The checks then look up the id by that name and read the reports of that
 * id alone. The file names within a test must therefore differ, since the name is the only link
 * from a route to its reports.
 */
#include "ui/engine/download.h"

#include <tuple>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include "tests/support/fixture_server.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::engine::test {
namespace {

using tavelin::test::FixtureResponse;

// A delegate that keeps every question and every report in the order they came, so a test can
// check counts and order afterwards. With choose unset it answers "", which refuses the download.
class RecordingDownloads final : public VXDownloadDelegate {
public:
    // The destination for a suggested name; "" refuses.
    std::function<QString(const QString& suggestedName)> choose;
    std::function<void(const VXDownload&)> onUpdate;
    std::vector<std::pair<VXDownload, QString>> asked;
    std::vector<VXDownload> updates;

    QString destinationForDownload(const VXDownload& download, const QString& suggestedName) override
    {
        asked.emplace_back(download, suggestedName);
        return choose ? choose(suggestedName) : QString();
    }

    void downloadDidUpdate(const VXDownload& download) override
    {
        // Recorded before onUpdate runs: the callback may cancel the download, and if that leads
        // straight to another report, the nested one must land after this one. The reference stays
        // good then, as it points at the caller's snapshot and not into updates.
        updates.push_back(download);
        if (onUpdate)
            onUpdate(download);
    }

    [[nodiscard]] std::vector<VXDownload> updatesOf(std::uint32_t id) const
    {
        std::vector<VXDownload> found;
        for (const VXDownload& d : updates)
            if (d.identifier == id)
                found.push_back(d);
        return found;
    }

    [[nodiscard]] std::optional<std::uint32_t> idOf(const QString& suggestedName) const
    {
        // The first question with this name wins. No value means the engine has not asked yet,
        // which ended() takes as "still waiting".
        for (const auto& [download, name] : asked)
            if (name == suggestedName)
                return download.identifier;
        return std::nullopt;
    }

    [[nodiscard]] bool ended(const QString& suggestedName) const
    {
        const auto id = idOf(suggestedName);
        if (!id)
            return false;
        const auto mine = updatesOf(*id);
        // Looks at the latest report only. That an end state came just once is left to the tests,
        // which count the reports.
        return !mine.empty() && (mine.back().complete || mine.back().canceled || mine.back().interrupted);
    }
};

std::string bytesFor(char seed, std::size_t size)
{
    std::string body(size, '\0');
    // The pattern repeats every 251 bytes, a length that does not divide the 4096-byte slices, so
    // a lost or swapped slice changes the content. With seed 'a' (97), byte 0 is 97 but byte 4096
    // is 97 + 80 = 177, since 4096 % 251 is 80.
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>(seed + i % 251);
    return body;
}

FixtureResponse attachment(const std::string& name, std::string body, std::size_t sliceBytes = 0,
                           std::chrono::milliseconds interval = {})
{
    // The attachment header makes the engine download the body instead of showing it, and its file
    // name is what the delegate receives as the suggested name.
    return {.content_type = "application/octet-stream",
            .body = std::move(body),
            .headers = {{"Content-Disposition", "attachment; filename=\"" + name + "\""}},
            .slice_bytes = sliceBytes,
            .slice_interval = interval};
}

// Files under `root` whose name holds `part`, or that the engine writes
// while a download runs.
QStringList filesLike(const QString& root, const QString& part)
{
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = it.fileName();
        // The engine writes to a temporary name while it runs, so a leftover partial file would
        // not hold `part`; the two extra patterns catch it.
        if (name.contains(part) || name.endsWith(".crdownload") || name.startsWith("Unconfirmed"))
            found << path;
    }
    return found;
}

std::string contents(const QString& path)
{
    QFile file(path);
    // A text no test body equals, so a missing file shows up as a failed comparison and not as an
    // empty file.
    if (!file.open(QIODevice::ReadOnly))
        return "(unreadable)";
    return file.readAll().toStdString();
}

class DownloadTest : public ServedEngineTest {
protected:
    void SetUp() override
    {
        ServedEngineTest::SetUp();
        // Outside the engine's child process downloads_ stays null, which is why each test starts
        // with ENGINE_TEST_IN_CHILD before it touches anything here.
        if (!inEngineChild())
            return;
        downloads_ = std::make_shared<RecordingDownloads>();
        // Lies under the home directory, so the searches for leftovers that start there cover the
        // chosen destinations too.
        folder_ = QDir::homePath() + "/chosen";
        downloads_->choose = [this](const QString& name) { return folder_ + "/" + name; };
    }

    VXBrowserView& loadedView() { return openLoadedPage(delegate_); }

    std::shared_ptr<RecordingDownloads> downloads_;
    QString folder_;
    RecordingDelegate delegate_;
};

TEST_F(DownloadTest, ADownloadNobodyTakesIsCancelledAndLeavesNothing)
{
    ENGINE_TEST_IN_CHILD();
    server_->route("/nobody-1.bin", attachment("nobody-1.bin", bytesFor('a', 10000)));
    server_->route("/nobody-2.bin", attachment("nobody-2.bin", bytesFor('b', 10000)));
    server_->route("/taken.bin", attachment("taken.bin", bytesFor('c', 1000)));
    VXBrowserView& view = loadedView();
    // Watches the profile after the bridge, so each row knows the engine
    // offered its download and the bridge has answered.
    QWebEngineProfile* profile = view.findChild<QWebEngineView*>()->page()->profile();
    std::vector<std::uint32_t> offered;
    QObject context;
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, &context,
                     [&offered](QWebEngineDownloadRequest* request) { offered.push_back(request->id()); });

    struct Row {
        const char* name;
        bool withDelegate;
        const char* path;
    };
    const Row rows[] = {
        {"no delegate", false, "/nobody-1.bin"},
        {"an empty answer", true, "/nobody-2.bin"},
    };
    // Has no choose function, so it is asked and answers "".
    auto refusing = std::make_shared<RecordingDownloads>();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        engine().setDownloadDelegate(row.withDelegate ? std::weak_ptr<VXDownloadDelegate>(refusing)
                                                      : std::weak_ptr<VXDownloadDelegate>());
        // Each row waits for its own offer before the next one changes the delegate; otherwise the
        // second delegate could be asked about the first download.
        const std::size_t before = offered.size();
        view.startDownloadWithURL(url(row.path));
        ASSERT_TRUE(waitUntil([&] { return offered.size() > before; }));
    }
    // One question, from the second row: with no delegate set there is nobody to ask, and the
    // bridge cancels by itself.
    ASSERT_EQ(refusing->asked.size(), 1u);
    EXPECT_EQ(refusing->asked.front().second, "nobody-2.bin");
    EXPECT_TRUE(refusing->updates.empty());

    // A download taken afterwards runs to its end; the refused ones never
    // reach the new delegate.
    engine().setDownloadDelegate(downloads_);
    view.startDownloadWithURL(url("/taken.bin"));
    ASSERT_TRUE(waitUntil([&] { return downloads_->ended("taken.bin"); }));
    EXPECT_EQ(downloads_->asked.size(), 1u);
    for (const VXDownload& update : downloads_->updates)
        EXPECT_EQ(update.identifier, *downloads_->idOf("taken.bin"));
    // Refused downloads may leave neither a file of their own name nor a partial one. The check
    // below adds that nothing fell into the default Downloads folder either.
    EXPECT_EQ(filesLike(QDir::homePath(), "nobody"), QStringList());
    EXPECT_FALSE(QDir(QDir::homePath() + "/Downloads").exists() &&
                 !QDir(QDir::homePath() + "/Downloads").isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot));
}

TEST_F(DownloadTest, ATakenDownloadWritesItsBytesAndEndsWithOneCompleteReport)
{
    ENGINE_TEST_IN_CHILD();
    const std::string body = bytesFor('x', 64 * 1024);
    // 64 KiB in slices of 4096 bytes makes 16 slices, 50 ms apart, so the transfer lasts long
    // enough for reports while it is still in progress.
    server_->route("/file.bin", attachment("file.bin", body, 4096, std::chrono::milliseconds(50)));
    server_->route("/start.html", {.body = "<!doctype html><a id=go href='/file.bin'>get</a>"});
    engine().setDownloadDelegate(downloads_);
    VXBrowserView& view = openView(url("/start.html"), &delegate_);
    waitForLoad(view, delegate_);
    // The page itself starts this one.
    evaluate(view, "document.getElementById('go').click()");
    ASSERT_TRUE(waitUntil([&] { return downloads_->ended("file.bin"); }));

    const std::uint32_t id = *downloads_->idOf("file.bin");
    const QString path = folder_ + "/file.bin";
    const std::vector<VXDownload> updates = downloads_->updatesOf(id);
    // At least one report in progress and the final one; the loop below relies on the last element
    // being the end state.
    ASSERT_GE(updates.size(), 2u) << "no report while it ran";
    EXPECT_TRUE(updates.front().inProgress);
    std::int64_t last = 0;
    for (const VXDownload& update : updates) {
        SCOPED_TRACE(update.receivedBytes);
        // Equal counts are allowed, because a change of the total or of the state is reported as
        // well, without new bytes.
        EXPECT_GE(update.receivedBytes, last);
        last = update.receivedBytes;
        EXPECT_EQ(update.fullPath, path);
        EXPECT_EQ(update.url, url("/file.bin"));
        EXPECT_EQ(update.originalURL, "");
        // Compares addresses, not values: every report but the last one must be free of end
        // states, even if two reports are equal.
        if (&update != &updates.back()) {
            EXPECT_FALSE(update.complete || update.canceled || update.interrupted);
        }
    }
    const VXDownload& final = updates.back();
    EXPECT_TRUE(final.complete);
    EXPECT_FALSE(final.inProgress);
    EXPECT_EQ(final.receivedBytes, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(final.totalBytes, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(final.mimeType, "application/octet-stream");
    EXPECT_EQ(contents(path), body);

    // An ended download is forgotten: cancelling it, or an id never seen, does nothing.
    const std::size_t reports = downloads_->updates.size();
    engine().cancelDownload(id);
    engine().cancelDownload(id + 1000);
    EXPECT_EQ(downloads_->updates.size(), reports);
    EXPECT_EQ(contents(path), body);
}

TEST_F(DownloadTest, ARunningDownloadCancelledByIdEndsOnceAndLeavesNoFile)
{
    ENGINE_TEST_IN_CHILD();
    // One slice, then a wait that only the cancel cuts short.
    server_->route("/slow.bin", attachment("slow.bin", bytesFor('s', 100 * 1024), 4096, std::chrono::minutes(10)));
    engine().setDownloadDelegate(downloads_);
    bool cancelled = false;
    // Waits for received bytes so that the cancel hits a transfer that is really running. The flag
    // is set before the call because cancelling may report at once and enter this function again,
    // which must not cancel a second time.
    downloads_->onUpdate = [&](const VXDownload& update) {
        if (!cancelled && update.inProgress && update.receivedBytes > 0) {
            cancelled = true;
            engine().cancelDownload(update.identifier);  // from inside the report
        }
    };
    VXBrowserView& view = loadedView();
    view.startDownloadWithURL(url("/slow.bin"));
    ASSERT_TRUE(waitUntil([&] { return downloads_->ended("slow.bin"); }));

    const std::vector<VXDownload> updates = downloads_->updatesOf(*downloads_->idOf("slow.bin"));
    // Without this, a download that ended by some other way would only show up as a puzzling
    // failure further down.
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(updates.back().canceled);
    EXPECT_FALSE(updates.back().inProgress);
    EXPECT_EQ(std::count_if(updates.begin(), updates.end(), [](const VXDownload& d) { return d.canceled; }), 1);
    EXPECT_TRUE(std::none_of(updates.begin(), updates.end(), [](const VXDownload& d) { return d.complete; }));
    // Polled, since the engine may remove its partial file a little after it has reported the
    // cancellation.
    EXPECT_TRUE(waitUntil([&] { return filesLike(QDir::homePath(), "slow").isEmpty(); }))
        << filesLike(QDir::homePath(), "slow").join(", ").toStdString();
}

TEST_F(DownloadTest, TwoDownloadsAtOnceAreReportedApartByTheirIds)
{
    ENGINE_TEST_IN_CHILD();
    // The seeds are neighbours, so the two bodies differ at every offset they share, and the
    // lengths differ as well: bytes written to the wrong file cannot go unnoticed.
    const std::string one = bytesFor('1', 40 * 1024);
    const std::string two = bytesFor('2', 24 * 1024);
    server_->route("/one.bin", attachment("one.bin", one, 4096, std::chrono::milliseconds(40)));
    server_->route("/two.bin", attachment("two.bin", two, 4096, std::chrono::milliseconds(40)));
    engine().setDownloadDelegate(downloads_);
    VXBrowserView& view = loadedView();
    // Both are started before either is waited for, and the pauses between slices keep them
    // running side by side.
    view.startDownloadWithURL(url("/one.bin"));
    view.startDownloadWithURL(url("/two.bin"));
    ASSERT_TRUE(waitUntil([&] { return downloads_->ended("one.bin") && downloads_->ended("two.bin"); }));

    const std::uint32_t idOne = *downloads_->idOf("one.bin");
    const std::uint32_t idTwo = *downloads_->idOf("two.bin");
    EXPECT_NE(idOne, idTwo);
    // QString is spelled out so that both tuples carry the name as the type the comparisons below
    // need.
    for (const auto& [id, name, body] :
         {std::tuple{idOne, QString("one.bin"), one}, std::tuple{idTwo, QString("two.bin"), two}}) {
        SCOPED_TRACE(name.toStdString());
        const std::vector<VXDownload> updates = downloads_->updatesOf(id);
        for (const VXDownload& update : updates) {
            EXPECT_EQ(update.fullPath, folder_ + "/" + name);
            EXPECT_EQ(update.url, url("/" + name.toStdString()));
        }
        EXPECT_EQ(std::count_if(updates.begin(), updates.end(), [](const VXDownload& d) { return d.complete; }), 1);
        EXPECT_EQ(contents(folder_ + "/" + name), body);
    }
}

TEST_F(DownloadTest, ATransferThatBreaksOffIsAskedForOnceAndEndsOnce)
{
    ENGINE_TEST_IN_CHILD();
    // Each try breaks off half-way: the engine resumes it by itself, asking
    // again for the same id, until it gives up.
    FixtureResponse broken = attachment("broken.bin", bytesFor('k', 64 * 1024));
    // 32 of 64 KiB are sent and then the connection closes, so the engine sees fewer bytes than
    // announced and takes the transfer as broken, not as finished.
    broken.close_after_bytes = 32 * 1024;
    server_->route("/broken.bin", broken);
    engine().setDownloadDelegate(downloads_);
    VXBrowserView& view = loadedView();
    view.startDownloadWithURL(url("/broken.bin"));
    ASSERT_TRUE(waitUntil([&] { return downloads_->ended("broken.bin"); }));
    // The repeated offers reuse the path stored in tracked_, so the delegate chooses once however
    // often the engine tries.
    EXPECT_EQ(downloads_->asked.size(), 1u) << "a destination for each try";
    const std::vector<VXDownload> updates = downloads_->updatesOf(*downloads_->idOf("broken.bin"));
    EXPECT_TRUE(updates.back().interrupted);
    EXPECT_EQ(std::count_if(updates.begin(), updates.end(),
                            [](const VXDownload& d) { return d.complete || d.canceled || d.interrupted; }),
              1);
    for (const VXDownload& update : updates)
        EXPECT_EQ(update.fullPath, folder_ + "/broken.bin");
    // Proves that the case really happened: with a single request the checks above would pass
    // without a resume. How many tries there are is up to the engine, so only the lower bound is
    // checked.
    std::size_t tries = 0;
    for (const auto& request : server_->requests())
        tries += request.path == "/broken.bin";
    EXPECT_GE(tries, 2u) << "the engine did not try again";
}

TEST_F(DownloadTest, ADownloadStartedThroughARedirectReportsTheFinalURL)
{
    ENGINE_TEST_IN_CHILD();
    server_->redirect("/moved", "/final.bin");
    server_->route("/final.bin", attachment("final.bin", bytesFor('f', 2000)));
    engine().setDownloadDelegate(downloads_);
    VXBrowserView& view = loadedView();
    view.startDownloadWithURL(url("/moved"));
    // Looked up as final.bin, not moved: the suggested name comes from the response at the end of
    // the redirect.
    ASSERT_TRUE(waitUntil([&] { return downloads_->ended("final.bin"); }));
    // A copy, because updatesOf() returns a temporary vector and a reference into it would dangle
    // after this statement.
    const VXDownload final = downloads_->updatesOf(*downloads_->idOf("final.bin")).back();
    EXPECT_TRUE(final.complete);
    EXPECT_EQ(final.url, url("/final.bin"));
    EXPECT_EQ(final.originalURL, "");
    EXPECT_EQ(contents(folder_ + "/final.bin"), bytesFor('f', 2000));
}

}  // namespace
}  // namespace tavelin::engine::test
