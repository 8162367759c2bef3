/*
 * Connects the menu's actions to whatever can answer them at the moment. responderFor sorts a
 * command to the focused text or page, the active browser window, the active window, the
 * application or the delegate; stateOf works out whether that responder can act, and perform asks
 * it again before acting. validate writes these states to the menu items at construction, before a
 * watched menu opens, when the focus or the registered windows change, and after a command is
 * carried out. Windows must be registered to be found, and unregistered before their targets go.
 */
#include "ui/app/shell/command_router.h"

#include <functional>
#include <type_traits>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>
#include <QWindow>

#include "ui/app/common/main_thread.h"
#include "ui/app/library/library_window.h"
#include "ui/app/shell/main_menu.h"

namespace tavelin::shell {

namespace {

bool clipboardHasText()
{
    return !QApplication::clipboard()->text().isEmpty();
}

// Plain and rich text editors answer the same commands; the answers differ
// only in how they read their document.
template <class Editor>
bool canEdit(const Editor& editor, MenuAction action)
{
    const bool selection = editor.textCursor().hasSelection();
    const bool writable = !editor.isReadOnly();
    switch (action) {
    case MenuAction::undo:
        return writable && editor.document()->isUndoAvailable();
    case MenuAction::redo:
        return writable && editor.document()->isRedoAvailable();
    case MenuAction::cut:
    case MenuAction::deleteSelection:
        return writable && selection;
    case MenuAction::copy:
        return selection;
    case MenuAction::paste:
    case MenuAction::pasteAsPlainText:
        return writable && clipboardHasText();
    case MenuAction::selectAll:
        return !editor.document()->isEmpty();
    default:
        return false;
    }
}

// Line fields and text editors carry out the commands alike, but for the
// plain paste and deleting the selection.
template <class Editor>
void edit(Editor& editor, MenuAction action)
{
    constexpr bool line = std::is_same_v<Editor, QLineEdit>;
    switch (action) {
    case MenuAction::undo:
        editor.undo();
        break;
    case MenuAction::redo:
        editor.redo();
        break;
    case MenuAction::cut:
        editor.cut();
        break;
    case MenuAction::copy:
        editor.copy();
        break;
    case MenuAction::paste:
        editor.paste();
        break;
    case MenuAction::pasteAsPlainText:
        // The unused branch is discarded at compile time because QLineEdit has no insertPlainText;
        // a line field holds plain text only, so its ordinary paste gives the same result.
        if constexpr (line)
            editor.paste();
        else
            editor.insertPlainText(QApplication::clipboard()->text());
        break;
    case MenuAction::deleteSelection:
        // With no selection, del would remove the character right of the cursor; canEdit allows
        // the command only with one. textCursor returns a copy, yet removing text through it
        // changes the document.
        if constexpr (line)
            editor.del();
        else
            editor.textCursor().removeSelectedText();
        break;
    case MenuAction::selectAll:
        editor.selectAll();
        break;
    default:
        break;
    }
}

// A plain overload rather than the template, since QLineEdit has no text cursor or document to
// ask.
bool canEdit(const QLineEdit& field, MenuAction action)
{
    const bool selection = field.hasSelectedText();
    const bool writable = !field.isReadOnly();
    // A password field's text never leaves it.
    const bool readable = field.echoMode() == QLineEdit::Normal;
    switch (action) {
    case MenuAction::undo:
        return writable && field.isUndoAvailable();
    case MenuAction::redo:
        return writable && field.isRedoAvailable();
    // Cut puts the text on the clipboard, so it needs a readable field as copy does; deleting
    // needs only a writable one. In a writable password field with a selection, cut and copy are
    // off and deleteSelection is on.
    case MenuAction::cut:
        return writable && readable && selection;
    case MenuAction::deleteSelection:
        return writable && selection;
    case MenuAction::copy:
        return readable && selection;
    case MenuAction::paste:
    case MenuAction::pasteAsPlainText:
        return writable && clipboardHasText();
    case MenuAction::selectAll:
        return !field.text().isEmpty();
    default:
        return false;
    }
}

// Lets libraryWindowFor leave deletion to a text field inside a library window. With no focus
// widget, each qobject_cast of null gives null and the answer is false.
bool textHasFocus()
{
    QWidget* focus = QApplication::focusWidget();
    return qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus);
}

// The text widget with the focus answers text commands.
bool canEditFocus(MenuAction action)
{
    QWidget* focus = QApplication::focusWidget();
    if (auto* field = qobject_cast<QLineEdit*>(focus))
        return canEdit(*field, action);
    if (auto* text = qobject_cast<QTextEdit*>(focus))
        return canEdit(*text, action);
    if (auto* plain = qobject_cast<QPlainTextEdit*>(focus))
        return canEdit(*plain, action);
    return false;
}

void editFocus(MenuAction action)
{
    QWidget* focus = QApplication::focusWidget();
    if (auto* field = qobject_cast<QLineEdit*>(focus))
        edit(*field, action);
    else if (auto* text = qobject_cast<QTextEdit*>(focus))
        edit(*text, action);
    else if (auto* plain = qobject_cast<QPlainTextEdit*>(focus))
        edit(*plain, action);
}

QList<QWidget*> applicationWindows()
{
    QList<QWidget*> windows;
    // Top-level widgets also include menus, tooltips and dialogs, which the exact Qt::Window type
    // leaves out. Qt counts a minimized window as visible, so those stay in the list for apply to
    // restore.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isWindow() && widget->windowType() == Qt::Window && widget->isVisible())
            windows << widget;
    return windows;
}

bool canApply(MenuAction action)
{
    return action == MenuAction::arrangeInFront && !applicationWindows().isEmpty();
}

void apply(MenuAction action)
{
    if (action != MenuAction::arrangeInFront)
        return;
    for (QWidget* window : applicationWindows()) {
        // Raising alone leaves a minimized window minimized, so it is restored first.
        if (window->isMinimized())
            window->showNormal();
        window->raise();
    }
}

void applyToWindow(QWidget& window, MenuAction action)
{
    switch (action) {
    case MenuAction::performClose:
        window.close();
        break;
    case MenuAction::performMiniaturize:
        window.showMinimized();
        break;
    case MenuAction::performZoom:
        window.isMaximized() ? window.showNormal() : window.showMaximized();
        break;
    case MenuAction::toggleFullScreen:
        window.isFullScreen() ? window.showNormal() : window.showFullScreen();
        break;
    default:
        break;
    }
}

}  // namespace

