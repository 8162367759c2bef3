// Frames and execution contexts as the DevTools events report them, and the
// URL rules that decide whether a paused request belongs to its frame.

#include "core/ts/pages/ts_pages.h"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>

#include "core/base/text.h"

namespace tavelin::ts_pages {

namespace {

using ReadResult = tl::expected<ffi::FfiTsFrame, std::string>;

// The error is a bare reason without the event's name, which the caller puts in front of it.
tl::expected<std::string, std::string> required_text(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end())
        return tl::unexpected("missing field `" + std::string(key) + "`");
    if (!it->is_string())
        return tl::unexpected("field `" + std::string(key) + "` is not a string");
    return it->get<std::string>();
}

// Absence is a success with an empty optional. A field that is present but null is not a string,
// so it is an error like a number would be.
tl::expected<std::optional<std::string>, std::string> optional_text(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end())
        return std::optional<std::string>();
    if (!it->is_string())
        return tl::unexpected("field `" + std::string(key) + "` is not a string");
    return std::optional<std::string>(it->get<std::string>());
}

// Shared by ts_frame_navigated and ts_frame_tree, so both accept the same frame shape. Fields it
// does not ask for are ignored.
ReadResult read_navigated_frame(const Json& value)
{
    if (!value.is_object())
        return tl::unexpected(std::string("expected an object, got ") + value.type_name());
    auto id = required_text(value, "id");
    // Each lookup runs if the one before it succeeded and otherwise passes that error on, so
    // origin ends up holding the first failure and one check covers all three fields.
    auto url = id ? required_text(value, "url") : tl::unexpected(id.error());
    auto origin = url ? required_text(value, "securityOrigin") : tl::unexpected(url.error());
    if (!origin)
        return tl::unexpected(origin.error());
    auto parent = optional_text(value, "parentId");
    if (!parent)
        return tl::unexpected(parent.error());
    auto fragment = optional_text(value, "urlFragment");
    if (!fragment)
        return tl::unexpected(fragment.error());
    return ffi::FfiTsFrame{std::move(*id), std::move(*parent), *url + fragment->value_or(""), std::move(*origin)};
}

// Lookups can be chained without checks, because a missing member or a non-object yields a null
// that the next lookup accepts too. The reference points into value or at the static null, so
// value must outlive it.
const Json& member_or_null(const Json& value, const char* key)
{
    static const Json null_value;
    if (!value.is_object())
        return null_value;
    auto it = value.find(key);
    return it == value.end() ? null_value : *it;
}

}  // namespace

std::optional<std::filesystem::path> local_path(const base::Url& url)
{
    if (url.scheme != "file" || (url.host && !url.host->empty()) || url.has_opaque_path)
        return std::nullopt;
    auto decoded = base::percent_decode(url.path);
    // The tests run on the decoded text because %00 becomes a NUL only then. Calls that take a C
    // string would stop at it and open a different, shorter name.
    if (decoded.empty() || decoded.front() != '/' || decoded.find('\0') != std::string::npos)
        return std::nullopt;
    return std::filesystem::path(decoded);
}

TsResult<ffi::FfiTsFrame> ts_frame_navigated(std::string_view params_json)
{
    auto event = parse_event(params_json);
    if (!event)
        return tl::unexpected(std::move(event.error()));
    auto frame = read_navigated_frame(member_or_null(*event, "frame"));
    if (!frame)
        return tl::unexpected(invalid("bad Page.frameNavigated: " + frame.error()));
    return std::move(*frame);
}

