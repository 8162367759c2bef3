// TypeScript pages in real tabs: the window's engine views, the real core and
// the pages of tests/support/pages/ts on a loopback server; what ran is read
// back from each page with Runtime.evaluate.

#include "ui/app/tabs/typescript_pages.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fixture_server.h"
#include "tests/support/live_test_support.h"
#include "ui/app/tabs/typescript_test_hooks.h"

namespace tavelin::tabs::test {
namespace {

using engine::test::evaluate;
using engine::test::waitUntil;

// Both the root of the fixture server and the folder for the file: address, so the two ways to
// reach hello.ts open the same source.
const std::filesystem::path pages = std::filesystem::path(TAVELIN_SOURCE_DIR) / "tests/support/pages/ts";
// How long a page may take to run its scripts: a guard against a hang. The
// largest transforms take many seconds on a busy machine.
constexpr auto pageDeadline = std::chrono::seconds(120);

// `text` as the JSON string Runtime.evaluate gives back for it.
std::string quoted(const std::string& text)
{
    // Quotes and escapes are part of the result: the text [] becomes "[]" with its quotes, and
    // each quote inside gets a backslash. A page value that is a number comes back bare, as 5.
    return nlohmann::json(text).dump();
}

// An engine page view that also hands the console errors of the page's
// worlds to `errors`: the tab itself drops them.
class ConsoleRecordingView final : public PageView, private PageViewDelegate {
public:
    // The view sits between the tab and the engine's view. Calls from the tab go down to `inner_`;
    // events come up through the private delegate methods and go on to `outer_`, the tab's own
    // delegate.
    ConsoleRecordingView(std::unique_ptr<PageView> inner, std::shared_ptr<std::vector<std::string>> errors)
        : inner_(std::move(inner)), errors_(std::move(errors))
    {
    }
    // Members are destroyed in reverse order, so `inner_` goes after `errors_`. Detaching first
    // keeps the inner view from reporting to an object whose members are already gone.
    ~ConsoleRecordingView() override { inner_->setDelegate(nullptr); }

