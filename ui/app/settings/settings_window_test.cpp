// The Settings window and its General, Privacy and Updates panes offscreen,
// over a real profile store.
#include "ui/app/settings/settings_window_controller.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QThreadPool>
#include <QToolBar>
#include <QToolButton>

#include "ui/app/common/symbol_icons.h"
#include "ui/app/library/library_test_support.h"
#include "ui/app/settings/settings_panes.h"
#include "ui/app/updates/app_updater.h"
#include "ui/app/updates/update_test_support.h"

namespace tavelin::settings {
namespace {

// Searches the whole tree below the parent, so a control in a pane that is not shown is found too.
// It gives null when no child has both that name and that type; the default type serves checks
// that need nothing beyond QWidget, such as whether it is enabled or exists at all.
template <class W = QWidget>
W* child(const QWidget& parent, const QString& name)
{
    return parent.findChild<W*>(name);
}

// Gives each test its own store, phone model and import model, while the SettingsModel is the
// test's own. Declare that model before the window: the window's panes are built on a reference to
// it, and locals are destroyed in reverse order, so the window then goes first.
class SettingsWindowTest : public ::testing::Test {
protected:
    // The build is empty and the updater is left at its default of null, so the Updates tab of
    // these windows has nothing to drive; the tests of updates build that pane by itself.
    std::unique_ptr<SettingsWindowController> window(SettingsModel& settings)
    {
        return std::make_unique<SettingsWindowController>(
            library::LibraryServices{store.profile, store.notifications, nullptr, {}}, settings, phone, import,
            QStringLiteral("0.1.0"), QString());
    }

    // Shown and active, for keys sent to its focus.
    std::unique_ptr<SettingsWindowController> activeWindow(SettingsModel& settings)
    {
        auto shown = window(settings);
        shown->show();
        shown->activateWindow();
        // EXPECT, because gtest's ASSERT macros return without a value and cannot stand in a
        // function that returns one. Callers therefore assert isActiveWindow() themselves before
        // they send keys.
        EXPECT_TRUE(QTest::qWaitForWindowActive(shown.get()));
        return shown;
    }

    // Reads the store and not the model, so a test sees what was really written. T has to be named
    // by the caller; the type of the reading function is deduced.
    template <class T, class Read>
    T stored(Read read)
    {
        return *store.profile->run("reading", read);
    }

    // The store stands first and the pool before the import model because the import model is
    // built from both; destruction runs the other way, so the model goes before what it was given.
    library::test::StoreFixture store;
    PhoneSyncModel phone{nullptr, QString::fromLatin1(PhoneSyncModel::mockText), nullptr, base::Log()};
    QThreadPool importPool;
    // The function that lists import sources returns none, which is why the Import tab is expected
    // to say that no other browsers were found.
    library::ImportModel import{store.profile, store.notifications, importPool,
                                [] { return std::vector<bindings::FfiImportSource>{}; }};
};

TEST_F(SettingsWindowTest, FiveTabsTitleTheWindowAtAFixedWidth)
{
    SettingsModel settings(store.profile);
    auto shown = window(settings);
    shown->show();
    const QList<QAction*> actions = shown->findChild<QToolBar*>(QStringLiteral("settings-toolbar"))->actions();
    ASSERT_EQ(actions.size(), 5);
    // Spelled out again instead of read from SettingsWindowController::tabs, so that a changed
    // title, symbol or order in that table fails here.
    const std::pair<const char*, const char*> expected[] = {{"General", "gearshape"},
                                                            {"Privacy", "hand.raised"},
                                                            {"Import", "square.and.arrow.down"},
                                                            {"iPhone", "iphone"},
                                                            {"Updates", "arrow.down.circle"}};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(actions[i]->text(), QString::fromLatin1(expected[i].first));
        EXPECT_EQ(actions[i]->property(common::symbolProperty).toString(), QString::fromLatin1(expected[i].second));
        EXPECT_FALSE(actions[i]->icon().isNull());
        // Triggering an unchecked tab checks it, and its toggled signal leads to select(). For
        // General, the first one, nothing toggles: it is checked since the constructor, and an
        // exclusive group does not let a trigger uncheck it.
        actions[i]->trigger();
        EXPECT_EQ(shown->windowTitle(), QString::fromLatin1(expected[i].first));
        EXPECT_EQ(shown->selected(), i);
        EXPECT_TRUE(actions[i]->isChecked());
        // The layout's SetFixedSize constraint shows as equal minimum and maximum sizes. The width
        // is that of the pane alone, so a margin added round the stack would break this.
        EXPECT_EQ(shown->minimumWidth(), 500);
        EXPECT_EQ(shown->maximumWidth(), 500);
        EXPECT_EQ(shown->minimumHeight(), shown->maximumHeight());
        for (int j = 0; j < 5; ++j)
            EXPECT_EQ(actions[j]->isChecked(), i == j);
    }
    // The Import tab is browser import's list, detected when first shown.
    actions[2]->trigger();
    EXPECT_TRUE(import.detected());
    EXPECT_EQ(child<QLabel>(*shown, QStringLiteral("empty"))->text(),
              QStringLiteral("No other browsers found on this computer."));
    // The iPhone pane says why there is no phone sync.
    EXPECT_EQ(child<QLabel>(*shown, QStringLiteral("sync-unavailable"))->text(),
              QStringLiteral("iPhone sync is unavailable: tavelin runs with the mock agent (TAVELIN_MOCK_AGENT=1)."));

