#include "core/ts/edits.h"
#include "core/ts/parser.h"
#include "core/ts/scanner.h"
#include "core/ts/ts.h"

namespace tavelin::ts {

tl::expected<std::string, TsError> transform(std::string_view source, std::string_view file, ScriptKind kind)
{
    if (source.size() > max_source_bytes)
        return tl::unexpected(TsError{TooLarge{source.size(), max_source_bytes}});
    detail::Scanner scanner(source);
    detail::ParseOutput parsed;
    try {
        parsed = detail::parse(scanner, kind);
    } catch (const detail::Refusal& refusal) {
        return tl::unexpected(TsError{syntax_error(file, source, {refusal.finding})});
    }
    if (kind == ScriptKind::classic && parsed.first_module_statement) {
        Finding finding{Severity::error, "`import` and `export` need a module script", {*parsed.first_module_statement}};
        return tl::unexpected(TsError{syntax_error(file, source, {finding})});
    }
    if (!parsed.early_errors.empty())
        return tl::unexpected(TsError{syntax_error(file, source, parsed.early_errors)});
    if (!parsed.transform_errors.empty())
        return tl::unexpected(TsError{syntax_error(file, source, parsed.transform_errors)});

    detail::Output output = detail::write_output(source, std::move(parsed.edits), scanner.token_starts());
    std::string& code = output.code;
    detail::append_map_trailer(code, file, source, output.mappings);
    return std::move(code);
}

}  // namespace tavelin::ts
