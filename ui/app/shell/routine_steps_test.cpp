// The application's routine steps over a real routine service of a core over
// the in-memory browser.
#include "ui/app/shell/routine_steps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "tests/support/fake_browser_driver.h"
#include "tests/support/ffi_test_driver.h"
#include "tests/support/temp_dir.h"

namespace tavelin::shell {
namespace {

using namespace tavelin::bindings;

// Each test gets its own folder, core and routine service, and a log whose records can be read
// back from the sink.
class RoutineStepsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The first setting is the data folder, where the service keeps the routines.sqlite that a
        // later test locks.
        core = TavelinCore::create(
            std::make_shared<test::FfiTestDriver>(std::make_shared<test::FakeBrowserDriver>()),
            FfiCoreConfig{(dir.path() / "data").string(), std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp"});
        routines = RoutineService::create(core);
    }
    void TearDown() override
    {
        core->shutdown();
        routines->stop();
        // The service was made from the core, so its handle is released first.
        routines.reset();
        core.reset();
    }

    // Fixes the fields that the tests don't vary and returns the routine as the service stored it.
    FfiRoutine save(std::string name, std::optional<std::string> schedule, bool enabled)
    {
        return routines->saveRoutine({std::nullopt,
                                      std::move(name),
                                      "Look",
                                      FfiAgentKind::Claude,
                                      std::move(schedule),
                                      {},
                                      false,
                                      enabled,
                                      FfiCatchUp::Skip});
    }

    // Members are destroyed in reverse order, so the folder, declared first, outlives the core and
    // the service that use it.
    test::TempDir dir;
    std::shared_ptr<TavelinCore> core;
    std::shared_ptr<RoutineService> routines;
    // Must stay above log, whose initialiser takes this sink.
    std::shared_ptr<base::CaptureSink> sink = std::make_shared<base::CaptureSink>();
    base::Log log{std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{sink}), "routines"};
};

TEST_F(RoutineStepsTest, RoutinesReadInOrderWithTheirScheduleSentences)
{
    struct Case {
        const char* name;
        std::optional<std::string> schedule;
        bool enabled;
        QString shown;
    };
    // The rows cover an interval in the singular and plural, no schedule, and a six-field cron
    // text that no sentence fits and that is shown unchanged. "Paused" follows either kind of
    // text.
    const std::vector<Case> cases = {
        {"a", "@every 1m", true, QStringLiteral("Every minute")},
        {"b", std::nullopt, true, QStringLiteral("On demand")},
        {"c", std::nullopt, false, QStringLiteral("On demand \u00b7 Paused")},
        {"d", "*/2 * * * * *", true, QStringLiteral("*/2 * * * * *")},
        {"e", "@every 15m", false, QStringLiteral("Every 15 minutes \u00b7 Paused")},
    };
    std::vector<std::string> ids;
    for (const Case& c : cases)
        ids.push_back(save(c.name, c.schedule, c.enabled).id);

    const std::optional<panel::RoutineDigest> digest = readRoutines(*routines, log);
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->pendingApprovals, 0);
    // The service's own list is the measure for the order, not the order of saving.
    const std::vector<FfiRoutine> listed = routines->listRoutines();
    ASSERT_EQ(digest->routines.size(), listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const panel::AgentRoutine& shown = digest->routines[i];
        EXPECT_EQ(shown.id.toStdString(), listed[i].id);
        EXPECT_EQ(shown.name.toStdString(), listed[i].name);
        // Looked up by name, because the position in the list need not match the row; the names in
        // the table must therefore stay unique.
        const auto found =
            std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return shown.name == c.name; });
        ASSERT_NE(found, cases.end());
        EXPECT_EQ(shown.schedule, found->shown) << found->name;
    }
    // A read that succeeds logs nothing.
    EXPECT_EQ(sink->records().size(), 0u);
}

TEST_F(RoutineStepsTest, TheSchedulerStartsOnceAndEachStepLogsWhatHappened)
{
    startScheduler(*routines, log);
    ASSERT_TRUE(sink->wait_for("routines started; catch-up recorded 0 runs", std::chrono::seconds(60)));
    // A second start is refused and said so; the routines still read.
    startScheduler(*routines, log);
    EXPECT_EQ(sink->count("routines did not start: routines are already running"), 1u);
    save("kept", std::nullopt, true);
    // The refused second start has not harmed the service: a routine saved afterwards is read
    // back.
    EXPECT_EQ(readRoutines(*routines, log)->routines.size(), 1u);
    for (const base::LogRecord& record : sink->records())
        EXPECT_EQ(record.category, "routines");
}

