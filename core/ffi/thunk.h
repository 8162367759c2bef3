#pragma once
// What the generated export thunks share: the guard that turns every
// exception into status 2, and the readers of their arguments, whose
// failures name the argument (never its value). Top layer only.

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/ffi/buffer.h"
#include "core/ffi/codec.h"

#define TAVELIN_FFI_EXPORT __attribute__((visibility("default")))

namespace tavelin::ffi {

// Runs one export's body; any exception becomes status 2 with its message and
// the export answers zero.
template <class R, class F>
R guard(CoreCallStatus* status, F&& body) noexcept
{
    try {
        return body();
    } catch (const std::exception& e) {
        set_failure(status, e.what());
    } catch (...) {
        set_failure(status, "the core failed with an unknown exception");
    }
    if constexpr (!std::is_void_v<R>)
        return R{};
}

// A callback object an export received: its proxy takes over the reference
// at once, and dropping the proxy frees the handle through the table.
template <class Proxy>
class CallbackArg {
public:
    explicit CallbackArg(std::uint64_t handle) : proxy_(Proxy::adopt(handle)) {}

    // Throws CallbackFailure while no table is registered (the handle cannot
    // even be freed then).
    [[nodiscard]] std::shared_ptr<Proxy> take()
    {
        if (!proxy_)
            throw CallbackFailure(std::string(Proxy::kInterface) + ": the foreign table was not set");
        return std::move(proxy_);
    }

private:
    std::shared_ptr<Proxy> proxy_;
};

[[noreturn]] void throw_unreadable(const char* name, const std::string& reason);

template <class T>
[[nodiscard]] T lift_arg(const OwnedBuffer& buffer, const char* name)
{
    if (buffer.malformed())
        throw_unreadable(name, "the buffer breaks the buffer rules");
    auto value = read_whole<T>(buffer.bytes());
    if (!value)
        throw_unreadable(name, value.error().message);
    return std::move(*value);
}

[[nodiscard]] std::string lift_text_arg(const OwnedBuffer& buffer, const char* name);
[[nodiscard]] bool lift_bool_arg(std::int8_t value, const char* name);

}  // namespace tavelin::ffi
