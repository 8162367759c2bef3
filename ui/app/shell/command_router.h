#pragma once
// Where the main menu's commands go: text commands to the focused text
// widget or page, browser-window commands to the active window's controller, window
// commands to the active window, application commands to the router itself,
// and the rest to the application delegate. The Edit menu's Delete goes to
// the active library window unless a text field has the focus. A command nobody answers is
// disabled, and a disabled item's key does nothing, so every item is
// validated before a menu shows, whenever the focus or the active window
// changes, and whenever a window controller reports a change of its state.
//
// Threads: main thread only.

#include <QHash>
#include <QObject>
#include <QPointer>

#include "ui/app/shell/menu_action.h"
#include "ui/app/shell/window_commands.h"

class QAction;
class QWidget;

namespace tavelin::library {
class LibraryWindow;
}  // namespace tavelin::library

namespace tavelin::shell {

class MainMenu;

// A browser window's side: its controller.
class WindowCommandTarget {
public:
    virtual ~WindowCommandTarget() = default;
    [[nodiscard]] virtual WindowSnapshot snapshot() const = 0;
    // Only called for browser-window commands the snapshot enables.
    virtual void perform(MenuAction action, int tag) = 0;
    // The page that has the keyboard focus takes the text commands.
    [[nodiscard]] virtual bool pageHasFocus() const = 0;
    // Only called while pageHasFocus().
    virtual void editPage(MenuAction action) = 0;
};

// The application delegate's side.
class ApplicationCommandTarget {
public:
    virtual ~ApplicationCommandTarget() = default;
    // False disables the command's items.
    [[nodiscard]] virtual bool canPerform(MenuAction action) const = 0;
    virtual void perform(MenuAction action) = 0;
};

class CommandRouter final : public QObject {
public:
    // Borrows both, which must outlive the router; `delegate` may be null
    // (its commands are then disabled).
    CommandRouter(const MainMenu& menu, ApplicationCommandTarget* delegate);
    ~CommandRouter() override;

    // `window` is a browser window answered by `target` while it is the
    // active window. Both must stay until unregistered.
    void registerWindow(QWidget& window, WindowCommandTarget& target);
    void unregisterWindow(QWidget& window);
    // A library window, answering while it is the active window; it leaves
    // when unregistered or destroyed.
    void registerLibraryWindow(library::LibraryWindow& window);

    // Sets every item's enabled state and live title from the current focus,
    // active window and states.
    void validate();
    // A window controller's state changed (tabs, loading, panel).
    void windowStateChanged() { validate(); }

    // How `action` with `tag` would be answered now.
    [[nodiscard]] MenuItemState stateOf(MenuAction action, int tag) const;
    // Sends `action` to its responder when it is enabled now.
    void perform(MenuAction action, int tag);

private:
    [[nodiscard]] WindowCommandTarget* activeBrowserWindow() const;
    // The active library window when the command goes to it.
    [[nodiscard]] library::LibraryWindow* libraryWindowFor(MenuAction action) const;
    // The active library window when `action` closes it (Close Tab), else null.
    [[nodiscard]] library::LibraryWindow* libraryWindowClosedBy(MenuAction action) const;

    const MainMenu& menu_;
    ApplicationCommandTarget* delegate_;
    QHash<QWidget*, WindowCommandTarget*> windows_;
    QHash<QWidget*, library::LibraryWindow*> libraryWindows_;
};

}  // namespace tavelin::shell
