/*
 * Calls made through the driver and events tables end in std::function hooks kept in process-wide
 * objects. A table entry drops the handle, and run_hook counts the call, then passes the remaining
 * arguments to the hook or releases the buffers. The driver and the events have separate hooks and
 * logs. Hooks are read without a lock, so set or reset them only while no table call can be
 * running.
 */
#pragma once
// Callback tables written in a test: each entry runs the test's hook, so a
// test chooses what the "user interface" answers. Entries own their argument
// buffers and release them, as the real entries do. Process-wide, like the
// real tables; reset() between tests.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/ffi/buffer.h"
#include "tavelin_ffi.h"

namespace tavelin::test {

// A hook that is set takes over the CoreBuffer arguments passed by value and must release them.
// Pointer arguments are where it writes its answer and status; with no hook they stay as the
// caller left them.
struct ScriptedDriver {
    std::function<void(CoreBuffer*, CoreCallStatus*)> list_tabs;
    std::function<void(CoreBuffer url, CoreBuffer options, uint64_t*, CoreCallStatus*)> open_tab;
    std::function<void(uint64_t tab, CoreCallStatus*)> close_tab;
    std::function<void(uint64_t tab, CoreCallStatus*)> focus_tab;
    std::function<void(uint64_t tab, CoreBuffer method, CoreBuffer params, CoreBuffer*, CoreCallStatus*)> cdp;
    std::function<void(CoreBuffer request, int8_t*, CoreCallStatus*)> request_approval;
    std::function<void(uint64_t tab, CoreBuffer session, CoreCallStatus*)> set_agent_activity;
    std::function<void(CoreBuffer id, CoreCallStatus*)> withdraw_approval;
};

struct ScriptedEvents {
    std::function<void(CoreBuffer text, CoreCallStatus*)> on_message_chunk;
    std::function<void(CoreBuffer text, CoreCallStatus*)> on_thought_chunk;
    std::function<void(CoreBuffer event, CoreCallStatus*)> on_tool_call;
    // The one event hook with a result: it writes its answer to the CoreBuffer pointer and still
    // has to release the prompt.
    std::function<void(CoreBuffer prompt, CoreBuffer*, CoreCallStatus*)> on_permission_request;
    std::function<void(CoreBuffer reason, CoreCallStatus*)> on_turn_end;
    std::function<void(CoreBuffer message, CoreCallStatus*)> on_error;
    std::function<void(CoreBuffer id, CoreBuffer png, CoreCallStatus*)> on_tool_call_image;
    std::function<void(CoreBuffer path, CoreCallStatus*)> on_output_file;
};

// What the tables saw: the handles freed, and how many entries ran.
struct TableLog {
    // Guards freed alone; calls is atomic, so entries can count without taking the lock.
    std::mutex mutex;
    std::vector<uint64_t> freed;
    std::atomic<int> calls{0};

