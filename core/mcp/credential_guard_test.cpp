/*
 * Drives the credential guard against a scripted DevTools page and checks both its answers and the
 * commands it sends. The fixture installs one canned answer per command; tests change the page
 * state behind those answers or replace an answer through script(). Some tests call the scan
 * directly, others go through the screenshot, snapshot and wait_for tools to see that the guard
 * stops them before the page is read. Recorded fills must be set on the service first, since
 * without a record the guard sends nothing.
 */
#include "core/mcp/credential_guard.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/mcp/tool_test_fixture.h"

namespace tavelin::mcp {
namespace {

using nlohmann::json;
using test_fixture::SentCommand;
using test_fixture::text_of;
using types::DriverError;
using types::DriverResult;

// Spelled out rather than taken from sign_in_world_name, so a change to that constant makes these
// tests fail.
constexpr std::string_view login_group = "tavelin-login";
// The guard's full sentence with "taking a screenshot" inserted as the activity.
constexpr std::string_view screenshot_refusal =
    "This page holds credentials tavelin filled, so taking a screenshot is off. Submit the sign-in form or "
    "navigate away first.";
// The snapshot has its own wording for a doubt, since filled fields alone make it redact rather
// than refuse.
constexpr std::string_view snapshot_refusal =
    "tavelin could not check which fields on this page hold filled credentials, so it will not describe the "
    "page. Try again, or navigate away first.";

// How a scripted command answers.
enum class Reply { result, cdp_error, timeout, tab_gone };

// A sign-in page as DevTools shows it to the guard: a main frame with a
// loader id that a test may change, a new world per creation, recorded nodes
// resolved by id, and a collector whose array lists `holds` and the elements
// 21, 22 and 21 again (through a second object).
class CredentialGuardTest : public test_fixture::ToolTest {
protected:
    // Scripts the whole path of a successful scan. The handlers read the page state under the lock
    // at the time of the command, so a later setter call changes the next answer without scripting
    // it again.
    CredentialGuardTest()
    {
        driver->answer_cdp_with("Page.getFrameTree", [this](std::string_view) -> DriverResult<std::string> {
            std::lock_guard guard(page_lock_);
            return json{{"frameTree", {{"frame", {{"id", "F1"}, {"loaderId", loader_}}}}}}.dump();
        });
        driver->answer_cdp_with("Page.createIsolatedWorld", [this](std::string_view) -> DriverResult<std::string> {
            std::lock_guard guard(page_lock_);
            // The first world gets context id 6 + 1 = 7 and the second 8, so an expected id also
            // tells how many worlds were made.
            return json{{"executionContextId", 6 + ++worlds_}}.dump();
        });
        driver->answer_cdp_with("DOM.resolveNode", [this](std::string_view params) -> DriverResult<std::string> {
            const auto node = json::parse(params).at("backendNodeId").get<std::int64_t>();
            std::lock_guard guard(page_lock_);
            auto found = recorded_objects_.find(node);
            // A node without a registered object gets the error text that the guard reads as gone.
            if (found == recorded_objects_.end())
                return tl::unexpected(DriverError::cdp("No node with given id found"));
            return json{{"object", {{"type", "object"}, {"subtype", "node"}, {"objectId", found->second}}}}.dump();
        });
        // The id "fields-1" is the handle the guard must pass on when it lists the array.
        driver->answer_cdp("Runtime.callFunctionOn",
                           R"({"result":{"type":"object","subtype":"array","objectId":"fields-1"}})");
        driver->answer_cdp_with("Runtime.getProperties", [this](std::string_view) -> DriverResult<std::string> {
            std::lock_guard guard(page_lock_);
            const auto element = [](const char* name, const char* object) {
                return json{{"name", name}, {"value", {{"type", "object"}, {"subtype", "node"}, {"objectId", object}}}};
            };
            json listing = json::array();
            listing.push_back({{"name", "0"}, {"value", {{"type", "boolean"}, {"value", holds_}}}});
            listing.push_back(element("1", "node-21"));
            listing.push_back(element("2", "node-22"));
            listing.push_back(element("3", "node-21-again"));
            // An entry without a name, which the guard has to pass over rather than take for a
            // doubt.
            listing.push_back({{"value", {{"type", "number"}, {"value", 1}}}});
            // The array's length counts the flag and three elements. Its name is not a number, so
            // it must not be described as a field.
            listing.push_back({{"name", "length"}, {"value", {{"type", "number"}, {"value", 4}}}});
            return json{{"result", listing}}.dump();
        });
        driver->answer_cdp_with("DOM.describeNode", [](std::string_view params) -> DriverResult<std::string> {
            const std::string object = json::parse(params).at("objectId").get<std::string>();
            // Both "node-21" and "node-21-again" map to 21, which makes the guard's removal of
            // repeats visible: three descriptions, two fields.
            const std::int64_t backend = object == "node-22" ? 22 : 21;
            return json{{"node", {{"nodeId", 0}, {"backendNodeId", backend}, {"nodeName", "INPUT"}}}}.dump();
        });
        driver->answer_cdp("Runtime.releaseObjectGroup", "{}");
    }