    QWidget& widget() override { return inner_->widget(); }
    void setDelegate(PageViewDelegate* delegate) override
    {
        // `outer_` is set before the inner view can report anything. A null delegate is passed
        // down as null, so the forwarding methods below, which use `outer_` unchecked, are not
        // called while there is none.
        outer_ = delegate;
        inner_->setDelegate(delegate ? this : nullptr);
    }
    void setObservedDevToolsEvents(std::set<std::string> methods) override
    {
        // The event is added to each set the tab asks for, so a later call with other methods does
        // not end the recording.
        methods.insert("Runtime.consoleAPICalled");
        inner_->setObservedDevToolsEvents(std::move(methods));
    }
    bool isInWindow() const override { return inner_->isInWindow(); }
    bool certificateValid() const override { return inner_->certificateValid(); }
    void loadURL(const QString& url) override { inner_->loadURL(url); }
    void goBack() override { inner_->goBack(); }
    void goForward() override { inner_->goForward(); }
    void stopLoading() override { inner_->stopLoading(); }
    void reload() override { inner_->reload(); }
    void focusPage() override { inner_->focusPage(); }
    void startDownload(const QString& url) override { inner_->startDownload(url); }
    void findText(const QString& text, bool forward, bool matchCase, bool findNext) override
    {
        inner_->findText(text, forward, matchCase, findNext);
    }
    void stopFinding(bool clearSelection) override { inner_->stopFinding(clearSelection); }
    void edit(engine::VXEditCommand command) override { inner_->edit(command); }
    void sendDevToolsMessage(const std::string& method, const std::optional<std::string>& paramsJSON,
                             engine::VXDevToolsCompletion completion) override
    {
        inner_->sendDevToolsMessage(method, paramsJSON, std::move(completion));
    }
    void sendDevToolsMessageData(const std::string& message) override { inner_->sendDevToolsMessageData(message); }
    void loadResource(const QString& url, const std::optional<QString>& frameURL,
                      const std::vector<std::vector<QString>>& headers, bool credentials, const QString& firstPartyURL,
                      std::uint64_t maxBytes, engine::VXResourceCompletion completion) override
    {
        inner_->loadResource(url, frameURL, headers, credentials, firstPartyURL, maxBytes, std::move(completion));
    }
    void executeJavaScript(const QString& code, const QString& frameID) override
    {
        inner_->executeJavaScript(code, frameID);
    }
    void closeBrowser() override { inner_->closeBrowser(); }
    void setCovered(bool covered) override { inner_->setCovered(covered); }

private:
    void pageDidChangeURL(const QString& url) override { outer_->pageDidChangeURL(url); }
    void pageDidChangeTitle(const QString& title) override { outer_->pageDidChangeTitle(title); }
    void pageDidChangeLoading(bool loading, bool canGoBack, bool canGoForward) override
    {
        outer_->pageDidChangeLoading(loading, canGoBack, canGoForward);
    }
    void pageDidChangeFaviconURL(const std::optional<QString>& url) override { outer_->pageDidChangeFaviconURL(url); }
    void pageRequestsNewTab(const QString& url, bool foreground) override
    {
        outer_->pageRequestsNewTab(url, foreground);
    }
    void pageRequestsPermissions(unsigned permissions, const QString& origin, std::uint64_t promptID,
                                 std::function<void(bool allow)> decision) override
    {
        outer_->pageRequestsPermissions(permissions, origin, promptID, std::move(decision));
    }
    void pageDidDismissPermissionPrompt(std::uint64_t promptID) override
    {
        outer_->pageDidDismissPermissionPrompt(promptID);
    }
    void pageDidCommitDocument(const QString& frameID, const QString& url) override
    {
        outer_->pageDidCommitDocument(frameID, url);
    }
    void pageDidCommitNavigation(const QString& url, engine::VXNavigationTransition transition) override
    {
        outer_->pageDidCommitNavigation(url, transition);
    }
    void pageDidFindMatches(int count, int activeMatch, bool finalUpdate) override
    {
        outer_->pageDidFindMatches(count, activeMatch, finalUpdate);
    }
    void pagePrepareBeforeFirstNavigation(std::function<void()> ready) override
    {
        outer_->pagePrepareBeforeFirstNavigation(std::move(ready));
    }
    void pageDidReceiveDevToolsEvent(const std::string& method, const std::string& params) override
    {
        // The tab has not asked for this event itself, so it stops here; the others go on
        // unchanged.
        if (method != "Runtime.consoleAPICalled")
            return outer_->pageDidReceiveDevToolsEvent(method, params);
        // With exceptions off, malformed parameters give a discarded value, which is no object and
        // is ignored below.
        const auto event = nlohmann::json::parse(params, nullptr, false);
        // Keeps only the first argument of an error call, and only if it is a string:
        // console.error('x', 1) records x, while console.error(new Error('x')) has an object first
        // and records nothing.
        if (event.is_object() && event.value("type", "") == "error" && event.contains("args") &&
            event["args"].is_array() && !event["args"].empty() && event["args"][0].value("type", "") == "string")
            errors_->push_back(event["args"][0].value("value", ""));
    }
    void pageDidClose() override { outer_->pageDidClose(); }
    void pageRunsScriptDialog(const engine::VXScriptDialog& dialog, engine::VXScriptDialogAnswer answer) override
    {
        outer_->pageRunsScriptDialog(dialog, std::move(answer));
    }
    void pageDidCancelClose() override { outer_->pageDidCancelClose(); }
    void pageDidReceiveNotificationClick(const QString& origin) override
    {
        outer_->pageDidReceiveNotificationClick(origin);
    }

