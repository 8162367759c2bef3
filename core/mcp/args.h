#pragma once
// The argument records of the browser tools: what an agent sent in a
// tools/call, read strictly from its "arguments" object, written back as JSON
// for the audit log and described as a JSON Schema for the tool list. One
// table of fields per record drives all three, so they cannot drift apart.
//
// Everything here is pure and thread-safe; call it from any thread.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/result.h"

namespace tavelin::mcp {

// The records hold what the agent sent and nothing more: tools apply their own
// defaults and caps to absent optional values.

struct TabArgs {
    std::uint64_t tab = 0;

    friend bool operator==(const TabArgs&, const TabArgs&) = default;
};

struct TabOpenArgs {
    std::string url;
    bool focus = false;

    friend bool operator==(const TabOpenArgs&, const TabOpenArgs&) = default;
};

struct NavigateArgs {
    std::uint64_t tab = 0;
    std::string url;

    friend bool operator==(const NavigateArgs&, const NavigateArgs&) = default;
};

struct ReadPageArgs {
    std::uint64_t tab = 0;
    std::optional<std::uint64_t> max_chars;

    friend bool operator==(const ReadPageArgs&, const ReadPageArgs&) = default;
};

struct ClickArgs {
    std::uint64_t tab = 0;
    std::string ref;

    friend bool operator==(const ClickArgs&, const ClickArgs&) = default;
};

struct TypeTextArgs {
    std::uint64_t tab = 0;
    std::string ref;
    std::string text;
    bool submit = false;

    friend bool operator==(const TypeTextArgs&, const TypeTextArgs&) = default;
};

struct ScrollArgs {
    std::uint64_t tab = 0;
    std::int64_t dy = 0;

    friend bool operator==(const ScrollArgs&, const ScrollArgs&) = default;
};

struct WaitForArgs {
    std::uint64_t tab = 0;
    std::optional<std::string> text;
    std::optional<std::string> selector;
    std::optional<std::uint64_t> timeout_ms;

    friend bool operator==(const WaitForArgs&, const WaitForArgs&) = default;
};

struct PressKeyArgs {
    std::uint64_t tab = 0;
    std::string key;
    std::vector<std::string> modifiers;

    friend bool operator==(const PressKeyArgs&, const PressKeyArgs&) = default;
};

struct SelectOptionArgs {
    std::uint64_t tab = 0;
    std::string ref;
    std::optional<std::string> value;
    std::optional<std::string> label;

    friend bool operator==(const SelectOptionArgs&, const SelectOptionArgs&) = default;
};

struct LoginArgs {
    std::uint64_t tab = 0;
    std::optional<std::uint64_t> choice;

    friend bool operator==(const LoginArgs&, const LoginArgs&) = default;
};

// The eleven records above, and only those.
template <class R>
concept ArgumentRecord = std::same_as<R, TabArgs> || std::same_as<R, TabOpenArgs> || std::same_as<R, NavigateArgs> ||
    std::same_as<R, ReadPageArgs> || std::same_as<R, ClickArgs> || std::same_as<R, TypeTextArgs> ||
    std::same_as<R, ScrollArgs> || std::same_as<R, WaitForArgs> || std::same_as<R, PressKeyArgs> ||
    std::same_as<R, SelectOptionArgs> || std::same_as<R, LoginArgs>;

// Reads a call's "arguments" into record R. `arguments` may be null (the call
// had none) or a JSON null; both read as an empty object. Keys are matched
// exactly; unknown keys are skipped with their values. Members are walked in
// the order the value holds them (byte order of keys for nlohmann::json), so
// of several bad values the first in that order is reported; a missing
// required field is reported only when every present value is good, naming
// the first missing one in record order.
//
// On failure the error (invalid_input) carries the whole JSON-RPC message,
// e.g. "failed to deserialize parameters: missing field `url`", ready for an
// error -32602 answer. The message quotes at most a short prefix of a bad
// string value.
template <ArgumentRecord R>
[[nodiscard]] base::Result<R> read_args(const nlohmann::json* arguments);

// Returns the record as a JSON object: every field under its key in record
// order, an absent optional value as null, defaults as applied. This is the
// "args" of an audit line before redaction.
template <ArgumentRecord R>
[[nodiscard]] nlohmann::ordered_json to_json(const R& record);

// Returns a fresh JSON Schema (draft 2020-12) of R's arguments, as the tool
// list shows it. Building one is not free: build it once and share it.
template <ArgumentRecord R>
[[nodiscard]] nlohmann::ordered_json input_schema();

}  // namespace tavelin::mcp
