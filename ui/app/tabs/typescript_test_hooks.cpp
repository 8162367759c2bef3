/*
 * Wraps three TypeScript exports of the core so a test can make them fail or block. The installer
 * copies the real export table, swaps in the wrappers and registers the result. Each wrapper reads
 * its switches from one mutex-guarded state, then forwards to the real export or reports an error
 * through the call status. Tests flip those switches through the TypeScriptHooks handle while
 * other threads may be blocked inside a binding call.
 */
#include "ui/app/tabs/typescript_test_hooks.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

#include "ui/bindings/bindings.h"

namespace tavelin::tabs::test {

namespace {

using bindings::FfiTsError;

struct Hooks {
    std::mutex mutex;
    std::condition_variable released;
    std::optional<std::string> setupFailure;  // all guarded by mutex
    bool bindingsFail = false;
    bool loadsFail = false;
    bool bindingsHeld = false;
    std::optional<std::string> heldMarker;
    // Each binding call raises this before its wait, but one that need not block lowers it under
    // the same lock, so heldBindings never counts it.
    int held = 0;
};

Hooks& hooks()
{
    static Hooks state;
    return state;
}

// Frees an argument the real export would have taken over.
void drop(CoreBuffer buffer)
{
    // The free call gets its own status, so it cannot touch the one the caller will read.
    CoreCallStatus ignored{0, {0, 0, nullptr}};
    bindings::realCoreExports().ffi_tavelin_ffi_corebuffer_free(buffer, &ignored);
}

CoreBuffer fail(CoreCallStatus* status, FfiTsError::Value error)
{
    status->code = 1;
    status->errorBuf = bindings::lowerValue(FfiTsError(std::move(error)));
    return CoreBuffer{0, 0, nullptr};
}

CoreBuffer setupCommands(CoreCallStatus* status)
{
    // Copied out so the lock is not held while the error is built or the real export runs.
    std::optional<std::string> failure;
    {
        std::lock_guard lock(hooks().mutex);
        failure = hooks().setupFailure;
    }
    if (failure)
        return fail(status, FfiTsError::Internal{*failure});
    return bindings::realCoreExports().tavelin_ffi_fn_func_ts_setup_commands(status);
}

CoreBuffer bindingCalled(CoreBuffer params, CoreCallStatus* status)
{
    bool failing = false;
    {
        const auto bytes = bindings::bytesOf(params);
        const std::string_view event(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        std::unique_lock lock(hooks().mutex);
        ++hooks().held;
        // Decided once, on entry. A call held by marker "a" stays held if the marker becomes "b",
        // since the wait only asks whether a marker is still set.
        const bool marked = hooks().heldMarker && event.find(*hooks().heldMarker) != std::string_view::npos;
        hooks().released.wait(lock, [marked] { return !hooks().bindingsHeld && !(marked && hooks().heldMarker); });
        --hooks().held;
        // Read after the wait, so failBindings also affects calls already being held.
        failing = hooks().bindingsFail;
    }
    if (failing) {
        drop(params);
        return fail(status, FfiTsError::Internal{"the TypeScript transform failed"});
    }
    return bindings::realCoreExports().tavelin_ffi_fn_func_ts_binding_called(params, status);
}

CoreBuffer loaded(CoreBuffer params, CoreBuffer context, CoreBuffer response, CoreCallStatus* status)
{
    bool failing = false;
    {
        std::lock_guard lock(hooks().mutex);
        failing = hooks().loadsFail;
    }
    if (failing) {
        drop(params);
        drop(context);
        drop(response);
        return fail(status, FfiTsError::Invalid{"the load could not be finished"});
    }
    return bindings::realCoreExports().tavelin_ffi_fn_func_ts_loaded(params, context, response, status);
}

}  // namespace

void TypeScriptHooks::failSetup(const std::string& message)
{
    std::lock_guard lock(hooks().mutex);
    hooks().setupFailure = message;
}

void TypeScriptHooks::failBindings(bool failing)
{
    std::lock_guard lock(hooks().mutex);
    hooks().bindingsFail = failing;
}

void TypeScriptHooks::failLoads(bool failing)
{
    std::lock_guard lock(hooks().mutex);
    hooks().loadsFail = failing;
}

void TypeScriptHooks::holdBindings(bool hold)
{
    {
        std::lock_guard lock(hooks().mutex);
        hooks().bindingsHeld = hold;
        if (!hold)
            hooks().heldMarker.reset();
    }
    // Wakes all waiters, as several calls may be held at once; each rechecks its own condition.
    hooks().released.notify_all();
}

// Needs no notify: setting a marker can only add a reason to wait. Calls already waiting are not
// matched against it.
void TypeScriptHooks::holdBindingsContaining(const std::string& marker)
{
    std::lock_guard lock(hooks().mutex);
    hooks().heldMarker = marker;
}

int TypeScriptHooks::heldBindings()
{
    std::lock_guard lock(hooks().mutex);
    return hooks().held;
}

void TypeScriptHooks::reset()
{
    {
        std::lock_guard lock(hooks().mutex);
        hooks().setupFailure.reset();
        hooks().bindingsFail = false;
        hooks().loadsFail = false;
        hooks().bindingsHeld = false;
        hooks().heldMarker.reset();
    }
    hooks().released.notify_all();
}

TypeScriptHooks& typeScriptHooks()
{
    static TypeScriptHooks handle;
    return handle;
}

void installTypeScriptHooks()
{
    // Starting from a full copy keeps the exports not replaced below working as before.
    bindings::CoreExports exports = bindings::realCoreExports();
    exports.tavelin_ffi_fn_func_ts_setup_commands = setupCommands;
    exports.tavelin_ffi_fn_func_ts_binding_called = bindingCalled;
    exports.tavelin_ffi_fn_func_ts_loaded = loaded;
    bindings::replaceCoreExportsForTesting(exports);
}

}  // namespace tavelin::tabs::test
