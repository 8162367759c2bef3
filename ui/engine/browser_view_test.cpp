#include "ui/engine/browser_view.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fixture_server.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::engine::test {
namespace {

using tavelin::test::FixtureResponse;
using tavelin::test::FixtureServer;

class BrowserViewTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        if (!inEngineChild())
            return;
        auto started = FixtureServer::start(std::filesystem::path(TAVELIN_SOURCE_DIR) / "tests/support/pages");
        ASSERT_TRUE(started);
        server_ = std::move(*started);
    }

    QString url(const std::string& path) const { return QString::fromStdString(server_->url(path)); }

    std::size_t requestsFor(const std::string& path) const
    {
        std::size_t count = 0;
        for (const auto& request : server_->requests())
            count += request.path == path;
        return count;
    }

    // Lets the loop run for a while, for checks that something did not happen.
    static void idle(std::chrono::milliseconds time)
    {
        waitUntil([] { return false; }, time);
    }

    // Opens /a.html, then `path` in a view covered from the start and lowered
    // under the first, as a background tab is: its page has never painted.
    VXBrowserView* openCoveredView(const std::string& path, RecordingDelegate& topDelegate, RecordingDelegate& delegate)
    {
        VXBrowserView& top = openView(url("/a.html"), &topDelegate);
        waitForLoad(top, topDelegate);
        auto* view = new VXBrowserView(engine(), url(path));
        view->setDelegate(&delegate);
        view->setCovered(true);
        view->setParent(top.window());
        view->setGeometry(top.geometry());
        view->show();
        view->lower();
        waitForLoad(*view, delegate);
        return view;
    }

    // /button.html: a button over the whole page that counts its clicks in window.clicks.
    void routeButtonPage()
    {
        server_->route("/button.html",
                       FixtureResponse{.body = "<title>Button</title><button id=b style='position:fixed;inset:0'"
                                               " onclick='this.textContent=++window.clicks' >0</button>"
                                               "<script>window.clicks=0</script>"});
    }

    // A left button press and release at (40, 40), each answered.
    static void leftClick(VXBrowserView& view)
    {
        for (const char* type : {"mousePressed", "mouseReleased"}) {
            const std::string params = std::string(R"({"type":")") + type +
                                       R"(","x":40,"y":40,"button":"left","clickCount":1})";
            const auto sent = devtools(view, "Input.dispatchMouseEvent", params);
            ASSERT_TRUE(sent) << type << ": " << sent.error().description;
        }
    }

    std::unique_ptr<FixtureServer> server_;
};

TEST_F(BrowserViewTest, DevToolsCallsAnswerRawJsonOrTheirError)
{
    ENGINE_TEST_IN_CHILD();
    RecordingDelegate delegate;
    VXBrowserView& view = openView(url("/a.html"), &delegate);
    waitForLoad(view, delegate);

    struct Case {
        const char* name;
        std::string method;
        std::optional<std::string> params;
        std::optional<std::string> result = std::nullopt;  // the raw text, when it is known in full
        int error = 0;
        std::string errorText = {};
    };
    const Case cases[] = {
        {.name = "raw result",
         .method = "Runtime.evaluate",
         .params = R"({"expression":"1+1"})",
         .result = R"({"result":{"type":"number","value":2,"description":"2"}})"},
        {.name = "array",
         .method = "Runtime.evaluate",
         .params = "[]",
         .error = 11,
         .errorText = "paramsJSON must be a JSON object."},
        {.name = "broken",
         .method = "Runtime.evaluate",
         .params = "{",
         .error = 11,
         .errorText = "paramsJSON must be a JSON object."},
        {.name = "nil", .method = "Page.getFrameTree", .params = std::nullopt},
        {.name = "empty", .method = "Page.getFrameTree", .params = ""},
        {.name = "unknown method",
         .method = "Nope.nothing",
         .params = "{}",
         .error = 13,
         .errorText = R"({"code":-32601,"message":"'Nope.nothing' wasn't found"})"},
        {.name = "debugger statement",
         .method = "Runtime.evaluate",
         .params = R"js({"expression":"(function () { debugger; return 7; })()"})js",
         .result = R"({"result":{"type":"number","value":7,"description":"7"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = devtools(view, c.method, c.params);
        if (c.error != 0) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), (VXError{c.error, c.errorText}));
            continue;
        }
        ASSERT_TRUE(answer) << answer.error().description;
        if (c.result)
            EXPECT_EQ(*answer, *c.result);
        else
            EXPECT_TRUE(nlohmann::json::parse(*answer, nullptr, false).is_object()) << *answer;
    }
}

