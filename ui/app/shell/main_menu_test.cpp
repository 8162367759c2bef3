// The menu bar item by item, and the router that enables and answers its
// items, in real windows on the offscreen platform.

#include "ui/app/shell/main_menu.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "ui/app/library/library_window.h"
#include "ui/app/shell/command_router.h"
#include "ui/app/tabs/model_test_support.h"
#include "ui/app/tabs/notification_hub.h"

namespace tavelin::shell {
namespace {

// One row of a menu: a separator has no title.
struct Row {
    const char* title;
    // The defaults stand for an item with no object name, key or data, so the row {"Find"} is
    // expected as "Find |  |  | 0".
    const char* action = "";
    const char* keys = "";
    // Compared with the action's data read as an int. An action without data reads as 0, which is
    // why plain rows can leave this out.
    int tag = 0;
};

constexpr Row separator{nullptr};

// Both overloads build the same text, so a real item and an expected row compare as strings and a
// mismatch prints readably. The first numbered tab reads "Tab 1 | selectTabByNumber | Ctrl+1 | 1".
std::string describe(const QAction& action)
{
    // A separator shrinks to one fixed mark before its text, name or keys are looked at, matching
    // what the Row overload gives for a null title.
    if (action.isSeparator())
        return "---";
    QStringList keys;
    // The keys keep the action's own order, so moving another key to the front fails the test.
    // PortableText spells them the same in every locale.
    for (const QKeySequence& key : action.shortcuts())
        keys << key.toString(QKeySequence::PortableText);
    return action.text().toStdString() + " | " + action.objectName().toStdString() + " | " +
           keys.join(QStringLiteral(", ")).toStdString() + " | " + std::to_string(action.data().toInt());
}

std::string describe(const Row& row)
{
    // This has to come first: building a std::string from a null title is undefined behaviour.
    if (!row.title)
        return "---";
    return std::string(row.title) + " | " + row.action + " | " + row.keys + " | " + std::to_string(row.tag);
}

// The rows are compared as two whole lists, so an item that is missing, added or moved shows up in
// a single failure beside its neighbours.
void expectRows(const QMenu& menu, const std::vector<Row>& rows)
{
    SCOPED_TRACE(menu.title().toStdString());
    std::vector<std::string> got;
    for (const QAction* action : menu.actions())
        got.push_back(describe(*action));
    std::vector<std::string> expected;
    for (const Row& row : rows)
        expected.push_back(describe(row));
    EXPECT_EQ(got, expected);
}

// The menu borrows the action and the bookmarks menu in its initialiser, so both are declared
// before it. Members are destroyed in reverse, so the menu also goes before the two objects it was
// given.
class MainMenuTest : public ::testing::Test {
protected:
    QAction checkForUpdates{QStringLiteral("Check for Updates\u2026")};
    QMenu bookmarks{QStringLiteral("&Bookmarks")};
    std::unique_ptr<MainMenu> menu = MainMenu::make(checkForUpdates, &bookmarks);
};

TEST_F(MainMenuTest, BarHoldsTheMenusInOrder)
{
    QStringList titles;
    for (const QMenu* m : menu->menus())
        titles << m->title();
    // No application menu: Linux desktops keep its items in File, Edit and Help.
    // Each title's mnemonic (Alt and the underlined letter) is its own.
    EXPECT_EQ(titles, (QStringList{"&File", "&Edit", "&View", "Hi&story", "&Bookmarks", "&Window", "&Help"}));
    // QKeySequence::mnemonic turns the letter after the ampersand into an Alt key: "Hi&story"
    // gives Alt+S, which leaves Alt+H to Help.
    QStringList mnemonics;
    for (const QString& title : titles)
        mnemonics << QKeySequence::mnemonic(title).toString();
    EXPECT_EQ(mnemonics, (QStringList{"Alt+F", "Alt+E", "Alt+V", "Alt+S", "Alt+B", "Alt+W", "Alt+H"}));
    // The pointer is compared, not the title: the caller's own menu has to sit in the list, at the
    // fifth place.
    EXPECT_EQ(menu->menus()[4], &bookmarks);

    QMenuBar bar;
    menu->attach(bar);
    QStringList barTitles;
    for (const QAction* item : bar.actions()) {
        barTitles << item->text();
        EXPECT_TRUE(item->menu());
        // A title's mnemonic lives in its text. A shortcut set on the bar item as well would be a
        // second holder of a key.
        EXPECT_TRUE(item->shortcut().isEmpty());
    }
    EXPECT_EQ(barTitles, titles);
    // Assistive technology reads the titles without the mark.
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&bar);
    // Fatal, since the loop below reads through this pointer.
    ASSERT_NE(root, nullptr);
    QStringList read;
    for (int i = 0; i < root->childCount(); ++i)
        read << root->child(i)->text(QAccessible::Name);
    EXPECT_EQ(read, (QStringList{"File", "Edit", "View", "History", "Bookmarks", "Window", "Help"}));
    // F10 is the bar's own key, in no menu.
    const auto* f10 = bar.findChild<QShortcut*>(QString::fromLatin1(MainMenu::menuBarKeyName));
    ASSERT_NE(f10, nullptr);
    EXPECT_EQ(f10->key(), QKeySequence(Qt::Key_F10));
    // With the window context the key answers while the bar's own window is active, so several
    // windows can each have a bar with an F10.
    EXPECT_EQ(f10->context(), Qt::WindowShortcut);

