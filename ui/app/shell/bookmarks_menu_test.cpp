// The Bookmarks menu over a real store: its fixed items and keys, the items
// built on every opening, folder submenus filled as they open, titles and
// tooltips, choosing a bookmark, and no store.

#include "ui/app/shell/bookmarks_menu.h"

#include <QAction>
#include <QMenu>
#include <QPointer>

#include "ui/app/library/bookmark_test_support.h"
#include "ui/app/panel/view_roles.h"

namespace tavelin::shell {
namespace {

class BookmarksMenuTest : public library::test::BookmarkStoreTest {
protected:
    // Opens `menu` as the platform would before showing it.
    static void open(QMenu& menu) { emit menu.aboutToShow(); }
    // Each item's text ("-" for a separator, "name>" for a submenu).
    static QStringList texts(const QMenu& menu)
    {
        QStringList out;
        for (const QAction* item : menu.actions())
            out << (item->isSeparator() ? QStringLiteral("-") : item->text() + (item->menu() ? ">" : ""));
        return out;
    }
    static QAction* itemNamed(const QMenu& menu, const QString& text)
    {
        for (QAction* item : menu.actions())
            if (item->text() == text)
                return item;
        return nullptr;
    }
};

TEST_F(BookmarksMenuTest, HasTheTwoCommandsAndTheirKeys)
{
    BookmarksMenu bookmarks(profile);
    EXPECT_EQ(bookmarks.menu().title(), QStringLiteral("&Bookmarks"));
    const QList<QAction*> items = bookmarks.menu().actions();
    ASSERT_EQ(items.size(), BookmarksMenu::fixedItemCount);
    EXPECT_EQ(items[0]->text(), QStringLiteral("Bookmark This Page\u2026"));
    EXPECT_EQ(items[0]->objectName(), QStringLiteral("bookmarkPage"));
    EXPECT_EQ(items[0]->shortcut().toString(), QStringLiteral("Ctrl+D"));
    EXPECT_EQ(items[1]->text(), QStringLiteral("Show Bookmarks"));
    EXPECT_EQ(items[1]->objectName(), QStringLiteral("showBookmarks"));
    EXPECT_EQ(items[1]->shortcut().toString(), QStringLiteral("Ctrl+Alt+B"));
    EXPECT_TRUE(bookmarks.menu().toolTipsVisible());
    // Nothing stored: nothing after the fixed items, not even a separator.
    open(bookmarks.menu());
    EXPECT_EQ(bookmarks.menu().actions().size(), BookmarksMenu::fixedItemCount);
}

TEST_F(BookmarksMenuTest, ListsTheTopLevelOnOpeningAndFoldersAsTheyOpen)
{
    const auto docs = folder("Docs & Notes");
    bookmark("Inside", "https://inside.example/", docs);
    const auto deep = folder("Deep", docs);
    bookmark("", "https://untitled.example/path");
    folder("");
    bookmark("Example", "https://example.org/");
    BookmarksMenu bookmarks(profile);
    QStringList opened;
    bookmarks.open = [&](const QString& url) { opened << url; };

    open(bookmarks.menu());
    EXPECT_EQ(texts(bookmarks.menu()), (QStringList{"Bookmark This Page\u2026", "Show Bookmarks", "-", "Docs && Notes>",
                                                    "https://untitled.example/path", "Untitled>", "Example"}));
    QAction* example = itemNamed(bookmarks.menu(), QStringLiteral("Example"));
    ASSERT_NE(example, nullptr);
    EXPECT_EQ(example->data().toString(), QStringLiteral("https://example.org/"));
    EXPECT_EQ(example->toolTip(), panel::addressTooltip(QStringLiteral("https://example.org/")));
    example->trigger();
    EXPECT_EQ(opened, QStringList{QStringLiteral("https://example.org/")});

    // A folder is read when it opens, not before.
    QMenu* docsMenu = itemNamed(bookmarks.menu(), QStringLiteral("Docs && Notes>").chopped(1))->menu();
    ASSERT_NE(docsMenu, nullptr);
    EXPECT_EQ(texts(*docsMenu), QStringList{"Empty"});
    bookmark("Later", "https://later.example/", docs);
    open(*docsMenu);
    EXPECT_EQ(texts(*docsMenu), (QStringList{"Inside", "Deep>", "Later"}));
    QMenu* deepMenu = itemNamed(*docsMenu, QStringLiteral("Deep"))->menu();
    open(*deepMenu);
    ASSERT_EQ(texts(*deepMenu), QStringList{"Empty"});
    EXPECT_FALSE(deepMenu->actions()[0]->isEnabled());
    itemNamed(*docsMenu, QStringLiteral("Inside"))->trigger();
    EXPECT_EQ(opened.last(), QStringLiteral("https://inside.example/"));

    // Opening again rebuilds: the old items and submenus go.
    QPointer<QMenu> oldDocs = docsMenu;
    QPointer<QAction> oldExample = example;
    store().deleteBookmark(deep);
    open(bookmarks.menu());
    EXPECT_TRUE(oldDocs.isNull());
    EXPECT_TRUE(oldExample.isNull());
    EXPECT_EQ(bookmarks.menu().actions().size(), 7);
}

TEST_F(BookmarksMenuTest, WithoutAStoreHoldsOnlyItsCommands)
{
    bookmark("Example", "https://example.org/");
    BookmarksMenu bookmarks(nullptr);
    open(bookmarks.menu());
    EXPECT_EQ(texts(bookmarks.menu()), (QStringList{"Bookmark This Page\u2026", "Show Bookmarks"}));
}

}  // namespace
}  // namespace tavelin::shell
