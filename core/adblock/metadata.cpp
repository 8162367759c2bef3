/*
 * Turns the records kept beside cached lists and engine.bin into compact JSON and back. The
 * writers fill an ordered object, so keys come out in the order they are assigned, and format
 * times with metadata_time. The readers go through parse_object and give nullopt for the whole
 * record when a required field is missing or a field has the wrong type, so a caller does not get
 * a half-filled one. For the engine record, ListCache takes nullopt to mean that the engine must
 * be built again.
 */
#include "core/adblock/metadata.h"

#include <nlohmann/json.hpp>

namespace tavelin::adblock {

namespace {

std::optional<nlohmann::json> parse_object(std::string_view text)
{
    // The last argument turns exceptions off: broken JSON gives a discarded value, which the next
    // line tests.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

std::optional<base::SystemTime> time_at(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    auto parsed = base::parse_rfc3339(it->get<std::string>());
    if (!parsed)
        return std::nullopt;
    return *parsed;
}

// A validator read back: a string, or null or missing for none; any other type
// makes the file unreadable.
bool optional_text(const nlohmann::json& object, const char* key, std::optional<std::string>& out)
{
    // On a missing or null key, out is left untouched, so it must come in empty to mean "no
    // validator".
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    if (!it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string metadata_time(base::SystemTime t)
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    long long fraction = ns % 1'000'000'000;
    // The remainder takes the sign of the dividend. Half a second before 1970 gives -500000000,
    // which becomes 500000000 here.
    if (fraction < 0)
        fraction += 1'000'000'000;
    std::string text = base::rfc3339_utc_seconds(t);
    if (fraction == 0)
        return text;
    std::string digits = std::to_string(fraction);
    // Leading zeros matter in a fraction: 50000000 ns has 8 digits and becomes "050000000".
    digits.insert(0, 9 - digits.size(), '0');
    // Keeps the shortest of 3, 6 or 9 digits that loses nothing. "050000000" is written as .050,
    // while "000001500" needs all nine.
    std::size_t keep = digits.substr(6) != "000" ? 9 : digits.substr(3) != "000000" ? 6 : 3;
    text.pop_back();  // 'Z'
    text += '.';
    text += digits.substr(0, keep);
    text += 'Z';
    return text;
}

std::string write_list_metadata(const ListMetadata& meta)
{
    nlohmann::ordered_json json;
    json["etag"] = text_or_null(meta.validators.etag);
    json["last_modified"] = text_or_null(meta.validators.last_modified);
    json["fetched_at"] = metadata_time(meta.fetched_at);
    json["rules"] = meta.rules;
    return json.dump();
}

std::optional<ListMetadata> read_list_metadata(std::string_view text)
{
    auto json = parse_object(text);
    if (!json)
        return std::nullopt;
    ListMetadata meta;
    auto fetched = time_at(*json, "fetched_at");
    auto rules = json->find("rules");
    // A negative or fractional rule count fails is_number_unsigned and rejects the record.
    if (!fetched || rules == json->end() || !rules->is_number_unsigned() ||
        !optional_text(*json, "etag", meta.validators.etag) ||
        !optional_text(*json, "last_modified", meta.validators.last_modified))
        return std::nullopt;
    meta.fetched_at = *fetched;
    meta.rules = rules->get<std::size_t>();
    return meta;
}

std::string write_engine_metadata(const EngineMetadata& meta)
{
    nlohmann::ordered_json json;
    json["built_at"] = metadata_time(meta.built_at);
    json["list_names"] = meta.list_names;
    if (!meta.skipped_names.empty())
        json["skipped_names"] = meta.skipped_names;
    json["format_version"] = 1;
    // dump() throws on text that is not UTF-8, so names must be checked before they get here, as
    // list_stem does.
    return json.dump();
}

std::optional<EngineMetadata> read_engine_metadata(std::string_view text)
{
    auto json = parse_object(text);
    if (!json)
        return std::nullopt;
    auto built = time_at(*json, "built_at");
    auto names = json->find("list_names");
    auto version = json->find("format_version");
    if (!built || names == json->end() || !names->is_array() || version == json->end() ||
        !version->is_number_integer() || *version != 1)
        return std::nullopt;
    // May leave out partly filled when it meets a value that is not a string; both callers then
    // drop the whole record.
    auto strings = [](const auto& array, std::vector<std::string>& out) {
        for (const auto& name : array) {
            if (!name.is_string())
                return false;
            out.push_back(name.template get<std::string>());
        }
        return true;
    };
    EngineMetadata meta;
    meta.built_at = *built;
    if (!strings(*names, meta.list_names))
        return std::nullopt;
    if (auto skipped = json->find("skipped_names"); skipped != json->end())
        if (!skipped->is_array() || !strings(*skipped, meta.skipped_names))
            return std::nullopt;
    return meta;
}

}  // namespace tavelin::adblock