TEST_F(BrowserViewTest, WithoutAPageCallsAreNotReadyAndPendingOnesFailAtCloseInOrder)
{
    ENGINE_TEST_IN_CHILD();
    RecordingDelegate delegate;
    VXBrowserView detached(engine(), url("/a.html"));
    detached.setDelegate(&delegate);
    EXPECT_EQ(devtools(detached, "Runtime.evaluate", R"({"expression":"1"})").error(),
              (VXError{10, "The browser is not ready."}));
    detached.closeBrowserForcing(true);
    ASSERT_TRUE(waitUntil([&] { return delegate.closes == 1; }));
    detached.setDelegate(nullptr);

    RecordingDelegate recorder;
    VXBrowserView& view = openView(url("/a.html"), &recorder);
    waitForLoad(view, recorder);
    for (int i = 0; i < 3; ++i) {
        view.sendDevToolsMessage("Runtime.evaluate",
                                 R"js({"expression":"new Promise(() => {})","awaitPromise":true})js",
                                 [&recorder, i](VXResult<std::string> answer) {
                                     recorder.events.push_back("pending " + std::to_string(i) + " " +
                                                               std::to_string(answer ? 0 : answer.error().code) + " " +
                                                               (answer ? "" : answer.error().description));
                                 });
    }
    view.closeBrowser();
    ASSERT_TRUE(waitUntil([&] { return recorder.closes == 1; }));
    const std::vector<std::string> expected = {"pending 0 14 The browser closed.", "pending 1 14 The browser closed.",
                                               "pending 2 14 The browser closed.", "close"};
    EXPECT_EQ(std::vector(recorder.events.end() - 4, recorder.events.end()), expected);
    EXPECT_EQ(devtools(view, "Runtime.evaluate", R"({"expression":"1"})").error(),
              (VXError{10, "The browser is not ready."}));
}

TEST_F(BrowserViewTest, AnEventOfTheLimitsSizePassesAndOneByteMoreIsDropped)
{
    ENGINE_TEST_IN_CHILD();
    RecordingDelegate delegate;
    VXBrowserView& view = openView(url("/a.html"), &delegate);
    waitForLoad(view, delegate);
    view.setObservedDevToolsEvents({"Runtime.bindingCalled"});
    ASSERT_TRUE(devtools(view, "Runtime.addBinding", R"({"name":"report"})"));
    const std::string call = std::string("report('") + secretMarker + "'.repeat(100))";

    evaluate(view, call);
    ASSERT_TRUE(waitUntil([&] { return delegate.devToolsEvents.size() == 1; }));
    const std::size_t size = delegate.devToolsEvents[0].second.size();
    EXPECT_NE(delegate.devToolsEvents[0].second.find(secretMarker), std::string::npos);

    view.setMaxDevToolsEventBytes(size);
    evaluate(view, call);
    ASSERT_TRUE(waitUntil([&] { return delegate.devToolsEvents.size() == 2; }));
    EXPECT_EQ(delegate.devToolsEvents[1].second.size(), size);

    view.setMaxDevToolsEventBytes(size - 1);
    evaluate(view, call);
    const std::string line = "dropped Runtime.bindingCalled of " + std::to_string(size) + " bytes";
    ASSERT_TRUE(log().wait_for(line, std::chrono::seconds(60)));
    EXPECT_EQ(delegate.devToolsEvents.size(), 2u);

    // The page's own console reaches no output; nothing logged carries the marker.
    evaluate(view, std::string("console.log('") + secretMarker + "'); console.error('" + secretMarker + "')");
    EXPECT_EQ(log().count(secretMarker), 0u);
}

TEST_F(BrowserViewTest, FramesCommitOnceAndTheMainFramesNavigationFollowsWithItsKind)
{
    ENGINE_TEST_IN_CHILD();
    server_->route("/frames.html",
                   FixtureResponse{.body = "<title>Frames</title><iframe src=\"/inner.html\"></iframe>"});
    server_->route("/inner.html", FixtureResponse{.body = "<p>inner</p>"});
    RecordingDelegate delegate;
    VXBrowserView& view = openView(url("/frames.html"), &delegate);
    waitForLoad(view, delegate);
    ASSERT_TRUE(waitUntil([&] { return delegate.matching("document ").size() == 2; }));

    const auto documents = delegate.matching("document ");
    EXPECT_TRUE(documents[0].ends_with(" " + server_->url("/frames.html"))) << documents[0];
    EXPECT_TRUE(documents[1].ends_with(" " + server_->url("/inner.html"))) << documents[1];
    const auto first = std::find(delegate.events.begin(), delegate.events.end(), documents[0]);
    ASSERT_NE(first + 1, delegate.events.end());
    EXPECT_EQ(*(first + 1), "navigation " + server_->url("/frames.html") + " 0");
    EXPECT_EQ(delegate.matching("navigation ").size(), 1u);
    EXPECT_TRUE(delegate.has("url " + server_->url("/frames.html")));
    EXPECT_TRUE(delegate.has("title Frames"));
    EXPECT_EQ(view.title(), "Frames");
    const auto loading = delegate.matching("loading ");
    ASSERT_GE(loading.size(), 2u);
    EXPECT_TRUE(loading.front().starts_with("loading 1"));
    EXPECT_TRUE(loading.back().starts_with("loading 0"));

    // A script runs in a frame's current document.
    const std::string innerFrame = documents[1].substr(9, documents[1].find(' ', 9) - 9);
    view.executeJavaScript("document.title = 'from the frame'", QString::fromStdString(innerFrame));
    view.executeJavaScript("document.title = 'nowhere'", "no-such-frame");
    EXPECT_EQ(evaluate(view, "new Promise(r => setTimeout(() => r(frames[0].document.title), 200))"),
              "\"from the frame\"");

    delegate.events.clear();
    view.reload();
    ASSERT_TRUE(waitUntil([&] { return !delegate.matching("navigation ").empty(); }));
    EXPECT_EQ(delegate.matching("navigation ")[0], "navigation " + server_->url("/frames.html") + " 1");

    waitUntil([&] { return !view.isLoading(); });
    delegate.events.clear();
    view.loadURL(url("/b.html"));
    ASSERT_TRUE(waitUntil([&] { return !delegate.matching("navigation ").empty(); }));
    EXPECT_EQ(delegate.matching("navigation ")[0], "navigation " + server_->url("/b.html") + " 0");
    waitUntil([&] { return !view.isLoading() && view.canGoBack(); });

    delegate.events.clear();
    view.goBack();
    ASSERT_TRUE(waitUntil([&] { return !delegate.matching("navigation ").empty(); }));
    EXPECT_EQ(delegate.matching("navigation ")[0], "navigation " + server_->url("/frames.html") + " 2");
}

