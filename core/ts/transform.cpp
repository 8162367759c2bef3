#include <optional>

#include "core/ts/edits.h"
#include "core/ts/parser.h"
#include "core/ts/scanner.h"
#include "core/ts/ts.h"

namespace tavelin::ts {
namespace {

// The largest working buffers of this thread's last transform, given to the
// next: a large source's megabytes of token starts, edits and mappings then
// stay with the thread rather than going back to the system after each call
// and being faulted in again.
struct Buffers {
    std::vector<std::uint32_t> token_starts;
    detail::Edits edits;
    std::string mappings;
};
thread_local Buffers buffers;

}  // namespace

tl::expected<std::string, TsError> transform(std::string_view source, std::string_view file, ScriptKind kind)
{
    if (source.size() > max_source_bytes)
        return tl::unexpected(TsError{TooLarge{source.size(), max_source_bytes}});
    detail::Scanner scanner(source, std::move(buffers.token_starts));
    detail::ParseOutput parsed;
    std::optional<detail::Refusal> refused;
    try {
        parsed = detail::parse(scanner, kind, std::move(buffers.edits));
    } catch (const detail::Refusal& refusal) {
        refused = refusal;
    }
    // Where a module's `await` is the operator a script's can be a name
    // (`await (4)`, `await - 1`, `await` at a line's end): a detect text that
    // is no module, or that could not be read as one, is read as the script.
    if (kind == ScriptKind::detect && (refused || parsed.read_again_as_script)) {
        detail::Scanner again(source, scanner.take_token_starts());
        try {
            detail::ParseOutput script = detail::parse(again, ScriptKind::classic, std::move(parsed.edits));
            if (!script.first_module_statement) {
                scanner = std::move(again);
                parsed = std::move(script);
                refused.reset();
            }
        } catch (const detail::Refusal& refusal) {
            if (!refused)
                refused = refusal;
        }
    }
    if (refused)
        return tl::unexpected(TsError{syntax_error(file, source, {refused->finding})});
    if (kind == ScriptKind::classic && parsed.first_module_statement) {
        Finding finding{
            Severity::error, "`import` and `export` need a module script", {*parsed.first_module_statement}};
        return tl::unexpected(TsError{syntax_error(file, source, {finding})});
    }
    if (!parsed.early_errors.empty())
        return tl::unexpected(TsError{syntax_error(file, source, parsed.early_errors)});
    if (!parsed.transform_errors.empty())
        return tl::unexpected(TsError{syntax_error(file, source, parsed.transform_errors)});

    detail::Output output =
        detail::write_output(source, parsed.edits, scanner.token_starts(), std::move(buffers.mappings));
    std::string& code = output.code;
    detail::append_map_trailer(code, file, source, output.mappings);
    buffers = {scanner.take_token_starts(), std::move(parsed.edits), std::move(output.mappings)};
    return std::move(code);
}

}  // namespace tavelin::ts
