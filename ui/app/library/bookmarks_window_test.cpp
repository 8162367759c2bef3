// The bookmarks window over a real store file seeded with a small tree:
// search and expansion, edits in place, new folders, deleting with and
// without the sheet, moving, the menu's states, copying addresses, and
// reloads on the change notification.

#include "ui/app/library/bookmarks_window_controller.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include "ui/app/library/bookmark_test_support.h"
#include "ui/app/library/keyed_outline_view.h"
#include "ui/app/tabs/model_test_support.h"

namespace tavelin::library {
namespace {

// Each test starts from the same six stored items and a window already showing them. Tests name
// items by store id and look the index up again through row() when they need it, because a reload
// rebuilds the outline and an index taken before it can't be relied on.
class BookmarksWindowTest : public test::BookmarkStoreTest {
protected:
    // Seeds F holding Alpha and G, G holding Beta, then E and Gamma at the top level. This comes
    // before the window is built, so its first showWindow() already finds the tree.
    void SetUp() override
    {
        f = folder("F");
        alpha = bookmark("Alpha", "https://alpha.example/", f);
        g = folder("G", f);
        beta = bookmark("Beta", "https://beta.example/", g);
        e = folder("E");
        gamma = bookmark("Gamma", "https://gamma.example/");
        window = std::make_unique<BookmarksWindowController>(LibraryServices{profile, notifications, nullptr, {}},
                                                             [this](const QString& url) { opened << url; });
        window->showWindow();
        // Zeroed last, so that a test counts just the posts its own steps cause.
        bookmarkPosts = 0;
    }

    KeyedOutlineView& view() const { return window->outline(); }
    BookmarkTreeModel& model() const { return window->model(); }

