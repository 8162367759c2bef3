#pragma once
// TypeScript pages in the core: the DevTools commands that switch them on, the
// readers of the frame and context events, the decisions for paused script
// and document requests, the page binding's answers, local file reading and
// the guarded transform (nesting check, then a fresh thread with a 1 GiB
// stack). Nothing is kept between calls except the message-id counter; every
// function may run on any thread. The shell sends each returned command
// unchanged and never routes a reply back.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/base/url.h"
#include "core/ts/ts.h"
#include "ffi_generated.h"

namespace tavelin::ts_pages {

using Json = nlohmann::ordered_json;

template <typename T>
using TsResult = tl::expected<T, ffi::FfiTsError>;

inline constexpr std::size_t max_event_bytes = 8'388'608;
inline constexpr std::size_t max_inline_source_bytes = 2'097'152;
inline constexpr std::uint64_t max_load_bytes = 2'097'152;
inline constexpr std::size_t transform_stack_bytes = 1'073'741'824;
inline constexpr std::int64_t first_message_id = 1'073'741'824;
inline constexpr std::string_view binding_name = "__tavelinTsTransform";
inline constexpr std::string_view world_name = "tavelin-ts";
inline constexpr std::string_view resolve_function = "__tavelinTsResolve";
inline constexpr std::string_view sandbox_csp = "sandbox allow-scripts allow-modals";

ffi::FfiTsError invalid(std::string message);
ffi::FfiTsError internal(std::string message);
// The error's message alone.
const std::string& message_of(const ffi::FfiTsError& error);

// --- Messages -----------------------------------------------------------

// {"id","method","params"} in compact form; the id is the next draw from the
// process-wide counter that starts at first_message_id.
ffi::FfiCdpCommand command(std::string_view method, Json params);
// Refuses text over max_event_bytes unread, and text that is not one JSON value.
TsResult<Json> parse_event(std::string_view params_json);
ffi::FfiHeader header(std::string_view name, std::string_view value);
// Names compared with ASCII letters folded, every other byte exactly.
bool is_named(const ffi::FfiHeader& header, const std::vector<std::string_view>& names);

struct BindingCall {
    std::string name;
    std::string payload;
    std::int64_t execution_context_id = 0;
};
std::optional<BindingCall> read_binding_call(const Json& event);

// The loader that runs in every document's "tavelin-ts" world.
std::string_view loader_source();
// Runtime.enable, Runtime.addBinding, Page.enable, the loader at document
// start, Fetch.enable with the eight request patterns; in sending order.
TsResult<std::vector<ffi::FfiCdpCommand>> ts_setup_commands();
// One line that throws: SyntaxError "file:line:column: message" for invalid
// TypeScript, Error with the display text otherwise.
std::string response_error_script(const tavelin::ts::TsError& error);
// "throw new {class}({js_string(message)});\n"
std::string throw_script(std::string_view error_class, std::string_view message);
// "__tavelinTsResolve(id, null, "message")"
std::string resolve_error(std::uint64_t id, std::string_view message);

// --- Transform execution ------------------------------------------------

// Nothing, or why the source nests too deeply to be parsed: more than
// tavelin::ts::max_nesting open brackets or unmatched "<", or counted
// operators in one expression. A cheap early refusal with its own messages,
// not the guarantee: the parser's own bound (core/ts/ts.h) is.
std::optional<std::string> check_nesting(std::string_view source);

// Runs `job` on a new joined thread "tavelin-ts" with a 1 GiB stack, a margin
// far above what the parser's bound lets a transform use. An exception
// leaving the job is Internal "the TypeScript transform failed"; a thread that
// cannot start is Internal "cannot start the TypeScript thread: ...".
TsResult<std::optional<std::string>> run_on_big_stack(const std::function<std::optional<std::string>()>& job);
// The same with the stack size as a parameter, so a failed start can be shown.
TsResult<std::optional<std::string>> run_on_thread(const std::function<std::optional<std::string>()>& job,
                                                   std::size_t stack_bytes);

// The JavaScript of a fetched script, or with `document` its wrapper page.
TsResult<std::string> transform_on_big_stack(std::string_view source, std::string_view file,
                                             tavelin::ts::ScriptKind kind, const std::optional<base::Url>& document);

TsResult<std::optional<ffi::FfiCdpCommand>> ts_binding_called(std::string_view params_json);
TsResult<std::optional<ffi::FfiCdpCommand>> ts_binding_refused(std::string_view params_json, std::string_view message);

// A regular local file named by a file: URL, at most max_bytes long; nothing
// for everything else (links, folders, pipes and devices are never opened
// in a way that could block).
TsResult<std::optional<ffi::FfiTsLoaded>> ts_load_file(std::string_view url, std::uint64_t max_bytes);

// --- Frames and contexts ------------------------------------------------

TsResult<ffi::FfiTsFrame> ts_frame_navigated(std::string_view params_json);
TsResult<std::vector<ffi::FfiTsFrame>> ts_frame_tree(std::string_view result_json);
TsResult<std::string> ts_frame_detached(std::string_view params_json);
TsResult<std::optional<ffi::FfiTsDocumentContext>> ts_context_created(std::string_view params_json);
bool ts_same_document(std::string_view a, std::string_view b);

bool same_origin(const ffi::FfiTsFrame& frame, const base::Url& url);
bool file_within(const base::Url& document, const base::Url& resource);
bool same_origin_urls(std::string_view a, const base::Url& b);
bool same_document_url(std::string_view a, const base::Url& b);
// The value of the first Referer header.
std::optional<std::string> referer(const std::vector<ffi::FfiHeader>& headers);
bool referrer_matches(const std::vector<ffi::FfiHeader>& headers, const base::Url& url);
bool is_private_host(const base::Url& url);
std::string display_url(const base::Url& url);
// The local path a file: URL names, percent-decoded; nothing for a remote host.
std::optional<std::filesystem::path> local_path(const base::Url& url);
const ffi::FfiTsFrame* find_frame(const ffi::FfiTsContext& context, std::string_view id);

// --- Paused requests ----------------------------------------------------

struct Candidate {
    base::Url url;
    std::vector<ffi::FfiHeader> headers;
    std::string first_party_url;
    std::optional<std::string> frame_url;
    std::optional<std::string> csp;
    bool is_document = false;
    bool credentials = false;

    // Nothing: the browser loads the request natively.
    static std::optional<Candidate> from_event(const Json& event, const ffi::FfiTsContext& context);
};

ffi::FfiCdpCommand continue_request(std::string_view request_id);
TsResult<std::optional<ffi::FfiTsPaused>> ts_request_paused(std::string_view params_json,
                                                            const ffi::FfiTsContext& context);
TsResult<std::optional<ffi::FfiCdpCommand>> ts_loaded(std::string_view paused_params_json,
                                                      const ffi::FfiTsContext& context,
                                                      const std::optional<ffi::FfiTsLoaded>& response);
TsResult<std::optional<ffi::FfiCdpCommand>> ts_continue(std::string_view params_json);

}  // namespace tavelin::ts_pages