TEST_F(BrowserViewTest, NewWindowsAreAskedForAndNeverOpened)
{
    ENGINE_TEST_IN_CHILD();
    server_->route(
        "/links.html",
        FixtureResponse{.body = "<title>Links</title><a id=l href=\"/b.html\" "
                                "style=\"position:absolute;left:10px;top:10px;width:100px;height:40px\">b</a>"});
    RecordingDelegate delegate;
    VXBrowserView& view = openView(url("/links.html"), &delegate);
    waitForLoad(view, delegate);

    ASSERT_TRUE(
        devtools(view, "Runtime.evaluate", R"js({"expression":"window.open('/a.html'), 1","userGesture":true})js"));
    ASSERT_TRUE(waitUntil([&] { return delegate.matching("new-tab ").size() == 1; }));
    EXPECT_EQ(delegate.matching("new-tab ")[0], "new-tab " + server_->url("/a.html") + " 1");

    // Ctrl+click opens a link in a background tab.
    for (const char* type : {"mousePressed", "mouseReleased"}) {
        const std::string params = std::string(R"({"type":")") + type +
                                   R"(","x":30,"y":20,"button":"left","clickCount":1,"modifiers":2})";
        ASSERT_TRUE(devtools(view, "Input.dispatchMouseEvent", params));
    }
    ASSERT_TRUE(waitUntil([&] { return delegate.matching("new-tab ").size() == 2; }));
    EXPECT_EQ(delegate.matching("new-tab ")[1], "new-tab " + server_->url("/b.html") + " 0");
    EXPECT_EQ(view.currentURL(), url("/links.html"));
    EXPECT_EQ(engine().liveViewCount(), 1u);
}

// Holds the first navigation until the test says it is ready.
struct PreparingDelegate : RecordingDelegate {
    std::function<void()> ready;
    bool browserViewPrepareBeforeFirstNavigation(VXBrowserView&, std::function<void()> callback) override
    {
        ready = std::move(callback);
        return true;
    }
};

TEST_F(BrowserViewTest, PreparationHoldsTheFirstNavigationAndTheLatestURLLoadsOnce)
{
    ENGINE_TEST_IN_CHILD();
    PreparingDelegate delegate;
    VXBrowserView& view = openView(url("/a.html"), &delegate);
    ASSERT_TRUE(waitUntil([&] { return bool(delegate.ready); }));
    // The channel works while the navigation waits.
    EXPECT_EQ(evaluate(view, "1+1"), "2");
    view.loadURL(url("/b.html"));
    idle(std::chrono::milliseconds(300));
    EXPECT_TRUE(server_->requests().empty());
    delegate.ready();
    delegate.ready();
    waitForLoad(view, delegate);
    idle(std::chrono::milliseconds(300));
    EXPECT_EQ(requestsFor("/b.html"), 1u);
    EXPECT_EQ(requestsFor("/a.html"), 0u);
}

TEST_F(BrowserViewTest, AHeldViewMakesItsPageOnlyOnceReleased)
{
    ENGINE_TEST_IN_CHILD();
    RecordingDelegate firstDelegate;
    RecordingDelegate heldDelegate;
    VXBrowserView& first = openView(url("/a.html"), &firstDelegate);
    auto* held = new VXBrowserView(engine(), url("/b.html"));
    held->setDelegate(&heldDelegate);
    held->holdPage();
    held->setParent(first.window());
    held->show();
    waitForLoad(first, firstDelegate);
    idle(std::chrono::milliseconds(300));
    EXPECT_EQ(requestsFor("/b.html"), 0u);
    const auto early = devtools(*held, "Runtime.evaluate", R"({"expression":"1"})");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().code, VXBrowserView::errorNotReady);

    held->releasePage();
    waitForLoad(*held, heldDelegate);
    EXPECT_EQ(requestsFor("/b.html"), 1u);
    // Held again with its page, it goes on as before.
    held->holdPage();
    held->loadURL(url("/sample.html"));
    ASSERT_TRUE(waitUntil([&] { return requestsFor("/sample.html") == 1u && !held->isLoading(); }));
    held->setDelegate(nullptr);
}