    // The rows shown, top to bottom, two spaces per level.
    std::vector<std::string> rows() const
    {
        // indexBelow() steps through the view's visible rows, so what sits in a closed folder is
        // missing from the list. The indent counts the parents: Beta in G in F has two, which
        // gives four spaces.
        std::vector<std::string> shown;
        for (QModelIndex at = model().index(0, 0); at.isValid(); at = view().indexBelow(at)) {
            int depth = 0;
            for (QModelIndex up = at.parent(); up.isValid(); up = up.parent())
                ++depth;
            shown.push_back(std::string(2 * depth, ' ') + at.data().toString().toStdString());
        }
        return shown;
    }
    QModelIndex row(std::int64_t id, int column = 0) const
    {
        // An id the model has no node for gives an invalid index. Items inside folders get nodes
        // once they are read, which is why tests expand F, or search, before they select or edit
        // Alpha.
        const auto* node = model().find(id);
        return node ? model().indexOf(*node, column) : QModelIndex();
    }
    // Makes `ids` the entire selection. Whole rows are selected because selectedRows(), which
    // selectedIds() reads, reports a row just when all its columns are selected.
    void select(std::initializer_list<std::int64_t> ids) const
    {
        view().selectionModel()->clearSelection();
        for (const std::int64_t id : ids)
            view().selectionModel()->select(row(id), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    std::set<std::int64_t> selectedIds() const
    {
        std::set<std::int64_t> ids;
        for (const QModelIndex& index : view().selectionModel()->selectedRows())
            ids.insert(BookmarkTreeModel::nodeOf(index)->bookmark.id);
        return ids;
    }
    void expand(std::int64_t id) const { view().expand(row(id)); }
    // Goes through the real field, so the window reacts to the text change itself; tests expect
    // query() and the rows to be up to date as soon as this returns.
    void search(const QString& text) const { window->searchField().setText(text); }
    // Right-clicks the row of `id` and chooses `item` in the menu it shows
    // (`within` names a submenu to choose it from).
    void rightClick(std::int64_t id, const QString& item, const QString& within = {}) const
    {
        // Queued before the event is sent, because the menu blocks inside sendEvent() in an event
        // loop of its own. The timer fires in that loop, picks the item and closes the menu, which
        // lets the call return; callers then check the result at once.
        QTimer::singleShot(0, &window->rowMenu(), [this, item, within] {
            QMenu* menu = &window->rowMenu();
            if (!within.isEmpty()) {
                // The submenu is not really opened here, so the signal that makes it fill itself
                // is emitted by hand before its items are read.
                emit window->moveMenu().aboutToShow();
                menu = &window->moveMenu();
            }
            for (QAction* action : menu->actions())
                if (action->text().trimmed() == item) {
                    // A submenu choice is delivered as the menu's own triggered(QAction*) signal,
                    // for a handler on the menu as a whole; a row menu item is triggered directly.
                    if (menu != &window->rowMenu())
                        emit menu->triggered(action);
                    else
                        action->trigger();
                }
            window->rowMenu().close();
        });
        // The point is in viewport coordinates, as is the event's position, and the event goes to
        // the viewport. The row must be visible, since a row in a closed folder has an empty
        // rectangle.
        const QPoint at = view().visualRect(row(id)).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, view().viewport()->mapToGlobal(at));
        QApplication::sendEvent(view().viewport(), &event);
    }

    // Held by pointer so that a test can destroy the window in the middle of an edit and still
    // look at the store.
    std::unique_ptr<BookmarksWindowController> window;
    QStringList opened;
    std::int64_t f = 0, alpha = 0, g = 0, beta = 0, e = 0, gamma = 0;
};

TEST_F(BookmarksWindowTest, ShowsTheTreeInAToolbarWindow)
{
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Bookmarks"));
    EXPECT_EQ(window->toolbar().objectName(), QStringLiteral("tavelin.bookmarks"));
    EXPECT_EQ(window->searchField().placeholderText(), QStringLiteral("Search Bookmarks"));
    EXPECT_EQ(rows(), (std::vector<std::string>{"F", "E", "Gamma"}));
    EXPECT_EQ(model().headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Name"));
    EXPECT_EQ(row(gamma, 1).data().toString(), QStringLiteral("https://gamma.example/"));
    EXPECT_TRUE(window->emptyLabel().isHidden());
    // Folders say they have children without being read.
    EXPECT_TRUE(model().hasChildren(row(e)));
    EXPECT_FALSE(model().find(e)->children);
    // E is empty: opening it reads its children and finds none, so the rows stay the same.
    expand(e);
    EXPECT_EQ(rows(), (std::vector<std::string>{"F", "E", "Gamma"}));
}

TEST_F(BookmarksWindowTest, ATabWalkReachesNewFolderAndSpacePressesIt)
{
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QAction* add = window->findChild<QAction*>(QStringLiteral("tavelin.bookmarks.newFolder"));
    ASSERT_NE(add, nullptr);
    QWidget* button = window->toolbar().widgetForAction(add);
    window->searchField().setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->searchField().hasFocus(); }));
    // Each Tab goes to whichever widget has the focus by then. The limit of six makes a missing
    // Tab stop fail the assertion below instead of looping forever.
    for (int press = 0; press < 6 && QApplication::focusWidget() != button; ++press)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), button) << "New Folder is a Tab stop";
    int triggered = 0;
    QObject::connect(add, &QAction::triggered, window.get(), [&] { ++triggered; });
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_EQ(triggered, 1);
}

