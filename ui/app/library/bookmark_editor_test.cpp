// The bookmark editor over a real store: its heading and preselected
// folder, what each way of closing stores and posts, and Remove.

#include "ui/app/library/bookmark_editor.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "ui/app/library/bookmark_folders.h"
#include "ui/app/library/bookmark_test_support.h"
#include "ui/app/tabs/model_test_support.h"

namespace tavelin::library {
namespace {

// Gives each test two top-level folders, Work holding the bookmark under test and News holding
// another one. The ids are members because a test may call SetUp() again and get new ones.
class BookmarkEditorTest : public test::BookmarkStoreTest {
protected:
    void SetUp() override
    {
        work = folder("Work");
        news = folder("News");
        page = bookmark("Example", "https://example.org/", work);
        // News is not empty, so a move into it shows whether the bookmark lands after what is
        // there.
        bookmark("After", "https://after.example/", news);
    }

    // An editor on the stored bookmark `id`.
    BookmarkEditor* editor(std::int64_t id, bool isNew = false)
    {
        // The caller owns the result: a shown editor goes away through its delete on close, one
        // that is never closed has to be deleted by the test.
        return new BookmarkEditor(store().bookmark(id), isNew, profile, notifications);
    }
    // The item of the folder box standing for `folder` (none: "Bookmarks").
    static int itemOf(const QComboBox& box, std::optional<std::int64_t> folder)
    {
        for (int i = 0; i < box.count(); ++i)
            if (BookmarkFolders::folderOf(box.itemData(i)) == folder)
                return i;
        // Unlike the editor's own lookup, this does not fall back to the first item, so a folder
        // missing from the box shows up as a mismatch.
        return -1;
    }