CommandRouter::CommandRouter(const MainMenu& menu, ApplicationCommandTarget* delegate)
    : menu_(menu), delegate_(delegate)
{
    common::checkMainThread("CommandRouter");
    for (QAction* action : menu_.commandActions()) {
        // The optional is read unchecked: each command action's object name must be one that
        // menuActionNamed knows.
        const MenuAction command = *menuActionNamed(action->objectName().toStdString());
        connect(action, &QAction::triggered, this,
                [this, action, command] { perform(command, action->data().toInt()); });
    }
    // Recurses into submenus through its own std::function, captured by reference, which is enough
    // as it is called only within the constructor. Submenus added later are not watched.
    std::function<void(QMenu&)> watch = [&](QMenu& menu) {
        connect(&menu, &QMenu::aboutToShow, this, &CommandRouter::validate);
        for (QAction* action : menu.actions())
            if (action->menu())
                watch(*action->menu());
    };
    for (QMenu* menu : menu_.menus())
        watch(*menu);
    // A disabled action ignores its shortcut, so the states must follow the focus even while no
    // menu is open.
    connect(qApp, &QApplication::focusChanged, this, &CommandRouter::validate);
    // A window with nothing focusable changes no focus widget when it
    // becomes active.
    connect(qApp, &QGuiApplication::focusWindowChanged, this, &CommandRouter::validate);
    validate();
}

CommandRouter::~CommandRouter() = default;

void CommandRouter::registerWindow(QWidget& window, WindowCommandTarget& target)
{
    common::checkMainThread("CommandRouter::registerWindow");
    windows_.insert(&window, &target);
    validate();
}

void CommandRouter::unregisterWindow(QWidget& window)
{
    common::checkMainThread("CommandRouter::unregisterWindow");
    // Serves both kinds of window: removing a key from a map that does not hold it does nothing.
    windows_.remove(&window);
    libraryWindows_.remove(&window);
    validate();
}

