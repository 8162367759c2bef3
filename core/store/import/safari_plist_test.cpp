/*
 * Builds property lists from small value trees, writes them in both encodings and compares what
 * bookmarks_from_plist returns with expected nodes or exact messages. leaf, list and root make the
 * input, link and folder the expected output, so a case reads as a pair. Loops run the tables and
 * SCOPED_TRACE names the failing rule. Separate tests cover the deepest nesting still accepted and
 * NUL bytes inside text.
 */
#include "core/store/import/safari_plist.h"

#include <gtest/gtest.h>

#include "core/store/import/plist_test_support.h"

namespace tavelin::store::import::safari {
namespace {

using test::Encoding;
using test::Value;

// Given to the reader and put into each expected link, so comparing nodes also checks the time
// added.
constexpr std::int64_t now = 1700000000000;

Node folder(std::string title, std::vector<Node> children = {})
{
    return Node{Node::Folder{std::move(title), std::move(children)}};
}
Node link(std::string title, std::string url)
{
    return Node{Node::Link{std::move(title), std::move(url), now}};
}

// A link's title sits one level down, in "URIDictionary", while a list has its "Title" directly.
Value leaf(const std::string& title, const std::string& url)
{
    return Value::dict({{"WebBookmarkType", Value::string("WebBookmarkTypeLeaf")},
                        {"URLString", Value::string(url)},
                        {"URIDictionary", Value::dict({{"title", Value::string(title)}})}});
}
Value list(const std::string& title, std::initializer_list<Value> children)
{
    return Value::dict({{"WebBookmarkType", Value::string("WebBookmarkTypeList")},
                        {"Title", Value::string(title)},
                        {"Children", Value::array(children)}});
}
// Carries no "WebBookmarkType", as the reader asks only that the root be a dictionary.
Value root(std::initializer_list<Value> children)
{
    return Value::dict({{"Children", Value::array(children)}});
}

// One input tree and the nodes it must give in either encoding; `rule` is the label shown on
// failure.
struct Case {
    const char* rule;
    Value file;
    std::vector<Node> expected;
};

std::vector<Case> cases()
{
    std::vector<Case> all;
    // Three lists go in and one folder comes out.
    all.push_back({"reading list skipped, an empty top list left out, the bar renamed",
                   root({list("com.apple.ReadingList", {leaf("later", "https://later.example/")}),
                         list("BookmarksBar", {leaf("one", "https://one.example/")}), list("Empty", {})}),
                   {folder("Favorites", {link("one", "https://one.example/")})}});
    // The special titles stand one level down here, where node converts them and neither renames
    // nor skips.
    all.push_back({"the menu renamed, inner lists kept even when empty, titles of inner lists unchanged",
                   root({list("BookmarksMenu", {list("BookmarksBar", {}), list("com.apple.ReadingList", {}),
                                                leaf("two", "http://two.example/")})}),
                   {folder("Bookmarks Menu", {folder("BookmarksBar"), folder("com.apple.ReadingList"),
                                              link("two", "http://two.example/")})}});
    all.push_back({"top-level leaves kept; foreign types, non-dictionaries and internal urls dropped",
                   root({leaf("top", "FILE:///top"), Value::string("not a dictionary"),
                         Value::dict({{"WebBookmarkType", Value::string("WebBookmarkTypeProxy")}}),
                         Value::dict({{"Title", Value::string("no type")}}), leaf("internal", "about:blank"),
                         Value::dict({{"WebBookmarkType", Value::string("WebBookmarkTypeLeaf")},
                                      {"URLString", Value::string("https://untitled.example/")}}),
                         Value::dict({{"WebBookmarkType", Value::string("WebBookmarkTypeLeaf")},
                                      {"URLString", Value::integer(5)}}),
                         list("Only internal", {leaf("x", "javascript:void(0)")})}),
                   {link("top", "FILE:///top"), link("", "https://untitled.example/")}});
    // The same bare list twice: at the top it is dropped for being empty, inside "Outer" it stays
    // as a folder with an empty title.
    all.push_back({"a list without title or children",
                   root({Value::dict({{"WebBookmarkType", Value::string("WebBookmarkTypeList")}}),
                         list("Outer", {Value::dict({{"WebBookmarkType", Value::string("WebBookmarkTypeList")}})})}),
                   {folder("Outer", {folder("")})}});
    // A root without children is an empty bookmark file, not a failure.
    all.push_back({"no children at all", Value::dict({{"Title", Value::string("")}}), {}});
    all.push_back({"children not an array", Value::dict({{"Children", Value::dict()}}), {}});
    return all;
}

TEST(SafariBookmarks, ConvertsBothEncodingsAlike)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.rule);
        for (Encoding encoding : {Encoding::compact, Encoding::xml}) {
            SCOPED_TRACE(encoding == Encoding::compact ? "compact" : "xml");
            auto read = bookmarks_from_plist(c.file.write(encoding), now);
            // Has to stop the test on failure, since the next line reads the value.
            ASSERT_TRUE(read.has_value()) << read.error().message;
            EXPECT_EQ(*read, c.expected);
        }
    }
}