TEST_F(BrowserViewTest, ClosedBeforeAnyWindowItClosesOnceAndNeverLoads)
{
    ENGINE_TEST_IN_CHILD();
    RecordingDelegate delegate;
    auto* view = new VXBrowserView(engine(), url("/a.html"));
    view->setDelegate(&delegate);
    view->closeBrowser();
    view->closeBrowserForcing(true);
    EXPECT_EQ(delegate.closes, 0);  // on a later turn
    ASSERT_TRUE(waitUntil([&] { return delegate.closes == 1; }));
    auto window = std::make_unique<QWidget>();
    view->setParent(window.get());
    window->show();
    idle(std::chrono::milliseconds(500));
    EXPECT_EQ(delegate.closes, 1);
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(engine().liveViewCount(), 0u);
    view->setDelegate(nullptr);
}

// Answers each script dialog as the row says, or deletes the asking view
// from inside the dialog's wait.
struct DialogDelegate : RecordingDelegate {
    std::vector<VXScriptDialog> asked;
    std::optional<std::pair<bool, QString>> answer;
    QPointer<VXBrowserView> deleteWhileAsked;
    VXScriptDialogAnswer late;
    bool browserViewRunScriptDialog(VXBrowserView&, const VXScriptDialog& dialog, VXScriptDialogAnswer reply) override
    {
        asked.push_back(dialog);
        if (answer) {
            reply(answer->first, answer->second);
            reply(!answer->first, QStringLiteral("second"));
        } else {
            late = std::move(reply);
            QTimer::singleShot(0, [view = deleteWhileAsked] { delete view.data(); });
        }
        return true;
    }
};

