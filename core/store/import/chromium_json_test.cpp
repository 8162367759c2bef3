/*
 * Feeds JSON texts to bookmarks_from_json and profile_names and compares the whole result with one
 * built by hand, so an extra folder, link or name fails a case just as a lost one does. Bookmark
 * cases write their roots as JSON, have bookmarks() wrap them into a complete text, and spell the
 * expected tree with folder() and link(). Refusals have a table of their own that checks the start
 * of the message.
 */
#include "core/store/import/chromium_json.h"

#include <gtest/gtest.h>

namespace tavelin::store::import::chromium {
namespace {

// Lies well apart from 1683129600000, the time the convertible dates below give, so a link that
// fell back to the read time cannot pass for a converted one.
constexpr std::int64_t now = 1700000000000;

// With no children given this is the expected form of an empty inner folder.
Node folder(std::string title, std::vector<Node> children = {})
{
    return Node{Node::Folder{std::move(title), std::move(children)}};
}
// A link expected without a time stands for one whose date_added is absent or unusable, since the
// reader then gives it the `now` passed in.
Node link(std::string title, std::string url, std::int64_t added = now)
{
    return Node{Node::Link{std::move(title), std::move(url), added}};
}

// A "Bookmarks" text with the given roots object.
std::string bookmarks(std::string_view roots)
{
    // The roots go in unparsed, so a case can give arrays, null or other wrong shapes; the other
    // two members show that the reader passes over keys beside "roots".
    return std::string(R"({"checksum":"x","version":1,"roots":)") + std::string(roots) + "}";
}

TEST(ChromiumBookmarks, ConvertsRootsAndNodes)
{
    struct Case {
        const char* rule;
        std::string text;
        // Empty for a text that reads well but yields no folders, which is a success and not the
        // "no bookmark roots" failure.
        std::vector<Node> expected;
    };
    // The good date is in microseconds since 1601: 13327603200000000 divided by 1000, less
    // 11644473600000, gives 1683129600000 in Unix milliseconds. One leading plus sign is accepted,
    // but a space or a second sign is not, and neither is a JSON number with the same digits. The
    // row of nines is past the largest signed 64-bit integer, 9223372036854775807, and falls back
    // to `now`.
    const Case cases[] = {
        {"three roots in their order with fixed titles",
         bookmarks(R"({"synced":{"name":"Mobile","children":[{"type":"url","name":"m","url":"https://m.example/"}]},
                       "other":{"name":"Andere","children":[{"type":"url","name":"o","url":"https://o.example/"}]},
                       "bookmark_bar":{"name":"Leiste","children":[{"type":"url","name":"b","url":"https://b.example/"}]}})"),
         {folder("Bookmarks Bar", {link("b", "https://b.example/")}),
          folder("Other Bookmarks", {link("o", "https://o.example/")}),
          folder("Mobile Bookmarks", {link("m", "https://m.example/")})}},
        {"an empty bar with a filled other gives Other Bookmarks alone",
         bookmarks(R"({"bookmark_bar":{"children":[]},
                       "other":{"children":[{"type":"url","name":"o","url":"http://o.example/"}]}})"),
         {folder("Other Bookmarks", {link("o", "http://o.example/")})}},
        {"inner empty folders stay, a root holding none of its own does not",
         bookmarks(R"({"bookmark_bar":{"children":[{"type":"folder","name":"Empty","children":[]},
                                                   {"type":"folder","name":"No children"}]},
                       "other":{"children":[{"type":"url","url":"chrome://settings"}]}})"),
         {folder("Bookmarks Bar", {folder("Empty"), folder("No children")})}},
        {"nested folders keep their order",
         bookmarks(R"({"bookmark_bar":{"children":[
                         {"type":"folder","name":"A","children":[
                           {"type":"folder","name":"B","children":[{"type":"url","name":"x","url":"https://x/"}]},
                           {"type":"url","name":"y","url":"file:///y"}]}]}})"),
         {folder("Bookmarks Bar", {folder("A", {folder("B", {link("x", "https://x/")}), link("y", "file:///y")})})}},
        {"date_added converts, unknown or malformed ones are the read time",
         bookmarks(R"({"bookmark_bar":{"children":[
                         {"type":"url","name":"a","url":"https://a/","date_added":"13327603200000000"},
                         {"type":"url","name":"b","url":"https://b/","date_added":"+13327603200000000"},
                         {"type":"url","name":"zero","url":"https://c/","date_added":"0"},
                         {"type":"url","name":"negative","url":"https://d/","date_added":"-5"},
                         {"type":"url","name":"letters","url":"https://e/","date_added":"x"},
                         {"type":"url","name":"number","url":"https://f/","date_added":13327603200000000},
                         {"type":"url","name":"too big","url":"https://g/","date_added":"99999999999999999999"},
                         {"type":"url","name":"space","url":"https://h/","date_added":" 13327603200000000"},
                         {"type":"url","name":"two signs","url":"https://i/","date_added":"+-13327603200000000"}]}})"),
         {folder("Bookmarks Bar",
                 {link("a", "https://a/", 1683129600000), link("b", "https://b/", 1683129600000),
                  link("zero", "https://c/"), link("negative", "https://d/"), link("letters", "https://e/"),
                  link("number", "https://f/"), link("too big", "https://g/"), link("space", "https://h/"),
                  link("two signs", "https://i/")})}},
        {"malformed nodes are dropped, the rest read",
         bookmarks(R"({"bookmark_bar":{"children":[
                         7, "text", null, {"name":"no type","url":"https://a/"},
                         {"type":"separator","name":"s"},
                         {"type":"url","name":"no url"},
                         {"type":"url","name":"url not text","url":5},
                         {"type":"url","name":"internal","url":"about:blank"},
                         {"type":"url","name":5,"url":"https://untitled/"},
                         {"type":"folder","name":"children not a list","children":{"a":1}},
                         {"type":"url","name":"kept","url":"HTTPS://KEPT/"}]}})"),
         {folder("Bookmarks Bar",
                 {link("", "https://untitled/"), folder("children not a list"), link("kept", "HTTPS://KEPT/")})}},
        {"roots that are not objects or hold no list give nothing",
         bookmarks(R"({"bookmark_bar":[1],"other":{"children":"x"},"synced":null})"),
         {}},
        {"an empty roots object", bookmarks("{}"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        auto read = bookmarks_from_json(c.text, now);
        // Ends the test on a failure, as the comparison below may only read the value of a result
        // that has one; the message is evaluated only then.
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(*read, c.expected);
    }
}

