/*
 * Reports unreadable arguments as std::invalid_argument, prefixed with the argument's name, which
 * guard turns into status 2.
 */
#include "core/ffi/thunk.h"

namespace tavelin::ffi {

void throw_unreadable(const char* name, const std::string& reason)
{
    throw std::invalid_argument(std::string(name) + ": " + reason);
}

std::string lift_text_arg(const OwnedBuffer& buffer, const char* name)
{
    if (buffer.malformed())
        throw_unreadable(name, "the buffer breaks the buffer rules");
    return read_text(buffer.bytes());
}

bool lift_bool_arg(std::int8_t value, const char* name)
{
    // Checked first, since the comparison below would read 2 or -1 as false.
    if (value != 0 && value != 1)
        throw_unreadable(name, "Invalid bool value: " + std::to_string(value));
    return value == 1;
}

}  // namespace tavelin::ffi