    QAction lone{QStringLiteral("Check for Updates\u2026")};
    // A null bookmarks menu is left out altogether, with no empty slot: six menus remain, and
    // Window moves from index 5 to index 4.
    const auto withoutBookmarks = MainMenu::make(lone, nullptr);
    EXPECT_EQ(withoutBookmarks->menus().size(), 6u);
    EXPECT_EQ(withoutBookmarks->menus()[4]->title(), QStringLiteral("&Window"));
}

// Every item of every menu, as assistive technology reads it from the bar.
TEST_F(MainMenuTest, EveryMenuItemHasAName)
{
    QMenuBar bar;
    menu->attach(bar);
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&bar);
    ASSERT_NE(root, nullptr);
    const auto controls = tabs::test::accessibleControls(*root);
    // The floor keeps the loop below from passing on an empty or cut-off accessibility tree, where
    // there would be no unnamed control to find.
    EXPECT_GT(std::ranges::count(controls, QAccessible::MenuItem, &tabs::test::AccessibleControl::role), 40);
    for (const tabs::test::AccessibleControl& control : controls)
        EXPECT_FALSE(control.name.trimmed().isEmpty()) << "a control of role " << int(control.role) << " has no name";
}

// Every menu row by row. The first key of an item is the one its menu shows;
// the keys after it are the other browsers' keys for the same command. No
// key uses Meta (Super), which desktops keep for themselves.
TEST_F(MainMenuTest, EveryMenuItemAndItsKeys)
{
    // Pairs a menu with its expected rows. The pointer is borrowed from the fixture's menu, which
    // outlives the table.
    struct Menu {
        const QMenu* menu;
        std::vector<Row> rows;
    };
    const QMenu& edit = *menu->menus()[1];
    // Index 10 is the Find submenu: six items and two separators stand before Select All at 8,
    // then a separator at 9. The check is fatal because the table stores the submenu's pointer and
    // expectRows dereferences it.
    ASSERT_TRUE(edit.actions()[10]->menu());
    const Menu menus[] = {
        {menu->menus()[0],
         {
             {"New Tab", "newTab", "Ctrl+T"},
             {"New Chat", "newAgentTab", "Ctrl+Shift+T"},
             {"Open Location\u2026", "openLocation", "Ctrl+L, F6, Alt+D"},
             separator,
             {"Close Tab", "closeTab", "Ctrl+W"},
             {"Close Window", "performClose", "Ctrl+Shift+W"},
             separator,
             {"Quit tavelin", "terminate", "Ctrl+Q"},
         }},
        {&edit,
         {
             {"Undo", "undo", "Ctrl+Z"},
             {"Redo", "redo", "Ctrl+Shift+Z"},
             separator,
             {"Cut", "cut", "Ctrl+X"},
             {"Copy", "copy", "Ctrl+C"},
             {"Paste", "paste", "Ctrl+V"},
             {"Paste and Match Style", "pasteAsPlainText", "Ctrl+Alt+Shift+V"},
             {"Delete", "delete"},
             {"Select All", "selectAll", "Ctrl+A"},
             separator,
             {"Find"},
             separator,
             {"Settings\u2026", "showSettings", "Ctrl+,"},
         }},
        {edit.actions()[10]->menu(),
         {
             {"Find\u2026", "showFindBar", "Ctrl+F"},
             {"Find Next", "findNext", "Ctrl+G"},
             {"Find Previous", "findPrevious", "Ctrl+Shift+G"},
         }},
        {menu->menus()[2],
         {
             {"Toggle Sidebar", "toggleSidebar", "Ctrl+Shift+S"},
             {"Show Chat Panel", "toggleAgentPane", "Ctrl+Shift+I"},
             {"Ask About This Page", "askAboutPage", "Ctrl+E"},
             {"Show Downloads", "toggleDownloads", "Ctrl+Alt+L"},
             separator,
             {"Reload Page", "reloadPage", "Ctrl+R, F5"},
             {"Stop", "stopLoading", "Ctrl+."},
             separator,
             {"Enter Full Screen", "toggleFullScreen", "F11"},
         }},
        {menu->menus()[3],
         {
             {"Back", "goBack", "Ctrl+[, Alt+Left"},
             {"Forward", "goForward", "Ctrl+], Alt+Right"},
             separator,
             {"Show All History", "showHistory", "Ctrl+Y"},
         }},
        {&menu->windowMenu(),
         {
             {"Minimize", "performMiniaturize", "Ctrl+M"},
             {"Zoom", "performZoom"},
             separator,
             {"Show Previous Tab", "selectPreviousTab",
              "Ctrl+Shift+[, Ctrl+Shift+{, Ctrl+Shift+Backtab, Ctrl+Shift+Tab, Ctrl+PgUp"},
             {"Show Next Tab", "selectNextTab", "Ctrl+Shift+], Ctrl+Shift+}, Ctrl+Tab, Ctrl+PgDown"},
             {"Tab 1", "selectTabByNumber", "Ctrl+1", 1},
             {"Tab 2", "selectTabByNumber", "Ctrl+2", 2},
             {"Tab 3", "selectTabByNumber", "Ctrl+3", 3},
             {"Tab 4", "selectTabByNumber", "Ctrl+4", 4},
             {"Tab 5", "selectTabByNumber", "Ctrl+5", 5},
             {"Tab 6", "selectTabByNumber", "Ctrl+6", 6},
             {"Tab 7", "selectTabByNumber", "Ctrl+7", 7},
             {"Tab 8", "selectTabByNumber", "Ctrl+8", 8},
             {"Last Tab", "selectTabByNumber", "Ctrl+9", 9},
             separator,
             {"Bring All to Front", "arrangeInFront"},
         }},
        {&menu->helpMenu(),
         {
             {"About tavelin", "orderFrontStandardAboutPanel"},
             {"Check for Updates\u2026"},
         }},
    };
    for (const Menu& each : menus)
        expectRows(*each.menu, each.rows);
    // The caller's item is added as it is.
    EXPECT_EQ(menu->helpMenu().actions()[1], &checkForUpdates);

    // One QKeySequence can hold several key combinations pressed in turn, so the inner loop tests
    // every one of them and not just the first.
    for (QAction* action : menu->commandActions())
        for (const QKeySequence& key : action->shortcuts())
            for (int i = 0; i < key.count(); ++i)
                EXPECT_FALSE(key[i].keyboardModifiers() & Qt::MetaModifier) << describe(*action);
    // Ctrl+H minimised the window once; nothing holds it now.
    for (QAction* action : menu->commandActions())
        EXPECT_FALSE(action->shortcuts().contains(QKeySequence(Qt::CTRL | Qt::Key_H))) << describe(*action);
}

