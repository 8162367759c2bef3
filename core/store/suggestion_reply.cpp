// The reader of the suggestion service's reply, apart from the client so
// that it builds alone (the fuzz target).

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/store/remote_suggestions.h"

namespace tavelin::store {

namespace {

// Takes the message by value so that callers can build it in place and it is moved, not copied,
// into the error.
base::Error shape_error(std::string message)
{
    return {base::ErrorCode::invalid_input, std::move(message)};
}

}  // namespace

// One misfit refuses the whole reply; no partial list comes back. The query in the first element
// is checked for its type only, not compared with what was asked.
base::Result<std::vector<std::string>> read_suggestion_reply(std::string_view body)
{
    auto reply = TRY(base::parse_json(body));
    if (!reply.is_array())
        return tl::unexpected(shape_error(std::string("expected an array, got ") + reply.type_name()));
    if (reply.size() != 2)
        return tl::unexpected(shape_error("expected 2 elements, got " + std::to_string(reply.size())));
    if (!reply[0].is_string())
        return tl::unexpected(shape_error(std::string("expected the query as a string, got ") + reply[0].type_name()));
    if (!reply[1].is_array())
        return tl::unexpected(shape_error(std::string("expected an array of phrases, got ") + reply[1].type_name()));
    std::vector<std::string> phrases;
    phrases.reserve(reply[1].size());
    for (auto& phrase : reply[1]) {
        // Earlier phrases are already stored, so size plus one is the one-based position: a number
        // after two strings is reported as phrase 3.
        if (!phrase.is_string())
            return tl::unexpected(shape_error("phrase " + std::to_string(phrases.size() + 1) + " is a " +
                                              phrase.type_name() + ", not a string"));
        // The reply tree is local and dies on return, so its strings can be moved out; the type
        // check above must come first.
        phrases.push_back(std::move(phrase.get_ref<std::string&>()));
    }
    return phrases;
}

}  // namespace tavelin::store
