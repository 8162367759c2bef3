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
    constexpr std::string_view map_comment = "//# sourceMappingURL=data:application/json;charset=utf-8;base64,";
    const std::string map = detail::source_map_json(file, source, output.mappings);
    // One allocation for the whole text: the map is the larger part of it.
    code.reserve(code.size() + 1 + map_comment.size() + (map.size() + 2) / 3 * 4 + 1);
    if (code.empty() || code.back() != '\n')
        code += '\n';
    code += map_comment;
    detail::append_base64(code, map);
    code += '\n';
    return std::move(code);
}

}  // namespace tavelin::ts
