// The address field's classification, from the store's pure function.

#include "ffi_generated.h"

#include "core/store/suggest.h"

namespace tavelin::ffi::impl {

std::optional<ffi::FfiOmniboxInput> classify_omnibox_input(std::string input)
{
    auto classified = store::classify_input(input);
    if (!classified)
        return std::nullopt;
    if (classified->kind == store::Input::Kind::Url)
        return ffi::FfiOmniboxInput{ffi::FfiOmniboxInput::Url{std::move(classified->text)}};
    return ffi::FfiOmniboxInput{ffi::FfiOmniboxInput::Search{std::move(classified->text)}};
}

}  // namespace tavelin::ffi::impl
