/*
 * Checks how McpService admits connections, which tabs each of them may use, and how a tool call
 * travels from its arguments through the runner to a result and an audit line. Admission turns a
 * session claim into a service of its own, bound to that session and marked as verified or not.
 * Calls go in by tool name through call(), or straight to run() with a body written in the test,
 * which shows the runner apart from any tool's logic. Audit lines collect in one log during a
 * test, so the checks depend on the order of calls. The closing tests cover plain text helpers
 * that need no service.
 */
#include "core/mcp/service.h"

#include "core/mcp/catalogue.h"
#include "core/mcp/service_test_fixture.h"

namespace tavelin::mcp {
namespace {

using namespace service_test;

// ---------------------------------------------------------------------------
// Admission

TEST_F(ServiceTest, AdmitDecidesBySessionAndSecret)
{
    // Chats need a registered secret; routines need a registered secret and registered sites. The
    // three sessions set up here differ in just these points.
    secrets.insert("agent-1", base::Secret(agent_secret));
    secrets.insert("routine-live", base::Secret(routine_secret));
    routine_sites.insert("routine-live", {"shop.test"});
    secrets.insert("routine-gone", base::Secret(routine_secret));  // its sites were never or no longer registered
    McpService service = root();

    // "right" means the secret constant that fits the kind of session, even if nothing is
    // registered for that id; "wrong" is a secret that matches none of the registered ones.
    enum class Presented { nothing, right, wrong };
    struct Case {
        const char* name;
        const char* session;  // null: no header
        Presented secret;
        // Ids beginning with "agent-" or "routine-" have to prove themselves. Any other id, or
        // none, is admitted but stays unverified, even when it presents a wrong secret.
        bool admitted;
        bool verified;
    };
    constexpr Case cases[] = {
        {.name = "no header", .session = nullptr, .secret = Presented::nothing, .admitted = true, .verified = false},
        {.name = "own id", .session = "my-tool", .secret = Presented::nothing, .admitted = true, .verified = false},
        {.name = "own id, wrong secret",
         .session = "my-tool",
         .secret = Presented::wrong,
         .admitted = true,
         .verified = false},
        {.name = "chat without secret",
         .session = "agent-1",
         .secret = Presented::nothing,
         .admitted = false,
         .verified = false},
        {.name = "chat, wrong secret",
         .session = "agent-1",
         .secret = Presented::wrong,
         .admitted = false,
         .verified = false},
        {.name = "unknown chat",
         .session = "agent-2",
         .secret = Presented::right,
         .admitted = false,
         .verified = false},
        {.name = "chat, its secret",
         .session = "agent-1",
         .secret = Presented::right,
         .admitted = true,
         .verified = true},
        {.name = "routine without secret",
         .session = "routine-live",
         .secret = Presented::nothing,
         .admitted = false,
         .verified = false},
        {.name = "routine whose sites are gone",
         .session = "routine-gone",
         .secret = Presented::right,
         .admitted = false,
         .verified = false},
        {.name = "running routine, its secret",
         .session = "routine-live",
         .secret = Presented::right,
         .admitted = true,
         .verified = true},
    };
    // All cases share one service and its registry. Since a secret admits a single connection,
    // each session may have only one case that succeeds with its secret.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<SessionClaim> claim;
        if (c.session != nullptr) {
            claim = SessionClaim{c.session, std::nullopt};
            std::string_view session(c.session);
            // The prefix picks the constant, so "agent-2" presents the chats' secret and is
            // refused because that id has no secret registered.
            if (c.secret == Presented::right)
                claim->secret = base::Secret(session.starts_with("routine-") ? routine_secret : agent_secret);
            if (c.secret == Presented::wrong)
                claim->secret = base::Secret(std::string(64, 'c'));
        }
        auto admitted = service.admit(std::move(claim));
        ASSERT_EQ(admitted.has_value(), c.admitted);
        // A refused claim yields no service, so there is nothing further to inspect.
        if (!admitted)
            continue;
        EXPECT_EQ(admitted->secret_verified(), c.verified);
        if (c.session == nullptr) {
            EXPECT_EQ(admitted->session(), std::nullopt);
        } else {
            EXPECT_EQ(admitted->session(), std::optional<std::string>(c.session));
        }
    }
}

TEST_F(ServiceTest, ASecretAdmitsOneConnectionOnly)
{
    secrets.insert("agent-1", base::Secret(agent_secret));
    McpService service = root();
    EXPECT_TRUE(service.admit(SessionClaim{"agent-1", base::Secret(agent_secret)}));
    // The claim is the same as the one above and the registry was not touched in between; the
    // first admission alone makes the second one fail.
    EXPECT_FALSE(service.admit(SessionClaim{"agent-1", base::Secret(agent_secret)}));
}

TEST_F(ServiceTest, WithoutTheSecretsCellReservedIdsAreRefused)
{
    secrets.insert("agent-1", base::Secret(agent_secret));
    // Built without the fixture's registries, so the secret inserted above cannot be found by this
    // service, and a reserved id has to be refused rather than let in unchecked.
    McpService bare = McpService::create(driver, {}, audit, {});
    EXPECT_FALSE(bare.admit(SessionClaim{"agent-1", base::Secret(agent_secret)}));
    // An id that is not reserved still gets in. The secret it sends along proves nothing here, so
    // the service stays unverified.
    auto own = bare.admit(SessionClaim{"my-tool", base::Secret(agent_secret)});
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->secret_verified());
}

