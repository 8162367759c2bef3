// The TypeScript loop of page tabs over scripted views and the real core:
// what reaches the view, in which order, and what is logged.

#include "ui/app/tabs/typescript_pages.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ui/app/tabs/model_test_support.h"
#include "ui/app/tabs/typescript_test_hooks.h"

namespace tavelin::tabs::test {
namespace {

using Json = nlohmann::json;

// The set-up commands that prepare() sends to a new tab; sent() and sentCount() skip this many
// messages. A change to the set-up sequence has to change this number too, or every index and
// count in these tests shifts.
constexpr std::size_t setupCount = 5;
// Ends in a slash, so page + "a.ts" is a complete URL; the origin below has none, as origins are
// written without a path.
const std::string page = "http://127.0.0.1:8000/";
const std::string origin = "http://127.0.0.1:8000";

Json frameEvent(const std::string& id, const std::string& url, const std::string& securityOrigin,
                const std::optional<std::string>& parent = std::nullopt)
{
    Json frame = {{"id", id}, {"url", url}, {"securityOrigin", securityOrigin}};
    if (parent)
        frame["parentId"] = *parent;
    return {{"frame", frame}};
}

// The default Referer has the same origin as the frame that pageWithMainFrame() reports, so
// frameToAwait() finds nothing to wait for. Passing std::nullopt leaves the header out instead of
// sending an empty one.
Json pauseEvent(const std::string& requestID, const std::string& frameID, const std::string& url,
                const std::string& type = "Script", const std::optional<std::string>& referer = page)
{
    Json headers = Json::object();
    if (referer)
        headers["Referer"] = *referer;
    return {{"requestId", requestID},
            {"frameId", frameID},
            {"resourceType", type},
            {"request", {{"url", url}, {"method", "GET"}, {"headers", headers}}}};
}

Json bindingEvent(int id, const std::string& source = "let n: number = 1;")
{
    // The payload is dumped to a string first, because it travels as JSON text inside the event's
    // own JSON. The context id 5 below comes back as "contextId" in the Runtime.evaluate that
    // answers the call.
    Json payload = {{"id", id}, {"url", page + "#inline-ts-1"}, {"kind", "classic"}, {"source", source}};
    return {{"name", "__tavelinTsTransform"}, {"payload", payload.dump()}, {"executionContextId", 5}};
}

class TypeScriptLoopTest : public ModelTest {
protected:
    // An hour keeps the timer from releasing anything during a test, so a held script moves on
    // only through an event or a frame tree. Tests of the timer set 10 ms before they open a tab,
    // since TypeScriptPages takes the wait in its constructor and has no setter.
    TypeScriptLoopTest() { timings.typeScriptFrameWait = std::chrono::hours(1); }
    // The hooks are reached through a free function rather than the fixture, so a failure or hold
    // set by one test has to be undone here before the next one runs.
    ~TypeScriptLoopTest() override { typeScriptHooks().reset(); }

    void event(Tab& tab, const std::string& method, const Json& params)
    {
        // Goes in through the view's delegate, the way the engine reports events, so the tab's
        // forwarding to its session is exercised as well.
        view(tab).delegate()->pageDidReceiveDevToolsEvent(method, params.dump());
    }

    // The messages sent after the set-up commands, as JSON.
    std::vector<Json> sent(Tab& tab)
    {
        std::vector<Json> messages;
        const auto& all = view(tab).messages;
        // With set-up still incomplete the loop body never runs and the result is empty, so an
        // empty result alone does not prove that set-up has finished.
        for (std::size_t i = setupCount; i < all.size(); ++i)
            messages.push_back(Json::parse(all[i]));
        return messages;
    }

    bool sentCount(Tab& tab, std::size_t n)
    {
        // Waits for at least n messages and then demands exactly n: for n = 2 the wait ends at 7
        // messages, and 8 would fail. An extra message that comes after the check goes unnoticed,
        // so tests that must rule one out idle and count again.
        return runUntil([&] { return view(tab).messages.size() >= setupCount + n; }) &&
               view(tab).messages.size() == setupCount + n;
    }

    std::vector<std::string> methods(Tab& tab)
    {
        std::vector<std::string> names;
        for (const Json& message : sent(tab))
            names.push_back(message["method"]);
        return names;
    }