TEST_F(MainMenuTest, WindowListFollowsBringAllToFrontWithPlainTitles)
{
    QMainWindow first;
    first.setWindowTitle(QStringLiteral("Fish & Chips"));
    first.show();
    QMainWindow second;
    second.setWindowTitle(QStringLiteral("Second"));
    second.show();
    // This window has a title but is not shown, so it must stay out of the list.
    QMainWindow hidden;
    hidden.setWindowTitle(QStringLiteral("Hidden"));

    // The second pass shows that a refresh replaces the earlier entries. If it appended them, the
    // menu would end in more than one separator and two windows, and the size check would fail.
    for (int showing = 0; showing < 2; ++showing) {
        SCOPED_TRACE(showing);
        menu->refreshWindowList();
        const QList<QAction*> actions = menu->windowMenu().actions();
        // The search runs backwards and ends at -1 if the item is missing. In the menu as laid out
        // above, Bring All to Front is at 15, so the separator is 16, the windows are 17 and 18,
        // and the size is 19.
        qsizetype bringAll = actions.size() - 1;
        while (bringAll >= 0 && actions[bringAll]->objectName() != QLatin1String("arrangeInFront"))
            --bringAll;
        ASSERT_EQ(actions.size(), bringAll + 4) << "a separator and two windows";
        EXPECT_TRUE(actions[bringAll + 1]->isSeparator());
        QStringList listed;
        for (qsizetype i = bringAll + 2; i < actions.size(); ++i)
            listed << actions[i]->text();
        // The ampersand is doubled because a single one in an action's text marks a mnemonic and
        // would vanish from the title shown.
        EXPECT_EQ(listed, (QStringList{"Fish && Chips", "Second"}));
    }

    // An entry brings its window back to the front, minimised or not.
    second.showMinimized();
    menu->refreshWindowList();
    // The entry is taken from the menu after the refresh instead of being kept from the loop
    // above, since a refresh may have changed the list.
    QAction* entry = menu->windowMenu().actions().last();
    ASSERT_EQ(entry->text(), QStringLiteral("Second"));
    entry->trigger();
    EXPECT_FALSE(second.isMinimized());
    // Activation arrives through the event loop, so it is awaited. The wait ends as soon as the
    // condition holds; 20 seconds is just the ceiling for a slow machine.
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &second; }, 20000));
    menu->refreshWindowList();
    // The check mark is read after another refresh, because the window became active after the
    // last one. The entry before the last is the first window's, which must not be checked.
    EXPECT_TRUE(menu->windowMenu().actions().last()->isChecked());
    EXPECT_FALSE(menu->windowMenu().actions()[menu->windowMenu().actions().size() - 2]->isChecked());
}

