#pragma once
// Internal: the agent's streamed "session/update" notifications turned into
// AgentEvents calls, the tool tracker behind the image and written-file
// reports, and the tab context block of a prompt. The tracker is not
// synchronised: its owner holds a lock around each dispatch.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/acp/acp.h"
#include "core/base/log.h"

namespace tavelin::acp {

class ToolTracker {
public:
    // `cwd` as given; its symbolic links are resolved once here.
    explicit ToolTracker(std::filesystem::path cwd);

    // Reports each new PNG image of the call, and, once an edit call
    // completes, each path it touched inside the working folder that this
    // session has not reported yet.
    void observe(AgentEvents& events, const std::string& id, const std::optional<std::string>& kind,
                 const std::optional<std::string>& status, const nlohmann::json& content,
                 const nlohmann::json& locations);

private:
    struct OpenCall {
        std::vector<std::filesystem::path> paths;
        bool edit = false;
    };

    bool inside_folder(const std::filesystem::path& path) const;

    std::filesystem::path cwd_;
    std::filesystem::path canonical_cwd_;
    std::map<std::string, OpenCall> open_;
    std::map<std::string, std::set<std::uint64_t>> images_;
    std::set<std::filesystem::path> reported_;
};

// The session's options when `update` is a "config_option_update" that fits,
// else none.
std::optional<nlohmann::json> config_option_update(const nlohmann::json& update);

// Calls `events` for one ACP session update. Unknown kinds are ignored; an
// update of a known kind that does not fit ACP is dropped with a warning
// naming only its kind.
void dispatch_update(AgentEvents& events, ToolTracker& tracker, const nlohmann::json& update, const base::Log& log);

// The first block of a prompt about the tab the user is looking at: an
// embedded text resource when the agent accepts those, else a text block.
nlohmann::json context_block(const TabContext& tab, bool embedded);

// True when `path` starts with `prefix`, compared component by component as
// detail::same_path compares.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace tavelin::acp
