#pragma once
// What the passes change in the source, and the writer that applies the
// changes and maps every copied token back to its place. Internal to core/ts.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavelin::ts::detail {

struct Edit {
    enum class Kind : std::uint8_t {
        blank,            // spaces in place of every character but line breaks
        blank_statement,  // the same with a ";" first, so the lines around it never join
        text,             // replaced by `text` (no line breaks in it)
    };
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    Kind kind = Kind::blank;
    std::string text;
    // (offset in `text`, source offset) of each identifier of `text` taken from the source.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> marks;
};

struct Output {
    std::string code;
    std::string mappings;  // the source map's "mappings"
};

// Applies `edits` (any order; an edit inside a blanked or replaced range is
// dropped) to `source`, with a map segment at each token start kept from the
// source and at each mark. Columns in the map are UTF-16 code units.
Output write_output(std::string_view source, std::vector<Edit> edits, const std::vector<std::uint32_t>& token_starts);

// The map's JSON: version 3, one source named `file` with its text.
std::string source_map_json(std::string_view file, std::string_view source, std::string_view mappings);

// Ends `code` with its map trailer: a line break unless it ends with one, the
// sourceMappingURL comment with base64(source_map_json(file, source,
// mappings)), and a line break.
void append_map_trailer(std::string& code, std::string_view file, std::string_view source, std::string_view mappings);

std::string base64(std::string_view bytes);
// The same written after what `out` holds.
void append_base64(std::string& out, std::string_view bytes);

}  // namespace tavelin::ts::detail