// A browser window's controller as the router sees it: a snapshot and the
// commands it was sent.
class RecordingWindow : public WindowCommandTarget {
public:
    // The tests write this directly, then have the router look again through windowStateChanged,
    // validate or a menu's aboutToShow.
    WindowSnapshot state;
    // Each command is kept with its tag, in the order sent, so a test can tell Ctrl+2 from Ctrl+9
    // although both send selectTabByNumber.
    std::vector<std::pair<MenuAction, int>> performed;

    bool pageFocused = false;
    // Edits sent to the page are kept apart from performed, so a test can see which of the two
    // routes the router took.
    std::vector<MenuAction> pageEdits;

    WindowSnapshot snapshot() const override { return state; }
    void perform(MenuAction action, int tag) override { performed.emplace_back(action, tag); }
    bool pageHasFocus() const override { return pageFocused; }
    void editPage(MenuAction action) override { pageEdits.push_back(action); }
};

class RecordingDelegate : public ApplicationCommandTarget {
public:
    // The commands this delegate accepts. Whatever is not listed is refused, so an empty list
    // refuses everything.
    std::vector<MenuAction> answers;
    std::vector<MenuAction> performed;

    bool canPerform(MenuAction action) const override
    {
        return std::find(answers.begin(), answers.end(), action) != answers.end();
    }
    void perform(MenuAction action) override { performed.push_back(action); }
};

// The tag is part of the lookup because nine items share the name selectTabByNumber. With no match
// the test is marked as failed and a spare static action is returned, so the caller still holds a
// valid reference and runs on.
QAction& actionNamed(const MainMenu& menu, const char* name, int tag = 0)
{
    for (QAction* action : menu.commandActions())
        if (action->objectName() == QLatin1String(name) && action->data().toInt() == tag)
            return *action;
    ADD_FAILURE() << "no item " << name;
    static QAction none;
    return none;
}

class CommandRouterTest : public MainMenuTest {
protected:
    void SetUp() override
    {
        // Quit is the sole application command answered here; the tests rely on the others, such
        // as Settings, being refused.
        delegate.answers = {MenuAction::terminate};
        window.setWindowTitle(QStringLiteral("Browser"));
        menu->attach(*window.menuBar());
        // The window takes ownership of the field here, so nothing else deletes it.
        window.setCentralWidget(field);
        window.resize(640, 480);
        // The state is filled in before the window is registered, so registration cannot pick up
        // an empty snapshot. Three tabs put the limit between Ctrl+3 and Ctrl+4.
        browser.state = {.primary = true,
                         .tabCount = 3,
                         .activeTab = ActiveTabSnapshot{.page = true, .hasEngineView = true, .urlEmpty = false},
                         .agentPanelCollapsed = true};
        router.registerWindow(window, browser);
        window.show();
        window.activateWindow();
        // Key shortcuts work in the active window, so the tests may not start before this. A fatal
        // failure in SetUp skips the test body.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 20000));
        // Focus is set after activation, because QApplication::focusWidget() reports a widget of
        // the active window.
        field->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == field; }, 20000));
    }

    // The window and its target are declared after the router and so are destroyed before it.
    // Unregistering here takes them out of the router while they still exist.
    void TearDown() override { router.unregisterWindow(window); }

    RecordingDelegate delegate;
    // The initialiser uses the menu, from the base class, and the delegate, so the delegate must
    // stay declared above it.
    CommandRouter router{*menu, &delegate};
    RecordingWindow browser;
    QMainWindow window;
    QLineEdit* field = new QLineEdit;
};

