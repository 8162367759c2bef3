// The profile store as the user interface meets it, through the core
// interface only: every method beside the same operation on the C++ store
// over a twin database, the errors with their exact texts, and the detection
// of other browsers' profiles. Real files throughout.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bindings_generated.h"
#include "core/base/runtime.h"
#include "core/store/remote_suggestions.h"
#include "core/store/store.h"
#include "tests/support/files.h"
#include "tests/support/in_child.h"
#include "tests/support/temp_dir.h"

namespace tavelin::test {
namespace {

namespace fs = std::filesystem;
namespace b = tavelin::bindings;
using store::Store;

// Both sides' results are written out alike, field by field, so that a
// row compares them as one text. Times that each side takes from its own
// clock (bookmarks' and snapshots' creation) are left out of the text and
// checked against the clock instead.
struct Out {
    // Strings go in quotes and a space follows every value, so a visit with id 1 and title "A"
    // starts as "visit" 1 and neighbouring fields cannot run together into the same text.
    std::string text;
    // Filled in the order the records are written. The twin test compares the two sides index by
    // index, so both overloads of a record type must push their time once per record.
    std::vector<std::int64_t> clock_times;

    Out& operator<<(const std::string& value)
    {
        text += "\"" + value + "\" ";
        return *this;
    }
    // Without this overload a string literal would turn into bool, a built-in conversion that
    // beats the one to std::string, and "visit" would be written as true.
    Out& operator<<(const char* value) { return *this << std::string(value); }
    Out& operator<<(std::int64_t value)
    {
        text += std::to_string(value) + " ";
        return *this;
    }
    // The suffix keeps the integer types apart: 3 is written as 3 when signed, 3u as uint64 and
    // 3u32 as uint32. A field whose width or sign differs between interface and store therefore
    // fails the comparison even when the numbers agree.
    Out& operator<<(std::uint64_t value)
    {
        text += std::to_string(value) + "u ";
        return *this;
    }
    Out& operator<<(std::uint32_t value)
    {
        text += std::to_string(value) + "u32 ";
        return *this;
    }
    Out& operator<<(bool value)
    {
        text += value ? "true " : "false ";
        return *this;
    }
    // The bare word none differs from an empty string, which is written as two quotes, and from
    // the string "none", which is quoted. The operators for records are declared further down and
    // are still found, since the call is resolved on instantiation through the namespace of Out.
    template <class T>
    Out& operator<<(const std::optional<T>& value)
    {
        if (!value) {
            text += "none ";
            return *this;
        }
        return *this << *value;
    }
    // The brackets show where a list starts and ends: an empty one is "[ ]", and two adjacent
    // lists cannot pass for one. With bool elements the loop reference binds to a temporary, which
    // lives for that round.
    template <class T>
    Out& operator<<(const std::vector<T>& values)
    {
        text += "[ ";
        for (const T& value : values)
            *this << value;
        text += "] ";
        return *this;
    }
};

const char* name(store::Transition t)
{
    return store::transition_text(t);
}
// The interface's enumerators count from 1 and the store's from 0, hence the minus one. This holds
// only while both enums list the transitions in the same order; a value added to one alone would
// shift the names.
const char* name(b::FfiTransition t)
{
    return store::transition_text(static_cast<store::Transition>(static_cast<int>(t) - 1));
}

// This and the store's overload below must write the same fields in the same order, as the rows
// compare nothing but the finished text. A field added to one side has to be added to the other.
Out& operator<<(Out& o, const b::FfiHistoryVisit& v)
{
    return o << "visit" << v.id << v.url << v.title << v.visitedAtMs << name(v.transition) << v.agentSession << v.agent;
}
Out& operator<<(Out& o, const store::HistoryVisit& v)
{
    return o << "visit" << v.id << v.url << v.title << v.visited_at << name(v.transition) << v.agent_session << v.agent;
}
Out& operator<<(Out& o, const b::FfiHistoryEntry& e)
{
    return o << "entry" << e.url << e.title << e.visitCount << e.typedCount << e.lastVisitMs << e.lastAnyVisitMs
             << e.agentOnly;
}
// The flag is worked out from last_visit: 0 there means no visit by the user, so it prints true
// for a page seen only through an agent's visit and false once last_visit has a time.
Out& operator<<(Out& o, const store::HistoryEntry& e)
{
    // agent_only is the interface's own field: a page only agents visited.
    return o << "entry" << e.url << e.title << e.visit_count << e.typed_count << e.last_visit << e.last_any_visit
             << (e.last_visit == 0);
}
// The two stores create their bookmarks one after the other, so the creation times may differ by
// some milliseconds. Written into the text, they would make equal rows fail at random.
Out& operator<<(Out& o, const b::FfiBookmark& m)
{
    o.clock_times.push_back(m.createdAtMs);
    return o << "bookmark" << m.id << m.parentId << (m.kind == b::FfiBookmarkKind::Folder ? "folder" : "url") << m.title
             << m.url << m.position;
}
Out& operator<<(Out& o, const store::Bookmark& m)
{
    o.clock_times.push_back(m.created_at);
    return o << "bookmark" << m.id << m.parent_id << (m.kind == store::BookmarkKind::Folder ? "folder" : "url")
             << m.title << m.url << m.position;
}
Out& operator<<(Out& o, const b::FfiSessionSnapshot& s)
{
    o.clock_times.push_back(s.savedAtMs);
    o << "snapshot" << s.id;
    // Windows and tabs are written flat, without list brackets. The word "window" before each one
    // marks where the tabs of the previous window end, and a window without tabs still leaves its
    // mark.
    for (const b::FfiSessionWindow& w : s.session.windows) {
        o << "window" << w.selected;
        for (const b::FfiSessionTab& t : w.tabs)
            o << t.url << t.title << t.pinned << t.agentMetadata;
    }
    return o;
}
Out& operator<<(Out& o, const store::SessionSnapshot& s)
{
    o.clock_times.push_back(s.saved_at);
    o << "snapshot" << s.id;
    for (const store::SessionWindow& w : s.session.windows) {
        o << "window" << w.selected;
        for (const store::SessionTab& t : w.tabs)
            o << t.url << t.title << t.pinned << t.agent;
    }
    return o;
}
Out& operator<<(Out& o, const b::FfiSuggestion& s)
{
    // The minus one is the same shift as for transitions, from an enum counted from 1 to one
    // counted from 0. It is applied before the stream operator, as subtraction binds tighter.
    return o << "suggestion" << static_cast<std::int64_t>(s.kind) - 1 << s.title << s.url;
}
Out& operator<<(Out& o, const store::Suggestion& s)
{
    return o << "suggestion" << static_cast<std::int64_t>(s.kind) << s.title << s.url;
}
Out& operator<<(Out& o, const b::FfiImportSummary& s)
{
    return o << "summary" << s.bookmarksAdded << s.bookmarksSkipped << s.visitsAdded << s.visitsSkipped;
}
Out& operator<<(Out& o, const store::import::ImportSummary& s)
{
    return o << "summary" << s.bookmarks_added << s.bookmarks_skipped << s.visits_added << s.visits_skipped;
}

// The interface's side: the value, or the error's message.
template <class F>
Out through_interface(F&& call)
{
    Out out;
    try {
        // A call without a result has nothing to write, so "done" stands for its success; direct()
        // writes the same word for a Result<void>. Only StoreError is caught below, so an
        // exception of another type leaves this function and fails the test.
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            out << "done";
        } else {
            out << call();
        }
    } catch (const b::StoreError& error) {
        // The message is written, not what(), because what() also carries the variant's name and
        // would never equal the store's own error text.
        out << "error" << error.message();
    }
    return out;
}

// The store's side, alike.
template <class T>
Out direct(const store::Result<T>& result)
{
    Out out;
    // Errors are written just as through_interface() writes them, so a row in which both sides
    // refuse passes only if the texts are equal. The void case is chosen at compile time, since
    // streaming the value of a Result<void> would not compile.
    if (!result)
        out << "error" << result.error().text();
    else if constexpr (std::is_void_v<T>)
        out << "done";
    else
        out << *result;
    return out;
}

// Gives the first column of the first row as text, and an empty string when the statement fails,
// finds no row or yields NULL. It opens a connection of its own, so it sees what is in the file,
// not what a store object holds.
std::string sql_text(const fs::path& database, const std::string& sql)
{
    sqlite3* db = nullptr;
    sqlite3_open(database.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    std::string text;
    // The conditions run left to right, each needing the one before it. The column's text belongs
    // to the statement, so it is copied into a string before the statement is finalized.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr)
        text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    // The statement goes before the connection: sqlite3_close refuses to close while a statement
    // is still open. Finalizing a null statement, as after a failed prepare, does nothing.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return text;
}

// Returns void because ASSERT_EQ leaves the function with a plain return. SQLite creates a file
// that is not there yet, and the test of a newer schema version relies on that to make its
// database.
void run_sql(const fs::path& database, const std::string& sql)
{
    sqlite3* db = nullptr;
    sqlite3_open(database.c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Bookmark A carries a date_added while the folder and B have none, so the import meets entries of
// both kinds. Docs also gives it a nested level to walk.
constexpr const char* kBookmarks = R"({"roots":{"bookmark_bar":{"children":[
    {"type":"url","name":"A","url":"https://a.example/","date_added":"13327603200000000"},
    {"type":"folder","name":"Docs","children":[{"type":"url","name":"B","url":"https://b.example/"}]}]}}})";

