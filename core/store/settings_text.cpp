/*
 * Converts settings to and from text without touching the database, so the store can call it with
 * no lock held. Failures in reading a list come back as Json errors.
 */
#include "core/store/settings.h"

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/url.h"

namespace tavelin::store {

namespace settings {

std::string search_url_with(std::string_view prefix, std::string_view query)
{
    std::string out(prefix);
    out += base::form_urlencode(query);
    return out;
}

std::string write_disabled_lists(const std::vector<std::string>& names)
{
    // An empty vector becomes "[]", which reads back as an empty list.
    return base::to_json_text(nlohmann::json(names));
}

Result<std::vector<std::string>> read_disabled_lists(std::string_view text)
{
    auto parsed = base::parse_json(text);
    if (!parsed)
        return tl::unexpected(Error::json(parsed.error().message));
    if (!parsed->is_array())
        return tl::unexpected(Error::json("the disabled filter lists must be an array of strings"));
    std::vector<std::string> names;
    // One wrong element fails the whole read: ["a", 1] returns an error, not the "a" already
    // collected.
    for (const auto& name : *parsed) {
        if (!name.is_string())
            return tl::unexpected(Error::json("the disabled filter lists must be an array of strings"));
        names.push_back(name.get<std::string>());
    }
    return names;
}

}  // namespace settings

}  // namespace tavelin::store