TEST_F(CommandRouterTest, TabKeysFollowValidation)
{
    // With three tabs, Ctrl+9 is always Last Tab and goes through with its tag 9, not turned into
    // 3. Ctrl+4 is past the end and sends nothing, and Ctrl+2 goes through.
    QTest::keyClick(field, Qt::Key_9, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_4, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(browser.performed, (std::vector<std::pair<MenuAction, int>>{{MenuAction::selectTabByNumber, 9},
                                                                          {MenuAction::selectTabByNumber, 2}}));
    EXPECT_FALSE(actionNamed(*menu, "selectTabByNumber", 4).isEnabled());
    EXPECT_TRUE(actionNamed(*menu, "selectTabByNumber", 3).isEnabled());
}

TEST_F(CommandRouterTest, BothBracketFormsCycleTabs)
{
    // Shift and the bracket key may be reported as a brace or as a bracket, depending on platform
    // and layout. Both forms are listed as keys of the item, and each press must send exactly one
    // command.
    QTest::keyClick(field, Qt::Key_BraceLeft, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(field, Qt::Key_BracketLeft, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(field, Qt::Key_BraceRight, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(field, Qt::Key_BracketRight, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(browser.performed, (std::vector<std::pair<MenuAction, int>>{{MenuAction::selectPreviousTab, 0},
                                                                          {MenuAction::selectPreviousTab, 0},
                                                                          {MenuAction::selectNextTab, 0},
                                                                          {MenuAction::selectNextTab, 0}}));
}

TEST_F(CommandRouterTest, AStateChangeRevalidatesTheKeys)
{
    // One tab leaves nothing to cycle to and no second tab, so the first two keys below send
    // nothing. Last Tab still has a target, and its command is the one recorded.
    browser.state.tabCount = 1;
    router.windowStateChanged();
    QTest::keyClick(field, Qt::Key_BracketLeft, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(field, Qt::Key_2, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_9, Qt::ControlModifier);
    EXPECT_EQ(browser.performed, (std::vector<std::pair<MenuAction, int>>{{MenuAction::selectTabByNumber, 9}}));

    // A window with no tab at all: the commands that need a page or a neighbouring tab go off,
    // while New Tab stays on as the way out of this state.
    browser.state.activeTab.reset();
    browser.state.tabCount = 0;
    router.windowStateChanged();
    for (const char* name : {"goBack", "reloadPage", "showFindBar", "stopLoading", "askAboutPage", "selectNextTab"})
        EXPECT_FALSE(actionNamed(*menu, name).isEnabled()) << name;
    EXPECT_TRUE(actionNamed(*menu, "newTab").isEnabled());
}

TEST_F(CommandRouterTest, TheChatPanelItemIsRetitledWhenTheMenuOpens)
{
    QAction& item = actionNamed(*menu, "toggleAgentPane");
    EXPECT_EQ(item.text(), QStringLiteral("Show Chat Panel"));
    browser.state.agentPanelCollapsed = false;
    QMenu& view = *menu->menus()[2];
    // Qt emits this signal when a menu is about to open. Emitting it by hand runs the router's
    // update without a popup on the screen.
    emit view.aboutToShow();
    EXPECT_EQ(item.text(), QStringLiteral("Hide Chat Panel"));
    // The wrong title is put back while the state stays the same. The next opening must still
    // correct it, so the title cannot be skipped on the ground that nothing changed.
    item.setText(QStringLiteral("Show Chat Panel"));
    emit view.aboutToShow();
    EXPECT_EQ(item.text(), QStringLiteral("Hide Chat Panel"));
}

TEST_F(CommandRouterTest, CopyInAFocusedTextFieldCopiesItsSelection)
{
    // A known text goes onto the clipboard first, so a copy that does nothing cannot pass on
    // something left there earlier.
    QApplication::clipboard()->setText(QStringLiteral("before"));
    field->setText(QStringLiteral("hello world"));
    // Start 6 and length 5 select "world" in "hello world".
    field->setSelection(6, 5);
    router.validate();
    QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("world"));

    // The menu item does the same through the router.
    field->setSelection(0, 5);
    router.validate();
    QAction& copy = actionNamed(*menu, "copy");
    // A disabled action ignores trigger(), so the item is checked first; otherwise the failure
    // would show up as a puzzling clipboard text.
    ASSERT_TRUE(copy.isEnabled());
    copy.trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("hello"));

    // Without a selection Copy and Cut have nothing to act on, while Paste has the clipboard's
    // "hello" and Select All has the field's text.
    field->deselect();
    router.validate();
    EXPECT_FALSE(copy.isEnabled());
    EXPECT_FALSE(actionNamed(*menu, "cut").isEnabled());
    EXPECT_TRUE(actionNamed(*menu, "paste").isEnabled());
    EXPECT_TRUE(actionNamed(*menu, "selectAll").isEnabled());
    actionNamed(*menu, "selectAll").trigger();
    EXPECT_EQ(field->selectedText(), QStringLiteral("hello world"));
    // No validate() stands between these steps. Cut was disabled a moment ago, so the selection
    // made by Select All must have enabled it again, and Undo must likewise be ready once the cut
    // is done.
    actionNamed(*menu, "cut").trigger();
    EXPECT_EQ(field->text(), QString());
    actionNamed(*menu, "undo").trigger();
    EXPECT_EQ(field->text(), QStringLiteral("hello world"));

    field->setEchoMode(QLineEdit::Password);
    // Everything is selected, so the missing selection cannot be the reason Copy is off; the echo
    // mode has to be.
    field->selectAll();
    router.validate();
    EXPECT_FALSE(copy.isEnabled()) << "a password never reaches the clipboard";
}

TEST_F(CommandRouterTest, AFocusedPageTakesTheTextCommands)
{
    // The text field keeps the widget focus throughout. The page's own answer is what turns the
    // commands away from the field.
    browser.pageFocused = true;
    router.validate();
    for (const char* name : {"undo", "redo", "cut", "copy", "paste", "pasteAsPlainText", "delete", "selectAll"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(actionNamed(*menu, name).isEnabled()) << "the page knows what it can do";
    }
    // Both arrive through editPage, in order and with the plain-text paste kept distinct from an
    // ordinary one.
    actionNamed(*menu, "copy").trigger();
    actionNamed(*menu, "pasteAsPlainText").trigger();
    EXPECT_EQ(browser.pageEdits, (std::vector<MenuAction>{MenuAction::copy, MenuAction::pasteAsPlainText}));
    EXPECT_TRUE(field->text().isEmpty()) << "the text field did not get them";
}

TEST_F(CommandRouterTest, WithoutATextFocusOrBrowserWindowCommandsAreDisabled)
{
    // This window is never registered with the router. The browser window still is, but it is no
    // longer active, so its commands must not reach it from here.
    QMainWindow settings;
    settings.setWindowTitle(QStringLiteral("Settings"));
    settings.show();
    settings.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &settings; }, 20000));
    router.validate();
    for (const char* name : {"newTab", "closeTab", "selectNextTab", "toggleAgentPane", "copy", "paste"})
        EXPECT_FALSE(actionNamed(*menu, name).isEnabled()) << name;
    // These act on whichever window is active or on all of them, so they need no registered
    // target.
    for (const char* name : {"performClose", "performMiniaturize", "performZoom", "arrangeInFront"})
        EXPECT_TRUE(actionNamed(*menu, name).isEnabled()) << name;
}

TEST_F(CommandRouterTest, DelegateCommandsNeedTheDelegatesAnswer)
{
    EXPECT_TRUE(actionNamed(*menu, "terminate").isEnabled());
    for (const char* name : {"orderFrontStandardAboutPanel", "showSettings", "showHistory"})
        EXPECT_FALSE(actionNamed(*menu, name).isEnabled()) << name;
    // Both keys are pressed, but Ctrl+, belongs to a command the delegate refuses, so just the
    // quit is recorded.
    QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(delegate.performed, (std::vector<MenuAction>{MenuAction::terminate}));

    // A router without a delegate refuses application commands instead of following the null
    // pointer. stateOf is asked directly because both routers share the same menu items.
    CommandRouter alone(*menu, nullptr);
    EXPECT_FALSE(alone.stateOf(MenuAction::terminate, 0).enabled);
}

TEST_F(CommandRouterTest, WindowCommandsActOnTheActiveWindow)
{
    // Minimising is done to the window itself, so the test watches the window's state and not the
    // recorded commands.
    QTest::keyClick(field, Qt::Key_M, Qt::ControlModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isMinimized(); }, 20000));
}