// Fails every request it is asked: an address is never sent.
class NoRequests final : public store::RemoteSuggestions {
public:
    base::Task<store::Result<std::vector<std::string>>> fetch(std::string) override
    {
        co_return tl::unexpected(store::Error::suggestions("asked"));
    }
};

// One step done on both sides. The lambdas for the interface take auto& and are fixed to
// TavelinStore when stored here; what names the step in a failure's trace.
struct Row {
    std::string what;
    std::function<Out(b::TavelinStore&)> ui;
    std::function<Out(Store&)> core;
};

// Each row runs one operation on both stores and compares the written results. The rows are one
// long script and not separate cases: both databases keep their state from row to row, and ids
// such as bookmark 1 or visit 1 come from earlier rows. Adding, removing or moving a row can
// change what the later ones mean.
TEST(StoreInterface, EveryMethodAnswersAsTheStoreDoesOnATwinDatabase)
{
    TempDir dir;
    const fs::path profile = dir.path() / "chrome" / "Default";
    write_file(profile / "Bookmarks", kBookmarks);
    b::FfiImportSource ui_source{b::FfiBrowser::Chrome, "Default", profile.string(), false};
    store::import::ImportSource core_source{store::import::Browser::Chrome, "Default", profile, false};

    // Neither "ui" nor "deeper" exists yet, so opening the store has to make both folders. The
    // last line of the test checks that the database ended up there.
    std::shared_ptr<b::TavelinStore> ui =
        b::TavelinStore::create((dir.path() / "ui" / "deeper" / "profile.db").string());
    auto opened = Store::open((dir.path() / "core" / "profile.db").string());
    ASSERT_TRUE(opened) << opened.error().text();
    Store& core = *opened;

    // Needed for the one store operation that is a coroutine, the remote suggestions. The
    // interface's method takes no runtime and no provider, so only the store's side of that row
    // uses these two. The row captures them by reference, so they must outlive the loop.
    auto runtime = base::Runtime::create({.worker_threads = 1, .thread_name = "tavelin-store"});
    ASSERT_TRUE(runtime);
    NoRequests provider;
    using T = store::Transition;
    using FT = b::FfiTransition;
    const std::string meta = R"({"session":"agent-1","icon":"\u00e9"})";
    const std::vector<Row> rows = {
        {"an agent's visit",
         [](auto& s) {
             // The same search follows this visit and the user's typed one below, so the page is
             // seen first with an agent's visit alone and then with both.
             return through_interface([&] {
                 return s.recordVisit({"https://a.example/", "A", FT::Agent, "agent-1", 1000});
             });
         },
         [](Store& s) {
             return direct(s.record_visit({"https://a.example/", "A", T::Agent, "agent-1", 1000}));
         }},
        {"a page only agents visited",
         [](auto& s) { return through_interface([&] { return s.searchHistory("a.example", 10, true); }); },
         [](Store& s) { return direct(s.search_history("a.example", 10, true)); }},
        {"the user's typed visit",
         [](auto& s) {
             return through_interface([&] {
                 return s.recordVisit({"https://a.example/", "", FT::Typed, std::nullopt, 2000});
             });
         },
         [](Store& s) {
             return direct(s.record_visit({"https://a.example/", "", T::Typed, std::nullopt, 2000}));
         }},
        {"agent_only turned false",
         [](auto& s) { return through_interface([&] { return s.searchHistory("a.example", 10, true); }); },
         [](Store& s) { return direct(s.search_history("a.example", 10, true)); }},
        {"a link and a reload",
         [](auto& s) {
             return through_interface([&] {
                 // Only the second call's result is compared here. What the first one did shows in
                 // the later rows that list visits and search the history.
                 s.recordVisit({"https://b.example/x", "B", FT::Link, std::nullopt, 3000});
                 return s.recordVisit({"https://b.example/x", "B", FT::Reload, std::nullopt, 4000});
             });
         },
         [](Store& s) {
             (void)s.record_visit({"https://b.example/x", "B", T::Link, std::nullopt, 3000});
             return direct(s.record_visit({"https://b.example/x", "B", T::Reload, std::nullopt, 4000}));
         }},
        {"a visit without url",
         [](auto& s) { return through_interface([&] {
                           // The row does not state what the answer should be, a value or an
                           // error, only that both sides give the same one.
                           return s.recordVisit({"", "", FT::Link, std::nullopt, 1});
                       }); },
         [](Store& s) {
             return direct(s.record_visit({"", "", T::Link, std::nullopt, 1}));
         }},
        {"a title", [](auto& s) { return through_interface([&] { s.updateTitle("https://a.example/", "Ä title"); }); },
         [](Store& s) { return direct(s.update_title("https://a.example/", "Ä title")); }},
        {"recent visits with agents",
         [](auto& s) { return through_interface([&] { return s.recentVisits(std::nullopt, 10, true); }); },
         [](Store& s) { return direct(s.recent_visits(std::nullopt, 10, true)); }},
        {"recent visits before a cursor",
         [](auto& s) {
             // The cursor names a time and an id, here those of the link visit, the third one
             // recorded, at 3000. The id settles the order among visits that share a time.
             return through_interface([&] { return s.recentVisits(b::FfiHistoryCursor{3000, 3}, 10, false); });
         },
         [](Store& s) {
             return direct(s.recent_visits(store::HistoryCursor{3000, 3}, 10, false));
         }},
        {"suggestions", [](auto& s) { return through_interface([&] { return s.suggest("a.ex", 8); }); },
         [](Store& s) { return direct(s.suggest("a.ex", 8)); }},
        {"no remote suggestions for an address",
         [](auto& s) { return through_interface([&] { return s.remoteSuggestions("a.example", 8); }); },
         [&](Store& s) {
             // block_on runs the store's task to its end on this thread and gives back its result,
             // which direct() then writes like any other.
             return direct((*runtime)->block_on(store::remote_suggestions(s, provider, "a.example", 8)));
         }},
        {"the history search, blank",
         [](auto& s) { return through_interface([&] { return s.searchHistory("", 10, false); }); },
         [](Store& s) { return direct(s.search_history("", 10, false)); }},
        {"a top-level folder",
         [](auto& s) { return through_interface([&] { return s.addBookmarkFolder(std::nullopt, "Work"); }); },
         [](Store& s) { return direct(s.add_bookmark_folder(std::nullopt, "Work")); }},
        {"a bookmark in it",
         [](auto& s) { return through_interface([&] { return s.addBookmark(1, "A", "https://a.example/"); }); },
         [](Store& s) { return direct(s.add_bookmark(1, "A", "https://a.example/")); }},
        {"a top-level bookmark",
         [](auto& s) {
             // The third bookmark record made: the folder Work has id 1, A inside it id 2 and this
             // one id 3. The rows below address them by these numbers.
             return through_interface([&] { return s.addBookmark(std::nullopt, "B", "https://b.example/x"); });
         },
         [](Store& s) { return direct(s.add_bookmark(std::nullopt, "B", "https://b.example/x")); }},
        {"the folder without url", [](auto& s) { return through_interface([&] { return s.bookmark(1); }); },
         [](Store& s) { return direct(s.bookmark(1)); }},
        {"a bookmark without parent", [](auto& s) { return through_interface([&] { return s.bookmark(3); }); },
         [](Store& s) { return direct(s.bookmark(3)); }},
        {"a missing bookmark", [](auto& s) { return through_interface([&] { return s.bookmark(99); }); },
         [](Store& s) { return direct(s.bookmark(99)); }},
        {"the top level", [](auto& s) { return through_interface([&] { return s.bookmarkChildren(std::nullopt); }); },
         [](Store& s) { return direct(s.bookmark_children(std::nullopt)); }},
        {"a folder's children", [](auto& s) { return through_interface([&] { return s.bookmarkChildren(1); }); },
         [](Store& s) { return direct(s.bookmark_children(1)); }},
        {"bookmarks of a url",
         [](auto& s) { return through_interface([&] { return s.bookmarksForUrl("https://a.example/"); }); },
         [](Store& s) { return direct(s.bookmarks_for_url("https://a.example/")); }},
        {"a bookmark search",
         [](auto& s) { return through_interface([&] { return s.searchBookmarks("b.example", 5); }); },
         [](Store& s) { return direct(s.search_bookmarks("b.example", 5)); }},
        {"a move into the folder", [](auto& s) { return through_interface([&] { s.moveBookmark(3, 1, 0u); }); },
         [](Store& s) { return direct(s.move_bookmark(3, 1, 0u)); }},
        {"a folder into itself", [](auto& s) { return through_interface([&] { s.moveBookmark(1, 1, std::nullopt); }); },
         [](Store& s) { return direct(s.move_bookmark(1, 1, std::nullopt)); }},
        {"a rename",
         [](auto& s) {
             return through_interface([&] {
                 // An update returns nothing to compare, so the folder is listed afterwards to
                 // show its effect. The missing url sets this row apart from the next one, which
                 // gives a new address as well.
                 s.updateBookmark(2, "A2", std::nullopt);
                 return s.bookmarkChildren(1);
             });
         },
         [](Store& s) {
             (void)s.update_bookmark(2, "A2", std::nullopt);
             return direct(s.bookmark_children(1));
         }},
        {"a new url",
         [](auto& s) {
             return through_interface([&] {
                 s.updateBookmark(2, "A3", "https://c.example/");
                 return s.bookmark(2);
             });
         },
         [](Store& s) {
             (void)s.update_bookmark(2, "A3", std::string("https://c.example/"));
             return direct(s.bookmark(2));
         }},
        {"a deleted folder",
         [](auto& s) {
             return through_interface([&] {
                 // By now bookmark 3 has been moved into the folder beside bookmark 2. Listing the
                 // top level after the delete shows whether either store leaves one of them behind
                 // there.
                 s.deleteBookmark(1);
                 return s.bookmarkChildren(std::nullopt);
             });
         },
         [](Store& s) {
             (void)s.delete_bookmark(1);
             return direct(s.bookmark_children(std::nullopt));
         }},
        {"a session",
         [meta](auto& s) {
             return through_interface([&] {
                 // Two windows: one with two tabs, one pinned and one with agent metadata, and a
                 // selection; the other without tabs and so without a selection. The empty window
                 // checks that both sides treat it alike.
                 return s.saveSession(
                     {{{{{"https://a.example/", "A", true, std::nullopt}, {"https://b.example/x", "B", false, meta}},
                        1u},
                       {{}, std::nullopt}}});
             });
         },
         [meta](Store& s) {
             return direct(s.save_session(
                 {{{{{"https://a.example/", "A", true, std::nullopt}, {"https://b.example/x", "B", false, meta}}, 1u},
                   {{}, std::nullopt}}}));
         }},
        {"tab 3 of 2 selected",
         [](auto& s) {
             return through_interface([&] {
                 // Selecting 3 with two tabs is out of range, so the session is refused and not
                 // stored. The two rows that follow therefore read back the session saved before
                 // it.
                 return s.saveSession({{{{{"https://a.example/", "A", false, std::nullopt},
                                          {"https://b.example/x", "B", false, std::nullopt}},
                                         3u}}});
             });
         },
         [](Store& s) {
             return direct(s.save_session({{{{{"https://a.example/", "A", false, std::nullopt},
                                              {"https://b.example/x", "B", false, std::nullopt}},
                                             3u}}}));
         }},
        {"the latest session", [](auto& s) { return through_interface([&] { return s.latestSession(); }); },
         [](Store& s) { return direct(s.latest_session()); }},
        {"every snapshot", [](auto& s) { return through_interface([&] { return s.sessionSnapshots(); }); },
         [](Store& s) { return direct(s.session_snapshots()); }},
        {"the search engine", [](auto& s) { return through_interface([&] { return s.searchEngine(); }); },
         [](Store& s) { return direct(s.search_engine()); }},
        {"a search url", [](auto& s) { return through_interface([&] { return s.searchUrl("a b&c"); }); },
         [](Store& s) { return direct(s.search_url("a b&c")); }},
        {"another engine",
         [](auto& s) {
             return through_interface([&] {
                 // The address is changed first so that the search url shows whether the new
                 // engine is used, and the blank in the query shows how it is encoded.
                 s.setSearchEngine("http://127.0.0.1:9/s?q=");
                 return s.searchUrl("a b");
             });
         },
         [](Store& s) {
             (void)s.set_search_engine("http://127.0.0.1:9/s?q=");
             return direct(s.search_url("a b"));
         }},
        {"an engine that is no address",
         [](auto& s) { return through_interface([&] { s.setSearchEngine("ftp://x/"); }); },
         [](Store& s) { return direct(s.set_search_engine("ftp://x/")); }},
        {"content blocking",
         [](auto& s) {
             return through_interface([&] {
                 // Reading, flipping and reading again compares the default as well as the stored
                 // change. With a default of true, the row comes out as "[ true false ]".
                 bool was = s.adblockEnabled();
                 s.setAdblockEnabled(!was);
                 return std::vector<bool>{was, s.adblockEnabled()};
             });
         },
         [](Store& s) {
             bool was = *s.adblock_enabled();
             (void)s.set_adblock_enabled(!was);
             // The two values are wrapped in a Result only so that direct() writes them as a list,
             // just as through_interface() writes the interface's vector.
             return direct(store::Result<std::vector<bool>>(std::vector<bool>{was, *s.adblock_enabled()}));
         }},
        {"lists turned off",
         [](auto& s) {
             return through_interface([&] {
                 // The second name is not ASCII, so the row also checks that the text comes
                 // through the interface unchanged.
                 s.setAdblockDisabledLists({"easylist", "ü"});
                 return s.adblockDisabledLists();
             });
         },
         [](Store& s) {
             (void)s.set_adblock_disabled_lists({"easylist", "ü"});
             return direct(s.adblock_disabled_lists());
         }},
        {"session restoring",
         [](auto& s) {
             return through_interface([&] {
                 bool was = s.restoreSession();
                 s.setRestoreSession(!was);
                 return std::vector<bool>{was, s.restoreSession()};
             });
         },
         [](Store& s) {
             bool was = *s.restore_session();
             (void)s.set_restore_session(!was);
             return direct(store::Result<std::vector<bool>>(std::vector<bool>{was, *s.restore_session()}));
         }},
        {"remote suggestions",
         [](auto& s) {
             return through_interface([&] {
                 bool was = s.remoteSuggestionsEnabled();
                 s.setRemoteSuggestionsEnabled(!was);
                 return std::vector<bool>{was, s.remoteSuggestionsEnabled()};
             });
         },
         [](Store& s) {
             bool was = *s.remote_suggestions_enabled();
             (void)s.set_remote_suggestions_enabled(!was);
             return direct(store::Result<std::vector<bool>>(std::vector<bool>{was, *s.remote_suggestions_enabled()}));
         }},
        {"an import",
         [ui_source](auto& s) { return through_interface([&] { return s.importProfile(ui_source, true, false); }); },
         [core_source](Store& s) { return direct(s.import(core_source, true, false)); }},
        {"the import again",
         [ui_source](auto& s) { return through_interface([&] { return s.importProfile(ui_source, true, true); }); },
         [core_source](Store& s) { return direct(s.import(core_source, true, true)); }},
        {"a visit deleted",
         [](auto& s) {
             // Values in braces are evaluated from left to right, so the first call deletes the
             // visit and the second meets it already gone. The pair compares the answers to both
             // situations.
             return through_interface([&] { return std::vector<bool>{s.deleteVisit(1), s.deleteVisit(1)}; });
         },
         [](Store& s) {
             return direct(store::Result<std::vector<bool>>(std::vector<bool>{*s.delete_visit(1), *s.delete_visit(1)}));
         }},
        {"a page deleted",
         [](auto& s) {
             return through_interface([&] {
                 // As with the single visit, the second call comes when the page has already been
                 // deleted, so both answers are compared.
                 return std::vector<bool>{s.deleteHistoryUrl("https://a.example/"),
                                          s.deleteHistoryUrl("https://a.example/")};
             });
         },
         [](Store& s) {
             return direct(store::Result<std::vector<bool>>(std::vector<bool>{
                 *s.delete_history_url("https://a.example/"), *s.delete_history_url("https://a.example/")}));
         }},
        {"a range deleted", [](auto& s) { return through_interface([&] { return s.deleteHistoryRange(0, 3500); }); },
         [](Store& s) { return direct(s.delete_history_range(0, 3500)); }},
        {"history cleared",
         [](auto& s) {
             return through_interface([&] {
                 // The listing includes agents' visits, so a clear that left those behind on one
                 // side would show here.
                 s.clearHistory();
                 return s.recentVisits(std::nullopt, 10, true);
             });
         },
         [](Store& s) {
             (void)s.clear_history();
             return direct(s.recent_visits(std::nullopt, 10, true));
         }},
    };

    // The two sides run one after the other, never at once, and every row runs even after a text
    // differs, since that check is an EXPECT. One early difference can therefore cause further
    // failures; the first one reported is the one to look at.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::int64_t before = store::now_ms();
        Out from_ui = row.ui(*ui);
        Out from_core = row.core(core);
        const std::int64_t after = store::now_ms();
        EXPECT_EQ(from_ui.text, from_core.text);
        // An ASSERT, because the loop below uses one index for both lists and would read past the
        // shorter one if their lengths differed.
        ASSERT_EQ(from_ui.clock_times.size(), from_core.clock_times.size());
        for (std::size_t i = 0; i < from_ui.clock_times.size(); ++i) {
            // There is no lower bound from before: a row may list bookmarks or snapshots that an
            // earlier row created.
            EXPECT_LE(from_ui.clock_times[i], after);
            // The two clocks may differ by as long as this row took plus a second. For a row
            // running from 5000 to 5040 that allows 1040 ms; the extra second covers records made
            // in earlier rows, whose own delay is not measured here.
            EXPECT_LE(std::abs(from_ui.clock_times[i] - from_core.clock_times[i]), after - before + 1000);
        }
    }
    EXPECT_TRUE(fs::exists(dir.path() / "ui" / "deeper" / "profile.db"));
}