TEST_F(BrowserViewTest, ScriptDialogsReachTheDelegateAndItsFirstAnswerHolds)
{
    ENGINE_TEST_IN_CHILD();
    struct Case {
        const char* name;
        const char* script;
        VXScriptDialogKind kind;
        bool accept;
        const char* title;
    };
    const Case cases[] = {
        {"alert", "(alert('<b>a</b>'), 'done')", VXScriptDialogKind::alert, false, "done"},
        {"confirm accepted", "confirm('<b>a</b>')", VXScriptDialogKind::confirm, true, "true"},
        {"confirm refused", "confirm('<b>a</b>')", VXScriptDialogKind::confirm, false, "false"},
        {"prompt accepted", "prompt('<b>a</b>', 'default')", VXScriptDialogKind::prompt, true, "typed"},
        {"prompt refused", "prompt('<b>a</b>', 'default')", VXScriptDialogKind::prompt, false, "null"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = "/dialog/" + std::to_string(i);
        server_->route(
            path, FixtureResponse{.body = std::string("<script>document.title = String(") + c.script + ")</script>"});
        DialogDelegate delegate;
        delegate.answer = {c.accept, QStringLiteral("typed")};
        VXBrowserView& view = openView(url(path), &delegate);
        ASSERT_TRUE(waitUntil([&] { return view.title() == c.title; })) << view.title().toStdString();
        ASSERT_EQ(delegate.asked.size(), 1u);
        EXPECT_EQ(delegate.asked[0].kind, c.kind);
        EXPECT_EQ(delegate.asked[0].message, "<b>a</b>") << "as the page wrote it";
        EXPECT_EQ(delegate.asked[0].origin.startsWith(url("/").chopped(1)), true)
            << delegate.asked[0].origin.toStdString();
        EXPECT_EQ(delegate.asked[0].defaultText, c.kind == VXScriptDialogKind::prompt ? "default" : "");
        view.setDelegate(nullptr);
    }
}

TEST_F(BrowserViewTest, AViewDeletedWhileItsPageAsksGoesAndTheEngineGoesOn)
{
    ENGINE_TEST_IN_CHILD();
    server_->route("/ask.html", FixtureResponse{.body = "<script>confirm('stay?')</script>"});
    DialogDelegate delegate;
    VXBrowserView& view = openView(url("/ask.html"), &delegate);
    delegate.deleteWhileAsked = &view;
    ASSERT_TRUE(waitUntil([&] { return delegate.deleteWhileAsked.isNull(); }));
    EXPECT_EQ(delegate.asked.size(), 1u);
    delegate.late(true, {});  // an answer after the view went does nothing
    EXPECT_EQ(engine().liveViewCount(), 0u);

    RecordingDelegate next;
    VXBrowserView& other = openView(url("/a.html"), &next);
    waitForLoad(other, next);
    EXPECT_EQ(evaluate(other, "1+1"), "2");
}

// Grants, denies or leaves the request as the row says.
struct PermissionDelegate : RecordingDelegate {
    enum class Answer { grant, deny, grantThenDeny, notAnswered } answer = Answer::grant;
    std::vector<std::uint64_t> prompts;
    std::vector<unsigned> permissions;
    bool browserViewRequestsPermissions(VXBrowserView&, unsigned requested, const QString&, std::uint64_t promptID,
                                        std::function<void(bool)> decision) override
    {
        prompts.push_back(promptID);
        permissions.push_back(requested);
        switch (answer) {
        case Answer::grant:
            decision(true);
            break;
        case Answer::deny:
            decision(false);
            break;
        case Answer::grantThenDeny:
            decision(true);
            decision(false);
            break;
        case Answer::notAnswered:
            return false;
        }
        return true;
    }
};

TEST_F(BrowserViewTest, PermissionRequestsReachTheDelegateAndItsFirstDecisionHolds)
{
    ENGINE_TEST_IN_CHILD();
    using Answer = PermissionDelegate::Answer;
    // Asks for one permission and answers "granted" or "denied". Offscreen
    // there is no position, so a granted request times out.
    constexpr char notifications[] = "Notification.requestPermission()";
    constexpr char geolocation[] = "new Promise(r => navigator.geolocation.getCurrentPosition(() => r('granted'),"
                                   " e => r(e.code === e.PERMISSION_DENIED ? 'denied' : 'granted'), {timeout: 1000}))";
    struct Case {
        const char* name;
        const char* request;
        unsigned permission;
        Answer answer;
        bool hasDelegate;
        const char* result;
    };
    const Case cases[] = {
        {"grant", notifications, VXPermissionNotifications, Answer::grant, true, "\"granted\""},
        {"deny", notifications, VXPermissionNotifications, Answer::deny, true, "\"denied\""},
        {"decided twice", notifications, VXPermissionNotifications, Answer::grantThenDeny, true, "\"granted\""},
        {"not answered", notifications, VXPermissionNotifications, Answer::notAnswered, true, "\"denied\""},
        {"no delegate", notifications, VXPermissionNotifications, Answer::grant, false, "\"denied\""},
        {"location granted", geolocation, VXPermissionGeolocation, Answer::grant, true, "\"granted\""},
        {"location denied", geolocation, VXPermissionGeolocation, Answer::deny, true, "\"denied\""},
    };
    std::vector<std::uint64_t> allPrompts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A server of its own per row: the engine remembers a decision per origin.
        auto server = FixtureServer::start(std::filesystem::path(TAVELIN_SOURCE_DIR) / "tests/support/pages");
        ASSERT_TRUE(server);
        PermissionDelegate delegate;
        delegate.answer = c.answer;
        RecordingDelegate& recorder = delegate;
        VXBrowserView& view = openView(QString::fromStdString((*server)->url("/a.html")), &delegate);
        waitForLoad(view, recorder);
        if (!c.hasDelegate)
            view.setDelegate(nullptr);
        EXPECT_EQ(evaluate(view, c.request), c.result);
        if (c.hasDelegate) {
            ASSERT_EQ(delegate.prompts.size(), 1u);
            EXPECT_EQ(delegate.permissions[0], c.permission);
            EXPECT_NE(delegate.prompts[0], 0u);
            allPrompts.push_back(delegate.prompts[0]);
        }
        view.setDelegate(nullptr);
        view.closeBrowserForcing(true);
        waitUntil([&] { return engine().liveViewCount() == 0; });
    }
    std::sort(allPrompts.begin(), allPrompts.end());
    EXPECT_EQ(std::unique(allPrompts.begin(), allPrompts.end()), allPrompts.end()) << "prompt ids repeat";
}

TEST_F(BrowserViewTest, AnAuthenticationChallengeShowsTheServersPageAndAddressCredentialsSignIn)
{
    ENGINE_TEST_IN_CHILD();
    server_->route("/auth", FixtureResponse{.status = 401,
                                            .body = "<title>Denied</title><p>who are you</p>",
                                            .headers = {{"WWW-Authenticate", "Basic realm=\"fixture\""}}});
    // "ada:secret" in Base64.
    server_->route_authorized(
        "/auth", "Basic YWRhOnNlY3JldA==", FixtureResponse{.body = "<title>Signed in</title><p>welcome</p>"});

    RecordingDelegate refused;
    VXBrowserView& plain = openView(url("/auth"), &refused);
    waitForLoad(plain, refused);
    EXPECT_EQ(evaluate(plain, "document.title + ' ' + document.body.innerText"), "\"Denied who are you\"");
    EXPECT_EQ(requestsFor("/auth"), 1u);

    // The engine signs in with the address's own credentials, unasked.
    RecordingDelegate signedIn;
    const std::string withCredentials = "http://ada:secret@127.0.0.1:" + std::to_string(server_->port()) + "/auth";
    VXBrowserView& view = openView(QString::fromStdString(withCredentials), &signedIn);
    waitForLoad(view, signedIn);
    EXPECT_EQ(evaluate(view, "document.title + ' ' + document.body.innerText"), "\"Signed in welcome\"");
}