// ---------------------------------------------------------------------------
// Tab visibility and tabs_list

TEST_F(ServiceTest, AScopedCopyCannotSeeAnotherSessionsTab)
{
    TabId user = driver->add_tab("https://example.com/", "Example");
    TabId own = driver->add_tab("https://example.com/own", "Own", "agent-1");
    TabId other = driver->add_tab("https://example.com/other", "Other", "agent-2");

    McpService scoped = root().with_session("agent-1");
    EXPECT_EQ(await(scoped.visible_tab(own))->id, own);
    EXPECT_EQ(await(scoped.visible_tab(user))->id, user);
    // The text is the same as for tab 99, which does not exist, so a session cannot learn from it
    // that another session's tab is there.
    EXPECT_EQ(await(scoped.visible_tab(other)).error(), Failure::Error("tab " + std::to_string(other) + " not found"));
    EXPECT_EQ(await(scoped.visible_tab(99)).error(), Failure::Error("tab 99 not found"));

    // With user tabs not shared, the user's tab is hidden in the same words as a missing one.
    McpService unshared = root(without_user_tabs()).with_session("agent-1");
    EXPECT_EQ(await(unshared.visible_tab(user)).error(), Failure::Error("tab " + std::to_string(user) + " not found"));

    // Without a session there is no owner to compare with, so another session's tab is visible.
    EXPECT_EQ(await(root().visible_tab(other))->id, other);
}

TEST_F(ServiceTest, AllowedTabAppliesThePolicyToTheTabsPage)
{
    TabId tab = driver->add_tab("https://evil.test/login");
    // This service has no session, so the tab is visible and the refusal can only come from the
    // allowlist, which is applied to the address the tab currently shows.
    auto refused = await(root(allowing({"example.com"})).allowed_tab(tab));
    EXPECT_EQ(
        refused.error(),
        Failure::Denied(
            "https://evil.test is not in tavelin's allowlist for agents; the user can add it in tavelin's settings"));
}

