/*
 * Drives a CoreDriverAdapter against a scripted driver, recording chat sinks and a capturing log.
 * Each test sets the answers the driver shall give, calls the adapter as the core would, then
 * checks three sides: what the driver received, what the caller got back or had thrown at it, and
 * what the chats or the log recorded. Together they pin down the conversions in both directions,
 * the errors that are thrown and those that are only logged, and when a session's chat is told of
 * a tab.
 */
#include "ui/app/core_link/core_driver_adapter.h"

#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "ui/app/core_link/recording_tab_sink.h"
#include "ui/app/core_link/scripted_browser_driving.h"

namespace tavelin::core_link {
namespace {

using bindings::FfiApprovalKind;
using bindings::FfiDriverError;
using tabs::ApprovalKind;
using tabs::DriverError;
using test::ScriptedDriving;

// Two sessions have chats here, agent-a and agent-b, so a test can see both that the right chat
// was told and that the other was not. Any other session id stands for one without a chat.
class AdapterTest : public ::testing::Test {
protected:
    // The body runs after the member initializers below, so the registry and both chats already
    // exist.
    AdapterTest()
    {
        sinks->add("agent-a", chat);
        sinks->add("agent-b", otherChat);
    }

    // Members are built in the order they are declared. The adapter comes last because its
    // initializer uses the driver, the sinks and the log capture; moved above them, it would copy
    // pointers not yet constructed.
    std::shared_ptr<ScriptedDriving> driver = std::make_shared<ScriptedDriving>();
    std::shared_ptr<AgentSinks> sinks = std::make_shared<AgentSinks>();
    std::shared_ptr<RecordingSink> chat = std::make_shared<RecordingSink>();
    std::shared_ptr<RecordingSink> otherChat = std::make_shared<RecordingSink>();
    std::shared_ptr<base::CaptureSink> logged = std::make_shared<base::CaptureSink>();
    CoreDriverAdapter adapter{
        driver, sinks,
        base::Log(std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{logged}), "core")};
};

// The error the adapter throws for `call`, or nothing when it returned.
template <class Call>
std::optional<FfiDriverError> thrown(Call&& call)
{
    // Only the core's driver error is caught. An exception of another type passes through and
    // fails the test, so a wrong type cannot be mistaken for a mapped error.
    try {
        call();
    } catch (const FfiDriverError& error) {
        return error;
    }
    return std::nullopt;
}

TEST_F(AdapterTest, ApprovalKindsGoByNameAndTheRequestFieldByField)
{
    // Pairs each core kind with the interface kind of the same name. Since the two enumerations
    // differ in order, a conversion by number would fail on some of these rows.
    const struct {
        FfiApprovalKind core;
        ApprovalKind ui;
    } kinds[] = {
        {FfiApprovalKind::SubmitForm, ApprovalKind::submitForm},
        {FfiApprovalKind::Purchase, ApprovalKind::purchase},
        {FfiApprovalKind::SendMessage, ApprovalKind::sendMessage},
        {FfiApprovalKind::Navigate, ApprovalKind::navigate},
        {FfiApprovalKind::Login, ApprovalKind::login},
        {FfiApprovalKind::Delete, ApprovalKind::delete_},
        {FfiApprovalKind::Other, ApprovalKind::other},
    };
    for (const auto& [core, ui] : kinds) {
        SCOPED_TRACE(static_cast<int>(core));
        // Empties the record of the previous row, so that the size of one and index 0 below speak
        // of this row's request alone.
        driver->approvals.clear();
        driver->approvalAnswer = core == FfiApprovalKind::Delete;  // the answer passes through both ways
        const bool approved = adapter.requestApproval({
            .id = "approval-7",
            .kind = core,
            .tab = 12,
            .origin = "https://shop.example",
            .summary = "Click button \"Buy now\" on https://shop.example",
            .requestedBy = "agent:agent-a",
        });
        // Only the Delete row is answered with true, so the loop sees both a true and a false come
        // back through the adapter.
        EXPECT_EQ(approved, core == FfiApprovalKind::Delete);
        ASSERT_EQ(driver->approvals.size(), 1u);
        EXPECT_EQ(driver->approvals[0], (tabs::ApprovalRequest{
                                            .id = "approval-7",
                                            .kind = ui,
                                            .tab = 12,
                                            .origin = "https://shop.example",
                                            .summary = "Click button \"Buy now\" on https://shop.example",
                                            .requestedBy = "agent:agent-a",
                                        }));
    }
    // A request without a tab keeps it absent.
    adapter.requestApproval({.id = "x",
                             .kind = FfiApprovalKind::Other,
                             .tab = std::nullopt,
                             .origin = "",
                             .summary = "Allow?",
                             .requestedBy = "panel:claude"});
    EXPECT_EQ(driver->approvals.back().tab, std::nullopt);
}

TEST_F(AdapterTest, DriverErrorsBecomeTheCoresWithTheirTextUnchanged)
{
    // The engine's own error object, as the view describes a failed command.
    const std::string engineError = R"({"code":-32601,"message":"'Nope.method' wasn't found"})";
    // Covers the driver's four kinds of error, with the cdp kind also given an empty text, which
    // must stay empty rather than be replaced by some default.
    const struct {
        DriverError error;
        FfiDriverError::Value expected;
    } errors[] = {
        {DriverError::tabNotFound(42), FfiDriverError::TabNotFound{42}},
        {DriverError::cdp(engineError), FfiDriverError::Cdp{engineError}},
        {DriverError::cdp(""), FfiDriverError::Cdp{""}},
        {DriverError::other("cdp must not be called on the main thread"),
         FfiDriverError::Other{"cdp must not be called on the main thread"}},
        {DriverError::timeout(), FfiDriverError::Timeout{}},
    };
    for (const auto& [error, expected] : errors) {
        SCOPED_TRACE(FfiDriverError(expected).what());
        // The same error is set for all four operations that may throw, since each must map it
        // alike. In the first row every one of them has to throw TabNotFound{42}.
        driver->openAnswer = tl::unexpected(error);
        driver->closeAnswer = tl::unexpected(error);
        driver->focusAnswer = tl::unexpected(error);
        driver->cdpAnswer = tl::unexpected(error);
        EXPECT_EQ(thrown([&] { (void)adapter.openTab("https://example.org/", {}); }), FfiDriverError(expected));
        EXPECT_EQ(thrown([&] { adapter.closeTab(42); }), FfiDriverError(expected));
        EXPECT_EQ(thrown([&] { adapter.focusTab(42); }), FfiDriverError(expected));
        EXPECT_EQ(thrown([&] { (void)adapter.cdp(42, "Nope.method", "{}"); }), FfiDriverError(expected));
    }
}

TEST_F(AdapterTest, SuccessfulCallsPassTheirArgumentsAndResultsUnchanged)
{
    // The marker inside the parameters is what the log is searched for further down.
    const std::string params = R"({"expression":"document.title = 'tavelin-secret-marker'","returnByValue":true})";
    driver->cdpAnswer = std::string(R"({"result":{"type":"string","value":"ok"}})");
    EXPECT_EQ(adapter.cdp(9, "Runtime.evaluate", params), R"({"result":{"type":"string","value":"ok"}})");
    EXPECT_NO_THROW(adapter.closeTab(3));
    EXPECT_NO_THROW(adapter.focusTab(4));

    // Checks the driver's side: one command with its tab, method and parameters as given, and one
    // close and one focus, each with its own tab id so that a mix-up would show.
    ASSERT_EQ(driver->commands.size(), 1u);
    EXPECT_EQ(driver->commands[0], std::make_tuple(tabs::TabID{9}, std::string("Runtime.evaluate"), params));
    EXPECT_EQ(driver->closed, (std::vector<tabs::TabID>{3}));
    EXPECT_EQ(driver->focused, (std::vector<tabs::TabID>{4}));

    // Nothing of a command is logged, whatever its outcome.
    driver->cdpAnswer = tl::unexpected(DriverError::timeout());
    // Runs the same command again, now failing, because an error path is where parameters could
    // slip into a log message.
    EXPECT_TRUE(thrown([&] { (void)adapter.cdp(9, "Runtime.evaluate", params); }));
    EXPECT_EQ(logged->count("tavelin-secret-marker"), 0u);
    // Stronger than the search for the marker: neither the successful calls nor the timeout may
    // leave any record at all.
    EXPECT_TRUE(logged->records().empty());
}

TEST_F(AdapterTest, OpenTabPassesItsOptionsAndTellsTheOwnersChatOnce)
{
    // Each row gives the options, the driver's answer and the tabs agent-a's chat must then have
    // heard of. Tab 17 opened for agent-a gives {17}; a tab without an owner, one owned by a
    // session without a chat, and a failed open each give an empty list.
    const struct {
        const char* name;
        bindings::FfiOpenTabOptions options;
        tabs::DriverResult<tabs::TabID> answer;
        std::vector<std::uint64_t> toldChat;
    } cases[] = {
        {"owned", {.focus = true, .owner = "agent-a", .background = false}, 17, {17}},
        {"owned in the background", {.focus = false, .owner = "agent-a", .background = true}, 18, {18}},
        {"the user's", {.focus = true, .owner = std::nullopt, .background = false}, 19, {}},
        {"owned by a session without a chat", {.focus = false, .owner = "routine-1", .background = true}, 20, {}},
        {"failed", {.focus = false, .owner = "agent-a"}, tl::unexpected(DriverError::other("no window")), {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        chat->tabs.clear();
        driver->opened.clear();
        driver->openAnswer = row.answer;
        // The inner comparison counts only when openTab returns. In the failed row it throws
        // first, so the 0 from value_or is never compared.
        const auto error =
            thrown([&] { EXPECT_EQ(adapter.openTab("https://example.org/a", row.options), row.answer.value_or(0)); });
        EXPECT_EQ(error.has_value(), !row.answer.has_value());
        // The driver is asked exactly once even in the failed row: the adapter does not try again.
        ASSERT_EQ(driver->opened.size(), 1u);
        EXPECT_EQ(driver->opened[0].first, "https://example.org/a");
        EXPECT_EQ(driver->opened[0].second,
                  (tabs::OpenTabOptions{
                      .focus = row.options.focus, .owner = row.options.owner, .background = row.options.background}));
        EXPECT_EQ(chat->tabs, row.toldChat);
        EXPECT_TRUE(otherChat->tabs.empty());
    }
}

TEST_F(AdapterTest, AgentActivityWithASessionTellsItsChatEvenForAnUnknownTab)
{
    // The scripted driver knows no tabs at all, so every id here is unknown.
    adapter.setAgentActivity(5, std::string("agent-b"));
    // Without a session the call must still reach the driver, as it does in the expected list
    // below, but there is no chat to tell.
    adapter.setAgentActivity(6, std::nullopt);
    adapter.setAgentActivity(7, std::string("routine-9"));

    EXPECT_EQ(driver->activity, (std::vector<std::pair<tabs::TabID, std::optional<std::string>>>{
                                    {5, "agent-b"}, {6, std::nullopt}, {7, "routine-9"}}));
    // Three calls were made, and only the one naming agent-b may reach a chat.
    EXPECT_EQ(otherChat->tabs, (std::vector<std::uint64_t>{5}));
    EXPECT_TRUE(chat->tabs.empty());
}

TEST_F(AdapterTest, ListTabsConvertsEveryFieldInOrderAndNeverThrows)
{
    // The two tabs differ in every field, so a field that is swapped or left out shows in at least
    // one of them. The ids run 3, then 1, so sorting by id would show as well.
    driver->tabs = {
        {.id = 3,
         .url = "https://a.example/",
         .title = "A",
         .active = true,
         .loading = false,
         .owner = std::nullopt,
         .agentActive = false,
         .certificateValid = true},
        {.id = 1,
         .url = "http://127.0.0.1:8000/b",
         .title = "",
         .active = false,
         .loading = true,
         .owner = "agent-a",
         .agentActive = true,
         .certificateValid = false},
    };
    EXPECT_EQ(adapter.listTabs(), (std::vector<bindings::FfiTabInfo>{
                                      {.id = 3,
                                       .url = "https://a.example/",
                                       .title = "A",
                                       .active = true,
                                       .loading = false,
                                       .owner = std::nullopt,
                                       .agentActive = false,
                                       .certificateValid = true},
                                      {.id = 1,
                                       .url = "http://127.0.0.1:8000/b",
                                       .title = "",
                                       .active = false,
                                       .loading = true,
                                       .owner = "agent-a",
                                       .agentActive = true,
                                       .certificateValid = false},
                                  }));

    // The scripted driver now throws while its two tabs are still set, so the empty list can come
    // only from the adapter's handling of the failure, which must also log the driver's text once.
    driver->throwFromListTabs = true;
    EXPECT_TRUE(adapter.listTabs().empty());
    EXPECT_EQ(logged->count("the window is gone"), 1u);
}

}  // namespace
}  // namespace tavelin::core_link