    // Stands for a navigation: the next frame tree shows another document, so a cached world no
    // longer fits.
    void set_loader(std::string loader)
    {
        std::lock_guard guard(page_lock_);
        loader_ = std::move(loader);
    }
    // Sets the flag at index 0 of the collector's array; the listed elements stay the same.
    void set_holds(bool holds)
    {
        std::lock_guard guard(page_lock_);
        holds_ = holds;
    }
    // Makes a recorded node resolvable. Nodes not registered here count as gone.
    void set_recorded_object(std::int64_t node, std::string object)
    {
        std::lock_guard guard(page_lock_);
        recorded_objects_[node] = std::move(object);
    }

    // Answers every later call of `method` with `reply`.
    void script(std::string method, Reply reply, std::string text)
    {
        // Replaces the handler the constructor installed for this method, so the other commands
        // keep their normal answers.
        driver->answer_cdp_with(std::move(method),
                                [reply, text = std::move(text)](std::string_view) -> DriverResult<std::string> {
                                    // The text is the JSON answer for result and the error message
                                    // for cdp_error; the other two replies ignore it.
                                    switch (reply) {
                                    case Reply::result:
                                        return text;
                                    case Reply::cdp_error:
                                        return tl::unexpected(DriverError::cdp(text));
                                    case Reply::timeout:
                                        return tl::unexpected(DriverError::timeout());
                                    case Reply::tab_gone:
                                        return tl::unexpected(DriverError::tab_not_found(1));
                                    }
                                    // The switch returns for each of the four replies; this line
                                    // keeps the lambda from ending without a value for anything
                                    // else.
                                    return text;
                                });
    }

    // Waits for the scan to finish, so the service and the lent cache outlive the task as the
    // guard requires.
    CredentialScan scan(WorldCache& cache) { return await(scan_credentials(service, tab, cache)); }

    // Lists method names in the order sent, which lets a test compare a whole scan at once.
    std::vector<std::string> methods() const
    {
        std::vector<std::string> names;
        for (const SentCommand& command : sent())
            names.push_back(command.method);
        return names;
    }

    std::vector<SentCommand> sent_of(std::string_view method) const
    {
        std::vector<SentCommand> found;
        for (SentCommand& command : sent())
            if (command.method == method)
                found.push_back(std::move(command));
        return found;
    }

