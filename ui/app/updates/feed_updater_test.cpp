// FeedUpdater against a loopback HTTPS server with the test's own authority
// and Ed25519 key, over a temporary program folder.
#include "ui/app/updates/feed_updater.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include "tests/support/files.h"
#include "tests/support/loopback_https_test.h"
#include "ui/app/updates/app_updater.h"
#include "ui/app/updates/feed_test_support.h"
#include "ui/app/updates/update_install.h"
#include "ui/app/updates/update_window.h"

namespace tavelin::updates {
namespace {

namespace fs = std::filesystem;
using test::TarMember;

// The log lines of the "updates" category.
class UpdatesLog final : public base::LogSink {
public:
    void write(const base::LogRecord& record) override
    {
        // Records of other categories are dropped, so a test can compare the whole list with the
        // lines it expects.
        if (record.category == "updates")
            lines.push_back(record.message);
    }
    std::vector<std::string> lines;
};

// Both delegates, writing down every call in order.
class RecordingDelegate final : public UpdateFrameworkDelegate {
public:
    bool updateWillInstallOnQuit(const UpdateItem& item, std::function<void()> installNow) override
    {
        events.push_back("install-on-quit " + item.displayVersionString().toStdString());
        // The handler is kept, not called, so the test decides when the swap happens. `this->` is
        // needed because the parameter hides the member of the same name.
        this->installNow = std::move(installNow);
        return true;
    }
    void updateCycleFinished(const std::optional<QString>& error) override
    {
        // No error gives a bare "finished". An error gives "finished: " and its text, so one
        // comparison covers both the outcome and the message.
        events.push_back(error ? "finished: " + error->toStdString() : "finished");
        // Counted after the event is recorded: once waitForCycles sees the new count, the
        // "finished" line is already in the list.
        ++cycles;
    }
    void updaterAborted(const QString& error) override { events.push_back("aborted: " + error.toStdString()); }
    bool supportsGentleReminders() const override { return true; }
    bool shouldShowScheduledUpdate(const UpdateItem& item) override
    {
        events.push_back("should-show " + item.displayVersionString().toStdString());
        // Declines to have the framework show a scheduled find. The tests then expect "will-show
        // app", or with automatic downloads "install-on-quit".
        return false;
    }
    void willShowUpdate(bool showsItself, const UpdateItem& item, const UserUpdateState& state) override
    {
        // Any stage other than notDownloaded is written as "downloaded".
        events.push_back(std::string(showsItself ? "will-show itself " : "will-show app ") +
                         item.displayVersionString().toStdString() +
                         (state.stage() == UserUpdateState::Stage::notDownloaded ? " not-downloaded" : " downloaded"));
    }
    void userGaveAttention(const UpdateItem& item) override
    {
        events.push_back("attention " + item.displayVersionString().toStdString());
    }
    void willEndUpdateHandling() override { events.push_back("end"); }

    std::vector<std::string> events;
    int cycles = 0;
    // Empty until updateWillInstallOnQuit has run. Calling it before that would throw
    // std::bad_function_call, so a test should first check that it is set.
    std::function<void()> installNow;
};

// Each test starts with an installed program whose binary reads "old", a served archive whose
// binary reads "new", and a signed feed offering 2.0 to a program at 0.1.0. Tests then change a
// route, an option or a file before they make an updater.
class FeedUpdaterTest : public tavelin::test::LoopbackHttpsTest {
protected:
    void SetUp() override
    {
        // Must come first: the lines below already use the base's server_ and front_.
        LoopbackHttpsTest::SetUp();
        fs::create_directories(program / "bin");
        tavelin::test::write_file(program / "bin/tavelin", "old");
        tavelin::test::write_file(program / programFolderMarker, "");
        // The archive goes before the feed, because feedFor takes its size and digest from the
        // `archive` member that serveArchive sets.
        serveArchive(test::tarArchive({{"bin/", '5'}, {"bin/tavelin", '0', "new"}, {programFolderMarker, '0'}}));
        serveFeed(feedFor("2.0"));
    }

