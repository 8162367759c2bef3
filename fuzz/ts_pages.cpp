// The core's decisions for TypeScript pages on any DevTools event and frame
// context. The input is a flags byte (bit 0: the frame list is complete), then
// NUL-separated sections: the event's params, a Page.getFrameTree result whose
// frames become the context, a response ("status\nName: value\n...\n\nbody")
// and the user's address. Every command is compact {"id","method","params"}
// with a fresh id; every answer names the event's request or binding id; a
// fulfilled body is valid Base64 and carries none of the headers that would
// misdescribe it; a refused event is refused by every reader; and text made
// only of brackets is refused exactly when it nests past 1000.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/ts/pages/ts_pages.h"
#include "fuzz/check.h"

namespace {

using namespace tavelin;
using ts_pages::Json;

// The sections of one fuzz input, as views into the fuzzer's own bytes, so they are usable only
// while that call runs. The two optionals keep a section that is absent apart from one that is
// present and empty.
struct Input {
    bool frames_complete = false;
    std::string_view event;
    std::string_view tree;
    std::optional<std::string_view> response;
    std::optional<std::string_view> user_url;
};

// Cuts at the first three NULs at most. The bytes 0x01, "{}", NUL, "T" give a complete frame list,
// the event "{}" and the tree "T", with no response and no address.
Input split(std::string_view data)
{
    Input input;
    input.frames_complete = !data.empty() && (data.front() & 1);
    if (!data.empty())
        data.remove_prefix(1);
    std::vector<std::string_view> sections;
    // With three sections cut, whatever remains is the address, which may itself hold NULs.
    while (sections.size() < 3) {
        auto at = data.find('\0');
        if (at == std::string_view::npos)
            break;
        sections.push_back(data.substr(0, at));
        data.remove_prefix(at + 1);
    }
    // The remainder is pushed even when empty, so sections[0] exists for an input of no bytes.
    sections.push_back(data);
    input.event = sections[0];
    if (sections.size() > 1)
        input.tree = sections[1];
    if (sections.size() > 2)
        input.response = sections[2];
    if (sections.size() > 3)
        input.user_url = sections[3];
    return input;
}

// Consumes the text from the front: the status line, the headers up to a blank line, then
// everything left as the body. Any text gives a response, since malformed parts are skipped and
// not refused.
ffi::FfiTsLoaded read_response(std::string_view text)
{
    ffi::FfiTsLoaded response{0, {}, {}};
    auto line = [&]() {
        auto end = text.find('\n');
        auto first = text.substr(0, end);
        // Without a line feed the rest of the text is the line and must be consumed whole: npos +
        // 1 wraps to 0, which would remove nothing and leave the header loop running forever.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        return first;
    };
    // Non-digits among the first five characters are passed over, so "2x04" is 204. Five digits
    // can exceed 16 bits and wrap: "99999" becomes 34463.
    for (char c : line().substr(0, 5))
        if (c >= '0' && c <= '9')
            response.status = static_cast<std::uint16_t>(response.status * 10 + (c - '0'));
    while (!text.empty()) {
        auto header = line();
        if (header.empty())
            break;
        // The split is at the first ": ", so "A: b: c" is the header A with the value "b: c"; a
        // line without one is dropped.
        auto colon = header.find(": ");
        if (colon != std::string_view::npos)
            response.headers.push_back(
                ffi::FfiHeader{std::string(header.substr(0, colon)), std::string(header.substr(colon + 2))});
    }
    response.body.assign(text.begin(), text.end());
    return response;
}

// Gives null both for a missing key and for a value that is no object, so lookups on arbitrary
// JSON need no check beforehand. The pointer leads into the object and lasts only as long as it
// does.
const Json* member(const Json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing member and one of another type both become nullopt, so the checks can compare the
// result directly.
std::optional<std::string> text_of(const Json* value)
{
    return value && value->is_string() ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
}

// The command's params, after checking its shape and that its id is new.
Json params_of(const ffi::FfiCdpCommand& command, std::string_view method)
{
    // Kept for the whole process, not for one input, so ids must rise across every command passed
    // here. Callers therefore check commands in the order they made them, and checking one command
    // twice would fail.
    static std::int64_t last_id = ts_pages::first_message_id - 1;
    FUZZ_CHECK(command.method == method, "the command's method is the expected one");
    auto message = base::parse_ordered_json(command.message);
    FUZZ_CHECK(message && message->is_object() && message->size() == 3, "a command is an object of three keys");
    // The iterator walks the keys in the order they were parsed, so the three checks below fix
    // their order as well as their names.
    auto it = message->begin();
    FUZZ_CHECK(it.key() == "id" && it.value().is_number_integer(), "the first key is the integer id");
    const auto id = it.value().get<std::int64_t>();
    FUZZ_CHECK(id > last_id, "every command takes a new id from 2^30 up");
    last_id = id;
    ++it;
    FUZZ_CHECK(it.key() == "method" && it.value() == method, "the second key is the method");
    ++it;
    FUZZ_CHECK(it.key() == "params" && it.value().is_object(), "the third key is the params object");
    // Writing the parsed message again must give the identical text; a single space after a colon
    // would already differ.
    FUZZ_CHECK(base::to_json_text(*message) == command.message, "the command is compact JSON");
    return it.value();
}

// Compares the whole params object, so an extra key fails just as a wrong request id does.
void check_continue(const ffi::FfiCdpCommand& command, const std::string& request_id)
{
    const Json expected = {{"requestId", request_id}};
    FUZZ_CHECK(params_of(command, "Fetch.continueRequest") == expected,
               "a continue names the event's request and nothing else");
}

// Accepts empty text. "QQ==" passes with two padding characters; in "Q===" only the last two count
// as padding, and the "=" before them is then refused as a digit.
bool is_base64(std::string_view text)
{
    if (text.size() % 4 != 0)
        return false;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        char c = text[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
            return false;
    }
    return true;
}

char fold(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Works on its own copy, and folds only A to Z, whatever the locale.
std::string folded(std::string text)
{
    for (char& c : text)
        c = fold(c);
    return text;
}

// The size check together with the four lookups pins the exact key set. The params are a mutable
// copy because looking up a missing key then inserts null, which fails that key's check.
void check_fulfil(const ffi::FfiCdpCommand& command, const std::string& request_id, const ffi::FfiTsLoaded& response)
{
    Json params = params_of(command, "Fetch.fulfillRequest");
    FUZZ_CHECK(params.size() == 4 && params["requestId"] == request_id, "a fulfil names the event's request");
    FUZZ_CHECK(params["responseCode"] == response.status && response.status >= 200 && response.status <= 599,
               "a fulfil keeps the response's status");
    FUZZ_CHECK(params["responseHeaders"].is_array(), "the headers are a list");
    for (const auto& h : params["responseHeaders"]) {
        FUZZ_CHECK(h.is_object() && h.size() == 2 && h["name"].is_string() && h["value"].is_string(),
                   "a header is a name and a value");
        // Header names are matched without regard to case, so "Content-Length" is caught too.
        const auto name = folded(h["name"].get<std::string>());
        FUZZ_CHECK(name != "content-length" && name != "content-encoding" && name != "set-cookie",
                   "no length, encoding or cookie header in a fulfil");
    }
    FUZZ_CHECK(params["body"].is_string() && is_base64(params["body"].get<std::string>()), "the body is Base64");
}

// A null event stands for unreadable input, which all three readers must refuse. Each result has
// two layers: the outer one says whether the event was readable, the inner one whether it names a
// request.
void check_requests(const Input& input, const Json* event, const ffi::FfiTsContext& context)
{
    const std::optional<ffi::FfiTsLoaded> response = input.response ? std::optional(read_response(*input.response))
                                                                    : std::nullopt;
    // The three commands are made in the order in which they are checked below, because params_of
    // demands rising ids.
    auto continued = ts_pages::ts_continue(input.event);
    auto paused = ts_pages::ts_request_paused(input.event, context);
    auto loaded = ts_pages::ts_loaded(input.event, context, response);
    FUZZ_CHECK(bool(continued) == bool(event) && bool(paused) == bool(event) && bool(loaded) == bool(event),
               "an event is refused by every reader or by none");
    if (!event)
        return;
    const auto request_id = text_of(member(*event, "requestId"));
    FUZZ_CHECK(continued->has_value() == request_id.has_value() && paused->has_value() == request_id.has_value() &&
                   loaded->has_value() == request_id.has_value(),
               "an answer exactly when the event names a request");
    if (!request_id)
        return;
    check_continue(**continued, *request_id);

    // Remembers that the paused answer already let the request go, in which case the loaded answer
    // may only be a continue.
    bool released = false;
    if (const auto* release = std::get_if<ffi::FfiTsPaused::Release>(&(*paused)->value)) {
        check_continue(release->command, *request_id);
        released = true;
    } else if (const auto* load = std::get_if<ffi::FfiTsPaused::Load>(&(*paused)->value)) {
        FUZZ_CHECK(load->max_bytes == ts_pages::max_load_bytes, "a load is capped");
        // The address must already be in serialised form: parsing it and writing it again changes
        // nothing.
        auto url = base::parse_url(load->url);
        FUZZ_CHECK(url && url->href() == load->url, "a load names a parsed URL");
    } else {
        // What is neither a release nor a load is a wait, allowed only while the frame list is
        // incomplete.
        const Json* type = member(*event, "resourceType");
        FUZZ_CHECK(!context.frames_complete && type && *type == "Script", "only a script waits for the frames");
    }

    // Without a response section the answer has to be a continue, since the other branch requires
    // one.
    const auto& command = **loaded;
    if (command.method == "Fetch.continueRequest") {
        check_continue(command, *request_id);
    } else {
        FUZZ_CHECK(!released && response, "only a request taken, with its response, is fulfilled");
        check_fulfil(command, *request_id, *response);
    }
}

// The id is unsigned, so it can hold the whole range up to 2^64 - 1, while the context id is
// signed.
struct LoaderCall {
    std::int64_t context_id = 0;
    std::uint64_t id = 0;
};

// The call as the loader makes it: its binding, a context and a payload
// object with a non-negative integer id.
std::optional<LoaderCall> loader_call(const Json& event)
{
    const Json* name = member(event, "name");
    const auto payload_text = text_of(member(event, "payload"));
    const Json* context = member(event, "executionContextId");
    // is_number_integer also holds for unsigned values, so a context id above INT64_MAX is turned
    // away before the conversion to a signed number. A missing name compares unequal to the
    // binding's and ends here as well.
    if (text_of(name) != std::string(ts_pages::binding_name) || !payload_text || !context ||
        !context->is_number_integer() || (context->is_number_unsigned() && context->get<std::uint64_t>() > INT64_MAX))
        return std::nullopt;
    auto payload = base::parse_ordered_json(*payload_text);
    if (!payload)
        return std::nullopt;
    const Json* id = member(*payload, "id");
    // An id of -1 is refused and 18446744073709551615 is accepted; one more is parsed as a
    // floating-point number and is refused as no integer.
    if (!id || !id->is_number_integer() || (!id->is_number_unsigned() && id->get<std::int64_t>() < 0))
        return std::nullopt;
    return LoaderCall{context->get<std::int64_t>(), id->get<std::uint64_t>()};
}

// The tail must stand directly after the id and its comma; text beyond it is not looked at. An
// empty tail matches at once, which leaves only the start of the expression checked.
void check_evaluate(const ffi::FfiCdpCommand& command, const LoaderCall& call, std::string_view tail)
{
    Json params = params_of(command, "Runtime.evaluate");
    FUZZ_CHECK(params.size() == 2 && params["contextId"] == call.context_id, "the answer runs in the caller's context");
    // For id 7 this is the function text followed by "(7, ", so a refusal continues with null and
    // the quoted reason.
    const std::string start = std::string(ts_pages::resolve_function) + "(" + std::to_string(call.id) + ", ";
    FUZZ_CHECK(params["expression"].is_string() && params["expression"].get<std::string>().starts_with(start) &&
                   params["expression"].get<std::string>().find(tail, start.size()) == start.size(),
               "the answer resolves the call's id");
}

// loader_call works out separately which events count as calls, and the refusal must agree with it
// in both directions. The refusal is checked before the next command is made, which keeps the ids
// rising.
void check_binding(const Input& input, const Json* event)
{
    auto refused = ts_pages::ts_binding_refused(input.event, "too many");
    FUZZ_CHECK(bool(refused) == bool(event), "a binding event is refused exactly when unreadable");
    if (!event)
        return;
    const auto call = loader_call(*event);
    FUZZ_CHECK(refused->has_value() == call.has_value(), "a refusal answers exactly the loader's calls");
    if (!call)
        return;
    check_evaluate(**refused, *call, "null, \"too many\")");

    auto answered = ts_pages::ts_binding_called(input.event);
    FUZZ_CHECK(answered.has_value(), "a readable binding call never fails");
    // An empty answer is allowed, so a call can be accepted without being resolved here.
    if (*answered)
        check_evaluate(**answered, *call, "");
}

// A navigation may be refused for a readable event, so its result is examined only when present.
// The detached frame is held to an exact rule: it is read if and only if frameId is a string.
void check_frames(const Input& input, const Json* event)
{
    auto navigated = ts_pages::ts_frame_navigated(input.event);
    auto detached = ts_pages::ts_frame_detached(input.event);
    auto created = ts_pages::ts_context_created(input.event);
    FUZZ_CHECK(bool(created) == bool(event), "a context event is refused exactly when unreadable");
    if (!event) {
        FUZZ_CHECK(!navigated && !detached, "an unreadable frame event is refused");
        return;
    }
    const Json* frame = member(*event, "frame");
    if (navigated) {
        FUZZ_CHECK(frame && text_of(member(*frame, "id")) == navigated->id, "the frame read is the event's");
        // A prefix and not equality: the URL read may carry more text after the event's, but may
        // not alter it.
        FUZZ_CHECK(navigated->url.starts_with(*text_of(member(*frame, "url"))), "the frame keeps its URL");
    }
    FUZZ_CHECK(bool(detached) == text_of(member(*event, "frameId")).has_value() &&
                   (!detached || *detached == *text_of(member(*event, "frameId"))),
               "a detached frame is the event's");
    // Empty when the event describes no document context; only a context that was returned is
    // checked.
    if (*created) {
        // member takes a reference, so the outer lookup has to be tested before it is followed.
        const Json* aux = member(*event, "context") ? member(*member(*event, "context"), "auxData") : nullptr;
        FUZZ_CHECK(aux && member(*aux, "isDefault") && *member(*aux, "isDefault") == true &&
                       text_of(member(*aux, "frameId")) == (*created)->frame_id,
                   "a document context is the default context of the event's frame");
    }
}

// What check_nesting must answer for text made only of brackets, where an
// unmatched closing one is ignored.
void check_brackets(std::string_view text)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
    for (char c : text) {
        if (c == '(' || c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ')' || c == ']' || c == '}') {
            // Stays at zero instead of wrapping the unsigned depth, so ")(" has a deepest level of
            // 1. The kinds of bracket need not match.
            depth -= depth > 0 ? 1 : 0;
        } else {
            // One other character ends the check without a verdict, since this count covers
            // nothing but brackets.
            return;
        }
    }
    const auto refusal = ts_pages::check_nesting(text);
    // A depth equal to the limit is still accepted; one more is refused.
    if (deepest > tavelin::ts::max_nesting)
        FUZZ_CHECK(refusal == "TypeScript nested more than 1000 brackets deep", "brackets past 1000 are refused");
    else
        FUZZ_CHECK(!refusal, "brackets to 1000 deep are accepted");
}

// Each of the first 64 bytes stands for a run of one bracket: the byte mod 6
// picks it, the rest its length (1 to 1009), so depths near the limit are short inputs.
std::string bracket_runs(std::string_view data)
{
    // Byte 252 gives 1 + 42 * 24 = 1009 of "(", past the limit alone; byte 246 gives 985, which
    // needs further opening runs.
    std::string text;
    for (char c : data.substr(0, 64)) {
        // A plain char may be negative, which would make both the length and the index wrong.
        const auto b = static_cast<unsigned char>(c);
        text.append(1 + b / 6 * 24, "([{)]}"[b % 6]);
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const Input input = split(bytes);

    std::optional<Json> parsed;
    // An event over the size limit is left unparsed and counts as unreadable, so the checks expect
    // every reader to refuse it, however valid its JSON.
    if (input.event.size() <= ts_pages::max_event_bytes)
        if (auto value = base::parse_ordered_json(input.event))
            parsed = std::move(*value);
    // Points into parsed, which must stay alive and unchanged through the checks.
    const Json* event = parsed ? &*parsed : nullptr;

    // If the tree cannot be read the frames stay empty, yet the flag still comes from the input,
    // so an empty list may be marked complete.
    ffi::FfiTsContext context{{}, std::nullopt, input.frames_complete};
    if (auto frames = ts_pages::ts_frame_tree(input.tree))
        context.frames = std::move(*frames);
    if (input.user_url)
        context.user_url = std::string(*input.user_url);

    check_requests(input, event, context);
    check_binding(input, event);
    check_frames(input, event);

    (void)ts_pages::check_nesting(input.event);
    check_brackets(input.event);
    check_brackets(bracket_runs(bytes));
    return 0;
}
