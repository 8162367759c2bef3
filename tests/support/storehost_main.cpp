// tavelin-storehost: the profile store on standard input and output, for tests
// and outside checks.
//
//   tavelin-storehost (--db PATH | --memory) [--suggest-endpoint URL] [--ca-file PEM]
//
// One request per line, {"op":<Store method>,<its arguments by name>}; one answer
// line each, {"ok":<result>} or {"error":{"kind":<variant>,"message":<display
// text>}} (with "path" for a file the error names). Besides the Store's
// methods, {"op":"detect_import_sources","home":…,"config":…} lists other
// browsers' profiles, and {"op":"import","source":<one of them>,"bookmarks":
// bool,"history":bool} imports one. A line that does not read as a request gets the kind "request" and
// reading goes on. The end of input exits 0; a store that does not open prints
// its error line and exits 1. "classify_input" answers {"kind","text"} or null.
// "remote_suggestions" asks the suggestion endpoint (DuckDuckGo's unless
// given; --ca-file trusts that authority instead of the system's) through a
// one-worker runtime "tavelin-store" while the reading thread waits.

#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/runtime.h"
#include "core/store/import/detect.h"
#include "core/store/remote_suggestions.h"
#include "core/store/store.h"

namespace {

using json = nlohmann::ordered_json;
using namespace tavelin::store;

// A request that does not fit its operation; answered with the kind "request".
struct BadRequest {
    std::string message;
};

// Throws instead of returning an error, so an operation can read its arguments inline; handle()
// turns the throw into one answer line. The reference points into the request and is valid only
// while that request lives.
const json& argument(const json& request, const char* name)
{
    // On a value that is not an object, find() gives end(), so {"visit":5} is reported as a
    // missing "url" argument rather than as a wrong type.
    auto it = request.find(name);
    if (it == request.end())
        throw BadRequest{std::string("missing argument \"") + name + "\""};
    return *it;
}

// Reads a required argument and converts it to T. BadRequest is no json::exception, so the
// "missing argument" throw from argument() passes through this catch unchanged, and only a failed
// conversion gets the "wrong type" text.
template <class T>
T get(const json& request, const char* name)
{
    try {
        return argument(request, name).get<T>();
    } catch (const json::exception&) {
        throw BadRequest{std::string("argument \"") + name + "\" has the wrong type"};
    }
}

// An optional argument: missing or null is absent.
template <class T>
std::optional<T> optional(const json& request, const char* name)
{
    // Only a missing or null argument counts as absent. A present value of another type still goes
    // through get() and throws, so {"parent_id":"x"} is refused and not treated as if no parent
    // was given.
    auto it = request.find(name);
    if (it == request.end() || it->is_null())
        return std::nullopt;
    return get<T>(request, name);
}

// Reverses transition_text() by trying it on each listed value, so the accepted words are the ones
// the answers print. A transition left out of this list is refused as unknown even if
// transition_text() has a word for it.
Transition transition_of(const std::string& text)
{
    for (Transition t : {Transition::Typed, Transition::Link, Transition::Reload, Transition::Agent})
        if (text == transition_text(t))
            return t;
    throw BadRequest{"unknown transition \"" + text + "\""};
}

json to_json(const HistoryEntry& e)
{
    // With ordered_json the keys come out in the order written here, so reordering these lines
    // changes the text of the answer.
    return {{"url", e.url},
            {"title", e.title},
            {"visit_count", e.visit_count},
            {"typed_count", e.typed_count},
            {"last_visit", e.last_visit},
            {"last_any_visit", e.last_any_visit}};
}

json to_json(const HistoryVisit& v)
{
    return {{"id", v.id},
            {"url", v.url},
            {"title", v.title},
            {"visited_at", v.visited_at},
            {"transition", transition_text(v.transition)},
            {"agent_session", v.agent_session ? json(*v.agent_session) : json()},
            {"agent", v.agent}};
}

json to_json(const Bookmark& b)
{
    return {{"id", b.id},
            {"parent_id", b.parent_id ? json(*b.parent_id) : json()},
            {"kind", b.kind == BookmarkKind::Folder ? "folder" : "url"},
            {"title", b.title},
            {"url", b.url ? json(*b.url) : json()},
            {"position", b.position},
            {"created_at", b.created_at}};
}

json to_json(const SessionSnapshot& s)
{
    // write_session() yields text; parsing it again nests the session as JSON in the answer
    // instead of as one quoted string. session_of() takes the same nested form back.
    return {{"id", s.id}, {"saved_at", s.saved_at}, {"session", json::parse(sessions::write_session(s.session))}};
}

// Indexed by the numeric value of import::Browser in to_json() and searched in source_of(), where
// the index is cast back. The order must follow the enumerators: "Helium" at index 2 stands for
// the browser with value 2. A new browser needs its name at the matching place, or the lookup runs
// past the end.
constexpr const char* browser_names[] = {"Chrome", "Arc", "Helium", "Safari", "Chromium"};

json to_json(const import::ImportSource& source)
{
    // source_of() reads these same five keys, so an entry from detect_import_sources can be sent
    // back unchanged as the "source" of an import. Rename a key in both places.
    return {{"browser", browser_names[static_cast<int>(source.browser)]},
            {"profile", source.profile},
            {"path", source.path.string()},
            {"needs_full_disk_access", source.needs_full_disk_access},
            {"install", source.install}};
}

json to_json(const import::ImportSummary& summary)
{
    return {{"bookmarks_added", summary.bookmarks_added},
            {"bookmarks_skipped", summary.bookmarks_skipped},
            {"visits_added", summary.visits_added},
            {"visits_skipped", summary.visits_skipped}};
}

import::ImportSource source_of(const json& value){const std::string name = get<std::string>(value, "browser");
// The braced list is evaluated from left to right, so with several fields missing the first in
// this order is the one named in the error.
for (int i = 0; i < static_cast<int>(std::size(browser_names)); ++i)
    if (name == browser_names[i])
        return {static_cast<import::Browser>(i), get<std::string>(value, "profile"), get<std::string>(value, "path"),
                get<bool>(value, "needs_full_disk_access"), get<std::string>(value, "install")};
throw BadRequest{"unknown browser \"" + name + "\""};
}  // namespace

const char* kind_text(SuggestionKind kind)
{
    switch (kind) {
    case SuggestionKind::Url:
        return "Url";
    case SuggestionKind::Search:
        return "Search";
    case SuggestionKind::History:
        return "History";
    case SuggestionKind::Bookmark:
        return "Bookmark";
    case SuggestionKind::RemoteSearch:
        return "RemoteSearch";
    }
    // Reached only by a value that has no case above; the function still needs something to return
    // there.
    return "Url";
}

json to_json(const Suggestion& s)
{
    return {{"kind", kind_text(s.kind)}, {"title", s.title}, {"url", s.url}};
}

// Being no template, this overload wins over the general optional one below for Input, whose two
// fields have no to_json() of their own here. An empty input becomes null.
json to_json(const std::optional<Input>& input)
{
    if (!input)
        return nullptr;
    return {{"kind", input->kind == Input::Kind::Url ? "Url" : "Search"}, {"text", input->text}};
}

// Lets answer() and the templates below treat text like any other result, with one call to
// to_json().
json to_json(const std::string& text)
{
    return text;
}
json to_json(const std::vector<std::string>& names)
{
    return names;
}

template <class T>
json to_json(const std::vector<T>& items)
{
    // Starts as an explicit array so that an empty list prints as [] and not as null, which is
    // what a default json would give.
    json out = json::array();
    // The overload is picked by the item type. Overloads in this unnamed namespace are found only
    // if declared above the template, so one for a new item type has to go before it.
    for (const auto& item : items)
        out.push_back(to_json(item));
    return out;
}

template <class T>
json to_json(const std::optional<T>& value)
{
    // An empty result is a success with the value null, {"ok":null}, and not an error; *value is
    // read only when there is one.
    return value ? to_json(*value) : json();
}

json error_answer(const Error& error)
{
    json fields = {{"kind", kind_name(error.kind())}, {"message", error.text()}};
    // The key is left out when the error names no file, so a reader must not count on "path" being
    // there.
    if (!error.path().empty())
        fields["path"] = error.path();
    return {{"error", fields}};
}

// The value of a successful call, or the error answer.
template <class T>
json answer(const Result<T>& result)
{
    // The error is handled first because the lines below dereference the result.
    if (!result)
        return error_answer(result.error());
    // The branch is chosen at compile time, so *result is never compiled for a void result.
    // Numbers and booleans have no to_json() overload and go in directly; other types go through
    // one. A void success gives {"ok":null}, a true gives {"ok":true}.
    if constexpr (std::is_void_v<T>)
        return {{"ok", nullptr}};
    else if constexpr (std::is_arithmetic_v<T>)
        return {{"ok", *result}};
    else
        return {{"ok", to_json(*result)}};
}

Session session_of(const json& value)
{
    // The nested value is written back to text because read_session() takes text. A session it
    // refuses becomes a BadRequest, so it is answered with the kind "request" and save_session()
    // is never called.
    auto session = sessions::read_session(value.dump());
    if (!session)
        throw BadRequest{session.error().text()};
    return *session;
}

using Operation = std::function<json(Store&, const json&)>;

// Maps each operation name to a function that reads the arguments and calls the store. The table
// is built once, on the first call. Arguments are all read before the store method runs, so a
// BadRequest thrown while reading them leaves the store untouched.
const std::map<std::string, Operation>& operations()
{
    static const std::map<std::string, Operation> table = {
        {"record_visit",
         [](Store& s, const json& r) {
             const json& v = argument(r, "visit");
             // The visit's fields are nested under "visit", not at the top level of the request.
             // Title and time may be left out: the title is then empty and the time is that of
             // now_ms().
             return answer(s.record_visit(
                 Visit{get<std::string>(v, "url"), optional<std::string>(v, "title").value_or(""),
                       transition_of(get<std::string>(v, "transition")), optional<std::string>(v, "agent_session"),
                       optional<std::int64_t>(v, "visited_at").value_or(now_ms())}));
         }},
        {"update_title",
         [](Store& s, const json& r) {
             // Function arguments are evaluated in no fixed order, so when both are missing the
             // error may name either one. The same holds for the other calls here that read
             // several arguments.
             return answer(s.update_title(get<std::string>(r, "url"), get<std::string>(r, "title")));
         }},
        {"recent_visits",
         [](Store& s, const json& r) {
             std::optional<HistoryCursor> before;
             // A cursor needs both its fields: {"before":{"visited_at":5}} is refused for the
             // missing "id". Without "before", or with null, the cursor stays empty.
             if (auto b = r.find("before"); b != r.end() && !b->is_null())
                 before = HistoryCursor{get<std::int64_t>(*b, "visited_at"), get<std::int64_t>(*b, "id")};
             return answer(s.recent_visits(before, get<std::uint32_t>(r, "limit"), get<bool>(r, "include_agent")));
         }},
        {"search_history",
         [](Store& s, const json& r) {
             return answer(s.search_history(get<std::string>(r, "text"), get<std::uint32_t>(r, "limit"),
                                            get<bool>(r, "include_agent")));
         }},
        {"delete_visit", [](Store& s, const json& r) { return answer(s.delete_visit(get<std::int64_t>(r, "id"))); }},
        {"delete_history_url",
         [](Store& s, const json& r) { return answer(s.delete_history_url(get<std::string>(r, "url"))); }},
        {"delete_history_range",
         [](Store& s, const json& r) {
             return answer(s.delete_history_range(get<std::int64_t>(r, "from"), get<std::int64_t>(r, "to")));
         }},
        {"clear_history", [](Store& s, const json&) { return answer(s.clear_history()); }},
        {"add_bookmark",
         [](Store& s, const json& r) {
             // A missing or null parent_id is passed on as an empty optional, the state that
             // to_json(Bookmark) prints as null.
             return answer(s.add_bookmark(optional<std::int64_t>(r, "parent_id"), get<std::string>(r, "title"),
                                          get<std::string>(r, "url")));
         }},
        {"add_bookmark_folder",
         [](Store& s, const json& r) {
             return answer(s.add_bookmark_folder(optional<std::int64_t>(r, "parent_id"), get<std::string>(r, "title")));
         }},
        {"move_bookmark",
         [](Store& s, const json& r) {
             return answer(s.move_bookmark(get<std::int64_t>(r, "id"), optional<std::int64_t>(r, "parent_id"),
                                           optional<std::uint32_t>(r, "position")));
         }},
        {"delete_bookmark",
         [](Store& s, const json& r) { return answer(s.delete_bookmark(get<std::int64_t>(r, "id"))); }},
        {"update_bookmark",
         [](Store& s, const json& r) {
             // A request without "url" is valid and passes an empty optional, so the store can
             // tell it from an empty string.
             return answer(s.update_bookmark(get<std::int64_t>(r, "id"), get<std::string>(r, "title"),
                                             optional<std::string>(r, "url")));
         }},
        {"bookmark", [](Store& s, const json& r) { return answer(s.bookmark(get<std::int64_t>(r, "id"))); }},
        {"bookmark_children",
         [](Store& s, const json& r) { return answer(s.bookmark_children(optional<std::int64_t>(r, "parent_id"))); }},
        {"bookmarks_for_url",
         [](Store& s, const json& r) { return answer(s.bookmarks_for_url(get<std::string>(r, "url"))); }},
        {"search_bookmarks",
         [](Store& s, const json& r) {
             return answer(s.search_bookmarks(get<std::string>(r, "text"), get<std::uint32_t>(r, "limit")));
         }},
        {"save_session",
         [](Store& s, const json& r) { return answer(s.save_session(session_of(argument(r, "session")))); }},
        {"latest_session", [](Store& s, const json&) { return answer(s.latest_session()); }},
        {"session_snapshot",
         [](Store& s, const json& r) { return answer(s.session_snapshot(get<std::int64_t>(r, "id"))); }},
        {"session_snapshots", [](Store& s, const json&) { return answer(s.session_snapshots()); }},
        {"setting", [](Store& s, const json& r) { return answer(s.setting(get<std::string>(r, "key"))); }},
        {"set_setting",
         [](Store& s, const json& r) {
             return answer(s.set_setting(get<std::string>(r, "key"), get<std::string>(r, "value")));
         }},
        {"search_engine", [](Store& s, const json&) { return answer(s.search_engine()); }},
        {"set_search_engine",
         [](Store& s, const json& r) { return answer(s.set_search_engine(get<std::string>(r, "prefix"))); }},
        {"search_url", [](Store& s, const json& r) { return answer(s.search_url(get<std::string>(r, "query"))); }},
        {"remote_suggestions_enabled", [](Store& s, const json&) { return answer(s.remote_suggestions_enabled()); }},
        {"set_remote_suggestions_enabled",
         [](Store& s, const json& r) { return answer(s.set_remote_suggestions_enabled(get<bool>(r, "enabled"))); }},
        {"adblock_enabled", [](Store& s, const json&) { return answer(s.adblock_enabled()); }},
        {"set_adblock_enabled",
         [](Store& s, const json& r) { return answer(s.set_adblock_enabled(get<bool>(r, "enabled"))); }},
        {"restore_session", [](Store& s, const json&) { return answer(s.restore_session()); }},
        {"set_restore_session",
         [](Store& s, const json& r) { return answer(s.set_restore_session(get<bool>(r, "enabled"))); }},
        {"adblock_disabled_lists", [](Store& s, const json&) { return answer(s.adblock_disabled_lists()); }},
        {"set_adblock_disabled_lists",
         [](Store& s, const json& r) {
             // The conversion covers the whole list: one item that is not a string refuses the
             // request, and the error names "names", not the item.
             return answer(s.set_adblock_disabled_lists(get<std::vector<std::string>>(r, "names")));
         }},
        {"detect_import_sources",
         [](Store&, const json& r) {
             // detect_sources() returns a plain value and no Result, so the "ok" wrapper is made
             // here. The type is spelled out because a lambda cannot deduce its return type from a
             // bare braced list.
             return json{
                 {"ok", to_json(import::detect_sources(get<std::string>(r, "home"), get<std::string>(r, "config")))}};
         }},
        {"import",
         [](Store& s, const json& r) {
             return answer(
                 s.import(source_of(argument(r, "source")), get<bool>(r, "bookmarks"), get<bool>(r, "history")));
         }},
        {"adblock_list_enabled",
         [](Store& s, const json& r) { return answer(s.adblock_list_enabled(get<std::string>(r, "name"))); }},
        {"classify_input",
         [](Store&, const json& r) {
             return json{{"ok", to_json(classify_input(get<std::string>(r, "text")))}};
         }},
        {"suggest",
         [](Store& s, const json& r) {
             return answer(s.suggest(get<std::string>(r, "input"), get<std::uint32_t>(r, "limit")));
         }},
    };
    return table;
}

// Has the same shape as error_answer(), for failures that carry only a message and no store Error.
json request_error(const std::string& message)
{
    return {{"error", {{"kind", "request"}, {"message", message}}}};
}

// The provider and the runtime that drives its requests, as the store's
// interface object keeps them; the provider goes first.
struct Remote {
    // Members are destroyed in reverse order of declaration. The provider is created on this
    // runtime's executor, so the runtime has to stay declared above it to outlive it.
    std::unique_ptr<tavelin::base::Runtime> runtime;
    std::shared_ptr<DuckDuckGoSuggestions> provider;
};

// Turns one line into one answer: parse, check the shape, find the operation, run it. Each check
// returns an error answer of its own, so main() can go on to the next line.
json handle(Store& store, Remote& remote, const std::string& line)
{
    auto request = tavelin::base::parse_ordered_json(line);
    if (!request)
        return request_error(request.error().message);
    if (!request->is_object())
        return request_error("a request must be an object");
    auto op = request->find("op");
    // The type is checked here because the get() calls on op below are outside the try block,
    // where a conversion error would not be caught.
    if (op == request->end() || !op->is_string())
        return request_error("missing \"op\"");
    auto found = operations().find(op->get<std::string>());
    // This operation needs the runtime and the provider, while an entry in the table is given only
    // the store and the request. It is therefore matched by name here and must be exempt from the
    // unknown-op check.
    const bool is_remote = *op == "remote_suggestions";
    if (found == operations().end() && !is_remote)
        return request_error("unknown op \"" + op->get<std::string>() + "\"");
    try {
        if (is_remote) {
            // Both arguments are read before the request starts, so a bad one throws with nothing
            // under way. As locals they also stay alive until block_on() returns.
            auto input = get<std::string>(*request, "input");
            auto limit = get<std::uint32_t>(*request, "limit");
            return answer(remote.runtime->block_on(remote_suggestions(store, *remote.provider, input, limit)));
        }
        // found is valid here: a name not in the table has either returned above or was the remote
        // operation.
        return found->second(store, *request);
    } catch (const BadRequest& bad) {
        return request_error(bad.message);
    }
}

int usage()
{
    // Goes to standard error, so that standard output carries JSON lines only. The exit code 2
    // tells a bad command line from a failed start, which gives 1.
    std::cerr << "usage: tavelin-storehost (--db PATH | --memory) [--suggest-endpoint URL] [--ca-file PEM]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::optional<std::string> db;
    bool memory = false;
    std::string endpoint(DuckDuckGoSuggestions::default_endpoint);
    SuggestionTestOptions test_options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that is last on the line has no value, so a trailing --db matches no branch
        // and ends in usage().
        const bool has_value = i + 1 < argc;
        if (arg == "--memory")
            memory = true;
        else if (arg == "--db" && has_value)
            db = argv[++i];
        else if (arg == "--suggest-endpoint" && has_value)
            endpoint = argv[++i];
        else if (arg == "--ca-file" && has_value)
            test_options.ca_file = argv[++i];
        else
            return usage();
    }
    // Exactly one of the two must be given. With neither, false == false, and with both, true ==
    // true, so each ends in usage(); with just one the sides differ and the start goes on.
    if (memory == db.has_value())
        return usage();
    // Declared before remote, so the store is destroyed after the provider and the runtime.
    Result<Store> store = db ? Store::open(*db) : Store::open_in_memory();
    if (!store) {
        std::cout << tavelin::base::to_json_text(error_answer(store.error())) << std::endl;
        return 1;
    }
    Remote remote;
    auto runtime = tavelin::base::Runtime::create({.worker_threads = 1, .thread_name = "tavelin-store"});
    if (!runtime) {
        // The runtime's error is not a store Error and offers a message, so it is printed through
        // request_error() and carries the kind "request" although no request was read.
        std::cout << tavelin::base::to_json_text(request_error(runtime.error().message)) << std::endl;
        return 1;
    }
    // The runtime must be in place before the next step, which takes its executor to create the
    // provider.
    remote.runtime = std::move(*runtime);
    auto provider = DuckDuckGoSuggestions::create(remote.runtime->executor(), endpoint, test_options);
    if (!provider) {
        std::cout << tavelin::base::to_json_text(error_answer(provider.error())) << std::endl;
        return 1;
    }
    remote.provider = std::move(*provider);
    std::string line;
    // One request is finished before the next line is read, so answers come in request order.
    // std::endl flushes each one; without that, a caller on a pipe waiting for its answer before
    // sending more could wait forever.
    while (std::getline(std::cin, line))
        std::cout << tavelin::base::to_json_text(handle(*store, remote, line)) << std::endl;
    return 0;
}
