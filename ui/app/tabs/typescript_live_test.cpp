// TypeScript pages in real tabs: the window's engine views, the real core and
// the pages of tests/support/pages/ts on a loopback server; what ran is read
// back from each page with Runtime.evaluate.

#include "ui/app/tabs/typescript_pages.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fixture_server.h"
#include "ui/app/tabs/live_test_support.h"

namespace tavelin::tabs::test {
namespace {

using engine::test::evaluate;
using engine::test::waitUntil;

const std::filesystem::path pages = std::filesystem::path(TAVELIN_SOURCE_DIR) / "tests/support/pages/ts";

// Gives each test its own log sink and page server. Outside the engine child SetUp stops early and
// files_ stays null, so a test must pass ENGINE_TEST_IN_CHILD() before it calls address().
class TypeScriptLiveTest : public LiveTabsTest {
protected:
    void SetUp() override
    {
        LiveTabsTest::SetUp();
        if (!engine::test::inEngineChild())
            return;
        logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{
            typeScriptLog, base::make_stderr_sink(base::LogLevel::debug)});
        auto started = tavelin::test::FixtureServer::start(pages);
        // A fatal failure here makes gtest skip the test body, which would dereference files_.
        ASSERT_TRUE(started);
        files_ = std::move(*started);
    }

    std::string address(const std::string& path) const { return files_->url(path); }

    // Opens `url` as the user would type it.
    Tab& typed(const std::string& url)
    {
        Tab& tab = manager().open(QString::fromStdString(url), true, nullptr, std::nullopt, FirstVisit::record, true);
        // EXPECT and not ASSERT, because the fatal form returns void and cannot be used in a
        // function that returns a reference.
        EXPECT_TRUE(waitForLoad(tab));
        return tab;
    }

    // Precondition: the tab has a browser and its widget is the engine's view; the cast gives null
    // for any other widget.
    engine::VXBrowserView& viewOf(Tab& tab) { return *qobject_cast<engine::VXBrowserView*>(&tab.browser()->widget()); }

    // The page's value of `expression` once it is `expected`; the last value otherwise.
    std::string settled(Tab& tab, const std::string& expression, const std::string& expected)
    {
        std::string value;
        // Values come back as JSON text: a length reads 5, while a string keeps its quotes.
        // Assigning inside the predicate leaves the last value read in place after a timeout, so
        // the caller's EXPECT_EQ can print it.
        waitUntil([&] { return (value = evaluate(viewOf(tab), expression)) == expected; }, std::chrono::seconds(20));
        return value;
    }

