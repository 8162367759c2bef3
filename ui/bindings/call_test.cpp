// The call routine and the load-time check over scripted exports: the real
// core's exports, with the ones a test needs to change replaced before the
// first call of the process.

#include "ui/bindings/bindings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/ffi/hex.h"

namespace tavelin::bindings {
namespace {

// What the scripted exports answer and what they saw. Death tests set these
// in the child before its first call.
std::atomic<std::uint32_t> g_version{kContractVersion};
// Makes one checksum differ from the value the load check expects. The two registration exports
// then stop the process, which would expose a callback table registered after a failed check.
std::atomic<bool> g_lastChecksumWrong{false};
std::atomic<bool> g_checksumsStop{false};  // reading a checksum stops the process
std::atomic<bool> g_coreCallsStop{false};  // a call reaching the core stops the process
std::atomic<int> g_versionReads{0};
std::atomic<int> g_registrations{0};
std::atomic<int> g_frees{0};
std::atomic<int> g_nullFrees{0};
std::atomic<int> g_adblockCalls{0};
// Must be set through answer() before a scripted call: invoking an empty std::function would throw
// from inside the export.
std::function<void(CoreCallStatus*)> g_script;  // what the scripted function call answers

// Starts from the real table and overrides single entries. The lambdas capture nothing; their
// switches and counters are the globals above, so a test can change an answer after the table has
// been installed.
CoreExports scripted()
{
    CoreExports e = realCoreExports();
    e.ffi_tavelin_ffi_contract_version = [] {
        ++g_versionReads;
        return g_version.load();
    };
    e.tavelin_ffi_checksum_func_detect_agents = [] {
        if (g_checksumsStop)
            fatal("a checksum was read");
        return realCoreExports().tavelin_ffi_checksum_func_detect_agents();
    };
    e.tavelin_ffi_checksum_func_ts_same_document = [] {
        auto value = realCoreExports().tavelin_ffi_checksum_func_ts_same_document();
        // The cast wraps 65535 + 1 to 0, so the altered checksum differs from the real one for
        // every 16-bit value.
        return static_cast<std::uint16_t>(g_lastChecksumWrong ? value + 1 : value);
    };
    e.tavelin_ffi_fn_init_callback_vtable_ffiagentevents = [](const FfiAgentEventsVTable* t) {
        if (g_lastChecksumWrong)
            fatal("a table was registered");
        ++g_registrations;
        realCoreExports().tavelin_ffi_fn_init_callback_vtable_ffiagentevents(t);
    };
    e.tavelin_ffi_fn_init_callback_vtable_ffibrowserdriver = [](const FfiBrowserDriverVTable* t) {
        if (g_lastChecksumWrong)
            fatal("a table was registered");
        ++g_registrations;
        realCoreExports().tavelin_ffi_fn_init_callback_vtable_ffibrowserdriver(t);
    };
    e.ffi_tavelin_ffi_corebuffer_from_bytes = [](BorrowedBytes bytes, CoreCallStatus* status) {
        if (g_coreCallsStop)
            fatal("a call reached the core");
        return realCoreExports().ffi_tavelin_ffi_corebuffer_from_bytes(bytes, status);
    };
    e.ffi_tavelin_ffi_corebuffer_free = [](CoreBuffer buffer, CoreCallStatus* status) {
        ++g_frees;
        if (buffer.data == nullptr)
            ++g_nullFrees;
        realCoreExports().ffi_tavelin_ffi_corebuffer_free(buffer, status);
    };
    e.tavelin_ffi_fn_func_ts_frame_detached = [](CoreBuffer params, CoreCallStatus* status) {
        CoreCallStatus ignored{0, {0, 0, nullptr}};
        // The scripted function takes over its argument. It frees the buffer through the real
        // table, so g_frees leaves it out, and with a status of its own, so the script finds the
        // caller's status untouched.
        realCoreExports().ffi_tavelin_ffi_corebuffer_free(params, &ignored);
        g_script(status);
        // Only code 0 needs a result. On other codes checkCallStatus throws or stops before
        // makeCoreCall can return one, so a buffer with null data is enough.
        return status->code == 0
                   ? realCoreExports().ffi_tavelin_ffi_corebuffer_from_bytes({2, (const uint8_t*)"f1"}, status)
                   : CoreBuffer{0, 0, nullptr};
    };
    e.tavelin_ffi_fn_func_detect_agents = [](CoreCallStatus* status) {
        g_script(status);
        return CoreBuffer{0, 0, nullptr};
    };
    // Clone and free share one counter and neither reaches the real core, so a test can use a
    // made-up handle.
    e.tavelin_ffi_fn_clone_adblockservice = [](uint64_t h, CoreCallStatus*) {
        ++g_adblockCalls;
        return h;
    };
    e.tavelin_ffi_fn_free_adblockservice = [](uint64_t, CoreCallStatus*) { ++g_adblockCalls; };
    return e;
}

// Runs during static initialization, ahead of the tests, because replaceCoreExportsForTesting
// stops the process once the load check has begun. The bool exists to give that call an
// initializer to run in.
const bool g_installed = [] {
    replaceCoreExportsForTesting(scripted());
    return true;
}();

CoreBuffer bytes(const char* hex)
{
    auto raw = tavelin::test::from_hex(hex);
    return bufferFromBytes(raw);
}

// Sets the scripted function's status.
void answer(std::int8_t code, CoreBuffer error = {0, 0, nullptr})
{
    // The closure copies the CoreBuffer struct, not the memory behind it. An answer with an error
    // buffer therefore serves one call: that call releases it, and a second would hand out the
    // same pointer again.
    g_script = [code, error](CoreCallStatus* status) {
        status->code = code;
        status->errorBuf = error;
    };
}

BindingError::Case caseOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const BindingError& e) {
        return e.errorCase();
    }
    // Reached when nothing was thrown. The test has failed by now, so the case returned below
    // merely satisfies the signature.
    ADD_FAILURE() << "no BindingError";
    return BindingError::Case::corePanic;
}

