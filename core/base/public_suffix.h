#pragma once
// The Public Suffix List through libpsl: the newest of the list compiled into
// libpsl and the system's copy, loaded once and never changed, so lookups from
// any thread need no lock.

#include <optional>
#include <string>
#include <string_view>

namespace tavelin::base {

// Returns true when a rule of the list makes `name` (lower-case ASCII) a
// public suffix; the default "*" rule, which makes every unknown top-level
// domain public, does not count.
bool is_listed_public_suffix(const std::string& name);

// Returns the registrable domain of `host` (lower-case ASCII, NUL-terminated
// as std::string is) as a view into it, with the default "*" rule applied, so
// "a.b.example" gives "b.example"; none when `host` is itself a public suffix.
std::optional<std::string_view> registrable_domain(const std::string& host);

}  // namespace tavelin::base