// Covers the default, both values set through the interface, and then words written straight into
// the table, which the interface itself offers no way to store.
TEST(StoreInterface, SyncSettingIsTrueOnlyForTheStoredWordTrue)
{
    TempDir dir;
    const fs::path db = dir.path() / "profile.db";
    {
        // The block ends the store's life before the file is changed from outside, so the checks
        // below start from a newly opened store.
        auto store = b::TavelinStore::create(db.string());
        std::vector<bool> seen{store->syncEnabled()};
        store->setSyncEnabled(true);
        seen.push_back(store->syncEnabled());
        store->setSyncEnabled(false);
        seen.push_back(store->syncEnabled());
        EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));
    }
    // Near misses: other capitals, a number, and the right word with a trailing space. They rule
    // out a comparison that ignores case, trims, or takes any non-empty text as true.
    for (const char* stored : {"TRUE", "1", "true "}) {
        SCOPED_TRACE(stored);
        // OR REPLACE lets each round overwrite the row that the round before it left under the
        // same key. The store is then opened anew, so the value has to come from the file.
        run_sql(db,
                std::string("INSERT OR REPLACE INTO settings(key, value) VALUES ('sync_enabled', '") + stored + "')");
        EXPECT_FALSE(b::TavelinStore::create(db.string())->syncEnabled());
    }
}