    // Builds the feed's JSON text for the archive now being served. Passing a digest or a size
    // makes the feed disagree with that archive while still being a well-formed feed. The version
    // is inserted as it stands, without JSON escaping.
    std::string feedFor(const std::string& version, std::optional<std::string> sha256 = {},
                        std::optional<std::size_t> size = {})
    {
        // In a raw string the "\n" stays a backslash and an n, which is the JSON escape. The
        // reader turns it into a line break, as the check of the window's notes expects.
        return R"({"version":")" + version + R"(","notes":"Faster tabs.\n<b>plain</b>","url":")" +
               front_->url("/tavelin.tar") + R"(","size":)" + std::to_string(size.value_or(archive.size())) +
               R"(,"sha256":")" + sha256.value_or(test::sha256Hex(archive)) + "\"}";
    }

    // Without a signature given, the served bytes are signed with the fixture's key. A test that
    // passes its own can pair a feed with a signature of other bytes or by another key.
    void serveFeed(const std::string& feed, std::optional<std::string> signature = {})
    {
        // Routes are set on server_, whose own address is plain http. front_ gives the https
        // address under which the same routes are reached.
        server_->route("/feed.json", {.status = 200, .content_type = "application/json", .body = feed});
        server_->route("/feed.json.sig",
                       {.status = 200, .content_type = "text/plain", .body = signature.value_or(key.sign(feed))});
    }

    void serveArchive(std::string bytes)
    {
        // Kept as well as served, since feedFor measures and hashes this copy. Feeds built earlier
        // still describe the archive before it.
        archive = std::move(bytes);
        server_->route("/tavelin.tar", {.status = 200, .content_type = "application/x-tar", .body = archive});
    }

    std::unique_ptr<FeedUpdater> updater(std::string feedUrl = {}, std::string publicKey = {})
    {
        auto made = std::make_unique<FeedUpdater>(entries(feedUrl, publicKey), options());
        // One object takes both delegate roles, so the calls of both land in one list in the order
        // they came. Tests reset it by assigning over it, and an updater already made goes on
        // recording into the same object.
        made->makeController(delegate, delegate);
        return made;
    }

    QVariantMap entries(std::string feedUrl = {}, std::string publicKey = {})
    {
        // An empty argument selects the working default, so a test names only the entry it wants
        // to get wrong.
        return {{QString::fromLatin1(updateFeedEntry),
                 QString::fromStdString(feedUrl.empty() ? front_->url("/feed.json") : feedUrl)},
                {QString::fromLatin1(updateKeyEntry),
                 QString::fromStdString(publicKey.empty() ? key.publicKey() : publicKey)}};
    }

    FeedUpdaterOptions options()
    {
        FeedUpdaterOptions options;
        options.version = QStringLiteral("0.1.0");
        options.programFolder = QString::fromStdString(program.string());
        options.settings = &settings;
        // Copied here, so a test that wants a shorter timeout must set the member before it calls
        // updater().
        options.timeout = timeout;
        // The loopback server's certificate comes from the test's own authority, which the system
        // does not know. Without this the https requests would fail.
        options.caCertificates = QSslCertificate::fromPath(QString::fromStdString(certificates_.ca_file.string()));
        // Reads the member at the time of the call, so a test can change the answer after the
        // updater is made.
        options.canReplace = [this](const QString&) { return canReplace; };
        // Only counts, so the test process keeps running and can check whether a restart was asked
        // for.
        options.restart = [this] { ++restarts; };
        return options;
    }

    // Runs the main loop until `cycles` cycles have ended.
    void waitForCycles(int cycles)
    {
        // qWaitFor runs the event loop, which the updater's network replies need. The count runs
        // from the last reset of the delegate, not from this call: a test that does not reset
        // waits for 1, then 2, then 3. After a timeout the ASSERT leaves only this helper, and the
        // test itself goes on.
        ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.cycles >= cycles; }, 20000))
            << "events so far: " << ::testing::PrintToString(delegate.events);
    }

    // A case of a table: no calls heard yet, and no check made before.
    void startAfresh()
    {
        delegate = RecordingDelegate();
        // A last check left by the case before would put the next one a day off, and waitForCycles
        // would time out. This also clears the automatic download setting, so cases set it again.
        // The program folder and `restarts` are not reset.
        settings.clear();
    }

    std::string programFile() const { return tavelin::test::read_file(program / "bin/tavelin"); }

    // Declared before `program` and `settings`, which are initialised from its path. Members are
    // initialised in the order they are declared.
    tavelin::test::TempDir folder;
    const fs::path program = folder.path() / "tavelin";
    // An INI file inside the temporary folder keeps the tests away from the settings of the user
    // who runs them.
    QSettings settings{QString::fromStdString((folder.path() / "settings.ini").string()), QSettings::IniFormat};
    test::SigningKey key;
    std::string archive;
    RecordingDelegate delegate;
    bool canReplace = true;
    int restarts = 0;
    std::chrono::milliseconds timeout{10000};
};

