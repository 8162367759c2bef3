// The inline loader in a real headless Chromium. A stand-in binding in the
// loader's world answers each request with its source after a delay (plain
// JavaScript is TypeScript), so the loader's own rules are what is seen.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ts/pages/ts_pages.h"
#include "tests/support/fixture_server.h"
#include "tests/support/shared_browser.h"

namespace tavelin::ts_pages {
namespace {

// The first request is answered after 400 ms, and so is one marked HELD,
// unless it is marked QUICK; the rest at once. Like a tab, it refuses a
// request while 16 are outstanding.
constexpr std::string_view stand_in = R"JS(
let outstanding = 0;
globalThis.__tavelinTsTransform = (text) => {
  const request = JSON.parse(text);
  document.documentElement.setAttribute('data-requests',
    (document.documentElement.getAttribute('data-requests') || '') + request.url.split('#')[1] + ':' + request.kind + ';');
  const refused = outstanding >= 16;
  const failing = refused || request.source.includes('FAIL');
  outstanding++;
  setTimeout(() => {
    outstanding--;
    globalThis.__tavelinTsResolve(request.id, failing ? null : request.source, refused ? 'too many' : failing ? 'broken' : null);
  }, request.source.includes('QUICK') ? 0 : request.id === 1 || request.source.includes('HELD') ? 400 : 0);
};
)JS";

// Only the two inline TypeScript scripts here lead to requests: the one with a src and the one
// inserted through innerHTML are expected to stay out of both the order and the request list. The
// backslash in <\/script> keeps the HTML parser from ending the surrounding classic script at that
// point.
constexpr std::string_view page = R"HTML(<!doctype html><html><head><title>t</title></head><body>
<script>window.order = ['classic'];</script>
<script type="text/typescript">window.order.push('ts1');</script>
<script type="text/typescript" src="/missing.ts"></script>
<script lang="typescript">window.order.push('ts2');</script>
<div id="d"></div>
<script>document.getElementById('d').innerHTML = '<script type="text/typescript">window.order.push("inner")<\/script>';</script>
<script>window.order.push('plain');</script>
</body></html>)HTML";

// How long a page may take to load and run its scripts: a guard against a hang.
constexpr auto page_deadline = std::chrono::seconds(60);

// Runs in the page's own world, since no context is given, and always yields text. A string value
// comes back bare, any other result as the JSON of the whole remote object, and a failed command
// as "error: ...". A polling caller that compares with "yes" therefore treats errors and undefined
// as not done yet.
std::string evaluate(test::ChromiumDriver& browser, types::TabId tab, std::string_view expression)
{
    auto answer = browser.cdp(tab, "Runtime.evaluate",
                              nlohmann::json({{"expression", expression}, {"returnByValue", true}}).dump());
    if (!answer)
        return "error: " + answer.error().message;
    auto result = nlohmann::json::parse(*answer)["result"];
    return result.contains("value") && result["value"].is_string() ? result["value"].get<std::string>() : result.dump();
}

// The server is owned and must live as long as the page may still load from it. The browser is
// shared between tests and only pointed to, so each test closes its own tab at the end.
struct Loaded {
    test::ChromiumDriver* browser = nullptr;
    std::unique_ptr<test::FixtureServer> server;
    types::TabId tab{};
};