// Each key reaches its command from an address-like field and from the
// chat's composer, a plain-text editor that takes Tab and the arrow keys.
TEST_F(CommandRouterTest, EveryKeyReachesItsCommandFromAFieldAndAComposer)
{
    struct Key {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        MenuAction command;
    };
    // Every command here is one that the browser target records with tag 0. Shift and Tab together
    // arrive as Backtab, hence that row.
    const Key keys[] = {
        {Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier, MenuAction::toggleSidebar},
        {Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier, MenuAction::toggleAgentPane},
        {Qt::Key_Left, Qt::AltModifier, MenuAction::goBack},
        {Qt::Key_Right, Qt::AltModifier, MenuAction::goForward},
        {Qt::Key_F5, Qt::NoModifier, MenuAction::reloadPage},
        {Qt::Key_Tab, Qt::ControlModifier, MenuAction::selectNextTab},
        {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, MenuAction::selectPreviousTab},
        {Qt::Key_PageDown, Qt::ControlModifier, MenuAction::selectNextTab},
        {Qt::Key_PageUp, Qt::ControlModifier, MenuAction::selectPreviousTab},
        {Qt::Key_F6, Qt::NoModifier, MenuAction::openLocation},
        {Qt::Key_D, Qt::AltModifier, MenuAction::openLocation},
        {Qt::Key_L, Qt::ControlModifier, MenuAction::openLocation},
        {Qt::Key_BracketLeft, Qt::ControlModifier, MenuAction::goBack},
    };
    // Back and Forward are enabled from these flags; without them their keys would send nothing.
    browser.state.activeTab->canGoBack = true;
    browser.state.activeTab->canGoForward = true;
    router.windowStateChanged();
    auto* composer = new QPlainTextEdit;
    // QMainWindow deletes the central widget it is replacing. The field is detached first so that
    // it survives and can join the new layout.
    window.centralWidget()->setParent(nullptr);
    auto* both = new QWidget;
    auto* column = new QVBoxLayout(both);
    column->addWidget(field);
    column->addWidget(composer);
    window.setCentralWidget(both);
    // The casts give the list one element type; the two pointers have different classes and could
    // not be deduced together.
    for (QWidget* focused : {static_cast<QWidget*>(field), static_cast<QWidget*>(composer)}) {
        SCOPED_TRACE(focused->metaObject()->className());
        focused->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == focused; }, 20000));
        for (const Key& key : keys) {
            SCOPED_TRACE(QKeySequence(key.modifiers | key.key).toString().toStdString());
            // Cleared before each key, so the comparison shows exactly one command: a key claimed
            // twice or swallowed by the editor both fail.
            browser.performed.clear();
            QTest::keyClick(focused, key.key, key.modifiers);
            EXPECT_EQ(browser.performed, (std::vector<std::pair<MenuAction, int>>{{key.command, 0}}));
        }
        EXPECT_TRUE(composer->toPlainText().isEmpty()) << "no key was typed as text";
    }

    // Full screen is the window's own: F11 enters it and the item says how to leave.
    QAction& fullScreen = actionNamed(*menu, "toggleFullScreen");
    EXPECT_EQ(fullScreen.text(), QStringLiteral("Enter Full Screen"));
    QTest::keyClick(composer, Qt::Key_F11);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isFullScreen(); }, 20000));
    // The title is brought up to date when the View menu opens, so the signal is sent again after
    // each change of the window's state.
    emit menu->menus()[2]->aboutToShow();
    EXPECT_EQ(fullScreen.text(), QStringLiteral("Exit Full Screen"));
    QTest::keyClick(composer, Qt::Key_F11);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isFullScreen(); }, 20000));
    emit menu->menus()[2]->aboutToShow();
    EXPECT_EQ(fullScreen.text(), QStringLiteral("Enter Full Screen"));

    // Ctrl+H is nobody's now: it no longer minimises the window.
    browser.performed.clear();
    QTest::keyClick(composer, Qt::Key_H, Qt::ControlModifier);
    EXPECT_FALSE(window.isMinimized());
    EXPECT_TRUE(browser.performed.empty());
}

