/*
 * Checks both halves of the frame code: reading frames and contexts out of DevTools JSON, and the
 * URL rules applied to them. The JSON tests pass literal event text and look at the value or the
 * start of the error message. The URL tests parse their input through a helper and ask a rule for
 * a yes or no. File rules depend on real links and folders, so those tests run in a fixture that
 * builds a small temporary tree and removes it afterwards.
 */
#include "core/ts/pages/ts_pages.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace tavelin::ts_pages {
namespace {

// A text that does not parse fails the test but still returns an empty Url, so the caller goes on
// without dereferencing a missing value.
base::Url url(std::string_view text)
{
    auto parsed = base::parse_url(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : base::Url{};
}

TEST(TsFrames, NavigatedFrameAppendsItsFragment)
{
    // The unknown field x must not disturb the reading. The second frame has neither parentId nor
    // urlFragment, which leaves the parent empty and the URL unchanged.
    auto frame = ts_frame_navigated(
        R"({"frame":{"id":"F","parentId":"P","url":"https://host/a","urlFragment":"#x","securityOrigin":"https://host","x":1}})");
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (ffi::FfiTsFrame{"F", "P", "https://host/a#x", "https://host"}));
    auto plain = ts_frame_navigated(R"({"frame":{"id":"M","url":"https://host/a","securityOrigin":"https://host"}})");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (ffi::FfiTsFrame{"M", std::nullopt, "https://host/a", "https://host"}));
}

TEST(TsFrames, UnreadableFramesAreRefused)
{
    // One case for each way to fail: a missing field, a missing frame, a required field of the
    // wrong type, and a parentId that is null instead of absent.
    for (const char* text : {R"({"frame":{"id":"M","url":"https://host/a"}})", R"({})",
                             R"({"frame":{"id":1,"url":"u","securityOrigin":"o"}})",
                             R"({"frame":{"id":"M","url":"u","securityOrigin":"o","parentId":null}})"}) {
        auto frame = ts_frame_navigated(text);
        ASSERT_FALSE(frame) << text;
        EXPECT_TRUE(message_of(frame.error()).starts_with("bad Page.frameNavigated: ")) << message_of(frame.error());
    }
    EXPECT_NE(message_of(ts_frame_navigated(R"({"frame":{"id":"M","url":"u"}})").error()).find("securityOrigin"),
              std::string::npos);
}

TEST(TsFrames, TreeIsWalkedDepthFirstChildrenFromTheLast)
{
    // Passing nullptr for children makes a null Json, and the node then has no childFrames at all,
    // unlike an empty array.
    auto node = [](const char* id, Json children) {
        Json n{{"frame", {{"id", id}, {"url", std::string("https://h/") + id}, {"securityOrigin", "https://h"}}}};
        if (!children.is_null())
            n["childFrames"] = std::move(children);
        return n;
    };
    Json tree{
        {"frameTree", node("M", Json::array({node("A", Json::array({node("A1", nullptr)})), node("B", nullptr)}))}};
    auto frames = ts_frame_tree(tree.dump());
    ASSERT_TRUE(frames);
    std::vector<std::string> ids;
    for (const auto& f : *frames)
        ids.push_back(f.id);
    // B comes before A because the walk takes the last child pushed first; A1 follows its parent
    // A.
    EXPECT_EQ(ids, (std::vector<std::string>{"M", "B", "A", "A1"}));
    EXPECT_FALSE((*frames)[0].parent_id);

    // In the last case the root is good and its single child is empty, so the refusal shows that a
    // fault deeper down discards the frames already read.
    for (const char* bad :
         {R"({})", R"({"frameTree":{"childFrames":[]}})",
          R"({"frameTree":{"frame":{"id":"M","url":"u","securityOrigin":"o"},"childFrames":[{}]}})"}) {
        auto refused = ts_frame_tree(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_TRUE(message_of(refused.error()).starts_with("bad Page.getFrameTree result: ")) << bad;
    }
}

TEST(TsFrames, DetachedNamesItsFrame)
{
    EXPECT_EQ(ts_frame_detached(R"({"frameId":"F","reason":"remove"})").value(), "F");
    EXPECT_EQ(ts_frame_detached(R"({"frameId":3})").error(), invalid("Page.frameDetached without a frameId"));
}

TEST(TsFrames, ContextsOfTheMainWorldTellWhetherTheOriginIsOpaque)
{
    struct Case {
        std::string context;
        std::optional<ffi::FfiTsDocumentContext> expected;
    };
    // The origin text is spliced in with its own trailing comma, so passing nothing leaves the
    // field out and the JSON stays valid.
    auto main_world = [](std::string origin) {
        return R"({"context":{"id":1,)" + origin + R"("auxData":{"isDefault":true,"frameId":"F"}}})";
    };
    // The first five contexts belong to the main world and differ in origin alone; a missing one
    // counts as opaque. The last three give nothing: not default, isDefault as text instead of a
    // boolean, and no frameId.
    for (const auto& c : std::vector<Case>{
             {main_world(R"("origin":"://",)"), ffi::FfiTsDocumentContext{"F", true}},
             {main_world(R"("origin":"null",)"), ffi::FfiTsDocumentContext{"F", true}},
             {main_world(R"("origin":"https://h",)"), ffi::FfiTsDocumentContext{"F", false}},
             {main_world(""), ffi::FfiTsDocumentContext{"F", true}},
             {main_world(R"("origin":"file://",)"), ffi::FfiTsDocumentContext{"F", true}},
             {R"({"context":{"origin":"https://h","auxData":{"isDefault":false,"frameId":"F"}}})", std::nullopt},
             {R"({"context":{"origin":"https://h","auxData":{"isDefault":"true","frameId":"F"}}})", std::nullopt},
             {R"({"context":{"origin":"https://h","auxData":{"isDefault":true}}})", std::nullopt}}) {
        auto got = ts_context_created(c.context);
        ASSERT_TRUE(got) << c.context;
        EXPECT_EQ(*got, c.expected) << c.context;
    }
}

TEST(TsFrames, SameDocumentIgnoresOnlyTheFragment)
{
    EXPECT_TRUE(ts_same_document("https://host/a.ts#one", "https://host/a.ts#two"));
    EXPECT_TRUE(ts_same_document("https://host/a.ts#", "https://host/a.ts"));
    // Parsing lowercases the scheme and host and drops 443, the default port of https, so the two
    // spellings serialise alike.
    EXPECT_TRUE(ts_same_document("HTTPS://HOST:443/a.ts", "https://host/a.ts"));
    EXPECT_FALSE(ts_same_document("https://host/a.ts?x=1", "https://host/a.ts"));
    EXPECT_FALSE(ts_same_document("not a url", "https://host/a.ts"));
    EXPECT_FALSE(ts_same_document("https://host/a.ts", "not a url"));
}

TEST(TsFrames, SameOriginOfHttpFrames)
{
    ffi::FfiTsFrame frame{"F", std::nullopt, "https://h:8443/p.html", "https://h:8443"};
    EXPECT_TRUE(same_origin(frame, url("https://h:8443/a.ts")));
    EXPECT_FALSE(same_origin(frame, url("https://h/a.ts")));
    // The URLs share an origin, yet the frame reports null, and the reported origin wins.
    EXPECT_FALSE(same_origin(ffi::FfiTsFrame{"F", std::nullopt, "https://h/p", "null"}, url("https://h/a.ts")));
    EXPECT_FALSE(same_origin(ffi::FfiTsFrame{"F", std::nullopt, "https://h/p", "https://h"}, url("file:///tmp/a.ts")));
    EXPECT_FALSE(same_origin(ffi::FfiTsFrame{"F", std::nullopt, "not a url", "https://h"}, url("https://h/a.ts")));
}

// Each test gets a fresh tree: site holds the document and its scripts, site2 has a name that
// merely starts with site, outside lies beside them, and alias is a link to site.
class TsFileFrames : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X characters, so the pattern must be a
        // writable array and not a string literal.
        char pattern[] = "/tmp/tavelin-ts-frames-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        root_ = pattern;
        std::filesystem::create_directories(root_ / "site/lib");
        std::filesystem::create_directories(root_ / "site2");
        std::filesystem::create_directories(root_ / "outside");
        for (auto p : {"site/index.html", "site/a.ts", "site/lib/b.ts", "site2/d.ts", "outside/c.ts"})
            std::ofstream(root_ / p) << "x";
        // The two file links cross in opposite directions: site/link.ts leads out of the folder
        // and outside/in.ts leads into it. A check on the written path would get both wrong.
        std::filesystem::create_symlink(root_ / "outside/c.ts", root_ / "site/link.ts");
        std::filesystem::create_symlink(root_ / "site/a.ts", root_ / "outside/in.ts");
        std::filesystem::create_directory_symlink(root_ / "site", root_ / "alias");
    }
    // remove_all deletes a link itself and not what it points to, so the links in the tree do no
    // harm here.
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::string file(std::string_view relative) const { return "file://" + (root_ / relative).string(); }

    std::filesystem::path root_;
};

TEST_F(TsFileFrames, FilesLieWithinTheDocumentsFolderAfterLinks)
{
    ffi::FfiTsFrame frame{"F", std::nullopt, file("site/index.html"), "file://"};
    struct Case {
        std::string resource;
        bool expected;
    };
    // The verdict follows the resolved location: outside/in.ts passes because it ends at
    // site/a.ts. A missing file fails because it cannot be resolved, and encoded separators fail
    // in either case even though site/lib/b.ts exists.
    for (const auto& c : std::vector<Case>{{file("site/a.ts"), true},
                                           {file("site/lib/b.ts"), true},
                                           {file("site/lib/../a.ts"), true},
                                           {file("site/link.ts"), false},
                                           {file("site/missing.ts"), false},
                                           {file("site2/d.ts"), false},
                                           {file("outside/c.ts"), false},
                                           {file("outside/in.ts"), true},
                                           {file("site/lib%2Fb.ts"), false},
                                           {file("site/lib%5cb.ts"), false},
                                           {file("site/lib%2fb.ts"), false}})
        EXPECT_EQ(same_origin(frame, url(c.resource)), c.expected) << c.resource;
    // A document reached through a linked folder resolves to the same folder.
    EXPECT_TRUE(file_within(url(file("alias/index.html")), url(file("site/a.ts"))));
    EXPECT_FALSE(same_origin(ffi::FfiTsFrame{"F", std::nullopt, "https://h/", "https://h"}, url(file("site/a.ts"))));
}

TEST(TsFrames, ReferrerMustNameTheScriptsOrigin)
{
    auto target = url("https://h/a.ts");
    EXPECT_FALSE(referrer_matches({}, target));
    EXPECT_TRUE(referrer_matches({header("REFERER", "https://h/any/page.html?q")}, target));
    // The second header would match, but the first one decides.
    EXPECT_FALSE(referrer_matches({header("Referer", "https://other/"), header("Referer", "https://h/")}, target));
    EXPECT_FALSE(referrer_matches({header("Referer", "not a url")}, target));
    EXPECT_FALSE(referrer_matches({header("Referer", "http://h/")}, target));
    // Both sides are the same data: URL, and still do not match, because an opaque origin equals
    // no other.
    EXPECT_FALSE(referrer_matches({header("Referer", "data:text/plain,x")}, url("data:text/plain,x")));
}

TEST(TsFrames, PrivateHosts)
{
    for (const char* host :
         {"10.1.2.3", "127.0.0.1", "172.31.0.1", "192.168.0.1", "169.254.1.1", "100.64.0.1", "100.127.255.255",
          "0.0.0.0", "[::1]", "[::]", "[fd00::1]", "[fc00::1]", "[fe80::1]", "[febf::1]", "[::ffff:192.168.0.1]"})
        EXPECT_TRUE(is_private_host(url(std::string("http://") + host + "/"))) << host;
    for (const char* host : {"172.32.0.1", "100.128.0.1", "192.169.0.1", "11.0.0.1", "[2001:db8::1]", "[fec0::1]",
                             "localhost", "example.com", "[::ffff:8.8.8.8]"})
        EXPECT_FALSE(is_private_host(url(std::string("http://") + host + "/"))) << host;
    EXPECT_FALSE(is_private_host(url("file:///tmp/a.ts")));
}

TEST(TsFrames, DisplayUrlDropsTheUserAndPassword)
{
    EXPECT_EQ(display_url(url("https://user:pw@h/a.ts?q#f")), "https://h/a.ts?q#f");
    EXPECT_EQ(display_url(url("https://user@h/a.ts")), "https://h/a.ts");
}

TEST(TsFrames, SameOriginUrls)
{
    // Port 443 is the default for https and vanishes from the origin, while 444 stays and makes it
    // a different one.
    EXPECT_TRUE(same_origin_urls("https://h:443/x", url("https://h/a.ts")));
    EXPECT_FALSE(same_origin_urls("https://h:444/x", url("https://h/a.ts")));
    EXPECT_FALSE(same_origin_urls("file:///x", url("file:///a.ts")));
    EXPECT_FALSE(same_origin_urls("nope", url("https://h/a.ts")));
}

}  // namespace
}  // namespace tavelin::ts_pages
