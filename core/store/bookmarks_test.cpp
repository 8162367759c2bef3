/*
 * Checks the bookmark tree through the Store methods and, at the end, through the bookmarks
 * functions under a held lock. Tests start from one small fixed tree, act on it and compare the
 * whole tree as a line of text, so a wrong position anywhere shows up. One test also runs moves
 * and deletes while other processes write visits to the same file. Those processes are this test
 * binary started again with an environment variable set; they report their first visit on standard
 * output and stop when their standard input closes.
 */
#include "core/store/bookmarks.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/child_process.h"
#include "core/base/files.h"
#include "core/store/test_store.h"
#include "tests/support/interrupted.h"

namespace tavelin::store {
namespace {

using test::StoreTest;

// Fixture holding the seven-item tree and the helpers that turn results, lists and the tree into
// values easy to compare.
class BookmarksTest : public StoreTest {
protected:
    void SetUp() override { reset_tree(); }

    // 1 Work/ [2 Sub/ [5 Deep/], 3 Three, 4 Four], 6 Top, 7 Three folder/
    void reset_tree()
    {
        // Emptying the table also makes new ids start again at 8, one above the highest here, and
        // the expected trees below rely on that.
        sql("DELETE FROM bookmarks;"
            "INSERT INTO bookmarks (id, parent_id, folder, title, url, position, created_at) VALUES"
            " (1, NULL, 1, 'Work', NULL, 0, 10),"
            " (2, 1, 1, 'Sub', NULL, 0, 20),"
            " (3, 1, 0, 'Three', 'https://three.test/', 1, 30),"
            " (4, 1, 0, 'Four', 'https://four.test/', 2, 40),"
            " (5, 2, 1, 'Deep', NULL, 0, 50),"
            " (6, NULL, 0, 'Top three', 'https://three.test', 1, 60),"
            " (7, NULL, 1, 'Three folder', NULL, 2, 70)");
    }

    // Every item as "id@parent.position", by parent then position.
    std::string tree()
    {
        // The top level sorts first because its missing parent counts as 0, and it prints as a
        // dash. The outer COALESCE turns the NULL that group_concat gives for an empty table into
        // an empty text.
        return text("SELECT COALESCE(group_concat(id || '@' || COALESCE(parent_id, '-') || '.' || position, ' '), '') "
                    "FROM (SELECT * FROM bookmarks ORDER BY COALESCE(parent_id, 0), position, id)");
    }

    // Success becomes an empty text, so one comparison covers both the case that must work and the
    // exact message of one that must fail.
    template <class T>
    static std::string outcome(const Result<T>& result)
    {
        return result ? "" : result.error().text();
    }

