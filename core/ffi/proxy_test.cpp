// The core's proxies of the user interface's callback objects, over tables
// written here.

#include <gtest/gtest.h>

#include "ffi_generated.h"
#include "tests/ffi/golden_bytes.h"
#include "tests/ffi/hex.h"
#include "tests/ffi/scripted_tables.h"

namespace tavelin::ffi {
namespace {

using test::from_hex;
using namespace tavelin::test;

// Fills in the status as the user interface would. With no hex the error buffer is left as the
// caller passed it, so a code can also arrive without any text.
void answer(CoreCallStatus* status, std::int8_t code, const char* error_hex)
{
    status->code = code;
    if (error_hex != nullptr)
        status->errorBuf = allocate_buffer(from_hex(error_hex));
}

CoreBuffer text_buffer(std::string_view text)
{
    return lower_text(text);
}

class ProxyTest : public ::testing::Test {
protected:
    // The scripts and logs are reached through free functions, not fixture members, so they are
    // reset on both sides of a test. Both tables are registered before the body runs because adopt
    // yields nullptr without one.
    void SetUp() override
    {
        reset_scripted_tables();
        register_ffibrowserdriver_vtable(&scripted_driver_table());
        register_ffiagentevents_vtable(&scripted_events_table());
    }
    void TearDown() override { reset_scripted_tables(); }
};

// Covers the three ways a status is read. Code 0 gives the out value, code 1 gives the decoded
// declared error, and the other codes tried, 2 and 7, give Other with the buffer's bytes as its
// text. When the declared error itself cannot be decoded, as with variant 5, the result is still
// an error value and not an exception.
TEST_F(ProxyTest, DriverMethodsWithADeclaredErrorTurnEveryStatusIntoAResultOrADriverError)
{
    struct Case {
        const char* name;
        std::int8_t code;
        const char* error_hex;  // nullptr: the error buffer stays empty
        tl::expected<std::uint64_t, FfiDriverError> outcome;
    } cases[] = {
        {"success", 0, nullptr, 9},
        {"declared TabNotFound(7)", 1, TAVELIN_GOLDEN_TAB_NOT_FOUND_7,
         tl::unexpected(FfiDriverError{FfiDriverError::TabNotFound{7}})},
        {"variant 5", 1, "00000005",
         tl::unexpected(FfiDriverError{
             FfiDriverError::Other{"could not read the FfiDriverError: Invalid FfiDriverError enum value: 5"}})},
        {"status 2, empty", 2, nullptr, tl::unexpected(FfiDriverError{FfiDriverError::Other{""}})},
        {"status 2, a message", 2, "676f6e65", tl::unexpected(FfiDriverError{FfiDriverError::Other{"gone"}})},
        {"status 7", 7, "6f6464", tl::unexpected(FfiDriverError{FfiDriverError::Other{"odd"}})},
    };
    auto proxy = CallbackHandlerFfiBrowserDriver::adopt(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Capturing the case by reference is sound because the proxy calls the script within the
        // same iteration. The callee disposes of its argument buffers, so every script here either
        // wraps them in OwnedBuffer or passes them to release_buffer.
        scripted_driver().open_tab = [&](CoreBuffer url, CoreBuffer options, uint64_t* out, CoreCallStatus* status) {
            EXPECT_EQ(read_text(OwnedBuffer(url).bytes()), "https://a.test/");
            EXPECT_EQ(*read_whole<FfiOpenTabOptions>(OwnedBuffer(options).bytes()),
                      (FfiOpenTabOptions{true, "agent-1", false}));
            // The out value is written only on success, so the other outcomes have to come from
            // the status and the error buffer alone.
            if (c.code == 0)
                *out = 9;
            answer(status, c.code, c.error_hex);
        };
        EXPECT_EQ(proxy->open_tab("https://a.test/", {true, "agent-1", false}), c.outcome);
    }
}

TEST_F(ProxyTest, ADevToolsErrorTextCrossesUnchanged)
{
    // The error is encoded by lower_value instead of golden hex, and the result must equal it
    // exactly, with no prefix such as the one CallbackFailure messages carry.
    scripted_driver().cdp = [](uint64_t tab, CoreBuffer method, CoreBuffer params, CoreBuffer*,
                               CoreCallStatus* status) {
        EXPECT_EQ(tab, 4u);
        EXPECT_EQ(read_text(OwnedBuffer(method).bytes()), "DOM.focus");
        EXPECT_EQ(read_text(OwnedBuffer(params).bytes()), R"({"nodeId":1})");
        status->code = 1;
        status->errorBuf = lower_value(FfiDriverError{FfiDriverError::Cdp{"No node with given id found"}});
    };
    auto proxy = CallbackHandlerFfiBrowserDriver::adopt(1);
    EXPECT_EQ(proxy->cdp(4, "DOM.focus", R"({"nodeId":1})"),
              tl::unexpected(FfiDriverError{FfiDriverError::Cdp{"No node with given id found"}}));

    // This script never touches the status, so the call counts as a success only if the proxy
    // passes the status in as one.
    scripted_driver().cdp = [](uint64_t, CoreBuffer method, CoreBuffer params, CoreBuffer* out, CoreCallStatus*) {
        release_buffer(method);
        release_buffer(params);
        *out = text_buffer(R"({"ok":true})");
    };
    EXPECT_EQ(proxy->cdp(4, "DOM.focus", "{}"), R"({"ok":true})");
}

// list_tabs has no error in its result type, so failures surface as CallbackFailure. Status 1
// gives a fixed message even though its buffer holds a well-formed driver error, while 2 and 9
// quote the buffer's text, which may be empty. A reply that cannot be read fails the same way
// although its status says success.
TEST_F(ProxyTest, MethodsWithoutADeclaredErrorFailTheirTaskOnAnythingButSuccess)
{
    // The last two cases bracket a valid reply. The bytes 00000001 announce one element and then
    // end, while 0000000000 is a complete empty list of four bytes with one byte left over.
    struct Case {
        const char* name;
        std::function<void(CoreBuffer*, CoreCallStatus*)> answer;
        const char* failure;
    } cases[] = {
        {"status 1", [](CoreBuffer*, CoreCallStatus* s) { answer(s, 1, TAVELIN_GOLDEN_TAB_NOT_FOUND_7); },
         "Callback interface method returned unexpected error"},
        {"status 2", [](CoreBuffer*, CoreCallStatus* s) { answer(s, 2, "676f6e65"); },
         "Callback interface failure: gone"},
        {"status 9", [](CoreBuffer*, CoreCallStatus* s) { answer(s, 9, nullptr); }, "Callback interface failure: "},
        {"cut short", [](CoreBuffer* out, CoreCallStatus*) { *out = allocate_buffer(from_hex("00000001")); },
         "Callback interface failure: the buffer ends inside a value"},
        {"a byte extra", [](CoreBuffer* out, CoreCallStatus*) { *out = allocate_buffer(from_hex("0000000000")); },
         "Callback interface failure: 1 bytes left over after the value"},
    };
    auto proxy = CallbackHandlerFfiBrowserDriver::adopt(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_driver().list_tabs = c.answer;
        // A try block instead of EXPECT_THROW, because the message is checked too. Without the
        // ADD_FAILURE a call that returned normally would pass unnoticed.
        try {
            proxy->list_tabs();
            ADD_FAILURE() << "no failure";
        } catch (const CallbackFailure& e) {
            EXPECT_STREQ(e.what(), c.failure);
        }
    }
    // The same proxy then succeeds, which shows that earlier failures leave nothing behind in it.
    scripted_driver().list_tabs = [](CoreBuffer* out, CoreCallStatus*) {
        *out = allocate_buffer(from_hex(TAVELIN_GOLDEN_ONE_TAB));
    };
    EXPECT_EQ(proxy->list_tabs(), (std::vector<FfiTabInfo>{{3, "https://a.test/", "A", true, false, {}, false, true}}));
}

// The answer crosses as an int8_t, so values other than 0 and 1 are possible. A 2 must throw and
// not count as consent.
TEST_F(ProxyTest, AnApprovalAnswerIsZeroOrOne)
{
    auto proxy = CallbackHandlerFfiBrowserDriver::adopt(1);
    for (std::int8_t byte : {0, 1, 2}) {
        scripted_driver().request_approval = [byte](CoreBuffer request, int8_t* out, CoreCallStatus*) {
            EXPECT_TRUE(read_whole<FfiApprovalRequest>(OwnedBuffer(request).bytes()));
            *out = byte;
        };
        FfiApprovalRequest request{"r1", FfiApprovalKind::Purchase, 3, "https://shop.test", "buy", "agent-1"};
        if (byte < 2) {
            EXPECT_EQ(proxy->request_approval(request), byte == 1);
        } else {
            EXPECT_THROW((void)proxy->request_approval(request), CallbackFailure);
        }
    }
}

TEST_F(ProxyTest, APermissionDecisionOutOfRangeFailsTheTask)
{
    // The status stays at success here. The failure arises when the proxy reads the reply, and it
    // must not turn into some default decision.
    scripted_events().on_permission_request = [](CoreBuffer prompt, CoreBuffer* out, CoreCallStatus*) {
        release_buffer(prompt);
        *out = allocate_buffer(from_hex("00000003"));
    };
    auto proxy = CallbackHandlerFfiAgentEvents::adopt(1);
    try {
        proxy->on_permission_request({"call-1", std::nullopt, {}});
        ADD_FAILURE() << "no failure";
    } catch (const CallbackFailure& e) {
        EXPECT_STREQ(e.what(), "Callback interface failure: Invalid FfiPermissionDecision enum value: 3");
    }
}

TEST_F(ProxyTest, AProxyFreesItsHandleOnceWhenItsLastReferenceGoes)
{
    // Copying the pointer shares one proxy, so handle 5 has a single owner. The log must be empty
    // after the first reset and hold exactly one 5 after the second.
    auto proxy = CallbackHandlerFfiAgentEvents::adopt(5);
    auto second = proxy;
    proxy.reset();
    EXPECT_TRUE(events_log().freed_handles().empty());
    second.reset();
    EXPECT_EQ(events_log().freed_handles(), std::vector<uint64_t>{5});
}

// Shows that a proxy looks the table up at each call and does not keep the one it was made under.
TEST_F(ProxyTest, ANewRegistrationReachesProxiesMadeBeforeIt)
{
    auto proxy = CallbackHandlerFfiAgentEvents::adopt(3);
    // The lambda below captures nothing, so its counter needs static storage. The table is static
    // as well, so that the address given to the registration stays valid after this body returns.
    static std::atomic<int> second_table_calls{0};
    static FfiAgentEventsVTable second = scripted_events_table();
    second.on_message_chunk = [](uint64_t, CoreBuffer text, void*, CoreCallStatus*) {
        release_buffer(text);
        ++second_table_calls;
    };
    // The first call lands in the scripted log. After the switch the log must stay at 1 while the
    // new counter reaches 1, so the call went to the new table and to no other.
    proxy->on_message_chunk("one");
    EXPECT_EQ(events_log().calls, 1);
    register_ffiagentevents_vtable(&second);
    proxy->on_message_chunk("two");
    EXPECT_EQ(second_table_calls, 1);
    EXPECT_EQ(events_log().calls, 1);
}

TEST_F(ProxyTest, WithNoTableACallFailsItsTask)
{
    // The proxy has to be made while a table is still registered, since adopt returns nullptr
    // without one, as checked below. CallbackArg::take relies on that null.
    auto proxy = CallbackHandlerFfiBrowserDriver::adopt(7);
    register_ffibrowserdriver_vtable(nullptr);
    try {
        proxy->list_tabs();
        ADD_FAILURE() << "no failure";
    } catch (const CallbackFailure& e) {
        EXPECT_STREQ(e.what(), "FfiBrowserDriver: the foreign table was not set");
    }
    EXPECT_EQ(CallbackHandlerFfiBrowserDriver::adopt(9), nullptr);
    // Registered again before the proxy goes out of scope, so that its destructor finds a table
    // through which to free handle 7.
    register_ffibrowserdriver_vtable(&scripted_driver_table());
}

}  // namespace
}  // namespace tavelin::ffi
