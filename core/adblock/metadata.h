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
    std::vector<std::string> skipped_names;  // list files left out: not UTF-8
};

// Compact, keys in the order etag, last_modified, fetched_at, rules.
[[nodiscard]] std::string write_list_metadata(const ListMetadata& meta);
// etag and last_modified may be missing or null; fetched_at and rules are required.
[[nodiscard]] std::optional<ListMetadata> read_list_metadata(std::string_view text);

// Compact: built_at, list_names, skipped_names when there are any,
// format_version 1.
[[nodiscard]] std::string write_engine_metadata(const EngineMetadata& meta);
// built_at, list_names and format_version required; format_version must be
// 1. skipped_names may be missing (earlier files never hold it).
[[nodiscard]] std::optional<EngineMetadata> read_engine_metadata(std::string_view text);

// The file's own modification time (a link is not followed).
[[nodiscard]] std::optional<base::SystemTime> modification_time(const std::filesystem::path& file);
[[nodiscard]] base::Result<std::string> read_file(const std::filesystem::path& file);

}  // namespace tavelin::adblock