// The clock is read on both sides of the call, so the recorded time must lie between the two
// readings, ends included. An exact value could not be expected.
TEST(StoreInterface, AVisitWithoutATimeIsRecordedAtTheCallsTime)
{
    auto store = b::TavelinStore::inMemory();
    const std::int64_t before = store::now_ms();
    const std::int64_t id =
        store->recordVisit({"https://a.example/", "", b::FfiTransition::Link, std::nullopt, std::nullopt});
    const std::int64_t after = store::now_ms();
    auto visits = store->recentVisits(std::nullopt, 1, true);
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_EQ(visits[0].id, id);
    EXPECT_GE(visits[0].visitedAtMs, before);
    EXPECT_LE(visits[0].visitedAtMs, after);
    // A given time, even long past, is kept.
    store->recordVisit({"https://a.example/", "", b::FfiTransition::Link, std::nullopt, 5});
    // The list runs from newest to oldest, so with both visits asked for, the one at time 5 is the
    // last.
    EXPECT_EQ(store->recentVisits(std::nullopt, 2, true).back().visitedAtMs, 5);
}

TEST(StoreInterface, StoresInMemoryAreIndependentAndLeaveNoFile)
{
    TempDir dir;
    const fs::path was = fs::current_path();
    // The working folder becomes an empty one, so a file made under a relative name, such as one
    // literally called ":memory:", would be found by the check below.
    fs::current_path(dir.path());
    auto one = b::TavelinStore::inMemory();
    auto two = b::TavelinStore::inMemory();
    one->addBookmark(std::nullopt, "only here", "https://a.example/");
    one->setSearchEngine("http://127.0.0.1:9/?q=");
    EXPECT_EQ(one->bookmarkChildren(std::nullopt).size(), 1u);
    EXPECT_TRUE(two->bookmarkChildren(std::nullopt).empty());
    // Only the first store's engine was changed, so equal values would mean that the two share
    // their settings.
    EXPECT_NE(two->searchEngine(), one->searchEngine());
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // The working folder belongs to the whole process, so it is put back before the temporary
    // folder goes away. The checks above are all EXPECTs; a failing ASSERT would return before
    // reaching this line.
    fs::current_path(was);
}

