/*
 * Runs the blocker over the real ad-block service, fed by a small filter list in a temporary
 * directory, and checks both of its paths. Stylesheets are followed from a commit reported to the
 * tab's view delegate, through the recording wrapper, to the scripts the scripted page view
 * collects. Request blocking is checked by calling the handler directly. Look-ups happen on the
 * worker thread, so tests wait for a recorded count before they look at the results.
 */
#include "ui/app/tabs/content_blocker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"
#include "ui/app/tabs/model_test_support.h"

namespace tavelin::tabs::test {
namespace {

// The real service with every call recorded.
class RecordingService final : public bindings::AdblockServiceProtocol {
public:
    explicit RecordingService(std::shared_ptr<bindings::AdblockServiceProtocol> inner) : inner_(std::move(inner)) {}

    bindings::FfiBlockDecision checkRequest(const std::string& url, const std::string& sourceUrl,
                                            bindings::FfiResourceType type) override
    {
        {
            // The lock covers only the record; the inner service is called after its release, so
            // calls on different threads do not wait for each other's answers.
            std::lock_guard lock(mutex_);
            checks.push_back({url, sourceUrl, type});
        }
        return inner_->checkRequest(url, sourceUrl, type);
    }
    std::string cosmeticCss(const std::string& url) override
    {
        {
            std::lock_guard lock(mutex_);
            cosmetics.push_back(url);
        }
        return answer ? *answer : inner_->cosmeticCss(url);
    }
    bool isReady() override { return inner_->isReady(); }

    struct Check {
        std::string url;
        std::string source;
        bindings::FfiResourceType type;
    };
    std::vector<Check> checks;
    // One entry per look-up, in commit order; addresses that documentCommitted turns away never
    // appear.
    std::vector<std::string> cosmetics;
    // Replaces the service's stylesheet when set.
    std::optional<std::string> answer;

private:
    std::mutex mutex_;
    std::shared_ptr<bindings::AdblockServiceProtocol> inner_;
};

class ContentBlockerTest : public ModelTest {
protected:
    ContentBlockerTest()
    {
        std::filesystem::create_directories(cache_.path() / "adblock");
        // One blocking rule for ads.test and two hiding rules for shop.test, the second with
        // quotes and a slash to exercise the script's escaping.
        std::ofstream(cache_.path() / "adblock" / "easylist.txt")
            << "||ads.test^\nshop.test##div[data-ad]\nshop.test##a[href=\"/promo\"]\n";
        // Opening the stream is enough to create the file, empty; the variable set next holds its
        // path.
        std::ofstream(cache_.path() / "sources");
        ::setenv("TAVELIN_FILTER_SOURCES", (cache_.path() / "sources").c_str(), 1);
        service_ =
            std::make_shared<RecordingService>(bindings::AdblockService::create((cache_.path() / "adblock").string()));
        blocker_ = std::make_shared<ContentBlocker>(service_, base::Log());
        // The expected answers depend on the list, so the fixture waits until the service reports
        // that it is ready.
        EXPECT_TRUE(runUntil([&] { return service_->isReady(); }));
        manager().contentBlocker = blocker_;
    }

    void commit(Tab& tab, const QString& frame, const QString& url)
    {
        // Enters through the view's delegate rather than documentCommitted, so the tab's
        // forwarding to the blocker is covered too.
        view(tab).delegate()->pageDidCommitDocument(frame, url);
    }

    // Waits for `n` look-ups and for what they post to the main thread.
    void lookups(std::size_t n)
    {
        // The count rises at the start of a look-up, before its script is built and queued. The
        // idle time after it lets the worker finish and the queued call run.
        ASSERT_TRUE(runUntil([&] { return service_->cosmetics.size() >= n; }));
        idle(std::chrono::milliseconds(50));
    }