using Events = std::vector<std::string>;

// With downloads off, the delegate refuses to have the find shown and is then told that showing it
// is up to the application. No window opens and nothing is staged.
TEST_F(FeedUpdaterTest, AScheduledFindOfANewerVersionIsLeftToTheApplicationAsAvailable)
{
    auto feed = updater();
    EXPECT_TRUE(feed->automaticallyChecksForUpdates());
    EXPECT_FALSE(feed->automaticallyDownloadsUpdates());
    // No check is on record, so the one begun by startUpdater is due at once.
    EXPECT_FALSE(feed->lastUpdateCheckDate());
    feed->startUpdater();
    waitForCycles(1);
    EXPECT_EQ(delegate.events, (Events{"should-show 2.0", "will-show app 2.0 not-downloaded", "finished"}));
    EXPECT_TRUE(feed->lastUpdateCheckDate());
    EXPECT_EQ(feed->window(), nullptr);
    EXPECT_FALSE(fs::exists(stagingFolderFor(program)));
}

// Follows an update through both halves. The cycle downloads, checks and unpacks into the staging
// folder while the program stays "old". The delegate's handler then swaps the folders, keeps the
// old program in the previous folder and asks for a restart.
TEST_F(FeedUpdaterTest, WithAutomaticDownloadsTheCheckedArchiveIsStagedAndItsHandlerInstallsAndRestarts)
{
    auto feed = updater();
    feed->setAutomaticallyDownloadsUpdates(true);
    EXPECT_TRUE(settings.value(QStringLiteral("tavelin.updates/automaticDownloads")).toBool());
    feed->startUpdater();
    waitForCycles(1);
    // There is no "will-show" here: a staged update is handed over through updateWillInstallOnQuit
    // instead.
    EXPECT_EQ(delegate.events, (Events{"should-show 2.0", "install-on-quit 2.0", "finished"}));
    EXPECT_EQ(tavelin::test::read_file(stagingFolderFor(program) / "bin/tavelin"), "new");
    EXPECT_EQ(programFile(), "old");
    ASSERT_TRUE(delegate.installNow);

    // The swap and the restart request happen within this call, so the results are checked without
    // running the event loop again.
    delegate.installNow();
    EXPECT_EQ(programFile(), "new");
    EXPECT_EQ(tavelin::test::read_file(previousFolderFor(program) / "bin/tavelin"), "old");
    EXPECT_EQ(restarts, 1);
    // Quitting after that installs nothing more.
    feed->applicationWillQuit();
    EXPECT_EQ(programFile(), "new");
}