// A library window as the router sees it: whether it has something to
// delete, and how often it was asked to.
class RecordingLibraryWindow final : public library::LibraryWindow {
public:
    // The profile and settings are null and there are no application actions, so this window works
    // without a store. The two overrides below answer in place of a real selection.
    RecordingLibraryWindow()
        : LibraryWindow({.profile = nullptr,
                         .notifications = std::make_shared<tabs::NotificationHub>(),
                         .settings = nullptr,
                         .applicationActions = {}},
                        QStringLiteral("frames/test"))
    {
    }
    // The router asks this to enable Delete and calls deleteSelection when the item is triggered.
    bool canDeleteSelection() const override { return selection; }
    void deleteSelection() override { ++deleted; }

    bool selection = true;
    int deleted = 0;
};

TEST_F(CommandRouterTest, DeleteGoesToTheActiveLibraryWindowUnlessATextFieldHasTheFocus)
{
    // On the heap because the test deletes it halfway through to see that the router lets go of
    // it.
    auto* library = new RecordingLibraryWindow;
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    auto* search = new QLineEdit(QStringLiteral("query"));
    auto* rows = new QWidget;
    // A plain QWidget accepts no focus by default. With this policy it stands for a list that has
    // the focus without being a text field.
    rows->setFocusPolicy(Qt::StrongFocus);
    column->addWidget(search);
    column->addWidget(rows);
    library->setCentralWidget(content);
    // The same menu now serves two windows' bars, so one Delete item has to change its target with
    // the active window.
    menu->attach(*library->menuBar());
    router.registerLibraryWindow(*library);
    library->show();
    library->activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == library; }, 20000));
    QAction& remove = actionNamed(*menu, "delete");

    rows->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == rows; }, 20000));
    router.validate();
    ASSERT_TRUE(remove.isEnabled());
    remove.trigger();
    EXPECT_EQ(library->deleted, 1);
    // The window and focus are unchanged, so canDeleteSelection alone decides this time.
    library->selection = false;
    router.validate();
    EXPECT_FALSE(remove.isEnabled()) << "nothing to delete";

    // The search field's selection is the field's to delete.
    library->selection = true;
    search->setFocus();
    search->selectAll();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == search; }, 20000));
    router.validate();
    remove.trigger();
    // The count is still 1 although the library could delete: the trigger went to the search field
    // and emptied it.
    EXPECT_EQ(library->deleted, 1);
    EXPECT_EQ(search->text(), QString());

    // A browser window active again takes the command as before.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 20000));
    router.validate();
    EXPECT_FALSE(remove.isEnabled()) << "its field has no selection";

    // A window that goes leaves the router, which then validates without it.
    library->activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == library; }, 20000));
    rows->setFocus();
    // Deleted while it is active and without being unregistered by the test, so the router must
    // drop it by itself before the next validation.
    delete library;
    router.validate();
    // The item named "delete" has the enumerator deleteSelection, as delete is a C++ keyword.
    EXPECT_EQ(router.stateOf(MenuAction::deleteSelection, 0).enabled, false);
}