TEST_F(ServiceTest, TabsListShowsTheTabsTheConnectionMayUse)
{
    // The driver numbers tabs from 1 in the order they are added. The expected lists below rely on
    // these numbers, so a new tab belongs at the end.
    driver->add_tab("https://example.com/", "user");                           // 1
    driver->add_tab("https://news.example.org/", "chat", "agent-1");           // 2
    driver->add_tab("https://example.com/x", "other chat", "agent-2");         // 3
    driver->add_tab("about:blank", "routine blank", "routine-r1");             // 4
    driver->add_tab("https://shop.test/cart", "routine shop", "routine-r1");   // 5
    driver->add_tab("https://elsewhere.test/", "routine away", "routine-r1");  // 6

    struct Case {
        const char* name;
        std::optional<std::string> session;
        Policy policy;
        // None means the routine has no entry and counts as ended; an empty list means it runs
        // without a site limit.
        std::optional<std::vector<std::string>> routine_sites;
        std::vector<TabId> listed;
    };
    const std::vector<std::string> shop = {"shop.test"};
    // Ownership, the allowlist and the routine's sites all narrow the list. Allowing example.com
    // leaves tabs 1 and 3, since news.example.org does not match. Limited to shop.test, the
    // routine keeps its blank tab 4 and tab 5 but loses its own tab 6 and the user's tab 1. An
    // ended run sees nothing, not even its own tabs.
    const Case cases[] = {
        {"no header, empty allowlist", std::nullopt, Policy{}, std::nullopt, {1, 2, 3, 4, 5, 6}},
        {"no header, allowlist", std::nullopt, allowing({"example.com"}), std::nullopt, {1, 3}},
        {"chat with user tabs shared", "agent-1", Policy{}, std::nullopt, {1, 2}},
        {"chat without user tabs", "agent-1", without_user_tabs(), std::nullopt, {2}},
        {"routine keeps to its sites", "routine-r1", Policy{}, shop, {4, 5}},
        {"routine without site limits", "routine-r1", Policy{}, std::vector<std::string>{}, {1, 4, 5, 6}},
        {"routine whose run ended", "routine-r1", Policy{}, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The registry outlives each pass of the loop, so a case without sites has to remove what
        // an earlier case registered.
        if (c.routine_sites)
            routine_sites.insert("routine-r1", *c.routine_sites);
        else
            routine_sites.remove("routine-r1");
        McpService service = root(c.policy);
        if (c.session)
            service = service.with_session(*c.session);
        auto result = call(service, "tabs_list");
        ASSERT_TRUE(result);
        ASSERT_FALSE(result->is_error) << text_of(*result);
        std::vector<TabId> listed;
        for (const auto& tab : json::parse(text_of(*result)))
            listed.push_back(tab["id"].get<TabId>());
        EXPECT_EQ(listed, c.listed);
        // An empty list is written as a bare pair of brackets, with no line break inside.
        if (c.listed.empty()) {
            EXPECT_EQ(text_of(*result), "[]");
        }
    }
}

TEST_F(ServiceTest, TabsListAnswersPrettyJsonAndIgnoresArguments)
{
    EXPECT_EQ(text_of(*call(root(), "tabs_list")), "[]");

    driver->put_tab(types::TabInfo{.id = 7,
                                   .url = "https://example.com/",
                                   .title = "Example",
                                   .active = true,
                                   .loading = false,
                                   .owner = std::nullopt,
                                   .agent_active = false,
                                   .certificate_valid = true});
    // The argument has the wrong type for a tab id and is still no error, because this tool does
    // not look at its arguments.
    auto result = call(root(), "tabs_list", json{{"tab", "not a number"}});
    ASSERT_TRUE(result);
    // The comparison covers the whole text: two spaces of indentation, the order of the fields,
    // and null for a tab without an owner. The line breaks inside the raw string are part of the
    // expected value.
    EXPECT_EQ(text_of(*result), R"([
  {
    "id": 7,
    "url": "https://example.com/",
    "title": "Example",
    "active": true,
    "loading": false,
    "owner": null,
    "agent_active": false,
    "certificate_valid": true
  }
])");
}

