#pragma once
// BrowserDriving: the operations through which an agent acts on the browser,
// and the user interface's own records for them. The core's mirrors of these
// records (the Ffi ones of ui/bindings) are converted field by field by the
// driver adapter; kinds go by name, never by position.
//
// Threads: every operation may be called from any thread and blocks its
// caller until it is done. The records are plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tavelin::tabs {

using TabID = std::uint64_t;

// One tab as an agent sees it.
struct TabInfo {
    TabID id = 0;
    std::string url;
    std::string title;    // as the page reported it, not the display title
    bool active = false;  // the tab is its window's active tab
    bool loading = false;
    std::optional<std::string> owner;  // the agent session that opened it; absent for the user's tabs
    bool agentActive = false;          // an agent session is working in it now
    bool certificateValid = false;

    friend bool operator==(const TabInfo&, const TabInfo&) = default;
};

struct OpenTabOptions {
    bool focus = false;                // make the new tab the active tab
    std::optional<std::string> owner;  // the agent session that opens it
    bool background = false;           // carried for the caller; activation goes by `focus` alone

    friend bool operator==(const OpenTabOptions&, const OpenTabOptions&) = default;
};

// The kind of a risky agent action. This order is the user interface's own;
// the core's differs, so never convert by position.
enum class ApprovalKind { submitForm, purchase, sendMessage, delete_, login, navigate, other };

inline constexpr ApprovalKind allApprovalKinds[] = {
    ApprovalKind::submitForm, ApprovalKind::purchase, ApprovalKind::sendMessage, ApprovalKind::delete_,
    ApprovalKind::login,      ApprovalKind::navigate, ApprovalKind::other,
};

// "submit_form", "purchase", "send_message", "delete", "login", "navigate", "other".
[[nodiscard]] std::string_view approvalKindText(ApprovalKind kind);
// The kind with that exact text; nothing for any other text.
[[nodiscard]] std::optional<ApprovalKind> approvalKindFromText(std::string_view text);

// One action that waits for the user's approval.
struct ApprovalRequest {
    std::string id;
    ApprovalKind kind = ApprovalKind::other;
    std::optional<TabID> tab;
    std::string origin;       // may be empty
    std::string summary;      // one line shown to the user
    std::string requestedBy;  // a source word, a colon, then a name ("panel:codex", "routine:<id>")

    friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};

// The error of the failing operations. It has no text of its own beyond its
// payload: the core renders its mirror.
struct DriverError {
    enum class Kind { tabNotFound, cdp, other, timeout };

    Kind kind = Kind::other;
    TabID tab = 0;        // tabNotFound only
    std::string message;  // cdp and other only

    [[nodiscard]] static DriverError tabNotFound(TabID tab) { return {Kind::tabNotFound, tab, {}}; }
    // The DevTools error text, unchanged: the core's tools match on it.
    [[nodiscard]] static DriverError cdp(std::string message) { return {Kind::cdp, 0, std::move(message)}; }
    [[nodiscard]] static DriverError other(std::string message) { return {Kind::other, 0, std::move(message)}; }
    [[nodiscard]] static DriverError timeout() { return {Kind::timeout, 0, {}}; }

    friend bool operator==(const DriverError&, const DriverError&) = default;
};

template <class T>
using DriverResult = tl::expected<T, DriverError>;

// The eight operations of the core's browser-driver interface.
// Each blocks its caller until done; cdp and requestApproval refuse the main
// thread (an `other` error, false). DevTools parameters may hold a password:
// implementations never log, keep or put them into an error.
class BrowserDriving {
public:
    virtual ~BrowserDriving() = default;

    // The window's page tabs in strip order; chat tabs never appear.
    virtual std::vector<TabInfo> listTabs() = 0;
    // Opens a page tab and returns its id.
    virtual DriverResult<TabID> openTab(const std::string& url, const OpenTabOptions& options) = 0;
    // tabNotFound when no page tab of the window has the id.
    virtual DriverResult<void> closeTab(TabID tab) = 0;
    virtual DriverResult<void> focusTab(TabID tab) = 0;
    // Runs one DevTools command and returns its result as JSON text;
    // `paramsJSON` must be a JSON object.
    virtual DriverResult<std::string> cdp(TabID tab, const std::string& method, const std::string& paramsJSON) = 0;
    // True when the user approved; false when denied, unanswered or impossible to ask.
    virtual bool requestApproval(const ApprovalRequest& request) = 0;
    // The request `id` waits no longer (its call was cancelled, its client
    // left): its sheet ends as when dismissed, and requestApproval returns
    // false. It may come before the sheet is shown, never after
    // requestApproval for `id` returned.
    virtual void withdrawApproval(const std::string& id) = 0;
    // Marks the tab as the one `session` works in now (and no other tab of
    // that session); an absent session clears the tab's mark. An unknown tab
    // is ignored.
    virtual void setAgentActivity(TabID tab, const std::optional<std::string>& session) = 0;
};

}  // namespace tavelin::tabs