    // Members are set up before the constructor body runs, so the tab and the service exist before
    // this class scripts its answers. The driver comes from the base fixture and is ready earlier
    // still.
    types::TabId tab = driver->add_tab("https://example.com/sign-in");
    McpService service = root();

private:
    // Guards the four members below, which the test body sets and the command handlers read,
    // possibly on another thread.
    std::mutex page_lock_;
    // Tests record "L1" as the sign-in document to make the first page count as one.
    std::string loader_ = "L1";
    bool holds_ = true;
    int worlds_ = 0;
    // Maps a backend node id to the object id it resolves to; it starts empty, so every recorded
    // node is gone at first.
    std::map<std::int64_t, std::string> recorded_objects_;
};

// With no record the guard must answer from memory: it permits the activity, sends nothing and
// leaves the cache empty, although the page would report a held credential if asked.
TEST_F(CredentialGuardTest, ATabWithoutARecordSendsNoCommand)
{
    WorldCache cache;
    EXPECT_EQ(scan(cache), CredentialScan::NothingRecorded());
    EXPECT_TRUE(await(refuse_if_holding_credentials(service, tab, "taking a screenshot", cache)));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(cache, std::nullopt);
}

// Follows one complete scan command by command, with two nodes still on the page and one that is
// gone.
TEST_F(CredentialGuardTest, ScansInTheSignInWorldAndReleasesItsObjects)
{
    service.remember_filled(tab, 11);
    service.remember_filled(tab, 12);  // gone: this document no longer has it
    service.remember_filled(tab, 13);
    service.remember_sign_in_document(tab, "L1");
    set_recorded_object(11, "rec-11");
    set_recorded_object(13, "rec-13");

    WorldCache cache;
    EXPECT_EQ(scan(cache), CredentialScan::Fields({21, 22}, true));
    EXPECT_EQ(cache, (SignInWorld{"L1", 7}));
    // Eleven commands: frame tree, world, three resolutions, collector, listing, three
    // descriptions and the release. The test must stop on a mismatch, because the checks below
    // pick commands by position.
    ASSERT_EQ(methods(), (std::vector<std::string>{"Page.getFrameTree", "Page.createIsolatedWorld", "DOM.resolveNode",
                                                   "DOM.resolveNode", "DOM.resolveNode", "Runtime.callFunctionOn",
                                                   "Runtime.getProperties", "DOM.describeNode", "DOM.describeNode",
                                                   "DOM.describeNode", "Runtime.releaseObjectGroup"}));

    std::vector<SentCommand> commands = sent();
    EXPECT_EQ(commands[1].params, (json{{"frameId", "F1"}, {"worldName", login_group}}));
    // The resolution goes to the driver as written, keys in this order.
    std::vector<std::string> resolutions;
    // Takes the text the driver received, since comparing parsed json would hide the order of the
    // keys.
    for (const auto& call : driver->calls())
        if (call.detail == "DOM.resolveNode")
            resolutions.push_back(call.params);
    EXPECT_EQ(resolutions, (std::vector<std::string>{
                               R"({"backendNodeId":11,"executionContextId":7,"objectGroup":"tavelin-login"})",
                               R"({"backendNodeId":12,"executionContextId":7,"objectGroup":"tavelin-login"})",
                               R"({"backendNodeId":13,"executionContextId":7,"objectGroup":"tavelin-login"})"}));
    // Commands sent through the frame keep their keys in the order written too.
    std::vector<std::string> worlds;
    std::vector<std::string> collector_keys;
    for (const auto& call : driver->calls()) {
        if (call.detail == "Page.createIsolatedWorld")
            worlds.push_back(call.params);
        if (call.detail == "Runtime.callFunctionOn") {
            // ordered_json keeps the members as they stand in the text; plain json would sort them
            // and defeat the comparison.
            const auto params = nlohmann::ordered_json::parse(call.params);
            for (const auto& item : params.items())
                collector_keys.push_back(item.key());
        }
    }
    EXPECT_EQ(worlds, (std::vector<std::string>{R"({"frameId":"F1","worldName":"tavelin-login"})"}));
    EXPECT_EQ(collector_keys, (std::vector<std::string>{"executionContextId", "functionDeclaration", "arguments",
                                                        "returnByValue", "objectGroup"}));

    // Position 5 follows the frame tree, the world and three resolutions.
    const json& collector = commands[5].params;
    EXPECT_EQ(collector["executionContextId"], 7);
    // The flag comes first and is true because "L1" was recorded. Node 12 has left no gap: rec-13
    // directly follows rec-11.
    EXPECT_EQ(collector["arguments"], (json{{{"value", true}}, {{"objectId", "rec-11"}}, {{"objectId", "rec-13"}}}));
    EXPECT_EQ(collector["returnByValue"], false);
    EXPECT_EQ(collector["objectGroup"], login_group);
    EXPECT_TRUE(collector["functionDeclaration"].get<std::string>().starts_with("function (signInDocument, ...nodes)"));
    EXPECT_EQ(commands[6].params, (json{{"objectId", "fields-1"}, {"ownProperties", true}}));
    // The first description asks for the array's first element, whose handle came from the
    // listing.
    EXPECT_EQ(commands[7].params, (json{{"objectId", "node-21"}}));
    // The last command names the group that the resolutions and the collector put their objects
    // in.
    EXPECT_EQ(commands[10].params, (json{{"objectGroup", login_group}}));
}

// One way a scan can go wrong: the command whose answer changes and how.
struct Doubt {
    const char* name;
    // The command whose normal answer the row replaces; the others answer as the fixture scripted
    // them.
    const char* method;
    Reply reply;
    // Either JSON or an error message, depending on the reply; empty where the reply ignores it.
    const char* text;
    CredentialScan::Kind kind;
    bool released;  // a world existed, so the group is released