// Opens `html` with the loader installed and waits until `done` holds in the page.
void open_with_loader(Loaded& loaded, std::string html, std::string_view done,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::vector<std::pair<std::string, test::FixtureResponse>> others = {})
{
    std::string failure;
    loaded.browser = test::shared_browser(failure);
    ASSERT_TRUE(loaded.browser) << failure;
    auto server = test::FixtureServer::start();
    ASSERT_TRUE(server);
    loaded.server = std::move(*server);
    // Every route is in place before the navigation below, so no request of the page can come too
    // early.
    loaded.server->route("/p.html",
                         test::FixtureResponse{200, "text/html; charset=utf-8", std::move(html), std::move(headers)});
    for (auto& [path, response] : others)
        loaded.server->route(path, std::move(response));
    // The tab starts on about:blank so that the loader can be registered before the page under
    // test begins to parse.
    auto tab = loaded.browser->open_tab("about:blank", {});
    ASSERT_TRUE(tab);
    loaded.tab = *tab;
    std::string source = std::string(stand_in) + std::string(loader_source());
    ASSERT_TRUE(loaded.browser->cdp(
        loaded.tab, "Page.addScriptToEvaluateOnNewDocument",
        nlohmann::json({{"source", source}, {"worldName", "tavelin-ts"}, {"runImmediately", true}}).dump()));
    ASSERT_TRUE(loaded.browser->cdp(loaded.tab, "Page.navigate",
                                    nlohmann::json({{"url", loaded.server->url("/p.html#frag")}}).dump()));
    // Running out of time is not reported here: the loop just ends, and the caller's comparison of
    // the order then fails with what the page had reached.
    for (auto until = std::chrono::steady_clock::now() + page_deadline;
         evaluate(*loaded.browser, loaded.tab, done) != "yes" && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Scripts that should not run, or that run twice, get a moment to show themselves before the
    // order is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST(TsLoaderChromium, AFailedTransformFiresErrorAndTheNextScriptRuns)
{
    // Sources of exactly 1,000,001 and 1,000,000 code units.
    const std::string big_code = "window.order.push('big');", max_code = "window.order.push('max');";
    // Each snippet has 25 characters, so the padding is 999,976 spaces for big and 999,975 for
    // max. All of it is ASCII, which makes bytes and code units the same number.
    const std::string big(1'000'001 - big_code.size(), ' '), max(1'000'000 - max_code.size(), ' ');
    std::string html = "<!doctype html><body><script>window.order = []; document.addEventListener('error', "
                       "(e) => window.order.push('error:' + e.target.id), true);</script>"
                       "<script id=\"a\" type=\"text/typescript\">window.order.push('a'); FAIL</script>"
                       "<script id=\"b\" type=\"text/typescript\">" +
                       big + big_code +
                       "</script>"
                       "<script id=\"c\" type=\"text/typescript\">" +
                       max + max_code +
                       "</script>"
                       "<script id=\"d\" type=\"text/typescript\">window.order.push('d');</script></body>";
    Loaded loaded;
    // window.order is tested first because the poll may run before the page's first script has
    // created it. Waiting for d is enough, as it is the last to run.
    open_with_loader(loaded, html, "window.order && window.order.includes('d') ? 'yes' : 'no'");
    EXPECT_EQ(evaluate(*loaded.browser, loaded.tab, "JSON.stringify(window.order)"),
              R"(["error:a","error:b","max","d"])");
    loaded.browser->close_tab(loaded.tab);
}

// The answer for m3 arrives long before that for m2, but m3 must still run after it. The classic
// script t needs no such wait: it runs while slow.js still blocks the parser, and the modules
// follow only after "end".
TEST(TsLoaderChromium, ModulesWaitForTheParserAndKeepTheirOrderWhileClassicScriptsRunAtOnce)
{
    // m1 is answered at once, m2 last; slow.js holds the parser past every answer but m2's.
    std::string html = "<!doctype html><body><script>window.order = [];</script>"
                       "<script lang=\"ts\" type=\"module\">/* QUICK */ window.order.push('m1');</script>"
                       "<script lang=\"ts\" type=\"module\">/* HELD */ window.order.push('m2');</script>"
                       "<script lang=\"ts\" type=\"module\">window.order.push('m3');</script>"
                       "<script type=\"text/typescript\">window.order.push('t');</script>"
                       "<script src=\"/slow.js\"></script>"
                       "<script>window.order.push('end');</script></body>";
    test::FixtureResponse slow{200, "text/javascript", "window.order.push('slow');"};
    slow.delay = std::chrono::milliseconds(200);
    Loaded loaded;
    open_with_loader(loaded, html, "window.order && window.order.includes('m3') ? 'yes' : 'no'", {},
                     {{"/slow.js", std::move(slow)}});
    EXPECT_EQ(evaluate(*loaded.browser, loaded.tab, "JSON.stringify(window.order)"),
              R"(["t","slow","end","m1","m2","m3"])");
    // Requests go out in document order, and the numbering runs across both kinds, so the classic
    // script is number 4 although it is the first to run.
    EXPECT_EQ(evaluate(*loaded.browser, loaded.tab, "document.documentElement.getAttribute('data-requests')"),
              "inline-ts-1:module;inline-ts-2:module;inline-ts-3:module;inline-ts-4:classic;");
    loaded.browser->close_tab(loaded.tab);
}

// The first answer takes 400 ms, so the scripts after it can pile up behind it. A 17th request
// sent while 16 are open would be answered with "too many", and the onerror handler would put
// "error" in place of the number.
TEST(TsLoaderChromium, ScriptsPastSixteenInFlightWaitForAnAnswerInsteadOfBeingRefused)
{
    std::string html = "<!doctype html><body><script>window.order = [];</script>";
    std::string expected;
    for (int n = 1; n <= 20; ++n) {
        html += "<script type=\"text/typescript\" onerror=\"window.order.push('error')\">window.order.push(" +
                std::to_string(n) + ");</script>";
        // Builds "1,2,...,20", which in brackets equals what JSON.stringify gives for an array of
        // numbers.
        expected += (n > 1 ? "," : "") + std::to_string(n);
    }
    Loaded loaded;
    // Counting entries instead of looking for 20 lets the wait end even if some scripts failed,
    // since an error adds an entry too.
    open_with_loader(loaded, html, "window.order && window.order.length >= 20 ? 'yes' : 'no'");
    EXPECT_EQ(evaluate(*loaded.browser, loaded.tab, "JSON.stringify(window.order)"), "[" + expected + "]");
    loaded.browser->close_tab(loaded.tab);
}

// The plain scripts carry the nonce, so window.order exists under both policies. Of the TypeScript
// ones, the second has no nonce, and the third has one that does not count: Content Security
// Policy ignores a nonce on a script with "<script" inside an attribute.
TEST(TsLoaderChromium, UnderANoncePolicyOnlyScriptsWithAUsableNonceRun)
{
    std::string html =
        "<!doctype html><body><script nonce=\"n0\">window.order = [];</script>"
        "<script type=\"text/typescript\" nonce=\"n0\">window.order.push('nonce');</script>"
        "<script type=\"text/typescript\">window.order.push('none');</script>"
        "<script type=\"text/typescript\" nonce=\"n0\" title=\"<script\">window.order.push('dangling');</script>"
        "<script nonce=\"n0\">window.order.push('end');</script></body>";
    // Under 'strict-dynamic' no request is sent at all, so the parser's end is enough to wait for.
    struct Case {
        const char* policy;
        const char* done;
        const char* expected;
    };
    // In the first case "end" comes before "nonce" because the parser reaches it during the 400 ms
    // that the first answer takes.
    for (const auto& c :
         std::vector<Case>{{"script-src 'nonce-n0'", "window.order && window.order.includes('nonce') ? 'yes' : 'no'",
                            R"(["end","nonce"])"},
                           {"script-src 'nonce-n0' 'strict-dynamic'",
                            "document.readyState === 'complete' ? 'yes' : 'no'", R"(["end"])"}}) {
        Loaded loaded;
        open_with_loader(loaded, html, c.done, {{"Content-Security-Policy", c.policy}});
        EXPECT_EQ(evaluate(*loaded.browser, loaded.tab, "JSON.stringify(window.order)"), c.expected) << c.policy;
        loaded.browser->close_tab(loaded.tab);
    }
}

TEST(TsLoaderChromium, RunsParserInsertedScriptsInDocumentOrder)
{
    std::string failure;
    auto* browser = test::shared_browser(failure);
    ASSERT_TRUE(browser) << failure;
    auto server = test::FixtureServer::start();
    ASSERT_TRUE(server);
    (*server)->route("/p.html", test::FixtureResponse{200, "text/html; charset=utf-8", std::string(page)});
    auto tab = browser->open_tab("about:blank", {});
    ASSERT_TRUE(tab);
    std::string source = std::string(stand_in) + std::string(loader_source());
    ASSERT_TRUE(browser->cdp(
        *tab, "Page.addScriptToEvaluateOnNewDocument",
        nlohmann::json({{"source", source}, {"worldName", "tavelin-ts"}, {"runImmediately", true}}).dump()));
    ASSERT_TRUE(browser->cdp(*tab, "Page.navigate", nlohmann::json({{"url", (*server)->url("/p.html#frag")}}).dump()));
    std::string order;
    // As in open_with_loader, a timeout only ends the loop, and the checks after it fail.
    for (auto until = std::chrono::steady_clock::now() + page_deadline; std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // JSON.stringify(undefined) is not a string, so null stands in until the first script has
        // run.
        order = evaluate(*browser, *tab, "JSON.stringify(window.order || null)");
        if (order.find("ts2") != std::string::npos)
            break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The answer for ts1 takes 400 ms, so "plain" runs first. ts2 is answered at once but must
    // wait for ts1.
    EXPECT_EQ(evaluate(*browser, *tab, "JSON.stringify(window.order)"), R"(["classic","plain","ts1","ts2"])");
    EXPECT_EQ(evaluate(*browser, *tab, "document.documentElement.getAttribute('data-requests')"),
              "inline-ts-1:classic;inline-ts-2:classic;");
    // Counted from 0 in the page as written, index 3 is the script that has only a lang attribute.
    // With no type the browser would take it for JavaScript and run it itself.
    EXPECT_EQ(evaluate(*browser, *tab, "document.querySelectorAll('script')[3].type"), "text/typescript");
    // The loader's function lives in its own world, so scripts of the page cannot see or call it.
    EXPECT_EQ(evaluate(*browser, *tab, "typeof window.__tavelinTsResolve"), "undefined");
    browser->close_tab(*tab);
}

}  // namespace
}  // namespace tavelin::ts_pages
