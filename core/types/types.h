#pragma once
// The records the whole core shares about tabs, approvals and agent sessions,
// and the interface through which the core acts on the browser's tabs.
// Nothing here depends on the tool service.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "core/base/result.h"

namespace tavelin::types {

// The identity of one agent session: "agent-" and 32 lower-case hexadecimal
// digits for a chat, "routine-" and the run's id for a routine run, or an id
// an outside client chose. No structure is enforced here.
using AgentSessionId = std::string;

// A tab's id, from the browser's process-wide counter; never reused.
using TabId = std::uint64_t;

// One browser tab as the core sees it.
struct TabInfo {
    TabId id = 0;
    std::string url;
    std::string title;
    bool active = false;
    bool loading = false;
    std::optional<AgentSessionId> owner;  // absent for tabs the user opened
    bool agent_active = false;
    bool certificate_valid = false;

    friend bool operator==(const TabInfo&, const TabInfo&) = default;
};

// How `BrowserDriver::open_tab` opens a tab.
struct OpenTabOptions {
    bool focus = false;                   // bring the new tab to the front
    std::optional<AgentSessionId> owner;  // the session that will own the tab
    bool background = false;              // open it without switching to it

    friend bool operator==(const OpenTabOptions&, const OpenTabOptions&) = default;
};

// The kind of a risky action that needs the user's consent. The order is part
// of the core interface; the string forms are stored and sent as they are.
enum class ApprovalKind {
    SubmitForm,
    Purchase,
    SendMessage,
    Navigate,
    Login,
    Delete,
    Other,
};

// Returns the fixed string form: "submit_form", "purchase", "send_message",
// "navigate", "login", "delete" or "other".
[[nodiscard]] std::string_view to_string(ApprovalKind kind);

// Reads one of the seven string forms back, exactly (no other letter case).
// Any other text is an invalid_input error that names it.
[[nodiscard]] base::Result<ApprovalKind> parse_approval_kind(std::string_view text);

// One question to the user.
struct ApprovalRequest {
    std::string id;  // unique per request
    ApprovalKind kind = ApprovalKind::Other;
    std::optional<TabId> tab;  // the tab the action concerns
    std::string origin;        // scheme, host and port of the page or target
    std::string summary;       // one line telling the user what will happen
    std::string requested_by;  // who asks

    friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};

// The error of a driver operation. `tab` is meaningful for TabNotFound only,
// `message` for Cdp and Other only. A Cdp message is the DevTools error text
// exactly as the engine gave it, because tools match on parts of it; DevTools
// parameters never go into a DriverError.
struct DriverError {
    enum class Kind { TabNotFound, Cdp, Timeout, Other };

    Kind kind = Kind::Other;
    TabId tab = 0;
    std::string message;

    [[nodiscard]] static DriverError tab_not_found(TabId tab);
    [[nodiscard]] static DriverError cdp(std::string message);
    [[nodiscard]] static DriverError timeout();
    [[nodiscard]] static DriverError other(std::string message);

    // Returns the text shown to the agent: "tab {id} not found",
    // "cdp error: {message}", "timed out", or the message alone.
    [[nodiscard]] std::string display() const;

    friend bool operator==(const DriverError&, const DriverError&) = default;
};

template <class T>
using DriverResult = tl::expected<T, DriverError>;

// How the core acts on the browser. Every operation blocks its calling thread
// until the browser answers (an approval for up to 120 seconds), so call them
// only on the runtime's blocking pool, never on an asynchronous worker. An
// implementation is shared between threads and must be callable from several
// at once. `cdp` parameters may hold a password being filled: an
// implementation never logs or keeps them.
class BrowserDriver {
public:
    virtual ~BrowserDriver() = default;

    // Returns the browser's page tabs (internal pages excluded); cannot fail.
    virtual std::vector<TabInfo> list_tabs() = 0;

    // Opens `url` and returns the new tab's id.
    virtual DriverResult<TabId> open_tab(std::string_view url, const OpenTabOptions& options) = 0;

    // Closes the tab; TabNotFound for an unknown tab.
    virtual DriverResult<void> close_tab(TabId tab) = 0;

    // Brings the tab to the front; TabNotFound for an unknown tab.
    virtual DriverResult<void> focus_tab(TabId tab) = 0;

    // Runs one DevTools command with `params` as JSON text and returns the
    // command's result object as JSON text.
    virtual DriverResult<std::string> cdp(TabId tab, std::string_view method, std::string_view params) = 0;

    // Asks the user; true when approved, false when declined or unanswered.
    virtual bool request_approval(const ApprovalRequest& request) = 0;

    // The request with `id` no longer waits for its answer (its call was
    // cancelled or its client left): the user is no longer asked, and a
    // request_approval still waiting returns false. It comes only while
    // request_approval for `id` runs, possibly before the user was asked.
    virtual void withdraw_approval(const std::string& id) = 0;

    // Shows `session` as acting in the tab, or nobody when it is none.
    virtual void set_agent_activity(TabId tab, const std::optional<AgentSessionId>& session) = 0;
};

// JSON forms, keys in field order. An absent optional is written as null and
// read back from null or a missing key. The readers (found by nlohmann's
// `get<T>()`) throw nlohmann::json::exception on malformed input, as the
// library expects; `read_json` below is the non-throwing way in.
void to_json(nlohmann::ordered_json& j, const TabInfo& value);
void from_json(const nlohmann::ordered_json& j, TabInfo& value);
void to_json(nlohmann::ordered_json& j, const OpenTabOptions& value);
void from_json(const nlohmann::ordered_json& j, OpenTabOptions& value);
void to_json(nlohmann::ordered_json& j, ApprovalKind value);
void from_json(const nlohmann::ordered_json& j, ApprovalKind& value);
void to_json(nlohmann::ordered_json& j, const ApprovalRequest& value);
void from_json(const nlohmann::ordered_json& j, ApprovalRequest& value);
// {"kind": "tab_not_found" | "cdp" | "timeout" | "other", "tab": id,
//  "message": text}, with only the fields the kind carries.
void to_json(nlohmann::ordered_json& j, const DriverError& value);
void from_json(const nlohmann::ordered_json& j, DriverError& value);

// Reads one record from JSON; malformed input is an invalid_input error that
// says what was wrong (never the values themselves, except an unknown kind).
// Defined for TabInfo, OpenTabOptions, ApprovalKind, ApprovalRequest and
// DriverError.
template <class T>
[[nodiscard]] base::Result<T> read_json(const nlohmann::ordered_json& j);

}  // namespace tavelin::types
