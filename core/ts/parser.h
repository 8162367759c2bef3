#pragma once
// The recursive-descent TypeScript parser. It builds no tree: while it reads
// it records what the output needs (the edits that blank type syntax and
// rewrite enums, namespaces and parameter properties), the scopes and
// bindings the early errors and import elision need, and the findings.
// Internal to core/ts; one parser reads one source once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ts/edits.h"
#include "core/ts/scanner.h"
#include "core/ts/ts.h"

namespace tavelin::ts::detail {

struct ParseOutput {
    Edits edits;
    std::vector<Finding> early_errors;      // semantic checks
    std::vector<Finding> transform_errors;  // what no browser module can run
    bool is_module = false;
    std::optional<Label> first_module_statement;
    // A "detect" text that turned out a script but read some `await` as the
    // module's operator: only a second reading as a script reads it right.
    bool read_again_as_script = false;
};

// Parses `source` with the goal of `kind`; throws Refusal at the first syntax
// error or past max_nesting. The edits are recorded in `room`'s stores, emptied.
ParseOutput parse(Scanner& scanner, ScriptKind kind, Edits room = {});

}  // namespace tavelin::ts::detail