    tavelin::test::TempDir cache_;
    std::shared_ptr<RecordingService> service_;
    std::shared_ptr<ContentBlocker> blocker_;
};

TEST_F(ContentBlockerTest, StylesEachCommittedWebDocumentInItsFrame)
{
    Tab& tab = openPage("https://shop.test/");
    commit(tab, "main", "https://shop.test/");
    commit(tab, "sub-7", "https://shop.test/frame");
    lookups(2);
    auto& scripts = view(tab).scripts;
    ASSERT_EQ(scripts.size(), 2u);
    // The order is fixed: one worker takes the commits in turn, and its queued calls run in the
    // order they were posted.
    EXPECT_EQ(scripts[0].second, "main");
    EXPECT_EQ(scripts[1].second, "sub-7");
    // Both hiding rules arrive joined in one selector list. The JSON encoding puts a backslash
    // before each quote and the blocker puts one before the slash, so href="/promo" stands in the
    // script as href=\"\/promo\".
    EXPECT_TRUE(
        scripts[0].first.contains("\"a[href=\\\"\\/promo\\\"], div[data-ad] { display: none !important; }\");"));
}

TEST_F(ContentBlockerTest, OnlyHttpAndHttpsDocumentsAsked)
{
    Tab& tab = openPage("https://shop.test/");
    // The last address does use https, but the prefix test is case-sensitive and turns it away.
    for (const char* url : {"data:text/html,x", "file:///tmp/a.html", "about:blank", "HTTPS://shop.test/"})
        commit(tab, "main", url);
    // Sent last on purpose: look-ups run in order, so once this one is recorded, any earlier
    // address let through by mistake would be recorded as well.
    commit(tab, "main", "http://other.test/");
    lookups(1);
    EXPECT_EQ(service_->cosmetics, std::vector<std::string>{"http://other.test/"});
    EXPECT_TRUE(view(tab).scripts.empty());  // no rule for other.test
}

TEST_F(ContentBlockerTest, AClosedTabGetsNothing)
{
    Tab& tab = openPage("https://shop.test/");
    ScriptedPageView& page = view(tab);
    // A fixed sheet makes sure the look-up yields a script, so an empty result below cannot come
    // from a missing rule.
    service_->answer = "div { display: none !important; }";
    commit(tab, "main", "https://shop.test/");
    // Closing: the view waits for its page to finish closing, the tab is gone.
    (void)manager().closeTab(tab.id());
    // The look-up still takes place, since the commit had already posted it. Its script is dropped
    // on the main thread, where pageTab no longer finds the tab.
    lookups(1);
    EXPECT_TRUE(page.scripts.empty());
}

TEST_F(ContentBlockerTest, TheHandlerMapsTypesAndAsksTheService)
{
    engine::VXShouldBlockHandler handler = blocker_->requestBlockHandler();
    // The same host is blocked as an image but not as a document, so the type passed on affects
    // the decision; fine.test matches no rule.
    EXPECT_TRUE(handler("https://ads.test/a.png", std::string("https://page.test/"), engine::VXResourceType::image));
    EXPECT_FALSE(handler("https://ads.test/", std::nullopt, engine::VXResourceType::document));
    EXPECT_FALSE(handler("https://fine.test/a.js", std::nullopt, engine::VXResourceType::other));
    ASSERT_EQ(service_->checks.size(), 3u);
    EXPECT_EQ(service_->checks[0].source, "https://page.test/");
    EXPECT_EQ(service_->checks[1].source, "");
    EXPECT_EQ(service_->checks[1].type, bindings::FfiResourceType::Document);
    EXPECT_EQ(service_->checks[2].type, bindings::FfiResourceType::Other);

    using bindings::FfiResourceType;
    using engine::VXResourceType;
    // The last two rows cast bare numbers to reach the switch's default, which must give Other.
    std::pair<VXResourceType, FfiResourceType> table[] = {
        {VXResourceType::document, FfiResourceType::Document},
        {VXResourceType::subdocument, FfiResourceType::Subdocument},
        {VXResourceType::stylesheet, FfiResourceType::Stylesheet},
        {VXResourceType::script, FfiResourceType::Script},
        {VXResourceType::image, FfiResourceType::Image},
        {VXResourceType::font, FfiResourceType::Font},
        {VXResourceType::object, FfiResourceType::Object},
        {VXResourceType::xhr, FfiResourceType::Xhr},
        {VXResourceType::ping, FfiResourceType::Ping},
        {VXResourceType::media, FfiResourceType::Media},
        {VXResourceType::other, FfiResourceType::Other},
        {static_cast<VXResourceType>(11), FfiResourceType::Other},
        {static_cast<VXResourceType>(-1), FfiResourceType::Other},
    };
    for (auto [from, to] : table)
        EXPECT_EQ(ffiResourceType(from), to) << static_cast<int>(from);
}

TEST(InjectionScriptTest, AnyStylesheetTravelsAsAStringLiteral)
{
    const std::string prefix = "(function (css) {\n  function add() {\n";
    // The sheets cover quotes; a backslash, a newline and a closing tag; then a non-ASCII letter,
    // a control character and a slash.
    for (std::string css : {std::string("a[title=\"x\"] { display: none !important; }"), std::string("a\\b\nc</style>"),
                            std::string("\xc3\xa9 \x01 /")}) {
        std::optional<QString> script = ContentBlocker::injectionScript(css);
        ASSERT_TRUE(script.has_value());
        std::string text = script->toStdString();
        // With position 0, rfind can match only at the start, which makes this a starts-with test.
        EXPECT_EQ(text.rfind(prefix, 0), 0u);
        ASSERT_EQ(text.substr(text.size() - 2), ");");
        // Cuts out the call's argument: it begins after the three characters "})(", which occur
        // nowhere earlier in the script, and ends before the final ");".
        std::string literal = text.substr(text.find("})(") + 3);
        literal.resize(literal.size() - 2);
        // Reading the character before a slash stays in range because the literal opens with a
        // quote.
        for (std::size_t at = literal.find('/'); at != std::string::npos; at = literal.find('/', at + 1))
            EXPECT_EQ(literal[at - 1], '\\') << literal;
        // Parsing must give back the exact sheet, which shows that the added backslashes change
        // nothing.
        EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), css);
    }
    EXPECT_FALSE(ContentBlocker::injectionScript("\xff").has_value());
}

}  // namespace
}  // namespace tavelin::tabs::test