    Tab& pageWithMainFrame()
    {
        Tab& tab = openPage(page);
        // Reporting a main frame gives the session what it needs to decide, so scripts paused
        // after this do not wait for Page.getFrameTree.
        event(tab, "Page.frameNavigated", frameEvent("main", page, origin));
        return tab;
    }

    TypeScriptSession& session(Tab& tab) { return *sessionOf(tab); }
    std::shared_ptr<TypeScriptSession> sessionOf(Tab& tab);
};

// The session is the tab's own; the tests reach it through its events only,
// except for the counters they wait on.
std::shared_ptr<TypeScriptSession> TypeScriptLoopTest::sessionOf(Tab& tab)
{
    // Shared ownership lets a test keep the session and read its counters after the tab has
    // closed.
    return tab.typeScriptSession();
}

TEST_F(TypeScriptLoopTest, TheSetupCommandsReachANewTabInOrderBeforeItsPageLoads)
{
    Tab& tab = manager().open(QString::fromStdString(page), true, nullptr, std::nullopt, FirstVisit::record, false);
    ScriptedPageView& scripted = view(tab);
    EXPECT_EQ(scripted.observed, TypeScriptPages::observedEvents());
    // Stays empty until `ready` runs, then holds the number of messages sent by that moment, so
    // one variable shows both whether and when it was called.
    std::optional<std::size_t> sentBeforeReady;
    scripted.delegate()->pagePrepareBeforeFirstNavigation([&] { sentBeforeReady = scripted.messages.size(); });
    // The page waits for an answer that shows the engine has taken them.
    EXPECT_FALSE(sentBeforeReady);
    // The probe is answered by its method name and is not among the view's `messages`; that is why
    // the count below is still 5 and not 6.
    ASSERT_TRUE(scripted.answer("Runtime.runIfWaitingForDebugger", std::string("{}")));
    ASSERT_EQ(sentBeforeReady, setupCount);
    std::vector<std::string> order;
    for (const auto& message : scripted.messages)
        order.push_back(Json::parse(message)["method"]);
    EXPECT_EQ(order, (std::vector<std::string>{"Runtime.enable", "Runtime.addBinding", "Page.enable",
                                               "Page.addScriptToEvaluateOnNewDocument", "Fetch.enable"}));
}

TEST_F(TypeScriptLoopTest, AFailingSetupIsLoggedAndThePageStillLoads)
{
    // Set before the tab is opened, so that the failure is in place when the set-up commands are
    // asked for.
    typeScriptHooks().failSetup("no engine");
    Tab& tab = manager().open(QString::fromStdString(page), true, nullptr, std::nullopt, FirstVisit::record, false);
    bool ready = false;
    view(tab).delegate()->pagePrepareBeforeFirstNavigation([&] { ready = true; });
    // Checked without running the loop: after a failed set-up prepare() has to call `ready` before
    // it returns, because no answer from the engine will come to trigger it.
    EXPECT_TRUE(ready);
    EXPECT_TRUE(view(tab).messages.empty());
    EXPECT_EQ(log->count("TypeScript setup failed: no engine"), 1u);
}

TEST_F(TypeScriptLoopTest, TheFirstDocumentsScriptsWaitForOneFrameTreeAndAreDecidedInArrivalOrder)
{
    // No frame has been reported yet, so both pauses below are held; the first one causes the
    // frame-tree request and the second has to share it.
    Tab& tab = openPage(page);
    event(tab, "Fetch.requestPaused", pauseEvent("r1", "main", page + "a.ts"));
    event(tab, "Fetch.requestPaused", pauseEvent("r2", "main", page + "b.ts"));
    ASSERT_TRUE(runUntil([&] { return view(tab).sent("Page.getFrameTree").size() == 1; }));
    // Leaves time for a wrong second tree request or an early decision to show up before the
    // checks that there is none.
    idle(std::chrono::milliseconds(20));
    EXPECT_EQ(view(tab).sent("Page.getFrameTree").size(), 1u);
    EXPECT_TRUE(view(tab).resourceLoads.empty());
    EXPECT_TRUE(sent(tab).empty());

    Json tree = {{"frameTree", {{"frame", frameEvent("main", page, origin)["frame"]}}}};
    // One answer releases both held requests, and the loads have to start in the order in which
    // the pauses came.
    ASSERT_TRUE(view(tab).answer("Page.getFrameTree", tree.dump()));
    ASSERT_TRUE(runUntil([&] { return view(tab).resourceLoads.size() == 2; }));
    EXPECT_EQ(view(tab).resourceLoads[0]->url.toStdString(), page + "a.ts");
    EXPECT_EQ(view(tab).resourceLoads[1]->url.toStdString(), page + "b.ts");
    EXPECT_EQ(view(tab).resourceLoads[0]->frameURL, QString::fromStdString(page));
    EXPECT_TRUE(view(tab).resourceLoads[0]->credentials);
    EXPECT_TRUE(session(tab).framesComplete());

    // A later script of the tab never waits again.
    event(tab, "Fetch.requestPaused", pauseEvent("r3", "other", page + "c.ts"));
    // The frame "other" is not in the tree, yet the request is answered at once: with the frame
    // list complete, an unknown frame means a native load and not another wait.
    ASSERT_TRUE(sentCount(tab, 1));
    EXPECT_EQ(sent(tab)[0]["method"], "Fetch.continueRequest");
    EXPECT_EQ(view(tab).sent("Page.getFrameTree").size(), 1u);
}

TEST_F(TypeScriptLoopTest, TheTimerReleasesTheWaitingScriptsAndALateTreeOnlyAddsFrames)
{
    // Short enough for the timer to fire while the tree request is still unanswered.
    timings.typeScriptFrameWait = std::chrono::milliseconds(10);
    Tab& tab = openPage(page);
    event(tab, "Fetch.requestPaused", pauseEvent("r1", "main", page + "a.ts"));
    event(tab, "Fetch.requestPaused", pauseEvent("r2", "main", page + "b.ts"));
    ASSERT_TRUE(sentCount(tab, 2));
    // No frames known: the browser loads both itself, in arrival order.
    EXPECT_EQ(sent(tab)[0]["params"]["requestId"], "r1");
    EXPECT_EQ(sent(tab)[1]["params"]["requestId"], "r2");
    // A tree answer that never comes must not leave a page hanging, so requests are continued once
    // the wait is over.
    EXPECT_EQ(methods(tab), (std::vector<std::string>{"Fetch.continueRequest", "Fetch.continueRequest"}));

    Json tree = {{"frameTree", {{"frame", frameEvent("main", page, origin)["frame"]}}}};
    // The navigation arrives before the tree that was asked for earlier, so the tree's entry for
    // "main" is stale by the time it is answered.
    event(tab, "Page.frameNavigated", frameEvent("main", page + "later", origin));
    ASSERT_TRUE(view(tab).answer("Page.getFrameTree", tree.dump()));
    // The navigation event alone can already satisfy this, so the idle below gives the late tree
    // time to be merged before the URL is compared.
    ASSERT_TRUE(runUntil([&] { return session(tab).frames().size() == 1; }));
    idle(std::chrono::milliseconds(20));
    // The events' frame wins over the tree's; nothing more is sent.
    EXPECT_EQ(session(tab).frames()[0].url, page + "later");
    EXPECT_EQ(sent(tab).size(), 2u);
}

TEST_F(TypeScriptLoopTest, SixteenBindingCallsInFlightRefuseTheNextUntilOneEnds)
{
    Tab& tab = pageWithMainFrame();
    // Held transforms keep their slots, which lets the test fill the tab to its limit and keep it
    // there.
    typeScriptHooks().holdBindings(true);
    for (int id = 1; id <= TypeScriptSession::maxPending; ++id)
        event(tab, "Runtime.bindingCalled", bindingEvent(id));
    // pending() counts calls that are queued as well as those running: here 16 are taken while
    // only 2 are inside the transform and 14 wait for a pool thread.
    ASSERT_TRUE(runUntil([&] { return session(tab).pending() == TypeScriptSession::maxPending; }));
    // Two transforms run at once; the others wait their turn.
    ASSERT_TRUE(runUntil([&] { return typeScriptHooks().heldBindings() == 2; }));

    event(tab, "Runtime.bindingCalled", bindingEvent(17));
    // The refusal arrives while all 16 are still held, so it does not go through the busy
    // transform pool.
    ASSERT_TRUE(sentCount(tab, 1));
    EXPECT_EQ(sent(tab)[0]["method"], "Runtime.evaluate");
    // The arguments are the call's id, the result and the error text; a null result together with
    // a text means refused.
    EXPECT_EQ(sent(tab)[0]["params"]["expression"],
              R"(__tavelinTsResolve(17, null, "too many TypeScript scripts at once in this tab"))");
    EXPECT_EQ(sent(tab)[0]["params"]["contextId"], 5);

    typeScriptHooks().holdBindings(false);
    // One refusal and 16 answers make 17 messages after the set-up.
    ASSERT_TRUE(sentCount(tab, 1 + TypeScriptSession::maxPending));
    // An answer can reach the view before its slot is given back, so the test waits for zero;
    // otherwise call 18 could still meet a full tab.
    ASSERT_TRUE(runUntil([&] { return session(tab).pending() == 0; }));
    event(tab, "Runtime.bindingCalled", bindingEvent(18));
    ASSERT_TRUE(sentCount(tab, 2 + TypeScriptSession::maxPending));
    const std::string answer = sent(tab).back()["params"]["expression"];
    // The opening quote shows that the second argument is a string, meaning transformed code,
    // where a refusal has null.
    EXPECT_TRUE(answer.starts_with("__tavelinTsResolve(18, \"")) << answer;
}

TEST_F(TypeScriptLoopTest, AtSixteenInFlightAPausedLoadIsContinuedNatively)
{
    // Loads and binding calls draw on the same slots, so inline scripts alone can use up the limit
    // for a paused request. Unlike an inline script, the request is not refused with an error,
    // since the browser can still load it.
    Tab& tab = pageWithMainFrame();
    typeScriptHooks().holdBindings(true);
    for (int id = 1; id <= TypeScriptSession::maxPending; ++id)
        event(tab, "Runtime.bindingCalled", bindingEvent(id));
    ASSERT_TRUE(runUntil([&] { return session(tab).pending() == TypeScriptSession::maxPending; }));
    event(tab, "Fetch.requestPaused", pauseEvent("r1", "main", page + "a.ts"));
    ASSERT_TRUE(sentCount(tab, 1));
    EXPECT_EQ(sent(tab)[0]["method"], "Fetch.continueRequest");
    EXPECT_EQ(sent(tab)[0]["params"]["requestId"], "r1");
    EXPECT_TRUE(view(tab).resourceLoads.empty());
    EXPECT_EQ(log->count("TypeScript backlog full; loading natively"), 1u);
}

TEST_F(TypeScriptLoopTest, ALoadedScriptIsFulfilledWithItsTransformAndAFailedLoadContinues)
{
    Tab& tab = pageWithMainFrame();
    event(tab, "Fetch.requestPaused", pauseEvent("r1", "main", page + "a.ts"));
    event(tab, "Fetch.requestPaused", pauseEvent("r2", "main", page + "b.ts"));
    ASSERT_TRUE(runUntil([&] { return view(tab).resourceLoads.size() == 2; }));
    // A load takes its slot when it starts and keeps it until its answer has been worked out, so
    // two unfinished loads count as two.
    EXPECT_EQ(session(tab).pending(), 2);
    const std::string body = "let n: number = 1;\n";
    // The body is 19 bytes with its newline, matching the Content-Length given here.
    view(tab).resourceLoads[0]->completion(200, engine::VXResourceHeaders{{"Content-Length", "19"}},
                                           QByteArray::fromStdString(body));
    // Status 0 with neither headers nor body is how these tests report a load that failed.
    view(tab).resourceLoads[1]->completion(0, std::nullopt, std::nullopt);
    ASSERT_TRUE(sentCount(tab, 2));
    ASSERT_TRUE(runUntil([&] { return session(tab).pending() == 0; }));
    // Looked up by request id, because two transforms can run at once and the two answers may
    // arrive in either order.
    for (const Json& message : sent(tab)) {
        if (message["params"]["requestId"] == "r1") {
            EXPECT_EQ(message["method"], "Fetch.fulfillRequest");
            EXPECT_EQ(message["params"]["responseCode"], 200);
        } else {
            EXPECT_EQ(message["method"], "Fetch.continueRequest");
        }
    }
}

TEST_F(TypeScriptLoopTest, TheStageSinkTimesEachStageOfALoadAndOfAnInlineScript)
{
    std::mutex mutex;
    std::multimap<TypeScriptStage, std::chrono::nanoseconds> stages;
    // Installed before the first tab opens, as setStageSink() requires. It is called from several
    // threads, hence the mutex around the map.
    manager().typeScript()->setStageSink([&](TypeScriptStage stage, std::chrono::nanoseconds took) {
        std::lock_guard lock(mutex);
        stages.emplace(stage, took);
    });
    Tab& tab = pageWithMainFrame();
    event(tab, "Fetch.requestPaused", pauseEvent("r1", "main", page + "a.ts"));
    ASSERT_TRUE(runUntil([&] { return view(tab).resourceLoads.size() == 1; }));
    // The load is left open for 30 ms, which gives the load stage a known lower bound to check.
    idle(std::chrono::milliseconds(30));
    view(tab).resourceLoads[0]->completion(200, engine::VXResourceHeaders{}, QByteArray("let n: number = 1;"));
    event(tab, "Runtime.bindingCalled", bindingEvent(1));
    ASSERT_TRUE(sentCount(tab, 2));
    ASSERT_TRUE(runUntil([&] { return session(tab).pending() == 0; }));
    std::lock_guard lock(mutex);
    // Only the paused request has a decision and a load. Transform and fulfil are counted twice,
    // once for the request and once for the inline script.
    EXPECT_EQ(stages.count(TypeScriptStage::decision), 1u);
    ASSERT_EQ(stages.count(TypeScriptStage::load), 1u);
    EXPECT_GE(stages.find(TypeScriptStage::load)->second, std::chrono::milliseconds(30));
    EXPECT_EQ(stages.count(TypeScriptStage::transform), 2u);
    EXPECT_EQ(stages.count(TypeScriptStage::fulfil), 2u);
}

TEST_F(TypeScriptLoopTest, AFailedCoreCallForAPausedRequestStillLetsTheBrowserLoadIt)
{
    // Lets the load itself succeed and fails only the core call that follows it, so the fallback
    // after a completed load is what gets tested.
    typeScriptHooks().failLoads(true);
    Tab& tab = pageWithMainFrame();
    event(tab, "Fetch.requestPaused", pauseEvent("r1", "main", page + "a.ts"));
    ASSERT_TRUE(runUntil([&] { return view(tab).resourceLoads.size() == 1; }));
    view(tab).resourceLoads[0]->completion(200, engine::VXResourceHeaders{}, QByteArray("let n = 1;"));
    ASSERT_TRUE(sentCount(tab, 1));
    EXPECT_EQ(sent(tab)[0]["method"], "Fetch.continueRequest");
    EXPECT_EQ(log->count("Fetch.requestPaused: the load could not be finished"), 1u);

    // An event the core cannot read is logged; nothing can answer it.
    view(tab).delegate()->pageDidReceiveDevToolsEvent("Fetch.requestPaused", R"({"requestId":"r2")");
    // The text above lacks its closing brace, which event() could not produce from a Json value.
    // Continuing natively needs the same unreadable params, so the idle and the exact count below
    // make sure the failure is logged once and not again by the fallback.
    ASSERT_TRUE(runUntil([&] { return log->count("Fetch.requestPaused: bad DevTools event") >= 1; }));
    idle(std::chrono::milliseconds(20));
    EXPECT_EQ(log->count("Fetch.requestPaused: bad DevTools event"), 1u);
    EXPECT_EQ(sent(tab).size(), 1u);
}

TEST_F(TypeScriptLoopTest, AFailedBindingCallIsRefusedSoTheLoaderGoesOn)
{
    typeScriptHooks().failBindings(true);
    Tab& tab = pageWithMainFrame();
    event(tab, "Runtime.bindingCalled", bindingEvent(3));
    ASSERT_TRUE(sentCount(tab, 1));
    // The answer still carries the call's id, 3, so the loader can match the refusal to the script
    // it is waiting for.
    EXPECT_EQ(sent(tab)[0]["params"]["expression"],
              R"(__tavelinTsResolve(3, null, "the TypeScript transform failed"))");
    EXPECT_EQ(log->count("inline TypeScript: the TypeScript transform failed"), 1u);
    // The failure path has to give its slot back too; otherwise 16 failures would block the tab's
    // TypeScript for good.
    ASSERT_TRUE(runUntil([&] { return session(tab).pending() == 0; }));
}

TEST_F(TypeScriptLoopTest, AFileScriptIsReadByTheCoreNotTheBrowsersLoader)
{
    // The process id keeps test runs going on at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("tavelin-ts-loop-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads it.
    std::ofstream(folder / "hello.ts") << "const greeting: string = 'hi';\ndocument.title = greeting;\n";
    const std::string url = "file://" + (folder / "hello.ts").string();
    Tab& tab = manager().open(QString::fromStdString(url), true, nullptr, std::nullopt, FirstVisit::record, true);
    view(tab).delegate()->pagePrepareBeforeFirstNavigation([] {});
    // The script is itself the document being opened, so the type is "Document" and there is no
    // Referer.
    event(tab, "Fetch.requestPaused", pauseEvent("d1", "main", url, "Document", std::nullopt));
    ASSERT_TRUE(sentCount(tab, 1));
    EXPECT_EQ(sent(tab)[0]["method"], "Fetch.fulfillRequest");
    EXPECT_TRUE(view(tab).resourceLoads.empty());
    std::filesystem::remove_all(folder);
}

TEST_F(TypeScriptLoopTest, AnAgentsTabGetsNoUserAddress)
{
    const std::string url = page + "x.ts";
    Tab& tab = openPage(url, true, "agent-1");
    // The address is set on the tab on purpose and equals the requested URL: the agent's ownership
    // of the tab, not a missing address, must keep it from counting as a user navigation.
    tab.userURL = QString::fromStdString(url);
    event(tab, "Fetch.requestPaused", pauseEvent("d1", "main", url, "Document", std::nullopt));
    ASSERT_TRUE(sentCount(tab, 1));
    // Not the user's own document: a local page is loaded natively.
    EXPECT_EQ(sent(tab)[0]["method"], "Fetch.continueRequest");
}

TEST_F(TypeScriptLoopTest, ATabClosedMidLoadDropsTheAnswer)
{
    Tab& tab = pageWithMainFrame();
    // Keeps the session alive past its tab, so that its pending count can still be read at the
    // end.
    std::shared_ptr<TypeScriptSession> held = sessionOf(tab);
    event(tab, "Fetch.requestPaused", pauseEvent("r1", "main", page + "a.ts"));
    ASSERT_TRUE(runUntil([&] { return view(tab).resourceLoads.size() == 1; }));
    // Moved out of the view because the view and its list of loads are about to be destroyed,
    // while the engine may still call a completion later.
    engine::VXResourceCompletion completion = std::move(view(tab).resourceLoads[0]->completion);
    bool gone = false;
    view(tab).destroyed = [&] { gone = true; };
    manager().close(tab);
    views.last().delegate()->pageDidClose();
    ASSERT_TRUE(runUntil([&] { return gone; }));
    completion(0, std::nullopt, std::nullopt);
    // The slot has to come back even though there is no view left to answer.
    ASSERT_TRUE(runUntil([&] { return held->pending() == 0; }));
    // Lets sends already queued on the main loop run, so a complaint about the lost view would be
    // in the log before it is checked.
    settle();
    EXPECT_EQ(log->count("Fetch.requestPaused:"), 0u);
}

TEST_F(TypeScriptLoopTest, AnOpaqueFrameIsListedAsNullAndADetachDropsFrameAndFlag)
{
    Tab& tab = pageWithMainFrame();
    event(tab, "Page.frameNavigated", frameEvent("child", page + "frame.html", origin, "main"));
    // The frame's reported security origin matches the page's, so only the "://" origin of its
    // default execution context shows that the document is opaque.
    event(tab, "Runtime.executionContextCreated",
          Json{{"context", {{"origin", "://"}, {"auxData", {{"isDefault", true}, {"frameId", "child"}}}}}});
    // The same origin as the page, but its document is opaque: loaded natively.
    event(tab, "Fetch.requestPaused", pauseEvent("r1", "child", page + "a.ts", "Script", page + "frame.html"));
    ASSERT_TRUE(sentCount(tab, 1));
    EXPECT_EQ(sent(tab)[0]["method"], "Fetch.continueRequest");

    event(tab, "Page.frameDetached", Json{{"frameId", "child"}});
    // Waits until only "main" is left, so that the navigation below adds the child anew instead of
    // updating the old entry.
    ASSERT_TRUE(runUntil([&] { return session(tab).frames().size() == 1; }));
    event(tab, "Page.frameNavigated", frameEvent("child", page + "frame.html", origin, "main"));
    event(tab, "Fetch.requestPaused", pauseEvent("r2", "child", page + "a.ts", "Script", page + "frame.html"));
    // The same frame id is used again; an opaque flag that had survived the detach would make this
    // request load natively and start no load here.
    ASSERT_TRUE(runUntil([&] { return view(tab).resourceLoads.size() == 1; }));
    EXPECT_EQ(view(tab).resourceLoads[0]->frameURL, QString::fromStdString(page + "frame.html"));
}

TEST_F(TypeScriptLoopTest, TheInitialEmptyDocumentLeavesNoOpaqueFlagBehind)
{
    Tab& tab = openPage(page);
    event(tab, "Runtime.executionContextCreated",
          Json{{"context", {{"origin", "://"}, {"auxData", {{"isDefault", true}, {"frameId", "main"}}}}}});
    // Held because no main frame is known. The navigation that follows both clears the flag left
    // by the empty document and releases the request, without the tree request ever being
    // answered.
    event(tab, "Fetch.requestPaused", pauseEvent("r1", "main", page + "a.ts"));
    event(tab, "Page.frameNavigated", frameEvent("main", page, origin));
    ASSERT_TRUE(runUntil([&] { return view(tab).resourceLoads.size() == 1; }));
    EXPECT_EQ(view(tab).resourceLoads[0]->url.toStdString(), page + "a.ts");
}

TEST_F(TypeScriptLoopTest, AScriptIsDecidedWithItsOwnDocumentsOpaqueFlag)
{
    const Json opaqueContext = {
        {"context", {{"origin", "://"}, {"auxData", {{"isDefault", true}, {"frameId", "main"}}}}}};
    const Json tree = {{"frameTree", {{"frame", frameEvent("main", page, origin)["frame"]}}}};
    struct Case {
        const char* name;
        // Events before the script pauses.
        std::vector<std::pair<std::string, Json>> before;
        // No main frame is known, so the script waits for the frame tree.
        bool tree;
        // The expected outcome: true for Fetch.continueRequest with no load started, false for a
        // load by the shell.
        bool native;
    };
    // Each case sets the same opaque flag and differs in what comes after it. With nothing after
    // it, the flag belongs to the current document and must hold even when the frame comes from
    // the tree; cleared contexts or a new navigation must drop it.
    const std::vector<Case> cases = {
        {"a first document known from the frame tree only",
         {{"Runtime.executionContextCreated", opaqueContext}},
         true,
         true},
        {"the initial empty document's context, then a new document",
         {{"Runtime.executionContextCreated", opaqueContext}, {"Runtime.executionContextsCleared", Json::object()}},
         true,
         false},
        {"a navigation away from an opaque document",
         {{"Page.frameNavigated", frameEvent("main", page + "sandboxed.html", origin)},
          {"Runtime.executionContextCreated", opaqueContext},
          {"Page.frameNavigated", frameEvent("main", page, origin)}},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tab for each case, so no frame or flag carries over from the one before.
        Tab& tab = openPage(page);
        for (const auto& [method, params] : c.before)
            event(tab, method, params);
        event(tab, "Fetch.requestPaused", pauseEvent("r1", "main", page + "a.ts"));
        if (c.tree) {
            ASSERT_TRUE(runUntil([&] { return view(tab).sent("Page.getFrameTree").size() == 1; }));
            ASSERT_TRUE(view(tab).answer("Page.getFrameTree", tree.dump()));
        }
        // Waits for either outcome, so a wrong decision fails the comparisons below instead of
        // running into a timeout.
        ASSERT_TRUE(runUntil([&] { return !sent(tab).empty() || !view(tab).resourceLoads.empty(); }));
        EXPECT_EQ(!sent(tab).empty() && sent(tab)[0]["method"] == "Fetch.continueRequest", c.native);
        EXPECT_EQ(view(tab).resourceLoads.size(), c.native ? 0u : 1u);
    }
}

TEST_F(TypeScriptLoopTest, AScriptOfTheNextOriginWaitsForItsFramesNavigation)
{
    const std::string next = "http://localhost:8000/";
    Tab& tab = pageWithMainFrame();
    // The Referer names localhost while the stored frame is still at 127.0.0.1. These are
    // different origins even with the same port, so the script is taken to belong to a document
    // whose navigation has not been reported yet.
    event(tab, "Fetch.requestPaused", pauseEvent("r1", "main", next + "a.ts", "Script", next));
    idle(std::chrono::milliseconds(20));
    EXPECT_TRUE(sent(tab).empty());
    EXPECT_TRUE(view(tab).resourceLoads.empty());
    event(tab, "Page.frameNavigated", frameEvent("main", next, "http://localhost:8000"));
    // Deciding against the old frame would have treated this as another origin's script and
    // continued it natively; a started load shows that the new frame was used.
    ASSERT_TRUE(runUntil([&] { return view(tab).resourceLoads.size() == 1; }));
    EXPECT_EQ(view(tab).resourceLoads[0]->url.toStdString(), next + "a.ts");
}

TEST_F(TypeScriptLoopTest, AScriptWhoseFrameNeverNavigatesIsDecidedAfterTheWait)
{
    timings.typeScriptFrameWait = std::chrono::milliseconds(10);
    Tab& tab = pageWithMainFrame();
    event(tab, "Fetch.requestPaused",
          pauseEvent("r1", "main", "http://localhost:8000/a.ts", "Script", "http://localhost:8000/"));
    ASSERT_TRUE(sentCount(tab, 1));
    EXPECT_EQ(sent(tab)[0]["method"], "Fetch.continueRequest");
}

TEST(TypeScriptFrameToAwait, AScriptNamingAnotherOriginThanItsFrame)
{
    const std::map<std::string, bindings::FfiTsFrame> previous = {
        {"main", {"main", std::nullopt, "http://127.0.0.1:8000/index.html", "http://127.0.0.1:8000"}}};
    // The URL has its host in capitals while the Referer uses lower case, so a plain text
    // comparison of the two would wrongly report a new origin.
    const std::map<std::string, bindings::FfiTsFrame> current = {
        {"main", {"main", std::nullopt, "http://LOCALHOST:8000/index.html", "http://localhost:8000"}}};
    const std::string referer = "http://localhost:8000/index.html";
    const std::string url = "http://localhost:8000/a.ts";
    struct Case {
        const char* name;
        Json event;
        // A reference to one of the two maps above, which have to outlive the cases.
        const std::map<std::string, bindings::FfiTsFrame>& frames;
        bool awaits;
    } cases[] = {
        {"the previous document's origin", pauseEvent("r", "main", url, "Script", referer), previous, true},
        {"the same origin, host case apart", pauseEvent("r", "main", url, "Script", referer), current, false},
        {"an unknown frame", pauseEvent("r", "other", url, "Script", referer), previous, false},
        {"no Referer", pauseEvent("r", "main", url, "Script", std::nullopt), previous, false},
        {"a document", pauseEvent("r", "main", url, "Document", referer), previous, false},
        {"an opaque Referer", pauseEvent("r", "main", url, "Script", "data:,x"), previous, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frameToAwait(c.event.dump(), c.frames).has_value(), c.awaits);
    }
    // Built without a Referer so that the lower-case key added next is the only one, which shows
    // that the header name is matched whatever its case.
    Json lower = pauseEvent("r", "main", url, "Script", std::nullopt);
    lower["request"]["headers"]["referer"] = referer;
    // The id itself is compared here, where the table checks only whether there is one; a held
    // script is filed under this id until its frame navigates.
    EXPECT_EQ(frameToAwait(lower.dump(), previous), std::optional<std::string>("main"));
}

}  // namespace
}  // namespace tavelin::tabs::test
