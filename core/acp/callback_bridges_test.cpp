/*
 * Checks the two bridges at two depths. Recording fakes stand in for the user interface where only
 * the record conversions and the automatic permission answer matter, while a fixture with scripted
 * function tables sends calls through the real callback handler, including its status codes and
 * serialized buffers. One test goes further and runs a tool call through the service, to see what
 * a failing browser looks like to the caller. The scripted tables are shared state, so the fixture
 * resets them before and after each test.
 */
#include "core/acp/callback_bridges.h"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/ffi/ffi.h"
#include "core/mcp/audit.h"
#include "core/mcp/service.h"
#include "tests/ffi/hex.h"
#include "tests/ffi/scripted_tables.h"
#include "tests/support/temp_dir.h"

namespace tavelin::acp {
namespace {

using tavelin::test::from_hex;
using namespace tavelin::test;

// A user-interface driver written in C++, to see the conversions alone.
class RecordingDriver final : public ffi::FfiBrowserDriver {
public:
    std::vector<ffi::FfiTabInfo> tabs;
    // Success by default; a test stores an error here to have close_tab return it.
    tl::expected<void, ffi::FfiDriverError> close_outcome;
    std::optional<ffi::FfiOpenTabOptions> opened_with;
    std::optional<ffi::FfiApprovalRequest> asked;
    std::vector<std::string> withdrawn;

    std::vector<ffi::FfiTabInfo> list_tabs() override { return tabs; }
    tl::expected<std::uint64_t, ffi::FfiDriverError> open_tab(std::string, ffi::FfiOpenTabOptions options) override
    {
        opened_with = options;
        return 12;
    }
    tl::expected<void, ffi::FfiDriverError> close_tab(std::uint64_t) override { return close_outcome; }
    tl::expected<void, ffi::FfiDriverError> focus_tab(std::uint64_t) override { return {}; }
    tl::expected<std::string, ffi::FfiDriverError> cdp(std::uint64_t, std::string, std::string params) override
    {
        // Echoing the parameters lets one call show both that they arrive unchanged and that a
        // successful string result comes back unchanged.
        return params;
    }
    bool request_approval(ffi::FfiApprovalRequest request) override
    {
        asked = request;
        return true;
    }
    void set_agent_activity(std::uint64_t, std::optional<std::string>) override {}
    void withdraw_approval(std::string id) override { withdrawn.push_back(std::move(id)); }
};

class RecordingFfiEvents final : public ffi::FfiAgentEvents {
public:
    // One list for all the handlers that write to it, so a test can compare the order of events as
    // well as their text.
    std::vector<std::string> seen;
    int prompts = 0;
    ffi::FfiPermissionPrompt last_prompt;

    void on_message_chunk(std::string text) override { seen.push_back("message " + text); }
    void on_thought_chunk(std::string text) override { seen.push_back("thought " + text); }
    void on_tool_call(ffi::FfiToolCallEvent event) override
    {
        seen.push_back("tool " + event.id + (event.phase == ffi::FfiToolCallPhase::Update ? " update" : " start"));
    }
    ffi::FfiPermissionDecision on_permission_request(ffi::FfiPermissionPrompt prompt) override
    {
        ++prompts;
        last_prompt = prompt;
        // The answer is fixed, so a Selected decision in a test can come only from Events itself.
        return {ffi::FfiPermissionDecision::Cancelled{}};
    }
    // Records the raw number, which makes the shift to one-based values visible.
    void on_turn_end(ffi::FfiStopReason reason) override { seen.push_back("end " + std::to_string(int(reason))); }
    void on_error(std::string message) override { seen.push_back("error " + message); }
    void on_tool_call_image(std::string id, std::string) override { seen.push_back("image " + id); }
    void on_output_file(std::string path) override { seen.push_back("file " + path); }
};

TEST(DriverTest, ConvertsRecordsFieldForField)
{
    auto ui = std::make_shared<RecordingDriver>();
    // The two tabs differ in each field, with active and loading opposite within each tab, and one
    // has no owner, so a dropped or constant field would show.
    ui->tabs = {{3, "https://a.test/", "A", true, false, std::nullopt, true, true},
                {4, "https://b.test/", "B", false, true, "agent-1", false, false}};
    Driver driver(ui);
    EXPECT_EQ(driver.list_tabs(),
              (std::vector<types::TabInfo>{{3, "https://a.test/", "A", true, false, std::nullopt, true, true},
                                           {4, "https://b.test/", "B", false, true, "agent-1", false, false}}));
    EXPECT_EQ(driver.open_tab("https://c.test/", {true, "agent-2", true}), 12u);
    EXPECT_EQ(ui->opened_with, (ffi::FfiOpenTabOptions{true, "agent-2", true}));
    EXPECT_EQ(driver.cdp(1, "Runtime.evaluate", R"({"expression":"1"})"), R"({"expression":"1"})");

    using K = types::ApprovalKind;
    using F = ffi::FfiApprovalKind;
    // Pairs the kinds by name, which checks the numeric shift in to_ffi: a reordering on one side
    // would break a pair here although the cast still compiles.
    std::pair<K, F> kinds[] = {{K::SubmitForm, F::SubmitForm},
                               {K::Purchase, F::Purchase},
                               {K::SendMessage, F::SendMessage},
                               {K::Navigate, F::Navigate},
                               {K::Login, F::Login},
                               {K::Delete, F::Delete},
                               {K::Other, F::Other}};
    for (auto [kind, wire] : kinds) {
        EXPECT_TRUE(driver.request_approval({"r", kind, 5, "https://a.test", "do it", "agent-1"}));
        EXPECT_EQ(ui->asked, (ffi::FfiApprovalRequest{"r", wire, 5, "https://a.test", "do it", "agent-1"}));
    }
    driver.withdraw_approval("r");
    EXPECT_EQ(ui->withdrawn, std::vector<std::string>{"r"});
}

TEST(DriverTest, ConvertsEachDriverErrorVariant)
{
    using E = ffi::FfiDriverError;
    std::pair<E, types::DriverError> cases[] = {
        {E{E::TabNotFound{7}}, types::DriverError::tab_not_found(7)},
        {E{E::Cdp{"No node with given id found"}}, types::DriverError::cdp("No node with given id found")},
        {E{E::Timeout{}}, types::DriverError::timeout()},
        {E{E::Other{"gone"}}, types::DriverError::other("gone")},
    };
    // close_tab is the vehicle because its result has no value, which also covers the void form of
    // the outcome conversion.
    auto ui = std::make_shared<RecordingDriver>();
    Driver driver(ui);
    for (const auto& [wire, expected] : cases) {
        ui->close_outcome = tl::unexpected(wire);
        EXPECT_EQ(driver.close_tab(1), tl::unexpected(expected));
    }
}

class DriverOverTablesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_scripted_tables();
        // The table is registered before the handler is adopted, so the driver has something to
        // call through from the start.
        ffi::register_ffibrowserdriver_vtable(&scripted_driver_table());
        driver.emplace(ffi::CallbackHandlerFfiBrowserDriver::adopt(1));
    }
    void TearDown() override
    {
        // Reverse order of the setup: the driver goes while the scripted table is still in place.
        driver.reset();
        reset_scripted_tables();
    }