TEST_F(BrowserViewTest, FindWithNoTextSendsNothing)
{
    ENGINE_TEST_IN_CHILD();
    server_->route("/find.html", FixtureResponse{.body = "<p>needle and needle</p>"});
    RecordingDelegate delegate;
    VXBrowserView& view = openView(url("/find.html"), &delegate);
    waitForLoad(view, delegate);
    view.findText("", true, false, false);
    view.findText("needle", true, false, false);
    ASSERT_TRUE(waitUntil([&] { return !delegate.matching("find ").empty(); }));
    idle(std::chrono::milliseconds(200));
    EXPECT_EQ(delegate.matching("find "), (std::vector<std::string>{"find 2 1 1"}));
}

TEST_F(BrowserViewTest, AnswersOfAReplacedOrStoppedSearchNeverArrive)
{
    ENGINE_TEST_IN_CHILD();
    server_->route("/find.html", FixtureResponse{.body = "<p>needle and needle, needle</p>"});
    RecordingDelegate delegate;
    VXBrowserView& view = openView(url("/find.html"), &delegate);
    waitForLoad(view, delegate);
    // Qt answers each of the first two at once with nothing found, final.
    view.findText("needle", true, false, false);
    view.findText("needl", true, false, false);
    view.stopFinding(false);
    view.findText("and", true, false, false);
    ASSERT_TRUE(waitUntil([&] { return !delegate.matching("find ").empty(); }));
    idle(std::chrono::milliseconds(200));
    EXPECT_EQ(delegate.matching("find "), (std::vector<std::string>{"find 1 1 1"}));
}

TEST_F(BrowserViewTest, StoppingKeepsTheActiveMatchSelectedUnlessToldToClearIt)
{
    ENGINE_TEST_IN_CHILD();
    server_->route("/find.html", FixtureResponse{.body = "<p>one needle and another needle</p>"});
    struct Case {
        bool clearSelection;
        const char* selection;
    };
    for (const Case& c : {Case{false, "\"needle\""}, Case{true, "\"\""}}) {
        SCOPED_TRACE(c.clearSelection);
        RecordingDelegate delegate;
        VXBrowserView& view = openView(url("/find.html"), &delegate);
        waitForLoad(view, delegate);
        view.findText("needle", true, false, false);
        ASSERT_TRUE(waitUntil([&] { return delegate.has("find 2 1 1"); }));
        view.findText("needle", true, false, true);
        ASSERT_TRUE(waitUntil([&] { return delegate.has("find 2 2 1"); }));
        ASSERT_EQ(evaluate(view, "window.selections = []; document.addEventListener('selectionchange',"
                                 " () => selections.push(getSelection().toString())); true"),
                  "true");
        view.stopFinding(c.clearSelection);
        // Stopping selects the active match first, whatever comes after; the
        // page hears of one change at least, possibly of both at once.
        ASSERT_TRUE(waitUntil([&] { return evaluate(view, "selections.length > 0") == "true"; }));
        EXPECT_TRUE(waitUntil([&] { return evaluate(view, "getSelection().toString()") == c.selection; }))
            << evaluate(view, "selections");
    }
}

TEST_F(BrowserViewTest, EditCommandsActWhereThePageHasTheFocus)
{
    ENGINE_TEST_IN_CHILD();
    server_->route("/edit.html", FixtureResponse{.body = R"(<input id="f" value="hello world">)"});
    RecordingDelegate delegate;
    VXBrowserView& view = openView(url("/edit.html"), &delegate);
    waitForLoad(view, delegate);
    QWidget* window = view.window();
    window->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window; }));
    view.focusPage();
    ASSERT_EQ(evaluate(view, "(() => { const f = document.getElementById('f'); f.focus();"
                             " f.setSelectionRange(11, 11); return document.activeElement === f; })()"),
              "true");
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));

    const std::string field = "(() => { const f = document.getElementById('f');"
                              " return f.value + '|' + f.selectionStart + '-' + f.selectionEnd; })()";
    struct Step {
        VXEditCommand command;
        const char* field;
        const char* clipboard;
    };
    // Each step leaves the field and the clipboard as the step before did not.
    constexpr Step steps[] = {
        {VXEditCommand::selectAll, "\"hello world|0-11\"", "before"},
        {VXEditCommand::copy, "\"hello world|0-11\"", "hello world"},
        {VXEditCommand::deleteSelection, "\"|0-0\"", "hello world"},
        {VXEditCommand::undo, "\"hello world|0-11\"", "hello world"},
        {VXEditCommand::redo, "\"|0-0\"", "hello world"},
        {VXEditCommand::paste, "\"hello world|11-11\"", "hello world"},
        {VXEditCommand::selectAll, "\"hello world|0-11\"", "hello world"},
        {VXEditCommand::cut, "\"|0-0\"", "hello world"},
        {VXEditCommand::pasteAndMatchStyle, "\"hello world|11-11\"", "hello world"},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        view.edit(steps[i].command);
        EXPECT_TRUE(waitUntil([&] {
            return evaluate(view, field) == steps[i].field &&
                   QGuiApplication::clipboard()->text() == QLatin1String(steps[i].clipboard);
        })) << evaluate(view, field)
            << " " << QGuiApplication::clipboard()->text().toStdString();
    }
}

