/*
 * Turns one JSON session update into calls on AgentEvents, and builds the JSON block that
 * describes a browser tab. dispatch_update first checks the update's shape with fits, because the
 * code after it reads fields without testing them again. A message or thought chunk then goes
 * straight to its callback. A tool call is announced first and then handed to
 * ToolTracker::observe, which keeps state per call id between updates and may raise image and file
 * events of its own.
 */
#include "core/acp/updates.h"

#include "core/acp/paths.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

namespace tavelin::acp {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 10> tool_kinds = {"read",    "edit",  "delete", "move",        "search",
                                                         "execute", "think", "fetch",  "switch_mode", "other"};
constexpr std::array<std::string_view, 4> tool_statuses = {"pending", "in_progress", "completed", "failed"};

// A string outside the list gives none, just as a missing or non-string value does. The caller
// decides what that means: a new call falls back to "other" or "pending", an update leaves the
// field unset.
template <std::size_t N>
std::optional<std::string> known(const json& value, const std::array<std::string_view, N>& names)
{
    if (!value.is_string())
        return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (std::find(names.begin(), names.end(), text) == names.end())
        return std::nullopt;
    return text;
}

// A field's value, none when absent or null.
const json* field(const json& object, const char* key)
{
    auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

// An explicit null passes as absent, because field treats the two alike.
bool is_list_or_absent(const json& object, const char* key)
{
    const json* value = field(object, key);
    return value == nullptr || value->is_array();
}

bool is_text_or_absent(const json& object, const char* key)
{
    const json* value = field(object, key);
    return value == nullptr || value->is_string();
}

std::uint64_t hash_text(std::string_view text)
{
    // FNV-1a: equal texts give equal hashes, which is all the set needs.
    std::uint64_t hash = 14695981039346656037ull;
    // Bytes are read as unsigned so that one above 127 is not sign-extended before the XOR. The
    // multiplication wraps modulo 2^64, which is well defined for unsigned types.
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// Needs an update that fits has accepted: operator[] on a const json requires the key to exist.
// Content of another type, or text that is not a string, is passed over without a warning.
void chunk(const json& update, void (AgentEvents::*call)(const std::string&), AgentEvents& events)
{
    const json& content = update["content"];
    if (content.value("type", json()) == "text") {
        if (const json* text = field(content, "text"); text != nullptr && text->is_string())
            (events.*call)(text->get<std::string>());
    }
}

// Kinds not named here count as fitting, so dispatch_update ignores them without a warning. A
// strange "kind" or "status" value does not fail the update either; known deals with those.
bool fits(const std::string& kind, const json& update)
{
    if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
        const json* content = field(update, "content");
        return content != nullptr && content->is_object() && content->value("type", json()).is_string();
    }
    if (kind == "tool_call")
        return update.value("toolCallId", json()).is_string() && update.value("title", json()).is_string() &&
               is_list_or_absent(update, "content") && is_list_or_absent(update, "locations");
    if (kind == "tool_call_update")
        return update.value("toolCallId", json()).is_string() && is_text_or_absent(update, "title") &&
               is_list_or_absent(update, "content") && is_list_or_absent(update, "locations");
    return true;
}

// The shared empty array is static so that the returned reference outlives the call. A value that
// is not an array comes back as it is, so fits must have run first.
const json& list_or_empty(const json& update, const char* key)
{
    static const json empty = json::array();
    const json* value = field(update, key);
    return value == nullptr ? empty : *value;
}

}  // namespace

// Whole components are compared, so "/srv/app2" does not start with "/srv/app", while
// "/srv/./app/x" does.
bool starts_with_components(const fs::path& path, const fs::path& prefix)
{
    // Empty parts come from a trailing separator; "." changes nothing.
    auto skip = [](const fs::path& part) { return part.empty() || part == "."; };
    auto p = path.begin();
    for (const fs::path& q : prefix) {
        if (skip(q))
            continue;
        while (p != path.end() && skip(*p))
            ++p;
        // The path ran out before the prefix did, or the two differ here.
        if (p == path.end() || *p != q)
            return false;
        ++p;
    }
    return true;
}

ToolTracker::ToolTracker(fs::path cwd) : cwd_(std::move(cwd))
{
    std::error_code error;
    canonical_cwd_ = fs::canonical(cwd_, error);
    // Resolving fails when, for example, the folder does not exist; both members then hold the
    // path as given.
    if (error)
        canonical_cwd_ = cwd_;
}

// The comparison is lexical, so any ".." is refused: "/work/../etc" would otherwise count as
// inside "/work". The folder may be spelled as given or with its links resolved, and the folder
// itself is not inside.
bool ToolTracker::inside_folder(const fs::path& path) const
{
    if (!path.is_absolute())
        return false;
    for (const fs::path& part : path)
        if (part == "..")
            return false;
    for (const fs::path* folder : {&cwd_, &canonical_cwd_})
        if (starts_with_components(path, *folder) && !detail::same_path(path, *folder))
            return true;
    return false;
}

void ToolTracker::observe(AgentEvents& events, const std::string& id, const std::optional<std::string>& kind,
                          const std::optional<std::string>& status, const json& content, const json& locations)
{
    for (const json& item : content) {
        if (!item.is_object() || item.value("type", json()) != "content")
            continue;
        const json* block = field(item, "content");
        if (block == nullptr || !block->is_object() || block->value("type", json()) != "image" ||
            block->value("mimeType", json()) != "image/png" || !block->value("data", json()).is_string())
            continue;
        const auto& data = (*block)["data"].get_ref<const std::string&>();
        // insert tells whether the hash is new for this call id. The set is kept when the call
        // ends, so an image sent again later is not reported twice.
        if (images_[id].insert(hash_text(data)).second)
            events.on_tool_call_image(id, data);
    }

    // Creates the entry when the id is new. Kind and paths build up over several updates: a call
    // started as "edit" stays one when a later update carries no kind.
    OpenCall& call = open_[id];
    if (kind)
        call.edit = *kind == "edit";
    auto add_path = [&call](const json* path) {
        if (path == nullptr || !path->is_string())
            return;
        fs::path candidate(path->get<std::string>());
        for (const fs::path& known_path : call.paths)
            if (detail::same_path(known_path, candidate))
                return;
        call.paths.push_back(std::move(candidate));
    };
    for (const json& location : locations)
        if (location.is_object())
            add_path(field(location, "path"));
    for (const json& item : content)
        if (item.is_object() && item.value("type", json()) == "diff")
            add_path(field(item, "path"));

    if (status == "completed") {
        // The entry is moved out before the erase, which would leave `call` dangling.
        OpenCall done = std::move(call);
        open_.erase(id);
        if (!done.edit)
            return;
        // The folder test comes first, so only paths inside it enter reported_. That set spans all
        // calls: a file edited by two calls is reported once.
        for (const fs::path& path : done.paths)
            if (inside_folder(path) && reported_.insert(path).second)
                events.on_file_written(path);
    } else if (status == "failed") {
        // A failed call drops its paths without reporting them.
        open_.erase(id);
    }
}

std::optional<json> config_option_update(const json& update)
{
    if (!update.is_object() || update.value("sessionUpdate", json()) != "config_option_update")
        return std::nullopt;
    const json* options = field(update, "configOptions");
    if (options == nullptr || !options->is_array())
        return std::nullopt;
    return *options;
}

void dispatch_update(AgentEvents& events, ToolTracker& tracker, const json& update, const base::Log& log)
{
    if (!update.is_object() || !update.value("sessionUpdate", json()).is_string()) {
        log.warning("dropped a session update that does not fit ACP");
        return;
    }
    const std::string kind = update["sessionUpdate"].get<std::string>();
    if (!fits(kind, update)) {
        log.warning("dropped a \"" + kind + "\" session update that does not fit ACP");
        return;
    }
    if (kind == "agent_message_chunk") {
        chunk(update, &AgentEvents::on_message_chunk, events);
    } else if (kind == "agent_thought_chunk") {
        chunk(update, &AgentEvents::on_thought_chunk, events);
    } else if (kind == "tool_call") {
        ToolCallEvent event;
        event.phase = ToolCallPhase::Start;
        event.id = update["toolCallId"].get<std::string>();
        event.title = update["title"].get<std::string>();
        event.kind = known(update.value("kind", json()), tool_kinds).value_or("other");
        event.status = known(update.value("status", json()), tool_statuses).value_or("pending");
        // Sent before observe runs, so listeners learn of the call before its images or files.
        events.on_tool_call(event);
        tracker.observe(events, event.id, event.kind, event.status, list_or_empty(update, "content"),
                        list_or_empty(update, "locations"));
    } else if (kind == "tool_call_update") {
        ToolCallEvent event;
        event.phase = ToolCallPhase::Update;
        event.id = update["toolCallId"].get<std::string>();
        if (const json* title = field(update, "title"))
            event.title = title->get<std::string>();
        event.kind = known(update.value("kind", json()), tool_kinds);
        event.status = known(update.value("status", json()), tool_statuses);
        events.on_tool_call(event);
        tracker.observe(events, event.id, event.kind, event.status, list_or_empty(update, "content"),
                        list_or_empty(update, "locations"));
    }
}

// Both forms carry the same text; the resource form adds the tab's URL as its uri. Optional parts
// that are absent or empty leave no heading behind.
json context_block(const TabContext& tab, bool embedded)
{
    std::string text = "The user is looking at this browser tab.\nTitle: " + tab.title + "\nURL: " + tab.url + "\n";
    if (tab.tab_id)
        text += "tavelin tab id: " + std::to_string(*tab.tab_id) + "\n";
    if (tab.selection && !tab.selection->empty())
        text += "\nSelected text:\n" + *tab.selection + "\n";
    if (tab.page_excerpt && !tab.page_excerpt->empty())
        text += "\nPage excerpt:\n" + *tab.page_excerpt + "\n";
    if (embedded)
        return json{{"type", "resource"},
                    {"resource", {{"uri", tab.url}, {"mimeType", "text/plain"}, {"text", std::move(text)}}}};
    return json{{"type", "text"}, {"text", std::move(text)}};
}

}  // namespace tavelin::acp
