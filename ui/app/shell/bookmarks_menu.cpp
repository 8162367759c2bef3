/*
 * Builds a menu of two fixed commands followed by bookmarks that are read again on every opening.
 * The menu's aboutToShow runs refresh, which drops the earlier items and lists the top level. A
 * folder's submenu starts with a placeholder and has its own aboutToShow handler, which fills it
 * through refreshFolder. folderMenus_ ties a live submenu to its folder id, so entries must leave
 * it as submenus are deleted.
 */
#include "ui/app/shell/bookmarks_menu.h"

#include <utility>

#include <QAction>
#include <QKeySequence>
#include <QMenu>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/menu_text.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/panel/view_roles.h"
#include "ui/app/shell/menu_action.h"
#include "ui/app/tabs/profile.h"

namespace tavelin::shell {

namespace {

void addCommand(QMenu& menu, const QString& title, MenuAction action, const QKeySequence& key)
{
    QAction* item = menu.addAction(title);
    const std::string_view name = menuActionName(action);
    // The command router turns this name back into the MenuAction and reads the data set below as
    // the command's tag, so both must be set.
    item->setObjectName(QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())));
    item->setData(0);
    item->setShortcut(key);
}

// An untitled bookmark shows its address; a folder with neither title nor address shows
// "Untitled".
QString itemTitle(const bindings::FfiBookmark& bookmark)
{
    if (!bookmark.title.empty())
        return QString::fromStdString(bookmark.title);
    if (bookmark.url)
        return QString::fromStdString(*bookmark.url);
    return QStringLiteral("Untitled");
}

}  // namespace

BookmarksMenu::BookmarksMenu(std::shared_ptr<tabs::Profile> profile)
    : profile_(std::move(profile)), menu_(std::make_unique<QMenu>(QStringLiteral("&Bookmarks")))
{
    common::checkMainThread("BookmarksMenu");
    addCommand(*menu_, QStringLiteral("Bookmark This Page\u2026"), MenuAction::bookmarkPage, Qt::CTRL | Qt::Key_D);
    addCommand(*menu_, QStringLiteral("Show Bookmarks"), MenuAction::showBookmarks, Qt::CTRL | Qt::ALT | Qt::Key_B);
    // Qt hides a menu's tooltips unless asked: a bookmark's shows its address.
    menu_->setToolTipsVisible(true);
    connect(menu_.get(), &QMenu::aboutToShow, this, &BookmarksMenu::refresh);
}

BookmarksMenu::~BookmarksMenu() = default;

void BookmarksMenu::refresh()
{
    common::checkMainThread("BookmarksMenu::refresh");
    folderMenus_.clear();
    // Keeps indexes 0 and 1, so the constructor must add exactly fixedItemCount items. After an
    // opening with four top-level bookmarks the menu holds 2 + 1 separator + 4 = 7 actions, and
    // indexes 2 to 6 go.
    removeItems(*menu_, fixedItemCount);
    const std::vector<bindings::FfiBookmark> top = children(std::nullopt);
    if (top.empty())
        return;
    menu_->addSeparator();
    addItems(*menu_, top);
}

void BookmarksMenu::refreshFolder(QMenu& submenu)
{
    const auto found = folderMenus_.find(&submenu);
    if (found == folderMenus_.end())
        return;
    // Deleting nested submenus here erases their own entries from folderMenus_; found stays valid,
    // since erasing from a std::map leaves iterators to other entries alone.
    removeItems(submenu, 0);
    const std::vector<bindings::FfiBookmark> inside = children(found->second);
    if (inside.empty())
        submenu.addAction(QStringLiteral("Empty"))->setEnabled(false);
    else
        addItems(submenu, inside);
}

std::vector<bindings::FfiBookmark> BookmarksMenu::children(std::optional<std::int64_t> parent) const
{
    if (!profile_)
        return {};
    return profile_
        ->run("listing bookmarks", [&](bindings::TavelinStore& store) { return store.bookmarkChildren(parent); })
        .value_or(std::vector<bindings::FfiBookmark>{});
}

void BookmarksMenu::addItems(QMenu& into, const std::vector<bindings::FfiBookmark>& bookmarks)
{
    for (const bindings::FfiBookmark& child : bookmarks) {
        // Qt reads a single & in menu text as a mnemonic mark, so "Docs & Notes" has to become
        // "Docs && Notes".
        const QString title = common::menuItemText(itemTitle(child));
        if (child.kind == bindings::FfiBookmarkKind::Folder) {
            auto* submenu = new QMenu(title, &into);
            submenu->setIcon(common::symbolIcon(QStringLiteral("folder")));
            submenu->setToolTipsVisible(true);
            // Filled when it opens: the tree is read one level at a time.
            submenu->addAction(QStringLiteral("Empty"))->setEnabled(false);
            folderMenus_[submenu] = child.id;
            connect(submenu, &QMenu::aboutToShow, this, [this, submenu] { refreshFolder(*submenu); });
            connect(submenu, &QObject::destroyed, this, [this, submenu] { folderMenus_.erase(submenu); });
            into.addMenu(submenu);
            continue;
        }
        QAction* item = into.addAction(title);
        if (child.url) {
            const QString url = QString::fromStdString(*child.url);
            item->setData(url);
            item->setToolTip(panel::addressTooltip(url, into.screen()));
            // The address is captured by value because the bookmark list is gone by the time the
            // item is chosen; open is looked up then, so it may be set after the menu is built.
            connect(item, &QAction::triggered, this, [this, url] {
                if (open)
                    open(url);
            });
        }
    }
}

void BookmarksMenu::removeItems(QMenu& menu, int from)
{
    // A separate list, so the indexes hold while removeAction shortens the menu's own.
    const QList<QAction*> actions = menu.actions();
    for (qsizetype i = from; i < actions.size(); ++i) {
        QAction* item = actions[i];
        menu.removeAction(item);
        // A submenu's own action goes with the submenu.
        if (QMenu* submenu = item->menu())
            delete submenu;
        else if (item->parent() == &menu)
            delete item;
    }
}

}  // namespace tavelin::shell