    std::int64_t work = 0, news = 0, page = 0;
};

TEST_F(BookmarkEditorTest, HeadsNewAndOldBookmarksAndPreselectsTheirFolder)
{
    // `page` lies in Work, so the box must preselect Work and not its first item.
    QPointer<BookmarkEditor> added = editor(page, true);
    EXPECT_EQ(added->heading().text(), QStringLiteral("Bookmark Added"));
    EXPECT_TRUE(added->heading().font().bold());
    EXPECT_EQ(added->nameField().text(), QStringLiteral("Example"));
    EXPECT_EQ(added->nameField().width(), BookmarkEditor::nameWidth);
    EXPECT_EQ(added->folderPopup().currentIndex(), itemOf(added->folderPopup(), work));
    EXPECT_EQ(added->nameField().accessibleName(), QStringLiteral("Bookmark name"));
    EXPECT_EQ(added->folderPopup().accessibleName(), QStringLiteral("Folder"));

    const auto top = bookmark("Top", "https://top.example/");
    std::unique_ptr<BookmarkEditor> old(editor(top));
    EXPECT_EQ(old->heading().text(), QStringLiteral("Edit Bookmark"));
    EXPECT_EQ(old->folderPopup().currentText(), QStringLiteral("Bookmarks"));

    // A folder the box does not list: its first item.
    bindings::FfiBookmark lost = store().bookmark(top);
    // No item carries this id, so the lookup runs through the whole box and falls back to index 0.
    lost.parentId = 4242;
    BookmarkEditor stray(lost, false, profile, notifications);
    EXPECT_EQ(stray.folderPopup().currentIndex(), 0);
    // This editor was never closed, so its delete on close has not run.
    delete added;
}

// Each case types a name, perhaps picks a folder, and compares the whole tree and the number of
// posts after save().
TEST_F(BookmarkEditorTest, SavesWhatChangedAndPostsOnce)
{
    struct Case {
        const char* name;
        QString typed;
        std::optional<const char*> folder;  // none: left as it was; "" the top level
        std::vector<std::string> tree;
        int posts;
    };
    // Each line is the parent's title, a slash, the title and, for a bookmark, its URL; "-" is the
    // top level.
    const std::vector<std::string> untouched = {"-/Work", "Work/Example https://example.org/", "-/News",
                                                "News/After https://after.example/"};
    // In the first case "  Example Domain \n" is trimmed to "Example Domain", which differs from
    // "Example" and is stored. In the last one only white space is typed, which trims to an empty
    // name and is ignored.
    const Case cases[] = {
        {"a new trimmed name renames",
         QStringLiteral("  Example Domain \n"),
         std::nullopt,
         {"-/Work", "Work/Example Domain https://example.org/", "-/News", "News/After https://after.example/"},
         1},
        {"another folder moves it to its end",
         QStringLiteral("Example"),
         "News",
         {"-/Work", "-/News", "News/After https://after.example/", "News/Example https://example.org/"},
         1},
        {"the top level moves it to the end there",
         QStringLiteral("Example"),
         "",
         {"-/Work", "-/News", "News/After https://after.example/", "-/Example https://example.org/"},
         1},
        {"both, one post",
         QStringLiteral("Renamed"),
         "News",
         {"-/Work", "-/News", "News/After https://after.example/", "News/Renamed https://example.org/"},
         1},
        {"no change", QStringLiteral("Example"), "Work", untouched, 0},
        {"a blank name keeps the old one", QStringLiteral("  \t "), std::nullopt, untouched, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts every case from the same tree; SetUp() then refreshes work, news and page with
        // the new ids.
        sql("DELETE FROM bookmarks");
        SetUp();
        // Drops the count left by the case before.
        bookmarkPosts = 0;
        // save() alone does not close the editor, so the unique_ptr is what deletes it.
        std::unique_ptr<BookmarkEditor> edited(editor(page));
        edited->nameField().setText(c.typed);
        if (c.folder) {
            // An empty string selects the top level, "News" that folder, and other text Work. "no
            // change" picks Work again, which is where the bookmark already is.
            const std::optional<std::int64_t> target =
                std::string(*c.folder).empty()
                    ? std::nullopt
                    : std::optional<std::int64_t>(std::string(*c.folder) == "News" ? news : work);
            edited->folderPopup().setCurrentIndex(itemOf(edited->folderPopup(), target));
        }
        edited->save();
        EXPECT_EQ(tree(), c.tree);
        EXPECT_EQ(bookmarkPosts, c.posts);
        // What was stored is the editor's copy now: saving again posts nothing.
        edited->save();
        EXPECT_EQ(bookmarkPosts, c.posts);
        EXPECT_EQ(tree(), c.tree);
    }
}

// Runs through the ways of closing on the same stored bookmark, so each title and the running post
// count build on the step before.
TEST_F(BookmarkEditorTest, EveryCloseSaves)
{
    // Done.
    QPointer<BookmarkEditor> viaDone = editor(page);
    viaDone->show();
    viaDone->nameField().setText(QStringLiteral("By Done"));
    QTest::mouseClick(&viaDone->doneButton(), Qt::LeftButton);
    // The editor may be hidden or already deleted here; the QPointer is tested first so that
    // either passes.
    EXPECT_FALSE(viaDone && viaDone->isVisible());
    EXPECT_EQ(store().bookmark(page).title, "By Done");
    // done() saves and the hide saves again; a single post shows that the second save found
    // nothing changed.
    EXPECT_EQ(bookmarkPosts, 1);
    tabs::test::settle();
    // Deferred deletes wait for the event loop to regain control, which a test body does not give
    // it, so they are sent explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(viaDone.isNull());

    // Return in the name field; the typing replaced the selected name.
    QPointer<BookmarkEditor> viaReturn = editor(page);
    viaReturn->show();
    // Showing the editor selects the whole name, so the keys below replace "By Done" instead of
    // adding to it.
    EXPECT_TRUE(viaReturn->nameField().hasSelectedText());
    QTest::keyClicks(&viaReturn->nameField(), QStringLiteral("Typed"));
    QTest::keyClick(&viaReturn->nameField(), Qt::Key_Return);
    EXPECT_EQ(store().bookmark(page).title, "Typed");
    EXPECT_EQ(bookmarkPosts, 2);

    // Escape.
    QPointer<BookmarkEditor> viaEscape = editor(page);
    viaEscape->show();
    viaEscape->nameField().setText(QStringLiteral("Escaped"));
    // The line edit lets Escape pass to the editor. No folder list was open, so listEscape_ is
    // empty and the base class closes the popup.
    QTest::keyClick(&viaEscape->nameField(), Qt::Key_Escape);
    EXPECT_FALSE(viaEscape && viaEscape->isVisible());
    EXPECT_EQ(store().bookmark(page).title, "Escaped");
    EXPECT_EQ(bookmarkPosts, 3);

    // Escape in the open folder list closes the list, not the editor; the
    // next closes the editor and saves. The keys come as the desktop's do,
    // through the window system to the popup showing: the list closes on
    // the key's override, and the key itself then reaches the editor.
    QPointer<BookmarkEditor> listOpen = editor(page);
    listOpen->show();
    listOpen->nameField().setText(QStringLiteral("Listed"));
    listOpen->folderPopup().showPopup();
    // An assertion, because the Escape that follows means something else when the list is not open
    // yet.
    ASSERT_TRUE(tabs::test::runUntil([&] { return listOpen->folderPopup().view()->isVisible(); }));
    const auto escape = [] {
        // A failed assertion leaves only this lambda, not the test.
        ASSERT_NE(QApplication::activePopupWidget(), nullptr);
        QTest::keyClick(QApplication::activePopupWidget()->windowHandle(), Qt::Key_Escape);
    };
    escape();
    ASSERT_TRUE(listOpen && listOpen->isVisible()) << "Escape in the list closed the editor";
    EXPECT_FALSE(listOpen->folderPopup().view()->isVisible());
    // Still 3: closing the list does not hide the editor, so "Listed" is typed but not stored yet.
    EXPECT_EQ(bookmarkPosts, 3);
    EXPECT_EQ(QApplication::activePopupWidget(), listOpen.data());
    // The first key press cleared listEscape_ and the list is hidden, so this one closes the
    // editor.
    escape();
    EXPECT_FALSE(listOpen && listOpen->isVisible());
    EXPECT_EQ(store().bookmark(page).title, "Listed");
    EXPECT_EQ(bookmarkPosts, 4);

    // A click elsewhere (offscreen a test closes the popup itself): "Bookmarks"
    // moves it to the end of the top level.
    const auto last = bookmark("Last", "https://last.example/");
    QPointer<BookmarkEditor> elsewhere = editor(page);
    elsewhere->show();
    elsewhere->folderPopup().setCurrentIndex(itemOf(elsewhere->folderPopup(), std::nullopt));
    elsewhere->close();
    EXPECT_EQ(store().bookmark(page).parentId, std::nullopt);
    const auto top = store().bookmarkChildren(std::nullopt);
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(top.back().id, page);
    EXPECT_NE(top.back().id, last);
    EXPECT_EQ(bookmarkPosts, 5);
    // Closing with nothing changed posts nothing.
    QPointer<BookmarkEditor> unchanged = editor(page);
    unchanged->show();
    // Both saves, the one in done() and the one on hiding, compare equal and post nothing.
    unchanged->done();
    EXPECT_EQ(bookmarkPosts, 5);
}

TEST_F(BookmarkEditorTest, RemoveDeletesAndTheCloseStoresNothing)
{
    QPointer<BookmarkEditor> removing = editor(page, true);
    removing->show();
    // A pending edit that would be stored by the hide if removed_ were not set first.
    removing->nameField().setText(QStringLiteral("Not stored"));
    QTest::mouseClick(&removing->removeButton(), Qt::LeftButton);
    EXPECT_TRUE(!removing || !removing->isVisible());
    EXPECT_EQ(tree(), (std::vector<std::string>{"-/Work", "-/News", "News/After https://after.example/"}));
    EXPECT_EQ(bookmarkPosts, 1);
    // Deletion is deferred, so the editor can outlive its close; a direct save() must then do
    // nothing as well.
    if (removing)
        removing->save();
    EXPECT_EQ(bookmarkPosts, 1);
}

// Without a profile both writes are skipped, yet the editor takes the values into its copy and
// posts.
TEST_F(BookmarkEditorTest, WithoutAStoreStillPostsAndCloses)
{
    BookmarkEditor editor(store().bookmark(page), false, nullptr, notifications);
    // Only "Bookmarks" is listed, so the bookmark's folder Work is not found and index 0 is
    // selected.
    ASSERT_EQ(editor.folderPopup().count(), 1);
    editor.nameField().setText(QStringLiteral("Elsewhere"));
    editor.save();
    // save() sees a new name and also a new parent, Work against none, and still posts once.
    EXPECT_EQ(bookmarkPosts, 1);
    EXPECT_EQ(store().bookmark(page).title, "Example");
    editor.remove();
    EXPECT_EQ(bookmarkPosts, 2);
}

}  // namespace
}  // namespace tavelin::library
