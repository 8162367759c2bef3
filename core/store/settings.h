#pragma once
// Settings: a key and text value per preference, with typed accessors in
// store.h. These are the pure pieces: the search URL and the disabled filter
// lists' stored form.
//
// Threads: pure functions, any thread.

#include <string>
#include <string_view>
#include <vector>

#include "core/store/error.h"

namespace tavelin::store::settings {

// The search URL prefix used while none is set: a results page taking the
// query in "q".
inline constexpr std::string_view builtin_search_engine = "https://duckduckgo.com/?q=";

// `prefix` followed by `query` form-urlencoded ("a b&ü" gives "a+b%26%C3%BC").
std::string search_url_with(std::string_view prefix, std::string_view query);

// The names as a compact JSON array of strings, in order, duplicates kept.
std::string write_disabled_lists(const std::vector<std::string>& names);
// Reads a JSON array of strings; anything else fails with Json.
[[nodiscard]] Result<std::vector<std::string>> read_disabled_lists(std::string_view text);

}  // namespace tavelin::store::settings
