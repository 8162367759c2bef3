// The exports of libtavelin_core.so, called as the user interface calls them.

#include <gtest/gtest.h>

#include <cstring>

#include "ffi_generated.h"
#include "tavelin_ffi.h"
#include "tests/ffi/golden_bytes.h"
#include "tests/ffi/hex.h"
#include "tests/ffi/scripted_tables.h"

namespace tavelin::entry {
namespace {

using tavelin::test::from_hex;
using test::to_hex;
using namespace tavelin::test;

// Hands the error buffer to an OwnedBuffer for reading, then clears the field so that the status
// no longer points at a buffer it has given away.
std::string status_text(CoreCallStatus& status)
{
    std::string text = ffi::read_text(ffi::OwnedBuffer(status.errorBuf).bytes());
    status.errorBuf = CoreBuffer{0, 0, nullptr};
    return text;
}

// Copies the test's bytes into a buffer allocated by the core. A buffer then passed as an argument
// to an export is not freed by the test.
CoreBuffer from_bytes(std::span<const std::uint8_t> bytes)
{
    CoreCallStatus status = ffi::empty_status();
    CoreBuffer out = ffi_tavelin_ffi_corebuffer_from_bytes({static_cast<int32_t>(bytes.size()), bytes.data()}, &status);
    EXPECT_EQ(status.code, 0);
    return out;
}

CoreBuffer text(std::string_view t)
{
    return from_bytes({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
}

// Registers the scripted tables for both callback interfaces before each test, so a handle can be
// any number a test picks. The reset on both sides keeps scripts and logs from leaking into the
// next test.
class ExportsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_scripted_tables();
        tavelin_ffi_fn_init_callback_vtable_ffibrowserdriver(&scripted_driver_table());
        tavelin_ffi_fn_init_callback_vtable_ffiagentevents(&scripted_events_table());
    }
    void TearDown() override { reset_scripted_tables(); }

    CoreCallStatus status = ffi::empty_status();
};

TEST_F(ExportsTest, ContractVersion)
{
    // Pins the number, so a change of the contract has to be made here too.
    EXPECT_EQ(ffi_tavelin_ffi_contract_version(), 30u);
}

TEST_F(ExportsTest, BuffersFollowTheBufferRules)
{
    std::uint8_t bytes[] = {1, 2, 3};
    CoreBuffer copy = from_bytes(bytes);
    EXPECT_EQ(copy.capacity, 3u);
    EXPECT_EQ(to_hex(std::span(copy.data, copy.len)), "010203");
    // Reserve takes over the buffer it is given: from here on only the returned one is used and
    // freed.
    CoreBuffer grown = ffi_tavelin_ffi_corebuffer_reserve(copy, 100, &status);
    ASSERT_EQ(status.code, 0);
    // The 100 counts on top of the length, not as a total: 3 bytes held plus 100 more make at
    // least 103.
    EXPECT_GE(grown.capacity, 103u);
    EXPECT_EQ(to_hex(std::span(grown.data, grown.len)), "010203");
    ffi_tavelin_ffi_corebuffer_free(grown, &status);
    EXPECT_EQ(status.code, 0);

    // A buffer made from no bytes still has a non-null pointer and is freed like any other.
    CoreBuffer empty = from_bytes({});
    EXPECT_NE(empty.data, nullptr);
    EXPECT_EQ(empty.len, 0u);
    ffi_tavelin_ffi_corebuffer_free(empty, &status);
    CoreBuffer zeros = ffi_tavelin_ffi_corebuffer_alloc(4, &status);
    EXPECT_EQ(to_hex(std::span(zeros.data, zeros.len)), "00000000");
    ffi_tavelin_ffi_corebuffer_free(zeros, &status);
    // The all-zero buffer with null data is also within the rules, and freeing it succeeds.
    ffi_tavelin_ffi_corebuffer_free(CoreBuffer{0, 0, nullptr}, &status);
    EXPECT_EQ(status.code, 0);
}

// Each case must be refused before any memory is touched, with status 2 and a text naming the
// broken rule.
TEST_F(ExportsTest, BuffersThatBreakTheRulesAreRefused)
{
    std::uint8_t byte = 0;
    struct Case {
        const char* name;
        std::function<void(CoreCallStatus*)> call;
        const char* message;
    } cases[] = {
        {"negative length",
         [](CoreCallStatus* s) {
             (void)ffi_tavelin_ffi_corebuffer_from_bytes({-1, nullptr}, s);
         },
         "bytes: a negative length"},
        {"null data",
         [](CoreCallStatus* s) {
             (void)ffi_tavelin_ffi_corebuffer_from_bytes({4, nullptr}, s);
         },
         "bytes: no data for a non-zero length"},
        {"free: len above capacity",
         [&](CoreCallStatus* s) {
             // Capacity 1 with length 2. The data is a byte on the stack, so the refusal has to
             // come before any release.
             ffi_tavelin_ffi_corebuffer_free({1, 2, &byte}, s);
         },
         "buffer: refused to free a buffer that breaks the buffer rules"},
        {"free: null data with a length",
         [](CoreCallStatus* s) {
             ffi_tavelin_ffi_corebuffer_free({0, 3, nullptr}, s);
         },
         "buffer: refused to free a buffer that breaks the buffer rules"},
        {"reserve: len above capacity",
         [&](CoreCallStatus* s) {
             (void)ffi_tavelin_ffi_corebuffer_reserve({1, 2, &byte}, 1, s);
         },
         "buffer: refused to grow a buffer that breaks the buffer rules"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreCallStatus s = ffi::empty_status();
        c.call(&s);
        EXPECT_EQ(s.code, 2);
        EXPECT_EQ(status_text(s), c.message);
    }
}

// The pause event is the same readable text in each case, so the refusal comes from the other
// argument, and the message starts with that argument's name.
TEST_F(ExportsTest, TypeScriptArgumentsThatCannotBeReadAreStatusTwoNamingThem)
{
    const std::string pause = R"({"requestId":"r","frameId":"F","resourceType":"Script",)"
                              R"("request":{"url":"https://a.test/a.ts","method":"GET"}})";
    struct Case {
        const char* name;
        std::function<CoreBuffer(CoreCallStatus*)> call;
        const char* message;
    } cases[] = {
        {"frames_complete 02",
         [&](CoreCallStatus* s) {
             // A bool is read strictly: the last byte is 2, which is refused rather than taken as
             // true.
             return tavelin_ffi_fn_func_ts_request_paused(text(pause), from_bytes(from_hex("000000000002")), s);
         },
         "context: Invalid bool value: 2"},
        {"a context cut short",
         [&](CoreCallStatus* s) {
             return tavelin_ffi_fn_func_ts_request_paused(text(pause), from_bytes(from_hex("00000001")), s);
         },
         "context: the buffer ends inside a value"},
        {"response tag 02",
         [&](CoreCallStatus* s) {
             // The context here is readable, so it is the optional response that fails, on a tag
             // of 2.
             return tavelin_ffi_fn_func_ts_loaded(text(pause), from_bytes(from_hex("000000000000")),
                                                  from_bytes(from_hex("02")), s);
         },
         "response: Invalid optional tag: 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreCallStatus s = ffi::empty_status();
        CoreBuffer result = c.call(&s);
        // A failed call returns a buffer with null data, so the test has nothing to free besides
        // the error text.
        EXPECT_EQ(result.data, nullptr);
        EXPECT_EQ(s.code, 2);
        EXPECT_EQ(status_text(s), c.message);
    }
}

TEST_F(ExportsTest, ATypeScriptEventOverItsBoundIsTheDeclaredInvalidError)
{
    // The filler alone is 8,388,608 bytes, and the JSON around it adds 16.
    std::string event = R"({"requestId":")" + std::string(8'388'608, 'x') + R"("})";
    CoreBuffer result = tavelin_ffi_fn_func_ts_continue(text(event), &status);
    EXPECT_EQ(result.data, nullptr);
    // Status 1 carries a serialized error of the declared type, unlike status 2, whose buffer is
    // plain text. It is therefore read back as a value and compared whole.
    ASSERT_EQ(status.code, 1);
    auto error = ffi::read_whole<ffi::FfiTsError>(ffi::OwnedBuffer(status.errorBuf).bytes());
    status.errorBuf = CoreBuffer{0, 0, nullptr};
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, (ffi::FfiTsError{ffi::FfiTsError::Invalid{"DevTools event over the size limit"}}));
}

// Handle 5 belongs to the constructor from the moment of the call. Although the config cannot be
// read and no core is made, the handle must be released exactly once or the caller's object would
// leak.
TEST_F(ExportsTest, ACallbackObjectPassedWithAnUnreadableArgumentIsFreedThroughItsTable)
{
    EXPECT_EQ(tavelin_ffi_fn_constructor_tavelincore_new(5, text("not a config"), &status), 0u);
    EXPECT_EQ(status.code, 2);
    EXPECT_TRUE(status_text(status).starts_with("config: ")) << status_text(status);
    EXPECT_EQ(driver_log().freed_handles(), std::vector<uint64_t>{5});
}

// Both addresses are parsed before the comparison: case in scheme and host and the default port
// 443 make no difference, while path and query do. Text that does not parse is never the same
// document, not even as itself.
TEST_F(ExportsTest, SameDocumentComparesParsedAddressesWithoutTheirFragments)
{
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"https://a.test/x#one", "https://a.test/x#two", true},
        {"HTTPS://A.test:443/x", "https://a.test/x", true},
        {"https://a.test/x", "https://a.test/y", false},
        {"https://a.test/x?q", "https://a.test/x", false},
        {"not a url", "not a url", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(tavelin_ffi_fn_func_ts_same_document(text(c.a), text(c.b), &status), c.same ? 1 : 0);
        EXPECT_EQ(status.code, 0);
    }
    // An argument with null data is the empty text.
    EXPECT_EQ(tavelin_ffi_fn_func_ts_same_document({0, 0, nullptr}, {0, 0, nullptr}, &status), 0);
    EXPECT_EQ(status.code, 0);
}

TEST_F(ExportsTest, ACallbackMethodExportCallsTheTableForTheSameHandleAndFreesIt)
{
    // The script plays the foreign side of a failing call: it sets the status and fills the error
    // buffer as a real table entry would.
    scripted_driver().close_tab = [](uint64_t tab, CoreCallStatus* s) {
        EXPECT_EQ(tab, 7u);
        s->code = 1;
        s->errorBuf = ffi::lower_value(ffi::FfiDriverError{ffi::FfiDriverError::TabNotFound{7}});
    };
    tavelin_ffi_fn_method_ffibrowserdriver_close_tab(11, 7, &status);
    ASSERT_EQ(status.code, 1);
    // The error the table wrote must come out of the export in the exact golden encoding.
    EXPECT_EQ(to_hex(ffi::OwnedBuffer(status.errorBuf).bytes()), TAVELIN_GOLDEN_TAB_NOT_FOUND_7);
    // The call uses up handle 11 even though the method failed.
    EXPECT_EQ(driver_log().freed_handles(), std::vector<uint64_t>{11});
}

// The handle is consumed although the method never runs: each case expects no table entry called
// and handle 3 released once.
TEST_F(ExportsTest, AnArgumentThatCannotBeReadIsStatusTwoNamingIt)
{
    struct Case {
        const char* name;
        std::function<void(CoreCallStatus*)> call;
        const char* message;
    } cases[] = {
        {"reason out of range",
         [](CoreCallStatus* s) {
             // The four bytes 0000000d are the number 13, which is no value of the stop reason.
             tavelin_ffi_fn_method_ffiagentevents_on_turn_end(3, from_bytes(from_hex("0000000d")), s);
         },
         "reason: Invalid FfiStopReason enum value: 13"},
        {"event a byte too long",
         [](CoreCallStatus* s) {
             // One zero byte follows a complete event. Leftover bytes are an error, not ignored.
             tavelin_ffi_fn_method_ffiagentevents_on_tool_call(3,
                                                               from_bytes(from_hex("0000000100000000000000"
                                                                                   "00")),
                                                               s);
         },
         "event: 1 bytes left over after the value"},
        {"options with bool 02",
         [](CoreCallStatus* s) {
             (void)tavelin_ffi_fn_method_ffibrowserdriver_open_tab(3, text("https://a.test/"),
                                                                   from_bytes(from_hex("020000")), s);
         },
         "options: Invalid bool value: 2"},
        {"a malformed buffer",
         [](CoreCallStatus* s) {
             // Null data with a length of 4 is caught as a malformed buffer before any text is
             // read from it.
             tavelin_ffi_fn_method_ffiagentevents_on_error(3, {0, 4, nullptr}, s);
         },
         "message: the buffer breaks the buffer rules"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the logs of the case before, so the counts below belong to this case alone.
        reset_scripted_tables();
        CoreCallStatus s = ffi::empty_status();
        c.call(&s);
        EXPECT_EQ(s.code, 2);
        EXPECT_EQ(status_text(s), c.message);
        EXPECT_EQ(driver_log().calls + events_log().calls, 0) << "an entry was called";
        auto freed = driver_log().freed_handles();
        auto events_freed = events_log().freed_handles();
        // The handle is a driver in one case and an events object in the others, so the two logs
        // are joined. The comparison then also catches a release through both tables or a second
        // one.
        freed.insert(freed.end(), events_freed.begin(), events_freed.end());
        EXPECT_EQ(freed, std::vector<uint64_t>{3});
    }
}

// Callback objects live on the user interface's side, so the core has no reference count to
// change. Both exports exist but answer with an error, and the clone returns 0.
TEST_F(ExportsTest, CallbackObjectsHaveNoCoreSideCloneOrFree)
{
    EXPECT_EQ(tavelin_ffi_fn_clone_ffibrowserdriver(2, &status), 0u);
    EXPECT_EQ(status_text(status), "FfiBrowserDriver has no objects in the core");
    CoreCallStatus second = ffi::empty_status();
    tavelin_ffi_fn_free_ffiagentevents(2, &second);
    EXPECT_EQ(second.code, 2);
    EXPECT_EQ(status_text(second), "FfiAgentEvents has no objects in the core");
}

// Makes destruction visible through a bool owned by the test, which must outlive the object.
class TestAdblock : public ffi::AdblockService {
public:
    explicit TestAdblock(bool& destroyed) : destroyed_(destroyed) {}
    ~TestAdblock() override { destroyed_ = true; }
    ffi::FfiBlockDecision check_request(std::string, std::string, ffi::FfiResourceType) override { return {}; }
    std::string cosmetic_css(std::string) override { return {}; }
    bool is_ready() override { return true; }

private:
    bool& destroyed_;
};

TEST_F(ExportsTest, AnObjectHandleIsItsEvenAddressAndTheLastFreeDestroysIt)
{
    bool destroyed = false;
    // The handle takes over the one reference that make_ref created.
    std::uint64_t handle = ffi::into_handle(ffi::make_ref<TestAdblock>(destroyed));
    EXPECT_EQ(handle % 2, 0u);
    // Cloning returns the same number and adds a reference, so there are now two: the first free
    // leaves the object alive and the second destroys it.
    EXPECT_EQ(tavelin_ffi_fn_clone_adblockservice(handle, &status), handle);
    ASSERT_EQ(status.code, 0);
    tavelin_ffi_fn_free_adblockservice(handle, &status);
    EXPECT_FALSE(destroyed);
    tavelin_ffi_fn_free_adblockservice(handle, &status);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(status.code, 0);

    // A method consumes the reference it was given.
    destroyed = false;
    handle = ffi::into_handle(ffi::make_ref<TestAdblock>(destroyed));
    // The handle held the only reference, so the object is gone when the call returns. A caller
    // that wants to keep it clones the handle before each call.
    EXPECT_EQ(tavelin_ffi_fn_method_adblockservice_is_ready(handle, &status), 1);
    EXPECT_EQ(status.code, 0);
    EXPECT_TRUE(destroyed);
}

TEST_F(ExportsTest, AHandleOfNoCoreObjectOfTheClassIsRefused)
{
    // Zero is no object, and 3 is odd while object handles are even, so neither may be followed as
    // an address.
    for (std::uint64_t handle : {0ull, 3ull}) {
        CoreCallStatus s = ffi::empty_status();
        EXPECT_EQ(tavelin_ffi_fn_clone_tavelinstore(handle, &s), 0u);
        EXPECT_EQ(status_text(s), "handle: not a handle of a TavelinStore");
    }
    bool destroyed = false;
    std::uint64_t handle = ffi::into_handle(ffi::make_ref<TestAdblock>(destroyed));
    // A live object of another class is refused too, so the check looks at the class and not only
    // at the number.
    EXPECT_EQ(tavelin_ffi_fn_clone_tavelinstore(handle, &status), 0u);
    EXPECT_EQ(status_text(status), "handle: not a handle of a TavelinStore");
    // The refused clone left the reference count alone: a single free still destroys the object.
    tavelin_ffi_fn_free_adblockservice(handle, &status);
    EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace tavelin::entry
