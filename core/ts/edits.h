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
        text,             // replaced by its text (no line breaks in it)
    };
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    Kind kind = Kind::blank;
    // A text edit's text and marks, as ranges of the Edits' stores.
    std::uint32_t text_at = 0, text_size = 0;
    std::uint32_t marks_at = 0, marks_size = 0;
};

// (offset in an edit's text, source offset) of an identifier of the text taken from the source.
using Mark = std::pair<std::uint32_t, std::uint32_t>;

// The edits of one source, their texts and marks kept in two stores rather
// than a string and a vector each.
struct Edits {
    std::vector<Edit> list;
    std::string texts;
    std::vector<Mark> marks;

    void blank(Edit::Kind kind, std::uint32_t start, std::uint32_t end)
    {
        Edit& e = list.emplace_back();
        e.start = start;
        e.end = end;
        e.kind = kind;
    }
    // The text written to `texts` since `text_at`, with the marks added to
    // `marks` since `marks_at`, replaces [start, end).
    void text_since(std::uint32_t start, std::uint32_t end, std::size_t text_at, std::size_t marks_at)
    {
        Edit& e = list.emplace_back();
        e.start = start;
        e.end = end;
        e.kind = Edit::Kind::text;
        e.text_at = static_cast<std::uint32_t>(text_at);
        e.text_size = static_cast<std::uint32_t>(texts.size() - text_at);
        e.marks_at = static_cast<std::uint32_t>(marks_at);
        e.marks_size = static_cast<std::uint32_t>(marks.size() - marks_at);
    }
    std::string_view text(const Edit& e) const { return std::string_view(texts).substr(e.text_at, e.text_size); }
};

struct Output {
    std::string code;
    std::string mappings;  // the source map's "mappings"
};

// Applies `edits` (any order; an edit inside a blanked or replaced range is
// dropped) to `source`, with a map segment at each token start kept from the
// source and at each mark. Columns in the map are UTF-16 code units.
// `mappings_room` is a used string whose capacity the mappings may take.
Output write_output(std::string_view source, const Edits& edits, const std::vector<std::uint32_t>& token_starts,
                    std::string mappings_room = {});

// The map's JSON: version 3, one source named `file` with its text.
std::string source_map_json(std::string_view file, std::string_view source, std::string_view mappings);

// Ends `code` with its map trailer: a line break unless it ends with one, the
// sourceMappingURL comment with base64(source_map_json(file, source,
// mappings)), and a line break.
void append_map_trailer(std::string& code, std::string_view file, std::string_view source, std::string_view mappings);

}  // namespace tavelin::ts::detail