// The other way to install a staged update: the handler is never called, and quitting does the
// swap. The program changes just the same, but `restarts` stays at 0.
TEST_F(FeedUpdaterTest, QuittingInstallsAStagedUpdateWithoutARestart)
{
    auto feed = updater();
    feed->setAutomaticallyDownloadsUpdates(true);
    feed->startUpdater();
    waitForCycles(1);
    feed->applicationWillQuit();
    EXPECT_EQ(programFile(), "new");
    EXPECT_EQ(restarts, 0);
}

TEST_F(FeedUpdaterTest, AnInstallThatCannotSwapRestartsNothing)
{
    auto feed = updater();
    feed->setAutomaticallyDownloadsUpdates(true);
    feed->startUpdater();
    waitForCycles(1);
    // Taking the staged files away after the cycle has ended makes the swap fail with a plain file
    // system error.
    fs::remove_all(stagingFolderFor(program));
    delegate.installNow();
    // The cycle had already reported "finished", so the failure arrives as a later "aborted" with
    // no second "finished".
    EXPECT_EQ(delegate.events.back(),
              "aborted: could not install the update: could not put the update in place: No such file or directory");
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(programFile(), "old");
}

// Each case breaks one link between the feed's address and its parsed fields. The last is signed
// properly, so it passes the signature check and is stopped by the reader. All end without an
// offer and without a staging folder.
TEST_F(FeedUpdaterTest, AFeedThatFailsItsChecksAbortsTheCycleWithItsError)
{
    const test::SigningKey other;
    const std::string good = feedFor("2.0");
    std::string changed = good;
    // Turns "2.0" into "3.0". The text stays valid JSON of the same length, so only the signature
    // can give the change away.
    changed[changed.find("2.0")] = '3';
    // `serve` sets up the routes and runs inside the loop, so each case replaces what the one
    // before it served.
    const struct {
        const char* name;
        std::function<void()> serve;
        std::string feedUrl;
        std::string key;
        std::string error;
    } cases[] = {
        {"another key",
         [&] { serveFeed(good, other.sign(good)); },
         {},
         {},
         "the feed's signature does not match the update key"},
        {"a changed byte",
         [&] { serveFeed(changed, key.sign(good)); },
         {},
         {},
         "the feed's signature does not match the update key"},
        {"no signature",
         [&] {
             // serveFeed sets both routes, so the signature's must be replaced after it, not
             // before.
             serveFeed(good);
             server_->route("/feed.json.sig", {.status = 404, .content_type = "text/plain", .body = "missing"});
         },
         {},
         {},
         "could not read the feed's signature: HTTP status 404"},
        {"a key that is not one",
         [&] { serveFeed(good); },
         {},
         "bm90IGEga2V5",
         "the update key is not the base64 of a 32-byte Ed25519 public key"},
        {"a feed over 1 MiB",
         [&] {
             // Drops the closing brace, adds a "pad" field and closes the object again. The
             // padding alone is maxFeedBytes long, so the whole is over the limit, yet it is valid
             // JSON with a good signature: size is its only fault.
             const std::string large = good.substr(0, good.size() - 1) + ",\"pad\":\"" +
                                       std::string(FeedUpdater::maxFeedBytes, 'x') + "\"}";
             serveFeed(large);
         },
         {},
         {},
         "could not read the update feed: larger than 1048576 bytes"},
        {"plain http",
         [&] { serveFeed(good); },
         server_->url("/feed.json"),
         {},
         "could not read the update feed: the address is not https"},
        {"a redirect to plain http",
         [&] {
             serveFeed(good);
             // The first address is https and passes the check on the feed's own address. Only the
             // hop to server_ is plain http, so this shows that redirects are checked too.
             server_->redirect("/moved.json", server_->url("/feed.json"));
         },
         front_->url("/moved.json"),
         {},
         "could not read the update feed: redirected to an address that is not https"},
        {"a signed feed that is not one",
         [&] { serveFeed(R"({"version":2})"); },
         {},
         {},
         "the update feed's \"version\" is not a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        c.serve();
        // The address and the key are given at construction, so each case needs an updater of its
        // own.
        auto feed = updater(c.feedUrl, c.key);
        feed->setAutomaticallyDownloadsUpdates(true);
        feed->startUpdater();
        waitForCycles(1);
        // The whole list is compared: the absence of "should-show" proves that no version was
        // offered from a feed that failed.
        EXPECT_EQ(delegate.events, (Events{"aborted: " + c.error, "finished: " + c.error}));
        EXPECT_FALSE(fs::exists(stagingFolderFor(program)));
    }
}

TEST_F(FeedUpdaterTest, AFeedWithoutAnAnswerInTimeAbortsTheCycle)
{
    // Set before updater() copies it into the options. The message gives it in seconds: 300 ms
    // becomes "0.3 s".
    timeout = std::chrono::milliseconds(300);
    // The answer would take 5 s, well past the 300 ms allowed. Only the feed's route changes; the
    // signature served in SetUp stays.
    server_->route("/feed.json", {.status = 200, .body = feedFor("2.0"), .delay = std::chrono::seconds(5)});
    auto feed = updater();
    feed->startUpdater();
    waitForCycles(1);
    EXPECT_EQ(delegate.events, (Events{"aborted: could not read the update feed: no answer within 0.3 s",
                                       "finished: could not read the update feed: no answer within 0.3 s"}));
}

// The feed is valid and signed in every case, so the version is offered first and the fault shows
// only in the archive. The first three fail as downloads; the last two match their feed's size and
// digest and fail because of an entry's path.
TEST_F(FeedUpdaterTest, AnArchiveThatFailsItsChecksStagesAndSwapsNothing)
{
    // Copied because serveArchive overwrites `archive` in the loop. The table's feeds are built
    // before that, so they are measured against this one.
    const std::string good = archive;
    const TarMember marker{programFolderMarker, '0'};
    // The folder, binary and marker of a good archive are all there, which leaves the last entry
    // as the only thing wrong.
    const std::string climbing =
        test::tarArchive({{"bin/", '5'}, {"bin/tavelin", '0', "new"}, marker, {"../escaped", '0', "x"}});
    const std::string absolute =
        test::tarArchive({{"bin/", '5'}, {"bin/tavelin", '0', "new"}, marker, {"/tmp/escaped", '0', "x"}});
    // One byte either way covers both size errors: a feed that says size - 1 makes the archive too
    // large, and one that says size + 1 makes it end too soon.
    const struct {
        const char* name;
        std::string archive;
        std::string feed;
        std::string error;
    } cases[] = {
        {"a wrong SHA-256", good, feedFor("2.0", std::string(64, '0')),
         "could not download the update archive: its SHA-256 does not match the feed's"},
        {"a larger archive", good, feedFor("2.0", {}, good.size() - 1),
         "could not download the update archive: it is larger than the feed's " + std::to_string(good.size() - 1) +
             " bytes"},
        {"a shorter archive", good, feedFor("2.0", {}, good.size() + 1),
         "could not download the update archive: it is " + std::to_string(good.size()) + " bytes, not the feed's " +
             std::to_string(good.size() + 1)},
        {"a .. entry", climbing, {}, "the update archive has an entry with \"..\": \"../escaped\""},
        {"an absolute entry", absolute, {}, "the update archive has an absolute entry: \"/tmp/escaped\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        serveArchive(c.archive);
        // A case without a feed gets one built after serveArchive, so its size and digest are
        // those of the bad archive and the download itself passes.
        serveFeed(c.feed.empty() ? feedFor("2.0") : c.feed);
        auto feed = updater();
        feed->setAutomaticallyDownloadsUpdates(true);
        feed->startUpdater();
        waitForCycles(1);
        EXPECT_EQ(delegate.events, (Events{"should-show 2.0", "aborted: " + c.error, "finished: " + c.error}));
        EXPECT_FALSE(fs::exists(stagingFolderFor(program)));
        // Quitting after a failed cycle must find nothing to install.
        feed->applicationWillQuit();
        EXPECT_EQ(programFile(), "old");
        // The place "../escaped" would reach from the program folder.
        EXPECT_FALSE(fs::exists(folder.path() / "escaped"));
    }
}

// "0.0.9" is lower and "0.1.0" is the same. "0.1" counts as "0.1.0", so it is the same as well.
// The cycle ends with neither an offer nor an error.
TEST_F(FeedUpdaterTest, AVersionNotAboveOursEndsTheCycleQuietly)
{
    for (const std::string version : {"0.1.0", "0.0.9", "0.1"}) {
        SCOPED_TRACE(version);
        startAfresh();
        serveFeed(feedFor(version));
        auto feed = updater();
        feed->startUpdater();
        waitForCycles(1);
        EXPECT_EQ(delegate.events, (Events{"finished"}));
    }
}

TEST_F(FeedUpdaterTest, ChecksFollowTheScheduleWhileAutomatic)
{
    // Counts afresh at each call. The number of requests shows whether a check began, even one
    // that has not ended.
    const auto requests = [&] { return server_->requests().size(); };
    // Off: starting checks nothing.
    auto feed = updater();
    feed->setAutomaticallyChecksForUpdates(false);
    EXPECT_FALSE(settings.value(QStringLiteral("tavelin.updates/automaticChecks")).toBool());
    feed->startUpdater();
    // Runs the event loop for a while, so that a check begun by mistake would have time to reach
    // the server.
    QTest::qWait(300);
    EXPECT_EQ(requests(), 0u);
    // Checked an hour ago: the next check is a day after that one.
    settings.setValue(QStringLiteral("tavelin.updates/lastCheck"), QDateTime::currentDateTimeUtc().addSecs(-3600));
    // Switching checks on plans the next one from the stored date: one hour has passed, so 23
    // remain and no request may go out.
    feed->setAutomaticallyChecksForUpdates(true);
    QTest::qWait(300);
    EXPECT_EQ(requests(), 0u);
    // Checked 25 hours ago: a check is due at once.
    settings.setValue(QStringLiteral("tavelin.updates/lastCheck"), QDateTime::currentDateTimeUtc().addSecs(-25 * 3600));
    // Setting it again while it is already on still reads the stored date anew. 25 hours is past
    // the one-day interval, so the check starts.
    feed->setAutomaticallyChecksForUpdates(true);
    waitForCycles(1);
    EXPECT_EQ(delegate.events, (Events{"should-show 2.0", "will-show app 2.0 not-downloaded", "finished"}));
    // The stored date was 25 hours old; one less than a minute old proves that this check wrote
    // its own.
    EXPECT_GT(*feed->lastUpdateCheckDate(), QDateTime::currentDateTimeUtc().addSecs(-60));
}

TEST_F(FeedUpdaterTest, TheUsersCheckShowsTheNotesAndInstallsAtOnce)
{
    auto feed = updater();
    feed->startUpdater();
    waitForCycles(1);
    // Puts the cycle count back to 0, which is why the next wait is again for one cycle.
    delegate = RecordingDelegate();
    feed->checkForUpdates();
    waitForCycles(1);
    // The delegate is not asked whether to show a check the user made, so there is no
    // "should-show", and the updater shows the find itself.
    EXPECT_EQ(delegate.events, (Events{"will-show itself 2.0 not-downloaded", "finished"}));
    UpdateWindow* window = feed->window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("update-title"))->text(), "tavelin 2.0 is available");
    // The tags come back as characters, so the notes are shown as text and not read as markup.
    EXPECT_EQ(window->findChild<QPlainTextEdit*>(QStringLiteral("update-notes"))->toPlainText(),
              "Faster tabs.\n<b>plain</b>");
    EXPECT_FALSE(window->findChild<QLabel*>(QStringLiteral("update-address"))->isVisible());
    auto* install = window->findChild<QPushButton*>(QStringLiteral("install-update"));
    ASSERT_TRUE(install->isVisible());
    EXPECT_EQ(install->text(), "Install Update");
    EXPECT_EQ(window->findChild<QPushButton*>(QStringLiteral("later"))->text(), "Later");

    // Only now is the archive fetched. That needs the event loop, so the test waits for the
    // restart that ends the install.
    install->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return restarts > 0; }, 20000));
    EXPECT_EQ(programFile(), "new");
    // The install adds "attention" and "end" but no second "finished": the cycle was over when the
    // window appeared.
    EXPECT_EQ(delegate.events, (Events{"will-show itself 2.0 not-downloaded", "finished", "attention 2.0", "end"}));
}