// Runs the call and returns the error's message, or "no error" when nothing was thrown. In that
// case the two outputs are left as they were, so a reused error still holds the previous case's
// value; the check of the returned message is what reveals it.
std::string caught(const std::function<void()>& call, std::string* what = nullptr,
                   std::optional<b::StoreError>* error = nullptr)
{
    try {
        call();
    } catch (const b::StoreError& e) {
        if (what)
            *what = e.what();
        // Copied, because the caught exception ends with this handler while the caller looks at
        // its variant afterwards.
        if (error)
            *error = e;
        return e.message();
    }
    return "no error";
}

TEST(StoreInterface, ErrorsCarryTheStoresTextsInTheirVariants)
{
    TempDir dir;
    auto store = b::TavelinStore::create((dir.path() / "profile.db").string());

    std::string what;
    std::optional<b::StoreError> error;
    EXPECT_EQ(caught([&] { (void)store->bookmark(99); }, &what, &error), "not found: bookmark 99");
    ASSERT_TRUE(error);
    EXPECT_TRUE(std::holds_alternative<b::StoreError::NotFound>(error->value()));
    // what() names the variant as well as giving the message, so the two texts differ, and the
    // user interface has to show message() to get the plain one.
    EXPECT_NE(what, error->message());
    EXPECT_NE(what.find("NotFound"), std::string::npos) << what;
    EXPECT_NE(what.find("not found: bookmark 99"), std::string::npos) << what;

    EXPECT_EQ(caught(
                  [&] {
                      (void)store->saveSession({{{{{"https://a.example/", "", false, std::nullopt},
                                                   {"https://b.example/", "", false, std::nullopt}},
                                                  3u}}});
                  },
                  nullptr, &error),
              "invalid input: window 0 selects tab 3 of 2");
    EXPECT_TRUE(std::holds_alternative<b::StoreError::InvalidInput>(error->value()));
    // The refusal must come before anything is written: no snapshot may exist afterwards.
    EXPECT_FALSE(store->latestSession());

    const fs::path newer = dir.path() / "newer.db";
    // The file does not exist yet, so this makes a database that holds nothing but a version
    // number higher than the store accepts.
    run_sql(newer, "PRAGMA user_version = 7");
    EXPECT_EQ(caught([&] { (void)b::TavelinStore::create(newer.string()); }, nullptr, &error),
              "the database has schema version 7, newer than this tavelin supports");
    EXPECT_TRUE(std::holds_alternative<b::StoreError::UnsupportedVersion>(error->value()));
    // A database from a newer version must be left as it was. Had the failed open set its own
    // version, the newer program would misread the file.
    EXPECT_EQ(sql_text(newer, "PRAGMA user_version"), "7");

    // A database in memory cannot use write-ahead logging: SQLite answers with the mode "memory",
    // and create() takes that as a refusal. Stores in memory are made with inMemory() instead.
    EXPECT_EQ(caught([&] { (void)b::TavelinStore::create(":memory:"); }, nullptr, &error),
              "invalid input: SQLite refused WAL mode (got memory)");
    EXPECT_TRUE(std::holds_alternative<b::StoreError::InvalidInput>(error->value()));

    // A plain file stands where the database's folder should be, so the folder cannot be made. The
    // rest of the message depends on the system, so only its start is compared; rfind with
    // position 0 tests for a prefix.
    write_file(dir.path() / "a-file", "x");
    std::string message = caught(
        [&] { (void)b::TavelinStore::create((dir.path() / "a-file" / "profile.db").string()); }, nullptr, &error);
    EXPECT_EQ(message.rfind("filesystem: ", 0), 0u) << message;
    EXPECT_TRUE(std::holds_alternative<b::StoreError::Io>(error->value()));

    const fs::path profile = dir.path() / "chrome" / "Default";
    // The JSON breaks off inside its first list, so reading fails in the parser and not in the
    // file system, which gives the Parse variant.
    write_file(profile / "Bookmarks", "{\"roots\": [");
    message = caught(
        [&] {
            (void)store->importProfile({b::FfiBrowser::Chrome, "Default", profile.string(), false}, true, false);
        },
        nullptr, &error);
    const std::string prefix = "could not read " + (profile / "Bookmarks").string() + ": ";
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    // Something must follow the prefix, namely the parser's reason, whose wording is not fixed
    // here.
    EXPECT_GT(message.size(), prefix.size());
    EXPECT_TRUE(std::holds_alternative<b::StoreError::Parse>(error->value()));
    EXPECT_TRUE(store->bookmarkChildren(std::nullopt).empty());
}

