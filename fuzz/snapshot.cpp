// The snapshot renderer on any DevTools answer. The first byte picks the size
// limit (small ones, so that cutting is common), the second which backend ids
// 1 to 8 count as filled fields; the rest is the answer's text. Both readings
// (text and parsed document) agree, no line starts past the limit, the marker
// ends a cut outline only, and every reference is shown in the text.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/mcp/snapshot.h"
#include "fuzz/check.h"

namespace {

using namespace tavelin::mcp;

// Outside the quoted names and values, a line holds at most one reference, at
// its end, and it is one the outline hands out: page text cannot make up one.
void check_unquoted_refs(std::string_view line, const ElementRefs& refs)
{
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (quoted && line[i] == '\\') {
            ++i;
        } else if (line[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && line.substr(i).starts_with(" [ref=")) {
            const std::string_view ref = line.substr(i + 6);
            FUZZ_CHECK(ref.ends_with(']') && refs.contains(std::string(ref.substr(0, ref.size() - 1))),
                       "a line's only reference ends it and is in the map");
            return;
        }
    }
}

void check_outline(const AxOutline& outline, std::size_t limit, std::span<const std::int64_t> filled)
{
    FUZZ_CHECK(tavelin::base::is_valid_utf8(outline.text), "the outline is valid UTF-8");
    std::string_view body = outline.text;
    if (body.ends_with(snapshot_truncated_marker))
        body.remove_suffix(snapshot_truncated_marker.size());
    FUZZ_CHECK(body.empty() || body.ends_with('\n'), "the outline is whole lines");

    std::size_t start = 0;
    while (start < body.size()) {
        FUZZ_CHECK(start < limit, "no line starts at or past the limit");
        const std::size_t end = body.find('\n', start);
        const std::string_view line = body.substr(start, end - start);
        FUZZ_CHECK(line.substr(line.find_first_not_of(' ')).starts_with("- "), "every line is a node");
        check_unquoted_refs(line, outline.refs);
        start = end + 1;
    }

    for (const auto& [ref, element] : outline.refs) {
        FUZZ_CHECK(ref == "e" + std::to_string(element.backend_node_id), "a reference names its node");
        const std::size_t shown = body.find("[ref=" + ref + "]\n");
        FUZZ_CHECK(shown != std::string_view::npos, "every reference appears in the text");
        const std::size_t line_start = body.rfind('\n', shown) + 1;  // npos + 1 is 0
        const std::string_view line = body.substr(line_start, shown - line_start);
        const bool is_filled = std::find(filled.begin(), filled.end(), element.backend_node_id) != filled.end();
        if (is_filled)
            FUZZ_CHECK(line.ends_with(std::string(redacted_value) + " "), "a filled field's value is redacted");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t limit = data[0] & 0x80 ? snapshot_limit : std::size_t{data[0]} * 8;
    std::vector<std::int64_t> filled;
    for (int bit = 0; bit < 8; ++bit)
        if (data[1] & (1 << bit))
            filled.push_back(bit + 1);
    const std::string_view answer(reinterpret_cast<const char*>(data + 2), size - 2);

    auto from_text = render_ax_tree_text(answer, limit, filled);
    auto parsed = tavelin::base::parse_json(answer, tavelin::base::DuplicateKeys::keep_last);
    FUZZ_CHECK(from_text.has_value() == parsed.has_value(), "the text reading accepts what the JSON reader does");
    if (!parsed)
        return 0;
    const AxOutline from_json = render_ax_tree(*parsed, limit, filled);
    FUZZ_CHECK(from_text->text == from_json.text, "both readings give the same outline");
    FUZZ_CHECK(from_text->refs == from_json.refs, "both readings give the same references");
    check_outline(from_json, limit, filled);
    return 0;
}