// Makes `levels` arrays one inside the other, the innermost empty. The loop starts at 1 because
// that one exists already: nested(3) wraps it twice.
Value nested(std::size_t levels)
{
    Value inner = Value::array();
    for (std::size_t i = 1; i < levels; ++i)
        inner = Value::array({inner});
    return inner;
}

TEST(SafariBookmarks, RefusesWhatIsNoBookmarkFile)
{
    struct Refusal {
        const char* rule;
        // Held as std::string because compact bytes can contain NULs, which would end a C string.
        std::string bytes;
        std::string message;
    };
    // Input without the "bplist00" start is taken for XML, hence the message for "garbage" and for
    // no bytes at all. The compact file cut to 20 bytes keeps that start and so fails as binary.
    // In the deep cases the root dictionary is a level too: 1 + 512 arrays makes 513, one over the
    // bound.
    const Refusal refusals[] = {
        {"an array root, compact", Value::array({leaf("a", "https://a/")}).write(Encoding::compact),
         "the root is not a dictionary"},
        {"a string root, XML", Value::string("x").write(Encoding::xml), "the root is not a dictionary"},
        {"garbage", "garbage", "not a valid XML property list"},
        {"empty", "", "not a valid XML property list"},
        {"a cut compact file", Value::dict().write(Encoding::compact).substr(0, 20),
         "not a valid binary property list"},
        {"a cut XML file", Value::dict({{"Children", Value::array()}}).write(Encoding::xml).substr(0, 60),
         "not a valid XML property list"},
        {"nested too deep, compact", Value::dict({{"Children", nested(512)}}).write(Encoding::compact),
         "property list nested deeper than 512 levels"},
        {"nested too deep, XML", Value::dict({{"Children", nested(512)}}).write(Encoding::xml),
         "property list nested deeper than 512 levels"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.rule);
        auto read = bookmarks_from_plist(r.bytes, now);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message, r.message);
    }
}

// The root dictionary and 511 arrays make exactly 512 levels, the deepest nesting accepted;
// together with the 513 refused above, this pins the bound from both sides.
TEST(SafariBookmarks, ReadsNestingUpToTheBound)
{
    for (Encoding encoding : {Encoding::compact, Encoding::xml}) {
        auto read = bookmarks_from_plist(Value::dict({{"Children", nested(511)}}).write(encoding), now);
        ASSERT_TRUE(read.has_value()) << read.error().message;
        // Nothing converts, since the "Children" array holds another array and not a dictionary.
        EXPECT_TRUE(read->empty());
    }
}

// libplist's own string reader asserts on a NUL byte inside a string, which
// XML can carry raw: such text is read with its length (libplist keeps
// only what comes before the NUL) and never matches a type.
TEST(SafariBookmarks, ReadsTextHoldingNulBytes)
{
    using namespace std::string_literals;
    // The s suffix makes a std::string of the literal's full length; without it the text would end
    // at the first \0. The first entry has the NUL in its title, the second in its type.
    const std::string file = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Children</key><array><dict>"
                             "<key>WebBookmarkType</key><string>WebBookmarkTypeLeaf</string>"
                             "<key>URLString</key><string>https://a.example/</string>"
                             "<key>URIDictionary</key><dict><key>title</key><string>a\0b</string></dict></dict>"
                             "<dict><key>WebBookmarkType</key><string>WebBookmarkType\0List</string></dict>"
                             "</array></dict></plist>"s;
    auto read = bookmarks_from_plist(file, now);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // Only the first entry is left: the second one's type equals neither known type, whether cut
    // at the NUL or whole.
    ASSERT_EQ(read->size(), 1u);
    const auto* only = std::get_if<Node::Link>(&read->front().value);
    // Guards the dereferences below, as get_if gives null when the node is a folder.
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(only->url, "https://a.example/");
    // Only the start is compared, so the test holds whether or not the text after the NUL
    // survives.
    EXPECT_TRUE(only->title.starts_with("a"));
}

}  // namespace
}  // namespace tavelin::store::import::safari