// The list's text is written without a JSON value; it must be what the JSON
// writer pretty-prints, whatever the tabs hold.
TEST_F(ServiceTest, TabsListTextIsWhatTheJsonWriterPrintsOfTheTabs)
{
    const auto& texts = test_texts::tricky_texts;
    // Tabs from earlier passes stay in the driver unless their text is broken, so the list grows
    // and separators between tabs are covered too.
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        SCOPED_TRACE(i);
        // The bits of i vary the flags. For i = 5, active and agent_active are true while loading
        // and certificate_valid are false; the owner is the text itself, because 5 is not a
        // multiple of 3.
        driver->put_tab(types::TabInfo{.id = 40 + i,
                                       .url = "https://example.com/\xC3\xA9/" + std::to_string(i),
                                       .title = texts[i],
                                       .active = (i & 1) != 0,
                                       .loading = (i & 2) != 0,
                                       .owner = i % 3 == 0 ? std::nullopt : std::optional<std::string>(texts[i]),
                                       .agent_active = (i & 4) != 0,
                                       .certificate_valid = (i & 1) == 0});
        // The reference is built with ordered_json, which keeps fields in the order they are
        // inserted; plain json would sort them by name.
        nlohmann::ordered_json tabs = nlohmann::ordered_json::array();
        for (const types::TabInfo& tab : driver->list_tabs())
            tabs.push_back(tab);
        auto result = call(root(), "tabs_list");
        ASSERT_TRUE(result);
        // The arguments ask for an indent of two spaces, leave non-ASCII characters unescaped, and
        // put a replacement character where bytes are not valid UTF-8. Without the last one, dump
        // would throw on broken text.
        EXPECT_EQ(text_of(*result), tabs.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        // The writer takes a list with broken text; the lists after it must not.
        if (!base::is_valid_utf8(texts[i]))
            driver->remove_tab(40 + i);
    }
}

// ---------------------------------------------------------------------------
// Runner and audit lines

TEST_F(ServiceTest, EachCallWritesOneAuditLine)
{
    secrets.insert("agent-1", base::Secret(agent_secret));
    // The first call has no client information and the second an empty client name; both have to
    // appear as "unknown" in the log.
    ASSERT_TRUE(call(root(), "tabs_list", std::nullopt, RequestContext{}));
    ASSERT_TRUE(call(root().with_session("agent-1"), "tabs_list", std::nullopt, client("")));
    // The driver has no tab 4, but the call still gets as far as the runner and is logged. The
    // arguments come in with url first, while the logged record starts with tab.
    ASSERT_TRUE(call(root(), "navigate", json{{"url", "https://x.test/"}, {"tab", 4}}));

    auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["client"], "unknown");
    EXPECT_EQ(lines[0]["tool"], "tabs_list");
    EXPECT_EQ(lines[0]["args"], ordered_json::object());
    EXPECT_EQ(lines[0]["outcome"], "ok");
    // With no session and nothing noted by the tool, the field is left out instead of being
    // written empty.
    EXPECT_FALSE(lines[0].contains("detail"));

    EXPECT_EQ(lines[1]["client"], "unknown");
    EXPECT_EQ(lines[1]["detail"], (ordered_json{{"session", "agent-1"}}));

    // The record's JSON form, in record order.
    EXPECT_EQ(lines[2]["args"].dump(), R"({"tab":4,"url":"https://x.test/"})");
    EXPECT_EQ(lines[2]["client"], "claude-code");
}

TEST_F(ServiceTest, LoginWithout1PasswordAnswersThroughTheRunner)
{
    TabId tab = driver->add_tab("https://x.test/login");
    auto result = call(root(), "login", json{{"tab", tab}});
    ASSERT_TRUE(result);
    // The failure travels inside a tool result marked as an error. It is not a protocol error,
    // which is why the check on result above still holds.
    EXPECT_TRUE(result->is_error);
    EXPECT_EQ(text_of(*result), "1Password sign-in is not set up in tavelin");

    auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["tool"], "login");
    EXPECT_EQ(lines[0]["outcome"], "error: 1Password sign-in is not set up in tavelin");
    // The optional choice was not given and is logged as null rather than left out.
    EXPECT_EQ(lines[0]["args"].dump(), R"({"tab":)" + std::to_string(tab) + R"(,"choice":null})");
    // Only the origin of the tab's address is noted; the path /login is not.
    EXPECT_EQ(lines[0]["detail"], (ordered_json{{"origin", "https://x.test"}}));
}