TEST_F(BookmarksWindowTest, SearchIsFlatAndClearingItRestoresTheOpenFolders)
{
    expand(f);
    expand(g);
    EXPECT_EQ(window->expanded(), (std::set<std::int64_t>{f, g}));
    const std::vector<std::string> tree = {"F", "  Alpha", "  G", "    Beta", "E", "Gamma"};
    EXPECT_EQ(rows(), tree);
    // A search of nothing but white space counts as no search, so the tree stays rather than
    // turning into a flat list.
    search(QStringLiteral("  \t "));
    EXPECT_EQ(rows(), tree);

    search(QStringLiteral(" a "));
    EXPECT_EQ(window->query(), QStringLiteral("a"));
    const std::vector<std::string> found = rows();
    // Compared as a set, so the order of the matches is left open. The names Alpha, Beta and Gamma
    // contain an "a", while F, G and E don't, and Beta is found although it lies two folders deep.
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), (std::set<std::string>{"Alpha", "Beta", "Gamma"}));
    for (const auto& node : model().roots())
        EXPECT_FALSE(model().hasChildren(model().indexOf(*node)));
    // Return opens the selection, a double click the row under the pointer.
    select({beta});
    QTest::keyClick(&view(), Qt::Key_Return);
    QTest::mouseDClick(view().viewport(), Qt::LeftButton, {}, view().visualRect(row(alpha)).center());
    EXPECT_EQ(opened, (QStringList{"https://beta.example/", "https://alpha.example/"}));

    search(QStringLiteral("zz"));
    EXPECT_FALSE(window->emptyLabel().isHidden());
    EXPECT_EQ(window->emptyLabel().text(), QStringLiteral("No bookmarks match \u201czz\u201d"));
    search(QString());
    EXPECT_EQ(rows(), tree);
    EXPECT_EQ(window->emptyLabel().text(), QStringLiteral("No bookmarks. Press Ctrl+D on a page to add one."));
}

TEST_F(BookmarksWindowTest, ADoubleClickTogglesAFolder)
{
    QTest::mouseDClick(view().viewport(), Qt::LeftButton, {}, view().visualRect(row(f)).center());
    // G appears closed: opening a folder does not open the folders inside it.
    EXPECT_EQ(rows(), (std::vector<std::string>{"F", "  Alpha", "  G", "E", "Gamma"}));
    QTest::mouseDClick(view().viewport(), Qt::LeftButton, {}, view().visualRect(row(f)).center());
    EXPECT_EQ(rows(), (std::vector<std::string>{"F", "E", "Gamma"}));
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(BookmarksWindowTest, EditsInPlaceStoreOnlyRealChanges)
{
    expand(f);
    struct Case {
        const char* name;
        std::int64_t* id;
        int column;
        QString typed;
        bool accepted;
        std::string title;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"a trimmed new name", &alpha, 0, QStringLiteral("  Alpha Two \n"), true, "Alpha Two",
         "https://alpha.example/"},
        {"a blank name", &alpha, 0, QStringLiteral("   "), false, "Alpha Two", "https://alpha.example/"},
        {"the same name", &alpha, 0, QStringLiteral("Alpha Two"), false, "Alpha Two", "https://alpha.example/"},
        {"a folder's name", &g, 0, QStringLiteral("Garden"), true, "Garden", std::nullopt},
        {"an address, normalized", &gamma, 1, QStringLiteral(" example.org "), true, "Gamma", "https://example.org/"},
        {"words", &gamma, 1, QStringLiteral("some words"), false, "Gamma", "https://example.org/"},
        {"a blank address", &gamma, 1, QString(), false, "Gamma", "https://example.org/"},
        {"the same address", &gamma, 1, QStringLiteral("https://example.org/"), false, "Gamma", "https://example.org/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bookmarkPosts = 0;
        // Looked up afresh for each case, since the reload at the end of the previous one rebuilt
        // the outline.
        const QModelIndex index = row(*c.id, c.column);
        ASSERT_TRUE(index.flags() & Qt::ItemIsEditable);
        // The store and the post are both done by the time setData() returns, so they can be
        // checked before the event loop turns. A refused edit returns false, posts nothing and
        // leaves the stored values alone.
        EXPECT_EQ(model().setData(index, c.typed, Qt::EditRole), c.accepted);
        EXPECT_EQ(bookmarkPosts, c.accepted ? 1 : 0);
        const bindings::FfiBookmark stored = store().bookmark(*c.id);
        EXPECT_EQ(stored.title, c.title);
        EXPECT_EQ(stored.url, c.url);
        // The reload the post causes waits for the next turn; it shows what is stored.
        tabs::test::settle();
        EXPECT_EQ(row(*c.id, c.column).data().toString().toStdString(), c.column == 0 ? c.title : c.url.value_or(""));
    }
    // A folder has no address, so its second column can't be edited.
    EXPECT_FALSE(row(g, 1).flags() & Qt::ItemIsEditable);
    EXPECT_EQ(window->expanded(), (std::set<std::int64_t>{f}));
}

TEST_F(BookmarksWindowTest, AFailedEditStillPostsAndTheReloadShowsWhatIsStored)
{
    // With its table renamed away, the store's write fails. setData() still returns true and
    // posts, so true means that a change was attempted, not that it was stored.
    sql("ALTER TABLE bookmarks RENAME TO hidden_bookmarks");
    EXPECT_TRUE(model().setData(row(gamma), QStringLiteral("Lost"), Qt::EditRole));
    EXPECT_EQ(bookmarkPosts, 1);
    EXPECT_EQ(log->count("renaming a bookmark failed: "), 1u);
    // The table must be back before settle(), because the deferred reload runs there and reads it.
    // The reload then replaces the typed "Lost" with the stored name.
    sql("ALTER TABLE hidden_bookmarks RENAME TO bookmarks");
    tabs::test::settle();
    EXPECT_EQ(row(gamma).data().toString(), QStringLiteral("Gamma"));
}

TEST_F(BookmarksWindowTest, RenameEditsTheNameInPlace)
{
    select({gamma});
    window->renameSelected();
    auto* field = qobject_cast<QLineEdit*>(view().indexWidget(row(gamma)));
    ASSERT_NE(field, nullptr);
    // The whole name starts out selected, so typing replaces it: the result is "Delta", not
    // "GammaDelta".
    EXPECT_EQ(field->selectedText(), QStringLiteral("Gamma"));
    QTest::keyClicks(field, QStringLiteral("Delta"));
    QTest::keyClick(field, Qt::Key_Return);
    tabs::test::settle();
    EXPECT_EQ(store().bookmark(gamma).title, "Delta");
    EXPECT_EQ(row(gamma).data().toString(), QStringLiteral("Delta"));
    EXPECT_EQ(bookmarkPosts, 1);
}

TEST_F(BookmarksWindowTest, ClosingTheActiveWindowMidRenameKeepsWhatWasTyped)
{
    window->activateWindow();
    // A line edit gets the keyboard focus just while its window is active, and the case to cover
    // is an editor that has the focus when its window goes away.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    select({gamma});
    window->renameSelected();
    auto* field = qobject_cast<QLineEdit*>(view().indexWidget(row(gamma)));
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return field->hasFocus(); }));
    QTest::keyClicks(field, QStringLiteral("Delta"));
    // Destroys the window with the editor still open and no Return pressed; the typed name has to
    // reach the store during the teardown.
    window.reset();
    tabs::test::settle();
    EXPECT_EQ(store().bookmark(gamma).title, "Delta");
}

