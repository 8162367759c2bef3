// The strict JSON reader on any bytes: duplicate keys are refused exactly
// where keeping the last value would accept, and what is written back (with
// invalid UTF-8 repaired) is valid UTF-8 that reads as the same value again.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/text.h"
#include "fuzz/check.h"

namespace {

using namespace tavelin::base;

template <class Json>
void check_written(const Json& value)
{
    const std::string text = to_json_text(value);
    FUZZ_CHECK(is_valid_utf8(text), "written JSON is valid UTF-8");
    auto again = [&] {
        if constexpr (std::is_same_v<Json, nlohmann::ordered_json>)
            return parse_ordered_json(text);
        else
            return parse_json(text);
    }();
    FUZZ_CHECK(again.has_value(), "written JSON reads strictly, with no duplicate key");
    FUZZ_CHECK(to_json_text(*again) == text, "written JSON reads as the same value");
}

void check_reading(std::string_view input)
{
    auto strict = parse_json(input);
    auto last = parse_json(input, DuplicateKeys::keep_last);
    if (strict) {
        // A raw NUL byte is valid nowhere in JSON text.
        FUZZ_CHECK(input.find('\0') == std::string_view::npos, "JSON text with a NUL byte is refused");
        FUZZ_CHECK(last.has_value() && *last == *strict, "without duplicates, keeping the last value changes nothing");
        FUZZ_CHECK(to_json_text(*strict) == to_json_text(*last), "both readings write the same text");
    } else {
        FUZZ_CHECK(is_valid_utf8(strict.error().message), "an error message is valid UTF-8");
        const bool duplicate = strict.error().message.starts_with("duplicate key ");
        if (last)
            FUZZ_CHECK(duplicate, "only a duplicate key fails the strict reading alone");
        else if (!duplicate)
            FUZZ_CHECK(strict.error().message == last.error().message, "both readings fail alike");
    }
    if (last)
        check_written(*last);
    if (auto ordered = parse_ordered_json(input, DuplicateKeys::keep_last)) {
        FUZZ_CHECK(last.has_value(), "the ordered reading accepts what the plain one does");
        check_written(*ordered);
    } else {
        FUZZ_CHECK(!last.has_value(), "the plain reading accepts what the ordered one does");
    }
    // Marking repeats accepts what keeping the last value does, and without
    // repeats reads as the strict reading.
    const auto marked = parse_json(input, DuplicateKeys::mark);
    FUZZ_CHECK(marked.has_value() == last.has_value(), "marking repeats accepts what keeping the last does");
    if (strict)
        FUZZ_CHECK(*marked == *strict, "without repeats, marking changes nothing");
}

// Raw bytes as a string and as keys: writing repairs them, and the repaired
// text reads back as the repaired bytes.
void check_repair(std::string_view input)
{
    const std::string repaired = repair_utf8(input);
    FUZZ_CHECK(is_valid_utf8(repaired), "repaired text is valid UTF-8");
    FUZZ_CHECK(repair_utf8(repaired) == repaired, "repairing twice changes nothing");

    const nlohmann::json text = std::string(input);
    auto read = parse_json(to_json_text(text));
    FUZZ_CHECK(read.has_value() && read->is_string() && read->get_ref<const std::string&>() == repaired,
               "a written string reads as its repaired bytes");
    check_written(text);

    // Two keys that differ only in invalid bytes become one key when repaired.
    const std::size_t split = input.find('\0');
    const std::string first(input.substr(0, split));
    const std::string second(split == std::string_view::npos ? "" : input.substr(split + 1));
    check_written(nlohmann::json{{first, 1}, {second, {{first, second}}}});
    check_written(nlohmann::ordered_json{{first, 1}, {second, 2}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_reading(input);
    check_repair(input);
    return 0;
}
