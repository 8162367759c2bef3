// The phone sync server across launches of the application on one data
// folder, each launch a process of its own over a real core: Settings… from
// the menu, the iPhone switch, a phone (curl) paired through the sheet and
// revoked from the pane; the next launch starts the server again, and after
// it was switched off the one after does not.

#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "tests/support/sync_test_support.h"
#include "tests/support/temp_dir.h"
#include "ui/app/settings/pairing_sheet.h"
#include "ui/app/settings/phone_settings.h"
#include "ui/app/shell/app_delegate.h"
#include "ui/app/shell/main_menu.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::shell {
namespace {

using engine::test::waitUntil;

// Checks that the sync server's switch carries over from one launch of the application to the
// next. The outer test starts its own executable as a child for each step, passing the step and
// the data folder in environment variables. In the child, PhoneLaunch.Once runs the application,
// works its widgets and prints marked lines, which launch cuts out of the output for the outer
// test to compare. The steps must run in the order pair, off, check, as each starts from what the
// one before left in the folder.
constexpr char reportMark[] = "phone: ";

void report(const std::string& line)
{
    // The newline ends the report for the reader in launch, and std::endl flushes it, so the line
    // is out even if the process later dies.
    std::cout << reportMark << line << std::endl;
}

template <class W = QWidget>
W* named(const QWidget& parent, const char* name)
{
    // Gives null when no such child exists. Waits in pairAndRevoke use this to see a button or
    // label appear once the pane has rebuilt its list.
    return parent.findChild<W*>(QString::fromLatin1(name));
}

QAction* menuItem(const AppDelegate& app, const char* name)
{
    for (QAction* action : app.menu().commandActions())
        if (action->objectName() == QLatin1String(name))
            return action;
    // A name that no command has gives null, which the caller checks.
    return nullptr;
}

// Settings… from the menu, then the iPhone tab.
settings::PhoneSettings* openPhonePane(AppDelegate& app)
{
    QAction* settings = menuItem(app, "showSettings");
    // EXPECT and not ASSERT, because ASSERT needs a function returning void; the window gets an
    // explicit null check and return instead.
    EXPECT_NE(settings, nullptr);
    EXPECT_TRUE(settings && settings->isEnabled());
    settings->trigger();
    settings::SettingsWindowController* window = app.settingsWindow();
    EXPECT_NE(window, nullptr);
    if (window == nullptr)
        return nullptr;
    EXPECT_TRUE(window->isVisible());
    window->findChild<QAction*>(QStringLiteral("settings-tab-iPhone"))->trigger();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("iPhone"));
    return window->findChild<settings::PhoneSettings*>();
}

bool running(const AppDelegate& app)
{
    // A status that has not arrived yet counts as not running.
    return app.phone()->status() && app.phone()->status()->running;
}

void pairAndRevoke(AppDelegate& app)
{
    settings::PhoneSettings* pane = openPhonePane(app);
    ASSERT_NE(pane, nullptr);
    // A click toggles, so this turns the server on only because the first launch has a new data
    // folder with the switch off.
    named<QCheckBox>(*pane, "sync-allow")->click();
    ASSERT_TRUE(waitUntil([&] { return running(app) && !app.phone()->busy(); }));
    // Kept as a string, since the health checks need it after the pairing sheet has closed.
    const std::string address = named<QLabel>(*pane, "sync-address")->text().toStdString();
    report("running " + address);

    named<QPushButton>(*pane, "sync-pair")->click();
    settings::PairingSheet* sheet = pane->pairingSheet();
    ASSERT_NE(sheet, nullptr);
    // The sheet opens before it has a code, so an empty label means that the code is still on its
    // way.
    ASSERT_TRUE(waitUntil([&] { return !named<QLabel>(*sheet, "pairing-code")->text().isEmpty(); }));
    const std::string code = named<QLabel>(*sheet, "pairing-code")->text().toStdString();
    const std::string shownAddress = named<QLabel>(*sheet, "pairing-address")->text().toStdString();
    // Uses the address and code shown on the sheet, which is all a phone would have. The name
    // "curl" returns in the sheet's "Paired with curl".
    const std::string token = tavelin::test::pair_with_curl(shownAddress, code, "curl");
    ASSERT_FALSE(token.empty());
    // The sheet's own watch finds the phone.
    ASSERT_TRUE(waitUntil([&] { return sheet->paired().has_value(); }, std::chrono::seconds(20)));
    report(named<QLabel>(*sheet, "paired-label")->text().toStdString());
    // The sheet has to be gone before the pane is used again.
    QTest::keyClick(sheet, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return pane->pairingSheet() == nullptr; }));

    // With the token just issued this gives 200. The same token is sent again after the revocation
    // and must then give 401.
    report("health " + std::to_string(tavelin::test::curl_health(address, token).status));
    ASSERT_TRUE(waitUntil([&] { return named<QPushButton>(*pane, "device-revoke") != nullptr; }));
    named<QPushButton>(*pane, "device-revoke")->click();
    // The label for an empty list shows that the revocation has gone through, so the last request
    // cannot come too early.
    ASSERT_TRUE(waitUntil([&] { return named<QLabel>(*pane, "sync-devices-none") != nullptr; }));
    report("revoked, health " + std::to_string(tavelin::test::curl_health(address, token).status));
}