    // Optional because Driver has no default constructor and is built only once the table is
    // registered.
    std::optional<Driver> driver;
};

TEST_F(DriverOverTablesTest, EveryStatusOfCdpBecomesAResultOrADriverError)
{
    struct Case {
        const char* name;
        std::int8_t code;
        // A function rather than a ready buffer, so the bytes are produced inside the scripted
        // call that hands them over.
        std::function<CoreBuffer()> error;
        types::DriverResult<std::string> outcome;
    } cases[] = {
        {"a DevTools error", 1,
         [] {
             // Status 1 carries a serialized driver error, which must come out as the same variant
             // with the same message.
             return ffi::lower_value(
                 ffi::FfiDriverError{ffi::FfiDriverError::Cdp{"Cannot find context with specified id"}});
         },
         tl::unexpected(types::DriverError::cdp("Cannot find context with specified id"))},
        {"status 2, empty", 2,
         [] {
             // Status 2 is not a declared driver error, yet for a method that returns a result it
             // still arrives as an Other error instead of an exception.
             return CoreBuffer{0, 0, nullptr};
         },
         tl::unexpected(types::DriverError::other(""))},
        {"variant 5", 1, [] { return ffi::allocate_buffer(from_hex("00000005")); },
         tl::unexpected(
             types::DriverError::other("could not read the FfiDriverError: Invalid FfiDriverError enum value: 5"))},
    };
    // In the last case the bytes 00 00 00 05 read as variant number 5, which matches no driver
    // error; the failure to decode is itself reported as Other, with the number in the message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_driver().cdp = [&](uint64_t, CoreBuffer method, CoreBuffer params, CoreBuffer*,
                                    CoreCallStatus* status) {
            // The called side owns the argument buffers and must release them, even when it
            // reports a failure. The result pointer stays untouched because the status is not
            // success.
            ffi::release_buffer(method);
            ffi::release_buffer(params);
            status->code = c.code;
            status->errorBuf = c.error();
        };
        EXPECT_EQ(driver->cdp(2, "Runtime.evaluate", "{}"), c.outcome);
    }
}

TEST_F(DriverOverTablesTest, AnEmptyTabListAndAnAbsentOwnerStayAsTheyAre)
{
    // The status is left as it was passed in, which counts as success, so the handler reads the
    // list from the out buffer.
    scripted_driver().list_tabs = [](CoreBuffer* out, CoreCallStatus*) {
        *out = ffi::lower_value(std::vector<ffi::FfiTabInfo>{});
    };
    EXPECT_TRUE(driver->list_tabs().empty());
    scripted_driver().list_tabs = [](CoreBuffer* out, CoreCallStatus*) {
        *out = ffi::lower_value(
            std::vector<ffi::FfiTabInfo>{{1, "https://a.test/", "", false, false, std::nullopt, false, false}});
    };
    auto tabs = driver->list_tabs();
    ASSERT_EQ(tabs.size(), 1u);
    EXPECT_FALSE(tabs[0].owner);
}

