// The folder list and the choices made of it, over a real store: depth-first
// order, exclusions with everything inside them, the indent's cap, and both
// fills carrying folder ids and levels.

#include "ui/app/library/bookmark_folders.h"

#include <QAction>
#include <QComboBox>
#include <QMenu>

#include "ui/app/common/symbol_icons.h"
#include "ui/app/library/bookmark_test_support.h"

namespace tavelin::library {
namespace {

using BookmarkFolders::Choice;
using BookmarkFolders::Folder;

// "title@level" for each choice.
std::vector<std::string> shown(const std::vector<Choice>& choices)
{
    // Plain strings let a failed comparison print readable titles and levels.
    std::vector<std::string> out;
    for (const Choice& choice : choices)
        out.push_back(choice.title.toStdString() + "@" + std::to_string(choice.level));
    return out;
}

TEST(BookmarkFolderChoices, LeaveOutExcludedFoldersWithWhatIsInsideThem)
{
    // A (A1 (A1a), A2), B (B1), C
    const std::vector<Folder> folders = {
        {1, "A", 0}, {2, "A1", 1}, {3, "A1a", 2}, {4, "A2", 1}, {5, "B", 0}, {6, "B1", 1}, {7, "C", 0},
    };
    struct Case {
        const char* name;
        std::set<std::int64_t> excluding;
        std::vector<std::string> expected;
    };
    // Excluding 2 drops A1 at depth 1 and A1a at depth 2 after it; A2, again at depth 1, ends the
    // skip and stays. Excluding 2 and 4 makes A2 start a skip of its own, which ends at B. Levels
    // are one more than the depths above, as "Bookmarks" takes 0.
    const Case cases[] = {
        {"nothing", {}, {"Bookmarks@0", "A@1", "A1@2", "A1a@3", "A2@2", "B@1", "B1@2", "C@1"}},
        {"a folder: its subfolders go, the next sibling stays", {1}, {"Bookmarks@0", "B@1", "B1@2", "C@1"}},
        {"a nested folder", {2}, {"Bookmarks@0", "A@1", "A2@2", "B@1", "B1@2", "C@1"}},
        {"excluded siblings each skip their own", {1, 5}, {"Bookmarks@0", "C@1"}},
        {"siblings inside a folder", {2, 4}, {"Bookmarks@0", "A@1", "B@1", "B1@2", "C@1"}},
        {"the last folder", {7}, {"Bookmarks@0", "A@1", "A1@2", "A1a@3", "A2@2", "B@1", "B1@2"}},
        {"an id that is no folder", {99}, {"Bookmarks@0", "A@1", "A1@2", "A1a@3", "A2@2", "B@1", "B1@2", "C@1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown(BookmarkFolders::choices(folders, c.excluding)), c.expected);
    }
}

TEST(BookmarkFolderChoices, TheIndentStopsAtFifteen)
{
    // A single chain, each folder inside the one before, with depths 0 to 19.
    std::vector<Folder> chain;
    for (int depth = 0; depth < 20; ++depth)
        chain.push_back(Folder{depth + 1, QStringLiteral("F%1").arg(depth), depth});
    const std::vector<Choice> choices = BookmarkFolders::choices(chain, {});
    // The 20 folders and "Bookmarks". It is an assertion because the loop below indexes up to 20.
    ASSERT_EQ(choices.size(), 21u);
    for (int depth = 0; depth < 20; ++depth) {
        SCOPED_TRACE(depth);
        // Offset by one because choices[0] is "Bookmarks".
        EXPECT_EQ(choices[depth + 1].level, std::min(depth + 1, 15));
    }
    EXPECT_EQ(choices[15].level, 15);  // depth 14
    EXPECT_EQ(choices[20].level, 15);  // depth 19
}

class BookmarkFolderStore : public test::BookmarkStoreTest {};

// Bookmarks are mixed in at both levels, and Q1 is created after Empty although it must be listed
// before it: the order follows the tree, not the time of creation.
TEST_F(BookmarkFolderStore, ListsFoldersDepthFirstAndSkipsBookmarks)
{
    const auto work = folder("Work");
    bookmark("Mail", "https://mail.example/", work);
    const auto reports = folder("Reports", work);
    const auto empty = folder("Empty");
    bookmark("Top", "https://top.example/");
    const auto q1 = folder("Q1", reports);
    // Q1 belongs to the subtree of Work, so it comes before the next top-level folder.
    const std::vector<Folder> expected = {
        {work, "Work", 0}, {reports, "Reports", 1}, {q1, "Q1", 2}, {empty, "Empty", 0}};
    EXPECT_EQ(BookmarkFolders::all(profile.get()), expected);
    // A null profile counts as a tree without folders.
    EXPECT_TRUE(BookmarkFolders::all(nullptr).empty());
}

TEST_F(BookmarkFolderStore, FillsAMenuAndABoxWithIdsAndLevels)
{
    // The "&" tells the two fills apart: a menu needs it doubled, a box shows it as it is.
    const auto news = folder("News & Views");
    const auto local = folder("Local", news);
    const auto other = folder("Other");

    QMenu menu;
    // Filling must replace earlier items; were this one kept, the count below would be 4.
    menu.addAction(QStringLiteral("stale"));
    BookmarkFolders::fill(menu, profile.get(), {other});
    const QList<QAction*> items = menu.actions();
    // "Bookmarks", News & Views and Local; Other is excluded. The indexing below relies on this
    // count.
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->text(), QStringLiteral("Bookmarks"));
    // The top level is marked by missing data rather than by a special id.
    EXPECT_FALSE(items[0]->data().isValid());
    EXPECT_EQ(BookmarkFolders::folderOf(items[0]->data()), std::nullopt);
    EXPECT_EQ(items[0]->property(BookmarkFolders::levelProperty).toInt(), 0);
    // The level shows as leading em spaces; "&" is no mnemonic.
    EXPECT_EQ(items[1]->text(), QString(QChar(0x2003)) + QStringLiteral("News && Views"));
    EXPECT_EQ(BookmarkFolders::folderOf(items[1]->data()), news);
    // Local lies inside a top-level folder: depth 1, level 2, hence two em spaces.
    EXPECT_EQ(items[2]->text(), QString(2, QChar(0x2003)) + QStringLiteral("Local"));
    EXPECT_EQ(BookmarkFolders::folderOf(items[2]->data()), local);
    EXPECT_EQ(items[2]->property(BookmarkFolders::levelProperty).toInt(), 2);
    EXPECT_FALSE(items[0]->icon().isNull());

    QComboBox box;
    BookmarkFolders::fill(box, profile.get(), {});
    // The box is filled without exclusions, so Other is there as a fourth item.
    ASSERT_EQ(box.count(), 4);
    // The closed box shows the title alone.
    EXPECT_EQ(box.itemText(1), QStringLiteral("News & Views"));
    EXPECT_EQ(BookmarkFolders::folderOf(box.itemData(0)), std::nullopt);
    EXPECT_EQ(BookmarkFolders::folderOf(box.itemData(2)), local);
    // The level travels in its own role next to the id, since the item text carries no indent.
    EXPECT_EQ(box.itemData(2, BookmarkFolders::levelRole).toInt(), 2);
    EXPECT_EQ(BookmarkFolders::folderOf(box.itemData(3)), other);
}

// all() returns nothing for a null profile, but choices() begins with "Bookmarks" whatever it is
// given, so the box is not empty.
TEST_F(BookmarkFolderStore, WithoutAStoreOnlyTheTopLevelIsOffered)
{
    QComboBox box;
    BookmarkFolders::fill(box, nullptr, {});
    ASSERT_EQ(box.count(), 1);
    EXPECT_EQ(box.itemText(0), QStringLiteral("Bookmarks"));
}

}  // namespace
}  // namespace tavelin::library
