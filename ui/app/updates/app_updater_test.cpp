// The application updater over a scripted framework, its system
// notifications going to a notification server of the test's own on a
// private session bus.
#include "ui/app/updates/app_updater.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QSettings>
#include <QSignalSpy>

#include "tests/support/temp_dir.h"
#include "ui/app/panel/dbus_test_support.h"
#include "ui/app/tabs/model_test_support.h"
#include "ui/app/updates/desktop_notifications.h"
#include "ui/app/updates/update_test_support.h"

namespace tavelin::updates {
namespace {

using Notice = AppUpdater::Notice;
using Stage = UserUpdateState::Stage;
using tabs::test::runUntil;

// Gives a new name on each call. QtDBus keeps its connections by name, so the server and the
// client of one harness need different names to be separate peers on the bus.
QString connectionName()
{
    // Lives as long as the process, so the numbering runs on across tests and a later harness does
    // not meet an earlier one's name.
    static int made = 0;
    return QStringLiteral("updater-test-%1").arg(++made);
}

// Keeps only records of exactly the error level, in order, as "category: message". Tests compare
// the whole list, so an empty one asserts that nothing was logged as an error.
std::vector<std::string> errors(const base::CaptureSink& sink)
{
    std::vector<std::string> found;
    for (const base::LogRecord& record : sink.records())
        if (record.level == base::LogLevel::error)
            found.push_back(record.category + ": " + record.message);
    return found;
}

// An updater over a scripted framework, with the test's notification server
// on its own bus unless told to have none.
class Harness {
public:
    // The members are built in the order of their declaration, which this list relies on: bus
    // before both connections to it, dir before the settings file inside it. The default entries
    // hold a key that is not blank, so the updater starts. With withServer false, server_ stays
    // null.
    explicit Harness(bool withServer = true, QVariantMap entries = {{updateKeyEntry, QStringLiteral("key")}})
        : server_(withServer ? std::make_unique<test::FakeNotificationServer>(bus.connect(connectionName())) : nullptr),
          notifications(bus.connect(connectionName())),
          defaults(QString::fromStdString((dir.path() / "settings.ini").string()), QSettings::IniFormat)
    {
        auto scripted = std::make_unique<test::ScriptedFramework>();
        // Taken before the move below: the updater owns the framework afterwards, and this pointer
        // is good only while the updater lives.
        framework = scripted.get();
        updater = std::make_unique<AppUpdater>(AppUpdater::Services{
            .framework = std::move(scripted),
            .entries = std::move(entries),
            .notifications = &notifications,
            .defaults = &defaults,
            .logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{log}),
            .isActive = [this] { return active; },
            .activate = [this] { ++activations; },
        });
        // Every click the updater hears, in order, including the marker's.
        notifications.onClick = [this, heard = notifications.onClick](const QString& identifier) {
            // This wraps the handler found in onClick once the updater is built, so the assignment
            // has to come after the updater's construction. The click is passed on unfiltered;
            // telling the marker from its own notification is left to the updater.
            clicked << identifier;
            heard(identifier);
        };
    }

    // Only for a harness built with a server; without one there is nothing to dereference.
    [[nodiscard]] test::FakeNotificationServer& server() const { return *server_; }

    // Lets the updater's notification task and its calls run to their end.
    void settle()
    {
        // Events run first because a task that is still queued has made no call yet, and the count
        // would read zero too early. From then on a call made inside an answer keeps the count
        // above zero, so the wait spans GetCapabilities and the Notify that follows it.
        QCoreApplication::processEvents();
        EXPECT_TRUE(runUntil([&] { return notifications.pendingCalls() == 0; }));
    }

    // Clicks a notification of another identifier and waits until it is
    // heard: the bus keeps the server's order, so every signal sent before
    // it has been handled by then.
    void barrier()
    {
        // The marker is posted once per harness, at the first barrier; zero means it has not been
        // yet.
        if (!marker) {
            notifications.add(QString::fromLatin1(markerIdentifier), {QString::fromLatin1(markerIdentifier), {}},
                              [](auto) {});
            // The click below needs the id the server gave, and DesktopNotifications ignores
            // clicks on that id until the answer has brought it back.
            settle();
            marker = server().notified.back().id;
        }
        // An earlier barrier may have clicked the marker already, so the wait is for one click
        // more than before: with one heard, it ends at the second.
        const qsizetype heard = clicked.count(QString::fromLatin1(markerIdentifier));
        server().invoke(marker, QStringLiteral("default"));
        EXPECT_TRUE(runUntil([&] { return clicked.count(QString::fromLatin1(markerIdentifier)) > heard; }));
    }

