// The bindings over the real core: the value encoding, the callback tables
// and their handle maps, driven through the core's own exports.

#include "ui/bindings/bindings.h"

#include <gtest/gtest.h>

#include <barrier>
#include <latch>
#include <thread>

#include "tests/ffi/golden_bytes.h"
#include "tests/ffi/hex.h"
#include "ui/bindings/test_objects.h"

namespace tavelin::bindings {
namespace {

using tavelin::test::from_hex;
using tavelin::test::to_hex;
using testing::TestDriver;
using testing::TestEvents;

// Turns hex into a buffer to be handed to a lift function or a table call. The local bytes are
// gone on return, so the buffer cannot merely point at them.
CoreBuffer bytesBuffer(const char* hex)
{
    auto bytes = from_hex(hex);
    return bufferFromBytes(bytes);
}

// Takes a status's error buffer as text and releases it.
std::string errorText(CoreCallStatus& status)
{
    // The exchange leaves an empty buffer in the status, so the released memory cannot be reached
    // or released a second time through it.
    return liftText(std::exchange(status.errorBuf, CoreBuffer{0, 0, nullptr}));
}

// Code 0 with an empty buffer is the state each call starts from. Tests that reuse a status
// variable assign a new one first, so no old code or already released buffer is carried over.
CoreCallStatus freshStatus()
{
    return CoreCallStatus{0, CoreBuffer{0, 0, nullptr}};
}

// ---------------------------------------------------------------------------
// The value encoding

template <class T>
void checkCase(const TavelinGoldenCase& c)
{
    // Reads the case's bytes as a T, compares the outcome by name ("ok" or the error's case), and
    // then writes the value back where the case asks for it.
    auto bytes = from_hex(c.hex);
    Reader reader(bytes);
    std::string outcome = "ok";
    std::optional<T> value;
    try {
        // The value is kept before the check for leftover bytes. A case with trailing bytes
        // therefore reports incompleteData but still holds a value, and its round_trip flag
        // decides whether that value is written back.
        value = Codec<T>::read(reader);
        if (reader.remaining() != 0)
            throw BindingError(BindingError::Case::incompleteData);
    } catch (const BindingError& e) {
        outcome = e.caseName();
    }
    EXPECT_EQ(outcome, c.ui_outcome);
    if (value && c.round_trip) {
        Writer w;
        Codec<T>::write(w, *value);
        EXPECT_EQ(to_hex(w.bytes()), c.hex);
    }
}

TEST(BindingsCodecTest, GoldenBytes)
{
    // The table names its types as text while Codec is chosen at compile time, hence the chain. A
    // type without a branch fails the test instead of being passed over.
    for (const auto& c : kTavelinGoldenCases) {
        SCOPED_TRACE(c.name);
        std::string_view type = c.type;
        if (type == "FfiBlockDecision")
            checkCase<FfiBlockDecision>(c);
        else if (type == "timestamp")
            checkCase<Timestamp>(c);
        else if (type == "FfiPermissionPrompt")
            checkCase<FfiPermissionPrompt>(c);
        else if (type == "FfiDriverError")
            checkCase<FfiDriverError>(c);
        else if (type == "[FfiTabInfo]")
            checkCase<std::vector<FfiTabInfo>>(c);
        else if (type == "FfiResourceType")
            checkCase<FfiResourceType>(c);
        else if (type == "[string]")
            checkCase<std::vector<std::string>>(c);
        else if (type == "string")
            checkCase<std::string>(c);
        else
            ADD_FAILURE() << "no reader for " << type;
    }
}

TEST(BindingsCodecTest, GoldenValues)
{
    EXPECT_EQ(liftBuffer<FfiBlockDecision>(bytesBuffer(TAVELIN_GOLDEN_BLOCK_DECISION)),
              (FfiBlockDecision{true, std::nullopt, "||ads.com"}));
    // A bool byte other than 0 reads as true, here 02, and the two 00 bytes are the absent
    // optionals.
    EXPECT_EQ(liftBuffer<FfiBlockDecision>(bytesBuffer("020000")), (FfiBlockDecision{true, {}, {}}));
    // The length 3 is followed by 61 ff 62. The ff cannot occur in UTF-8 and becomes U+FFFD, which
    // is EF BF BD. The expected literal is split because a "b" straight after \xBD would be taken
    // as another hex digit.
    EXPECT_EQ(liftBuffer<std::string>(bytesBuffer("0000000361ff62")), "a\xEF\xBF\xBD"
                                                                      "b");
    // The wire puts the sign in the seconds and counts the nanoseconds away from zero: -1 with
    // 0x1dcd6500 = 500,000,000 means -1.5 s. Timestamp counts its nanoseconds upwards, so the same
    // moment is -2 s plus 500,000,000 ns.
    EXPECT_EQ(liftBuffer<Timestamp>(bytesBuffer("ffffffffffffffff1dcd6500")), (Timestamp{-2, 500'000'000}));
    Writer w;
    Codec<Timestamp>::write(w, Timestamp{-1, 500'000'000});
    EXPECT_EQ(to_hex(w.bytes()), "ffffffffffffffff00000000");
    auto error = liftBuffer<FfiDriverError>(bytesBuffer(TAVELIN_GOLDEN_TAB_NOT_FOUND_7));
    EXPECT_EQ(error, FfiDriverError(FfiDriverError::TabNotFound{7}));
    EXPECT_STREQ(error.what(), "tavelin::bindings::FfiDriverError::TabNotFound(tab: 7)");
}

// Values that fit the writer's own storage, fill it exactly, and spill past
// it (once and several times) read back the same.
TEST(BindingsCodecTest, ValuesOfEverySizeRoundTrip)
{
    for (std::size_t text : {0, 1, 111, 112, 113, 240, 241, 5000}) {
        SCOPED_TRACE(text);
        std::vector<std::string> value{std::string(text, 'x'), "tail"};
        Writer w;
        Codec<std::vector<std::string>>::write(w, value);
        // A 4-byte count, then a 4-byte length before each text, with "tail" taking 4 more: 16 +
        // text in all. The lengths 111, 112 and 113 thus give 127, 128 and 129 bytes, and 240 and
        // 241 give 256 and 257.
        EXPECT_EQ(w.bytes().size(), 4 + (4 + text) + (4 + 4));
        EXPECT_EQ(liftBuffer<std::vector<std::string>>(lowerValue(value)), value);
        Reader r(w.bytes());
        EXPECT_EQ(Codec<std::vector<std::string>>::read(r), value);
        EXPECT_EQ(r.remaining(), 0u);
    }
}

TEST(BindingsCodecTest, ARecordTextIsRepairedAndLoneTextsKeepNoLength)
{
    // These buffers hold bare text with no length in front. A lead byte cut short (c3) and a
    // three-byte sequence missing its end (e282) each become one U+FFFD. The valid four-byte
    // character passes unchanged. The encoded surrogate eda080 gives three, one for each byte.
    struct Case {
        const char* hex;
        const char* text;
    } cases[] = {
        {"c3", "\xEF\xBF\xBD"},
        {"e282", "\xEF\xBF\xBD"},
        {"f09f9880", "\xF0\x9F\x98\x80"},
        {"eda080", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(liftText(bytesBuffer(c.hex)), c.text);
    }
    // An empty text may also come as a null pointer with length 0, which must not be read from.
    EXPECT_EQ(liftText(CoreBuffer{0, 0, nullptr}), "");
}

TEST(BindingsCodecTest, RecordsHashOverAllTheirFields)
{
    FfiTabInfo a{3, "https://a.test/", "A", true, false, std::nullopt, false, true};
    FfiTabInfo b = a;
    EXPECT_EQ(std::hash<FfiTabInfo>()(a), std::hash<FfiTabInfo>()(b));
    b.owner = "agent-1";
    EXPECT_NE(a, b);
    // Hashes of different values may collide in general; for this fixed pair a difference shows
    // that `owner` takes part in the hash.
    EXPECT_NE(std::hash<FfiTabInfo>()(a), std::hash<FfiTabInfo>()(b));
    EXPECT_EQ(FfiSyncOptions().port, 8787);
    EXPECT_FALSE(FfiSyncOptions().bindAddress);
}

// ---------------------------------------------------------------------------
// Calls

TEST(BindingsCallTest, AFunctionAnswersAndThrowsItsDeclaredError)
{
    // The addresses differ only after the #, which still counts as the same document; a different
    // path does not.
    EXPECT_TRUE(tsSameDocument("https://a.test/#one", "https://a.test/#two"));
    EXPECT_FALSE(tsSameDocument("https://a.test/x", "https://a.test/y"));
    EXPECT_EQ(tsFrameDetached(R"({"frameId":"F"})"), "F");
    try {
        (void)tsFrameNavigated("{}");
        ADD_FAILURE() << "no error";
    } catch (const FfiTsError& e) {
        EXPECT_EQ(e.value(),
                  FfiTsError::Value(FfiTsError::Invalid{"bad Page.frameNavigated: expected an object, got null"}));
    }
}

// The content blocker with nothing to download (the tests' TAVELIN_FILTER_SOURCES
// is empty) turns ready with an engine from no lists.
TEST(BindingsCallTest, TheContentBlockersFourCallables)
{
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/tavelin-bindings-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    std::shared_ptr<AdblockService> service = AdblockService::create(std::string(folder) + "/adblock");
    // Readiness comes some time after create(), so this polls for at most 2000 × 5 ms, about 10
    // seconds of sleeping. The loop ends quietly either way, and the check after it reports a
    // timeout.
    for (int i = 0; i < 2000 && !service->isReady(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(service->isReady());
    // With no lists loaded there is no rule to match, so each type gets "not blocked" with both
    // optionals absent.
    for (FfiResourceType type : {FfiResourceType::Image, FfiResourceType::Websocket, FfiResourceType::Other})
        EXPECT_EQ(service->checkRequest("https://ads.test/a.png", "", type),
                  (FfiBlockDecision{false, std::nullopt, std::nullopt}));
    EXPECT_EQ(service->cosmeticCss("https://ads.test/"), "");
}

// ---------------------------------------------------------------------------
// The callback tables, through the real core's exports

// Runs `body` in a new process, so that it sees the first call of the process
// and the first handles of each map.
template <class F>
void inFreshProcess(F body)
{
    // The "threadsafe" style starts the test program anew for the child instead of only forking,
    // so the child has neither the handles nor the registered tables of earlier tests. The body's
    // answer travels back as the exit code, 0 for true. _Exit skips the usual flushing, hence the
    // fflush before it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = body();
            std::fflush(stdout);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(BindingsTablesTest, ACallbackExportAnswersStatusTwoUntilTheFirstCallRegistersTheTables)
{
    inFreshProcess([] {
        auto events = std::make_shared<TestEvents>();
        CoreCallStatus status = freshStatus();
        const std::uint8_t hello[] = {'h', 'i'};
        // Made through the core's raw export, because a helper of the bindings would already
        // register the tables and spoil the first half of the test.
        CoreBuffer text = ffi_tavelin_ffi_corebuffer_from_bytes({2, hello}, &status);
        // The handle 1 was never given out; the call has to fail on the missing table before the
        // handle matters.
        tavelin_ffi_fn_method_ffiagentevents_on_message_chunk(1, text, &status);
        if (status.code != 2)
            return false;
        // The bindings' first call, a buffer release, runs the check and
        // registers the tables.
        if (errorText(status) != "FfiAgentEvents: the foreign table was not set")
            return false;
        std::uint64_t handle = lowerFfiAgentEvents(events);
        CoreCallStatus second = freshStatus();
        tavelin_ffi_fn_method_ffiagentevents_on_message_chunk(handle, lowerText("hi"), &second);
        // The same export now reaches the object. The empty map shows that the core also freed the
        // handle it was given.
        return second.code == 0 && events->texts == std::vector<std::string>{"hi"} &&
               ffiAgentEventsHandleMap().size() == 0;
    });
}

TEST(BindingsTablesTest, HandlesAreOddAndCountedPerInterface)
{
    inFreshProcess([] {
        // Each interface counts for itself in steps of two from 1, so both maps give 1 and then 3,
        // even for the same object passed twice. The exact numbers hold only in a new process,
        // where nothing has been lowered before.
        auto driver = std::make_shared<TestDriver>();
        auto events = std::make_shared<TestEvents>();
        return lowerFfiBrowserDriver(driver) == 1 && lowerFfiBrowserDriver(driver) == 3 &&
               lowerFfiAgentEvents(events) == 1 && lowerFfiAgentEvents(events) == 3;
    });
}

TEST(BindingsTablesTest, AnObjectPassedTwiceLivesUntilBothHandlesAreFreed)
{
    auto driver = std::make_shared<TestDriver>();
    std::weak_ptr<TestDriver> alive = driver;
    std::uint64_t first = lowerFfiBrowserDriver(driver);
    std::uint64_t second = lowerFfiBrowserDriver(driver);
    // From here the two map entries are the only owners. Freeing the first handle must leave the
    // object alive, and freeing the second must destroy it.
    driver.reset();
    ffiBrowserDriverTable().free(first);
    EXPECT_FALSE(alive.expired());
    ffiBrowserDriverTable().free(second);
    EXPECT_TRUE(alive.expired());
}

TEST(BindingsTablesTest, AStaleHandleAnswersStatusTwoAndCallsNothing)
{
    auto driver = std::make_shared<TestDriver>();
    std::uint64_t handle = lowerFfiBrowserDriver(driver);
    // The handle was a real one and is now retired, so both calls below look up a number that no
    // longer leads to an object.
    ffiBrowserDriverTable().free(handle);

    CoreCallStatus status = freshStatus();
    ffiBrowserDriverTable().close_tab(handle, 7, nullptr, &status);
    EXPECT_EQ(status.code, 2);
    EXPECT_EQ(errorText(status), "unexpectedStaleHandle");

    // Through the core: its proxy reports the failure, and its free of the
    // handle is the one line on standard output.
    ::testing::internal::CaptureStdout();
    CoreCallStatus viaCore = freshStatus();
    (void)tavelin_ffi_fn_method_ffibrowserdriver_list_tabs(handle, &viaCore);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(viaCore.code, 2);
    EXPECT_EQ(errorText(viaCore), "Callback interface failure: unexpectedStaleHandle");
    EXPECT_EQ(printed, "FfiBrowserDriver: handle " + std::to_string(handle) + " was missing at free\n");
    // Covers both attempts: neither the direct call nor the one through the core got as far as the
    // driver.
    EXPECT_EQ(driver->calls, 0);
}

TEST(BindingsTablesTest, AnArgumentWithAByteTooManyIsIncompleteData)
{
    auto events = std::make_shared<TestEvents>();
    std::uint64_t handle = lowerFfiAgentEvents(events);
    CoreCallStatus status = freshStatus();
    // The final 00 is left over once the argument has been read. Decoding is checked to the end
    // before the object is called, so the events object sees nothing.
    ffiAgentEventsTable().on_tool_call(handle,
                                       bytesBuffer("00000001"
                                                   "00000000"
                                                   "000000"
                                                   "00"),
                                       nullptr, &status);
    EXPECT_EQ(status.code, 2);
    EXPECT_EQ(errorText(status), "incompleteData");
    EXPECT_EQ(events->calls, 0);
    // A rejected argument does not use up the handle, so it still has to be freed here.
    ffiAgentEventsTable().free(handle);
}

TEST(BindingsTablesTest, DeclaredDriverErrorsAreStatusOneAndLeaveTheSlotUntouched)
{
    auto driver = std::make_shared<TestDriver>();
    // The three callbacks cover a declared error from a call without a result, a declared error
    // from a call with a result slot, and an exception of an undeclared type.
    driver->onCloseTab = [](std::uint64_t tab) { throw FfiDriverError(FfiDriverError::TabNotFound{tab}); };
    driver->onOpenTab = [](const std::string&, const FfiOpenTabOptions&) -> std::uint64_t {
        throw FfiDriverError(FfiDriverError::TabNotFound{7});
    };
    driver->onCdp = [](std::uint64_t, const std::string&, const std::string&) -> std::string {
        throw std::runtime_error("the view is gone");
    };
    std::uint64_t handle = lowerFfiBrowserDriver(driver);
    const auto& table = ffiBrowserDriverTable();

    CoreCallStatus status = freshStatus();
    table.close_tab(handle, 7, nullptr, &status);
    // An assertion rather than an expectation, because the buffer holds an encoded error only
    // under status 1.
    ASSERT_EQ(status.code, 1);
    EXPECT_EQ(to_hex(bytesOf(status.errorBuf)), TAVELIN_GOLDEN_TAB_NOT_FOUND_7);
    releaseBuffer(status.errorBuf);

    // An arbitrary mark: finding it unchanged afterwards proves that a failing call writes no
    // result.
    std::uint64_t slot = 12345;
    status = freshStatus();
    table.open_tab(handle, lowerText("https://a.test/"), lowerValue(FfiOpenTabOptions{}), &slot, &status);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(slot, 12345u);
    releaseBuffer(status.errorBuf);

    CoreBuffer result{0, 0, nullptr};
    // The previous error buffer has just been released, so the old status must not be passed on.
    status = freshStatus();
    table.cdp(handle, 3, lowerText("Page.reload"), lowerText("{}"), &result, &status);
    // An exception outside the declared error type becomes status 2, and its what() text, not an
    // encoded value, is the error buffer.
    EXPECT_EQ(status.code, 2);
    EXPECT_EQ(errorText(status), "the view is gone");
    EXPECT_EQ(result.data, nullptr);

    // Through the core, the declared error arrives as the same bytes.
    CoreCallStatus viaCore = freshStatus();
    // Lowers the driver again because the core frees the handle it receives. The first handle
    // stays valid and is freed at the end.
    tavelin_ffi_fn_method_ffibrowserdriver_close_tab(lowerFfiBrowserDriver(driver), 7, &viaCore);
    ASSERT_EQ(viaCore.code, 1);
    EXPECT_EQ(to_hex(bytesOf(viaCore.errorBuf)), TAVELIN_GOLDEN_TAB_NOT_FOUND_7);
    releaseBuffer(viaCore.errorBuf);
    table.free(handle);
}

TEST(BindingsTablesTest, AnApprovalIsWrittenAsOneOrZero)
{
    auto driver = std::make_shared<TestDriver>();
    std::uint64_t handle = lowerFfiBrowserDriver(driver);
    for (bool answer : {true, false}) {
        driver->onRequestApproval = [answer](const FfiApprovalRequest& r) {
            EXPECT_EQ(r.kind, FfiApprovalKind::Login);
            return answer;
        };
        // Starts at 7, which is neither answer, so reading 1 or 0 proves that the call wrote the
        // slot.
        std::int8_t slot = 7;
        CoreCallStatus status = freshStatus();
        FfiApprovalRequest request{"r", FfiApprovalKind::Login, std::nullopt, "https://a.test", "sign in", "agent-1"};
        ffiBrowserDriverTable().request_approval(handle, lowerValue(request), &slot, &status);
        EXPECT_EQ(status.code, 0);
        EXPECT_EQ(slot, answer ? 1 : 0);
    }
    ffiBrowserDriverTable().free(handle);
}

TEST(BindingsTablesTest, AFreeDuringARunningCallLetsItFinish)
{
    auto driver = std::make_shared<TestDriver>();
    // `inside` reports that the callback has been entered, and `freed` holds it there until the
    // handle is gone. Together they force the overlap without relying on timing.
    std::latch inside(1), freed(1);
    driver->onCdp = [&](std::uint64_t, const std::string&, const std::string&) {
        inside.count_down();
        freed.wait();
        return std::string(R"({"done":true})");
    };
    std::uint64_t handle = lowerFfiBrowserDriver(driver);
    std::weak_ptr<TestDriver> alive = driver;
    // The map entry is now the only lasting owner, so once the handle is freed just the running
    // call can keep the driver alive.
    driver.reset();
    CoreBuffer result{0, 0, nullptr};
    CoreCallStatus status = freshStatus();
    std::thread call(
        [&] { ffiBrowserDriverTable().cdp(handle, 1, lowerText("Page.reload"), lowerText("{}"), &result, &status); });
    // Without this wait the free could come first, and the call would find a stale handle instead
    // of being caught midway.
    inside.wait();
    ffiBrowserDriverTable().free(handle);
    // The entry is gone but the call still holds its own reference, so the object and the callback
    // it is running must survive.
    EXPECT_FALSE(alive.expired());
    freed.count_down();
    // The thread writes `result` and `status` by reference, so they may be read only after the
    // join.
    call.join();
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(liftText(result), R"({"done":true})");
    // The finished call dropped the last reference.
    EXPECT_TRUE(alive.expired());

    CoreCallStatus later = freshStatus();
    ffiBrowserDriverTable().close_tab(handle, 1, nullptr, &later);
    EXPECT_EQ(errorText(later), "unexpectedStaleHandle");
}

TEST(BindingsTablesTest, ManyThreadsCallThroughTheCoreAtOnce)
{
    auto driver = std::make_shared<TestDriver>();
    driver->onCdp = [](std::uint64_t tab, const std::string& method, const std::string& params) {
        return method + ":" + std::to_string(tab) + ":" + params;
    };
    auto events = std::make_shared<TestEvents>();
    constexpr int kThreads = 8, kCalls = 50;
    // Other tests in this process may have left entries in the map, so the end is compared with
    // this count and not with zero.
    std::size_t driversBefore = ffiBrowserDriverHandleMap().size();
    std::atomic<int> wrong{0};
    // Holds the threads back until all eight have arrived, so that their calls overlap from the
    // start.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kCalls; ++i) {
                CoreCallStatus status = freshStatus();
                // A new handle is made for each call and freed by the core, which has lowering,
                // lookup and freeing compete on the same map.
                CoreBuffer out = tavelin_ffi_fn_method_ffibrowserdriver_cdp(lowerFfiBrowserDriver(driver), t,
                                                                            lowerText("Runtime.evaluate"),
                                                                            lowerText(std::to_string(i)), &status);
                // The answer names the thread and the round, for example "Runtime.evaluate:2:17"
                // for thread 2 in round 17, so a result delivered to the wrong caller would be
                // noticed.
                if (status.code != 0 ||
                    liftText(out) != "Runtime.evaluate:" + std::to_string(t) + ":" + std::to_string(i))
                    ++wrong;
                CoreCallStatus event = freshStatus();
                tavelin_ffi_fn_method_ffiagentevents_on_output_file(lowerFfiAgentEvents(events), lowerText("f"),
                                                                    &event);
                if (event.code != 0)
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
    // 8 threads × 50 rounds make 400 events; a smaller number would mean a lost call or a lost
    // count.
    EXPECT_EQ(events->calls, kThreads * kCalls);
    // Each of the 400 driver handles must have been freed again, or the map would have grown.
    EXPECT_EQ(ffiBrowserDriverHandleMap().size(), driversBefore);
}

}  // namespace
}  // namespace tavelin::bindings