    // Closing keeps the window; Clear History opens its sheet on it after a reopening.
    shown->close();
    EXPECT_TRUE(shown->isHidden());
    shown->show();
    actions[1]->trigger();
    child<QPushButton>(*shown, QStringLiteral("settings-clear-history"))->click();
    // With no name given, the first dialog directly under the window is taken. A sheet parented to
    // a pane or to the button would not be found.
    QDialog* sheet = shown->findChild<QDialog*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    sheet->reject();
}

// The window is as high as the pane shown, whichever was shown before: no
// pane cut short, none with room to spare.
TEST_F(SettingsWindowTest, EachTabSizesTheWindowToItsPane)
{
    SettingsModel settings(store.profile);
    auto shown = window(settings);
    shown->show();
    auto* panes = shown->findChild<QStackedWidget*>();
    ASSERT_NE(panes, nullptr);
    // Goes up through all five tabs and then back from 4 to 2 and from 2 to 0, so that Import and
    // General are also measured after a different pane than the first time.
    for (int index : {0, 1, 2, 3, 4, 2, 0}) {
        SCOPED_TRACE(index);
        // One delivered layout request can make a parent widget post another, so a single round
        // may leave the window at a height between the old and the new; hence the repeats.
        shown->select(index);
        // A pane filled as it shows (Import) asks for its height in posted layout requests.
        for (int round = 0; round < 4; ++round)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QWidget* pane = panes->currentWidget();
        // A pane of wrapped text needs the height of its lines at its width.
        const int needed = pane->hasHeightForWidth()
                               ? pane->heightForWidth(pane->width())
                               : std::max(pane->sizeHint().height(), pane->minimumSizeHint().height());
        // Equality holds only because select() sets the hidden panes' vertical policy to Ignored.
        // A stacked widget otherwise asks for the height of its tallest page, and the shorter
        // panes would be stretched to it.
        EXPECT_EQ(pane->height(), needed);
        EXPECT_EQ(shown->minimumHeight(), shown->maximumHeight());
    }
}

TEST_F(SettingsWindowTest, ASettingIsWrittenAtEverySetButSignalledOnlyWhenItChanges)
{
    SettingsModel settings(store.profile);
    // The model has read true and keeps it. The write below goes straight to the store, so the
    // model's next set of true changes nothing in the model and yet has to replace the false in
    // the store.
    EXPECT_TRUE(settings.restoreSession());
    // The count runs on through the test: still 0 after true is set over true, then 1 once
    // suggestions go from true to false.
    QSignalSpy changes(&settings, &SettingsModel::changed);
    // Another writer changed the store; setting the model's own value writes it back.
    ASSERT_TRUE(store.profile->run("w", [](bindings::TavelinStore& s) { s.setRestoreSession(false); }));
    settings.setRestoreSession(true);
    EXPECT_EQ(changes.count(), 0);
    EXPECT_TRUE(stored<bool>([](bindings::TavelinStore& s) { return s.restoreSession(); }));
    settings.setRemoteSuggestions(false);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_FALSE(stored<bool>([](bindings::TavelinStore& s) { return s.remoteSuggestionsEnabled(); }));

    // A model made later reads what was stored.
    SettingsModel again(store.profile);
    EXPECT_FALSE(again.remoteSuggestions());
    // Without a store: the defaults, and nothing is written.
    SettingsModel none(nullptr);
    EXPECT_TRUE(none.restoreSession());
    EXPECT_TRUE(none.remoteSuggestions());
    EXPECT_TRUE(none.adblock());
    // A search engine is kept as the start of its URL, not as a name or a position in the list.
    EXPECT_EQ(none.searchEngine(), QStringLiteral("https://duckduckgo.com/?q="));
}

TEST_F(SettingsWindowTest, ACustomPrefixIsAnEighthEngineUntilAnotherIsChosen)
{
    const std::string custom = "https://search.example/find?q=";
    // Written before the model is made, since a model takes its values from the store at that
    // point and would not notice a later write by someone else.
    ASSERT_TRUE(store.profile->run("w", [&](bindings::TavelinStore& s) { s.setSearchEngine(custom); }));
    SettingsModel settings(store.profile);
    auto shown = window(settings);
    auto* engines = child<QComboBox>(*shown, QStringLiteral("settings-search-engine"));
    // Seven known engines take the indexes 0 to 6, so the custom prefix lands at 7, shown as the
    // prefix itself because it has no name.
    ASSERT_EQ(engines->count(), 8);
    EXPECT_EQ(engines->itemText(7).toStdString(), custom);
    EXPECT_EQ(engines->currentIndex(), 7);
    EXPECT_EQ(engines->itemText(0), QStringLiteral("DuckDuckGo"));
    EXPECT_EQ(engines->itemText(6), QStringLiteral("Kagi"));

    const int google = engines->findText(QStringLiteral("Google"));
    engines->setCurrentIndex(google);
    // QComboBox emits activated only for a choice by the user, not for setCurrentIndex, so the
    // test emits it to stand for that choice.
    emit engines->activated(google);
    // From 8 back to 7: the custom entry is dropped as soon as a known engine replaces it, so it
    // cannot be picked again from the box.
    EXPECT_EQ(engines->count(), 7);
    EXPECT_EQ(engines->currentText(), QStringLiteral("Google"));
    EXPECT_EQ(stored<std::string>([](bindings::TavelinStore& s) { return s.searchEngine(); }),
              "https://www.google.com/search?q=");
}

TEST_F(SettingsWindowTest, BlockingOffAndOnIsAppliedAfterEachWrite)
{
    SettingsModel settings(store.profile);
    // The second value is read from the store inside the callback, which is what proves the order.
    // The first click turns blocking off and gives {false, false}; were it applied before the
    // write, the store would still say true and the pair would be {false, true}.
    std::vector<std::pair<bool, bool>> applied;  // (value, stored then)
    settings.applyAdblock = [&](bool on) {
        applied.emplace_back(on, stored<bool>([](bindings::TavelinStore& s) { return s.adblockEnabled(); }));
    };
    auto shown = window(settings);
    auto* block = child<QCheckBox>(*shown, QStringLiteral("settings-adblock"));
    ASSERT_TRUE(block->isChecked());
    block->click();
    block->click();
    // Exactly two entries, so building the window and filling the check box from the model must
    // not apply anything.
    EXPECT_EQ(applied, (std::vector<std::pair<bool, bool>>{{false, false}, {true, true}}));
}

// Screen readers and other accessibility tools toggle a check box or a tab
// button without clicking it; the setting must follow what the box shows.
TEST_F(SettingsWindowTest, AnAccessibilityToggleActsAsTheClickWould)
{
    SettingsModel settings(store.profile);
    std::vector<bool> applied;
    settings.applyAdblock = [&](bool on) { applied.push_back(on); };
    auto shown = window(settings);
    shown->show();
    auto* toolbar = shown->findChild<QToolBar*>(QStringLiteral("settings-toolbar"));
    // The window opens on tab 0, so 3 and then 1 are both unchecked when toggled, and each toggle
    // turns its tab on.
    for (const int tab : {3, 1}) {
        SCOPED_TRACE(tab);
        // Such a toggle makes the action emit toggled but not triggered. It reaches select() only
        // because the constructor connects to toggled.
        ASSERT_TRUE(library::test::accessibleToggle(*toolbar->widgetForAction(toolbar->actions()[tab])));
        EXPECT_EQ(shown->selected(), tab);
        EXPECT_EQ(shown->windowTitle(), toolbar->actions()[tab]->text());
    }

    auto* block = child<QCheckBox>(*shown, QStringLiteral("settings-adblock"));
    ASSERT_TRUE(library::test::accessibleToggle(*block));
    EXPECT_FALSE(stored<bool>([](bindings::TavelinStore& s) { return s.adblockEnabled(); }));
    auto* suggestions = child<QCheckBox>(*shown, QStringLiteral("settings-suggestions"));
    ASSERT_TRUE(library::test::accessibleToggle(*suggestions));
    EXPECT_FALSE(stored<bool>([](bindings::TavelinStore& s) { return s.remoteSuggestionsEnabled(); }));

    // A change made elsewhere shows in the box without being written back.
    settings.setAdblock(true);
    EXPECT_TRUE(block->isChecked());
    // The false came from the toggle of the box and the true from setAdblock. A third entry would
    // mean that the box, on following the model, had set the value a second time.
    EXPECT_EQ(applied, (std::vector<bool>{false, true}));
}

// The panes from the keyboard alone: the tab widgets' keys from wherever
// the focus is, and the tab buttons as Tab stops.
TEST_F(SettingsWindowTest, TheKeysOfTabWidgetsStepThroughThePanesWrappingRound)
{
    SettingsModel settings(store.profile);
    auto shown = activeWindow(settings);
    // The window's shortcuts have Qt's default window context and fire only while their window is
    // active, so without this the cases below would fail for the wrong reason.
    ASSERT_TRUE(shown->isActiveWindow());
    // The expected tabs follow from step(): back from General is (0 - 1 + 5) % 5 = 4, Updates; on
    // from Updates is (4 + 1 + 5) % 5 = 0, General; back from Import is (2 - 1 + 5) % 5 = 1,
    // Privacy. Ctrl+Shift+Tab is sent both as Backtab and as Tab, as the shortcut lists both.
    const struct {
        const char* from;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char* to;
    } cases[] = {
        {"General", Qt::Key_PageDown, Qt::ControlModifier, "Privacy"},
        {"General", Qt::Key_Tab, Qt::ControlModifier, "Privacy"},
        {"General", Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, "Updates"},
        {"General", Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier, "Updates"},
        {"General", Qt::Key_PageUp, Qt::ControlModifier, "Updates"},
        {"Updates", Qt::Key_Tab, Qt::ControlModifier, "General"},
        {"Updates", Qt::Key_PageDown, Qt::ControlModifier, "General"},
        {"Import", Qt::Key_PageUp, Qt::ControlModifier, "Privacy"},
    };
    // A title that is not in the table gives 5, one past the last tab, so the names in the cases
    // must match the table exactly.
    const auto indexOf = [](const char* title) {
        const auto& tabs = SettingsWindowController::tabs;
        return static_cast<int>(
            std::find_if(tabs.begin(), tabs.end(), [&](const auto& tab) { return qstrcmp(tab.title, title) == 0; }) -
            tabs.begin());
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::string(each.from) + " + " + QKeySequence(each.key | each.modifiers).toString().toStdString());
        // Each case sets its own starting tab, so the cases do not depend on their order or on the
        // one before having passed.
        shown->select(indexOf(each.from));
        // From a control of the pane, as the user would have it, else
        // from the pane's tab button.
        QWidget* pane = shown->findChild<QStackedWidget*>()->currentWidget();
        const QList<QWidget*> inPane = pane->findChildren<QWidget*>();
        // Visible and enabled both matter: a hidden or disabled control would not take the focus,
        // and the key would then go to some other widget.
        const auto control = std::find_if(inPane.begin(), inPane.end(), [](const QWidget* widget) {
            return widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus);
        });
        auto* toolbar = shown->findChild<QToolBar*>(QStringLiteral("settings-toolbar"));
        QWidget* start = control != inPane.end() ? *control
                                                 : toolbar->widgetForAction(toolbar->actions()[indexOf(each.from)]);
        start->setFocus(Qt::TabFocusReason);
        // Asked for again because setFocus on a widget with a focus proxy hands the focus to the
        // proxy, and a user's key goes to the widget that really has it.
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        QTest::keyClick(focused, each.key, each.modifiers);
        EXPECT_EQ(shown->windowTitle(), QString::fromLatin1(each.to));
        EXPECT_EQ(shown->selected(), indexOf(each.to));
    }
}

