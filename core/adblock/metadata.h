#pragma once
// The JSON companions of cached lists and of engine.bin, and the small file
// helpers the cache shares. Internal to core/adblock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adblock/updater.h"
#include "core/base/result.h"
#include "core/base/time.h"

namespace tavelin::adblock {

struct ListMetadata {
    Validators validators;
    base::SystemTime fetched_at;
    std::size_t rules = 0;
};

struct EngineMetadata {
    base::SystemTime built_at;
    std::vector<std::string> list_names;
};

// Compact, keys in the order etag, last_modified, fetched_at, rules.
[[nodiscard]] std::string write_list_metadata(const ListMetadata& meta);
// etag and last_modified may be missing or null; fetched_at and rules are required.
[[nodiscard]] std::optional<ListMetadata> read_list_metadata(std::string_view text);

// Compact: built_at, list_names, format_version 1.
[[nodiscard]] std::string write_engine_metadata(const EngineMetadata& meta);
// All three keys required; format_version must be 1.
[[nodiscard]] std::optional<EngineMetadata> read_engine_metadata(std::string_view text);

// The file's own modification time (a link is not followed).
[[nodiscard]] std::optional<base::SystemTime> modification_time(const std::filesystem::path& file);
[[nodiscard]] base::Result<std::string> read_file(const std::filesystem::path& file);

}  // namespace tavelin::adblock
