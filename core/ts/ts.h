#pragma once
// TypeScript to JavaScript for TypeScript pages: which URLs and bodies count
// as TypeScript, the transform itself (our own parser; type syntax blanked so
// kept code keeps its place, enums, namespaces and parameter properties
// rewritten, early errors refused, an inline source map appended), the page
// binding's one-call answer, the wrapper page of a TypeScript document and the
// escaping every generated page relies on.
//
// Every function is pure: no state (but the working buffers transform keeps
// per thread for its next call), no files, no threads; any thread may call
// them.
//
// The one guarantee against deep input is the parser's own bound: every
// recursive step of the parser and of its passes counts one level against
// max_nesting, and the step past it refuses the source with a Syntax error,
// so no input overflows even an ordinary thread's stack. The callers' nesting
// check (core/ts/pages) only refuses the same sources earlier, with its own
// messages, and their 1 GiB stack is margin; neither is needed for safety.
// Every other failure inside transform is an exception (std::bad_alloc
// included) and leaves it as one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace tavelin::ts {

// How a source is parsed. Read from JSON as "module", "classic", "detect".
enum class ScriptKind : std::uint8_t {
    module,   // module goal
    classic,  // script goal; a top-level import or export declaration is refused
    detect,   // module exactly when an import or export declaration is present
};

// The kind a JSON text names, or nothing for any other text.
std::optional<ScriptKind> script_kind_from_text(std::string_view text);

inline constexpr std::size_t max_source_bytes = 5'242'880;
// Open levels (brackets, blocks, nested expressions, statements and types) the
// parser follows before it refuses the source at the first token past them;
// the callers' nesting check refuses at the same number.
inline constexpr std::size_t max_nesting = 1000;

struct Position {
    std::uint32_t line = 1;    // from 1
    std::uint32_t column = 1;  // from 1, in Unicode scalar values

    friend bool operator==(const Position&, const Position&) = default;
};

struct TooLarge {
    std::uint64_t size = 0;
    std::uint64_t limit = max_source_bytes;
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
};

struct Syntax {
    std::string file;
    std::string message;
    std::string excerpt;  // may be empty
    std::optional<Position> position;
    friend bool operator==(const Syntax&, const Syntax&) = default;
};

// Never produced by this transform (it needs no runtime helper), kept for the
// callers that show it.
struct Unsupported {
    std::string file;
    std::string helper_name;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
};

using TsError = std::variant<TooLarge, Syntax, Unsupported>;

// The error's text as the page's console shows it:
//   "TypeScript source is 5242881 bytes, over the 5242880-byte limit"
//   "app.ts:3:7: expected `)`\n    let a = (b"     (the excerpt line only when there is one)
//   "app.ts: unsupported TypeScript feature: it needs the runtime helper `__x`"
std::string display(const TsError& error);

// One finding of the parser or a check: a message and the byte spans it
// points at (offsets into the source).
struct Label {
    std::size_t start = 0;
    std::size_t end = 0;
    bool primary = true;
};

enum class Severity : std::uint8_t { error, warning, advice };

struct Finding {
    Severity severity = Severity::error;
    std::string message;
    std::vector<Label> labels;
};

// Builds the Syntax error of one stage's findings: the first error finding's
// message (with " (and {n} more)" for further errors), its place as line and
// column, and an excerpt of at most 120 characters of its line. Without error
// findings the message is "invalid TypeScript", with no position.
Syntax syntax_error(std::string_view file, std::string_view source, const std::vector<Finding>& findings);

// Returns the JavaScript of `source`, ending with an inline source map whose
// one source is named `file`, or why it cannot be had: TooLarge past
// max_source_bytes, Syntax for everything the parser and the checks refuse.
// `file` also names the source in error texts.
[[nodiscard]] tl::expected<std::string, TsError> transform(std::string_view source, std::string_view file,
                                                           ScriptKind kind);

// True when the URL text, up to its first "?" or "#", ends in ".ts" or ".mts"
// (ASCII letters in any case).
bool is_typescript_url(std::string_view url);

// True when a loaded body can be TypeScript source: UTF-8 without control
// bytes other than tab, line breaks, form feed and escape, and not an MPEG
// transport stream (which is served as ".ts" too).
bool looks_like_typescript_text(std::string_view body);

// The page binding's payload: {"id","url","kind","source"}, other keys ignored.
struct BindingRequest {
    std::uint64_t id = 0;
    std::string url;
    ScriptKind kind = ScriptKind::module;
    std::string source;
};

// The payload read strictly: nothing for a missing or repeated key, a value of
// the wrong type (a negative, fractional or too large id), an unknown kind or
// text after the object.
std::optional<BindingRequest> read_binding_request(std::string_view payload);

// The JavaScript expression that answers one binding call,
// `__tavelinTsResolve(id, "code", null)` or `__tavelinTsResolve(id, null, "error text")`,
// or nothing for an unreadable payload.
std::optional<std::string> handle_binding_payload(std::string_view payload);

// Under which origin the wrapper page of a TypeScript document may run its code.
struct DocumentPolicy {
    enum class Kind : std::uint8_t { none, local_origin, file };
    Kind kind = Kind::none;
    std::string origin;  // the serialised origin, for local_origin only

    friend bool operator==(const DocumentPolicy&, const DocumentPolicy&) = default;
};

DocumentPolicy document_policy(std::string_view url);

// The HTML page that replaces a top-level TypeScript document: it shows
// `source` as text and runs `code` as a module script only when the page's
// origin is the one document_policy(url) expects ("file://" for a file
// document, as Qt WebEngine reports it; "null" for a sandboxed one). `url`
// must carry no user name or password.
std::string document_wrapper(std::string_view url, std::string_view source, std::string_view code);

// "&", the quotation marks, "<" and ">" as HTML character references.
std::string escape_html(std::string_view text);
// The text as a JSON string literal (also a JavaScript one).
std::string js_string(std::string_view text);
// js_string with "<", ">" and "&" written as \u003c, \u003e and \u0026, so it
// may stand inside an HTML script element.
std::string script_safe_js_string(std::string_view text);

}  // namespace tavelin::ts