class PhoneLaunch : public engine::test::EngineTest {};

TEST_F(PhoneLaunch, Once)
{
    // An ordinary run of the test program reaches this test too; without both variables it has no
    // folder to work on and skips.
    if (!engine::test::inEngineChild() || qEnvironmentVariableIsEmpty("TAVELIN_TEST_DATA"))
        GTEST_SKIP() << "run by PhoneLiveTest";
    const QString step = qEnvironmentVariable("TAVELIN_TEST_STEP");
    const QString data = qEnvironmentVariable("TAVELIN_TEST_DATA");
    // Runs the application's event loop until terminate is called at the end of didLaunch, so the
    // step's work is done inside that callback.
    runApplication(engine(), std::make_shared<base::Logger>(),
                   LaunchOptions{
                       .core = core_link::CoreLocations::of(data, QString::fromLocal8Bit(TAVELIN_BIN_DIR)),
                       .urls = {},
                       .startTab = true,
                       .mockAgent = false,
                       .startURL = QStringLiteral("about:blank"),
                       .searchPrefix = QStringLiteral("about:blank"),
                       .coreDriver = {},
                       .syncPort = 0,
                       .didLaunch =
                           [&](AppDelegate& app) {
                               if (step == QLatin1String("pair")) {
                                   pairAndRevoke(app);
                               } else {
                                   // The stored setting is read at launch; a start is on its way then.
                                   waitUntil([&] { return !app.phone()->busy(); });
                                   // Reported before the switch is touched, so this line tells
                                   // what the stored setting alone brought about.
                                   report(running(app) ? "started at launch" : "not started");
                                   if (step == QLatin1String("off")) {
                                       settings::PhoneSettings* pane = openPhonePane(app);
                                       // The click toggles a switch that the "pair" step left on,
                                       // so here it turns the server off.
                                       named<QCheckBox>(*pane, "sync-allow")->click();
                                       EXPECT_TRUE(waitUntil([&] { return !running(app) && !app.phone()->busy(); }));
                                       report("switched off");
                                   }
                               }
                               engine().application().terminate();
                           },
                       .loopDidEnd = {},
                   });
}

class PhoneLiveTest : public ::testing::Test {
protected:
    // Runs one launch on the data folder and gives its report lines.
    std::vector<std::string> launch(const std::string& step)
    {
        // The home folder is new for each launch while `data` belongs to the fixture, so only the
        // data folder can carry the setting over.
        tavelin::test::TempDir home;
        QStringList environment = engine::test::engineEnvironment(QString::fromStdString(home.path().string()));
        environment << "TAVELIN_ENGINE_TEST_CHILD=1"
                    << "TAVELIN_TEST_DATA=" + QString::fromStdString(data.path().string())
                    << "TAVELIN_TEST_STEP=" + QString::fromStdString(step);
        const auto outcome =
            engine::test::runChild(QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string()),
                                   {"--gtest_filter=PhoneLaunch.Once"}, environment, std::chrono::seconds(120));
        EXPECT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
        // A skipped test also exits with 0, but GoogleTest then counts 0 passed tests; this line
        // proves that the launch really ran.
        EXPECT_NE(outcome.out.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.out << outcome.err;
        std::vector<std::string> lines;
        for (std::size_t at = outcome.out.find(reportMark); at != std::string::npos;
             at = outcome.out.find(reportMark, at + 1)) {
            // The mark is 7 characters long, so for "phone: health 200" the copy starts at
            // "health" and stops before the newline, giving "health 200".
            const std::size_t start = at + std::string_view(reportMark).size();
            lines.push_back(outcome.out.substr(start, outcome.out.find('\n', start) - start));
        }
        return lines;
    }

    tavelin::test::TempDir data;
};

TEST_F(PhoneLiveTest, PairedThroughTheSheetRevokedFromThePaneAndRestartedByTheSetting)
{
    // Keeps a child process from starting children of its own.
    if (engine::test::inEngineChild())
        GTEST_SKIP();
    const std::vector<std::string> paired = launch("pair");
    // Stops here on a different count, as the checks below index all four lines.
    ASSERT_EQ(paired.size(), 4u);
    EXPECT_TRUE(paired[0].starts_with("running ")) << paired[0];
    EXPECT_EQ(paired[1], "Paired with curl");
    EXPECT_EQ(paired[2], "health 200");
    EXPECT_EQ(paired[3], "revoked, health 401");

    // "started at launch" shows that the switch set in the first process was stored and acted on
    // in this one.
    EXPECT_EQ(launch("off"), (std::vector<std::string>{"started at launch", "switched off"}));
    EXPECT_EQ(launch("check"), (std::vector<std::string>{"not started"}));
}

}  // namespace
}  // namespace tavelin::shell
