// Every tool's argument reader on any JSON. A reader accepts exactly what its
// published input schema allows (its integers read as JSON integers, as the
// reader wants them), refuses with the documented message, and a record it
// reads is written back as arguments that read as the same record.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/mcp/args.h"
#include "fuzz/check.h"

namespace {

using namespace tavelin::mcp;
using nlohmann::json;
using nlohmann::ordered_json;

// Tells whether `value` fits one type name of the schema. `property` supplies the details the name
// leaves out: the element type of an array, and the format and minimum of an integer.
bool has_type(const json& value, std::string_view type, const ordered_json& property)
{
    if (type == "null")
        return value.is_null();
    if (type == "boolean")
        return value.is_boolean();
    if (type == "string")
        return value.is_string();
    if (type == "array") {
        if (!value.is_array())
            return false;
        // Each element is held to the schema under "items", so one misfit refuses the whole array,
        // while an empty array passes.
        for (const json& item : value)
            if (!has_type(item, property["items"]["type"].get<std::string>(), property["items"]))
                return false;
        return true;
    }
    FUZZ_CHECK(type == "integer", "the schema uses only the types read here");
    // A number written as 1.0 is stored as floating point and refused here, although its value is
    // whole.
    if (!value.is_number_integer())
        return false;
    const std::string format = property.value("format", "");
    // The parser stores non-negative integers as unsigned, so only those can exceed the signed
    // range: 9223372036854775807 passes and 9223372036854775808 does not.
    if (format == "int64")
        return !value.is_number_unsigned() ||
               value.get<std::uint64_t>() <= std::uint64_t{std::numeric_limits<std::int64_t>::max()};
    // The unsigned test comes before the signed read, because a large value such as
    // 18446744073709551615 would convert to -1 and count as negative.
    const bool negative = value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
    // Only the presence of "minimum" counts, and it is taken as a bound of zero.
    return !(property.contains("minimum") && negative);
}

// What the schema says of `arguments`, read as an agent's client would.
bool schema_allows(const ordered_json& schema, const json& arguments)
{
    if (!arguments.is_object())
        return false;
    // This asks only that the key is present; a null under it is judged by the type check below.
    for (const auto& key : schema["required"])
        if (!arguments.contains(key.get<std::string>()))
            return false;
    for (const auto& [key, value] : arguments.items()) {
        const auto property = schema["properties"].find(key);
        // Members the schema doesn't name are ignored, so the reader must accept them too.
        if (property == schema["properties"].end())
            continue;
        const ordered_json& types = (*property)["type"];
        bool allowed = false;
        // A list of types, such as ["integer", "null"], needs just one match.
        if (types.is_array()) {
            for (const auto& type : types)
                allowed = allowed || has_type(value, type.get<std::string>(), *property);
        } else {
            allowed = has_type(value, types.get<std::string>(), *property);
        }
        if (!allowed)
            return false;
    }
    return true;
}

template <ArgumentRecord R>
void check_reader(const json& arguments)
{
    const ordered_json schema = input_schema<R>();
    auto record = read_args<R>(&arguments);
    // A null "arguments" reads as an empty object.
    const json& shown = arguments.is_null() ? json::object() : arguments;
    // Equality tests both directions: accepting too much fails as surely as refusing too much.
    FUZZ_CHECK(record.has_value() == schema_allows(schema, shown), "the reader accepts what the schema allows");
    if (!record) {
        FUZZ_CHECK(record.error().message.starts_with("failed to deserialize parameters: "),
                   "a refusal is the documented message");
        FUZZ_CHECK(record.error().message.size() < 400, "a refusal quotes only a short prefix");
        return;
    }
    // Going through text gives the numbers the storage the parser would choose, as in real input.
    const json written = json::parse(to_json(*record).dump());
    auto again = read_args<R>(&written);
    FUZZ_CHECK(again.has_value() && *again == *record, "a written record reads as the same record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto arguments = tavelin::base::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!arguments)
        return 0;
    // Every record type reads the same value, so a new one is covered only once it has its own
    // call here.
    check_reader<TabArgs>(*arguments);
    check_reader<TabOpenArgs>(*arguments);
    check_reader<NavigateArgs>(*arguments);
    check_reader<ReadPageArgs>(*arguments);
    check_reader<ClickArgs>(*arguments);
    check_reader<TypeTextArgs>(*arguments);
    check_reader<ScrollArgs>(*arguments);
    check_reader<WaitForArgs>(*arguments);
    check_reader<PressKeyArgs>(*arguments);
    check_reader<SelectOptionArgs>(*arguments);
    check_reader<LoginArgs>(*arguments);
    return 0;
}