TEST_F(DriverOverTablesTest, AToolCallWhoseListOfTabsFailsIsTheBrowserNotAnswering)
{
    // list_tabs has no error in its return type, so status 1 cannot become a DriverError. The
    // failure leaves the driver as an exception and has to be turned into an answer further up, by
    // the service.
    scripted_driver().list_tabs = [](CoreBuffer*, CoreCallStatus* status) { status->code = 1; };
    test::TempDir dir;
    auto audit = mcp::AuditLog::open(dir.path() / "mcp-audit.jsonl");
    ASSERT_TRUE(audit);
    auto logger = std::make_shared<base::Logger>();
    auto runtime = base::Runtime::create();
    ASSERT_TRUE(runtime);
    // A separate driver with handle 3, apart from the fixture's handle 1; both go through the one
    // registered table.
    auto service = mcp::McpService::create(std::make_shared<Driver>(ffi::CallbackHandlerFfiBrowserDriver::adopt(3)), {},
                                           std::make_shared<mcp::AuditLog>(std::move(*audit)),
                                           base::Log(logger, "mcp"));
    // Waits for the call to finish, so the result can be inspected right after it.
    auto result = (*runtime)->block_on(
        service.call_tool(mcp::RequestContext{mcp::ClientInfo{"claude-code", "1.0"}}, "tabs_list", std::nullopt));
    // Two levels: the call itself succeeds and yields a result, and that result is marked as an
    // error with a readable text.
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_error);
    ASSERT_EQ(result->content.size(), 1u);
    EXPECT_EQ(result->content[0].text, "the browser did not answer");
}

TEST(EventsTest, TheChatAnswersAllowingPromptsItselfWhileAutoAllowIsOn)
{
    using K = PermissionKind;
    struct Case {
        const char* name;
        bool auto_allow;
        std::vector<PermissionChoice> options;
        std::optional<std::string> answered;  // none: the user interface was asked
    } cases[] = {
        {"allow once first", true, {{"a", "Allow", K::AllowOnce}, {"r", "Reject", K::RejectOnce}}, "a"},
        {"allow always, then allow once", true, {{"aa", "Always", K::AllowAlways}, {"a", "Once", K::AllowOnce}}, "a"},
        {"reject first", true, {{"r", "Reject", K::RejectOnce}, {"a", "Allow", K::AllowOnce}}, std::nullopt},
        {"allow always alone", true, {{"aa", "Always", K::AllowAlways}}, std::nullopt},
        {"no options", true, {}, std::nullopt},
        {"auto-allow off", false, {{"a", "Allow", K::AllowOnce}}, std::nullopt},
    };
    // In the second case the expected answer is "a", not the leading "aa": the first option only
    // opens the way, and the allow-once option is what gets picked. A leading reject sends the
    // prompt to the user interface although an allow-once option follows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ui = std::make_shared<RecordingFfiEvents>();
        Events events(ui);
        events.set_auto_allow(c.auto_allow);
        auto decision = events.on_permission_request({"call-1", "Write file", c.options});
        if (c.answered) {
            EXPECT_EQ(decision, PermissionDecision{PermissionDecision::Selected{*c.answered}});
            // The prompt count proves that the user interface was not consulted; the decision
            // alone would not.
            EXPECT_EQ(ui->prompts, 0);
        } else {
            // Cancelled is the fake's fixed answer, so the count of one and the option count
            // confirm that the prompt really went through with its choices.
            EXPECT_EQ(decision, PermissionDecision{PermissionDecision::Cancelled{}});
            EXPECT_EQ(ui->prompts, 1);
            EXPECT_EQ(ui->last_prompt.options.size(), c.options.size());
        }
    }
}

TEST(EventsTest, ForwardsEveryEventAndNotesErrors)
{
    auto ui = std::make_shared<RecordingFfiEvents>();
    Events events(ui);
    events.on_message_chunk("hello");
    events.on_thought_chunk("hmm");
    // Update rather than Start, since the fake labels any phase other than Update as a start.
    events.on_tool_call({ToolCallPhase::Update, "t1", std::nullopt, std::nullopt, "completed"});
    EXPECT_FALSE(events.error_reported());
    events.on_error("boom");
    EXPECT_TRUE(events.error_reported());
    events.on_turn_end(StopReason::Cancelled);
    events.on_tool_call_image("t1", "iVBOR");
    // The byte 0xFF cannot occur in UTF-8, so the path must arrive with EF BF BD, the encoding of
    // U+FFFD, in its place.
    events.on_file_written(std::filesystem::path("/agent/a\xff.txt"));
    // "end 5" is Cancelled, 4 in the core's enumeration, plus one.
    EXPECT_EQ(ui->seen, (std::vector<std::string>{"message hello", "thought hmm", "tool t1 update", "error boom",
                                                  "end 5", "image t1", "file /agent/a\xEF\xBF\xBD.txt"}));
    // The flag outlasts the end of the turn and the later events; it drops only when cleared
    // explicitly.
    events.clear_error_reported();
    EXPECT_FALSE(events.error_reported());
}

}  // namespace
}  // namespace tavelin::acp
