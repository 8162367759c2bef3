// The updater in the application as tavelin assembles it (mock mode, no
// core): the framework the launch options make, the notice in the sidebar
// of every window, "Check for Updates…" and the Updates pane.

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include "tests/support/live_window_support.h"
#include "ui/app/settings/settings_panes.h"
#include "ui/app/settings/settings_window_controller.h"
#include "ui/app/shell/about_window.h"
#include "ui/app/shell/app_delegate.h"
#include "ui/app/shell/main_menu.h"
#include "ui/app/shell/main_window_controller.h"
#include "ui/app/shell/menu_action.h"
#include "ui/app/shell/sidebar/sidebar_view_controller.h"
#include "ui/app/updates/update_notice_view.h"
#include "ui/app/updates/update_test_support.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::shell {
namespace {

using engine::test::waitUntil;

// The application builds its updater through the factory in options(), which hands over a
// ScriptedFramework and keeps a plain pointer to it in framework and the entries it was given in
// given. A test then works from both ends: it plays the framework's part through
// framework->driver, and it counts what the application asked for in starts and userChecks. Both
// fields are filled while the application launches, so they mean something from the window
// callback on, and each test that uses framework first asserts that it is set.
class UpdaterLiveTest : public engine::test::EngineTest {
protected:
    // Launch options whose framework is a scripted one the test keeps.
    LaunchOptions options()
    {
        LaunchOptions made;
        // The engine and the core share one data folder, which is why the About test can compare
        // its label with engine().dataDirectory().
        made.core.dataDirectory = engine().dataDirectory().toStdString();
        made.startURL = QStringLiteral("about:blank");
        made.searchPrefix = QStringLiteral("about:blank");
        // The lambda captures the fixture, so the fixture has to outlive the options and the
        // application made from them.
        made.updateFramework = [this](const QVariantMap& entries) {
            given = entries;
            auto scripted = std::make_unique<updates::test::ScriptedFramework>();
            // The pointer is taken before the return passes ownership to the caller; afterwards it
            // is good for as long as the application keeps the framework.
            framework = scripted.get();
            return scripted;
        };
        return made;
    }

    // Settings… from the menu, then the Updates tab.
    static QWidget* updatesPane(AppDelegate& app)
    {
        // Gives null when there is no settings window or the pane is not found, so callers assert
        // on the result before they search inside it.
        app.showSettings();
        settings::SettingsWindowController* window = app.settingsWindow();
        if (!window)
            return nullptr;
        window->findChild<QAction*>(QStringLiteral("settings-tab-Updates"))->trigger();
        return window->findChild<QWidget*>(QStringLiteral("update-settings"));
    }

    QVariantMap given;
    // Not owned. Null until the factory has run, so a non-null value also proves that the
    // application asked for a framework.
    updates::test::ScriptedFramework* framework = nullptr;
};

TEST_F(UpdaterLiveTest, EveryWindowShowsTheNoticeAndTheMenuAndPaneCheckWhileItRuns)
{
    ENGINE_TEST_IN_CHILD();
    LaunchOptions launch = options();
    // One entry with a key that is not blank; the test below leaves updates unset and gets
    // buildUpdateEntries() instead.
    launch.updates = {{QString::fromLatin1(updates::updateKeyEntry), QStringLiteral("a key")}};
    tavelin::test::runWindowApplication(engine(), {}, std::move(launch), [&](AppDelegate& app) {
        ASSERT_NE(framework, nullptr);
        EXPECT_EQ(given.value(QString::fromLatin1(updates::updateKeyEntry)).toString(), QStringLiteral("a key"));
        EXPECT_EQ(framework->starts, 1);
        QAction& item = app.checkForUpdatesItem();
        EXPECT_TRUE(item.isEnabled());
        item.trigger();
        // The count goes from 0 to 1 here and to 2 at the pane's button, which shows that both
        // commands reach the same framework.
        EXPECT_EQ(framework->userChecks, 1);

        // Made before the update is announced, so one driver call has to change the notice in two
        // windows.
        MainWindowController& second = app.makeSecondaryWindow();
        second.show();
        const std::vector<MainWindowController*> windows = app.browserWindows();
        ASSERT_EQ(windows.size(), 2U);
        for (MainWindowController* window : windows) {
            ASSERT_NE(window->sidebar().updateNotice(), nullptr);
            // isHidden() asks about the notice's own state, so a collapsed sidebar around it
            // cannot make this pass.
            EXPECT_TRUE(window->sidebar().updateNotice()->isHidden());
        }
        framework->driver->willShowUpdate(false, updates::UpdateItem(QStringLiteral("2.0")),
                                          updates::UserUpdateState(updates::UserUpdateState::Stage::notDownloaded));
        for (MainWindowController* window : windows) {
            const updates::UpdateNoticeView& notice = *window->sidebar().updateNotice();
            // Shown within its sidebar, whether or not the sidebar pane is open.
            EXPECT_TRUE(notice.isVisibleTo(&window->sidebar()));
            EXPECT_EQ(notice.button().text(), QStringLiteral("Update Available"));
        }

        QWidget* pane = updatesPane(app);
        ASSERT_NE(pane, nullptr);
        EXPECT_TRUE(pane->findChild<QWidget*>(QStringLiteral("updates-controls"))->isEnabled());
        EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("updates-no-key")), nullptr);
        pane->findChild<QPushButton*>(QStringLiteral("updates-check-now"))->click();
        EXPECT_EQ(framework->userChecks, 2);
    });
}

