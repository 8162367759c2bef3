// The import model over the real store and other browsers' profiles in a
// temporary home: detection, imports on a thread pool with their statuses
// and notifications, failures, a source that may not be read, and no store.

#include "ui/app/library/import_model.h"

#include <sys/stat.h>

#include <algorithm>
#include <semaphore>

#include <QSignalSpy>
#include <QThreadPool>

#include "tests/support/in_child.h"
#include "ui/app/library/bookmark_test_support.h"
#include "ui/app/tabs/model_test_support.h"

namespace tavelin::library {
namespace {

using Status = ImportModel::Status;

// Builds sources by hand, with no model or store. An empty profile must drop the dash along with
// the name.
TEST(ImportSourceName, IsTheBrowserThenTheProfile)
{
    struct Case {
        bindings::FfiBrowser browser;
        const char* profile;
        QString expected;
    };
    const Case cases[] = {
        {bindings::FfiBrowser::Chrome, "Default", QStringLiteral("Google Chrome \u2013 Default")},
        {bindings::FfiBrowser::Chrome, "", QStringLiteral("Google Chrome")},
        {bindings::FfiBrowser::Arc, "Work", QStringLiteral("Arc \u2013 Work")},
        {bindings::FfiBrowser::Helium, "", QStringLiteral("Helium")},
        {bindings::FfiBrowser::Safari, "", QStringLiteral("Safari")},
        {bindings::FfiBrowser::Chromium, "Default", QStringLiteral("Chromium \u2013 Default")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        // The path and the empty install play no part: with namesInstall false only the browser
        // and the profile reach the name.
        const ImportModel::Source source{0, bindings::FfiImportSource{c.browser, c.profile, "/p", false, ""},
                                         ImportModel::Idle{}, false};
        EXPECT_EQ(source.name(), c.expected);
    }
}

// Pins the exact wording, which stays plural for a count of one.
TEST(ImportSummaryText, AddsTheSkippedOnlyWhenThereAreAny)
{
    struct Case {
        bindings::FfiImportSummary summary;
        QString expected;
    };
    // The first and third numbers are the bookmarks and visits added, the second and fourth those
    // skipped. So {1, 0, 0, 1} gives 1 bookmark, 0 visits and 0 + 1 = 1 already here.
    const Case cases[] = {
        {{2, 0, 3, 0}, QStringLiteral("Imported 2 bookmarks and 3 history visits.")},
        {{0, 2, 0, 2}, QStringLiteral("Imported 0 bookmarks and 0 history visits. 4 were already here.")},
        {{1, 0, 0, 1}, QStringLiteral("Imported 1 bookmarks and 0 history visits. 1 were already here.")},
        {{0, 0, 0, 0}, QStringLiteral("Imported 0 bookmarks and 0 history visits.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        EXPECT_EQ(describeImport(c.summary), c.expected);
    }
}

// Adds a thread pool that a test can block, so that it can look at a model while an import is
// still waiting to run.
class ImportModelTest : public test::ImportHomeTest {
protected:
    // Members go in reverse order, so `held` would be destroyed before the pool. Waiting here
    // first keeps the semaphore alive for a job that is still leaving acquire.
    ~ImportModelTest() override { pool.waitForDone(); }

    // Waits until no source of `model` runs any more.
    static bool settled(const ImportModel& model)
    {
        // Results arrive as queued calls on the main thread, so the wait has to let its event loop
        // run. Failed and refused imports count as settled too.
        return tabs::test::runUntil([&] {
            for (const auto& source : model.sources())
                if (std::holds_alternative<ImportModel::Running>(source.status))
                    return false;
            return true;
        });
    }

    // Holds the pool's one thread until released, so an import waits as running.
    void holdPool()
    {
        // With a second thread an import queued later would run past the blocked job. This has to
        // be called before the import it is meant to hold.
        pool.setMaxThreadCount(1);
        pool.start([this] { held.acquire(); });
    }

    QThreadPool pool;
    // Starts at 0, so the pool's job blocks until a test releases it. The job uses up that one
    // release, which leaves the semaphore at 0 again.
    std::binary_semaphore held{0};
};

// Covers a first detection and an identical second one, with both signals counted from before the
// first.
TEST_F(ImportModelTest, DetectsInTheStoresOrderAndSignalsOnlyChanges)
{
    ImportModel model(profile, notifications, pool);
    QSignalSpy sources(&model, &ImportModel::sourcesChanged);
    QSignalSpy detected(&model, &ImportModel::detectedChanged);
    EXPECT_FALSE(model.detected());
    model.detect();
    ASSERT_EQ(model.sources().size(), 3u);
    EXPECT_EQ(model.sources()[0].name(), QStringLiteral("Google Chrome \u2013 Default"));
    EXPECT_EQ(model.sources()[1].name(), QStringLiteral("Google Chrome \u2013 Broken"));
    EXPECT_EQ(model.sources()[2].name(), QStringLiteral("Safari"));
    // A row's id equals its position, which is why the other tests can name sources by number.
    for (int id = 0; id < 3; ++id) {
        EXPECT_EQ(model.sources()[id].id, id);
        EXPECT_EQ(model.sources()[id].status, Status(ImportModel::Idle{}));
    }
    EXPECT_TRUE(model.detected());
    EXPECT_EQ(sources.count(), 1);
    EXPECT_EQ(detected.count(), 1);
    // The same profiles come back idle, so the new list equals the old one and neither signal
    // fires again.
    model.detect();
    EXPECT_EQ(sources.count(), 1);
    EXPECT_EQ(detected.count(), 1);
}

// Debian's and Snap's Chromium both call their first profile "Person 1": the
// rows say which install each is, and each imports into a folder of its own.
TEST_F(ImportModelTest, TwoInstallsWithOneProfileNameReadApartAndImportApart)
{
    // Both folders get a profile called "Person 1" with a single bookmark; only the place and the
    // link differ.
    const std::pair<std::filesystem::path, std::string> installs[] = {
        {config / "chromium", "https://debian.example/"},
        {home / "snap/chromium/common/chromium", "https://snap.example/"},
    };
    for (const auto& [folder, link] : installs) {
        // This file gives the folder "Default" its shown name. The later test that writes none for
        // Chromium gets "Chromium – Default" instead.
        write(folder / "Local State", R"({"profile":{"info_cache":{"Default":{"name":"Person 1"}}}})");
        write(folder / "Default" / "Bookmarks",
              R"({"roots":{"bookmark_bar":{"children":[{"type":"url","name":"L","url":")" + link + R"("}]}}})");
    }
    ImportModel model(profile, notifications, pool);
    model.detect();
    QStringList names;
    for (const auto& source : model.sources())
        names << source.name();
    // Both Chromium rows share a plain name and so have namesInstall set, but only the one whose
    // install is not empty gains a suffix. Safari moves from position 2 to 4.
    EXPECT_EQ(names, (QStringList{"Google Chrome \u2013 Default", "Google Chrome \u2013 Broken",
                                  "Chromium \u2013 Person 1", "Chromium \u2013 Person 1 (Snap)", "Safari"}));
    // Ids 2 and 3 are the two Chromium rows in the list just checked. The second import starts
    // without waiting for the first.
    model.importSource(2);
    model.importSource(3);
    ASSERT_TRUE(settled(model));
    for (int id : {2, 3})
        EXPECT_EQ(model.source(id)->status, Status(ImportModel::Done{{1, 0, 0, 0}})) << id;
    std::vector<std::string> tops;
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test.
    for (const std::string& line : tree())
        if (line.rfind("-/", 0) == 0)
            tops.push_back(line);
    // The two imports run on the pool at once, so their folders stand in the
    // order they finished.
    std::sort(tops.begin(), tops.end());
    EXPECT_EQ(tops, (std::vector<std::string>{"-/Imported from Chromium (Person 1)",
                                              "-/Imported from Chromium (Person 1, Snap)"}));
}

// Follows one source through a first import and a repeat, then a different source, counting the
// notifications along the way.
TEST_F(ImportModelTest, ImportsOnThePoolAndAgainAddsOnlyWhatIsNew)
{
    ImportModel model(profile, notifications, pool);
    model.detect();
    model.importSource(0);
    // Holds however fast the pool is: the result is applied by a queued call, which cannot run
    // before the main thread returns to its event loop.
    EXPECT_EQ(model.source(0)->status, Status(ImportModel::Running{}));
    ASSERT_TRUE(settled(model));
    EXPECT_EQ(model.source(0)->status, Status(ImportModel::Done{{2, 0, 2, 0}}));
    EXPECT_EQ(historyPosts, 1);
    EXPECT_EQ(bookmarkPosts, 1);
    EXPECT_TRUE(model.anyDone());

    model.importSource(0);
    ASSERT_TRUE(settled(model));
    // The 2 bookmarks and 2 visits added the first time are all skipped now, and 2 + 2 gives the 4
    // in the text below.
    ASSERT_EQ(model.source(0)->status, Status(ImportModel::Done{{0, 2, 0, 2}}));
    EXPECT_EQ(describeImport(std::get<ImportModel::Done>(model.source(0)->status).summary),
              QStringLiteral("Imported 0 bookmarks and 0 history visits. 4 were already here."));
    // A repeat that adds nothing still posts once more to each.
    EXPECT_EQ(historyPosts, 2);
    EXPECT_EQ(bookmarkPosts, 2);

    // In this home Safari is the third source found, so its id is 2.
    model.importSource(2);
    ASSERT_TRUE(settled(model));
    EXPECT_EQ(model.source(2)->status, Status(ImportModel::Done{{1, 0, 0, 0}}));
    EXPECT_EQ(store().bookmarksForUrl("https://s.example/").size(), 1u);
}

// A failed import must leave a readable message, notify like a successful one and not block
// another attempt.
TEST_F(ImportModelTest, AFailureShowsTheStoresMessageAndStillPosts)
{
    ImportModel model(profile, notifications, pool);
    model.detect();
    // Id 1 is the profile shown as "Broken", kept in the folder "Profile 1".
    model.importSource(1);
    ASSERT_TRUE(settled(model));
    // Points into the source's status, so it must not be read after the next importSource(1),
    // which puts Running in its place.
    const auto* failed = std::get_if<ImportModel::Failed>(&model.source(1)->status);
    ASSERT_NE(failed, nullptr);
    const QString file = QString::fromStdString((chrome() / "Profile 1" / "Bookmarks").string());
    // Only the beginning is compared; the reason after the last colon is left open.
    EXPECT_TRUE(failed->message.startsWith(QStringLiteral("could not read ") + file + QStringLiteral(": ")))
        << failed->message.toStdString();
    EXPECT_EQ(historyPosts, 1);
    EXPECT_EQ(bookmarkPosts, 1);
    // It may be tried again.
    model.importSource(1);
    // Only Running bars a new start, so a failed source goes straight back to it.
    EXPECT_EQ(model.source(1)->status, Status(ImportModel::Running{}));
    ASSERT_TRUE(settled(model));
}

// Holds the pool so that the second call surely comes while the first import is unfinished.
TEST_F(ImportModelTest, ARunningSourceIsNotStartedTwice)
{
    holdPool();
    ImportModel model(profile, notifications, pool);
    model.detect();
    model.importSource(0);
    model.importSource(0);
    // The home yields ids 0 to 2, so 7 matches no source and must be ignored.
    model.importSource(7);
    EXPECT_EQ(model.source(0)->status, Status(ImportModel::Running{}));
    held.release();
    ASSERT_TRUE(settled(model));
    // Drains the pool and then the queued calls, so that a second import started by mistake would
    // show in the checks below: its status would read {0, 2, 0, 2} and the posts would be 2.
    pool.waitForDone();
    tabs::test::settle();
    EXPECT_EQ(model.source(0)->status, Status(ImportModel::Done{{2, 0, 2, 0}}));
    EXPECT_EQ(historyPosts, 1);
    EXPECT_EQ(bookmarkPosts, 1);
}

TEST_F(ImportModelTest, ANewDetectionDropsTheResultOfTheOldList)
{
    holdPool();
    ImportModel model(profile, notifications, pool);
    model.detect();
    model.importSource(0);
    // The first detection made the generation 1, which the waiting job carries. This one sees a
    // running row turn idle, stores the new list and makes it 2, so the job's result no longer
    // matches.
    model.detect();
    EXPECT_EQ(model.source(0)->status, Status(ImportModel::Idle{}));
    held.release();
    pool.waitForDone();
    // The bookmark notification is the last step of the callback. Once it is counted, the chance
    // to set the status has passed and the history notification has gone out.
    ASSERT_TRUE(tabs::test::runUntil([&] { return bookmarkPosts == 1; }));
    EXPECT_EQ(model.source(0)->status, Status(ImportModel::Idle{}));
    EXPECT_EQ(historyPosts, 1);
}

// Checks both halves of detectAgain: statuses carried over to the new list, and no detection at
// all while something runs.
TEST_F(ImportModelTest, DetectingAgainFindsANewProfileAndKeepsWhatWasImported)
{
    ImportModel model(profile, notifications, pool);
    model.detect();
    model.importSource(0);
    ASSERT_TRUE(settled(model));
    // A copy, since the coming detection replaces the list that holds the original.
    const Status imported = model.source(0)->status;
    ASSERT_TRUE(std::holds_alternative<ImportModel::Done>(imported));

    // A Chromium profile made while the browser runs.
    write(config / "chromium" / "Default" / "Bookmarks", R"({"roots":{"bookmark_bar":{"children":[]}}})");
    model.detectAgain();
    ASSERT_EQ(model.sources().size(), 4u);
    EXPECT_EQ(model.sources()[0].status, imported) << "the imported one keeps its summary";
    // The new profile takes position 2 and pushes Safari to 3: an id holds only for the detection
    // that gave it.
    EXPECT_EQ(model.sources()[2].name(), QStringLiteral("Chromium \u2013 Default"));
    EXPECT_EQ(model.sources()[2].status, Status(ImportModel::Idle{}));

    // Not while an import runs: its result would have no row.
    holdPool();
    model.importSource(2);
    // A detection would find this fifth source, so a count that stays at 4 shows that none was
    // made.
    write(config / "chromium" / "Profile 1" / "Bookmarks", R"({"roots":{"bookmark_bar":{"children":[]}}})");
    model.detectAgain();
    EXPECT_EQ(model.sources().size(), 4u) << "detected while an import ran";
    held.release();
    ASSERT_TRUE(settled(model));
    EXPECT_TRUE(std::holds_alternative<ImportModel::Done>(model.source(2)->status));
}

// Without a store importSource must return before it touches a status, a signal or a notification.
TEST_F(ImportModelTest, WithoutAStoreNothingImports)
{
    // A file where the data folder should be: the store never opens.
    const std::filesystem::path blocked = dir.path() / "blocked";
    write(blocked, "not a folder");
    auto noStore = std::make_shared<tabs::Profile>(
        blocked / "data", std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{log}));
    ImportModel model(noStore, notifications, pool);
    // Detection needs no store, so there is still a source 0 to try.
    model.detect();
    // Made after the detection, so it counts only what the import attempt causes.
    QSignalSpy changes(&model, &ImportModel::sourcesChanged);
    model.importSource(0);
    // Nothing is expected to happen, so there is no condition to wait for; the pause gives a
    // wrongly started import time to show.
    tabs::test::idle(std::chrono::milliseconds(50));
    EXPECT_EQ(model.source(0)->status, Status(ImportModel::Idle{}));
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(bookmarkPosts + historyPosts, 0);
}

TEST_F(ImportModelTest, AFolderThisUserMayNotReadNeedsAccess)
{
    // As root the files' modes refuse nothing: the check runs as an
    // unprivileged user, who may enter the folders but not read the files.
    for (std::filesystem::path at = safari(); at != dir.path().parent_path(); at = at.parent_path())
        ::chmod(at.c_str(), 0755);
    ::chmod((safari() / "Bookmarks.plist").c_str(), 0600);
    ::tavelin::test::in_child(true, [&] {
        // Null will do for both: detection uses neither, and the import below is handed its store
        // directly.
        ImportModel model(nullptr, nullptr, pool);
        model.detect();
        // Safari comes last in the store's order. The check for an empty list is needed because
        // back() on one is undefined.
        const ImportModel::Source* safariSource = model.sources().empty() ? nullptr : &model.sources().back();
        if (!safariSource || safariSource->source.browser != bindings::FfiBrowser::Safari)
            return false;
        // Detection names the profile's folder as refused, while the import further down names the
        // one file it could not read.
        const Status expected = ImportModel::NeedsFullDiskAccess{QString::fromStdString(safari().string())};
        if (safariSource->status != expected)
            return false;
        // The import itself meets the refused file.
        auto memory = bindings::TavelinStore::inMemory();
        // Called directly because importSource would do nothing on this model, which has no store.
        // It also returns the status at once, with no pool or event loop.
        const Status imported = ImportModel::run(*memory, safariSource->source);
        const auto* refused = std::get_if<ImportModel::NeedsFullDiskAccess>(&imported);
        return refused && refused->path == QString::fromStdString((safari() / "Bookmarks.plist").string());
    });
}

}  // namespace
}  // namespace tavelin::library