    std::vector<uint64_t> freed_handles()
    {
        // The copy is made under the lock, so a test can inspect it while other threads go on
        // freeing handles.
        std::lock_guard lock(mutex);
        return freed;
    }
};

inline ScriptedDriver& scripted_driver()
{
    static ScriptedDriver s;
    return s;
}
inline ScriptedEvents& scripted_events()
{
    static ScriptedEvents s;
    return s;
}
inline TableLog& driver_log()
{
    static TableLog l;
    return l;
}
inline TableLog& events_log()
{
    static TableLog l;
    return l;
}

inline void reset_scripted_tables()
{
    // Assigning an empty value drops the old hooks along with whatever they captured, such as
    // references to a finished test's locals.
    scripted_driver() = {};
    scripted_events() = {};
    for (TableLog* log : {&driver_log(), &events_log()}) {
        std::lock_guard lock(log->mutex);
        log->freed.clear();
        log->calls = 0;
    }
}

// Runs the hook when set; otherwise releases the argument buffers.
template <class Hook, class... Args>
void run_hook(TableLog& log, Hook& hook, Args... args)
{
    // Counted before the hook runs, so a hook that reads calls during the first entry sees 1.
    ++log.calls;
    if (hook) {
        // The hook now owns the buffers, so the return must come before the release below, or they
        // would be released twice.
        hook(args...);
        return;
    }
    // The type test picks out buffers passed by value; pointers and integers compile to nothing.
    // For open_tab, url and options are released while out and s are left alone.
    auto release = [](auto arg) {
        if constexpr (std::is_same_v<decltype(arg), CoreBuffer>)
            ffi::release_buffer(arg);
    };
    (release(args), ...);
}

inline const FfiBrowserDriverVTable& scripted_driver_table()
{
    // Entries are matched to the table's fields by position. close_tab and focus_tab have the same
    // signature, so swapping them would still compile. The lambdas capture nothing, as function
    // pointers require, and reach their state through the accessors above.
    static const FfiBrowserDriverVTable table{
        [](uint64_t h) {
            std::lock_guard lock(driver_log().mutex);
            // Freeing a handle is logged but not added to calls; a handle freed twice appears
            // twice.
            driver_log().freed.push_back(h);
        },
        [](uint64_t h) { return h; },
        [](uint64_t, CoreBuffer* out, CoreCallStatus* s) {
            run_hook(driver_log(), scripted_driver().list_tabs, out, s);
        },
        [](uint64_t, CoreBuffer url, CoreBuffer options, uint64_t* out, CoreCallStatus* s) {
            run_hook(driver_log(), scripted_driver().open_tab, url, options, out, s);
        },
        [](uint64_t, uint64_t tab, void*, CoreCallStatus* s) {
            run_hook(driver_log(), scripted_driver().close_tab, tab, s);
        },
        [](uint64_t, uint64_t tab, void*, CoreCallStatus* s) {
            run_hook(driver_log(), scripted_driver().focus_tab, tab, s);
        },
        [](uint64_t, uint64_t tab, CoreBuffer method, CoreBuffer params, CoreBuffer* out, CoreCallStatus* s) {
            run_hook(driver_log(), scripted_driver().cdp, tab, method, params, out, s);
        },
        [](uint64_t, CoreBuffer request, int8_t* out, CoreCallStatus* s) {
            run_hook(driver_log(), scripted_driver().request_approval, request, out, s);
        },
        [](uint64_t, uint64_t tab, CoreBuffer session, void*, CoreCallStatus* s) {
            run_hook(driver_log(), scripted_driver().set_agent_activity, tab, session, s);
        },
        [](uint64_t, CoreBuffer id, void*, CoreCallStatus* s) {
            run_hook(driver_log(), scripted_driver().withdraw_approval, id, s);
        },
    };
    return table;
}

inline const FfiAgentEventsVTable& scripted_events_table()
{
    // Position matters even more here: six of the entries, from on_message_chunk to
    // on_output_file, share one signature.
    static const FfiAgentEventsVTable table{
        [](uint64_t h) {
            std::lock_guard lock(events_log().mutex);
            // Goes to the events' own log, so equal handle numbers in the two tables are not
            // confused.
            events_log().freed.push_back(h);
        },
        [](uint64_t h) { return h; },
        [](uint64_t, CoreBuffer text, void*, CoreCallStatus* s) {
            run_hook(events_log(), scripted_events().on_message_chunk, text, s);
        },
        [](uint64_t, CoreBuffer text, void*, CoreCallStatus* s) {
            run_hook(events_log(), scripted_events().on_thought_chunk, text, s);
        },
        [](uint64_t, CoreBuffer event, void*, CoreCallStatus* s) {
            run_hook(events_log(), scripted_events().on_tool_call, event, s);
        },
        [](uint64_t, CoreBuffer prompt, CoreBuffer* out, CoreCallStatus* s) {
            run_hook(events_log(), scripted_events().on_permission_request, prompt, out, s);
        },
        [](uint64_t, CoreBuffer reason, void*, CoreCallStatus* s) {
            run_hook(events_log(), scripted_events().on_turn_end, reason, s);
        },
        [](uint64_t, CoreBuffer message, void*, CoreCallStatus* s) {
            run_hook(events_log(), scripted_events().on_error, message, s);
        },
        [](uint64_t, CoreBuffer id, CoreBuffer png, void*, CoreCallStatus* s) {
            // Two buffers arrive here, and a hook has to release both.
            run_hook(events_log(), scripted_events().on_tool_call_image, id, png, s);
        },
        [](uint64_t, CoreBuffer path, void*, CoreCallStatus* s) {
            run_hook(events_log(), scripted_events().on_output_file, path, s);
        },
    };
    return table;
}

}  // namespace tavelin::test
