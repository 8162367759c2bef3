// The suggestion service's reply on any bytes: the reader accepts exactly
// what an independent reading (the JSON reader and a shape check of its own)
// finds to be two elements, a string and an array of strings, and then gives
// the same phrases in order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/store/remote_suggestions.h"
#include "fuzz/check.h"

namespace {

using namespace tavelin;

std::optional<std::vector<std::string>> expected_phrases(std::string_view input)
{
    auto value = base::parse_json(input);
    if (!value || value->type() != nlohmann::json::value_t::array)
        return std::nullopt;
    const auto& items = value->get_ref<const nlohmann::json::array_t&>();
    if (items.size() != 2 || items.front().type() != nlohmann::json::value_t::string ||
        items.back().type() != nlohmann::json::value_t::array)
        return std::nullopt;
    std::vector<std::string> phrases;
    for (const auto& phrase : items.back().get_ref<const nlohmann::json::array_t&>()) {
        if (phrase.type() != nlohmann::json::value_t::string)
            return std::nullopt;
        phrases.push_back(phrase.get_ref<const std::string&>());
    }
    return phrases;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto got = store::read_suggestion_reply(input);
    const auto expected = expected_phrases(input);
    FUZZ_CHECK(got.has_value() == expected.has_value(), "accepted exactly the two-element shape");
    if (got)
        FUZZ_CHECK(*got == *expected, "the same phrases in order");
    else
        FUZZ_CHECK(!got.error().message.empty(), "a refusal says why");
    return 0;
}