TEST_F(BookmarksWindowTest, NewFolderGoesBesideTheSelectedBookmarkAndIsEdited)
{
    expand(f);
    // The search hides the tree, so the window must find Alpha's folder from the stored item and
    // not from the flat row. The new folder then goes to the end of F, after G, and the search is
    // cleared so that the folder can be shown there.
    search(QStringLiteral("Alpha"));
    select({alpha});
    window->newFolder();
    EXPECT_TRUE(window->searchField().text().isEmpty());
    EXPECT_TRUE(window->query().isEmpty());
    EXPECT_EQ(tree(),
              (std::vector<std::string>{"-/F", "F/Alpha https://alpha.example/", "F/G", "G/Beta https://beta.example/",
                                        "F/New Folder", "-/E", "-/Gamma https://gamma.example/"}));
    EXPECT_TRUE(view().isExpanded(row(f)));
    // A new folder is added last among its siblings, so the last child of F is the one just made.
    const auto made = store().bookmarkChildren(f).back().id;
    EXPECT_EQ(selectedIds(), std::set<std::int64_t>{made});
    EXPECT_NE(qobject_cast<QLineEdit*>(view().indexWidget(row(made))), nullptr);
    EXPECT_EQ(bookmarkPosts, 1);

    // Nothing applies: at the top level.
    view().selectionModel()->clearSelection();
    window->newFolder();
    EXPECT_EQ(store().bookmarkChildren(std::nullopt).back().title, "New Folder");
}

