#pragma once
// A conservative check of hiding selectors against what the page engine
// (Qt WebEngine 6.4, Chromium 102) parses. Every selector of a page's rules
// goes into one style rule, so a single selector the engine refuses would void
// them all: only what is known to parse passes. Internal to core/adblock.

#include <string_view>

namespace tavelin::adblock::detail {

// True for a selector list built from type, universal, id, class and
// attribute selectors (every operator, the "i" flag), the four combinators and
// the pseudo-classes Chromium 102 parses; ":has()", pseudo-elements,
// namespaces and every extended (procedural) pseudo-class fail.
[[nodiscard]] bool is_supported_selector(std::string_view selector);

// True for a selector that is exactly one class (".ad") or one id ("#ad").
[[nodiscard]] bool is_plain_class_or_id(std::string_view selector);

}  // namespace tavelin::adblock::detail