// The page's menu offers nothing that does nothing here: no window of its own
// (every window is a tab) and no Inspect (each view's DevTools page is the
// hidden channel), whatever was right-clicked.
TEST_F(BrowserViewTest, ThePagesMenuOffersNoNewWindowAndNoInspect)
{
    ENGINE_TEST_IN_CHILD();
    server_->route("/menus.html",
                   FixtureResponse{.body = "<style>*{margin:0} body>*{position:fixed;left:0;width:200px;height:60px}"
                                           "</style><a href='/b.html' style='top:0;display:block'>b</a>"
                                           "<p id=s style='top:100px'>selected words</p>"
                                           "<input id=i style='top:200px'>"});
    RecordingDelegate delegate;
    VXBrowserView& view = openView(url("/menus.html"), &delegate);
    waitForLoad(view, delegate);
    struct Case {
        const char* context;
        const char* setup;
        int y;
        const char* offered;  // one item that shows the menu is the context's
    };
    const Case cases[] = {
        {"page", "", 400, "reload"},
        {"link", "", 30, "new tab"},
        {"selection", "getSelection().selectAllChildren(s)", 130, "copy"},
        {"editable", "i.focus()", 230, "select all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.context);
        evaluate(view, c.setup);
        for (const char* type : {"mousePressed", "mouseReleased"}) {
            const std::string params = std::string(R"({"type":")") + type + R"(","x":50,"y":)" + std::to_string(c.y) +
                                       R"(,"button":"right","clickCount":1})";
            ASSERT_TRUE(devtools(view, "Input.dispatchMouseEvent", params));
        }
        ASSERT_TRUE(waitUntil([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr; }));
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QStringList shown;
        for (QAction* action : menu->actions())
            if (action->isVisible() && !action->isSeparator())
                shown << action->text().remove(u'&');
        menu->close();
        ASSERT_TRUE(waitUntil([] { return QApplication::activePopupWidget() == nullptr; }));
        const std::string items = shown.join(", ").toStdString();
        EXPECT_EQ(shown.filter(QLatin1String(c.offered), Qt::CaseInsensitive).size(), 1) << items;
        EXPECT_TRUE(shown.filter(QStringLiteral("window"), Qt::CaseInsensitive).isEmpty()) << items;
        EXPECT_TRUE(shown.filter(QStringLiteral("inspect"), Qt::CaseInsensitive).isEmpty()) << items;
    }
}

TEST_F(BrowserViewTest, AClickWritesTheClipboardAndNoPageReadsIt)
{
    ENGINE_TEST_IN_CHILD();
    server_->route("/copy.html",
                   FixtureResponse{.body = "<title>ready</title>"
                                           "<button id=copy style='position:fixed;left:0;top:0;width:200px;"
                                           "height:100px'>Copy</button><script>"
                                           "copy.onclick = () => navigator.clipboard.writeText('copied text')"
                                           ".then(() => navigator.clipboard.readText())"
                                           ".then(t => document.title = 'read ' + t,"
                                           " e => document.title = e.name + ': ' + e.message);"
                                           "</script>"});
    RecordingDelegate delegate;
    VXBrowserView& view = openView(url("/copy.html"), &delegate);
    waitForLoad(view, delegate);
    QWidget* window = view.window();
    window->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window; }));
    view.focusPage();
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));

    // A real click, so the page has its user gesture.
    for (const char* type : {"mousePressed", "mouseReleased"}) {
        const std::string params = std::string(R"({"type":")") + type +
                                   R"(","x":50,"y":50,"button":"left","clickCount":1})";
        ASSERT_TRUE(devtools(view, "Input.dispatchMouseEvent", params));
    }
    ASSERT_TRUE(waitUntil([&] { return evaluate(view, "document.title") != "\"ready\""; }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("copied text"));
    // The write went through; the read after it is refused.
    EXPECT_EQ(evaluate(view, "document.title").rfind("\"NotAllowedError", 0), 0u) << evaluate(view, "document.title");
}