TEST_F(FeedUpdaterTest, TheUsersCheckDuringAScheduledOneRunsAfterIt)
{
    // The 300 ms delay holds the scheduled check open long enough for the user's check to arrive
    // during it. The bytes are those signed in SetUp, so that signature still holds.
    server_->route("/feed.json", {.status = 200, .body = feedFor("2.0"), .delay = std::chrono::milliseconds(300)});
    auto feed = updater();
    feed->startUpdater();
    // The scheduled check is under way once the feed is asked for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server_->requests().empty(); }, 20000));
    feed->checkForUpdates();
    waitForCycles(2);
    // The scheduled cycle runs to its end unchanged before the user's begins. The second request
    // is neither dropped nor merged into the first.
    EXPECT_EQ(delegate.events, (Events{"should-show 2.0", "will-show app 2.0 not-downloaded", "finished",
                                       "will-show itself 2.0 not-downloaded", "finished"}));
    ASSERT_NE(feed->window(), nullptr);
}

// Both cases end the same way: with a folder that may not be swapped, even automatic downloads
// only announce the version, and the user's window offers the address in place of the install
// button.
TEST_F(FeedUpdaterTest, WhenTheProgramFolderCannotBeReplacedTheWindowGivesTheArchivesAddress)
{
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"a parent this user cannot write", [&] { canReplace = false; }},
        // A shared prefix (make install's ~/.local) is never swapped.
        {"a folder not marked as the program's own", [&] { fs::remove(program / programFolderMarker); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        // Runs after startAfresh and before the updater is made, so the folder is already
        // irreplaceable when the first check starts.
        c.make();
        auto feed = updater();
        feed->setAutomaticallyDownloadsUpdates(true);
        feed->startUpdater();
        waitForCycles(1);
        // Nothing is downloaded: the application only hears of it.
        EXPECT_EQ(delegate.events, (Events{"should-show 2.0", "will-show app 2.0 not-downloaded", "finished"}));
        delegate = RecordingDelegate();

        feed->checkForUpdates();
        waitForCycles(1);
        // A QPointer turns null when the window is destroyed, which lets the wait below see it go.
        // A plain pointer would be left dangling.
        QPointer<UpdateWindow> window = feed->window();
        ASSERT_TRUE(window);
        const QLabel* address = window->findChild<QLabel*>(QStringLiteral("update-address"));
        EXPECT_TRUE(address->isVisible());
        // Only the end is compared, as the label may put words before the address.
        EXPECT_TRUE(address->text().endsWith(QString::fromStdString(front_->url("/tavelin.tar"))))
            << address->text().toStdString();
        EXPECT_FALSE(window->findChild<QPushButton*>(QStringLiteral("install-update"))->isVisible());

        window->findChild<QPushButton*>(QStringLiteral("later"))->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 5000));
        // Closing with "later" also counts as the user's attention and ends the handling, though
        // nothing was installed.
        EXPECT_EQ(delegate.events, (Events{"will-show itself 2.0 not-downloaded", "finished", "attention 2.0", "end"}));
        EXPECT_EQ(feed->window(), nullptr);
        EXPECT_FALSE(fs::exists(stagingFolderFor(program)));
        EXPECT_EQ(programFile(), "old");
        // Undoes what either case changed, since startAfresh restores neither the flag nor the
        // marker file.
        canReplace = true;
        tavelin::test::write_file(program / programFolderMarker, "");
    }
}

