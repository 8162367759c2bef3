#pragma once
// The raw text of each member of one JSON object, found without decoding
// anything, for messages passed on exactly as their peer wrote them (a
// screenshot's megabytes are never parsed, and text a strict parser would
// refuse, such as an escaped lone surrogate from a page, still gets through).
// Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavelin::base {

class RawJsonObject {
public:
    // False when `text` is not one well-nested object. The members point into
    // `text`, which must outlive this object.
    [[nodiscard]] bool parse(std::string_view text);

    // The raw value of `key` (the last one when it repeats), or empty.
    [[nodiscard]] std::string_view get(std::string_view key) const;

private:
    std::size_t skip_space(std::size_t at) const;
    std::size_t skip_string(std::size_t at) const;
    std::size_t skip_value(std::size_t at) const;

    std::string_view text_;
    std::vector<std::pair<std::string_view, std::string_view>> members_;
};

// The text of a raw JSON string; a string that will not decode is given with
// its quotes stripped rather than lost. Empty for anything but a string.
std::string decode_raw_json_string(std::string_view raw);

}  // namespace tavelin::base