    std::unique_ptr<PageView> inner_;
    std::shared_ptr<std::vector<std::string>> errors_;
    PageViewDelegate* outer_ = nullptr;
};

// Serves the pages folder and puts a ConsoleRecordingView around each engine view, so a test can
// read both what a page ran, through `settled`, and what it reported, through `consoleErrors`.
class TypeScriptLiveTest : public tavelin::test::LiveTabsTest {
protected:
    void SetUp() override
    {
        tavelin::test::LiveTabsTest::SetUp();
        // Outside the engine child the server is not started and `files_` stays null, so each test
        // begins with ENGINE_TEST_IN_CHILD before it touches either.
        if (!engine::test::inEngineChild())
            return;
        logger = std::make_shared<base::Logger>(
            std::vector<std::shared_ptr<base::LogSink>>{typeScriptLog, base::make_stderr_sink(base::LogLevel::debug)});
        // The lambda copies the shared pointer, not the list: all views write to the one vector
        // the tests read and clear, and a view that outlives the fixture still has a list to write
        // to.
        wrapPageView = [errors = consoleErrors](std::unique_ptr<PageView> view) -> std::unique_ptr<PageView> {
            return std::make_unique<ConsoleRecordingView>(std::move(view), errors);
        };
        auto started = tavelin::test::FixtureServer::start(pages);
        // A fatal failure in SetUp keeps the test body from running, so no test meets a null
        // `files_`.
        ASSERT_TRUE(started);
        files_ = std::move(*started);
    }

    std::string address(const std::string& path) const { return files_->url(path); }

    // Opens `url` as the user would type it.
    Tab& typed(const std::string& url)
    {
        Tab& tab = manager().open(QString::fromStdString(url), true, nullptr, std::nullopt, FirstVisit::record, true);
        EXPECT_TRUE(waitForLoad(tab));
        return tab;
    }

    // The tab's browser is the recording wrapper, but its widget() is the inner view's own, so the
    // cast reaches the engine view that `evaluate` needs.
    engine::VXBrowserView& viewOf(Tab& tab) { return *qobject_cast<engine::VXBrowserView*>(&tab.browser()->widget()); }

    // The page's value of `expression` once it is `expected`; the last value otherwise.
    std::string settled(Tab& tab, const std::string& expression, const std::string& expected)
    {
        std::string value;
        // Reads the page again on each try and compares the exact JSON text. The result of the
        // wait is dropped because callers compare the returned value, so a timeout shows what the
        // page really held.
        waitUntil([&] { return (value = evaluate(viewOf(tab), expression)) == expected; }, pageDeadline);
        return value;
    }

