// The address field's classification, from the store's pure function.

#include "ffi_generated.h"

#include "core/store/suggest.h"

namespace tavelin::ffi::impl {

std::optional<FfiOmniboxInput> classify_omnibox_input(std::string input)
{
    auto classified = store::classify_input(input);
    if (!classified)
        return std::nullopt;
    if (classified->kind == store::Input::Kind::Url)
        return FfiOmniboxInput{FfiOmniboxInput::Url{std::move(classified->text)}};
    return FfiOmniboxInput{FfiOmniboxInput::Search{std::move(classified->text)}};
}

}  // namespace tavelin::ffi::impl
