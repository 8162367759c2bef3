// Paused script and document requests: whether the shell loads one and the
// core serves it transformed, or the browser loads it natively.

#include "core/ts/pages/ts_pages.h"

#include <algorithm>

#include "core/base/base64.h"

namespace tavelin::ts_pages {

namespace {

// Looks a key up without throwing. A missing key and a non-object both give nullptr, but a key
// holding JSON null gives a pointer to that null, so callers still check the type. The pointer
// refers into object and is valid only while that object lives unchanged.
const Json* member(const Json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Reads the event and hands it with its request id to `decide`; nothing when
// it names no request to answer.
template <typename T, typename Decide>
TsResult<std::optional<T>> for_request(std::string_view params_json, Decide decide)
{
    // Three results must stay apart: unparsable text is an error, an event without a string
    // requestId is a success holding nothing, and otherwise decide runs and its answer is wrapped.
    auto event = parse_event(params_json);
    if (!event)
        return tl::unexpected(std::move(event.error()));
    const Json* id = member(*event, "requestId");
    if (!id || !id->is_string())
        return std::nullopt;
    return std::optional<T>(decide(*event, id->get<std::string>()));
}

// The fields of a paused event that the gates need, copied out so that they do not depend on the
// JSON.
struct PausedEvent {
    std::string url;
    std::string method;
    std::vector<ffi::FfiHeader> headers;
    std::string frame_id;
    std::string resource_type;
};

// Returns nothing unless the request, frameId, resourceType, url and method are all present with
// the right type. Callers treat that like a failed gate, so a malformed event with a requestId is
// continued rather than reported as an error.
std::optional<PausedEvent> read_request_paused(const Json& event)
{
    const Json* request = member(event, "request");
    const Json* frame_id = member(event, "frameId");
    const Json* type = member(event, "resourceType");
    if (!request || !request->is_object() || !frame_id || !frame_id->is_string() || !type || !type->is_string())
        return std::nullopt;
    // Paused after its response arrived (or unreadable): never a candidate.
    if (const Json* status = member(event, "responseStatusCode"); status && !status->is_null())
        return std::nullopt;
    const Json* url = member(*request, "url");
    const Json* method = member(*request, "method");
    if (!url || !url->is_string() || !method || !method->is_string())
        return std::nullopt;
    PausedEvent paused{url->get<std::string>(),
                       method->get<std::string>(),
                       {},
                       frame_id->get<std::string>(),
                       type->get<std::string>()};
    // Headers may be missing, which leaves the list empty, but a value that is present and not an
    // object, null included, rejects the event. Header values that are not strings are dropped one
    // by one.
    if (const Json* headers = member(*request, "headers")) {
        if (!headers->is_object())
            return std::nullopt;
        for (const auto& [name, value] : headers->items())
            if (value.is_string())
                paused.headers.push_back(header(name, value.get<std::string>()));
    }
    return paused;
}

// Returns the first frame without a parent, or nullptr when the context lists none yet. The
// pointer refers into context.frames.
const ffi::FfiTsFrame* main_frame(const ffi::FfiTsContext& context)
{
    for (const auto& frame : context.frames)
        if (!frame.parent_id)
            return &frame;
    return nullptr;
}

std::string base64(const std::vector<std::uint8_t>& bytes)
{
    return base::base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Tells whether a Content-Disposition value begins with "attachment", ignoring leading white space
// and ASCII case. For example " Attachment; filename=a.ts" is trimmed, its first ten characters
// become "attachment", and the response is served untransformed.
bool is_download(const std::vector<ffi::FfiHeader>& headers)
{
    for (const auto& h : headers) {
        if (!is_named(h, {"content-disposition"}))
            continue;
        std::string_view value = h.value;
        auto start = value.find_first_not_of(" \t\r\n\f\v");
        // A value made only of white space gives npos, so all of it is removed and nothing is left
        // to match.
        value.remove_prefix(start == std::string_view::npos ? value.size() : start);
        std::string lowered;
        // Ten characters are enough because "attachment" is ten long; a shorter value is simply
        // taken whole.
        for (char c : value.substr(0, 10))
            lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        if (lowered.starts_with("attachment"))
            return true;
    }
    return false;
}

}  // namespace

// Decides whether the core takes over a request. Both ts_request_paused and ts_loaded call it, so
// the same event and context give the same decision before and after loading; a gate added outside
// it would let the two disagree.
std::optional<Candidate> Candidate::from_event(const Json& event, const ffi::FfiTsContext& context)
{
    auto paused = read_request_paused(event);
    if (!paused)
        return std::nullopt;
    bool is_document = paused->resource_type == "Document";
    if ((!is_document && paused->resource_type != "Script") || paused->method != "GET")
        return std::nullopt;
    if (!tavelin::ts::is_typescript_url(paused->url))
        return std::nullopt;
    auto url = base::parse_url(paused->url);
    if (!url || (url->scheme != "https" && url->scheme != "http" && url->scheme != "file"))
        return std::nullopt;
    const ffi::FfiTsFrame* top = main_frame(context);
    const ffi::FfiTsFrame* frame = find_frame(context, paused->frame_id);
    // The URL and headers are moved out here, so from this point only frame_id and resource_type
    // of paused may be read. Credentials start as false and are switched on below where a case
    // allows them.
    Candidate candidate{std::move(*url), std::move(paused->headers), {}, {}, {}, is_document, false};
    if (!is_document) {
        // A script needs a known frame of its own origin and a matching referrer; documents skip
        // these checks.
        if (!frame || !same_origin(*frame, candidate.url) || !referrer_matches(candidate.headers, candidate.url))
            return std::nullopt;
        // Without a known main frame, the script's own frame stands in as first party. Credentials
        // then follow from whether the first party and the script share an origin: a site.test
        // script framed by top.test loads without them.
        candidate.first_party_url = top ? top->url : frame->url;
        candidate.credentials = same_origin_urls(candidate.first_party_url, candidate.url);
        candidate.frame_url = frame->url;
        return candidate;
    }
    // With no main frame known, the document is taken to be at the top.
    bool at_top = !top || paused->frame_id == top->id;
    // Both conditions matter: a document in a child frame does not count as the user's even when
    // its URL equals user_url.
    bool users = at_top && context.user_url && same_document_url(*context.user_url, candidate.url);
    auto policy = tavelin::ts::document_policy(candidate.url.href());
    if (policy.kind == tavelin::ts::DocumentPolicy::Kind::none) {
        if (users) {
            candidate.first_party_url = candidate.url.href();
            candidate.credentials = true;
        } else if (!is_private_host(candidate.url)) {
            // A public document reached some other way is loaded without credentials, with the
            // page currently on top as first party.
            candidate.first_party_url = top ? top->url : candidate.url.href();
        } else {
            return std::nullopt;
        }
        // Set for both public and private hosts in this branch; loaded_command later sends it as
        // the Content-Security-Policy.
        candidate.csp = std::string(sandbox_csp);
    } else {
        // Where a document policy applies, only a document that user_url names at the top is
        // accepted, however it would otherwise qualify.
        if (!users)
            return std::nullopt;
        candidate.first_party_url = candidate.url.href();
        candidate.credentials = true;
    }
    // An unknown frame is no obstacle for a document; frame_url just stays unset.
    if (frame)
        candidate.frame_url = frame->url;
    return candidate;
}

ffi::FfiCdpCommand continue_request(std::string_view request_id)
{
    return command("Fetch.continueRequest", Json{{"requestId", request_id}});
}

// Answers a paused request with Wait, Release or Load. Release carries the ready command that
// continues the request, while Load describes the fetch the shell has to make before calling
// ts_loaded.
TsResult<std::optional<ffi::FfiTsPaused>> ts_request_paused(std::string_view params_json,
                                                            const ffi::FfiTsContext& context)
{
    return for_request<ffi::FfiTsPaused>(
        params_json, [&](const Json& event, const std::string& id) -> ffi::FfiTsPaused {
            const Json* type = member(event, "resourceType");
            // Only a script waits, and only while the frame list is incomplete and holds no main
            // frame. Deciding earlier could pick the wrong first party and so the wrong
            // credentials. Documents go straight to the gates.
            if (!context.frames_complete && !main_frame(context) && type && type->is_string() &&
                type->get<std::string>() == "Script")
                return ffi::FfiTsPaused{ffi::FfiTsPaused::Wait{}};
            auto candidate = Candidate::from_event(event, context);
            if (!candidate)
                return ffi::FfiTsPaused{ffi::FfiTsPaused::Release{continue_request(id)}};
            return ffi::FfiTsPaused{ffi::FfiTsPaused::Load{candidate->url.href(), candidate->frame_url,
                                                           candidate->headers, candidate->credentials,
                                                           candidate->first_party_url, max_load_bytes}};
        });
}

namespace {

// Turns a loaded response into the command that answers the browser. It falls back to continuing
// the request when the gates fail, no response came, the status lies outside 200 to 599, or the
// transform fails.
ffi::FfiCdpCommand loaded_command(const Json& event, const std::string& id, const ffi::FfiTsContext& context,
                                  const std::optional<ffi::FfiTsLoaded>& response)
{
    auto candidate = Candidate::from_event(event, context);
    if (!candidate || !response || response->status < 200 || response->status > 599)
        return continue_request(id);
    std::vector<ffi::FfiHeader> headers;
    // These headers described the response as it was transferred. The body sent on may have
    // another length and is handled here as plain text, so the old length and encoding would no
    // longer fit it.
    std::copy_if(response->headers.begin(), response->headers.end(), std::back_inserter(headers),
                 [](const ffi::FfiHeader& h) {
                     return !is_named(h, {"content-length", "content-encoding", "set-cookie"});
                 });
    std::string_view text(reinterpret_cast<const char*>(response->body.data()), response->body.size());
    std::vector<std::uint8_t> transformed;
    // Points at the original bytes until a transform succeeds. The vector transformed is declared
    // outside the block below because body may point at it when the command is built.
    const std::vector<std::uint8_t>* body = &response->body;
    // All four conditions must hold, otherwise status, body and remaining headers pass through as
    // they came. A 404 page, a download, a body over the limit and binary data with a .ts URL all
    // take that path.
    if (response->status <= 299 && !is_download(response->headers) && response->body.size() <= max_load_bytes &&
        tavelin::ts::looks_like_typescript_text(text)) {
        // The old Content-Type goes only when a new one is about to be added; an untransformed
        // response keeps its own.
        std::erase_if(headers, [](const ffi::FfiHeader& h) { return is_named(h, {"content-type"}); });
        std::optional<base::Url> document;
        if (candidate->is_document) {
            headers.push_back(header("Content-Type", "text/html; charset=utf-8"));
            if (candidate->csp)
                headers.push_back(header("Content-Security-Policy", *candidate->csp));
            document = candidate->url;
        } else {
            headers.push_back(header("Content-Type", "text/javascript; charset=utf-8"));
        }
        // A document's source is handled as a module, while a plain script leaves the kind to be
        // detected.
        auto kind = candidate->is_document ? tavelin::ts::ScriptKind::module : tavelin::ts::ScriptKind::detect;
        auto output = transform_on_big_stack(text, display_url(candidate->url), kind, document);
        // Returning here discards the edited headers, so the browser loads the original itself.
        if (!output)
            return continue_request(id);
        transformed.assign(output->begin(), output->end());
        body = &transformed;
    }
    Json header_list = Json::array();
    for (const auto& h : headers)
        header_list.push_back(Json{{"name", h.name}, {"value", h.value}});
    // The DevTools protocol takes the body as Base64, which also carries binary responses
    // unchanged.
    return command("Fetch.fulfillRequest", Json{{"requestId", id},
                                                {"responseCode", response->status},
                                                {"responseHeaders", std::move(header_list)},
                                                {"body", base64(*body)}});
}

}  // namespace

TsResult<std::optional<ffi::FfiCdpCommand>> ts_loaded(std::string_view paused_params_json,
                                                      const ffi::FfiTsContext& context,
                                                      const std::optional<ffi::FfiTsLoaded>& response)
{
    return for_request<ffi::FfiCdpCommand>(paused_params_json, [&](const Json& event, const std::string& id) {
        return loaded_command(event, id, context, response);
    });
}

// Continues a request without looking at its URL, type or frame; an unparsable event is still an
// error and one without an id still gives nothing.
TsResult<std::optional<ffi::FfiCdpCommand>> ts_continue(std::string_view params_json)
{
    return for_request<ffi::FfiCdpCommand>(params_json,
                                           [](const Json&, const std::string& id) { return continue_request(id); });
}

}  // namespace tavelin::ts_pages