// Walks the tree with its own stack instead of recursion. One bad node anywhere refuses the whole
// result, so a caller gets a full list or none.
TsResult<std::vector<ffi::FfiTsFrame>> ts_frame_tree(std::string_view result_json)
{
    auto result = parse_event(result_json);
    if (!result)
        return tl::unexpected(std::move(result.error()));
    std::vector<ffi::FfiTsFrame> frames;
    // The stack holds pointers into result, which is not changed during the walk. A missing
    // frameTree starts it with a null node, which the object check below rejects.
    std::vector<const Json*> stack{&member_or_null(*result, "frameTree")};
    while (!stack.empty()) {
        const Json& node = *stack.back();
        stack.pop_back();
        if (!node.is_object())
            return tl::unexpected(
                invalid(std::string("bad Page.getFrameTree result: expected an object, got ") + node.type_name()));
        auto frame_value = node.find("frame");
        if (frame_value == node.end())
            return tl::unexpected(invalid("bad Page.getFrameTree result: missing field `frame`"));
        auto frame = read_navigated_frame(*frame_value);
        if (!frame)
            return tl::unexpected(invalid("bad Page.getFrameTree result: " + frame.error()));
        frames.push_back(std::move(*frame));
        if (auto children = node.find("childFrames"); children != node.end()) {
            if (!children->is_array())
                return tl::unexpected(invalid("bad Page.getFrameTree result: field `childFrames` is not a list"));
            // Children are pushed in order and popped from the back, so a parent precedes its
            // children and the last child comes first: M with children A and B, where A has A1,
            // gives M, B, A, A1.
            for (const auto& child : *children)
                stack.push_back(&child);
        }
    }
    return frames;
}

TsResult<std::string> ts_frame_detached(std::string_view params_json)
{
    auto event = parse_event(params_json);
    if (!event)
        return tl::unexpected(std::move(event.error()));
    const Json& id = member_or_null(*event, "frameId");
    if (!id.is_string())
        return tl::unexpected(invalid("Page.frameDetached without a frameId"));
    return id.get<std::string>();
}

// Unreadable JSON is an error, but a context that is not a frame's default one, or that names no
// frame, is an empty success: such events are ordinary and can be skipped.
TsResult<std::optional<ffi::FfiTsDocumentContext>> ts_context_created(std::string_view params_json)
{
    auto event = parse_event(params_json);
    if (!event)
        return tl::unexpected(std::move(event.error()));
    const Json& context = member_or_null(*event, "context");
    const Json& aux = member_or_null(context, "auxData");
    const Json& is_default = member_or_null(aux, "isDefault");
    // The type is checked before get<bool>, which throws on a value that is not a boolean. The
    // text "true" therefore does not count.
    if (!is_default.is_boolean() || !is_default.get<bool>())
        return std::nullopt;
    const Json& frame_id = member_or_null(aux, "frameId");
    if (!frame_id.is_string())
        return std::nullopt;
    const Json& origin = member_or_null(context, "origin");
    auto parsed = base::parse_url(origin.is_string() ? origin.get<std::string>() : std::string());
    bool opaque = !parsed || parsed->origin() == "null";
    return ffi::FfiTsDocumentContext{frame_id.get<std::string>(), opaque};
}

bool same_document_url(std::string_view a, const base::Url& b)
{
    auto left = base::parse_url(a);
    if (!left)
        return false;
    base::Url right = b;
    // Resetting drops the fragment altogether instead of leaving it empty, so a URL ending in a
    // bare # equals one without it.
    left->fragment.reset();
    right.fragment.reset();
    return left->href() == right.href();
}

bool ts_same_document(std::string_view a, std::string_view b)
{
    auto right = base::parse_url(b);
    return right && same_document_url(a, *right);
}

// Tells whether the resource lies in the document's folder or below it on disk. Both must exist
// there, apart from the document's own file name, since just its folder is resolved.
bool file_within(const base::Url& document, const base::Url& resource)
{
    // This has to look at the path before decoding. Decoded, lib%2Fb.ts would turn into lib/b.ts,
    // with a separator the URL's own segments do not have. Lowercasing lets one search catch both
    // %2F and %2f.
    auto raw = base::ascii_lowercase(resource.path);
    if (raw.find("%2f") != std::string::npos || raw.find("%5c") != std::string::npos)
        return false;
    auto document_path = local_path(document);
    auto resource_path = local_path(resource);
    if (!document_path || !resource_path)
        return false;
    auto folder = document_path->parent_path();
    if (folder.empty())
        return false;
    std::error_code error;
    // Resolving links on both sides compares real locations: a link inside the folder that points
    // out of it fails, and a document opened through a linked folder still matches.
    auto canonical_folder = std::filesystem::canonical(folder, error);
    if (error)
        return false;
    auto canonical_resource = std::filesystem::canonical(*resource_path, error);
    if (error)
        return false;
    // The paths are compared by component, not by character, so /r/site does not contain
    // /r/site2/d.ts although the text is a prefix. The folder must be used up and the resource
    // must have something left, which rules out the folder itself.
    auto [folder_end, resource_at] = std::mismatch(canonical_folder.begin(), canonical_folder.end(),
                                                   canonical_resource.begin(), canonical_resource.end());
    return folder_end == canonical_folder.end() && resource_at != canonical_resource.end();
}