TEST(StoreInterface, ARefusedSafariFileAsksForPermissionWithItsPath)
{
    TempDir dir;
    const fs::path safari = dir.path() / "home" / "Library" / "Safari";
    const fs::path file = safari / "Bookmarks.plist";
    write_file(file, "<plist version=\"1.0\"><dict/></plist>");
    // Opens every folder from Safari's up to and including the temporary one, so that the file's
    // own permissions are the only thing that can refuse the read. The loop stops at the temporary
    // folder's parent, which is not the test's to change.
    for (fs::path folder = safari; folder != dir.path().parent_path(); folder = folder.parent_path())
        fs::permissions(folder, fs::perms(0755));
    fs::permissions(file, fs::perms::none);
    in_child(true, [&] {
        std::optional<b::StoreError> error;
        std::string message = caught(
            [&] {
                (void)b::TavelinStore::inMemory()->importProfile({b::FfiBrowser::Safari, "", safari.string(), true},
                                                                 true, false);
            },
            nullptr, &error);
        // Null when nothing was thrown or when the error is another variant, so the check below
        // fails in both cases and never looks at a missing path.
        auto* refused = error ? std::get_if<b::StoreError::FullDiskAccessRequired>(&error->value()) : nullptr;
        bool right = refused && refused->path == file.string() &&
                     message == "tavelin needs permission to read " + file.string();
        // The lambda hands back nothing but a bool, so the message it got is printed here; without
        // it a failure would not say what came instead.
        if (!right)
            std::fprintf(stderr, "got \"%s\"\n", message.c_str());
        return right;
    });
}

