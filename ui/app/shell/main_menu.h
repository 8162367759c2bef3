#pragma once
// The application's menus, built once and shown by every window's menu bar:
// File, Edit, View, History, the caller's Bookmarks menu, Window and Help.
// There is no application menu: About and Check for Updates lead Help,
// Settings ends Edit and Quit ends File. Each item's QAction carries its command's name as objectName (see
// menu_action.h) and its tag as data; enabling and live titles come from the
// command router, not from here.
//
// Threads: main thread only.

#include <memory>
#include <vector>

#include <QString>

#include "ui/app/common/menu_text.h"

class QAction;
class QMenu;
class QMenuBar;

namespace tavelin::shell {

class MainMenu {
public:
    // `checkForUpdates` is added to the Help menu unchanged;
    // `bookmarks` (may be null: no Bookmarks menu) goes between History and
    // Window. Both stay the caller's and must outlive the menus.
    static std::unique_ptr<MainMenu> make(QAction& checkForUpdates, QMenu* bookmarks);
    ~MainMenu();

    // The menus in bar order.
    [[nodiscard]] const std::vector<QMenu*>& menus() const { return menus_; }
    // Adds one bar item per menu, with the menu's title, to `bar`, and F10,
    // which opens the bar's first menu (a shortcut of the bar named
    // menuBarKeyName). The titles carry mnemonics: Alt and the underlined
    // letter opens a menu, Alt alone gives the bar the keyboard.
    void attach(QMenuBar& bar) const;
    static constexpr char menuBarKeyName[] = "tavelin.menuBarKey";

    // About, Settings and Quit: the commands of the application as a whole,
    // which a sheet carries so they work while it blocks its window.
    [[nodiscard]] const std::vector<QAction*>& applicationActions() const { return applicationActions_; }
    [[nodiscard]] QMenu& windowMenu() const { return *window_; }
    [[nodiscard]] QMenu& helpMenu() const { return *menus_.back(); }
    // Every item whose objectName names a command, the Bookmarks menu's too,
    // in menu order.
    [[nodiscard]] std::vector<QAction*> commandActions() const;

    // Rebuilds the Window menu's list of shown and minimised windows, after
    // "Bring All to Front" and a separator, by title, the active one checked;
    // each entry brings its window to the front and holds it as
    // "tavelinWindow". Runs before the menu shows.
    void refreshWindowList() const;

private:
    MainMenu() = default;

    std::vector<std::unique_ptr<QMenu>> owned_;
    std::vector<QMenu*> menus_;
    std::vector<QAction*> applicationActions_;
    QMenu* window_ = nullptr;
};

using common::menuItemText;

}  // namespace tavelin::shell