TEST(CallRoutineTest, StatusZeroGivesTheResult)
{
    answer(0);
    EXPECT_EQ(tsFrameDetached("{}"), "f1");
}

TEST(CallRoutineTest, StatusOneRaisesTheDeclaredError)
{
    // The error makes a full round trip: lowerValue encodes it into a core buffer, the status
    // carries it, and the lifter decodes and throws it.
    answer(1, lowerValue(FfiTsError(FfiTsError::Invalid{"bad DevTools event: x"})));
    try {
        (void)tsFrameDetached("{}");
        ADD_FAILURE() << "no error";
    } catch (const FfiTsError& e) {
        EXPECT_EQ(e.message(), "bad DevTools event: x");
        EXPECT_STREQ(e.what(), "tavelin::bindings::FfiTsError::Invalid(message: \"bad DevTools event: x\")");
    }
    // A declared error that cannot be read raises the reader's error.
    answer(1, bytes("00000003"));
    EXPECT_EQ(caseOf([] { (void)tsFrameDetached("{}"); }), BindingError::Case::unexpectedEnumCase);
}

TEST(CallRoutineTest, StatusOneWithoutADeclaredErrorReleasesTheBufferAndIsUnexpectedCallError)
{
    CoreBuffer error = bytes("00000001");
    // Taken after the buffer is built, so the difference covers the call alone. With a null
    // lifter, checkCallStatus itself has to release the buffer, exactly once.
    int frees = g_frees;
    auto call = [&] {
        makeCoreCall(
            [&](CoreCallStatus* status) {
                status->code = 1;
                status->errorBuf = error;
            },
            nullptr);
    };
    EXPECT_EQ(caseOf(call), BindingError::Case::unexpectedCallError);
    EXPECT_EQ(g_frees, frees + 1);
}

TEST(CallRoutineTest, StatusTwoIsACorePanic)
{
    // The rows separate length from data: length 0 gives the fixed text, null data with length 5
    // goes through liftText and gives an empty message, and real text comes back as it is.
    struct Case {
        const char* name;
        CoreBuffer error;
        const char* message;
    } cases[] = {
        {"empty", {0, 0, nullptr}, "the core failed without a message"},
        {"null data with a length", {0, 5, nullptr}, ""},
        {"a message", lowerText("it broke"), "it broke"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int nullFrees = g_nullFrees;
        answer(2, c.error);
        try {
            (void)tsFrameDetached("{}");
            ADD_FAILURE() << "no error";
        } catch (const BindingError& e) {
            EXPECT_EQ(e.errorCase(), BindingError::Case::corePanic);
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(g_nullFrees, nullFrees) << "a buffer with null data reached free";
    }
}

TEST(CallRoutineTest, AnUndefinedStatusIsUnexpectedCallStatusCode)
{
    answer(7);
    EXPECT_EQ(caseOf([] { (void)tsFrameDetached("{}"); }), BindingError::Case::unexpectedCallStatusCode);
}

TEST(CallRoutineDeathTest, StatusThreeAndFailuresOfCallsWithoutADeclaredErrorStopTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            answer(3);
            (void)tsFrameDetached("{}");
        },
        "Cancellation not supported yet");
    EXPECT_DEATH(
        {
            answer(2, lowerText("gone"));
            (void)detectAgents();
        },
        "detectAgents failed: gone");
}

TEST(CallRoutineTest, AnInstanceWithoutACoreObjectReleasesNothing)
{
    int before = g_adblockCalls;
    {
        AdblockService service{NoHandle{}};
    }
    EXPECT_EQ(g_adblockCalls, before);
    {
        // Adopting handle 8 must not clone it: the one count expected below is the free at the end
        // of this scope.
        AdblockService service{UnsafeFromHandle{}, 8};
    }
    EXPECT_EQ(g_adblockCalls, before + 1);
}

TEST(LoadCheckDeathTest, AWrongContractVersionStopsBeforeAnyChecksum)
{
    // The threadsafe style starts the test binary again for the child, so its load check has not
    // run yet. A plain fork could inherit a check that earlier tests had passed, and the changed
    // version would go unnoticed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (std::uint32_t version : {29u, 31u}) {
        SCOPED_TRACE(version);
        EXPECT_DEATH(
            {
                g_version = version;
                g_checksumsStop = true;
                g_coreCallsStop = true;
                releaseBuffer(lowerText("x"));
            },
            "the contract versions of the core interface's two sides differ; clean and rebuild the project");
    }
}

TEST(LoadCheckDeathTest, TheLastChecksumWrongStopsWithNoTableRegistered)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // If the check went on after the mismatch, a registration or the copy made by lowerText would
    // stop the process with another message, and the expected pattern would not match.
    EXPECT_DEATH(
        {
            g_lastChecksumWrong = true;
            g_coreCallsStop = true;
            (void)lowerText("x");
        },
        "the checksums of the core interface's two sides differ; clean and rebuild the project");
}

TEST(LoadCheckDeathTest, EightRacingFirstCallsRunTheCheckOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The counters are read after the joins, when all eight calls have finished. Threads that lose
    // the race wait for the winner's check, so one version read and one registration per callback
    // table show a single run.
    EXPECT_EXIT(
        {
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i)
                threads.emplace_back([] { releaseBuffer(lowerText("x")); });
            for (auto& t : threads)
                t.join();
            std::_Exit(g_versionReads == 1 && g_registrations == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavelin::bindings