TEST_F(UpdaterLiveTest, TheBuildsBlankKeyNeverStartsTheUpdater)
{
    ENGINE_TEST_IN_CHILD();
    tavelin::test::runWindowApplication(engine(), {}, options(), [&](AppDelegate& app) {
        ASSERT_NE(framework, nullptr);
        EXPECT_EQ(given, buildUpdateEntries());
        // The framework was made, as the assertion above shows, but with the key blank it is not
        // started.
        EXPECT_EQ(framework->starts, 0);
        EXPECT_FALSE(app.updater().isRunning());
        EXPECT_FALSE(app.checkForUpdatesItem().isEnabled());
        QWidget* pane = updatesPane(app);
        ASSERT_NE(pane, nullptr);
        EXPECT_FALSE(pane->findChild<QWidget*>(QStringLiteral("updates-controls"))->isEnabled());
        EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("updates-no-key"))->text(),
                  QString::fromLatin1(settings::UpdateSettings::noKeyText));
    });
}

TEST_F(UpdaterLiveTest, AboutLeadsHelpAndShowsTheNameVersionLicenceAndDataFolder)
{
    ENGINE_TEST_IN_CHILD();
    tavelin::test::runWindowApplication(engine(), {}, options(), [&](AppDelegate& app) {
        // value(0) gives null for an empty menu where an index would be out of range, and the next
        // line catches it.
        QAction* about = app.menu().helpMenu().actions().value(0);
        ASSERT_NE(about, nullptr);
        EXPECT_EQ(about->text(), QStringLiteral("About tavelin"));
        EXPECT_TRUE(app.canPerform(MenuAction::orderFrontStandardAboutPanel));
        app.perform(MenuAction::orderFrontStandardAboutPanel);
        AboutWindow* window = app.aboutWindow();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
        // A lambda that returns a value cannot use ASSERT, so a missing label is reported by
        // EXPECT and read as an empty string, and the comparisons below go on without touching
        // null. Plain text format means that a folder name holding markup characters is shown as
        // it is.
        const auto text = [&](const char* name) {
            const auto* label = window->findChild<QLabel*>(QString::fromLatin1(name));
            EXPECT_NE(label, nullptr) << name;
            EXPECT_TRUE(!label || label->textFormat() == Qt::PlainText) << name;
            return label ? label->text() : QString();
        };
        EXPECT_EQ(text("about-name"), QStringLiteral("tavelin"));
        EXPECT_TRUE(text("about-version").startsWith(QStringLiteral("Version ")))
            << text("about-version").toStdString();
        EXPECT_TRUE(text("about-licence").contains(QStringLiteral("LGPL")));
        EXPECT_EQ(text("about-data"), QStringLiteral("Data folder: ") + engine().dataDirectory());
        // The application's icon is every window's.
        EXPECT_FALSE(QApplication::windowIcon().isNull());
        // Copies of one QIcon share a cache key, so equal keys mean the very same icon and not one
        // that looks like it.
        EXPECT_EQ(window->windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
        EXPECT_FALSE(window->findChild<QLabel*>(QStringLiteral("about-icon"))->pixmap().isNull());
        // Asked for again, the same window comes to the front.
        window->close();
        app.perform(MenuAction::orderFrontStandardAboutPanel);
        // The pointer is compared and used after close(), so closing must hide the window and not
        // delete it.
        EXPECT_EQ(app.aboutWindow(), window);
        EXPECT_TRUE(waitUntil([&] { return window->isVisible(); }));
    });
}

}  // namespace
}  // namespace tavelin::shell