// The frame's reported origin decides for network URLs, not its URL, so a frame whose origin is
// null is refused even when the URLs agree. File URLs have no origin to compare and go by folder
// instead; a file and a network URL never match.
bool same_origin(const ffi::FfiTsFrame& frame, const base::Url& url)
{
    auto frame_url = base::parse_url(frame.url);
    if (!frame_url || frame.origin == "null")
        return false;
    if (frame_url->scheme == "file" || url.scheme == "file")
        return frame_url->scheme == "file" && url.scheme == "file" && file_within(*frame_url, url);
    return url.origin() == frame.origin;
}

bool same_origin_urls(std::string_view a, const base::Url& b)
{
    auto left = base::parse_url(a);
    if (!left)
        return false;
    auto origin = left->origin();
    // Opaque origins all serialise to null, so without the first test two unrelated data: URLs
    // would look like the same origin.
    return origin != "null" && origin == b.origin();
}

// The first matching header decides; a later one is not consulted even if the first proves useless
// to the caller.
std::optional<std::string> referer(const std::vector<ffi::FfiHeader>& headers)
{
    auto found =
        std::find_if(headers.begin(), headers.end(), [](const ffi::FfiHeader& h) { return is_named(h, {"referer"}); });
    if (found == headers.end())
        return std::nullopt;
    return found->value;
}

bool referrer_matches(const std::vector<ffi::FfiHeader>& headers, const base::Url& url)
{
    auto value = referer(headers);
    return value && same_origin_urls(*value, url);
}

// Judges literal addresses and looks nothing up, so a name such as localhost is not private here,
// whatever it resolves to.
bool is_private_host(const base::Url& url)
{
    if (!url.host || url.host->empty())
        return false;
    const std::string& host = *url.host;
    auto private_v4 = [](const unsigned char* b) {
        return (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) || b[0] == 10 || b[0] == 127 ||
               (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168) ||
               (b[0] == 169 && b[1] == 254) || (b[0] == 100 && b[1] >= 64 && b[1] <= 127);
    };
    unsigned char bytes[16] = {};
    // A URL writes an IPv6 host in brackets, which inet_pton does not accept, so they are cut off
    // first. The host is known to be non-empty here, as front and back require.
    if (host.front() == '[' && host.back() == ']') {
        std::string inner = host.substr(1, host.size() - 2);
        if (inet_pton(AF_INET6, inner.c_str(), bytes) != 1)
            return false;
        static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(mapped, mapped + 12, bytes))
            return private_v4(bytes + 12);
        // Fifteen zero bytes followed by 0 or 1 are the unspecified address :: and the loopback
        // ::1.
        bool zero_head = std::all_of(bytes, bytes + 15, [](unsigned char b) { return b == 0; });
        if (zero_head && (bytes[15] == 0 || bytes[15] == 1))
            return true;
        // The mask keeps the top two bits of the second byte, so fe80 to febf match: 0xbf & 0xc0
        // is 0x80. For fec0 the result is 0xc0 and the address is not private.
        return bytes[0] == 0xfc || bytes[0] == 0xfd || (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80);
    }
    if (inet_pton(AF_INET, host.c_str(), bytes) != 1)
        return false;
    return private_v4(bytes);
}

std::string display_url(const base::Url& url)
{
    return url.href_without_credentials();
}

// The pointer refers to an element of context.frames, so it is valid only while the context lives
// and its list is unchanged. An unknown id gives null.
const ffi::FfiTsFrame* find_frame(const ffi::FfiTsContext& context, std::string_view id)
{
    for (const auto& frame : context.frames)
        if (frame.id == id)
            return &frame;
    return nullptr;
}

}  // namespace tavelin::ts_pages