TEST_F(BrowserViewTest, WindowShortcutsComeFirstAndOtherCtrlKeysReachThePage)
{
    ENGINE_TEST_IN_CHILD();
    RecordingDelegate delegate;
    VXBrowserView& view = openView(url("/a.html"), &delegate);
    waitForLoad(view, delegate);
    QWidget* window = view.window();
    int newTabs = 0;
    auto* newTab = new QAction(window);
    newTab->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    QObject::connect(newTab, &QAction::triggered, [&newTabs] { ++newTabs; });
    window->addAction(newTab);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    view.focusPage();
    ASSERT_TRUE(waitUntil([] { return QApplication::focusWidget() != nullptr; }));

    // What reaches the page's input widget; offscreen, the engine itself
    // takes no key events from it, so the widget is where the page begins.
    struct KeyRecorder final : QObject {
        std::vector<std::string> keys;
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() != QEvent::KeyPress)
                return false;
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() != Qt::Key_Control) {
                keys.push_back((key->modifiers().testFlag(Qt::ControlModifier) ? "ctrl+" : "") +
                               QKeySequence(key->key()).toString().toLower().toStdString());
            }
            return false;
        }
    } recorder;
    QWidget* input = QApplication::focusWidget();
    input->installEventFilter(&recorder);
    // Through the window system, as a user's keys come.
    QTest::keyClick(window->windowHandle(), Qt::Key_T, Qt::ControlModifier);
    QTest::keyClick(window->windowHandle(), Qt::Key_K, Qt::ControlModifier);
    input->removeEventFilter(&recorder);
    EXPECT_EQ(newTabs, 1);
    EXPECT_EQ(recorder.keys, (std::vector<std::string>{"ctrl+k"}));
}

TEST_F(BrowserViewTest, AShownButCoveredViewAnswersScreenshots)
{
    ENGINE_TEST_IN_CHILD();
    RecordingDelegate delegate;
    VXBrowserView& view = openView(url("/a.html"), &delegate);
    waitForLoad(view, delegate);
    auto* cover = new QWidget(view.window());
    cover->setAutoFillBackground(true);
    cover->setGeometry(view.geometry());
    cover->show();
    cover->raise();
    const auto shot = devtools(view, "Page.captureScreenshot", R"({"format":"jpeg","quality":60})");
    ASSERT_TRUE(shot) << shot.error().description;
    const auto value = nlohmann::json::parse(*shot, nullptr, false);
    ASSERT_TRUE(value.is_object());
    EXPECT_GT(value.value("data", std::string()).size(), 100u);
    EXPECT_FALSE(view.certificateValid());  // a plain HTTP page
}

TEST_F(BrowserViewTest, ACoveredViewHidesItsPageButForScreenshots)
{
    ENGINE_TEST_IN_CHILD();
    server_->route("/red.html", FixtureResponse{.body = "<title>Red</title><body style='background:#ff0000'>"});
    RecordingDelegate topDelegate, delegate;
    VXBrowserView* view = openCoveredView("/red.html", topDelegate, delegate);
    const auto visibility = [&] { return evaluate(*view, "document.visibilityState"); };
    EXPECT_EQ(visibility(), R"("hidden")");

    const auto shot = devtools(*view, "Page.captureScreenshot", R"({"format":"png"})");
    ASSERT_TRUE(shot) << shot.error().description;
    const auto value = nlohmann::json::parse(*shot, nullptr, false);
    ASSERT_TRUE(value.is_object());
    const QImage image = QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(value.value("data", ""))));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() / 2), QColor(255, 0, 0)) << "the page itself";
    EXPECT_TRUE(waitUntil([&] { return visibility() == R"("hidden")"; })) << "hidden again after the capture";

    view->setCovered(false);
    EXPECT_TRUE(waitUntil([&] { return visibility() == R"("visible")"; }));
    view->setCovered(true);
    EXPECT_TRUE(waitUntil([&] { return visibility() == R"("hidden")"; }));
}

TEST_F(BrowserViewTest, ACoveredViewTakesInputAndHidesItsPageAgain)
{
    ENGINE_TEST_IN_CHILD();
    routeButtonPage();
    RecordingDelegate topDelegate, delegate;
    VXBrowserView* view = openCoveredView("/button.html", topDelegate, delegate);
    const auto visibility = [&] { return evaluate(*view, "document.visibilityState"); };
    EXPECT_EQ(visibility(), R"("hidden")");

    ASSERT_NO_FATAL_FAILURE(leftClick(*view));
    EXPECT_EQ(evaluate(*view, "window.clicks"), "1") << "the click reached the covered page";
    EXPECT_TRUE(waitUntil([&] { return visibility() == R"("hidden")"; })) << "hidden again after the input";
}

// A page uncovered has painted nothing since it was hidden: a click sent at
// once still lands.
TEST_F(BrowserViewTest, AnUncoveredViewTakesAClickAtOnce)
{
    ENGINE_TEST_IN_CHILD();
    routeButtonPage();
    RecordingDelegate topDelegate, delegate;
    VXBrowserView* view = openCoveredView("/button.html", topDelegate, delegate);
    view->setCovered(false);
    view->raise();
    ASSERT_NO_FATAL_FAILURE(leftClick(*view));
    EXPECT_EQ(evaluate(*view, "window.clicks"), "1") << "the click reached the page";
}

}  // namespace
}  // namespace tavelin::engine::test
