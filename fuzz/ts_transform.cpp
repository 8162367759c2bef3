// The TypeScript transform on any bytes (the first byte picks the kind): a
// success ends with the map trailer and maps only to places inside the
// source, a failure points inside it, the same input gives the same result,
// and the script-safe literal of the input holds no "<", ">" or "&" and reads
// back as the input.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/ts/ts.h"
#include "fuzz/check.h"

namespace {

using namespace tavelin;

// The Base64 of the map follows this text directly, up to the line feed that ends the output.
constexpr std::string_view trailer = "//# sourceMappingURL=data:application/json;charset=utf-8;base64,";

// Collects six bits a digit and emits a byte once eight are held. "TWE=" gives "Ma": T and W make
// 12 bits, of which the upper eight are "M", and the four left over join E's six to give "a". The
// last two bits are dropped.
std::string from_base64(std::string_view text)
{
    auto digit = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int d = digit(c);
        // Padding or a line feed ends the text, so the caller can pass everything after the
        // trailer.
        if (d < 0)
            break;
        bits = (bits << 6) | static_cast<std::uint32_t>(d);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// UTF-16 length of each line of the source, as the map counts columns.
std::vector<std::size_t> line_lengths(std::string_view source)
{
    // Even an empty source has one line, and a final line break opens another: "a" and a line feed
    // give the lengths 1 and 0.
    std::vector<std::size_t> lengths{0};
    for (std::size_t i = 0; i < source.size(); ++i) {
        const auto byte = static_cast<unsigned char>(source[i]);
        // In a CR LF pair the CR neither ends the line nor adds to its length; the LF then ends it
        // once.
        if (byte == '\n' || (byte == '\r' && (i + 1 >= source.size() || source[i + 1] != '\n'))) {
            // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, which JavaScript also counts as line
            // ends.
            lengths.push_back(0);
        } else if (byte == 0xE2 && i + 2 < source.size() && source[i + 1] == '\x80' &&
                   (source[i + 2] == '\xA8' || source[i + 2] == '\xA9')) {
            lengths.push_back(0);
            i += 2;
        } else if (byte != '\r' && (byte & 0xC0) != 0x80) {
            // Only the lead byte of a character counts. A four-byte character is a surrogate pair
            // in UTF-16 and counts two.
            lengths.back() += byte >= 0xF0 ? 2 : 1;
        }
    }
    return lengths;
}

// Decodes the source map's VLQ segments into running totals: output column, source, source line
// and source column, all from 0. In "AAAA;AACA" the second segment adds 1 to the source line, so
// the source needs at least two lines.
void check_mappings(std::string_view mappings, const std::vector<std::size_t>& lengths)
{
    std::int64_t fields[4] = {0, 0, 0, 0};
    int field = 0;
    std::int64_t value = 0;
    int shift = 0;
    for (char c : mappings) {
        if (c == ';' || c == ',') {
            FUZZ_CHECK(field == 0 || field == 4, "a segment has four fields");
            // Only the output column starts again on a new output line; the other totals carry on.
            if (c == ';')
                fields[0] = 0;
            field = 0;
            continue;
        }
        const std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // An unknown character gives npos, which becomes -1 here and fails the range check.
        const auto d = static_cast<std::int64_t>(digits.find(c));
        FUZZ_CHECK(d >= 0 && d < 64, "mappings are base64 digits");
        // Five bits a digit, lowest first, with 32 marking that more follow: "gB" is 0 + (1 << 5)
        // = 32, a delta of 16.
        value |= (d & 31) << shift;
        shift += 5;
        if (d & 32)
            continue;
        // The lowest bit is the sign, so "D", which is 3, means -1.
        const std::int64_t delta = value & 1 ? -(value >> 1) : value >> 1;
        value = 0;
        shift = 0;
        FUZZ_CHECK(field < 4, "a segment has four fields");
        fields[field] += delta;
        ++field;
        if (field == 4) {
            FUZZ_CHECK(fields[1] == 0, "one source");
            // The line is checked before it is used to index the lengths. A column equal to the
            // length is allowed: it is the end of the line.
            FUZZ_CHECK(fields[2] >= 0 && static_cast<std::size_t>(fields[2]) < lengths.size(),
                       "mapped line in the source");
            FUZZ_CHECK(fields[3] >= 0 &&
                           static_cast<std::size_t>(fields[3]) <= lengths[static_cast<std::size_t>(fields[2])],
                       "mapped column in the source");
        }
    }
}

void check(std::string_view source, const tl::expected<std::string, ts::TsError>& result)
{
    const auto lengths = line_lengths(source);
    if (result) {
        const std::string& out = *result;
        // The last occurrence is taken, because the source may contain the same text and carry it
        // into the output.
        const auto at = out.rfind(trailer);
        FUZZ_CHECK(at != std::string::npos && (at == 0 || out[at - 1] == '\n'), "the trailer on a line of its own");
        FUZZ_CHECK(out.back() == '\n' && out.find('\n', at) == out.size() - 1, "one line feed ends the output");
        auto map = base::parse_json(from_base64(out.substr(at + trailer.size())));
        FUZZ_CHECK(map && map->is_object(), "the map is JSON");
        FUZZ_CHECK((*map)["version"] == 3 && (*map)["sources"] == nlohmann::json::array({"f.ts"}), "a v3 map of f.ts");
        check_mappings((*map)["mappings"].get<std::string>(), lengths);
        return;
    }
    // Errors of another kind, or without a position, have nothing to check here.
    if (const auto* syntax = std::get_if<ts::Syntax>(&result.error()); syntax && syntax->position) {
        FUZZ_CHECK(syntax->position->line >= 1 && syntax->position->line <= lengths.size() + 1, "error line inside");
        FUZZ_CHECK(syntax->position->column >= 1, "error column from 1");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const auto kind = static_cast<ts::ScriptKind>(data[0] % 3);
    const std::string_view source(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto first = ts::transform(source, "f.ts", kind);
    check(source, first);
    // The comparison covers failures as well as output, so state kept from one call to the next
    // would show up.
    const auto second = ts::transform(source, "f.ts", kind);
    FUZZ_CHECK(first == second, "the same input gives the same result");

    FUZZ_CHECK(ts::js_string(source) == base::to_json_text(nlohmann::json(std::string(source))),
               "js_string writes what the JSON writer writes");
    // Reading back is asked only of valid UTF-8, since a JSON string cannot carry other bytes
    // unchanged.
    if (base::is_valid_utf8(source)) {
        const std::string literal = ts::script_safe_js_string(source);
        FUZZ_CHECK(literal.find_first_of("<>&") == std::string::npos, "no markup characters in the literal");
        auto back = base::parse_json(literal);
        FUZZ_CHECK(back && back->is_string() && back->get<std::string>() == source, "the literal reads back");
    }
    return 0;
}