    // GoogleTest finds this by its name and prints the row's title instead of the raw bytes of the
    // struct.
    friend void PrintTo(const Doubt& d, std::ostream* out) { *out << d.name; }
};

using Kind = CredentialScan::Kind;
// Rows follow the order of a scan. The first four fail before a world exists, so nothing has to be
// released. Four rows still expect fields: three wordings of a gone node and a failed release,
// which comes after the answer is known. The last description row holds 18446744073709551615,
// which fits an unsigned 64-bit integer but not the signed one used for node ids, so it has to
// count as no id.
constexpr Doubt doubts[] = {
    {"main frame unreadable", "Page.getFrameTree", Reply::cdp_error, "Page is not ready", Kind::cannot_tell, false},
    {"main frame without loader id", "Page.getFrameTree", Reply::result, R"({"frameTree":{"frame":{"id":"F1"}}})",
     Kind::cannot_tell, false},
    {"world creation failing", "Page.createIsolatedWorld", Reply::cdp_error, "No frame for given id found",
     Kind::cannot_tell, false},
    {"world with a fractional id", "Page.createIsolatedWorld", Reply::result, R"({"executionContextId":7.5})",
     Kind::cannot_tell, false},
    {"resolution timing out", "DOM.resolveNode", Reply::timeout, "", Kind::cannot_tell, true},
    {"resolution failing otherwise", "DOM.resolveNode", Reply::cdp_error, "Cannot find context with specified id",
     Kind::cannot_tell, true},
    {"resolution in a closed tab", "DOM.resolveNode", Reply::tab_gone, "", Kind::cannot_tell, true},
    {"resolution that is no JSON", "DOM.resolveNode", Reply::result, R"({"object":)", Kind::cannot_tell, true},
    {"resolution without an object id", "DOM.resolveNode", Reply::result, R"({"object":{"type":"object"}})",
     Kind::cannot_tell, true},
    {"node of an earlier document", "DOM.resolveNode", Reply::cdp_error, "No node with given id found", Kind::fields,
     true},
    {"node of another document", "DOM.resolveNode", Reply::cdp_error,
     "Node with given id does not belong to the document", Kind::fields, true},
    {"node of the document being unloaded", "DOM.resolveNode", Reply::result,
     R"({"object":{"type":"object","subtype":"null","value":null}})", Kind::fields, true},
    {"collector failing", "Runtime.callFunctionOn", Reply::cdp_error, "Execution context was destroyed.",
     Kind::cannot_tell, true},
    {"collector throwing", "Runtime.callFunctionOn", Reply::result,
     R"({"result":{"type":"object","objectId":"x"},"exceptionDetails":{"text":"Uncaught"}})", Kind::cannot_tell, true},
    {"collector without an object", "Runtime.callFunctionOn", Reply::result, R"({"result":{"type":"undefined"}})",
     Kind::cannot_tell, true},
    {"listing failing", "Runtime.getProperties", Reply::timeout, "", Kind::cannot_tell, true},
    {"listing that is no array", "Runtime.getProperties", Reply::result, R"({"result":{"0":true}})", Kind::cannot_tell,
     true},
    {"listing without \"0\"", "Runtime.getProperties", Reply::result,
     R"({"result":[{"name":"length","value":{"type":"number","value":0}}]})", Kind::cannot_tell, true},
    {"\"0\" that is no boolean", "Runtime.getProperties", Reply::result,
     R"({"result":[{"name":"0","value":{"type":"string","value":"false"}}]})", Kind::cannot_tell, true},
    {"element without an object id", "Runtime.getProperties", Reply::result,
     R"({"result":[{"name":"0","value":{"type":"boolean","value":false}},{"name":"1","value":{"type":"object"}}]})",
     Kind::cannot_tell, true},
    {"description failing", "DOM.describeNode", Reply::cdp_error, "Could not find node with given id",
     Kind::cannot_tell, true},
    {"description without a backend id", "DOM.describeNode", Reply::result, R"({"node":{"nodeId":0}})",
     Kind::cannot_tell, true},
    {"description with an id beyond 64 bits", "DOM.describeNode", Reply::result,
     R"({"node":{"backendNodeId":18446744073709551615}})", Kind::cannot_tell, true},
    {"release failing", "Runtime.releaseObjectGroup", Reply::cdp_error, "Target closed", Kind::fields, true},
};

// Adds a table row as parameter to the scripted page, so each row runs against a fixture of its
// own.
class CredentialGuardDoubtTest : public CredentialGuardTest, public ::testing::WithParamInterface<Doubt> {};

// Runs one scan with a single answer changed and checks the outcome, the release, and that a doubt
// leads to refusal.
TEST_P(CredentialGuardDoubtTest, EveryDoubtIsCannotTellAndOnlyGoneNodesAreSkipped)
{
    const Doubt& doubt = GetParam();
    service.remember_filled(tab, 11);
    // Registered so that rows about later commands get past the resolution; rows about
    // DOM.resolveNode replace the handler that would use it.
    set_recorded_object(11, "rec-11");
    script(doubt.method, doubt.reply, doubt.text);

    WorldCache cache;
    CredentialScan outcome = scan(cache);
    EXPECT_EQ(outcome.kind, doubt.kind);
    if (doubt.kind == Kind::fields) {
        // A gone node changes nothing in the result here, because the scripted collector returns
        // the same array whatever its arguments.
        EXPECT_EQ(outcome, CredentialScan::Fields({21, 22}, true));
    }
    // These rows record no sign-in document, so the flag is false and is the single argument left.
    if (doubt.kind == Kind::fields && std::string_view(doubt.method) == "DOM.resolveNode") {
        // The gone node is left out of the collector's arguments.
        EXPECT_EQ(sent_of("Runtime.callFunctionOn").at(0).params["arguments"], (json{{{"value", false}}}));
    }
    // Counted before the refusal below, which scans again and would add another release.
    EXPECT_EQ(sent_of("Runtime.releaseObjectGroup").size(), doubt.released ? 1u : 0u);
    if (doubt.released) {
        // The release has to come last, after the objects have been listed and described.
        EXPECT_EQ(methods().back(), "Runtime.releaseObjectGroup");
    }

    // Whatever the doubt, the page is not shown.
    if (outcome.kind == Kind::cannot_tell) {
        // Reuses the same cache, and the replaced answer still applies, so the second scan meets
        // the same doubt and must deny.
        EXPECT_FALSE(await(refuse_if_holding_credentials(service, tab, "taking a screenshot", cache)));
    }
}

// Makes one test per row of the table.
INSTANTIATE_TEST_SUITE_P(Scan, CredentialGuardDoubtTest, ::testing::ValuesIn(doubts));

// Covers the three cases of the cache: empty, matching the shown document, and left over from an
// earlier one.
TEST_F(CredentialGuardTest, TheWorldIsReusedForItsDocumentAndReplacedOnANewOne)
{
    service.remember_filled(tab, 11);
    service.remember_sign_in_document(tab, "L1");
    set_recorded_object(11, "rec-11");
    const auto collector_calls = [this] { return sent_of("Runtime.callFunctionOn"); };

    WorldCache cache;
    ASSERT_EQ(scan(cache).kind, Kind::fields);
    ASSERT_EQ(scan(cache).kind, Kind::fields);
    // Two scans of the same document, yet one world.
    EXPECT_EQ(sent_of("Page.createIsolatedWorld").size(), 1u);
    EXPECT_EQ(cache, (SignInWorld{"L1", 7}));

    // The next document is no sign-in document and gets a world of its own.
    set_loader("L2");
    ASSERT_EQ(scan(cache).kind, Kind::fields);
    EXPECT_EQ(sent_of("Page.createIsolatedWorld").size(), 2u);
    // The entry for L1 is replaced, not kept beside the new one; 8 is the second id the fixture
    // gives out.
    EXPECT_EQ(cache, (SignInWorld{"L2", 8}));
    std::vector<SentCommand> calls = collector_calls();
    ASSERT_EQ(calls.size(), 3u);
    // The second scan still saw L1, the recorded sign-in document; the third saw L2, which is not
    // recorded, so its flag is false.
    EXPECT_EQ(calls[1].params["arguments"][0], (json{{"value", true}}));
    EXPECT_EQ(calls[2].params["arguments"][0], (json{{"value", false}}));
    EXPECT_EQ(calls[2].params["executionContextId"], 8);

    // A cached world is taken as it is, without asking DevTools for a new one.
    WorldCache lent = SignInWorld{"L2", 42};
    // The loader id matches the page, so the id 42, which the fixture did not give out, must
    // appear in the commands as it was lent.
    ASSERT_EQ(scan(lent).kind, Kind::fields);
    EXPECT_EQ(sent_of("Page.createIsolatedWorld").size(), 2u);
    EXPECT_EQ(collector_calls().back().params["executionContextId"], 42);
    EXPECT_EQ(sent_of("DOM.resolveNode").back().params["executionContextId"], 42);
}

// Shows that wait_for runs the guard before each poll and keeps one cache for the whole wait.
TEST_F(CredentialGuardTest, ASelectorWaitMakesOneWorldPerDocumentAndStopsAtAFilledCredential)
{
    // No filled node is recorded; the document alone is enough to make the guard scan.
    service.remember_sign_in_document(tab, "L1");
    set_holds(false);
    // The page moves on to a second document after the second poll, and
    // shows a credential after the third.
    int polls = 0;
    driver->answer_cdp_with("Runtime.evaluate", [this, &polls](std::string_view) -> DriverResult<std::string> {
        ++polls;
        // The handler must not hold the page lock itself here, because the setter takes it and the
        // mutex is not recursive.
        if (polls == 2)
            set_loader("L2");
        if (polls == 3)
            set_holds(true);
        // The selector is reported as not matching, so the wait goes on until the guard stops it.
        return std::string(R"({"result":{"type":"boolean","value":false}})");
    });

    // The long timeout leaves room for the fourth scan, so that the wait ends by refusal and not
    // by running out of time.
    ToolResult result = call(service, "wait_for", json{{"tab", tab}, {"selector", "#done"}, {"timeout_ms", 20000}});
    EXPECT_EQ(text_of(result),
              "This page holds credentials tavelin filled, so waiting for a selector is off. Submit the sign-in "
              "form or navigate away first.");
    // Scans 1 and 2 see L1, scans 3 and 4 see L2. The fourth finds a credential and refuses before
    // a fourth poll, which gives three polls, two worlds and four releases.
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(sent_of("Page.createIsolatedWorld").size(), 2u);
    EXPECT_EQ(sent_of("Runtime.releaseObjectGroup").size(), 4u);
    EXPECT_EQ(audit_lines().back()["outcome"], "denied");
}

// Runs both tools through two failures of the guard's first commands and expects the refusal
// texts, not the DevTools message.
TEST_F(CredentialGuardTest, ScreenshotAndSnapshotRefuseWhenTheGuardCannotTell)
{
    struct Case {
        const char* name;
        const char* method;
    };
    constexpr Case cases[] = {
        {"main frame unreadable", "Page.getFrameTree"},
        {"world creation failing", "Page.createIsolatedWorld"},
    };
    // Both page reads would succeed if they were sent, so an error can only come from the guard
    // stopping the tool.
    driver->answer_cdp("Page.captureScreenshot", R"({"data":"iVBORw0KGgo="})");
    driver->answer_cdp("Accessibility.getFullAXTree", R"({"nodes":[]})");
    // Without this record the guard would permit both tools without asking DevTools, and the
    // scripted failures would not matter.
    service.remember_filled(tab, 11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.method, Reply::cdp_error, "Target crashed");
        ToolResult shot = call(service, "screenshot", json{{"tab", tab}});
        EXPECT_TRUE(shot.is_error);
        // Comparing the whole text also proves that "Target crashed" was not appended.
        EXPECT_EQ(text_of(shot), screenshot_refusal);
        ToolResult outline = call(service, "snapshot", json{{"tab", tab}});
        EXPECT_TRUE(outline.is_error);
        EXPECT_EQ(text_of(outline), snapshot_refusal);
        // DevTools' words reach neither the agent nor the audit line.
        EXPECT_EQ(audit_lines().back()["outcome"], "denied");
        driver->answer_cdp_with(c.method, nullptr);
    }
    // Refusing after the capture would give the same message, so the test also checks that the
    // page was not read.
    EXPECT_TRUE(sent_of("Page.captureScreenshot").empty());
    EXPECT_TRUE(sent_of("Accessibility.getFullAXTree").empty());
}

// Uses one recorded node and switches just the page's flag, so the flag alone decides between
// picture and refusal.
TEST_F(CredentialGuardTest, AScreenshotIsTakenOnlyWhileNothingHolds)
{
    driver->answer_cdp("Page.captureScreenshot", R"({"data":"iVBORw0KGgo="})");
    service.remember_filled(tab, 11);

    // Fields are still listed in this state; a screenshot is permitted because none of them holds
    // a value.
    set_holds(false);
    ToolResult clear = call(service, "screenshot", json{{"tab", tab}});
    EXPECT_FALSE(clear.is_error) << text_of(clear);
    EXPECT_EQ(sent_of("Page.captureScreenshot").size(), 1u);

    set_holds(true);
    ToolResult held = call(service, "screenshot", json{{"tab", tab}});
    EXPECT_EQ(text_of(held), screenshot_refusal);
    // Still the one capture from before: the second call was refused without taking a picture.
    EXPECT_EQ(sent_of("Page.captureScreenshot").size(), 1u);
}

// The snapshot goes by the list of fields, not by the flag: a listed field is redacted even while
// the flag is false.
TEST_F(CredentialGuardTest, TheSnapshotRedactsTheFieldsFoundEvenWhenNothingHolds)
{
    set_holds(false);
    service.remember_sign_in_document(tab, "L1");
    // Builds one text field of the accessibility tree. The backend id is what ties it to the
    // guard's list.
    const auto textbox = [](const char* id, const char* name, const char* value, int backend) {
        return json{{"nodeId", id},
                    {"ignored", false},
                    {"role", {{"type", "role"}, {"value", "textbox"}}},
                    {"name", {{"type", "computedString"}, {"value", name}}},
                    {"value", {{"type", "string"}, {"value", value}}},
                    {"parentId", "1"},
                    {"childIds", json::array()},
                    {"backendDOMNodeId", backend}};
    };
    // The root names both text fields as children, and they point back to it through parentId "1".
    json root_node = {{"nodeId", "1"},
                      {"ignored", false},
                      {"role", {{"type", "internalRole"}, {"value", "RootWebArea"}}},
                      {"childIds", {"2", "3"}},
                      {"backendDOMNodeId", 1}};
    // The collector lists 21 and 22, so the email field with id 21 must be redacted, while the
    // search field with id 30 is outside the list.
    json tree = {
        {"nodes", {root_node, textbox("2", "Email", "ada@example.com", 21), textbox("3", "Search", "weather", 30)}}};
    driver->answer_cdp("Accessibility.getFullAXTree", tree.dump());

    ToolResult result = call(service, "snapshot", json{{"tab", tab}});
    ASSERT_FALSE(result.is_error) << text_of(result);
    const std::string outline = text_of(result);
    // The field keeps its line, name and ref, so an agent can still act on it; just the value is
    // replaced. The ref e21 carries the backend id 21.
    EXPECT_NE(outline.find("- textbox \"Email\" value=<redacted> [ref=e21]\n"), std::string::npos) << outline;
    // Searches the whole outline, so the value may not turn up in another line either.
    EXPECT_EQ(outline.find("ada@example.com"), std::string::npos) << outline;
    // An unlisted field keeps its value, which shows that redaction is not applied to every
    // textbox.
    EXPECT_NE(outline.find("weather"), std::string::npos) << outline;
}

}  // namespace
}  // namespace tavelin::mcp