// Unlike a scheduled check, the user's opens a window even when there is nothing to offer. The
// delegate is not reset here, so the waits count up from 1 to 3.
TEST_F(FeedUpdaterTest, TheUsersCheckSaysWhenNothingIsNewerOrTheCheckFailed)
{
    serveFeed(feedFor("0.1.0"));
    auto feed = updater();
    feed->startUpdater();
    waitForCycles(1);
    feed->checkForUpdates();
    waitForCycles(2);
    ASSERT_NE(feed->window(), nullptr);
    EXPECT_EQ(feed->window()->findChild<QLabel*>(QStringLiteral("update-title"))->text(), "You're up to date");
    EXPECT_EQ(feed->window()->findChild<QLabel*>(QStringLiteral("update-message"))->text(),
              "tavelin 0.1.0 is the newest version.");

    // The feed's route stays good, so the check fails at the signature alone.
    server_->route("/feed.json.sig", {.status = 404, .content_type = "text/plain", .body = "missing"});
    feed->checkForUpdates();
    waitForCycles(3);
    EXPECT_EQ(feed->window()->findChild<QLabel*>(QStringLiteral("update-title"))->text(), "The update check failed");
    EXPECT_EQ(feed->window()->findChild<QLabel*>(QStringLiteral("update-message"))->text(),
              "could not read the feed's signature: HTTP status 404");
    EXPECT_EQ(delegate.events.back(), "finished: could not read the feed's signature: HTTP status 404");
}

