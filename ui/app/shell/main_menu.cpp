/*
 * Builds the menus once, so that several menu bars can show the same QMenu and QAction objects.
 * MainMenu::make fills them through topMenu and item, which names an action after its command.
 * Those names are what the other methods go by: commandActions collects the items whose name is a
 * command, and refreshWindowList finds the start of the window list by one. Only that list changes
 * here after building; it is remade whenever the Window menu is about to show.
 */
#include "ui/app/shell/main_menu.h"

#include <algorithm>
#include <functional>

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QShortcut>
#include <QWidget>

#include "ui/app/common/main_thread.h"
#include "ui/app/shell/menu_action.h"

namespace tavelin::shell {

namespace {

constexpr char windowProperty[] = "tavelinWindow";

// Command is Ctrl, Option Alt. A Control-Command chord would need Super,
// which desktops keep for themselves: it becomes Ctrl+Shift.
constexpr auto command = Qt::CTRL;
constexpr auto shift = Qt::SHIFT;
constexpr auto option = Qt::ALT;

// The menu becomes the parent of the new action, so the returned reference is valid as long as the
// menu keeps it. Several keys may trigger one item, and an empty list leaves it without a
// shortcut. The tag matters where items share a command, as the numbered tabs do.
QAction& item(QMenu& menu, const QString& title, MenuAction action, QList<QKeySequence> keys = {}, int tag = 0)
{
    QAction* added = menu.addAction(title);
    // The length is passed along, so the name needs no terminating zero.
    added->setObjectName(QString::fromLatin1(menuActionName(action).data(), menuActionName(action).size()));
    added->setData(tag);
    added->setShortcuts(keys);
    return *added;
}

// `owned` keeps the menu alive and `menus` gives its place in the bar. The QMenu is on the heap,
// so the returned reference survives when either vector grows.
QMenu& topMenu(std::vector<std::unique_ptr<QMenu>>& owned, std::vector<QMenu*>& menus, const QString& title)
{
    owned.push_back(std::make_unique<QMenu>(title));
    menus.push_back(owned.back().get());
    return *owned.back();
}

// Comparing the whole window type leaves out dialogs, popups and tool tips, which are windows to
// isWindow() too. A minimised window is not hidden, so it stays listed.
bool listedWindow(const QWidget& widget)
{
    return widget.isWindow() && widget.windowType() == Qt::Window && !widget.isHidden();
}

}  // namespace

// The order of the topMenu calls is the order in the bar. Help has to stay last, because
// helpMenu() returns the last entry.
std::unique_ptr<MainMenu> MainMenu::make(QAction& checkForUpdates, QMenu* bookmarks)
{
    common::checkMainThread("MainMenu::make");
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<MainMenu> made(new MainMenu);
    auto& owned = made->owned_;
    auto& menus = made->menus_;
    using enum MenuAction;

    QMenu& file = topMenu(owned, menus, QStringLiteral("&File"));
    item(file, QStringLiteral("New Tab"), newTab, {command | Qt::Key_T});
    item(file, QStringLiteral("New Chat"), newAgentTab, {shift | command | Qt::Key_T});
    // F6 and Alt+D are the other browsers' keys for the address field.
    item(file, QStringLiteral("Open Location\u2026"), openLocation,
         {command | Qt::Key_L, QKeySequence(Qt::Key_F6), option | Qt::Key_D});
    file.addSeparator();
    item(file, QStringLiteral("Close Tab"), closeTab, {command | Qt::Key_W});
    item(file, QStringLiteral("Close Window"), performClose, {shift | command | Qt::Key_W});
    file.addSeparator();
    QAction& quit = item(file, QStringLiteral("Quit tavelin"), terminate, {command | Qt::Key_Q});

    QMenu& edit = topMenu(owned, menus, QStringLiteral("&Edit"));
    item(edit, QStringLiteral("Undo"), undo, {command | Qt::Key_Z});
    item(edit, QStringLiteral("Redo"), redo, {shift | command | Qt::Key_Z});
    edit.addSeparator();
    item(edit, QStringLiteral("Cut"), cut, {command | Qt::Key_X});
    item(edit, QStringLiteral("Copy"), copy, {command | Qt::Key_C});
    item(edit, QStringLiteral("Paste"), paste, {command | Qt::Key_V});
    item(edit, QStringLiteral("Paste and Match Style"), pasteAsPlainText, {option | shift | command | Qt::Key_V});
    item(edit, QStringLiteral("Delete"), deleteSelection);
    item(edit, QStringLiteral("Select All"), selectAll, {command | Qt::Key_A});
    edit.addSeparator();
    // The submenu belongs to the Edit menu and is in neither vector; commandActions reaches its
    // items by descending from Edit.
    QMenu* find = edit.addMenu(QStringLiteral("Find"));
    item(*find, QStringLiteral("Find\u2026"), showFindBar, {command | Qt::Key_F});
    item(*find, QStringLiteral("Find Next"), findNext, {command | Qt::Key_G});
    item(*find, QStringLiteral("Find Previous"), findPrevious, {shift | command | Qt::Key_G});
    edit.addSeparator();
    QAction& settings = item(edit, QStringLiteral("Settings\u2026"), showSettings, {command | Qt::Key_Comma});

    QMenu& view = topMenu(owned, menus, QStringLiteral("&View"));
    item(view, QStringLiteral("Toggle Sidebar"), toggleSidebar, {shift | command | Qt::Key_S});
    item(view, QStringLiteral("Show Chat Panel"), toggleAgentPane, {shift | command | Qt::Key_I});
    item(view, QStringLiteral("Ask About This Page"), askAboutPage, {command | Qt::Key_E});
    item(view, QStringLiteral("Show Downloads"), toggleDownloads, {option | command | Qt::Key_L});
    view.addSeparator();
    item(view, QStringLiteral("Reload Page"), reloadPage, {command | Qt::Key_R, QKeySequence(Qt::Key_F5)});
    item(view, QStringLiteral("Stop"), stopLoading, {command | Qt::Key_Period});
    view.addSeparator();
    item(view, QStringLiteral("Enter Full Screen"), toggleFullScreen, {QKeySequence(Qt::Key_F11)});

    QMenu& history = topMenu(owned, menus, QStringLiteral("Hi&story"));
    item(history, QStringLiteral("Back"), goBack, {command | Qt::Key_BracketLeft, option | Qt::Key_Left});
    item(history, QStringLiteral("Forward"), goForward, {command | Qt::Key_BracketRight, option | Qt::Key_Right});
    history.addSeparator();
    item(history, QStringLiteral("Show All History"), showHistory, {command | Qt::Key_Y});

    // Only the pointer is listed. The menu is not put in `owned`, so it is not deleted along with
    // the others.
    if (bookmarks)
        menus.push_back(bookmarks);

    QMenu& window = topMenu(owned, menus, QStringLiteral("&Window"));
    made->window_ = &window;
    item(window, QStringLiteral("Minimize"), performMiniaturize, {command | Qt::Key_M});
    item(window, QStringLiteral("Zoom"), performZoom);
    window.addSeparator();
    // A shifted bracket arrives as a brace: both forms are bound. Ctrl+Tab
    // and Ctrl+Page Down are the other browsers' keys; Shift+Tab arrives as
    // Backtab.
    item(window, QStringLiteral("Show Previous Tab"), selectPreviousTab,
         {shift | command | Qt::Key_BracketLeft, shift | command | Qt::Key_BraceLeft, shift | command | Qt::Key_Backtab,
          shift | command | Qt::Key_Tab, command | Qt::Key_PageUp});
    item(window, QStringLiteral("Show Next Tab"), selectNextTab,
         {shift | command | Qt::Key_BracketRight, shift | command | Qt::Key_BraceRight, command | Qt::Key_Tab,
          command | Qt::Key_PageDown});
    // All nine items carry the same command and differ by tag: n = 3 gives "Tab 3" with Ctrl+3 and
    // tag 3, while n = 9 gives "Last Tab" with Ctrl+9 and tag 9.
    for (int n = 1; n <= 9; ++n)
        item(window, n == 9 ? QStringLiteral("Last Tab") : QStringLiteral("Tab %1").arg(n), selectTabByNumber,
             {command | static_cast<Qt::Key>(Qt::Key_0 + n)}, n);
    window.addSeparator();
    // This must stay the last fixed item of the menu: refreshWindowList deletes whatever follows
    // it.
    item(window, QStringLiteral("Bring All to Front"), arrangeInFront);
    // A plain pointer is enough: moving the unique_ptr does not move the object, and the
    // connection ends with the menu, which the object owns.
    MainMenu* self = made.get();
    QObject::connect(&window, &QMenu::aboutToShow, &window, [self] { self->refreshWindowList(); });

    QMenu& help = topMenu(owned, menus, QStringLiteral("&Help"));
    QAction& about = item(help, QStringLiteral("About tavelin"), orderFrontStandardAboutPanel);
    // Adding an existing action does not make the menu its owner.
    help.addAction(&checkForUpdates);
    made->applicationActions_ = {&about, &settings, &quit};
    return made;
}

// Defined here because destroying the unique_ptr<QMenu> members needs the complete QMenu, which
// the header only declares.
MainMenu::~MainMenu() = default;

// The bar does not take ownership of the menus, which is why the same ones can be added to every
// window's bar.
void MainMenu::attach(QMenuBar& bar) const
{
    common::checkMainThread("MainMenu::attach");
    for (QMenu* menu : menus_)
        bar.addMenu(menu);
    // F10 gives the bar the keyboard, its first menu open, as on other
    // desktops; it is the window's key, so it belongs to no menu.
    auto* f10 = new QShortcut(QKeySequence(Qt::Key_F10), &bar);
    f10->setObjectName(QString::fromLatin1(menuBarKeyName));
    // The bar is both the shortcut's parent and the connection's context, so `target` is not used
    // after the bar is gone.
    QObject::connect(f10, &QShortcut::activated, &bar, [target = &bar] {
        // constFirst() needs a non-empty list.
        if (!target->actions().isEmpty())
            target->setActiveAction(target->actions().constFirst());
    });
}

// Walks the menus depth first, so a submenu's items appear at the place where the submenu stands.
std::vector<QAction*> MainMenu::commandActions() const
{
    std::vector<QAction*> found;
    // A std::function, so that the lambda can call itself by name.
    std::function<void(const QMenu&)> collect = [&](const QMenu& menu) {
        for (QAction* action : menu.actions()) {
            // An action that opens a submenu is descended into and not listed itself.
            if (action->menu())
                collect(*action->menu());
            else if (menuActionNamed(action->objectName().toStdString()))
                found.push_back(action);
        }
    };
    for (const QMenu* menu : menus_)
        collect(*menu);
    return found;
}

void MainMenu::refreshWindowList() const
{
    common::checkMainThread("MainMenu::refreshWindowList");
    // Everything after "Bring All to Front" is the list of the last showing.
    const QList<QAction*> actions = window_->actions();
    // Searches from the end. As built, the item is at index 15; after a showing with two windows,
    // 16 is the separator and 17 and 18 are the entries, so those three go. Without an item of
    // that name the search would end at -1 and the loop below would empty the menu.
    qsizetype bringAll = actions.size() - 1;
    while (bringAll >= 0 && actions[bringAll]->objectName() != QLatin1String("arrangeInFront"))
        --bringAll;
    // `actions` is a copy of the menu's list, so removing entries does not shift the indices.
    for (qsizetype i = bringAll + 1; i < actions.size(); ++i) {
        window_->removeAction(actions[i]);
        // removeAction only detaches the action; undeleted, the old entries would pile up with
        // every showing.
        delete actions[i];
    }
    QList<QWidget*> windows;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (listedWindow(*widget))
            windows << widget;
    // Without windows the separator is left out as well.
    if (windows.isEmpty())
        return;
    // Qt keeps no order of its windows; by title the list at least stays put.
    std::sort(windows.begin(), windows.end(), [](const QWidget* a, const QWidget* b) {
        return a->windowTitle().localeAwareCompare(b->windowTitle()) < 0;
    });
    window_->addSeparator();
    for (QWidget* widget : windows) {
        QAction* entry = window_->addAction(menuItemText(widget->windowTitle()));
        entry->setCheckable(true);
        // A click toggles the mark, but the next rebuild sets it afresh from the active window.
        entry->setChecked(widget == QApplication::activeWindow());
        entry->setProperty(windowProperty, QVariant::fromValue(widget));
        // The window may be destroyed while its entry still exists; the QPointer is then null and
        // the click does nothing.
        QObject::connect(entry, &QAction::triggered, entry, [target = QPointer<QWidget>(widget)] {
            if (!target)
                return;
            // Raising alone would not bring a minimised window back.
            if (target->isMinimized())
                target->showNormal();
            target->raise();
            target->activateWindow();
        });
    }
}

}  // namespace tavelin::shell