    // The console errors of every tab's page, in order.
    std::shared_ptr<std::vector<std::string>> consoleErrors = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<base::CaptureSink> typeScriptLog = std::make_shared<base::CaptureSink>();
    std::unique_ptr<tavelin::test::FixtureServer> files_;
};

TEST_F(TypeScriptLiveTest, AFreshTabsFirstPageRunsEveryKindOfScriptInItsOrder)
{
    ENGINE_TEST_IN_CHILD();
    Tab& tab = typed(address("/inline.html"));
    // ASSERT, since the lines below parse and search a list that must be complete: the five labels
    // they look up.
    ASSERT_EQ(settled(tab, "window.order.length", "5"), "5") << evaluate(viewOf(tab), "JSON.stringify(window.order)");
    // Parsed twice: `evaluate` gives a JSON string whose content is itself JSON. The first parse
    // takes off the quotes and escapes, the second gives the array.
    const auto order = nlohmann::json::parse(
        nlohmann::json::parse(evaluate(viewOf(tab), "JSON.stringify(window.order)")).get<std::string>());
    // The position of a label in the order of running. A missing label gets the array's length, 5,
    // which is above every real position and so fails as the left side of EXPECT_LT.
    auto at = [&](const char* label) { return std::find(order.begin(), order.end(), label) - order.begin(); };
    // The inline module runs, as modules do, once the document is parsed:
    // after app.ts, which the parser waits for, and every classic script.
    EXPECT_EQ(at("classic script"), 0);
    EXPECT_LT(at("inline TypeScript"), at("inline TypeScript module"));
    EXPECT_LT(at("app.ts"), at("inline TypeScript module"));
    // Of the module file only its place after app.ts is checked; where it falls against the inline
    // module is left open.
    EXPECT_LT(at("app.ts"), at("main.mts"));
}

TEST_F(TypeScriptLiveTest, ABrokenScriptThrowsItsPlaceAndABrokenInlineScriptFiresError)
{
    ENGINE_TEST_IN_CHILD();
    Tab& broken = typed(address("/broken.html"));
    // Only this first check waits. Once `window.caught` holds the place, the full message is there
    // too and can be read once.
    const std::string caught = settled(broken, "String(window.caught).includes('/broken.ts:3:')", "true");
    EXPECT_EQ(caught, "true") << evaluate(viewOf(broken), "String(window.caught)");
    EXPECT_EQ(
        evaluate(viewOf(broken), "window.caught.includes('SyntaxError: ' + location.origin + '/broken.ts:3:7: ')"),
        "true")
        << evaluate(viewOf(broken), "String(window.caught)");

    // The failing second script must report its error in its own place, between the other two, and
    // must not keep the third from running.
    Tab& inline_ = typed(address("/inline-errors.html"));
    EXPECT_EQ(settled(inline_, "JSON.stringify(window.events)", R"("[\"ran 1\",\"error 2\",\"ran 3\"]")"),
              R"("[\"ran 1\",\"error 2\",\"ran 3\"]")");
}

TEST_F(TypeScriptLiveTest, ATypedTypeScriptAddressShowsItsSourceAndRunsIt)
{
    ENGINE_TEST_IN_CHILD();
    // The same page once over HTTP and once from disk.
    for (const std::string& url : {address("/hello.ts"), "file://" + (pages / "hello.ts").string()}) {
        SCOPED_TRACE(url);
        Tab& tab = typed(url);
        // Until the element exists the expression gives null: an undefined result would have no
        // JSON value to compare.
        EXPECT_EQ(settled(tab, "document.getElementById('ran')?.textContent ?? null", R"("Hello from TypeScript")"),
                  R"("Hello from TypeScript")");
        // The type annotation is still in the shown text, so the page displays the source as
        // written while its transformed copy runs.
        EXPECT_EQ(evaluate(viewOf(tab), "document.body.textContent.includes(\"const greeting: string\")"), "true");
    }
}

TEST_F(TypeScriptLiveTest, ATypedAddressThatIsNoTypeScriptPageComesAsItCame)
{
    ENGINE_TEST_IN_CHILD();
    // The address ends in .ts, but the answer is a 404 of type text/html. Its paragraph looks like
    // TypeScript, so the checks below tell an untouched page from a source view.
    files_->route("/gone.ts", {.status = 404,
                               .content_type = "text/html; charset=utf-8",
                               .body = "<title>Not here</title><p id=gone>let x: number = 1;</p>"});
    Tab& tab = typed(address("/gone.ts"));
    EXPECT_EQ(settled(tab, "document.title", R"("Not here")"), R"("Not here")");
    EXPECT_EQ(evaluate(viewOf(tab), "document.getElementById('gone').textContent"), R"("let x: number = 1;")");
}

// `code` after spaces, `units` UTF-16 code units in all (ASCII only).
std::string padded(const std::string& code, std::size_t units)
{
    // `code` must not be longer than `units`: the difference is unsigned and would wrap.
    return std::string(units - code.size(), ' ') + code;
}

// `code`, then a comment of 3-byte characters, `bytes` UTF-8 bytes in all.
std::string wide(const std::string& code, std::size_t bytes)
{
    // The comment keeps the character count low while the bytes grow. For the 28-byte 'bytes'
    // script and 2,097,152 bytes: 30 bytes with the slashes, 699,040 characters of 3 bytes, then 2
    // spaces. That is 699,072 characters, far below 1,000,000, so only the byte limit is put to
    // the test.
    std::string text = code + "//";
    while (text.size() + 3 <= bytes)
        text += "\xE2\x82\xAC";
    return text + std::string(bytes - text.size(), ' ');
}

// Five inline scripts: the first, of 1,000,000 code units, takes the
// longest to transform; then one of 1,000,001 code units, one of
// 2,097,152 bytes and one of a byte more.
std::string sizesPage()
{
    // Each added statement is 31 bytes, so the loop ends at 999,029. With the 26 bytes of the
    // final push that is 999,055, which leaves room for `padded` to fill up to exactly 1,000,000.
    std::string heavy = "var count: number = 0;\n";
    while (heavy.size() < 999'000)
        heavy += "count = (count + 1) as number;\n";
    // A refused script pushes its number through onerror, so `ran` shows refusals and runs in one
    // sequence. The source goes in as it is and must not contain a closing script tag.
    auto script = [](int n, const std::string& source) {
        return "<script lang=\"ts\" onerror=\"ran.push('error " + std::to_string(n) + "')\">" + source + "</script>\n";
    };
    // The plain script comes first because every later script and onerror handler pushes to
    // `window.ran`.
    return "<!doctype html><meta charset=\"utf-8\"><title>Sizes</title>\n<script>window.ran = [];</script>\n" +
           script(1, padded(heavy + "ran.push('max' as string);", 1'000'000)) +
           script(2, "ran.push('small' as string);") + script(3, padded("ran.push('over' as string);", 1'000'001)) +
           script(4, wide("ran.push('bytes' as string);", 2'097'152)) +
           script(5, wide("ran.push('over bytes' as string);", 2'097'153));
}

TEST_F(TypeScriptLiveTest, InlineScriptsFollowTheLoadersRules)
{
    ENGINE_TEST_IN_CHILD();
    files_->route("/sizes.html", {.body = sizesPage()});
    // More inline scripts than a tab transforms at once, each long enough
    // to keep its transform busy while the parser finds the rest.
    std::string many = "<!doctype html><title>Many</title><script>window.ran = [];</script>", manyRan;
    // About 20 KB of statements for each of the 20 scripts below.
    std::string busy = "var count: number = 0;\n";
    while (busy.size() < 20 * 1024)
        busy += "count = (count + 1) as number;\n";
    // Script n pushes n, so `manyRan` becomes 0,1,2 and so on to 19: the list matches only if all
    // of them ran, each once, in document order.
    for (int n = 0; n < 20; ++n) {
        many += "<script lang=\"ts\" onerror=\"ran.push('error')\">" + busy + "ran.push(" + std::to_string(n) +
                " as number);</script>";
        manyRan += (n > 0 ? "," : "") + std::to_string(n);
    }
    files_->route("/many.html", {.body = many});
    // Compared whole with what the loader writes to the console, so a change of its wording has to
    // be made here too.
    const std::string needsNonce =
        "TypeScript: not run: the page's Content-Security-Policy needs a nonce on the script";
    const std::string strictDynamic =
        "TypeScript: not run: under the page's 'strict-dynamic' policy its nonce cannot be checked";
    struct Case {
        std::string path;
        // JSON.stringify(window.ran) once every script ran.
        std::string ran;
        // The loader's console errors, in order.
        std::vector<std::string> errors;
        // More expressions and their values.
        std::vector<std::pair<std::string, std::string>> checks;
    };
    // In the sizes page, scripts 1 and 4 sit exactly on the limits and run; 3 and 5 are one
    // character and one byte over and give "error 3" and "error 5" in their places. The 3 in
    // #inline-ts-3 counts TypeScript scripts only, as the plain script that creates `ran` comes
    // before them.
    const std::vector<Case> cases = {
        // A module's copy runs once the document is parsed; markup added by
        // innerHTML never runs; markup named like a DOM method changes nothing.
        {"/rules.html",
         R"(["lang ts","lang typescript","text/typescript","in a form","last","module"])",
         {},
         {{"window.__tavelinTsTransform + ' ' + window.__tavelinTsResolve", quoted("page page")},
          {"document.querySelectorAll('script[lang=typescript]')[0].type", quoted("text/typescript")},
          {"document.querySelectorAll('script[type=module]').length", "1"}}},
        // The first, the slowest to transform, runs first; named without the fragment.
        {"/sizes.html#part",
         R"(["max","small","error 3","bytes","error 5"])",
         {"TypeScript: " + address("/sizes.html") + "#inline-ts-3: inline TypeScript is over 1000000 characters",
          "TypeScript: inline TypeScript is over 2097152 bytes"},
         {}},
        {"/many.html", "[" + manyRan + "]", {}, {}},
        {"/nonce.html", R"(["nonce","last"])", {needsNonce, needsNonce}, {}},
        {"/strict-dynamic.html", "[]", {strictDynamic, strictDynamic}, {}},
        // The policy that comes after the first decision is heeded by the next.
        {"/csp-later.html", R"(["nonce"])", {needsNonce}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // One list serves all tabs, so what an earlier page reported must go before this one
        // opens.
        consoleErrors->clear();
        Tab& tab = typed(address(c.path));
        EXPECT_EQ(settled(tab, "JSON.stringify(window.ran)", quoted(c.ran)), quoted(c.ran));
        // Console errors arrive as events, apart from the evaluated value, so they may come after
        // `ran` is complete. Waiting for at least the expected number lets extra ones through to
        // the comparison below.
        waitUntil([&] { return consoleErrors->size() >= c.errors.size(); }, pageDeadline);
        // Nothing else runs or is reported later.
        (void)waitUntil([] { return false; }, std::chrono::milliseconds(300));
        // A second read after the pause catches a script that ran late or twice, which the first
        // match could not show.
        EXPECT_EQ(evaluate(viewOf(tab), "JSON.stringify(window.ran)"), quoted(c.ran));
        std::vector<std::string> reported;
        // Only messages with the loader's prefix count; other console errors of the page are left
        // out.
        for (const std::string& error : *consoleErrors)
            if (error.starts_with("TypeScript: "))
                reported.push_back(error);
        EXPECT_EQ(reported, c.errors);
        for (const auto& [expression, value] : c.checks)
            EXPECT_EQ(evaluate(viewOf(tab), expression), value) << expression;
        // Closed before the next case clears the list, so this page is no longer there to add to
        // it.
        manager().close(tab);
    }
}

TEST_F(TypeScriptLiveTest, AnInlineScriptWaitsForAnEarlierOneWhoseTransformIsHeld)
{
    ENGINE_TEST_IN_CHILD();
    // The destructor lifts the hold on every way out, also when an ASSERT below returns early, so
    // no later test starts with a transform still held.
    struct Release {
        ~Release() { typeScriptHooks().reset(); }
    } release;
    // Set before the page opens, so that the transform cannot get through before the hold is in
    // place.
    typeScriptHooks().holdBindingsContaining("its transform is held");
    Tab& tab = typed(address("/held.html"));
    ASSERT_TRUE(waitUntil([] { return typeScriptHooks().heldBindings() == 1; }, pageDeadline));
    // The second transform has ended; only the held one is in flight.
    ASSERT_TRUE(waitUntil([&] { return tab.typeScriptSession()->pending() == 1; }, pageDeadline));
    (void)waitUntil([] { return false; }, std::chrono::milliseconds(300));
    // The second script is ready by now but must not have run: its place in the document counts,
    // not the order in which transforms end.
    EXPECT_EQ(evaluate(viewOf(tab), "JSON.stringify(window.ran)"), quoted("[]"));
    // Letting the held transform go must bring both, the first script still ahead of the second.
    typeScriptHooks().holdBindings(false);
    const std::string both = quoted(R"(["first","second"])");
    EXPECT_EQ(settled(tab, "JSON.stringify(window.ran)", both), both);
}

// Each of these scripts leaves its entry in `window.native`, while `window.ran` must stay empty.
TEST_F(TypeScriptLiveTest, ScriptsTheCoreDoesNotServeLoadNatively)
{
    ENGINE_TEST_IN_CHILD();
    Tab& tab = typed(address("/native.html"));
    const std::string all = R"("[\"component.tsx\",\"framed muted\",\"muted\",\"private.ts\"]")";
    // The scripts may report in any order, so the list is sorted; slice() sorts a copy and leaves
    // the page's own array alone.
    EXPECT_EQ(settled(tab, "JSON.stringify(window.native.slice().sort())", all), all);
    EXPECT_EQ(evaluate(viewOf(tab), "JSON.stringify(window.ran)"), R"("[]")");
}

// The sandbox policy allows scripts but not the page's own origin, which makes the origin opaque.
// The page's error handler records the file name of a failed script, or "muted" when the event
// carries none.
TEST_F(TypeScriptLiveTest, ADocumentWithAnOpaqueOriginLoadsItsScriptsNatively)
{
    ENGINE_TEST_IN_CHILD();
    // framed.ts runs only when transformed; loaded natively it fails, and an
    // opaque document sees no file name in the error of a script it loads.
    files_->route("/opaque.html",
                  {.body = "<!doctype html><meta charset=\"utf-8\"><script>window.ran = []; window.native = [];"
                           "addEventListener('error', (e) => native.push(e.filename.split('/').pop() || 'muted'));"
                           "</script><script src=\"framed.ts\" referrerpolicy=\"unsafe-url\"></script>",
                   .headers = {{"Content-Security-Policy", "sandbox allow-scripts"}}});
    // The first document of a fresh tab, then a later one of the same tab.
    Tab& tab = typed(address("/opaque.html"));
    for (const std::string& url : {address("/opaque.html"), address("/opaque.html?again")}) {
        SCOPED_TRACE(url);
        // The first address is already open, so only the second one navigates.
        if (url.ends_with("again"))
            tab.browser()->loadURL(QString::fromStdString(url));
        // Both documents end with the same list, so the address is part of the value: the old
        // document cannot pass for the new one.
        const std::string native = quoted(url + R"( ["muted"])");
        EXPECT_EQ(settled(tab, "location.href + ' ' + JSON.stringify(window.native)", native), native);
        EXPECT_EQ(evaluate(viewOf(tab), "JSON.stringify(window.ran)"), quoted("[]"));
    }
}

TEST_F(TypeScriptLiveTest, EachPageOfNavigationsBetweenTwoOriginsRunsItsScript)
{
    ENGINE_TEST_IN_CHILD();
    Tab& tab = typed(address("/next.html"));
    const std::string loopback = address("/next.html");
    std::string localhost = loopback;
    // Replaces the 9 characters of 127.0.0.1. Server and port stay the same, but another host name
    // makes another origin.
    localhost.replace(localhost.find("127.0.0.1"), 9, "localhost");
    // Even numbers go to localhost and odd ones to the loopback address. The tab starts on the
    // loopback address, so every one of the 20 steps changes the origin, the first included.
    for (int i = 0; i < 20; ++i) {
        const std::string url = (i % 2 == 0 ? localhost : loopback) + "?" + std::to_string(i);
        SCOPED_TRACE(url);
        tab.browser()->loadURL(QString::fromStdString(url));
        // The number in the query makes each address unique, so a match proves that this very
        // navigation arrived and that its script ran exactly once.
        const std::string expected = nlohmann::json(url + R"( ["next"])").dump();
        EXPECT_EQ(settled(tab, "location.href + ' ' + JSON.stringify(window.ran)", expected), expected);
    }
}

}  // namespace
}  // namespace tavelin::tabs::test