TEST(StoreInterface, ImportSourcesAreFoundUnderHomeAndNoneWithoutIt)
{
    TempDir dir;
    const fs::path home = dir.path() / "home";
    // Three places are prepared: a Chrome profile under the home folder's .config, a Helium
    // profile under a separate configuration folder, and an empty Safari folder. The cases below
    // differ only in the environment, which decides which of them are found.
    write_file(home / ".config" / "google-chrome" / "Default" / "Bookmarks", "{}");
    write_file(dir.path() / "xdg" / "net.imput.helium" / "Profile 1" / "Bookmarks", "{}");
    fs::create_directories(home / "Library" / "Safari");
    // The variables are changed inside in_child, which keeps them out of the environment the other
    // tests run with.
    in_child(false, [] {
        ::unsetenv("HOME");
        return b::detectImportSources().empty();
    });
    in_child(false, [&] {
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        // Without XDG_CONFIG_HOME the search falls back to .config under the home folder. The
        // lists are compared as vectors, so the order counts too: Chrome before Safari.
        const std::vector<b::FfiImportSource> expected = {
            {b::FfiBrowser::Chrome, "Default", (home / ".config" / "google-chrome" / "Default").string(), false},
            {b::FfiBrowser::Safari, "", (home / "Library" / "Safari").string(), false},
        };
        return b::detectImportSources() == expected;
    });
    in_child(false, [&] {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir.path() / "xdg").c_str(), 1);
        // Once XDG_CONFIG_HOME is set it replaces .config and is not searched in addition: the
        // Chrome profile is no longer listed. Safari is still found, as its folder depends on HOME
        // alone.
        const std::vector<b::FfiImportSource> expected = {
            {b::FfiBrowser::Helium, "Profile 1", (dir.path() / "xdg" / "net.imput.helium" / "Profile 1").string(),
             false},
            {b::FfiBrowser::Safari, "", (home / "Library" / "Safari").string(), false},
        };
        return b::detectImportSources() == expected;
    });
}

}  // namespace
}  // namespace tavelin::test