TEST_F(BookmarksWindowTest, DeletesWithASheetOnlyWhenAFolderHasContents)
{
    // Written straight to the store, which the open window doesn't notice by itself; hence the
    // explicit reload.
    const auto empty2 = folder("Empty Too");
    window->reload();
    // Two empty folders: no sheet.
    select({e, empty2});
    // Both folders go in one step without a question, and the two deletions share a single post.
    QTest::keyClick(&view(), Qt::Key_Delete);
    EXPECT_EQ(window->deleteSheet(), nullptr);
    EXPECT_EQ(rows(), (std::vector<std::string>{"F", "Gamma"}));
    EXPECT_EQ(bookmarkPosts, 1);

    // A bookmark and a folder with contents: asked about that folder.
    select({gamma, f});
    // The question is about F alone, although Gamma is deleted with it: just folders with contents
    // are named.
    window->deleteSelected();
    QDialog* sheet = window->deleteSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("message"))->text(), QStringLiteral("Delete \u201cF\u201d?"));
    EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("informative"))->text(),
              QStringLiteral("Everything inside is deleted too."));
    EXPECT_TRUE(sheet->findChild<QPushButton*>(QStringLiteral("delete"))->isDefault());
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_EQ(rows(), (std::vector<std::string>{"F", "Gamma"}));
    EXPECT_EQ(bookmarkPosts, 1);
    // Cancelling left the selection as it was, so the same command asks again. The new sheet is
    // fetched through deleteSheet() below, because the pointer kept from the first one may no
    // longer be valid.
    window->deleteSelected();
    // Confirming removes Gamma, F and what F holds, down to Beta. The count goes from 1 to 2, so
    // the nested deletions cause one post together.
    QTest::mouseClick(window->deleteSheet()->findChild<QPushButton*>(QStringLiteral("delete")), Qt::LeftButton);
    EXPECT_TRUE(tree().empty());
    EXPECT_EQ(bookmarkPosts, 2);
    EXPECT_FALSE(window->emptyLabel().isHidden());
}

TEST_F(BookmarksWindowTest, CountsTheFoldersAndEndsWithTheQuit)
{
    const auto h = folder("H");
    bookmark("Eta", "https://eta.example/", h);
    window->reload();
    select({f, h});
    window->deleteSelected();
    ASSERT_NE(window->deleteSheet(), nullptr);
    // One folder with contents is asked about by name, two or more by their number.
    EXPECT_EQ(window->deleteSheet()->findChild<QLabel*>(QStringLiteral("message"))->text(),
              QStringLiteral("Delete 2 folders?"));
    // The quit ends a sheet with -1001: nothing is deleted.
    window->deleteSheet()->done(-1001);
    EXPECT_EQ(rows(), (std::vector<std::string>{"F", "E", "Gamma", "H"}));
    EXPECT_EQ(bookmarkPosts, 0);
}

TEST_F(BookmarksWindowTest, ARightClickOutsideTheSelectionActsOnThatRow)
{
    select({gamma});
    // Gamma is selected but E is clicked, and just E is deleted. Gamma stays, as the clicked row
    // lies outside the selection.
    rightClick(e, QStringLiteral("Delete"));
    EXPECT_EQ(rows(), (std::vector<std::string>{"F", "Gamma"}));
    EXPECT_EQ(bookmarkPosts, 1);
}