void CommandRouter::registerLibraryWindow(library::LibraryWindow& window)
{
    common::checkMainThread("CommandRouter::registerLibraryWindow");
    libraryWindows_.insert(&window, &window);
    // The router may be gone by then; the window's own destructor runs
    // first, before its widgets change the focus and validation asks it.
    QWidget* key = &window;
    window.leaving = [router = QPointer<CommandRouter>(this), key] {
        if (router)
            router->unregisterWindow(*key);
    };
    validate();
}

WindowCommandTarget* CommandRouter::activeBrowserWindow() const
{
    return windows_.value(QApplication::activeWindow(), nullptr);
}

// Null for every command but deleteSelection, and also while a text widget has the focus, so that
// deleting then edits the text and not the library's selection.
library::LibraryWindow* CommandRouter::libraryWindowFor(MenuAction action) const
{
    if (action != MenuAction::deleteSelection || textHasFocus())
        return nullptr;
    return libraryWindows_.value(QApplication::activeWindow(), nullptr);
}

library::LibraryWindow* CommandRouter::libraryWindowClosedBy(MenuAction action) const
{
    // A library window has no tabs: the tab-closing key closes the window,
    // as users of other browsers' library windows expect.
    if (action != MenuAction::closeTab || activeBrowserWindow())
        return nullptr;
    return libraryWindows_.value(QApplication::activeWindow(), nullptr);
}

// perform must choose among responders as this does, or a command could be enabled for one and
// carried out by another.
MenuItemState CommandRouter::stateOf(MenuAction action, int tag) const
{
    switch (responderFor(action)) {
    case Responder::text:
        // A page answers them all: what it can do is the page's to know.
        if (WindowCommandTarget* target = activeBrowserWindow(); target && target->pageHasFocus())
            return {true};
        if (const library::LibraryWindow* library = libraryWindowFor(action))
            return {library->canDeleteSelection()};
        return {canEditFocus(action)};
    case Responder::browserWindow:
        // A browser window comes first and decides from a snapshot of its state; without one, the
        // command is enabled only if it is closeTab and a library window is active.
        if (WindowCommandTarget* target = activeBrowserWindow())
            return validateWindowCommand(action, tag, target->snapshot());
        return {libraryWindowClosedBy(action) != nullptr};
    case Responder::window: {
        const QWidget* window = QApplication::activeWindow();
        // The title follows the state: a full-screen window offers to leave, any other, or none,
        // to enter.
        if (action == MenuAction::toggleFullScreen)
            return {window != nullptr, window && window->isFullScreen() ? QStringLiteral("Exit Full Screen")
                                                                        : QStringLiteral("Enter Full Screen")};
        return {window != nullptr};
    }
    case Responder::application:
        return {canApply(action)};
    case Responder::delegate:
        return {delegate_ && delegate_->canPerform(action)};
    }
    return {false};
}

void CommandRouter::validate()
{
    common::checkMainThread("CommandRouter::validate");
    for (QAction* action : menu_.commandActions()) {
        const MenuItemState state =
            stateOf(*menuActionNamed(action->objectName().toStdString()), action->data().toInt());
        action->setEnabled(state.enabled);
        if (state.title)
            action->setText(*state.title);
    }
}

void CommandRouter::perform(MenuAction action, int tag)
{
    common::checkMainThread("CommandRouter::perform");
    // The menu's state may be stale, for instance after another program changed the clipboard, so
    // it is worked out afresh. The check also guards the pointers used below: an enabled command
    // has the browser or library window, active window or delegate that its responder needs.
    if (!stateOf(action, tag).enabled)
        return;
    switch (responderFor(action)) {
    case Responder::text:
        if (WindowCommandTarget* target = activeBrowserWindow(); target && target->pageHasFocus())
            target->editPage(action);
        else if (library::LibraryWindow* library = libraryWindowFor(action))
            library->deleteSelection();
        else
            editFocus(action);
        break;
    case Responder::browserWindow:
        // Yields a window only when no browser window is active, so this order agrees with
        // stateOf.
        if (library::LibraryWindow* library = libraryWindowClosedBy(action))
            library->close();
        else
            activeBrowserWindow()->perform(action, tag);
        break;
    case Responder::window:
        applyToWindow(*QApplication::activeWindow(), action);
        break;
    case Responder::application:
        apply(action);
        break;
    case Responder::delegate:
        delegate_->perform(action);
        break;
    }
    // The command may have changed what is possible: after a cut in a text field, undo becomes
    // available and copy loses its selection.
    validate();
}

}  // namespace tavelin::shell