    // Keeps the order of the list, so comparing ids also checks the sorting.
    static std::vector<std::int64_t> ids(const std::vector<Bookmark>& items)
    {
        std::vector<std::int64_t> out;
        for (const auto& b : items)
            out.push_back(b.id);
        return out;
    }
};

constexpr const char* fixture_tree = "1@-.0 6@-.1 7@-.2 2@1.0 3@1.1 4@1.2 5@2.0";

// Runs each action on a fresh tree and checks both its message and every position afterwards,
// including those of the siblings it shifted.
TEST_F(BookmarksTest, TreeOperations)
{
    using Action = std::function<std::string(Store&)>;
    struct Case {
        const char* name;
        Action action;
        const char* error;  // the display text, or "" for success
        const char* tree;   // after the action
    };
    // The helpers return actions that run later, after their own arguments are gone, so the inner
    // lambdas capture by value.
    const auto add = [](std::optional<std::int64_t> parent, std::string url) {
        return [=](Store& s) { return outcome(s.add_bookmark(parent, "new", url)); };
    };
    const auto move = [](std::int64_t id, std::optional<std::int64_t> parent, std::optional<std::uint32_t> pos) {
        return [=](Store& s) { return outcome(s.move_bookmark(id, parent, pos)); };
    };
    const auto remove = [](std::int64_t id) { return [=](Store& s) { return outcome(s.delete_bookmark(id)); }; };
    const Case cases[] = {
        {"add to a missing parent", add(99, "https://x.test/"), "not found: bookmark 99", fixture_tree},
        {"add to a bookmark", add(3, "https://x.test/"), "invalid input: bookmark 3 is not a folder", fixture_tree},
        {"add a blank url", add(1, " \t"), "invalid input: bookmark url is empty", fixture_tree},
        {"add appends to a folder", add(1, "https://x.test/"), "", "1@-.0 6@-.1 7@-.2 2@1.0 3@1.1 4@1.2 8@1.3 5@2.0"},
        {"add appends to the top level", add(std::nullopt, "https://x.test/"), "",
         "1@-.0 6@-.1 7@-.2 8@-.3 2@1.0 3@1.1 4@1.2 5@2.0"},
        {"three into an empty folder",
         [](Store& s) {
             // The first folder finds no siblings and gets position 0, the next two get 1 and 2.
             for (int i = 0; i < 3; ++i)
                 if (auto id = s.add_bookmark_folder(5, "f"); !id)
                     return outcome(id);
             return std::string();
         },
         "", "1@-.0 6@-.1 7@-.2 2@1.0 3@1.1 4@1.2 5@2.0 8@5.0 9@5.1 10@5.2"},
        {"front to position 2 in its folder", move(2, 1, 2), "", "1@-.0 6@-.1 7@-.2 3@1.0 4@1.1 2@1.2 5@2.0"},
        {"back to position 0 in its folder", move(4, 1, 0), "", "1@-.0 6@-.1 7@-.2 4@1.0 2@1.1 3@1.2 5@2.0"},
        {"position past the end appends", move(2, 1, 9), "", "1@-.0 6@-.1 7@-.2 3@1.0 4@1.1 2@1.2 5@2.0"},
        {"position equal to the others' count appends", move(3, 1, 2), "", "1@-.0 6@-.1 7@-.2 2@1.0 4@1.1 3@1.2 5@2.0"},
        {"no position appends", move(2, 1, std::nullopt), "", "1@-.0 6@-.1 7@-.2 3@1.0 4@1.1 2@1.2 5@2.0"},
        {"across folders renumbers both", move(3, 5, 0), "", "1@-.0 6@-.1 7@-.2 2@1.0 4@1.1 5@2.0 3@5.0"},
        {"a folder to the top level", move(2, std::nullopt, std::nullopt), "",
         "1@-.0 6@-.1 7@-.2 2@-.3 3@1.0 4@1.1 5@2.0"},
        {"from the top level into a folder", move(6, 1, 1), "", "1@-.0 7@-.1 2@1.0 6@1.1 3@1.2 4@1.3 5@2.0"},
        {"a folder into itself", move(1, 1, 0), "invalid input: cannot move a folder into itself", fixture_tree},
        {"a folder into its grandchild", move(1, 5, std::nullopt), "invalid input: cannot move a folder into itself",
         fixture_tree},
        {"into a bookmark", move(4, 3, 0), "invalid input: bookmark 3 is not a folder", fixture_tree},
        {"a missing item", move(99, 1, 0), "not found: bookmark 99", fixture_tree},
        {"into a missing folder", move(3, 99, 0), "not found: bookmark 99", fixture_tree},
        {"delete a folder with its subtree", remove(1), "", "6@-.0 7@-.1"},
        {"delete a bookmark", remove(3), "", "1@-.0 6@-.1 7@-.2 2@1.0 4@1.1 5@2.0"},
        {"delete a missing item", remove(99), "not found: bookmark 99", fixture_tree},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the case before, so the cases do not depend on their order.
        reset_tree();
        EXPECT_EQ(c.action(store_), c.error);
        EXPECT_EQ(tree(), c.tree);
        expect_at_rest();
    }
}

// The walk up from folder 10 goes to 11 and back to 10 without meeting item 3, so only the check
// for a folder met twice can end it.
TEST_F(BookmarksTest, CycleAmongStoredFoldersFailsTheMoveInsteadOfHanging)
{
    // Written outside the store: 10 and 11 hold each other.
    sql("INSERT INTO bookmarks (id, parent_id, folder, title, url, position, created_at) VALUES"
        " (10, NULL, 1, 'A', NULL, 3, 1), (11, 10, 1, 'B', NULL, 0, 1);"
        "UPDATE bookmarks SET parent_id = 11 WHERE id = 10");
    // Taken after the loop is written, since the refused move must leave even the damaged tree as
    // it was.
    const std::string before = tree();
    auto moved = store_.move_bookmark(3, 10, 0);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind(), Error::Kind::InvalidInput);
    EXPECT_EQ(moved.error().text(), "invalid input: the folders above bookmark 10 form a cycle");
    EXPECT_EQ(tree(), before);
    // A folder of the cycle itself still meets the older refusal first.
    EXPECT_EQ(outcome(store_.move_bookmark(10, 11, 0)), "invalid input: cannot move a folder into itself");
    // The store goes on working.
    EXPECT_TRUE(store_.record_visit(Visit{"https://a.test/", "", Transition::Link, {}, 1}));
    // Item 3 can still go to a folder whose parents do end at the top level, so one refusal does
    // not block later moves.
    EXPECT_TRUE(store_.move_bookmark(3, 2, 0));
}

// Covers which updates are refused and, by reading the items back, which fields an accepted one
// leaves alone.
TEST_F(BookmarksTest, UpdateRules)
{
    EXPECT_EQ(outcome(store_.update_bookmark(1, "Renamed", std::nullopt)), "");
    EXPECT_EQ(outcome(store_.update_bookmark(1, "x", "https://x.test/")), "invalid input: a folder has no url");
    EXPECT_EQ(outcome(store_.update_bookmark(3, "x", "  ")), "invalid input: bookmark url is empty");
    EXPECT_EQ(outcome(store_.update_bookmark(99, "x", std::nullopt)), "not found: bookmark 99");
    // An empty title is allowed, unlike a blank URL, and the missing URL keeps the stored one.
    EXPECT_EQ(outcome(store_.update_bookmark(3, "", std::nullopt)), "");
    // The URL is trimmed only to see whether it is blank; the surrounding spaces are stored, as
    // the check on item 4 below shows.
    EXPECT_EQ(outcome(store_.update_bookmark(4, "Four", " https://4.test/ ")), "");
    auto work = store_.bookmark(1);
    ASSERT_TRUE(work);
    // The failed update to title x must have left no trace, and position and creation time stay
    // those of the fixture.
    EXPECT_EQ(*work, (Bookmark{1, std::nullopt, BookmarkKind::Folder, "Renamed", std::nullopt, 0, 10}));
    EXPECT_EQ(*store_.bookmark(3), (Bookmark{3, 1, BookmarkKind::Url, "", "https://three.test/", 1, 30}));
    EXPECT_EQ(store_.bookmark(4)->url, " https://4.test/ ");
    EXPECT_EQ(outcome(store_.bookmark(99)), "not found: bookmark 99");
}

TEST_F(BookmarksTest, LookUpsAndSearch)
{
    using V = std::vector<std::int64_t>;
    EXPECT_EQ(ids(*store_.bookmark_children(std::nullopt)), (V{1, 6, 7}));
    EXPECT_EQ(ids(*store_.bookmark_children(1)), (V{2, 3, 4}));
    // Item 3 is a bookmark, not a folder; asking for its children gives an empty list, not an
    // error.
    EXPECT_EQ(ids(*store_.bookmark_children(3)), V{});
    // Lookup by URL is exact: the closing slash separates item 3 from item 6, and capitals in the
    // scheme match nothing.
    EXPECT_EQ(ids(*store_.bookmarks_for_url("https://three.test/")), V{3});
    EXPECT_EQ(ids(*store_.bookmarks_for_url("https://three.test")), V{6});
    EXPECT_EQ(ids(*store_.bookmarks_for_url("HTTPS://three.test/")), V{});

    // Adds the characters that LIKE treats as wildcards, to show that a search takes them
    // literally.
    sql("INSERT INTO bookmarks (id, parent_id, folder, title, url, position, created_at) VALUES"
        " (8, NULL, 0, '100% off', 'https://sale.test/a_b', 3, 80)");
    struct Case {
        const char* text;
        std::uint32_t limit;
        V expected;
    };
    // If the percent sign or the underscore worked as a wildcard, those searches would find the
    // other bookmarks too, not just item 8. With a limit of 1, the search for three keeps item 6,
    // created at 60, over item 3, created at 30.
    const Case cases[] = {
        {"   ", 10, V{}},        {"three", 10, V{6, 3}},  // newest first, never the folder "Three folder"
        {"THREE top", 10, V{6}}, {"three", 1, V{6}},     {"folder", 10, V{}},     {"%", 10, V{8}},
        {"a_b", 10, V{8}},       {"_", 10, V{8}},        {"four.test", 10, V{4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto found = store_.search_bookmarks(c.text, c.limit);
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_EQ(ids(*found), c.expected);
    }
}

// Its presence turns a run of this binary into a writer; its value is the writer's number, a space
// and the path of the store.
constexpr const char* writer_variable = "TAVELIN_TEST_VISIT_WRITER";
constexpr std::string_view writing_mark = "writing\n";

// Records visits into the store at `path` as a browser would, until standard
// input closes: says so on standard output once its first visit is in; 0 at
// the end, 1 when any visit failed.
int write_until_closed(const std::string& path, int writer)
{
    auto store = Store::open(path);
    if (!store)
        return 1;
    // There is no upper count: the loop ends when the input closes or something fails.
    for (int n = 0;; ++n) {
        // The writer's number gives each process its own host, and the remainder by 50 makes it
        // return to the same 50 pages, so visits to known pages are written as well as new ones.
        const Visit visit{"https://writer" + std::to_string(writer) + ".test/" + std::to_string(n % 50), "Page",
                          Transition::Link, std::nullopt, n};
        if (!store->record_visit(visit))
            return 1;
        // Sent after the first visit is stored, so the parent starts its own work only when this
        // process is really writing.
        if (n == 0 && !base::write_all(STDOUT_FILENO, writing_mark))
            return 1;
        // A browser's pace, not a flood: the lock is free most of the time.
        pollfd closed{STDIN_FILENO, POLLIN, 0};
        // The wait of one millisecond is both the pause between visits and the check for the
        // parent closing its end of the pipe.
        if (::tavelin::test::poll_within(&closed, 1, std::chrono::milliseconds(1)) != 0)
            return 0;
    }
}

// Other processes recording visits into the same file, as long as the test
// runs: each is this test binary again, running only the writer below. Fresh
// processes, not forks: a fork of this one may inherit a lock that the
// store's own thread held at that moment, and wait on it for ever.
class VisitWriters {
public:
    VisitWriters(const std::string& path, int count)
    {
        // The link leads to the running binary itself, so the writers use the same store code as
        // the test.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        for (int i = 0; i < count; ++i) {
            std::vector<std::string> environment;
            for (char** entry = environ; *entry; ++entry)
                environment.emplace_back(*entry);
            // The child gets the whole present environment plus this one entry, for example "0 "
            // followed by the path for the first writer.
            environment.push_back(std::string(writer_variable) + "=" + std::to_string(i) + " " + path);
            auto child =
                base::ChildProcess::spawn(self, {"--gtest_filter=BookmarksVisitWriter.Once"}, environment,
                                          {base::ChildStream::pipe, base::ChildStream::pipe, base::ChildStream::null});
            // The test goes on with the writers that did start, but it has already failed, and
            // finish() will return fewer codes than expected.
            if (!child) {
                ADD_FAILURE() << "cannot start a writer: errno " << child.error();
                continue;
            }
            inputs_.push_back(child->take_input());
            // Can be closed once the mark has been read: the writer prints nothing after it and
            // leaves by _exit, without the closing report of GoogleTest.
            const int output = child->take_output();
            EXPECT_TRUE(read_until_writing(output)) << "writer " << i << " never wrote";
            ::close(output);
            children_.push_back(std::move(*child));
        }
    }

    // The writers' exit codes, once they have seen their input close.
    std::vector<int> finish()
    {
        // All inputs close before the first child is reaped, so the writers wind down together and
        // none is waited for while its input is still open.
        for (const int input : inputs_)
            ::close(input);
        // Emptied so that the destructor does not close the same descriptors again, by then
        // perhaps in use for something else.
        inputs_.clear();
        std::vector<int> codes;
        for (base::ChildProcess& child : children_) {
            const std::optional<int> status = child.reap();
            // A writer ended by a signal, or one without a status, gives -1 and so cannot pass for
            // a clean exit.
            codes.push_back(status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1);
        }
        children_.clear();
        return codes;
    }

    // Matters when a failed ASSERT leaves the test before finish(): the inputs close before
    // children_ is destroyed, so the writers are told to stop.
    ~VisitWriters()
    {
        for (const int input : inputs_)
            ::close(input);
    }

private:
    // The child's output up to its mark; false when it ended first.
    static bool read_until_writing(int output)
    {
        // Gathers all output because the mark may arrive split over two reads, or behind the lines
        // GoogleTest prints when the child starts.
        std::string seen;
        char chunk[256];
        while (seen.find(writing_mark) == std::string::npos) {
            const ssize_t got = ::read(output, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            // End of output or a read error means the writer ended without reaching its mark.
            if (got <= 0)
                return false;
            seen.append(chunk, static_cast<std::size_t>(got));
        }
        return true;
    }

    // The parent's ends of the writers' standard inputs; open means keep writing.
    std::vector<int> inputs_;
    std::vector<base::ChildProcess> children_;
};

// Only the bookmarks test below runs this, as a child of its own.
TEST(BookmarksVisitWriter, Once)
{
    // In an ordinary run the variable is not set and this test is skipped.
    const char* writer = std::getenv(writer_variable);
    if (!writer)
        GTEST_SKIP() << "a writer process of the bookmarks test";
    std::istringstream fields(writer);
    int index = 0;
    // Takes the number and the space after it; getline then reads the rest, so a path containing
    // spaces stays whole.
    fields >> index >> std::ws;
    std::string path;
    std::getline(fields, path);
    ::_exit(write_until_closed(path, index));
}

// Each step must succeed while other processes keep taking the file's lock, and the final tree
// must show that no change was lost.
TEST_F(BookmarksTest, MovesAndDeletesBesideOtherProcessesWaitTheirTurnAndAreKept)
{
    // Two writers also compete with each other for the file, not only with the test.
    for (const int writers : {1, 2}) {
        SCOPED_TRACE(std::to_string(writers) + " writing processes");
        reset_tree();
        VisitWriters others(path_, writers);
        for (int i = 0; i < 100; ++i) {
            // Back and forth between the two folders, each read then rewritten.
            const std::int64_t folder = i % 2 == 0 ? 7 : 1;
            ASSERT_EQ(outcome(store_.move_bookmark(3, folder, static_cast<std::uint32_t>(i % 3))), "") << i;
            // Folder 7 gets a bookmark and loses it again in each round, so inserting and deleting
            // are tried beside the writers without changing the final tree.
            auto added = store_.add_bookmark(7, "Brief", "https://brief.test/");
            ASSERT_TRUE(added) << added.error().text();
            ASSERT_EQ(outcome(store_.delete_bookmark(*added)), "") << i;
        }
        // The expected list holds one 0 per writer, so a writer that failed to record a visit
        // fails the test too.
        EXPECT_EQ(others.finish(), std::vector<int>(writers, 0));
        // The last move put item 3 into folder 1 at position 0; every brief bookmark went again.
        EXPECT_EQ(tree(), "1@-.0 6@-.1 7@-.2 3@1.0 2@1.1 4@1.2 5@2.0");
    }
}

// Calls the bookmarks functions as a caller already holding the lock would, and reads back with
// bookmarks::get() because the Store methods take the lock themselves.
TEST_F(BookmarksTest, ModuleInsertAppendsUnderTheHeldLock)
{
    auto held = store_.lock();
    auto& db = held.connection();
    // No URL makes this a folder. The top level holds positions 0 to 2, so it goes to 3, which the
    // last check confirms.
    auto folder = bookmarks::insert(db, std::nullopt, std::nullopt, "Imported", 5);
    ASSERT_TRUE(folder);
    auto link = bookmarks::insert(db, *folder, std::string("https://i.test/"), "I", 6);
    ASSERT_TRUE(link);
    // Item 3 is a bookmark, so insert() must refuse it as a parent here too, without a Store
    // method in front.
    auto refused = bookmarks::insert(db, 3, std::string("https://i.test/"), "I", 6);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid input: bookmark 3 is not a folder");
    auto item = bookmarks::get(db, *link);
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, (Bookmark{*link, *folder, BookmarkKind::Url, "I", "https://i.test/", 0, 6}));
    EXPECT_EQ(bookmarks::get(db, *folder)->position, 3);
}

}  // namespace
}  // namespace tavelin::store
