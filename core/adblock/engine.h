#pragma once
// The compiled form of the filter lists: decides whether a network request is
// blocked and which page elements are hidden on a URL, and is written to and
// read back from the cache file engine.bin.
//
// Threads: an engine never changes after it is built; any number of threads
// may call check and cosmetic on one engine at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

namespace tavelin::adblock {

struct FilterList {
    std::string name;
    std::string text;
};

enum class ResourceType : std::uint8_t {
    Document,
    Subdocument,
    Stylesheet,
    Script,
    Image,
    Font,
    Object,
    Xhr,
    Ping,
    Media,
    Websocket,
    Other,
};

struct RequestInfo {
    std::string_view url;
    std::string_view source_url;  // the top-level page; empty when the caller has none
    ResourceType resource_type = ResourceType::Other;
};

struct Decision {
    std::optional<std::string> redirect;
    std::optional<std::string> filter;  // the matching blocking rule as written in its list
    bool blocked = false;
    bool important = false;

    friend bool operator==(const Decision&, const Decision&) = default;
};

struct AdblockError {
    enum class Kind { header, resource_cache, compiled_cache };
    Kind kind = Kind::header;
    std::string detail;

    // "invalid adblock cache header", "invalid adblock resource cache: {}" or
    // "invalid compiled adblock cache: {}".
    [[nodiscard]] std::string message() const;
};

namespace detail {
struct Tables;
}

class AdblockEngine {
public:
    // Compiles the lists in the order given; never fails (rules that cannot be
    // read or cannot apply are left out). No lists: an engine that blocks
    // nothing and hides nothing.
    [[nodiscard]] static AdblockEngine from_lists(std::span<const FilterList> lists);

    // Reads an engine.bin; loads the compiled tables without reading rules.
    [[nodiscard]] static tl::expected<AdblockEngine, AdblockError> deserialize(std::span<const std::uint8_t> bytes);

    // The whole engine.bin: magic, resource JSON length and text, tables.
    [[nodiscard]] std::vector<std::uint8_t> serialize() const;

    [[nodiscard]] Decision check(const RequestInfo& request) const;

    // One rule hiding every selector that applies on `url`, sorted and joined
    // by ", ", or the empty text.
    [[nodiscard]] std::string cosmetic(std::string_view url) const;

    // Every hiding selector the engine holds, each once, ascending by bytes.
    [[nodiscard]] std::vector<std::string_view> selectors() const;

    // Replaces the resource records (kept only to be written back).
    void use_resources(nlohmann::json resources);
    [[nodiscard]] const nlohmann::json& resources() const;

    AdblockEngine(AdblockEngine&&) noexcept;
    AdblockEngine& operator=(AdblockEngine&&) noexcept;
    ~AdblockEngine();

private:
    explicit AdblockEngine(std::unique_ptr<detail::Tables> tables);

    std::unique_ptr<detail::Tables> tables_;
};

}  // namespace tavelin::adblock
