/*
 * Runs the sign-in tool end to end against a fake `op` runner and a scripted DevTools driver, with
 * no browser or real 1Password. The fixture describes one page through canned DevTools answers; a
 * test adjusts that page state, builds a service around a FakeOp and calls the tool through
 * `login`. The checks then read what each side recorded: `op` argument lists, DevTools commands,
 * approval requests, remembered fills, audit lines and log records. The driver and the audit file
 * keep their records for a whole test, so tests that loop over cases compare with a count taken
 * beforehand or look at the last entry. The page state is read on pool threads, so it is changed
 * and read under the fixture's lock.
 */
#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/secret.h"
#include "core/mcp/page_scripts_login.h"
#include "core/mcp/tool_test_fixture.h"
#include "core/onepassword/onepassword.h"

namespace tavelin::mcp {
namespace {

using nlohmann::json;
using onepassword::OpError;
using onepassword::OpResult;
using test_fixture::SentCommand;
using test_fixture::text_of;
using types::ApprovalKind;
using types::DriverResult;

// The values the fake 1Password holds. The password carries characters that
// must be escaped in the DevTools parameters.
const std::string secret_username = "user-Qx7vL2";
const std::string secret_password = "pw-\"Zq\\9\n\x01-end";
const std::string secret_otp = "913377";

// Answers `op` runs from canned outputs and records their arguments.
class FakeOp final : public onepassword::OpRunner {
public:
    // One canned answer for each kind of `op` run the tool makes. Each is either the text `op`
    // would print or an error, so a test can make just one step fail.
    struct Outputs {
        OpResult<std::string> list;
        OpResult<std::string> item;
        OpResult<std::string> otp;
    };

    // Takes the outputs by value and never changes them afterwards, so a repeated run of the same
    // kind gets the same answer.
    explicit FakeOp(Outputs outputs) : outputs_(std::move(outputs)) {}

    // The interface makes this const, which is why the recorded runs and their lock are mutable.
    [[nodiscard]] onepassword::OpTask<OpResult<base::Secret>> run(std::vector<std::string> args) const override
    {
        OpResult<std::string> output;
        {
            // The lock covers recording the run and copying the answer, and is released before the
            // result is built.
            std::lock_guard guard(lock_);
            runs_.push_back(args);
            // The kind of run is told from its arguments alone: "list" in second place is the
            // listing, a last argument of "--otp" is the one-time code, and everything else reads
            // the item. For example {"item", "get", "w1", "--otp"} gets the otp output. `args`
            // must not be empty, because `back()` is called on it.
            if (args.size() > 1 && args[1] == "list")
                output = outputs_.list;
            else if (args.back() == "--otp")
                output = outputs_.otp;
            else
                output = outputs_.item;
        }
        // A canned error is passed on as the failure of the run, which is how the tests simulate a
        // locked 1Password or a declined read.
        if (!output)
            co_return tl::unexpected(output.error());
        // `output` is a local copy, so handing its text over leaves the canned original intact for
        // a later run.
        co_return base::Secret::take(*output);
    }