TEST_F(BookmarksWindowTest, MoveToOffersNoFolderInsideWhatMoves)
{
    const auto h = folder("H");
    window->reload();
    select({f});
    emit window->moveMenu().aboutToShow();
    QStringList offered;
    for (const QAction* item : window->moveMenu().actions())
        offered << item->text().trimmed();
    // F and G inside it are left out; E, the next sibling, stays.
    EXPECT_EQ(offered, (QStringList{"Bookmarks", "E", "H"}));

    // Into its own folder: nothing stored, a reload all the same.
    expand(f);
    select({alpha});
    const auto before = tree();
    // Alpha is already in F, ahead of G. It keeps that place instead of going to the end, so the
    // stored tree doesn't change, yet one post is still made.
    window->moveSelected(f);
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(bookmarkPosts, 1);

    // Into H from the context menu: last there, H open.
    select({alpha, gamma});
    // The clicked row is part of the selection, so Alpha moves along with Gamma. They arrive in
    // outline order, which puts Gamma last, and one post covers both.
    rightClick(gamma, QStringLiteral("H"), QStringLiteral("Move To"));
    EXPECT_EQ(store().bookmarkChildren(h).size(), 2u);
    EXPECT_EQ(store().bookmarkChildren(h).back().id, gamma);
    EXPECT_TRUE(view().isExpanded(row(h)));
    EXPECT_EQ(bookmarkPosts, 2);
    EXPECT_EQ(selectedIds(), (std::set<std::int64_t>{alpha, gamma}));
}

TEST_F(BookmarksWindowTest, TheMenuFollowsWhatItAppliesTo)
{
    struct Case {
        const char* name;
        std::vector<std::int64_t*> selected;
        bool open, rename, copy, remove;
    };
    // Open and Copy Address need at least one bookmark among the items, Rename needs exactly one
    // item, and Delete and Move To need any item. That is why Gamma with E can be opened but not
    // renamed.
    const Case cases[] = {
        {"one bookmark", {&gamma}, true, true, true, true},
        {"two items", {&gamma, &e}, true, false, true, true},
        {"only folders", {&f, &e}, false, false, false, true},
        {"nothing", {}, false, false, false, false},
    };
    // A title that isn't in the menu counts as disabled, so a changed item text shows up as a
    // failure just in the rows that expect true.
    auto enabled = [&](const char* title) {
        for (const QAction* item : window->rowMenu().actions())
            if (item->text() == QLatin1String(title))
                return item->isEnabled();
        return false;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view().selectionModel()->clearSelection();
        for (std::int64_t* id : c.selected)
            view().selectionModel()->select(row(*id), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        window->validateMenu();
        EXPECT_EQ(enabled("Open in New Tab"), c.open);
        EXPECT_EQ(enabled("Rename"), c.rename);
        EXPECT_EQ(enabled("Copy Address"), c.copy);
        EXPECT_EQ(enabled("Delete"), c.remove);
        EXPECT_EQ(window->moveMenu().menuAction()->isEnabled(), c.remove);
        EXPECT_EQ(window->canDeleteSelection(), c.remove);
    }
}

TEST_F(BookmarksWindowTest, CopiesAddressesOneALine)
{
    expand(f);
    expand(g);
    QApplication::clipboard()->setText(QStringLiteral("kept"));
    select({f});
    window->copyAddress();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("kept"));
    // The selection is made out of order to show that the lines follow the outline from top to
    // bottom. G is selected too but has no address, so it adds no line, not even an empty one.
    select({gamma, alpha, beta, g});
    window->copyAddress();
    EXPECT_EQ(QApplication::clipboard()->text(),
              QStringLiteral("https://alpha.example/\nhttps://beta.example/\nhttps://gamma.example/"));
}

TEST_F(BookmarksWindowTest, AHiddenWindowReloadsWhenShown)
{
    window->hide();
    bookmark("Later", "https://later.example/");
    // Writing to the store doesn't announce itself, so the test posts the change. A hidden window
    // ignores it and keeps its old rows until showWindow() reloads them.
    notifications->post(tabs::bookmarksDidChange);
    EXPECT_EQ(rows(), (std::vector<std::string>{"F", "E", "Gamma"}));
    window->showWindow();
    EXPECT_EQ(rows(), (std::vector<std::string>{"F", "E", "Gamma", "Later"}));
    // Shown, a change elsewhere reloads at once, keeping the selection.
    select({gamma});
    store().deleteBookmark(e);
    notifications->post(tabs::bookmarksDidChange);
    EXPECT_EQ(rows(), (std::vector<std::string>{"F", "Gamma", "Later"}));
    EXPECT_EQ(selectedIds(), std::set<std::int64_t>{gamma});
}

}  // namespace
}  // namespace tavelin::library
