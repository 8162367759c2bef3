/*
 * Turns a session into JSON text and back. The writer builds the tree from the inside out, tabs
 * into windows into the root. The reader goes the other way: it parses the whole text, then checks
 * each level's shape before going down to the next. The first thing wrong ends the read, and TRY
 * hands its error up unchanged, so no partly read session is returned. Places are passed down as
 * text so that an error can name the window and tab.
 */
#include "core/store/sessions.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/base/json.h"

namespace tavelin::store {

namespace {

using Json = nlohmann::json;

// Where in the session a value sits, for the error text.
std::string tab_place(std::size_t window, std::size_t tab)
{
    // Both numbers count from 0: tab_place(1, 0) gives "tab 0 of window 1".
    return "tab " + std::to_string(tab) + " of window " + std::to_string(window);
}

Error wrong(const std::string& key, const std::string& place, const char* expected)
{
    return Error::json("\"" + key + "\" of " + place + " must be " + expected);
}

Error missing(const std::string& key, const std::string& place)
{
    return Error::json("\"" + key + "\" is missing in " + place);
}

// The member `key` of `object`, or nullptr when it is not there.
const Json* member(const Json& object, const char* key)
{
    auto it = object.find(key);
    // The pointer leads into the parsed document and is good only while that lives. A member whose
    // value is null still gives a pointer, so callers can tell null from absent.
    return it == object.end() ? nullptr : &*it;
}

// Absent and mistyped give different errors, and null counts as mistyped: "url":null must be "a
// string", it is not "missing".
Result<std::string> required_string(const Json& object, const char* key, const std::string& place)
{
    const Json* value = member(object, key);
    if (value == nullptr)
        return tl::unexpected(missing(key, place));
    if (!value->is_string())
        return tl::unexpected(wrong(key, place, "a string"));
    return value->get<std::string>();
}

Result<SessionTab> read_tab(const Json& value, const std::string& place)
{
    // Checked first because find on a JSON value that is no object finds nothing, and the error
    // would then blame a missing "url".
    if (!value.is_object())
        return tl::unexpected(Error::json(place + " must be an object"));
    SessionTab tab;
    tab.url = TRY(required_string(value, "url", place));
    tab.title = TRY(required_string(value, "title", place));
    const Json* pinned = member(value, "pinned");
    if (pinned == nullptr)
        return tl::unexpected(missing("pinned", place));
    if (!pinned->is_boolean())
        return tl::unexpected(wrong("pinned", place, "a boolean"));
    tab.pinned = pinned->get<bool>();
    // Absent and null both leave the agent empty. A string is taken as it is; JSON inside it is
    // not parsed here, but a bare object is refused.
    if (const Json* agent = member(value, "agent"); agent != nullptr && !agent->is_null()) {
        if (!agent->is_string())
            return tl::unexpected(wrong("agent", place, "a string or null"));
        tab.agent = agent->get<std::string>();
    }
    return tab;
}

// Absent and null both mean that no tab is selected. Only the number's own range is checked, not
// the tab count: an empty window with "selected":4294967295 reads. The comparison with the tabs is
// made in Store::save_session.
Result<std::optional<std::uint32_t>> read_selected(const Json* value, const std::string& place)
{
    if (value == nullptr || value->is_null())
        return std::nullopt;
    constexpr std::uint64_t largest = std::numeric_limits<std::uint32_t>::max();
    // Compared at 64 bits before the cast, since 4294967296 cast first would become 0. The parser
    // keeps 1.0 as a floating-point number, so it fails both tests and is refused.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() <= largest)
        return static_cast<std::uint32_t>(value->get<std::uint64_t>());
    // The parser stores a number with a minus sign as signed, so "-0" misses the branch above; -1
    // gets here too, but is not 0.
    if (value->is_number_integer() && value->get<std::int64_t>() == 0)
        return std::uint32_t{0};  // "-0"
    return tl::unexpected(wrong("selected", place, "an integer from 0 to 4294967295 or null"));
}

Result<SessionWindow> read_window(const Json& value, std::size_t index)
{
    const std::string place = "window " + std::to_string(index);
    if (!value.is_object())
        return tl::unexpected(Error::json(place + " must be an object"));
    const Json* tabs = member(value, "tabs");
    if (tabs == nullptr)
        return tl::unexpected(missing("tabs", place));
    if (!tabs->is_array())
        return tl::unexpected(wrong("tabs", place, "an array"));
    SessionWindow window;
    // Tabs keep their order, which `selected` depends on as an index.
    for (std::size_t i = 0; i < tabs->size(); ++i)
        window.tabs.push_back(TRY(read_tab((*tabs)[i], tab_place(index, i))));
    window.selected = TRY(read_selected(member(value, "selected"), place));
    return window;
}

}  // namespace

namespace sessions {

std::string write_session(const Session& session)
{
    // Made an array explicitly: a default value is null, and a session without windows would then
    // be written as "windows":null, which read_session refuses. The tabs below need the same.
    nlohmann::ordered_json windows = nlohmann::ordered_json::array();
    for (const auto& window : session.windows) {
        nlohmann::ordered_json tabs = nlohmann::ordered_json::array();
        for (const auto& tab : window.tabs) {
            // ordered_json prints keys in the order they are first assigned, where plain json
            // sorts them, so moving these lines changes the stored text.
            nlohmann::ordered_json t;
            t["url"] = tab.url;
            t["title"] = tab.title;
            t["pinned"] = tab.pinned;
            // A default-made value is JSON null, which keeps the key present when there is no
            // agent.
            t["agent"] = tab.agent ? nlohmann::ordered_json(*tab.agent) : nlohmann::ordered_json();
            tabs.push_back(std::move(t));
        }
        nlohmann::ordered_json w;
        w["tabs"] = std::move(tabs);
        w["selected"] = window.selected ? nlohmann::ordered_json(*window.selected) : nlohmann::ordered_json();
        windows.push_back(std::move(w));
    }
    nlohmann::ordered_json root;
    root["windows"] = std::move(windows);
    return base::to_json_text(root);
}

Result<Session> read_session(std::string_view text)
{
    auto parsed = base::parse_json(text);
    // Parser failures become Json errors like the shape errors below, so callers meet a single
    // kind for unreadable text.
    if (!parsed)
        return tl::unexpected(Error::json(parsed.error().message));
    const Json& root = *parsed;
    if (!root.is_object())
        return tl::unexpected(Error::json("the session must be an object"));
    const Json* windows = member(root, "windows");
    if (windows == nullptr)
        return tl::unexpected(missing("windows", "the session"));
    if (!windows->is_array())
        return tl::unexpected(wrong("windows", "the session", "an array"));
    Session session;
    for (std::size_t i = 0; i < windows->size(); ++i)
        session.windows.push_back(TRY(read_window((*windows)[i], i)));
    return session;
}

}  // namespace sessions

}  // namespace tavelin::store
