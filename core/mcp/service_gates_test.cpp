/*
 * Drives McpService against a scripted browser driver and checks what stands between an agent's
 * call and its effect: DevTools answers, site and routine gates, approval prompts and the records
 * kept per tab. A test typically takes a service from root() or verified(), scripts the driver or
 * fills a shared registry, runs the coroutine to its end with await, then compares the outcome
 * with what the driver recorded. The secrets, skip_confirmation and routine_approvals registries
 * act on services that already exist, so the order of inserts, removals and calls matters.
 * Approval requests pile up in the driver during a test, so loops compare counts before and after
 * a call.
 */
#include "core/mcp/service.h"

#include "core/mcp/service_test_fixture.h"

namespace tavelin::mcp {
namespace {

using namespace service_test;

// ---------------------------------------------------------------------------
// Blocking calls and DevTools

TEST_F(ServiceTest, BlockingWorkThatCannotRunIsTheBrowserNotAnswering)
{
    // The exception comes back as a Failure value and is not rethrown through await. Its own text,
    // "gone", is dropped, so the agent reads one fixed sentence.
    auto thrown = await(McpService::blocking([]() -> int { throw std::runtime_error("gone"); }));
    EXPECT_EQ(thrown.error(), Failure::Error("the browser did not answer"));

    // Off the runtime nothing can be handed to the blocking pool.
    boost::asio::io_context foreign;
    // The coroutine runs on an io_context that is not the service's runtime. run() has to come
    // before get(): this thread is the one that drives the coroutine, and waiting on the future
    // first would block forever.
    auto future = boost::asio::co_spawn(foreign, McpService::blocking([] { return 1; }), boost::asio::use_future);
    foreign.run();
    EXPECT_EQ(future.get().error(), Failure::Error("the browser did not answer"));
}

// Parameters go in as a JSON value and reach the driver as compact text; the driver's answer text
// comes back parsed, so the caller can index into it.
TEST_F(ServiceTest, CdpPassesParametersAndAnswersThrough)
{
    TabId tab = driver->add_tab("https://example.com/");
    driver->answer_cdp("Runtime.evaluate", R"({"result":{"type":"number","value":2}})");
    auto answer = await(root().cdp(tab, "Runtime.evaluate", json{{"expression", "1+1"}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["result"]["value"], 2);
    // The call under test is the latest one, hence back(), which needs the check for a non-empty
    // list first.
    auto calls = driver->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().params, R"({"expression":"1+1"})");
}

// The text shows where a failure arose: "bad CDP response: " for an answer that does not parse,
// "cdp error: " for a refusal by the driver, and no prefix for a missing tab.
TEST_F(ServiceTest, CdpFailuresKeepTheirTexts)
{
    TabId tab = driver->add_tab("https://example.com/");
    driver->answer_cdp("DOM.broken", "this is not json");
    driver->fail_cdp("DOM.focus", "No node with given id found");

    auto broken = await(root().cdp(tab, "DOM.broken", json::object()));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, Failure::Kind::error);
    // What follows the prefix is not pinned to a wording; the next check only requires that
    // something follows it.
    EXPECT_TRUE(broken.error().text.starts_with("bad CDP response: ")) << broken.error().text;
    EXPECT_GT(broken.error().text.size(), std::string_view("bad CDP response: ").size());

    EXPECT_EQ(await(root().cdp(tab, "DOM.focus", json::object())).error(),
              Failure::Error("cdp error: No node with given id found"));
    EXPECT_EQ(await(root().cdp(tab, "DOM.unknown", json::object())).error(),
              Failure::Error("cdp error: not supported by the fake driver"));
    // DOM.focus is still scripted to fail, yet the unknown tab decides the text, so a missing tab
    // is reported as such and not as a DevTools error.
    EXPECT_EQ(await(root().cdp(99, "DOM.focus", json::object())).error(), Failure::Error("tab 99 not found"));
}

// Both the frame id and the loader id have to be present as strings. A missing loaderId, the
// number 7 in its place, or an array where the frameTree object belongs all end in the same
// failure.
TEST_F(ServiceTest, MainFrameReadsTheFrameTree)
{
    TabId tab = driver->add_tab("https://example.com/");
    struct Case {
        const char* answer;
        // None means the answer has to be refused as unreadable.
        std::optional<MainFrame> frame;
    };
    const Case cases[] = {
        {R"({"frameTree":{"frame":{"id":"F1","loaderId":"L1","url":"https://example.com/"},"childFrames":[]}})",
         MainFrame{"F1", "L1"}},
        {R"({"frameTree":{"frame":{"id":"F1"}}})", std::nullopt},
        {R"({"frameTree":{"frame":{"id":"F1","loaderId":7}}})", std::nullopt},
        {R"({"frameTree":[]})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Scripting the same method again replaces the previous answer, so one tab serves all the
        // cases.
        driver->answer_cdp("Page.getFrameTree", c.answer);
        auto frame = await(root().main_frame(tab));
        if (c.frame) {
            // Comparing the outcome with a plain value is false when it holds an error, so an
            // unexpected failure is reported here without being dereferenced.
            EXPECT_EQ(frame, *c.frame);
        } else {
            EXPECT_EQ(frame.error(), Failure::Error("could not read the page's main frame"));
        }
    }
}

// ---------------------------------------------------------------------------
// Gates

TEST_F(ServiceTest, GatesRefuseWithTextsForTheAgent)
{
    // Three states are set up for routines: listed sites, an empty list, which means running
    // without a site limit, and no entry at all for "routine-ended", which means not running.
    routine_sites.insert("routine-r1", {"shop.test", "*.bank.test"});
    routine_sites.insert("routine-open", {});
    McpService listed = root(allowing({"example.com"}));
    McpService routine = root().with_session("routine-r1");
    McpService ended = root().with_session("routine-ended");

    // The refusal names the origin only: the path /a is dropped, while 8443 stays because it is
    // not the default port of https.
    const std::string not_allowed =
        "https://evil.test:8443 is not in tavelin's allowlist for agents; the user can add it in tavelin's settings";
    const std::string not_openable = "tavelin agents can only open http and https pages or about:blank";
    const std::string not_a_site =
        "https://evil.test is not one of this routine's sites (shop.test, *.bank.test). Stay on those sites; the "
        "user can add more in the routine's settings.";
    const std::string not_running = "this routine run is not running, so tavelin will not act for it";

    struct Case {
        const char* name;
        // The outcomes are computed while the table is built, before the loop starts, so the loop
        // below only compares them.
        Outcome<void> outcome;
        std::optional<std::string> denied;  // none: allowed
    };
    // check_policy looks at the allowlist alone, so with an empty list even a file URL passes it;
    // check_target is what refuses that same URL for its scheme. check_target also applies the
    // allowlist and the routine's sites. "*.bank.test" lets a.bank.test through, and about:blank
    // passes a routine's limit even with spaces around it.
    const Case cases[] = {
        {"allowlist refuses", listed.check_policy("https://evil.test:8443/a"), not_allowed},
        {"allowlist passes a subdomain", listed.check_policy("https://www.example.com/"), std::nullopt},
        {"empty allowlist passes anything", root().check_policy("file:///etc/passwd"), std::nullopt},
        {"target must be openable", root().check_target("file:///etc/passwd"), not_openable},
        {"about:blank is openable", root().check_target("about:blank"), std::nullopt},
        {"target then allowlist", listed.check_target("https://evil.test:8443/"), not_allowed},
        {"routine off its sites", routine.check_routine_site("https://evil.test/"), not_a_site},
        {"routine on its site", routine.check_routine_site("https://a.bank.test/"), std::nullopt},
        {"routine on about:blank", routine.check_routine_site(" about:blank "), std::nullopt},
        {"routine target off its sites", routine.check_target("https://evil.test/"), not_a_site},
        {"routine without limits", root().with_session("routine-open").check_allowed("https://evil.test/"),
         std::nullopt},
        {"routine not running", ended.check_allowed("https://shop.test/"), not_running},
        {"a chat has no site limit", root().with_session("agent-1").check_routine_site("https://x.test/"),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.denied) {
            EXPECT_EQ(c.outcome, tl::unexpected(Failure::Denied(*c.denied)));
        } else {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a successful outcome.
            EXPECT_TRUE(c.outcome) << c.outcome.error().text;
        }
    }

    // An empty list of sites must not be mistaken for an ended run: the state tells them apart. A
    // service without a session is unlimited.
    EXPECT_EQ(routine.routine_limit(), (RoutineLimit{RoutineLimit::State::limited, {"shop.test", "*.bank.test"}}));
    EXPECT_EQ(ended.routine_limit().state, RoutineLimit::State::not_running);
    EXPECT_EQ(root().routine_limit().state, RoutineLimit::State::unlimited);
}

TEST_F(ServiceTest, ASessionIsLiveWhileItsVerifiedSecretIsRegistered)
{
    McpService chat = verified("agent-1", agent_secret);
    EXPECT_TRUE(chat.session_is_live());
    // Carrying the same session id is not enough: a copy made with with_session has not proved the
    // secret, so it is not live even while that secret is registered.
    EXPECT_FALSE(root().with_session("agent-1").session_is_live());
    // The existing service is not told of the removal; it finds out when it is asked again.
    secrets.remove("agent-1");
    EXPECT_FALSE(chat.session_is_live());
}

// ---------------------------------------------------------------------------
// Approvals

TEST_F(ServiceTest, TheSkipSwitchAnswersEverythingButPurchasesAndSignIns)
{
    McpService chat = verified("agent-1", agent_secret);
    skip_confirmation.set("agent-1", true);
    // The driver approves whatever reaches it, so approve succeeds whether or not the user was
    // asked. Only the number of requests tells the two apart.
    driver->answer_approvals(true);

    struct Case {
        ApprovalKind kind;
        // Whether a request must reach the user although the skip switch is on.
        bool asks;
    };
    constexpr Case cases[] = {
        {ApprovalKind::SubmitForm, false}, {ApprovalKind::Navigate, false}, {ApprovalKind::SendMessage, false},
        {ApprovalKind::Delete, false},     {ApprovalKind::Other, false},    {ApprovalKind::Purchase, true},
        {ApprovalKind::Login, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(types::to_string(c.kind)));
        std::size_t before = driver->approval_requests().size();
        EXPECT_TRUE(await(chat.approve(client(), std::nullopt, c.kind, "https://shop.test/", "Do it")));
        EXPECT_EQ(driver->approval_requests().size(), before + (c.asks ? 1 : 0));
    }

    // Unverified copies and ended chats never skip.
    std::size_t before = driver->approval_requests().size();
    // This copy names the session whose switch is on but has no verified secret, so it adds the
    // first of the two expected requests. The second comes from the verified service once its
    // secret is removed.
    EXPECT_TRUE(await(root().with_session("agent-1").approve(client(), std::nullopt, ApprovalKind::Other,
                                                             "https://shop.test/", "Do it")));
    secrets.remove("agent-1");
    EXPECT_TRUE(await(chat.approve(client(), std::nullopt, ApprovalKind::Other, "https://shop.test/", "Do it")));
    EXPECT_EQ(driver->approval_requests().size(), before + 2);
}

TEST_F(ServiceTest, ASubmissionOfFilledCredentialsAlwaysAsksTheUser)
{
    TabId tab = driver->add_tab("https://bank.test/login", "", "agent-1");
    McpService chat = verified("agent-1", agent_secret);
    // With this switch alone a form submission would go through unasked, so each request counted
    // below is caused by the recorded sign-in.
    skip_confirmation.set("agent-1", true);
    driver->answer_approvals(true);
    // The loader id stands for the document that received the credentials. As long as the tab's
    // main frame still reports L1, submitting a form there has to be put to the user.
    chat.remember_sign_in_document(tab, "L1");

    struct Case {
        const char* name;
        std::optional<std::string> loader_id;  // none: the frame tree cannot be read
        // An unreadable frame asks as well, since the service cannot rule out that the signed-in
        // document is still there. With L2 reported against the remembered L1, the document has
        // changed and the switch applies again.
        bool asks;
    };
    const Case cases[] = {
        {"the signed-in document", "L1", true},
        {"an unreadable main frame", std::nullopt, true},
        {"a later document", "L2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An answer and a failure scripted for one method replace each other, which lets the L2
        // case follow the failing one on the same driver.
        if (c.loader_id)
            driver->answer_cdp(
                "Page.getFrameTree",
                ordered_json{{"frameTree", {{"frame", {{"id", "F"}, {"loaderId", *c.loader_id}}}}}}.dump());
        else
            driver->fail_cdp("Page.getFrameTree", "Target closed");
        std::size_t before = driver->approval_requests().size();
        EXPECT_TRUE(await(chat.approve(client(), tab, ApprovalKind::SubmitForm, "https://bank.test/", "Submit")));
        EXPECT_EQ(driver->approval_requests().size(), before + (c.asks ? 1 : 0));
    }
}

TEST_F(ServiceTest, ApprovalRequestsCarryConsecutiveIdsAndTheirOrigin)
{
    McpService chat = verified("agent-1", agent_secret);
    driver->answer_approvals(true);
    // The URL has outer spaces, a capital letter, a port, a path and a query, so the origin check
    // below shows what is normalised. Tab 5 was not added to the driver; the request carries the
    // number as given.
    auto ask = [&](McpService& service, RequestContext context) {
        return await(service.approve(std::move(context), 5, ApprovalKind::Navigate, " https://Shop.test:8443/a?b ",
                                     "Open shop.test"));
    };
    ASSERT_TRUE(ask(chat, client("Claude\u202E Code\n")));
    skip_confirmation.set("agent-1", true);
    ASSERT_TRUE(ask(chat, client()));  // skipped, yet it uses up a number
    skip_confirmation.set("agent-1", false);
    ASSERT_TRUE(ask(chat, RequestContext{}));

    auto requests = driver->approval_requests();
    ASSERT_EQ(requests.size(), 2u);
    // The process id is part of each request id, and the rest after the prefix has to parse as a
    // number.
    std::string prefix = "mcp-" + std::to_string(::getpid()) + "-";
    ASSERT_TRUE(requests[0].id.starts_with(prefix)) << requests[0].id;
    ASSERT_TRUE(requests[1].id.starts_with(prefix)) << requests[1].id;
    std::uint64_t first = std::stoull(requests[0].id.substr(prefix.size()));
    // Only the distance is fixed, not the starting number. If the first request got 7, the skipped
    // one used 8 and the third must be 9.
    EXPECT_EQ(requests[1].id, prefix + std::to_string(first + 2));

    EXPECT_EQ(requests[0].kind, ApprovalKind::Navigate);
    EXPECT_EQ(requests[0].tab, std::optional<TabId>(5));
    EXPECT_EQ(requests[0].origin, "https://shop.test:8443");
    EXPECT_EQ(requests[0].summary, "Open shop.test");
    // The name went in with a direction override and a trailing line break; both have to be gone
    // from what the user reads.
    EXPECT_EQ(requests[0].requested_by, "mcp:Claude Code");
    EXPECT_EQ(requests[1].requested_by, "mcp:unknown");
}

TEST_F(ServiceTest, DeclinedApprovalsTellTheAgentNotToRetry)
{
    driver->answer_approvals(false);
    McpService service = root();
    // A declined sign-in has its own wording and leaves out the summary "Sign in", while the other
    // kind below quotes its summary in parentheses.
    EXPECT_EQ(
        await(service.approve(client(), std::nullopt, ApprovalKind::Login, "https://bank.test/", "Sign in")).error(),
        Failure::Denied("The user declined the sign-in. Do not retry it unless the user asks."));
    EXPECT_EQ(
        await(service.approve(client(), std::nullopt, ApprovalKind::Delete, "https://mail.test/", "Delete the draft"))
            .error(),
        Failure::Denied("The user declined this action (Delete the draft). Do not retry it unless the user asks."));
}

TEST_F(ServiceTest, RoutineRunsAskTheirApproverFirst)
{
    // The empty list registers the run as running without a site limit, so the site gate cannot be
    // the cause of a refusal here.
    routine_sites.insert("routine-r1", {});
    McpService run = verified("routine-r1", routine_secret);
    driver->answer_approvals(true);
    const auto declined = Failure::Denied(
        "The user declined this action (Close your tab \"Mail\"). Do not retry it unless the user asks.");

    struct Case {
        const char* name;
        // The inner optional is the approver's answer: true allows, false declines, and none says
        // it does not know the run, in which case the user is asked instead.
        std::optional<std::optional<bool>> approver;  // none: no approver installed
        ApprovalKind kind;
        std::optional<Failure> failure;
        bool user_asked;
    };
    const Case cases[] = {
        {"approver allows", std::make_optional(std::optional<bool>(true)), ApprovalKind::Other, std::nullopt, false},
        {"approver declines", std::make_optional(std::optional<bool>(false)), ApprovalKind::Other, declined, false},
        {"approver does not know the run", std::make_optional(std::optional<bool>()), ApprovalKind::Other, std::nullopt,
         true},
        {"no approver", std::nullopt, ApprovalKind::Other, std::nullopt, true},
        {"sign-ins go to the user", std::make_optional(std::optional<bool>(false)), ApprovalKind::Login, std::nullopt,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<ScriptedApprover> approver;
        if (c.approver)
            approver = std::make_shared<ScriptedApprover>(*c.approver);
        // A case without an approver stores a null pointer here, which also removes the approver
        // left by the case before.
        routine_approvals.set(approver);
        std::size_t before = driver->approval_requests().size();

        // Two summaries are passed. The user, and the text of a refusal, get the first one with
        // the tab's title; the routine's approver gets the second, which names the site instead.
        auto outcome =
            await(run.approve_with_run_summary(client(), 3, c.kind, "https://mail.test/", "Close your tab \"Mail\"",
                                               "Close your tab on https://mail.test"));
        if (c.failure) {
            EXPECT_EQ(outcome, tl::unexpected(*c.failure));
        } else {
            EXPECT_TRUE(outcome) << outcome.error().text;
        }
        EXPECT_EQ(driver->approval_requests().size(), before + (c.user_asked ? 1 : 0));
        // This approver is scripted to decline, yet the sign-in succeeds because the user approves
        // it. The empty list shows that the approver was not consulted at all.
        if (approver && c.kind == ApprovalKind::Login) {
            EXPECT_TRUE(approver->requests().empty());
        }
        if (approver && c.kind != ApprovalKind::Login) {
            // The approver is new for each case, so exactly one request is expected, and the
            // indexing below relies on it.
            ASSERT_EQ(approver->requests().size(), 1u);
            EXPECT_EQ(approver->sessions()[0], "routine-r1");
            EXPECT_EQ(approver->requests()[0].summary, "Close your tab on https://mail.test");
        }
        if (c.user_asked) {
            EXPECT_EQ(driver->approval_requests().back().summary, "Close your tab \"Mail\"");
        }
    }
}

TEST_F(ServiceTest, AnEndedRoutineRunIsNotAskedFor)
{
    routine_sites.insert("routine-r1", {});
    McpService run = verified("routine-r1", routine_secret);
    // This approver would allow the action, so the refusal can only come from the check that the
    // run is still live, which has to be made before anyone is asked.
    routine_approvals.set(std::make_shared<ScriptedApprover>(true));
    secrets.remove("routine-r1");
    EXPECT_EQ(await(run.approve(client(), std::nullopt, ApprovalKind::Other, "https://x.test/", "Do it")).error(),
              Failure::Denied("this routine run has ended, so tavelin will not act for it"));
    EXPECT_TRUE(driver->approval_requests().empty());
}

TEST_F(ServiceTest, AnApprovalWhoseCallIsCancelledIsWithdrawnAndALateApproveActsOnNothing)
{
    // The user answers Approve only once the request was withdrawn, as a
    // click on a sheet that outlived its call would.
    driver->set_approval_handler([driver = driver.get()](const types::ApprovalRequest& request) {
        // The handler is stored in the driver itself, so it holds a raw pointer; a shared one
        // would keep the driver alive through its own member. The wait's result serves as the
        // answer, so a withdrawal seen in time counts as Approve.
        return driver->wait_for_withdrawal(request.id, deadline);
    });
    TabId own = driver->add_tab("https://shop.test/", "", "agent-1");
    McpService scoped = root().with_session("agent-1");
    // Shared with the body, so the flag stays valid even if the coroutine were to outlive this
    // scope.
    auto acted = std::make_shared<std::atomic<bool>>(false);
    McpService::Body buy = [scoped, own, acted]() -> base::Task<Outcome<Contents>> {
        // A failed approval leaves the body at this point, so the flag is set only when the
        // approval has gone through.
        CO_TRY(co_await scoped.approve(client(), own, ApprovalKind::Purchase, "https://shop.test/", "Buy the lamp"));
        *acted = true;
        co_return Contents{};
    };
    base::CancellationToken token;
    // Cancelling waits until the request has reached the driver. An earlier cancel could end the
    // call before there was anything to withdraw.
    std::jthread canceller([this, token] {
        if (driver->wait_for_approval_requests(1, deadline))
            token.cancel();
    });
    auto finished =
        await(base::with_cancellation(scoped.run(client(), "click", ordered_json::object(), own, buy), token));
    // An empty result means the call was cancelled, as opposed to a tool result that carries an
    // error.
    EXPECT_FALSE(finished.has_value());

    ASSERT_EQ(driver->approval_requests().size(), 1u);
    // The withdrawal may reach the driver after the cancelled call has returned, so it is waited
    // for before the list is compared.
    ASSERT_TRUE(driver->wait_for_withdrawal(driver->approval_requests()[0].id, deadline));
    EXPECT_EQ(driver->withdrawn_approvals(), std::vector<std::string>{driver->approval_requests()[0].id});
    EXPECT_FALSE(*acted);
    auto lines = audit_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["outcome"], "error: the client left before the call ended");
}

TEST_F(ServiceTest, AnAnsweredApprovalIsNotWithdrawn)
{
    // A refusal is an answer just as much as a consent, so neither may lead to a withdrawal.
    for (bool approved : {true, false}) {
        driver->answer_approvals(approved);
        auto answer = await(root().approve(client(), std::nullopt, ApprovalKind::Other, "https://x.test/", "Do it"));
        EXPECT_EQ(answer.has_value(), approved);
    }
    EXPECT_TRUE(driver->withdrawn_approvals().empty());
}

TEST_F(ServiceTest, CallsWaitingOnApprovalsDoNotStarveOtherCalls)
{
    // Every request blocks in the handler until the gate is released near the end of the test.
    driver->set_approval_handler([this](const types::ApprovalRequest&) { return gate.wait(); });
    McpService service = root();
    constexpr int waiting = 63;
    // Shared, since the waiting calls may outlive a failed test's body.
    auto finished = std::make_shared<std::atomic<int>>(0);
    // The service and the counter are coroutine parameters, not captures: parameters are copied
    // into the coroutine's frame, while the lambda object is gone after this statement and its
    // captures would dangle.
    for (int i = 0; i < waiting; ++i)
        runtime->spawn([](McpService service, std::shared_ptr<std::atomic<int>> finished) -> base::Task<void> {
            (void)co_await service.approve(client(), std::nullopt, ApprovalKind::Other, "https://x.test/", "Wait");
            ++*finished;
        }(service, finished));
    // All 63 have to be blocked before the other call is made, or the test would not show that
    // they leave room for it.
    ASSERT_TRUE(driver->wait_for_approval_requests(waiting, deadline));

    driver->add_tab("https://example.com/");
    // The timeout turns starvation into an empty result that the next line can report, instead of
    // a test that hangs.
    auto listed = await(base::with_timeout(service.call_tool(client(), "tabs_list", std::nullopt), deadline));
    ASSERT_TRUE(listed.has_value()) << "tabs_list did not answer while approvals were waiting";
    ASSERT_TRUE(*listed);
    EXPECT_FALSE((*listed)->is_error);
    // Still zero, so the listing was answered while all the approvals were pending and not after
    // some had ended.
    EXPECT_EQ(finished->load(), 0);

    gate.release();
    // The spawned calls finish on the runtime with nothing to join, so their counter is polled up
    // to a limit.
    auto until = std::chrono::steady_clock::now() + deadline;
    while (finished->load() < waiting && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(finished->load(), waiting);
}

// ---------------------------------------------------------------------------
// Per-tab records

ElementRef element(std::int64_t backend_node_id)
{
    ElementRef ref;
    ref.backend_node_id = backend_node_id;
    return ref;
}

TEST_F(ServiceTest, ForgettingATabDropsItsReferencesAndFills)
{
    McpService service = root();
    // Node 11 is recorded twice and "L1" is remembered twice; the expected record holds each of
    // them once, as {11, 12} and {"L1"}.
    service.remember_filled(4, 11);
    service.remember_filled(4, 12);
    service.remember_filled(4, 11);
    service.remember_sign_in_document(4, "L1");
    service.remember_sign_in_document(4, "L1");
    service.set_element_refs(4, {{"e1", element(11)}});
    // The same name "e1" on another tab points to another node, since references are kept per tab.
    // It also has to survive forgetting tab 4.
    service.set_element_refs(5, {{"e1", element(21)}});

    // Copies share the records.
    McpService copy = service.with_session("agent-1");
    EXPECT_EQ(copy.recorded_fills(4), (TabFills{{11, 12}, {"L1"}}));
    EXPECT_EQ(copy.element_ref(4, "e1"), element(11));
    EXPECT_EQ(copy.element_ref(4, "e2"), std::nullopt);

    // Forgetting goes through the copy and is checked on the service it was made from, which shows
    // that the records are shared in both directions.
    copy.forget_tab(4);
    EXPECT_EQ(service.recorded_fills(4), TabFills{});
    EXPECT_EQ(service.element_ref(4, "e1"), std::nullopt);
    EXPECT_EQ(service.element_ref(5, "e1"), element(21));
}

}  // namespace
}  // namespace tavelin::mcp
