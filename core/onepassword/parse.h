#pragma once
// Internal: what is read from `op`'s output, and how a failed run's standard
// error is classified. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/secret.h"
#include "core/onepassword/onepassword.h"

namespace tavelin::onepassword::detail {

// One element of the listing's array.
struct ListedItem {
    std::string id;
    std::string title;               // empty when absent
    std::vector<std::string> hrefs;  // the saved URLs as entered, in order

    friend bool operator==(const ListedItem&, const ListedItem&) = default;
};

// One field of a read login; absent and null keys are both nullopt.
struct ItemField {
    std::optional<std::string> purpose;
    std::optional<std::string> type;
    std::optional<base::Secret> value;
    std::optional<base::Secret> totp;
};

// Returns the listing's items, or nothing when `output` is not one JSON array
// of objects with a string "id", an optional string "title" and an optional
// array "urls" of objects with an optional string "href".
[[nodiscard]] std::optional<std::vector<ListedItem>> read_listing(std::string_view output);

// Returns the "fields" of one read login (none when absent), or nothing when
// `output` is not one JSON object whose "fields" is an array of objects whose
// "purpose", "type", "value" and "totp" are strings or null. The values go
// straight into wiping buffers; every other string read is wiped too.
[[nodiscard]] std::optional<std::vector<ItemField>> read_item_fields(std::string_view output);

// Returns the error for a run of `op` that did not succeed, by the words of
// its standard error (any bytes; compared without regard to ASCII case):
// Declined, Locked, or Failed("op exited with an error").
[[nodiscard]] OpError classify_failure(std::string_view standard_error);

}  // namespace tavelin::onepassword::detail