TEST(ChromiumBookmarks, RefusesTextWithoutRoots)
{
    struct Case {
        const char* rule;
        std::string_view text;
        std::string_view message_start;
    };
    // The cut-off text has nine characters, so the parse error is placed at column 10, just past
    // its end. The repeated key is refused although either empty object alone would read as a
    // success with no folders; valid JSON of the wrong shape gets the other message.
    const Case cases[] = {
        {"not JSON", "{\"roots\":", "parse error at line 1, column 10"},
        {"a repeated key", R"({"roots":{},"roots":{}})", "duplicate key \"roots\""},
        {"no roots member", R"({"version":1})", "no bookmark roots"},
        {"roots not an object", R"({"roots":[]})", "no bookmark roots"},
        {"the top is an array", R"([{"roots":{}}])", "no bookmark roots"},
        {"the top is a string", R"("roots")", "no bookmark roots"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        auto read = bookmarks_from_json(c.text, now);
        ASSERT_FALSE(read.has_value());
        EXPECT_TRUE(read.error().message.starts_with(c.message_start)) << read.error().message;
    }
}

TEST(ChromiumLocalState, ProfileNames)
{
    struct Case {
        const char* rule;
        std::string_view text;
        std::map<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"names trimmed, blank and missing ones left out",
         R"({"profile":{"info_cache":{"Default":{"name":" Personal "},"Profile 1":{"name":" \t "},
             "Profile 2":{"name":"Work"},"Profile 3":{},"Profile 4":{"name":7},"Profile 5":"x"}}})",
         {{"Default", "Personal"}, {"Profile 2", "Work"}}},
        {"no-break spaces are white space too",
         R"({"profile":{"info_cache":{"Default":{"name":"\u00a0Ä\u3000"}}}})",
         {{"Default", "Ä"}}},
        {"not JSON", R"({"profile":)", {}},
        {"no profile member", R"({"browser":{}})", {}},
        {"info_cache not an object", R"({"profile":{"info_cache":[]}})", {}},
        {"the top not an object", R"([1])", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(profile_names(c.text), c.expected);
    }
}

}  // namespace
}  // namespace tavelin::store::import::chromium