TEST_F(ServiceTest, TheAuditLineRedactsTypedTextWhateverTheOutcome)
{
    // The text has five characters but six bytes in UTF-8, as the accented letter takes two. The
    // expected count of 5 shows that characters are counted. The driver has no tab 1, so the text
    // has to be redacted without any typing having succeeded.
    auto result = call(root(), "type_text", json{{"tab", 1}, {"ref", "e1"}, {"text", "h\u00e9llo"}});
    ASSERT_TRUE(result);

    auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["tool"], "type_text");
    // submit was not passed and is logged with its default, false.
    EXPECT_EQ(lines[0]["args"].dump(), R"({"tab":1,"ref":"e1","text":"<redacted: 5 chars>","submit":false})");
}

TEST_F(ServiceTest, MalformedArgumentsAreRefusedBeforeAnyToolCode)
{
    struct Case {
        const char* tool;
        std::optional<json> arguments;
        const char* message;
    };
    const Case cases[] = {
        {"tab_open", json::object(), "failed to deserialize parameters: missing field `url`"},
        {"click", std::nullopt, "failed to deserialize parameters: missing field `tab`"},
        {"no_such_tool", json::object(), "tool not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        auto result = call(root().with_session("agent-1"), c.tool, c.arguments);
        ASSERT_FALSE(result);
        // JSON-RPC's code for invalid params. An unknown tool name gets it too, so only the
        // message tells the two apart.
        EXPECT_EQ(result.error().code, -32602);
        EXPECT_EQ(result.error().message, c.message);
    }
    // A refusal of the arguments touches nothing else.
    EXPECT_TRUE(audit_lines().empty());
    EXPECT_TRUE(driver->calls().empty());
}

TEST_F(ServiceTest, EveryToolOfTheCatalogueIsDispatched)
{
    // Arguments no tool reads, so no tool's own code runs but tabs_list's.
    for (const ToolEntry& entry : tool_catalogue()) {
        SCOPED_TRACE(entry.name);
        // A JSON string where an object is expected makes tools that read arguments fail while
        // parsing, which happens after the lookup by name.
        auto result = call(root().with_session("agent-1"), entry.name, json("not an object"));
        // A parse failure is fine, and so is a result; just this one message would mean that a
        // catalogue entry has no dispatch.
        if (!result)
            EXPECT_NE(result.error().message, "tool not found");
    }
}

TEST_F(ServiceTest, TheRunnerMarksTheTabWhileTheBodyRuns)
{
    TabId own = driver->add_tab("https://example.com/", "", "agent-1");
    TabId other = driver->add_tab("https://example.com/", "", "agent-2");
    McpService scoped = root().with_session("agent-1");

    // Starts empty, so a body that did not run cannot be taken for one that saw an unmarked tab.
    std::optional<bool> active_inside;
    auto result =
        await(scoped.run(client(), "probe", ordered_json::object(), own, [&]() -> base::Task<Outcome<Contents>> {
            // Read from inside the body, the only moment at which the mark is expected to be set.
            active_inside = driver->tab(own)->agent_active;
            co_return Contents{ContentItem::of_text("done")};
        }));
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(active_inside, true);
    EXPECT_FALSE(driver->tab(own)->agent_active);
    auto changes = driver->activity_changes();
    // One change sets the mark with the session's name and one clears it with no session. Both are
    // there once run() has returned normally.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].session, std::optional<std::string>("agent-1"));
    EXPECT_EQ(changes[1].session, std::nullopt);

    // Neither a tab the session may not see nor an unscoped call is marked.
    auto body = []() -> base::Task<Outcome<Contents>> { co_return Contents{}; };
    // The tab belongs to another session, so the run must leave its mark alone.
    await(scoped.run(client(), "probe", ordered_json::object(), other, body));
    await(root().run(client(), "probe", ordered_json::object(), own, body));
    EXPECT_EQ(driver->activity_changes().size(), 2u);
}

TEST_F(ServiceTest, ACancelledCallClearsTheTabsMarkAndWritesOneAuditLine)
{
    // A body stopped in a blocking call sees its failure; one stopped on a
    // timer sees the cancellation thrown.
    struct Case {
        const char* name;
        McpService::Body body;
    };
    const Case cases[] = {
        {.name = "in a blocking call",
         .body = [this]() -> base::Task<Outcome<Contents>> {
             // Nothing in this test releases the gate, so the body cannot get past this call by
             // itself and the cancellation has to end it.
             auto wait = [this] { return gate.wait(); };
             CO_TRY(co_await McpService::blocking(std::move(wait)));
             co_return Contents{};
         }},
        {.name = "on a timer",
         .body = []() -> base::Task<Outcome<Contents>> {
             // Ten times the limit that the other waits in this test use, so the timer cannot run
             // out before the cancellation arrives.
             co_await base::sleep_for(deadline * 10);
             co_return Contents{};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh driver starts with no activity changes, which the waits and counts below rely
        // on. It has to be in place before root() is called, so that the new service uses it. The
        // audit log is not renewed, hence the count of lines taken next.
        driver = std::make_shared<test::FakeBrowserDriver>();
        const std::size_t lines_before = audit_lines().size();
        TabId own = driver->add_tab("https://example.com/", "", "agent-1");
        McpService scoped = root().with_session("agent-1");
        // Cancel once the tab is marked, however long marking takes on a busy machine.
        base::CancellationToken token;
        // The thread has its own copy of the token, which refers to the same cancellation as the
        // one given to the call.
        std::jthread canceller([this, token] {
            auto until = std::chrono::steady_clock::now() + deadline;
            while (driver->activity_changes().empty() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(5ms);
            token.cancel();
        });
        auto finished = await(base::with_cancellation(
            scoped.run(client(), "probe", ordered_json{{"text", "secret"}}, own, c.body), token));
        // Empty because the call was cancelled; the audit line is then the only account of how it
        // ended.
        EXPECT_FALSE(finished.has_value());

        auto lines = audit_lines();
        ASSERT_EQ(lines.size(), lines_before + 1);
        EXPECT_EQ(lines.back()["tool"], "probe");
        // The six characters of "secret" are redacted on the cancelled path as well.
        EXPECT_EQ(lines.back()["args"].dump(), R"({"text":"<redacted: 6 chars>"})");
        EXPECT_EQ(lines.back()["outcome"], "error: the client left before the call ended");

        auto until = std::chrono::steady_clock::now() + deadline;
        // The mark may be cleared after the cancelled call has already returned, so the second
        // change is polled for before the list is checked.
        while (driver->activity_changes().size() < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        auto changes = driver->activity_changes();
        ASSERT_EQ(changes.size(), 2u);
        EXPECT_EQ(changes[1].session, std::nullopt);
        EXPECT_FALSE(driver->tab(own)->agent_active);
    }
}

// The whole path: a client on the real socket goes away while its wait runs.
TEST_F(ServiceTest, AWaitWhoseClientLeftWritesOneAuditLine)
{
    TabId tab = driver->add_tab("https://example.com/");
    // The page keeps answering false, so wait_for goes on waiting until the client is gone.
    driver->answer_cdp("Runtime.evaluate", R"({"result":{"value":false}})");
    const std::filesystem::path socket_path = dir.path() / "mcp.sock";
    auto server = await(serve_unix(root(), socket_path, ServerOptions{.log = base::Log(logger, "server")}));
    ASSERT_TRUE(server) << server.error().message;
    {
        // The socket lives in this inner block; leaving it closes the connection, which is the
        // event under test.
        boost::asio::io_context io;
        boost::asio::local::stream_protocol::socket socket(io);
        socket.connect(boost::asio::local::stream_protocol::endpoint(socket_path.string()));
        // One JSON message per line: the handshake has to come first, then the tool call. Its
        // timeout of 60000 ms is meant to leave the disconnect as the first thing to end the wait.
        const std::string lines =
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{},"clientInfo":{"name":"leaving-client","version":"1"}}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
            "\n"
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"wait_for","arguments":)"
            R"({"tab":)" +
            std::to_string(tab) +
            R"(,"text":"Order confirmed","timeout_ms":60000}}})"
            "\n";
        boost::asio::write(socket, boost::asio::buffer(lines));
        auto until = std::chrono::steady_clock::now() + deadline;
        // The connection stays open until the tool has asked the page at least once, so that the
        // client leaves in the middle of a wait and not before the call has begun.
        while (std::ranges::count(actions(), "Runtime.evaluate") == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        ASSERT_GT(std::ranges::count(actions(), "Runtime.evaluate"), 0);
    }  // the client is gone

    // The server learns of the closed socket on its own threads, so the line shows up some time
    // after the block above has ended.
    auto until = std::chrono::steady_clock::now() + deadline;
    while (audit_lines().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 1u);
    // The name is the one given in the handshake's clientInfo, carried over to the later call.
    EXPECT_EQ(lines[0]["client"], "leaving-client");
    EXPECT_EQ(lines[0]["tool"], "wait_for");
    // "Order confirmed" is 5 + 1 + 9 = 15 characters long.
    EXPECT_EQ(lines[0]["args"]["text"], "<redacted: 15 chars>");
    EXPECT_EQ(lines[0]["outcome"], "error: the client left before the call ended");
}

TEST_F(ServiceTest, TheRunnerShapesFailuresAndDetails)
{
    McpService scoped = root().with_session("agent-1");
    auto denied = await(scoped.run_detailed(client(), "probe", ordered_json{{"selector", "#pw"}}, std::nullopt,
                                            [](DetailCell& detail) -> base::Task<Outcome<Contents>> {
                                                // The key is set twice. The later value wins but
                                                // keeps the first position, so the log shows site,
                                                // then method, and last the session, which the body
                                                // did not set.
                                                set_detail(detail, "site", "first");
                                                set_detail(detail, "method", "fill");
                                                set_detail(detail, "site", "example.com");
                                                co_return tl::unexpected(Failure::Denied("no, thanks"));
                                            }));
    EXPECT_TRUE(denied.is_error);
    EXPECT_EQ(text_of(denied), "no, thanks");

    auto thrown = await(
        root().run(client(), "probe", ordered_json::object(), std::nullopt, []() -> base::Task<Outcome<Contents>> {
            throw std::runtime_error("unexpected answer");
            // Not reached, but it makes the lambda a coroutine. Without it the exception would be
            // thrown when the lambda is called, not when its task is awaited.
            co_return Contents{};
        }));
    EXPECT_TRUE(thrown.is_error);
    // An exception from a body becomes an ordinary error result with this prefix, so it does not
    // escape from run().
    EXPECT_EQ(text_of(thrown), "internal error: unexpected answer");

    auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 2u);
    // A refusal is logged as this one word; the text "no, thanks" goes only to the agent. Other
    // failures are logged with their text after "error: ".
    EXPECT_EQ(lines[0]["outcome"], "denied");
    EXPECT_EQ(lines[0]["args"].dump(), R"({"selector":"<redacted: 3 chars>"})");
    EXPECT_EQ(lines[0]["detail"].dump(), R"({"site":"example.com","method":"fill","session":"agent-1"})");
    EXPECT_EQ(lines[1]["outcome"], "error: internal error: unexpected answer");
}

TEST_F(ServiceTest, AFailedAuditWriteLeavesToolsWorkingAndWarnsOncePerCall)
{
    // On Linux this device opens normally and fails each write for lack of space, so the log is
    // valid to create and fails only when used.
    auto full = AuditLog::open("/dev/full");
    ASSERT_TRUE(full);
    McpService service =
        McpService::create(driver, {}, std::make_shared<AuditLog>(std::move(*full)), base::Log(logger, "mcp"));
    driver->add_tab("https://example.com/");
    // Two calls tell a warning for each call from one that is given only the first time.
    for (int i = 0; i < 2; ++i) {
        auto result = call(service, "tabs_list");
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->is_error);
    }
    EXPECT_EQ(capture->count("tavelin-mcp: audit log write failed: "), 2u);
}

// ---------------------------------------------------------------------------
// Text functions

TEST(TextFunctions, LabelMakesATextSafeForOneLine)
{
    // Each text is paired with the label expected for it.
    struct Case {
        const char* name;
        std::string text;
        std::string label;
    };
    // Control characters and line separators turn into spaces, and the ends are trimmed
    // afterwards: "\tMail\nbox\x7f" becomes " Mail box " and then "Mail box". Direction overrides
    // and zero-width characters vanish without a space, so "pay" and "pal" join up. The limit is
    // 120 characters including the ellipsis: 200 become 119 plus one, while exactly 120 stay
    // untouched.
    const Case cases[] = {
        {"plain", "Inbox (3)", "Inbox (3)"},
        {"controls become spaces, then trimmed", "\tMail\nbox\x7f", "Mail box"},
        {"only controls", "\x01\x02\n\r\x1f", ""},
        {"direction overrides and zero-width characters dropped", "pay\u202Epal\u200B\u2066\uFEFF\u061C", "paypal"},
        {"line separators", "a\u2028b\u2029c", "a b c"},
        {"C1 controls", "a\u0085b", "a b"},
        {"unicode white space trimmed", "\u3000title\u00a0", "title"},
        {"exactly 120 characters kept", std::string(120, 'x'), std::string(120, 'x')},
        {"200 characters shortened", std::string(200, 'x'), std::string(119, 'x') + "\u2026"},
        {"shortened by characters, not bytes",
         [] {
             // Each of these letters takes two bytes, so 130 of them are 260 bytes. The expected
             // label keeps 119 whole letters; a cut by bytes would keep fewer and could split one.
             std::string s;
             for (int i = 0; i < 130; ++i)
                 s += "\u00e9";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 119; ++i)
                 s += "\u00e9";
             return s + "\u2026";
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(label(c.text), c.label);
    }
}

TEST(TextFunctions, JoinWordsAndUrlHost)
{
    using Words = std::vector<std::string>;
    // No words give an empty text, and a single word stands alone without "and".
    EXPECT_EQ(join_words(Words{}), "");
    EXPECT_EQ(join_words(Words{"username"}), "username");
    EXPECT_EQ(join_words(Words{"username", "password"}), "username and password");
    // Commas separate all but the last two words, with none before "and".
    EXPECT_EQ(join_words(Words{"username", "password", "one-time code"}), "username, password and one-time code");

    // The host is put in lower case, and path, query and fragment are dropped. The port stays
    // unless it is the scheme's default, as 443 is for https.
    EXPECT_EQ(url_host("https://Example.com:8443/a?b#c"), "example.com:8443");
    EXPECT_EQ(url_host("https://example.com:443/"), "example.com");
    // An address without a host falls back to its scheme and the colon, so the result is not
    // empty.
    EXPECT_EQ(url_host("about:blank"), "about:");
}

TEST(TextFunctions, ClientNameFallsBackToUnknown)
{
    EXPECT_EQ(client_name(RequestContext{}), "unknown");
    // An empty name counts as no name at all.
    EXPECT_EQ(client_name(client("")), "unknown");
    // The name comes back at its full 300 characters: unlike label(), this function does not
    // shorten.
    EXPECT_EQ(client_name(client(std::string(300, 'n'))), std::string(300, 'n'));
}

}  // namespace
}  // namespace tavelin::mcp