// The application's updater over this framework, as the application makes it.
TEST_F(FeedUpdaterTest, TheApplicationsUpdaterShowsWhatTheFeedOffersAndLogsWhatStopsIt)
{
    const test::SigningKey other;
    const struct {
        const char* name;
        bool downloads;
        std::string key;
        AppUpdater::Notice notice;
        std::vector<std::string> log;
    } cases[] = {
        {"2.0 found", false, key.publicKey(), AppUpdater::Notice::available(QStringLiteral("2.0")), {}},
        {"2.0 downloaded", true, key.publicKey(), AppUpdater::Notice::readyToRestart(QStringLiteral("2.0")), {}},
        {"another key",
         true,
         other.publicKey(),
         AppUpdater::Notice::none(),
         {"update check stopped: the feed's signature does not match the update key"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        // Written after startAfresh has cleared the settings and before the updater is built, so
        // it is found as a stored choice.
        settings.setValue(QStringLiteral("tavelin.updates/automaticDownloads"), c.downloads);
        // Shared with the logger, so the lines can still be read here.
        auto log = std::make_shared<UpdatesLog>();
        AppUpdater app({.framework = std::make_unique<FeedUpdater>(entries({}, c.key), options()),
                        .entries = entries({}, c.key),
                        .notifications = nullptr,
                        .defaults = &settings,
                        .logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{log}),
                        .isActive = [] { return true; }});
        EXPECT_TRUE(app.isRunning());
        // The fixture's delegate is not connected to this updater, so waitForCycles would never
        // see a cycle. The recorded last check marks the end instead.
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.lastCheck().has_value(); }, 20000));
        EXPECT_EQ(app.notice(), c.notice);
        EXPECT_EQ(log->lines, c.log);
        // True only for "2.0 downloaded". The first case downloads nothing, and the third has
        // downloads on but is stopped at the signature.
        EXPECT_EQ(app.canInstallNow(), c.downloads && c.log.empty());
        if (app.canInstallNow()) {
            // With an update staged, showing the notice installs it and asks for the restart.
            app.showNotice();
            EXPECT_EQ(programFile(), "new");
            // Exact although `restarts` is not reset between cases, because only one case gets
            // this far.
            EXPECT_EQ(restarts, 1);
        }
    }
}

}  // namespace
}  // namespace tavelin::updates