    // Used both as the marker's identifier and as its title. The server sees only the title, and
    // by it the tests tell the marker from the updater's own posts.
    static constexpr char markerIdentifier[] = "tavelin.marker";

    // Declared before everything that connects to it, so it is destroyed after them.
    panel::test::PrivateBus bus;

private:
    std::unique_ptr<test::FakeNotificationServer> server_;

public:
    DesktopNotifications notifications;
    ::tavelin::test::TempDir dir;
    // The file lies in this harness's own directory, so no version counts as announced at the
    // start and no other settings are touched.
    QSettings defaults;
    std::shared_ptr<base::CaptureSink> log = std::make_shared<base::CaptureSink>();
    test::ScriptedFramework* framework = nullptr;
    // Declared after notifications and defaults, to which it is given bare pointers, so it is
    // destroyed before them.
    std::unique_ptr<AppUpdater> updater;
    // Read through isActive whenever the updater asks, so a test can still set it after
    // construction, before the first step.
    bool active = false;
    int activations = 0;
    // Raised by the handler that the installOnQuit step hands to the updater.
    int installs = 0;
    QStringList clicked;
    uint marker = 0;
};

// One event of a scenario, carried out by run(). The version matters only to the steps that hand
// over an item: found, downloaded, showsItself, installOnQuit and attention.
struct Step {
    enum Kind {
        found,            // the framework leaves a found update to the application
        downloaded,       // the same, already downloaded
        showsItself,      // the framework shows a found update in its own window
        installOnQuit,    // a downloaded update will install at quit, with a handler
        clickNotice,      // the sidebar's notice
        attention,        // the user looked at the update in the framework's window
        endHandling,      // the framework's window for the update closed
        clickOurs,        // a click on our system notification
        clickForeign,     // another application's notification
        clickNonDefault,  // another action than the default on ours
        clickOtherName,   // our notification under another identifier
    };
    Kind kind;
    QString version = {};
};

// A scenario and the state expected after its last step. The defaults mean "none", so a case that
// leaves out a field still asserts that nothing was posted, written, installed or withdrawn. The
// notice has no such default and each case names it.
struct Case {
    const char* name;
    bool active;
    std::vector<Step> steps{};
    Notice notice;
    // The system notifications' titles and bodies, in order.
    std::vector<std::pair<QString, QString>> posted{};
    // Empty: never written.
    QString announced{};
    int userChecks = 0;
    int installs = 0;
    int activations = 0;
    // Notifications the updater withdrew.
    std::size_t withdrawn = 0;
};

// The body shows which state a post was made in: this one for an update still to be fetched,
// readyBody for one that needs only the restart.
const QString foundBody = QStringLiteral("Click to see what's new and update.");
const QString readyBody = QStringLiteral("Restart tavelin to update.");

// Plays one event against the updater, either by calling it through the framework's interfaces or
// by sending a click over the bus. Clicks that should be ignored leave no trace to wait for, so
// those steps use barrier() to know that the click has been handled.
void run(Harness& h, const Step& step)
{
    const UpdateItem item(step.version);
    // Searches from the newest post back and skips the marker, so an earlier barrier does not
    // change which notification gets clicked. With nothing posted it records a failure and returns
    // 0U, unsigned like the ids because the returns of a lambda must agree in type.
    const auto lastOurs = [&] {
        for (auto call = h.server().notified.rbegin(); call != h.server().notified.rend(); ++call)
            if (call->summary != QLatin1String(Harness::markerIdentifier))
                return call->id;
        ADD_FAILURE() << "nothing was posted";
        return 0U;
    };
    switch (step.kind) {
    case Step::found:
        h.framework->driver->willShowUpdate(false, item, UserUpdateState(Stage::notDownloaded));
        break;
    case Step::downloaded:
        h.framework->driver->willShowUpdate(false, item, UserUpdateState(Stage::downloaded));
        break;
    case Step::showsItself:
        h.framework->driver->willShowUpdate(true, item, UserUpdateState(Stage::notDownloaded));
        break;
    case Step::installOnQuit:
        // The updater has to answer true. The handler only counts, so installs tells whether a
        // later click ran it.
        EXPECT_TRUE(h.framework->updater->updateWillInstallOnQuit(item, [&h] { ++h.installs; }));
        break;
    case Step::clickNotice:
        h.updater->showNotice();
        break;
    case Step::attention:
        h.framework->driver->userGaveAttention(item);
        break;
    case Step::endHandling:
        h.framework->driver->willEndUpdateHandling();
        break;
    case Step::clickOurs: {
        // A click crosses the bus and is not among the pending calls, so settle() would not wait
        // for it. The activation is the sign that it arrived, measured against the count before.
        const int before = h.activations;
        h.server().invoke(lastOurs(), QStringLiteral("default"));
        EXPECT_TRUE(runUntil([&] { return h.activations > before; }));
        break;
    }
    case Step::clickForeign:
        // The id 9999 plays a notification of another application, whose clicks the server
        // broadcasts to us as well.
        h.server().invoke(9999, QStringLiteral("default"));
        h.barrier();
        break;
    case Step::clickNonDefault:
        // The id is ours but the action is not, so the click must be dropped for its action alone.
        h.server().invoke(lastOurs(), QStringLiteral("later"));
        h.barrier();
        break;
    // Unlike a foreign click, the marker's click does reach the updater's handler, which has to
    // reject it by its identifier.
    case Step::clickOtherName:
        // The marker is a notification of ours under another identifier.
        h.barrier();
        break;
    }
    // Each step ends with the calls answered, so the next one finds the post recorded and its id
    // known; clickOurs depends on that.
    h.settle();
}

const QString v2 = QStringLiteral("2.0");
// A second version shows that an announcement is held back for its own version only.
const QString v21 = QStringLiteral("2.1");

// Each case plays its steps on a fresh harness and then compares every visible effect: notice,
// posts, stored version, checks, installs, activations, withdrawals and errors.
TEST(AppUpdaterTest, NoticesNotificationsAndClicksFollowTheFrameworksAnswers)
{
    // In the second case, finding 2.0 posts once and stores "2.0". The same version becoming ready
    // posts nothing more, as it is already announced, and 2.1 differs from the stored version, so
    // it posts again and leaves "2.1" stored. Note the ready case with endHandling: its
    // notification is withdrawn, yet its notice stays, since the restart is still due.
    const Case cases[] = {
        {.name = "active: the notice changes, no notification, the default untouched",
         .active = true,
         .steps = {{Step::found, v2}},
         .notice = Notice::available(v2),
         .posted = {},
         .announced = {}},
        {.name = "background: 2.0 once, 2.0 ready again none, 2.1 posts again",
         .active = false,
         .steps = {{Step::found, v2}, {Step::installOnQuit, v2}, {Step::found, v21}},
         .notice = Notice::available(v21),
         .posted = {{QStringLiteral("tavelin 2.0 is available"), foundBody},
                    {QStringLiteral("tavelin 2.1 is available"), foundBody}},
         .announced = v21},
        {.name = "ready first: the restart body",
         .active = false,
         .steps = {{Step::installOnQuit, v2}},
         .notice = Notice::readyToRestart(v2),
         .posted = {{QStringLiteral("tavelin 2.0 is available"), readyBody}},
         .announced = v2},
        {.name = "a downloaded stage is ready to restart",
         .active = true,
         .steps = {{Step::downloaded, v2}},
         .notice = Notice::readyToRestart(v2)},
        {.name = "the framework showing it itself changes nothing",
         .active = false,
         .steps = {{Step::showsItself, v2}},
         .notice = Notice::none()},
        {.name = "Update Available opens the framework's window",
         .active = true,
         .steps = {{Step::found, v2}, {Step::clickNotice}},
         .notice = Notice::available(v2),
         .userChecks = 1},
        {.name = "Restart to Update with a handler installs now",
         .active = true,
         .steps = {{Step::installOnQuit, v2}, {Step::clickNotice}},
         .notice = Notice::readyToRestart(v2),
         .installs = 1},
        {.name = "Restart to Update without a handler opens the framework's window",
         .active = true,
         .steps = {{Step::downloaded, v2}, {Step::clickNotice}},
         .notice = Notice::readyToRestart(v2),
         .userChecks = 1},
        {.name = "the framework's window closed: the notice goes, the notification is withdrawn",
         .active = false,
         .steps = {{Step::found, v2}, {Step::endHandling}},
         .notice = Notice::none(),
         .posted = {{QStringLiteral("tavelin 2.0 is available"), foundBody}},
         .announced = v2,
         .withdrawn = 1},
        {.name = "the user's attention likewise",
         .active = false,
         .steps = {{Step::found, v2}, {Step::attention, v2}},
         .notice = Notice::none(),
         .posted = {{QStringLiteral("tavelin 2.0 is available"), foundBody}},
         .announced = v2,
         .withdrawn = 1},
        {.name = "a ready notice stays when the window closes",
         .active = false,
         .steps = {{Step::installOnQuit, v2}, {Step::endHandling}},
         .notice = Notice::readyToRestart(v2),
         .posted = {{QStringLiteral("tavelin 2.0 is available"), readyBody}},
         .announced = v2,
         .withdrawn = 1},
        {.name = "a click on the notification activates and shows the update",
         .active = false,
         .steps = {{Step::found, v2}, {Step::clickOurs}},
         .notice = Notice::available(v2),
         .posted = {{QStringLiteral("tavelin 2.0 is available"), foundBody}},
         .announced = v2,
         .userChecks = 1,
         .activations = 1},
        {.name = "a click on a ready notification installs",
         .active = false,
         .steps = {{Step::installOnQuit, v2}, {Step::clickOurs}},
         .notice = Notice::readyToRestart(v2),
         .posted = {{QStringLiteral("tavelin 2.0 is available"), readyBody}},
         .announced = v2,
         .installs = 1,
         .activations = 1},
        {.name = "another application's notification is ignored",
         .active = false,
         .steps = {{Step::found, v2}, {Step::clickForeign}},
         .notice = Notice::available(v2),
         .posted = {{QStringLiteral("tavelin 2.0 is available"), foundBody}},
         .announced = v2},
        {.name = "an action other than the default is ignored",
         .active = false,
         .steps = {{Step::found, v2}, {Step::clickNonDefault}},
         .notice = Notice::available(v2),
         .posted = {{QStringLiteral("tavelin 2.0 is available"), foundBody}},
         .announced = v2},
        {.name = "a notification under another identifier is ignored",
         .active = false,
         .steps = {{Step::found, v2}, {Step::clickOtherName}},
         .notice = Notice::available(v2),
         .posted = {{QStringLiteral("tavelin 2.0 is available"), foundBody}},
         .announced = v2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, or a version stored by one case would silence the notification
        // of the next.
        Harness h;
        // Without a bus daemon the test cannot say anything about the updater, so it is skipped
        // and not failed.
        if (!h.bus.started())
            GTEST_SKIP() << "dbus-daemon did not start";
        // An absent server counts as a quiet refusal, so without this check a missing post would
        // look like the updater's doing.
        ASSERT_TRUE(h.server().registered());
        h.active = c.active;
        for (const Step& step : c.steps)
            run(h, step);
        EXPECT_EQ(h.updater->notice(), c.notice);
        // As standard strings, so a failure prints them.
        std::vector<std::pair<std::string, std::string>> posted, expected;
        // Barriers add the marker to the server's list; it is left out so that the rest can be
        // compared with the case's posts in order.
        for (const test::NotifyCall& call : h.server().notified) {
            if (call.summary == QLatin1String(Harness::markerIdentifier))
                continue;
            posted.emplace_back(call.summary.toStdString(), call.body.toStdString());
            // The list holds an action's key followed by its label, so these two strings are one
            // action.
            EXPECT_EQ(call.actions, (QStringList{QStringLiteral("default"), QStringLiteral("Show")}));
        }
        for (const auto& [title, body] : c.posted)
            expected.emplace_back(title.toStdString(), body.toStdString());
        EXPECT_EQ(posted, expected);
        EXPECT_EQ(h.defaults.value(QString::fromLatin1(AppUpdater::notifiedVersionKey)).toString().toStdString(),
                  c.announced.toStdString());
        // A missing key also reads as an empty string, so the comparison above cannot tell "never
        // written" from "written empty"; this one can.
        EXPECT_EQ(h.defaults.contains(QString::fromLatin1(AppUpdater::notifiedVersionKey)), !c.announced.isEmpty());
        EXPECT_EQ(h.framework->userChecks, c.userChecks);
        EXPECT_EQ(h.installs, c.installs);
        EXPECT_EQ(h.activations, c.activations);
        // CloseNotification is sent without waiting for a reply and so is not covered by settle().
        // The wait gives it time to arrive, and the exact comparison after it catches one too
        // many.
        EXPECT_TRUE(runUntil([&] { return h.server().closedByClient.size() >= c.withdrawn; }));
        EXPECT_EQ(h.server().closedByClient.size(), c.withdrawn);
        EXPECT_EQ(errors(*h.log), std::vector<std::string>{});
    }
}

// Only a key entry that is present and blank holds the updater back, whether empty or made of
// spaces and a tab. A missing entry and one that is not a string both let it start.
TEST(AppUpdaterTest, ABlankKeyEntryNeverStartsTheUpdaterAndAMissingOneDoes)
{
    const QDateTime checked = QDateTime::fromSecsSinceEpoch(1'800'000'000);
    const struct {
        const char* name;
        QVariantMap entries;
        bool running;
    } cases[] = {
        {"missing", {}, true},
        {"spaces", {{updateKeyEntry, QStringLiteral("  \t ")}}, false},
        {"empty", {{updateKeyEntry, QString()}}, false},
        {"a key", {{updateKeyEntry, QStringLiteral("MCowBQYDK2VwAyEA")}}, true},
        {"not a string", {{updateKeyEntry, 7}}, true},
        {"only the feed", {{updateFeedEntry, QStringLiteral("https://127.0.0.1/feed.json")}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scripted = std::make_unique<test::ScriptedFramework>();
        test::ScriptedFramework& framework = *scripted;
        // Set before the updater is built, so that the stopped cases show it reporting no last
        // check although the framework has one.
        framework.lastCheck = checked;
        AppUpdater updater({.framework = std::move(scripted), .entries = c.entries, .isActive = [] { return true; }});
        // The controller is made, with the updater as both its delegates, even where the updater
        // is then not started.
        EXPECT_EQ(framework.controllersMade, 1);
        EXPECT_EQ(framework.updater, &updater);
        EXPECT_EQ(framework.driver, &updater);
        EXPECT_EQ(updater.controller(), &framework);
        EXPECT_EQ(framework.starts, c.running ? 1 : 0);
        EXPECT_EQ(updater.isRunning(), c.running);
        EXPECT_EQ(updater.lastCheck(), c.running ? std::optional(checked) : std::nullopt);
        EXPECT_EQ(updater.notice(), Notice::none());
    }
}

// With no framework there is no controller: the setters change nothing and emit nothing, and the
// other calls return without effect. The notifications, settings and logger are left out too.
TEST(AppUpdaterTest, WithoutAFrameworkNothingRunsAndNothingFails)
{
    AppUpdater updater({.entries = {}, .isActive = [] { return false; }});
    EXPECT_EQ(updater.controller(), nullptr);
    EXPECT_FALSE(updater.isRunning());
    EXPECT_FALSE(updater.checksAutomatically());
    QSignalSpy changed(&updater, &AppUpdater::settingsChanged);
    updater.setChecksAutomatically(true);
    EXPECT_FALSE(updater.checksAutomatically());
    EXPECT_EQ(changed.count(), 0);
    updater.showNotice();
    updater.refreshLastCheck();
    EXPECT_EQ(updater.lastCheck(), std::nullopt);
}

TEST(AppUpdaterTest, AnswersTheFrameworksQuestionsAndFollowsItsCycle)
{
    auto log = std::make_shared<base::CaptureSink>();
    auto scripted = std::make_unique<test::ScriptedFramework>();
    test::ScriptedFramework& framework = *scripted;
    // Empty entries have no blank key, so the updater runs. It is always active here, so a found
    // update changes the notice without needing a notification service.
    AppUpdater updater({.framework = std::move(scripted),
                        .entries = {},
                        .logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{log}),
                        .isActive = [] { return true; }});
    EXPECT_TRUE(framework.driver->supportsGentleReminders());
    // Together these two answers make the framework leave a scheduled update to the application's
    // own notice.
    EXPECT_FALSE(framework.driver->shouldShowScheduledUpdate(UpdateItem(v2)));
    EXPECT_EQ(updater.lastCheck(), std::nullopt);

    QSignalSpy checked(&updater, &AppUpdater::lastCheckChanged);
    // The framework's time changes first, because the updater reads it when the cycle is reported
    // finished.
    framework.lastCheck = QDateTime::fromSecsSinceEpoch(1'800'000'000);
    framework.updater->updateCycleFinished(std::nullopt);
    EXPECT_EQ(updater.lastCheck(), framework.lastCheck);
    EXPECT_EQ(checked.count(), 1);
    // One day later (86,400 seconds more), so the updated value can be told from the first. A
    // cycle that ended in an error must refresh the time too.
    framework.lastCheck = QDateTime::fromSecsSinceEpoch(1'800'086'400);
    framework.updater->updateCycleFinished(QStringLiteral("The feed could not be read."));
    EXPECT_EQ(updater.lastCheck(), framework.lastCheck);

    // Puts a notice up, so that the checks below can show that an aborted check leaves it
    // standing.
    framework.driver->willShowUpdate(false, UpdateItem(v2), UserUpdateState(Stage::notDownloaded));
    framework.updater->updaterAborted(QStringLiteral("The feed's signature does not match."));
    // The only error is the abort; the failed cycle before it was not logged as one.
    EXPECT_EQ(errors(*log),
              std::vector<std::string>{"updates: update check stopped: The feed's signature does not match."});
    EXPECT_EQ(updater.notice(), Notice::available(v2));

    QSignalSpy settings(&updater, &AppUpdater::settingsChanged);
    updater.setChecksAutomatically(false);
    updater.setDownloadsAutomatically(true);
    EXPECT_FALSE(framework.checks);
    EXPECT_TRUE(framework.downloads);
    EXPECT_FALSE(updater.checksAutomatically());
    EXPECT_TRUE(updater.downloadsAutomatically());
    // One signal for each of the two setters.
    EXPECT_EQ(settings.count(), 2);
    updater.checkForUpdates();
    EXPECT_EQ(framework.userChecks, 1);
}

TEST(AppUpdaterTest, WithoutANotificationServerTheVersionCountsAsAnnounced)
{
    // No server() exists here, so only steps that do not touch it may be run; found is one of
    // them.
    Harness h(false);
    if (!h.bus.started())
        GTEST_SKIP() << "dbus-daemon did not start";
    run(h, {Step::found, v2});
    // The refusal comes without a failure, so no error is logged, and the version is stored all
    // the same.
    EXPECT_EQ(h.defaults.value(QString::fromLatin1(AppUpdater::notifiedVersionKey)).toString(), v2);
    EXPECT_EQ(h.updater->notice(), Notice::available(v2));
    EXPECT_EQ(errors(*h.log), std::vector<std::string>{});
}

// Fails the two calls of a post in turn. If GetCapabilities fails, Notify is not sent, hence 0
// calls; if Notify fails, the server has still seen it, hence 1. Both give the same log line, and
// the version still counts as announced.
TEST(AppUpdaterTest, NotificationFailuresAreLoggedAndChangeNothingElse)
{
    const struct {
        const char* name;
        bool failCapabilities;
        std::size_t notifyCalls;
    } cases[] = {{"the authorisation", true, 0}, {"the request", false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (!h.bus.started())
            GTEST_SKIP() << "dbus-daemon did not start";
        (c.failCapabilities ? h.server().failCapabilities : h.server().failNotify) = QStringLiteral("server gone away");
        run(h, {Step::found, v2});
        EXPECT_EQ(errors(*h.log), std::vector<std::string>{"updates: update notification failed: server gone away"});
        EXPECT_EQ(h.server().notified.size(), c.notifyCalls);
        EXPECT_EQ(h.updater->notice(), Notice::available(v2));
        EXPECT_EQ(h.defaults.value(QString::fromLatin1(AppUpdater::notifiedVersionKey)).toString(), v2);
    }
}

TEST(AppUpdaterTest, CheckForUpdatesIsEnabledWhileTheUpdaterRunsAndChecks)
{
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running ? "running" : "a blank key");
        auto scripted = std::make_unique<test::ScriptedFramework>();
        test::ScriptedFramework& framework = *scripted;
        // A single space is a blank key and keeps the updater from starting.
        const QVariantMap entries{{updateKeyEntry, running ? QStringLiteral("key") : QStringLiteral(" ")}};
        AppUpdater updater({.framework = std::move(scripted), .entries = entries, .isActive = [] { return true; }});
        QAction item(QStringLiteral("Check for Updates\u2026"));
        bindCheckForUpdates(item, updater);
        // Checked right after binding: the item takes the updater's state at once, without waiting
        // for a signal.
        EXPECT_EQ(item.isEnabled(), running);
        item.trigger();
        // A disabled item does nothing.
        EXPECT_EQ(framework.userChecks, running ? 1 : 0);
    }
}

// Exercises DesktopNotifications without an updater, following the ids the server gives through
// withdrawal, replacement and closing.
TEST(DesktopNotificationsTest, APostAnsweredAfterItsWithdrawalIsWithdrawnAndAnotherReplacesIt)
{
    panel::test::PrivateBus bus;
    if (!bus.started())
        GTEST_SKIP() << "dbus-daemon did not start";
    test::FakeNotificationServer server(bus.connect(connectionName()));
    ASSERT_TRUE(server.registered());
    DesktopNotifications notifications(bus.connect(connectionName()));
    // No events need to run first, as in Harness::settle(): add() raises the count before it
    // returns.
    const auto settle = [&] { EXPECT_TRUE(runUntil([&] { return notifications.pendingCalls() == 0; })); };

    // Withdrawn before the server gave its id.
    notifications.add(QStringLiteral("a"), {QStringLiteral("one"), QString()}, [](auto) {});
    // No events have run since the post, so its id is unknown. The removal raises the generation
    // from 1 to 2, and the answer, still carrying 1, is closed on arrival.
    notifications.removeDelivered(QStringLiteral("a"));
    settle();
    ASSERT_EQ(server.notified.size(), 1U);
    EXPECT_TRUE(runUntil([&] { return server.closedByClient.size() == 1; }));
    EXPECT_EQ(server.closedByClient, std::vector<uint>{server.notified[0].id});

    // Shown, then posted again under the same identifier: replaced.
    notifications.add(QStringLiteral("a"), {QStringLiteral("two"), QString()}, [](auto) {});
    // The id of "two" must be known before the next post, which names it as the one to replace.
    settle();
    notifications.add(QStringLiteral("a"), {QStringLiteral("three"), QString()}, [](auto) {});
    settle();
    ASSERT_EQ(server.notified.size(), 3U);
    EXPECT_EQ(server.notified[2].replacesID, server.notified[1].id);

    // Closed by the user: the next post is a new one, and a withdrawal sends nothing.
    server.closed(server.notified[2].id, 2);
    int clicks = 0;
    notifications.onClick = [&](const QString&) { ++clicks; };
    // The server announced the closing first, so this id is already forgotten when the click
    // arrives.
    server.invoke(server.notified[2].id, QStringLiteral("default"));
    // The bus keeps the server's order: once the next click is seen, that one was ignored.
    notifications.add(QStringLiteral("b"), {QStringLiteral("four"), QString()}, [](auto) {});
    settle();
    server.invoke(server.notified[3].id, QStringLiteral("default"));
    EXPECT_TRUE(runUntil([&] { return clicks == 1; }));
    // Nothing is shown under "a" any more. It is removed before "b", so a stray close for it would
    // reach the server first and upset the checks below.
    notifications.removeDelivered(QStringLiteral("a"));
    notifications.removeDelivered(QStringLiteral("b"));
    EXPECT_TRUE(runUntil([&] { return server.closedByClient.size() == 2; }));
    EXPECT_EQ(server.closedByClient.back(), server.notified[3].id);
}

}  // namespace
}  // namespace tavelin::updates
