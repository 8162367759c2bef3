#pragma once
// What the user typed into the address field: an address to open or words to
// search for.
//
// Threads: pure functions, callable from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace tavelin::store {

// The classification of typed text.
struct Input {
    enum class Kind { Url, Search };

    Kind kind = Kind::Search;
    // For Url the address in the form to load; for Search the query.
    std::string text;

    friend bool operator==(const Input&, const Input&) = default;
};

// Returns nothing for blank text (after trimming Unicode white space), Url
// with the address to load (a scheme added when the text names none) when
// the text reads as an address, and Search otherwise. Text starting with "?"
// is always a search for the rest. Invalid UTF-8 is read as U+FFFD. Never
// fails.
[[nodiscard]] std::optional<Input> classify_input(std::string_view typed);

}  // namespace tavelin::store
