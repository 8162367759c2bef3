// The interface's TypeScript-page functions, each the library's own.

#include "core/ts/pages/ts_pages.h"

namespace tavelin::ffi::impl {

// The ts_pages:: qualifier is needed here and in the functions below: they share their names with
// the library's, so an unqualified call with the same arguments would find the wrapper itself and
// recurse without end.
tl::expected<std::vector<FfiCdpCommand>, FfiTsError> ts_setup_commands()
{
    return ts_pages::ts_setup_commands();
}

// The interface passes owned strings while the library reads a view of them. The parameter lives
// until the call returns, and the frame handed back holds strings of its own.
tl::expected<FfiTsFrame, FfiTsError> ts_frame_navigated(std::string params_json)
{
    return ts_pages::ts_frame_navigated(params_json);
}

tl::expected<std::string, FfiTsError> ts_frame_detached(std::string params_json)
{
    return ts_pages::ts_frame_detached(params_json);
}

tl::expected<std::vector<FfiTsFrame>, FfiTsError> ts_frame_tree(std::string result_json)
{
    return ts_pages::ts_frame_tree(result_json);
}

tl::expected<std::optional<FfiTsDocumentContext>, FfiTsError> ts_context_created(std::string params_json)
{
    return ts_pages::ts_context_created(params_json);
}

tl::expected<std::optional<FfiTsPaused>, FfiTsError> ts_request_paused(std::string params_json, FfiTsContext context)
{
    return ts_pages::ts_request_paused(params_json, context);
}

tl::expected<std::optional<FfiCdpCommand>, FfiTsError> ts_continue(std::string params_json)
{
    return ts_pages::ts_continue(params_json);
}

// A URL that is not a readable regular file, or a file longer than max_bytes, comes back as an
// empty optional inside a successful result, not as an error.
tl::expected<std::optional<FfiTsLoaded>, FfiTsError> ts_load_file(std::string url, std::uint64_t max_bytes)
{
    return ts_pages::ts_load_file(url, max_bytes);
}

tl::expected<std::optional<FfiCdpCommand>, FfiTsError> ts_loaded(std::string paused_params_json, FfiTsContext context,
                                                                 std::optional<FfiTsLoaded> response)
{
    return ts_pages::ts_loaded(paused_params_json, context, response);
}

tl::expected<std::optional<FfiCdpCommand>, FfiTsError> ts_binding_called(std::string params_json)
{
    return ts_pages::ts_binding_called(params_json);
}

tl::expected<std::optional<FfiCdpCommand>, FfiTsError> ts_binding_refused(std::string params_json, std::string message)
{
    return ts_pages::ts_binding_refused(params_json, message);
}

bool ts_same_document(std::string a, std::string b)
{
    return ts_pages::ts_same_document(a, b);
}

}  // namespace tavelin::ffi::impl