// Ctrl+W closes a library window, which has no tabs, and still closes the
// browser window's tab once that window is active again.
TEST_F(CommandRouterTest, CloseTabClosesTheActiveLibraryWindow)
{
    // On the stack, so closing it may hide it but must not delete it. It is destroyed at the end
    // of the test, before TearDown.
    RecordingLibraryWindow library;
    auto* rows = new QWidget;
    rows->setFocusPolicy(Qt::StrongFocus);
    library.setCentralWidget(rows);
    menu->attach(*library.menuBar());
    router.registerLibraryWindow(library);
    library.show();
    library.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &library; }, 20000));
    rows->setFocus();
    router.validate();
    EXPECT_TRUE(actionNamed(*menu, "closeTab").isEnabled());
    QTest::keyClick(rows, Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(library.isHidden());
    // The browser window is registered all along, so this shows that the key did not also close
    // one of its tabs.
    EXPECT_TRUE(browser.performed.empty());

    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 20000));
    // Focus goes back to the field before the same key is pressed, which now reaches the browser's
    // target instead.
    field->setFocus();
    QTest::keyClick(field, Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(browser.performed, (std::vector<std::pair<MenuAction, int>>{{MenuAction::closeTab, 0}}));
}

}  // namespace
}  // namespace tavelin::shell
