/*
 * Supplies the browsers' display names and decides by prefix which urls an import takes.
 */
#include "core/store/import/types.h"

#include <array>

#include "core/base/text.h"

namespace tavelin::store::import {

std::string_view display_name(Browser browser)
{
    switch (browser) {
    case Browser::Chrome:
        return "Chrome";
    case Browser::Arc:
        return "Arc";
    case Browser::Helium:
        return "Helium";
    case Browser::Safari:
        return "Safari";
    case Browser::Chromium:
        return "Chromium";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers can
    // warn when a new browser lacks a case.
    return "Chrome";
}

bool importable(std::string_view url)
{
    constexpr std::array<std::string_view, 3> schemes{"http://", "https://", "file://"};
    for (std::string_view scheme : schemes) {
        if (url.size() >= scheme.size() && base::ascii_lowercase(url.substr(0, scheme.size())) == scheme)
            return true;
    }
    return false;
}

}  // namespace tavelin::store::import