TEST_F(SettingsWindowTest, TheTabButtonsAreTabStopsThatLeftRightSpaceAndReturnWork)
{
    SettingsModel settings(store.profile);
    auto shown = activeWindow(settings);
    ASSERT_TRUE(shown->isActiveWindow());
    auto* toolbar = shown->findChild<QToolBar*>(QStringLiteral("settings-toolbar"));
    // Follows the order of the toolbar's actions, which is the tab order, so an index here is also
    // a tab index.
    std::vector<QWidget*> buttons;
    for (QAction* action : toolbar->actions())
        buttons.push_back(toolbar->widgetForAction(action));

    // A Tab walk of the General pane reaches every tab button, in order.
    child<QWidget>(*shown, QStringLiteral("settings-suggestions"))->setFocus();
    std::vector<QWidget*> reached;
    // Twenty presses are a bound, not a count of the stops: the walk may go round more than once.
    // Stops that are no tab button are passed over, and a button is noted just the first time, so
    // the list keeps the order of first arrival.
    for (int press = 0; press < 20; ++press) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        if (std::find(buttons.begin(), buttons.end(), now) != buttons.end() &&
            std::find(reached.begin(), reached.end(), now) == reached.end())
            reached.push_back(now);
    }
    EXPECT_EQ(reached, buttons);
    EXPECT_EQ(shown->selected(), 0) << "Tab only moves the focus";

    // On a tab button, with the focus drawn.
    buttons[0]->setFocus(Qt::TabFocusReason);
    // Taken while button 1 is neither focused nor selected. The steps end with the focus on 1 and
    // tab 2 selected, so button 1 is again unselected in the last picture and the focus mark
    // accounts for the difference.
    const QImage unfocused = buttons[1]->grab().toImage();
    // Focus and selection are tracked apart because the arrows move only the focus. They stop at
    // the ends, unlike Ctrl+Tab: Left on 0 stays on 0 and the fourth Right after Space stays on 4.
    // Space, Return or Enter then selects the focused tab, as Return does when it takes the
    // selection from 1 to 4.
    const struct {
        Qt::Key key;
        int focused;
        int selected;
    } steps[] = {
        {Qt::Key_Left, 0, 0},  {Qt::Key_Right, 1, 0}, {Qt::Key_Space, 1, 1}, {Qt::Key_Right, 2, 1},
        {Qt::Key_Right, 3, 1}, {Qt::Key_Right, 4, 1}, {Qt::Key_Right, 4, 1}, {Qt::Key_Return, 4, 4},
        {Qt::Key_Left, 3, 4},  {Qt::Key_Left, 2, 4},  {Qt::Key_Enter, 2, 2}, {Qt::Key_Left, 1, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(QKeySequence(step.key).toString().toStdString());
        // Key_Enter is the key of the number pad and comes with KeypadModifier, the one modifier
        // that the window's event filter lets through to its own handling.
        QTest::keyClick(QApplication::focusWidget(), step.key,
                        step.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        EXPECT_EQ(QApplication::focusWidget(), buttons[static_cast<std::size_t>(step.focused)]);
        EXPECT_EQ(shown->selected(), step.selected);
    }
    EXPECT_NE(buttons[1]->grab().toImage(), unfocused) << "no focus mark drawn";
}

TEST_F(SettingsWindowTest, UpdatesWithoutAKeyAreDisabledAndSayWhy)
{
    UpdateSettings pane(QStringLiteral("0.1.0"), QString(), nullptr);
    // A missing part is written as a question mark, here for the build and in the last check for
    // the version, whereas the About window leaves an empty build out altogether.
    EXPECT_EQ(child<QLabel>(pane, QStringLiteral("updates-version"))->text(), QStringLiteral("0.1.0 (?)"));
    // Disabling the container disables the controls inside it too, so one check is enough.
    EXPECT_FALSE(child(pane, QStringLiteral("updates-controls"))->isEnabled());
    EXPECT_EQ(child<QLabel>(pane, QStringLiteral("updates-no-key"))->text(),
              QStringLiteral("This build has no update signing key, so it does not update."));
    EXPECT_EQ(child<QLabel>(pane, QStringLiteral("updates-last-check"))->text(), QStringLiteral("Never"));
    EXPECT_EQ(versionText(QString(), QStringLiteral("7")), QStringLiteral("? (7)"));
}

// "Last checked:" writes the day briefly and the clock time without seconds,
// also where the locale's short time has them (C's).
TEST_F(SettingsWindowTest, TheLastCheckShowsNoSecondsInAnyLocale)
{
    // The 45 seconds are what must not appear, and an hour after noon tells the clocks apart:
    // 18:25 in C and German, 6:25 PM in US English.
    const QDateTime checked(QDate(2026, 12, 24), QTime(18, 25, 45), Qt::LocalTime);
    // A default-constructed QLocale is a copy of the current default. It is put back at the end
    // because the default holds for the whole process and would otherwise reach the tests run
    // after this one.
    const QLocale before;
    // The locale changes the month's name and the clock but not the order of the date: German
    // gives "Dez. 24, 2026", with the day still after the month.
    for (const auto& [locale, shown] :
         {std::pair{QLocale::c(), "Dec 24, 2026, 18:25"}, std::pair{QLocale("de_DE"), "Dez. 24, 2026, 18:25"},
          std::pair{QLocale("en_US"), "Dec 24, 2026, 6:25 PM"}}) {
        SCOPED_TRACE(locale.name().toStdString());
        QLocale::setDefault(locale);
        EXPECT_EQ(lastCheckedText(checked).toStdString(), shown);
    }
    QLocale::setDefault(before);
}

TEST_F(SettingsWindowTest, UpdatesFollowARunningUpdaterAndChangeTheFrameworksSettings)
{
    auto scripted = std::make_unique<updates::test::ScriptedFramework>();
    // Taken before the pointer is moved into the updater. The move changes the owner but not the
    // object's place, so the reference stays good as long as the updater lives.
    updates::test::ScriptedFramework& framework = *scripted;
    // No key entry at all still leaves the controls enabled below; an entry that holds only
    // blanks, as in the next test, disables them.
    updates::AppUpdater updater({.framework = std::move(scripted), .entries = {}, .isActive = [] { return true; }});
    UpdateSettings pane(QStringLiteral("0.1.0"), QStringLiteral("42"), &updater);
    auto* checks = child<QCheckBox>(pane, QStringLiteral("updates-check-automatically"));
    auto* downloads = child<QCheckBox>(pane, QStringLiteral("updates-download-automatically"));
    auto* last = child<QLabel>(pane, QStringLiteral("updates-last-check"));
    EXPECT_TRUE(child(pane, QStringLiteral("updates-controls"))->isEnabled());
    // With updates available the explaining label is not made at all, rather than made and hidden.
    EXPECT_EQ(child(pane, QStringLiteral("updates-no-key")), nullptr);
    EXPECT_EQ(child<QLabel>(pane, QStringLiteral("updates-version"))->text(), QStringLiteral("0.1.0 (42)"));
    EXPECT_TRUE(checks->isChecked());
    EXPECT_FALSE(downloads->isChecked());
    EXPECT_TRUE(downloads->isEnabled());
    EXPECT_EQ(last->text(), QStringLiteral("Never"));

    // Clicked while automatic checks are still on: turning them off disables this box, and a click
    // on a disabled box does nothing.
    downloads->click();
    EXPECT_TRUE(framework.downloads);
    checks->click();
    EXPECT_FALSE(framework.checks);
    EXPECT_FALSE(downloads->isEnabled());
    // A write from elsewhere (the framework's window, say) shows too.
    updater.setChecksAutomatically(true);
    EXPECT_TRUE(checks->isChecked());
    EXPECT_TRUE(downloads->isEnabled());
    // So does an accessibility tool's toggle, which emits no click.
    ASSERT_TRUE(library::test::accessibleToggle(*checks));
    EXPECT_FALSE(framework.checks);
    ASSERT_TRUE(library::test::accessibleToggle(*checks));
    EXPECT_TRUE(framework.checks);

    // Read again from the framework each time the pane is shown.
    framework.lastCheck = library::test::local(2026, 12, 17, 15, 5);
    pane.show();
    // The time as the locale writes it short (ICU puts a narrow space before "PM").
    EXPECT_EQ(last->text(), QStringLiteral("Dec 17, 2026, ") + QLocale().toString(QTime(15, 5), QLocale::ShortFormat));
    // 15:05 has to come out as 3:05, so this line counts on a default locale with a twelve-hour
    // clock.
    EXPECT_TRUE(last->text().contains(QStringLiteral("3:05")));
    framework.lastCheck = library::test::local(2026, 12, 18, 9, 30);
    // The pane is already visible, so the new time cannot come from showing it: the end of an
    // update cycle has to refresh the label as well.
    framework.updater->updateCycleFinished(std::nullopt);
    // Only the start is compared, which leaves out the AM mark and whichever space the locale data
    // puts before it.
    EXPECT_TRUE(last->text().startsWith(QStringLiteral("Dec 18, 2026, 9:30")));

    child<QPushButton>(pane, QStringLiteral("updates-check-now"))->click();
    EXPECT_EQ(framework.userChecks, 1);
}

TEST_F(SettingsWindowTest, UpdatesOverAnUpdaterWithABlankKeyAreDisabledAndSayWhy)
{
    // Here there is an updater, unlike in the test with a null one, but its key entry is three
    // spaces, which has to count as no key.
    updates::AppUpdater updater({.framework = std::make_unique<updates::test::ScriptedFramework>(),
                                 .entries = {{updates::updateKeyEntry, QStringLiteral("   ")}},
                                 .isActive = [] { return true; }});
    UpdateSettings pane(QStringLiteral("0.1.0"), QString(), &updater);
    EXPECT_FALSE(child(pane, QStringLiteral("updates-controls"))->isEnabled());
    EXPECT_EQ(child<QLabel>(pane, QStringLiteral("updates-no-key"))->text(),
              QString::fromLatin1(UpdateSettings::noKeyText));
}

}  // namespace
}  // namespace tavelin::settings