    // Returns a copy made under the lock, so a test can compare it without holding anything.
    [[nodiscard]] std::vector<std::vector<std::string>> runs() const
    {
        std::lock_guard guard(lock_);
        return runs_;
    }

private:
    Outputs outputs_;
    // Guards `runs_`, which `run` appends to and tests read through `runs()`.
    mutable std::mutex lock_;
    mutable std::vector<std::vector<std::string>> runs_;
};

std::string listing(std::initializer_list<std::pair<std::string, std::string>> items)
{
    // Starts as an explicit array so that no items gives "[]", a valid empty listing, where a
    // default JSON value would print "null".
    json list = json::array();
    for (const auto& [id, title] : items)
        list.push_back(
            json{{"id", id},
                 {"title", title},
                 {"urls", json::array({json{{"href", "https://example.com/"}}, json{{"href", "127.0.0.1"}}})}});
    return list.dump();
}

// Builds the JSON of one item read with its values revealed. Each flag leaves one value out, to
// model a login that lacks it.
std::string item(bool with_username = true, bool with_password = true, bool with_totp = true)
{
    json fields = json::array();
    if (with_username)
        fields.push_back(json{{"purpose", "USERNAME"}, {"value", secret_username}});
    if (with_password)
        fields.push_back(json{{"purpose", "PASSWORD"}, {"value", secret_password}});
    // The one-time-code field is present either way; only its `totp` member, the current code,
    // depends on the flag. Without that member the tool has to ask `op` a second time, with
    // "--otp", when the page has a code field.
    json otp{{"type", "OTP"}, {"value", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV"}};
    if (with_totp)
        otp["totp"] = secret_otp;
    fields.push_back(otp);
    return json{{"fields", fields}}.dump();
}

// The exact argument list expected for the listing run. The tests compare whole lists, so an
// added, missing or reordered argument fails them.
const std::vector<std::string> list_args = {"item", "list", "--categories", "Login", "--format", "json"};

// The exact argument list expected when the item `id` is read.
std::vector<std::string> get_args(const std::string& id)
{
    return {"item", "get", id, "--format", "json", "--reveal"};
}

// A sign-in page on https://example.com as DevTools would describe it: the
// field finder answers the fields listed in `page_fields` (username node 11,
// password 12, one-time code 13), each in the form node 20; every form check
// passes and every fill succeeds unless a test changes the filler's answer.
class LoginToolTest : public test_fixture::ToolTest {
protected:
    // The handlers look at the page state when a command arrives, not when they are installed, so
    // a test may change `page_fields`, `filler_answer` or `change_at_read` after construction and
    // before calling the tool.
    LoginToolTest()
    {
        tab = put_page("https://example.com/login", true);
        driver->answer_cdp("Page.createIsolatedWorld", R"({"executionContextId":7})");
        driver->answer_cdp("Runtime.releaseObjectGroup", "{}");
        // Counts the frame reads and switches the loader id at a chosen one, which is how a
        // navigation in the middle of a sign-in looks to the tool. With `change_at_read` at 3,
        // reads 1 and 2 answer L1 and read 3 answers L2.
        driver->answer_cdp_with("Page.getFrameTree", [this](std::string_view) -> DriverResult<std::string> {
            std::lock_guard guard(lock);
            ++frame_reads;
            const bool changed = change_at_read && frame_reads >= *change_at_read;
            return json{{"frameTree", {{"frame", {{"id", "F1"}, {"loaderId", changed ? "L2" : "L1"}}}}}}.dump();
        });
        // Plays the field finder without running it: the kind asked for is taken from the argument
        // at the end of the expression.
        driver->answer_cdp_with("Runtime.evaluate", [this](std::string_view params) -> DriverResult<std::string> {
            const auto expression = json::parse(params)["expression"].get<std::string>();
            for (const char* kind : {"username", "password", "otp"}) {
                // The same finder script is sent for each kind, so only the closing call, such as
                // )("otp"), tells them apart.
                if (!expression.ends_with(")(\"" + std::string(kind) + "\")"))
                    continue;
                std::lock_guard guard(lock);
                // A null result carries no objectId. The tool takes that as "this field is not on
                // the page", which is different from a failed inspection.
                if (std::ranges::find(page_fields, kind) == page_fields.end())
                    return R"({"result":{"type":"object","subtype":"null","value":null}})";
                // The object id carries the kind, so that DOM.describeNode below can turn
                // "find-password" into node 12.
                return json{
                    {"result", {{"type", "object"}, {"subtype", "node"}, {"objectId", "find-" + std::string(kind)}}}}
                    .dump();
            }
            // Any other expression is a driver error, so a change in how the finder is called
            // shows up as a failed sign-in and not as a missing field.
            return DriverResult<std::string>(tl::unexpected(types::DriverError::cdp("unexpected expression")));
        });
        // Maps the object ids handed out by the other handlers to fixed node numbers, which the
        // tests then look for in the remembered fills. An unknown object gets node 0.
        driver->answer_cdp_with("DOM.describeNode", [](std::string_view params) -> DriverResult<std::string> {
            const auto object = json::parse(params)["objectId"].get<std::string>();
            const int node = object == "find-username"   ? 11
                             : object == "find-password" ? 12
                             : object == "find-otp"      ? 13
                             : object == "form"          ? 20
                                                         : 0;
            return json{{"node", {{"backendNodeId", node}, {"nodeType", 1}}}}.dump();
        });
        // Puts the node number into the object id, so a fill command shows which field it was
        // aimed at: node 11 resolves to "node-11".
        driver->answer_cdp_with("DOM.resolveNode", [](std::string_view params) -> DriverResult<std::string> {
            const auto node = json::parse(params)["backendNodeId"].get<std::int64_t>();
            return json{{"object", {{"objectId", "node-" + std::to_string(node)}}}}.dump();
        });
        // Three different scripts arrive through this one method: the form getter, the filler and
        // the form check's path script. They are told apart by comparing the function text, so the
        // comparisons use the same constants the tool sends.
        driver->answer_cdp_with("Runtime.callFunctionOn", [this](std::string_view params) -> DriverResult<std::string> {
            const auto function = json::parse(params)["functionDeclaration"].get<std::string>();
            if (function == page_scripts::form_getter)
                return R"({"result":{"type":"object","subtype":"node","objectId":"form"}})";
            if (function == page_scripts::filler()) {
                std::lock_guard guard(lock);
                return filler_answer;
            }
            // The form check's path script: the form does not submit with GET.
            return R"({"result":{"type":"object","subtype":"null","value":null}})";
        });
    }

    // Puts a page into the fake driver under the fixed tab id 3. A test can call it again to put
    // another page behind the id already held in `tab`, and may ignore the return value.
    TabId put_page(std::string url, bool certificate_valid)
    {
        types::TabInfo info;
        info.id = 3;
        info.url = std::move(url);
        info.certificate_valid = certificate_valid;
        driver->put_tab(info);
        return info.id;
    }

    // A service whose 1Password holds `outputs`.
    McpService with_op(FakeOp::Outputs outputs, Policy policy = {})
    {
        // The raw pointer is taken before the runner is moved away, because afterwards this is the
        // only route to its recorded runs. `one_password` keeps the runner alive; the next call
        // replaces both, so `op` refers to the latest service's runner and starts with no runs.
        auto runner = std::make_unique<FakeOp>(std::move(outputs));
        op = runner.get();
        one_password = std::make_shared<OnePassword>(std::move(runner));
        return root(std::move(policy)).with_one_password(one_password);
    }

    // One exact login "Work" with every value, the user saying yes.
    McpService signed_in_service(Policy policy = {})
    {
        // The item already carries a current code, so the separate one-time-code output given here
        // is not asked for.
        driver->answer_approvals(true);
        return with_op({listing({{"w1", "Work"}}), item(), std::string("")}, std::move(policy));
    }

    // Calls the tool on the fixture's tab and keeps the result for the leak check; a result
    // obtained in another way would not be searched. The service is taken by value, and tests read
    // `recorded_fills` from their own copy afterwards, so copies of a service have to share that
    // record.
    ToolResult login(McpService service, json arguments = json::object())
    {
        arguments["tab"] = tab;
        ToolResult result = call(std::move(service), "login", std::move(arguments));
        results.push_back(result);
        return result;
    }

    // The parameter texts of the fill commands, as the driver received them.
    std::vector<std::string> fill_params() const
    {
        // The form getter and the form check use the same DevTools method, so fills are picked out
        // by the filler's signature in the parameter text. The result covers the whole test so
        // far, not just the last call.
        std::vector<std::string> texts;
        for (const auto& call : driver->calls())
            if (call.operation == "cdp" && call.detail == "Runtime.callFunctionOn" &&
                call.params.find("function (value, origin)") != std::string::npos)
                texts.push_back(call.params);
        return texts;
    }

    std::vector<std::string> filled_values() const
    {
        // Parsing the parameters with a real JSON parser shows that the spliced text is valid and
        // that the escaped value decodes to the original. Argument 0 is the value and argument 1
        // the origin.
        std::vector<std::string> values;
        for (const std::string& text : fill_params())
            values.push_back(json::parse(text)["arguments"][0]["value"].get<std::string>());
        return values;
    }

    // No credential value in any result, the audit file or the log.
    void expect_no_secret_leaked() const
    {
        // Gathers the audit file, the texts of the results and the log into one string, then looks
        // for each value in it. Call it at the end of a test, since it sees only what has been
        // written by then.
        std::ifstream in(audit->path());
        const std::string audit_text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::string seen = audit_text;
        for (const ToolResult& result : results)
            for (const ContentItem& item : result.content)
                seen += item.text + "\n";
        for (const base::LogRecord& record : capture->records())
            seen += record.message + "\n";
        for (const std::string& secret : {secret_username, secret_password, secret_otp})
            EXPECT_EQ(seen.find(secret), std::string::npos) << "a secret leaked into: " << seen;
    }

    TabId tab = 0;
    std::shared_ptr<OnePassword> one_password;  // the latest with_op made
    // Null until `with_op` has run, so a test using a service without 1Password must not follow
    // it.
    FakeOp* op = nullptr;                       // owned by one_password
    std::vector<ToolResult> results;

    std::mutex lock;  // guards the page state below, read on pool threads
    // The kinds the finder will find. The tool asks in its own fixed order, so the order here has
    // no effect.
    std::vector<std::string> page_fields{"username", "password", "otp"};
    std::optional<int> change_at_read;  // the frame read from which the loader id is L2
    // Keeps counting across calls, so a test that signs in repeatedly with `change_at_read` set
    // has to put it back to 0 each time.
    int frame_reads = 0;
    // What the page's filler script reports for each fill. The tool accepts only a value whose
    // `ok` is true.
    std::string filler_answer = R"({"result":{"type":"object","value":{"ok":true}}})";
};

TEST_F(LoginToolTest, FillsEveryFieldWithTheApprovedLoginAndRecordsTheFills)
{
    McpService service = signed_in_service();
    ToolResult result = login(service);

    EXPECT_FALSE(result.is_error) << text_of(result);
    EXPECT_EQ(text_of(result), "filled username, password and one-time code for example.com");
    auto requests = driver->approval_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, ApprovalKind::Login);
    EXPECT_EQ(requests[0].origin, "https://example.com");
    // A login saved for exactly this host gets no "(saved for ...)" ending.
    EXPECT_EQ(requests[0].summary, "Sign in to https://example.com with 1Password item \"Work\"");
    // The code came with the item, so op ran twice.
    EXPECT_EQ(op->runs(), (std::vector<std::vector<std::string>>{list_args, get_args("w1")}));

    // The order counts too: fields are filled as username, password, code.
    EXPECT_EQ(filled_values(), (std::vector<std::string>{secret_username, secret_password, secret_otp}));
    const std::vector<std::string> texts = fill_params();
    ASSERT_EQ(texts.size(), 3u);
    // Members in a fixed order, the value spliced in before the origin.
    EXPECT_TRUE(texts[0].starts_with(R"({"objectId":"node-11","functionDeclaration":)")) << texts[0];
    // The tool serializes the fixed members, drops the closing brace and appends the arguments as
    // text. This checks the joint, where a missing comma or a leftover brace would break the
    // command.
    EXPECT_NE(texts[0].find(R"("returnByValue":true,"arguments":[{"value":)"), std::string::npos);
    EXPECT_TRUE(texts[0].ends_with(R"(},{"value":"https://example.com"}]})"));
    // The password is the value that needs escaping, so it is the one parsed back here.
    EXPECT_EQ(json::parse(texts[1])["arguments"][0]["value"], secret_password);

    // Each fill remembers the field first and then the form around it: 11 and 20, then 12 and 20,
    // then 13 and 20. The form is expected once although it was remembered three times. L1 is the
    // loader id of the document the sign-in began on.
    EXPECT_EQ(service.recorded_fills(tab), (TabFills{{11, 20, 12, 13}, {"L1"}}));
    auto commands = sent();
    ASSERT_FALSE(commands.empty());
    // Releasing the object group must come last, since the fills still use objects that belong to
    // it.
    EXPECT_EQ(commands.back(), (SentCommand{"Runtime.releaseObjectGroup", json{{"objectGroup", "tavelin-login"}}}));

    auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["tool"], "login");
    EXPECT_EQ(lines[0]["outcome"], "ok");
    // The ordered JSON type compares members in sequence, so this also pins that the origin is
    // noted before the item.
    EXPECT_EQ(lines[0]["detail"], (nlohmann::ordered_json{{"origin", "https://example.com"}, {"item", "Work"}}));
    expect_no_secret_leaked();
}

// Covers the checks the tool makes on the tab's own data, before it sends any DevTools command,
// runs `op` or asks the user.
TEST_F(LoginToolTest, PagesThatMayNotGetCredentialsAreRefusedBeforeAnythingRuns)
{
    struct Case {
        const char* name;
        const char* url;
        bool certificate_valid;
        bool with_one_password;
        const char* text;
        const char* outcome;
        const char* origin;
    };
    constexpr Case cases[] = {
        {.name = "no 1Password",
         .url = "https://example.com/login",
         .certificate_valid = true,
         .with_one_password = false,
         .text = "1Password sign-in is not set up in tavelin",
         .outcome = "error: 1Password sign-in is not set up in tavelin",
         .origin = "https://example.com"},
        {.name = "http elsewhere",
         .url = "http://example.com/login",
         .certificate_valid = false,
         .with_one_password = true,
         .text = "Refusing to fill credentials into http://example.com: only HTTPS pages (or localhost) get passwords.",
         .outcome = "denied",
         .origin = "http://example.com"},
        {.name = "http on a private address",
         .url = "http://192.168.1.4/",
         .certificate_valid = false,
         .with_one_password = true,
         .text = "Refusing to fill credentials into http://192.168.1.4: only HTTPS pages (or localhost) get passwords.",
         .outcome = "denied",
         .origin = "http://192.168.1.4"},
        {.name = "certificate not vouched for",
         .url = "https://example.com:8443/login",
         .certificate_valid = false,
         .with_one_password = true,
         .text = "Refusing to fill credentials into https://example.com:8443: the browser does not vouch for its "
                 "certificate.",
         .outcome = "denied",
         .origin = "https://example.com:8443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put_page(c.url, c.certificate_valid);
        // The user would say yes, so a refusal here cannot come from a declined question.
        driver->answer_approvals(true);
        McpService service = c.with_one_password ? with_op({listing({{"w1", "Work"}}), item(), std::string("")})
                                                 : root();
        // The driver's command list grows from case to case, so only the difference is meaningful.
        const std::size_t commands = sent().size();
        ToolResult result = login(service);

        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(text_of(result), c.text);
        EXPECT_EQ(sent().size(), commands);  // no DevTools command at all
        // The case without 1Password runs first, when `op` is still null.
        if (c.with_one_password) {
            EXPECT_TRUE(op->runs().empty());
        }
        auto lines = audit_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back()["outcome"], c.outcome);
        // The item is missing from the detail because no login has been chosen at this point.
        EXPECT_EQ(lines.back()["detail"], (nlohmann::ordered_json{{"origin", c.origin}}));
    }
    EXPECT_TRUE(driver->approval_requests().empty());
}

TEST_F(LoginToolTest, ChoicePicksByTitleOrderAndIsCheckedAgainstTheCount)
{
    struct Case {
        const char* name;
        const char* listing;
        std::optional<int> choice;
        const char* text;     // the error, or null for a sign-in
        const char* item_id;  // the login read, for a sign-in
    };
    // The listings are named strings because the cases hold only pointers into them; they must
    // outlive the loop.
    const std::string none = listing({});
    const std::string one = listing({{"w1", "Work"}});
    // Listed out of order: by title "Home" comes first, "Work" second.
    const std::string two = listing({{"w1", "Work"}, {"h1", "Home"}});
    // `choice` counts from 1 in title order, whatever order `op` lists. For {Work, Home} the
    // sorted list is Home, Work, so choice 1 reads h1 and choice 2 reads w1. Leaving the choice
    // out is fine for one login but an error for two, and 0 is out of range, not a default.
    const Case cases[] = {
        {.name = "no login",
         .listing = none.c_str(),
         .choice = std::nullopt,
         .text = "no 1Password login is saved for https://example.com",
         .item_id = nullptr},
        {.name = "two, no choice",
         .listing = two.c_str(),
         .choice = std::nullopt,
         .text = "2 1Password logins match https://example.com. Call login again with choice set to a number from 1 "
                 "to 2; the user sees which login it is before anything is filled.",
         .item_id = nullptr},
        {.name = "two, choice 0",
         .listing = two.c_str(),
         .choice = 0,
         .text = "choice 0 is out of range: 2 1Password logins match https://example.com",
         .item_id = nullptr},
        {.name = "two, choice 3",
         .listing = two.c_str(),
         .choice = 3,
         .text = "choice 3 is out of range: 2 1Password logins match https://example.com",
         .item_id = nullptr},
        {.name = "one, choice 2",
         .listing = one.c_str(),
         .choice = 2,
         .text = "choice 2 is out of range: 1 1Password logins match https://example.com",
         .item_id = nullptr},
        {.name = "one, choice 1", .listing = one.c_str(), .choice = 1, .text = nullptr, .item_id = "w1"},
        {.name = "two, choice 1", .listing = two.c_str(), .choice = 1, .text = nullptr, .item_id = "h1"},
        {.name = "two, choice 2", .listing = two.c_str(), .choice = 2, .text = nullptr, .item_id = "w1"},
    };
    driver->answer_approvals(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        McpService service = with_op({std::string(c.listing), item(), std::string("")});
        // Approval requests pile up over the loop, while each case's new FakeOp starts with an
        // empty list of runs.
        const std::size_t asked = driver->approval_requests().size();
        json arguments = json::object();
        // The argument is left out altogether when the case has no choice, because the tool treats
        // absent and 0 differently.
        if (c.choice)
            arguments["choice"] = *c.choice;
        ToolResult result = login(service, arguments);

        if (c.text) {
            EXPECT_TRUE(result.is_error);
            EXPECT_EQ(text_of(result), c.text);
            // A bad or missing choice is found after the listing and before the question, so no
            // item was read.
            EXPECT_EQ(op->runs(), (std::vector<std::vector<std::string>>{list_args}));
            EXPECT_EQ(driver->approval_requests().size(), asked);
            continue;
        }
        EXPECT_FALSE(result.is_error) << text_of(result);
        EXPECT_EQ(op->runs(), (std::vector<std::vector<std::string>>{list_args, get_args(c.item_id)}));
        const std::string title = std::string(c.item_id) == "w1" ? "Work" : "Home";
        EXPECT_EQ(driver->approval_requests().back().summary,
                  "Sign in to https://example.com with 1Password item \"" + title + "\"");
        EXPECT_EQ(audit_lines().back()["detail"]["item"], title);
    }
}

// Skipping the question takes three things together: a single matching login, saved for exactly
// this host, on a site the policy lists. The second and third cases each take away one of the
// first two.
TEST_F(LoginToolTest, OnlyOneExactLoginOnAListedSiteSkipsTheQuestion)
{
    struct Case {
        const char* name;
        const char* page;
        std::vector<std::string> saved;  // id and title "Work", then its saved URLs
        std::optional<int> choice;
        const char* summary;  // null: nobody was asked
    };
    const Case cases[] = {
        {.name = "one exact login",
         .page = "https://www.example.com/login",
         .saved = {"https://www.example.com/"},
         .choice = std::nullopt,
         .summary = nullptr},
        {.name = "same site only",
         .page = "https://www.example.com/login",
         .saved = {"https://accounts.example.com/"},
         .choice = std::nullopt,
         .summary = "Sign in to https://www.example.com with 1Password item \"Work\" (saved for accounts.example.com)"},
        {.name = "two logins",
         .page = "https://www.example.com/login",
         .saved = {"https://www.example.com/", "https://www.example.com/"},
         .choice = 1,
         .summary = "Sign in to https://www.example.com with 1Password item \"Work\""},
    };
    driver->answer_approvals(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put_page(c.page, true);
        // The list is built by hand because `listing` gives its logins fixed URLs, and the saved
        // URL is what varies here. The two logins of the last case share a title, so their order
        // falls to the ids, w0 before w1.
        json list = json::array();
        for (std::size_t i = 0; i < c.saved.size(); ++i)
            list.push_back(json{{"id", "w" + std::to_string(i)},
                                {"title", "Work"},
                                {"urls", json::array({json{{"href", c.saved[i]}}})}});
        McpService service = with_op({list.dump(), item(), std::string("")},
                                     Policy{.allowlist = {}, .auto_approve_login = {"example.com"}});
        const std::size_t asked = driver->approval_requests().size();
        json arguments = json::object();
        if (c.choice)
            arguments["choice"] = *c.choice;
        ToolResult result = login(service, arguments);

        EXPECT_FALSE(result.is_error) << text_of(result);
        if (!c.summary) {
            EXPECT_EQ(driver->approval_requests().size(), asked);
            continue;
        }
        // A hard stop, since without a new request `back()` would read an older one or an empty
        // list.
        ASSERT_EQ(driver->approval_requests().size(), asked + 1);
        EXPECT_EQ(driver->approval_requests().back().summary, c.summary);
    }
}

TEST_F(LoginToolTest, ALoginOnAnUnlistedSiteIsAlwaysAsked)
{
    put_page("https://other.test/login", true);
    driver->answer_approvals(true);
    // The login is single and saved for exactly this host, so the policy not listing the site is
    // the one reason left to ask.
    json list =
        json::array({json{{"id", "o1"}, {"title", "Other"}, {"urls", json::array({json{{"href", "other.test"}}})}}});
    McpService service =
        with_op({list.dump(), item(), std::string("")}, Policy{.allowlist = {}, .auto_approve_login = {"example.com"}});
    EXPECT_FALSE(login(service).is_error);
    EXPECT_EQ(driver->approval_requests().size(), 1u);
}

TEST_F(LoginToolTest, ADeclinedSignInReadsNoCredentialsButNamesTheItem)
{
    driver->answer_approvals(false);
    McpService service = with_op({listing({{"w1", "Work"}}), item(), std::string("")});
    ToolResult result = login(service);

    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(text_of(result), "The user declined the sign-in. Do not retry it unless the user asks.");
    // Only the listing ran: the item with its values is read after the user agrees.
    EXPECT_EQ(op->runs(), (std::vector<std::vector<std::string>>{list_args}));
    EXPECT_TRUE(fill_params().empty());
    // The sign-in document is remembered after a successful read, so a declined sign-in leaves no
    // trace in the record.
    EXPECT_EQ(service.recorded_fills(tab), TabFills{});
    auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["outcome"], "denied");
    // The item is noted before the question is put, so the audit line says what was declined.
    EXPECT_EQ(lines[0]["detail"], (nlohmann::ordered_json{{"origin", "https://example.com"}, {"item", "Work"}}));
}

TEST_F(LoginToolTest, APageThatChangesBeforeAFillStopsAndNamesWhatWasFilled)
{
    struct Case {
        const char* name;
        int change_at_read;  // the first frame read is the page identity, then one per fill
        const char* text;
        std::size_t fills;
    };
    // Read 1 fixes the document's identity, and one more read comes just before each fill. A
    // change at read 3 therefore lets the username go in on read 2 and stops the password.
    constexpr Case cases[] = {
        {.name = "before the first fill",
         .change_at_read = 2,
         .text = "the page changed before the username field was filled; no fields were filled",
         .fills = 0},
        {.name = "after the username",
         .change_at_read = 3,
         .text = "the page changed before the password field was filled; username were filled",
         .fills = 1},
        {.name = "after two fields",
         .change_at_read = 4,
         .text = "the page changed before the one-time code field was filled; username and password were filled",
         .fills = 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The counter and the switch point are set together under the lock, so the next
            // sign-in counts from its own first read.
            std::lock_guard guard(lock);
            frame_reads = 0;
            change_at_read = c.change_at_read;
        }
        const std::size_t before = fill_params().size();
        ToolResult result = login(signed_in_service());
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(text_of(result), c.text);
        EXPECT_EQ(audit_lines().back()["outcome"], "denied");
        // The field at which the change was noticed gets no fill command; just the earlier ones
        // were sent.
        EXPECT_EQ(fill_params().size(), before + c.fills);
    }
    expect_no_secret_leaked();
}

TEST_F(LoginToolTest, TheResultNamesTheFieldsFilledOrWhyNoneWas)
{
    struct Case {
        const char* name;
        const char* url;
        std::vector<std::string> fields;                     // found on the page
        // These defaults let a case state only what differs. Designated initializers must follow
        // the order of the members, so a new member's place matters to the cases below.
        bool username = true, password = true, totp = true;  // what the login holds
        const char* filler = R"({"result":{"type":"object","value":{"ok":true}}})";
        const char* text;
        bool is_error;
    };
    // The next-step hint appears only when the username was the sole fill and the page has no
    // password field. A login without the needed value is read and then reported as an error. The
    // last three cases depend on the filler's answer: "get" and "origin" have their own texts,
    // while a thrown exception gives a general one without DevTools' "boom", since such text could
    // repeat the value.
    const Case cases[] = {
        {.name = "two-step first page",
         .url = "https://example.com/login",
         .fields = {"username"},
         .text = "username filled for example.com; submit and call login again for the password step",
         .is_error = false},
        {.name = "password only",
         .url = "https://example.com/login",
         .fields = {"password"},
         .text = "filled password for example.com",
         .is_error = false},
        {.name = "one-time code only",
         .url = "https://example.com/login",
         .fields = {"otp"},
         .text = "filled one-time code for example.com",
         .is_error = false},
        {.name = "loopback http needs no certificate",
         .url = "http://127.0.0.1:8080/login",
         .fields = {"username", "password"},
         .text = "filled username and password for 127.0.0.1:8080",
         .is_error = false},
        {.name = "username page, login without username",
         .url = "https://example.com/login",
         .fields = {"username"},
         .username = false,
         .text = "the chosen 1Password login has no value for the fields on this page",
         .is_error = true},
        {.name = "no fields",
         .url = "https://example.com/login",
         .fields = {},
         .text = "no visible sign-in fields found on https://example.com; open the sign-in form first",
         .is_error = true},
        {.name = "form still uses GET",
         .url = "https://example.com/login",
         .fields = {"username", "password"},
         .filler = R"({"result":{"type":"object","value":{"ok":false,"reason":"get"}}})",
         .text = "This sign-in form would send the password in the page address. Wait for the page to finish loading "
                 "and try again, or sign in manually.",
         .is_error = true},
        {.name = "form now sends elsewhere",
         .url = "https://example.com/login",
         .fields = {"username", "password"},
         .filler = R"({"result":{"type":"object","value":{"ok":false,"reason":"origin"}}})",
         .text = "This sign-in form now sends to another site, so tavelin stopped filling it. Do not retry; the user "
                 "can sign in manually.",
         .is_error = true},
        {.name = "page script threw",
         .url = "https://example.com/login",
         .fields = {"username", "password"},
         .filler = R"({"result":{"type":"object"},"exceptionDetails":{"text":"boom"}})",
         .text = "could not fill the username field",
         .is_error = true},
    };
    driver->answer_approvals(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put_page(c.url, true);
        {
            // The tool's threads read both values, so they are changed under the lock, before the
            // service is called.
            std::lock_guard guard(lock);
            page_fields = c.fields;
            filler_answer = c.filler;
        }
        McpService service =
            with_op({listing({{"w1", "Work"}}), item(c.username, c.password, c.totp), std::string("")});
        ToolResult result = login(service);
        EXPECT_EQ(result.is_error, c.is_error);
        EXPECT_EQ(text_of(result), c.text);
    }
    expect_no_secret_leaked();
}

TEST_F(LoginToolTest, TheOneTimeCodeIsFetchedOnlyForAPageThatAsksForIt)
{
    driver->answer_approvals(true);
    struct Case {
        const char* name;
        std::vector<std::string> fields;
        std::vector<std::vector<std::string>> runs;
    };
    // The item has no current code in either case. Only a page with a code field causes the third
    // run; the other page must not, even though the login has a one-time-code field.
    const Case cases[] = {
        {.name = "code field, item without a current code",
         .fields = {"otp"},
         .runs = {list_args, get_args("w1"), {"item", "get", "w1", "--otp"}}},
        {.name = "no code field", .fields = {"username", "password"}, .runs = {list_args, get_args("w1")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard guard(lock);
            page_fields = c.fields;
        }
        // The output has a space before the code and a newline after it, as a command might print
        // it; the page must receive the bare digits.
        McpService service = with_op({listing({{"w1", "Work"}}), item(true, true, false), " " + secret_otp + "\n"});
        ToolResult result = login(service);
        EXPECT_FALSE(result.is_error) << text_of(result);
        EXPECT_EQ(op->runs(), c.runs);
    }
    // Fills are listed from the start of the test, so the first one is the code from the first
    // case, whose page had no other field.
    EXPECT_EQ(filled_values().front(), secret_otp);
    expect_no_secret_leaked();
}

TEST_F(LoginToolTest, A1PasswordFailureIsShownAsItsDisplayText)
{
    driver->answer_approvals(true);
    // Fails the listing itself, so there is no login to ask about and the user sees no question.
    McpService service = with_op({tl::unexpected(OpError::Locked()), item(), std::string("")});
    ToolResult result = login(service);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(text_of(result), OpError::Locked().display());
    EXPECT_TRUE(driver->approval_requests().empty());

    // Here the listing works and the user agrees, but reading the item fails. Nothing may be
    // remembered then, because the document is recorded only once credentials are in hand.
    McpService failing_read =
        with_op({listing({{"w1", "Work"}}), tl::unexpected(OpError::Declined()), std::string("")});
    result = login(failing_read);
    EXPECT_EQ(text_of(result), OpError::Declined().display());
    EXPECT_EQ(failing_read.recorded_fills(tab), TabFills{});
}

// Follows the form check through its refusal: the path script returns an object, its properties
// list the single element "form", and that element has no listeners. This is the check made before
// `op` runs, separate from the one the filler makes on the page.
TEST_F(LoginToolTest, AGetFormWithoutAHandlerIsRefusedBeforeAnyoneIsAsked)
{
    // The form check finds a GET form whose path to the root has no submit
    // listener.
    driver->answer_cdp_with("Runtime.callFunctionOn", [](std::string_view params) -> DriverResult<std::string> {
        // Replaces the fixture's handler, whose null answer from the path script means the form
        // does not submit with GET. The filler would still succeed here, so the refusal can come
        // only from the check.
        const auto function = json::parse(params)["functionDeclaration"].get<std::string>();
        if (function == page_scripts::form_getter || function.starts_with("function (value, origin)"))
            return R"({"result":{"type":"object","value":{"ok":true}}})";
        return R"({"result":{"type":"object","objectId":"path"}})";
    });
    driver->answer_cdp("Runtime.getProperties", R"({"result":[{"name":"0","value":{"objectId":"form"}},)"
                                                R"({"name":"length","value":{"value":1}}]})");
    driver->answer_cdp("DOMDebugger.getEventListeners", R"({"listeners":[]})");
    McpService service = signed_in_service();
    ToolResult result = login(service);

    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(text_of(result), "This sign-in form would send the password in the page address. Wait for the page to "
                               "finish loading and try again, or sign in manually.");
    // Not even the listing was requested, since all the found fields are checked first.
    EXPECT_TRUE(op->runs().empty());
    EXPECT_TRUE(driver->approval_requests().empty());
    // The objects are released on failure too: the tool does so before it looks at whether the
    // sign-in worked.
    EXPECT_EQ(sent().back().method, "Runtime.releaseObjectGroup");
}

TEST_F(LoginToolTest, AFieldTheWorldCannotInspectIsAnError)
{
    driver->answer_cdp("Runtime.evaluate", R"({"result":{"type":"object"},"exceptionDetails":{"text":"x"}})");
    // The fixture installed a handler for this method; putting an empty one in its place lets the
    // fixed answer above be used.
    driver->answer_cdp_with("Runtime.evaluate", {});
    ToolResult result = login(signed_in_service());
    EXPECT_EQ(text_of(result), "could not inspect the sign-in form");
    // An inspection that failed ends the sign-in at once and is not mistaken for a page without
    // fields.
    EXPECT_TRUE(op->runs().empty());
}

}  // namespace
}  // namespace tavelin::mcp