// A locked database makes the read fail for a while; it must give nothing and one log line, then
// work again once the lock is gone.
TEST_F(RoutineStepsTest, AReadThatFailsLogsAndGivesNothing)
{
    // Saved before the lock is taken, since saving needs to write to the same store.
    save("x", std::nullopt, true);
    // Another process holds the routine store's write lock past the busy time-out.
    const std::filesystem::path store = dir.path() / "data" / "routines.sqlite";
    // Python's connect would create a missing file and lock that one, so the path is checked
    // first.
    ASSERT_TRUE(std::filesystem::exists(store));
    // With isolation_level=None Python opens no transactions of its own and BEGIN EXCLUSIVE takes
    // effect as written. The flush is needed because output to a pipe is buffered, and the 8
    // seconds have to outlast the service's busy time-out.
    FILE* holder = ::popen(("python3 -c 'import sqlite3,time; c=sqlite3.connect(\"" + store.string() +
                            "\", isolation_level=None); c.execute(\"BEGIN EXCLUSIVE\"); print(1, flush=True); "
                            "time.sleep(8)'")
                               .c_str(),
                           "r");
    ASSERT_NE(holder, nullptr);
    char ready[4] = {};
    // Blocks until the child prints, which it does only after taking the lock, so the read below
    // cannot run too early. The "1", the newline and the terminator fit in the 4 bytes.
    ASSERT_NE(std::fgets(ready, sizeof ready, holder), nullptr);
    EXPECT_EQ(readRoutines(*routines, log), std::nullopt);
    EXPECT_EQ(sink->count("routines did not load: sqlite: database is locked"), 1u);
    ::pclose(holder);
    // pclose has waited for the child to end, and its lock went with it.
    EXPECT_TRUE(readRoutines(*routines, log));
}

// Each row prepares the data folder, starts a core or a failure in its place, and checks which
// services come back, the text for the pane and the log. A service that was made is then used.
TEST(CoreServicesTest, TheServicesOrWhyThePhonePaneHasNone)
{
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& data)> prepare;
        bool routines;
        bool sync;
        std::string unavailable;  // empty: both made; "prefix*": starts with it
        std::string logged;       // the one error line, if any
        bool coreFails = false;
    };
    const Case cases[] = {
        {"made", [](const auto&) {}, true, true, "", ""},
        {"the core did not start", [](const auto&) {}, false, false, "the core failed", "", true},
        {"a folder in place of the routine database",
         [](const auto& data) { std::filesystem::create_directories(data / "routines.sqlite" / "x"); }, false, false,
         "*", "routines did not start: "},
        // Routines go on without the phone; the pane says why it has none.
        {"a malformed devices file",
         [](const auto& data) {
             // The folder does not exist yet and ofstream would not create it. The lone "{" is
             // JSON cut short.
             std::filesystem::create_directories(data);
             std::ofstream(data / "devices.json") << "{";
         },
         true, false, "Could not read or save the paired devices: *",
         "phone sync did not start: Could not read or save the paired devices: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::filesystem::path data = dir.path() / "data";
        // Has to run before the core and services are made, so that they find the prepared files.
        c.prepare(data);
        auto sink = std::make_shared<base::CaptureSink>();
        const base::Log log(std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{sink}),
                            "routines");
        // Starts out as a failure, which is all that the coreFails row needs; the others replace
        // it with a real core.
        core_link::CoreStart core = tl::unexpected(core_link::CoreFailure{"the core failed"});
        if (!c.coreFails)
            core =
                TavelinCore::create(std::make_shared<test::FfiTestDriver>(std::make_shared<test::FakeBrowserDriver>()),
                                    FfiCoreConfig{data.string(), std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp"});
        CoreServices made = makeCoreServices(core, "1.2.3", log);
        EXPECT_EQ(bool(made.routines), c.routines);
        EXPECT_EQ(bool(made.sync), c.sync);
        const std::string shown = made.unavailable.toStdString();
        // A lone "*" leaves an empty prefix, which any text starts with, so the check that the
        // text is not empty is what counts in that row.
        if (c.unavailable.ends_with('*'))
            EXPECT_TRUE(shown.starts_with(c.unavailable.substr(0, c.unavailable.size() - 1)) && !shown.empty())
                << shown;
        else
            EXPECT_EQ(shown, c.unavailable);
        if (made.sync) {
            EXPECT_EQ(made.sync->status().pairedDevices, 0u);
        }
        // Counted before the scheduler starts below, because that adds a record of its own.
        EXPECT_EQ(sink->records().size(), c.logged.empty() ? 0u : 1u);
        if (!c.logged.empty()) {
            EXPECT_EQ(sink->count(c.logged), 1u);
        }
        // This also runs for the malformed devices file, showing that routines work without sync.
        if (made.routines) {
            // The routines are live: they start and read.
            startScheduler(*made.routines, log);
            EXPECT_EQ(sink->count("routines started; catch-up recorded 0 runs"), 1u);
            EXPECT_TRUE(readRoutines(*made.routines, log));
            made.routines->stop();
        }
        // Releases the services before the core beneath them is shut down.
        made = {};
        if (core)
            (*core)->shutdown();
    }
}

}  // namespace
}  // namespace tavelin::shell