    std::shared_ptr<base::CaptureSink> typeScriptLog = std::make_shared<base::CaptureSink>();
    std::unique_ptr<tavelin::test::FixtureServer> files_;
};

TEST_F(TypeScriptLiveTest, AFreshTabsFirstPageRunsEveryKindOfScriptInItsOrder)
{
    ENGINE_TEST_IN_CHILD();
    Tab& tab = typed(address("/inline.html"));
    // Fatal, since the positions checked below mean something only once all five entries are
    // there.
    ASSERT_EQ(settled(tab, "window.order.length", "5"), "5") << evaluate(viewOf(tab), "JSON.stringify(window.order)");
    // Parsed twice: the page returns a string that itself holds JSON, so the first pass unwraps
    // the string and the second reads the array.
    const auto order = nlohmann::json::parse(nlohmann::json::parse(evaluate(viewOf(tab), "JSON.stringify(window.order)"))
                                                 .get<std::string>());
    auto at = [&](const char* label) {
        return std::find(order.begin(), order.end(), label) - order.begin();
    };
    // Inline scripts keep their order among themselves, and a script the
    // parser waits for runs before the deferred module.
    EXPECT_EQ(at("classic script"), 0);
    EXPECT_LT(at("inline TypeScript"), at("inline TypeScript module"));
    EXPECT_LT(at("app.ts"), at("main.mts"));
    // A missing label gets the end position, 5, which would satisfy the comparison with the inline
    // script above; this shows the module's label is really in the list.
    EXPECT_LT(at("inline TypeScript module"), 5);
}

TEST_F(TypeScriptLiveTest, ABrokenScriptThrowsItsPlaceAndABrokenInlineScriptFiresError)
{
    ENGINE_TEST_IN_CHILD();
    Tab& broken = typed(address("/broken.html"));
    // String() keeps the expression valid while window.caught is still undefined, so polling reads
    // false instead of an exception.
    const std::string caught = settled(broken, "String(window.caught).includes('/broken.ts:3:')", "true");
    EXPECT_EQ(caught, "true") << evaluate(viewOf(broken), "String(window.caught)");
    EXPECT_EQ(evaluate(viewOf(broken), "window.caught.includes('SyntaxError: ' + location.origin + '/broken.ts:3:7: ')"),
              "true")
        << evaluate(viewOf(broken), "String(window.caught)");

    Tab& inline_ = typed(address("/inline-errors.html"));
    // Script 2 must report its error between its neighbours, and script 3 must still run. This
    // relies on the session answering a failed inline transform with a refusal instead of staying
    // silent.
    EXPECT_EQ(settled(inline_, "JSON.stringify(window.events)", R"("[\"ran 1\",\"error 2\",\"ran 3\"]")"),
              R"("[\"ran 1\",\"error 2\",\"ran 3\"]")");
}

TEST_F(TypeScriptLiveTest, ATypedTypeScriptAddressShowsItsSourceAndRunsIt)
{
    ENGINE_TEST_IN_CHILD();
    // TypeScriptSession::load reads file: addresses through the core and fetches others through
    // the view, so the same source is opened under both schemes.
    for (const std::string& url : {address("/hello.ts"), "file://" + (pages / "hello.ts").string()}) {
        SCOPED_TRACE(url);
        Tab& tab = typed(url);
        EXPECT_EQ(settled(tab, "document.getElementById('ran')?.textContent ?? null", R"("Hello from TypeScript")"),
                  R"("Hello from TypeScript")");
        // The type annotation is still in the visible text, so the page shows the source as
        // written and not the transformed script.
        EXPECT_EQ(evaluate(viewOf(tab), "document.body.textContent.includes(\"const greeting: string\")"), "true");
    }
}

TEST_F(TypeScriptLiveTest, ATypedAddressThatIsNoTypeScriptPageComesAsItCame)
{
    ENGINE_TEST_IN_CHILD();
    // The address ends in .ts, but the answer is an HTML page with status 404, so the name alone
    // must not decide how it is treated.
    files_->route("/gone.ts", {.status = 404, .content_type = "text/html; charset=utf-8",
                               .body = "<title>Not here</title><p id=gone>let x: number = 1;</p>"});
    Tab& tab = typed(address("/gone.ts"));
    EXPECT_EQ(settled(tab, "document.title", R"("Not here")"), R"("Not here")");
    // The annotation survives as paragraph text, which shows that the body was not transformed.
    EXPECT_EQ(evaluate(viewOf(tab), "document.getElementById('gone').textContent"), R"("let x: number = 1;")");
}

TEST_F(TypeScriptLiveTest, OnlyTheInlineScriptsMarkedAsTypeScriptRunInTheirOrder)
{
    ENGINE_TEST_IN_CHILD();
    Tab& tab = typed(address("/rules.html"));
    const std::string expected =
        R"("[\"lang ts\",\"lang typescript\",\"text/typescript\",\"in a form\",\"last\"]")";
    EXPECT_EQ(settled(tab, "JSON.stringify(window.ran)", expected), expected);
    // Nothing else runs later.
    (void)waitUntil([] { return false; }, std::chrono::milliseconds(200));
    // Read again after the 200 ms pause: a script that ran late would have lengthened the list.
    EXPECT_EQ(evaluate(viewOf(tab), "JSON.stringify(window.ran)"), expected);
    // Both globals must read page, so a loader that left its own values under these names would
    // fail here.
    EXPECT_EQ(evaluate(viewOf(tab), "window.__tavelinTsTransform + ' ' + window.__tavelinTsResolve"), R"("page page")");
}

TEST_F(TypeScriptLiveTest, ScriptsTheCoreDoesNotServeLoadNatively)
{
    ENGINE_TEST_IN_CHILD();
    Tab& tab = typed(address("/native.html"));
    const std::string all = R"("[\"component.tsx\",\"framed muted\",\"muted\",\"private.ts\"]")";
    // The scripts may finish in any order, hence the sort; slice() copies first so that the page's
    // own array is not reordered by the polling.
    EXPECT_EQ(settled(tab, "JSON.stringify(window.native.slice().sort())", all), all);
    EXPECT_EQ(evaluate(viewOf(tab), "JSON.stringify(window.ran)"), R"("[]")");
}

TEST_F(TypeScriptLiveTest, EachPageOfNavigationsBetweenTwoOriginsRunsItsScript)
{
    ENGINE_TEST_IN_CHILD();
    Tab& tab = typed(address("/next.html"));
    const std::string loopback = address("/next.html");
    std::string localhost = loopback;
    // Swaps the 9 characters of the loopback address for a host name. The port stays the same, but
    // a different host makes a different origin.
    localhost.replace(localhost.find("127.0.0.1"), 9, "localhost");
    for (int i = 0; i < 20; ++i) {
        // The tab starts on loopback and even steps go to localhost, so each step changes the
        // origin. The step number in the query makes every address unique.
        const std::string url = (i % 2 == 0 ? localhost : loopback) + "?" + std::to_string(i);
        SCOPED_TRACE(url);
        tab.browser()->loadURL(QString::fromStdString(url));
        // The href is part of the expected text, so the previous page cannot satisfy the check:
        // step 3 needs an address ending in ?3, then a space and ["next"]. dump() adds the same
        // quoting that evaluate returns.
        const std::string expected = nlohmann::json(url + R"( ["next"])").dump();
        EXPECT_EQ(settled(tab, "location.href + ' ' + JSON.stringify(window.ran)", expected), expected);
    }
}

}  // namespace
}  // namespace tavelin::tabs::test
