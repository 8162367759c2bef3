#pragma once
// BookmarksMenu: the main menu's "Bookmarks" menu. Two fixed items,
// "Bookmark This Page…" (Ctrl+D) and "Show Bookmarks" (Ctrl+Alt+B), named
// for their commands so the command router answers them; after them the
// bookmarks, read from the store afresh each time the menu opens, one level
// at a time: a folder's submenu is filled when it opens. Choosing a
// bookmark hands its address to `open`.
//
// Threads: main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>

#include "bindings_generated.h"

class QMenu;

namespace tavelin::tabs {
class Profile;
}

namespace tavelin::shell {

class BookmarksMenu final : public QObject {
public:
    // The items every opening keeps.
    static constexpr int fixedItemCount = 2;

    // `profile` may be null: the menu then holds its fixed items only.
    explicit BookmarksMenu(std::shared_ptr<tabs::Profile> profile);
    ~BookmarksMenu() override;

    [[nodiscard]] QMenu& menu() const { return *menu_; }
    // Opens a chosen bookmark's address; nothing until set.
    std::function<void(const QString& url)> open;

    // What opening the menu does: the items after the fixed ones rebuilt
    // from the top level, after a separator.
    void refresh();

private:
    // What opening `submenu` does: its folder's items, else "Empty".
    void refreshFolder(QMenu& submenu);
    // The children of folder `parent` (none: the top level); none without a
    // store or when the listing fails.
    [[nodiscard]] std::vector<bindings::FfiBookmark> children(std::optional<std::int64_t> parent) const;
    void addItems(QMenu& into, const std::vector<bindings::FfiBookmark>& bookmarks);
    // Removes `menu`'s items from `from` on, deleting them and their submenus.
    void removeItems(QMenu& menu, int from);

    std::shared_ptr<tabs::Profile> profile_;
    // The folder submenus made since the menu last opened, by folder id;
    // outlives the menu, whose submenus leave it as they go.
    std::map<QMenu*, std::int64_t> folderMenus_;
    std::unique_ptr<QMenu> menu_;
};

}  // namespace tavelin::shell
