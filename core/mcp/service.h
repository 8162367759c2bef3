#pragma once
// The browser-control tool service: the handler that the MCP server drives for
// every connection, and the frame every tool body is built from (the runner
// with its audit line, the site gates, approvals, DevTools commands, tab
// visibility per session and the per-tab records of the sign-in tool).
//
// Threads: a service is called only on the core runtime's threads. Every
// browser-driver and routine-approver call blocks its thread, so the frame
// runs them on the runtime's blocking pool and awaits them without holding
// a worker or a lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/mcp/element_ref.h"
#include "core/mcp/failure.h"
#include "core/mcp/mcp_server.h"
#include "core/mcp/policy.h"
#include "core/mcp/session_cells.h"
#include "core/mcp/session_claim.h"
#include "core/types/types.h"

namespace tavelin::onepassword {
class OnePassword;
class Secret;
}  // namespace tavelin::onepassword

namespace tavelin::mcp {

class AuditLog;
struct ClickArgs;
struct LoginArgs;
struct NavigateArgs;
struct PressKeyArgs;
struct ReadPageArgs;
struct ScrollArgs;
struct SelectOptionArgs;
struct TabArgs;
struct TabOpenArgs;
struct TypeTextArgs;
struct WaitForArgs;
using onepassword::OnePassword;

using types::TabId;

// The content items a successful tool body answers.
using Contents = std::vector<ContentItem>;

// Contents of the one item: moved in, where a braced list would copy the
// whole text (a page, a picture) once more.
inline Contents contents_of(ContentItem item)
{
    Contents contents;
    contents.push_back(std::move(item));
    return contents;
}

// Extra facts a tool body adds to its audit line as text fields of the line's
// "detail" object. Starts empty (no detail). Any thread; one lock per cell.
class DetailCell {
public:
    // Returns the fields in the order they were first set.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> fields() const;

private:
    friend void set_detail(DetailCell& cell, std::string_view key, std::string_view value);

    mutable std::mutex lock_;
    std::vector<std::pair<std::string, std::string>> fields_;  // guarded by lock_
};

// Sets the text field `key` of the cell's detail object to `value`; an
// existing key keeps its place and gets the new value.
void set_detail(DetailCell& cell, std::string_view key, std::string_view value);

// What the sign-in tool recorded about one tab: the backend node ids it filled
// (and their forms) and the loader ids of the main-frame documents it began
// filling on, each in first-recorded order without duplicates.
struct TabFills {
    std::vector<std::int64_t> filled;
    std::vector<std::string> sign_in_documents;

    friend bool operator==(const TabFills&, const TabFills&) = default;
};

// The main frame of a tab's page as "Page.getFrameTree" reports it.
struct MainFrame {
    std::string id;
    std::string loader_id;

    friend bool operator==(const MainFrame&, const MainFrame&) = default;
};

// The site limit of the calling session: none (not a routine run, or a run
// that may use every site), the run's sites, or a run that is not registered.
struct RoutineLimit {
    enum class State { unlimited, limited, not_running };

    State state = State::unlimited;
    std::vector<std::string> sites;  // for limited only

    friend bool operator==(const RoutineLimit&, const RoutineLimit&) = default;
};

// While armed, the tab shows the session as acting in it. Clear it with
// `clear()`; a guard released while armed (its call was cancelled) resets the
// tab on the blocking pool without waiting, when a runtime is current.
class Activity {
public:
    Activity(std::shared_ptr<types::BrowserDriver> driver, TabId tab);
    Activity(Activity&& other) noexcept;
    Activity& operator=(Activity&& other) noexcept;
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;
    ~Activity();

    // Disarms the guard and waits until the tab shows nobody acting. Never fails.
    base::Task<void> clear();

    [[nodiscard]] bool armed() const { return armed_; }
    [[nodiscard]] TabId tab() const { return tab_; }

private:
    void release_detached();

    std::shared_ptr<types::BrowserDriver> driver_;
    TabId tab_ = 0;
    bool armed_ = false;
};

// One key that `McpService::press` can send: the DOM key and code values, the
// Windows virtual key code (sent as both virtual key codes) and the text the
// key types, which only Enter has.
struct KeySpec {
    std::string_view key;
    std::string_view code;
    std::int64_t key_code = 0;
    std::optional<std::string_view> text = std::nullopt;
};

// A cheap copyable value: copies share the driver, policy, audit log, maps
// and counter; a copy made by `admit` is scoped to one connection's session.
class McpService final : public McpHandler {
public:
    // A tool body: the content items of a success, or the failure to report.
    // Inside a coroutine, store a capturing lambda in a named Body before
    // awaiting `run` with it: g++ 12 destroys a closure (or a braced
    // aggregate) written inside a co_await expression twice.
    using Body = std::function<base::Task<Outcome<Contents>>()>;
    using DetailedBody = std::function<base::Task<Outcome<Contents>>(DetailCell&)>;

    // Builds the root service: no session, no optional cells, unverified.
    // `driver` and `audit` must not be null. Warnings go to `log`.
    [[nodiscard]] static McpService create(std::shared_ptr<types::BrowserDriver> driver, Policy policy,
                                           std::shared_ptr<AuditLog> audit, base::Log log);

    // Each returns a copy with that field set (an earlier value is released).
    [[nodiscard]] McpService with_one_password(std::shared_ptr<OnePassword> runner) const;
    [[nodiscard]] McpService with_routine_sites(RoutineSites cell) const;
    [[nodiscard]] McpService with_routine_approvals(RoutineApprovals cell) const;
    [[nodiscard]] McpService with_skip_confirmation(SkipConfirmation cell) const;
    [[nodiscard]] McpService with_session_secrets(SessionSecrets cell) const;
    // Scoped to `session`, with secret_verified unchanged.
    [[nodiscard]] McpService with_session(types::AgentSessionId session) const;

    // Returns the copy for one connection, or none when it must be refused: no
    // claim gives an unscoped copy; a claim with its registered, unused secret
    // a verified copy (a routine run only while its sites are registered); a
    // claim without a usable secret is refused for a reserved id ("agent-",
    // "routine-") and admitted unverified otherwise. The presented secret is
    // wiped after the comparison whatever the outcome.
    [[nodiscard]] std::optional<McpService> admit(std::optional<SessionClaim> claim) const;

    [[nodiscard]] const std::optional<types::AgentSessionId>& session() const { return session_; }
    [[nodiscard]] bool secret_verified() const { return secret_verified_; }
    [[nodiscard]] const Policy& policy() const;
    [[nodiscard]] const std::shared_ptr<OnePassword>& one_password() const { return one_password_; }
    // Returns the shared browser driver, for a step that must read a DevTools
    // error text itself. Call its operations only on the blocking pool.
    [[nodiscard]] const std::shared_ptr<types::BrowserDriver>& browser_driver() const { return driver_handle(); }

    // McpHandler.
    ServerInfo server_info() const override;
    nlohmann::ordered_json tool_list() const override;
    bool has_tool(std::string_view name) const override;
    // Malformed arguments are answered with RpcError -32602 before any tool
    // code runs (no audit line); every other failure is a tool result.
    base::Task<tl::expected<ToolResult, RpcError>> call_tool(RequestContext context, std::string name,
                                                             std::optional<nlohmann::json> arguments) override;

    // The runner of every tool call: marks `tab` agent-active when given, runs
    // the body, clears the mark, writes the audit line under `tool` with
    // `args` (redacted here, and so is the outcome) and shapes the result:
    // the body's items, or one text item with the failure text marked as an
    // error. An audit failure is logged and leaves the result unchanged. A
    // call cancelled while its body runs (its client left) still writes its
    // line, with the outcome "error: the client left before the call ended",
    // and then ends with the cancellation.
    base::Task<ToolResult> run(RequestContext context, std::string tool, nlohmann::ordered_json args,
                               std::optional<TabId> tab, Body body) const;
    // The same, handing the body the cell whose fields become the audit detail.
    base::Task<ToolResult> run_detailed(RequestContext context, std::string tool, nlohmann::ordered_json args,
                                        std::optional<TabId> tab, DetailedBody body) const;

    // Runs `f` on the blocking pool and returns its value; Error
    // `join_failure` when no runtime is current, `f` threw, or the runtime is
    // shutting down. Await it on a runtime thread.
    template <class F>
    static base::Task<Outcome<std::invoke_result_t<F&>>> blocking(
        F f, std::string join_failure = "the browser did not answer");

    // Sends one DevTools command and returns its parsed result. A driver error
    // keeps its text; an answer that is not JSON is "bad CDP response: {e}".
    // The parameters never reach a failure text or a log line.
    base::Task<Outcome<nlohmann::json>> cdp(TabId tab, std::string method, nlohmann::ordered_json params) const;

    // Returns the id and loader id of the tab's main frame, or Error "could
    // not read the page's main frame".
    base::Task<Outcome<MainFrame>> main_frame(TabId tab) const;

    // Asks for consent to a risky action on `url` (the origin the question
    // shows), through the skip switch, the routine approver or the user
    // interface, and returns success when it is allowed. A declined question
    // is Denied with a text that tells the agent not to retry.
    base::Task<Outcome<void>> approve(RequestContext context, std::optional<TabId> tab, types::ApprovalKind kind,
                                      std::string url, std::string summary) const;
    // The same; a routine approver is shown `run_summary` instead of `summary`.
    base::Task<Outcome<void>> approve_with_run_summary(RequestContext context, std::optional<TabId> tab,
                                                       types::ApprovalKind kind, std::string url, std::string summary,
                                                       std::optional<std::string> run_summary) const;

    // The site gates; each returns success or Denied with the text for the agent.
    // The allowlist (empty allows everything).
    [[nodiscard]] Outcome<void> check_policy(std::string_view url) const;
    // An openable URL, then check_policy, then check_routine_site.
    [[nodiscard]] Outcome<void> check_target(std::string_view url) const;
    // check_policy, then check_routine_site: for a page already shown.
    [[nodiscard]] Outcome<void> check_allowed(std::string_view url) const;
    // A routine run's sites ("about:blank" always passes), or its end.
    [[nodiscard]] Outcome<void> check_routine_site(std::string_view url) const;
    [[nodiscard]] RoutineLimit routine_limit() const;
    // True while this verified session's secret is still registered.
    [[nodiscard]] bool session_is_live() const;

    // Returns every page tab the driver lists.
    base::Task<Outcome<std::vector<types::TabInfo>>> tabs() const;
    // Returns true when this copy may see `tab`: every tab when unscoped, else
    // its own tabs and, when the policy shares them, the user's.
    [[nodiscard]] bool is_visible(const types::TabInfo& tab) const;
    // Returns the tab, or Error "tab {id} not found" also for a hidden tab.
    base::Task<Outcome<types::TabInfo>> visible_tab(TabId tab) const;
    // visible_tab, then check_policy and check_routine_site on its URL.
    base::Task<Outcome<types::TabInfo>> allowed_tab(TabId tab) const;
    // Shows this session as acting in a visible tab; none for an unscoped copy
    // or when anything fails (a failed mark never fails a tool).
    base::Task<std::optional<Activity>> mark_active(TabId tab) const;

    // The sign-in tool's records; a tab without one reads as empty lists.
    [[nodiscard]] TabFills recorded_fills(TabId tab) const;
    void remember_filled(TabId tab, std::int64_t backend_node_id) const;
    void remember_sign_in_document(TabId tab, std::string loader_id) const;

    // The element references of each tab's latest snapshot.
    void set_element_refs(TabId tab, std::map<std::string, ElementRef> refs) const;
    [[nodiscard]] std::optional<ElementRef> element_ref(TabId tab, std::string_view ref) const;

    // Drops the tab's element references and then its filled-credential
    // record, each under its own lock; for a tab the agent closed.
    void forget_tab(TabId tab) const;

    // Passes at once for a target on the current page's origin or when the
    // policy does not confirm cross-site navigation; otherwise asks the user
    // "Open {origin}" (kind Navigate) and returns the approval's failure.
    // `current` is none for a new tab, which then always asks.
    base::Task<Outcome<void>> confirm_navigation(RequestContext context, std::optional<TabId> tab, std::string target,
                                                 std::optional<std::string> current) const;

    // Runs `expression` in the page's main world, awaiting a promise, and
    // returns its value as JSON (null when it has none, such as undefined).
    // A thrown exception or rejected promise is Error "page script failed:
    // {reason}"; a DevTools failure comes back as cdp words it. Any text an
    // agent supplies must enter `expression` only as a JSON string literal.
    base::Task<Outcome<nlohmann::json>> evaluate(TabId tab, std::string expression) const;

    // Sends one key press to the tab: a key-down ("keyDown" with the key's
    // text, or "rawKeyDown" without text when `modifiers` holds Alt, Control
    // or Meta, or the key has none) and then a key-up. `modifiers` holds the
    // DevTools bits 1 Alt, 2 Control, 4 Meta, 8 Shift. Returns the first
    // failing command's failure; the key-up is then not sent.
    base::Task<Outcome<void>> press(TabId tab, KeySpec key, int modifiers) const;

private:
    struct Inner;

    McpService() = default;

    [[nodiscard]] types::BrowserDriver& driver() const;
    [[nodiscard]] const std::shared_ptr<types::BrowserDriver>& driver_handle() const;
    [[nodiscard]] bool is_routine_session() const;

    // Tool bodies, one file per group of tools, registered in the tool table
    // of service.cpp.
    base::Task<ToolResult> tabs_list(RequestContext context) const;  // tools_tabs.cpp
    base::Task<ToolResult> tab_open(RequestContext context, TabOpenArgs args) const;
    base::Task<ToolResult> tab_close(RequestContext context, TabArgs args) const;
    base::Task<ToolResult> tab_focus(RequestContext context, TabArgs args) const;
    base::Task<ToolResult> navigate(RequestContext context, NavigateArgs args) const;  // tools_navigation.cpp
    base::Task<ToolResult> go_back(RequestContext context, TabArgs args) const;
    base::Task<ToolResult> go_forward(RequestContext context, TabArgs args) const;
    base::Task<ToolResult> read_page(RequestContext context, ReadPageArgs args) const;  // tools_page.cpp
    base::Task<ToolResult> screenshot(RequestContext context, TabArgs args) const;
    base::Task<ToolResult> wait_for(RequestContext context, WaitForArgs args) const;
    base::Task<ToolResult> click(RequestContext context, ClickArgs args) const;         // tools_click.cpp
    base::Task<ToolResult> snapshot(RequestContext context, TabArgs args) const;        // tools_snapshot.cpp
    base::Task<ToolResult> type_text(RequestContext context, TypeTextArgs args) const;  // tools_input.cpp
    base::Task<ToolResult> press_key(RequestContext context, PressKeyArgs args) const;
    base::Task<ToolResult> select_option(RequestContext context, SelectOptionArgs args) const;
    base::Task<ToolResult> scroll(RequestContext context, ScrollArgs args) const;
    base::Task<ToolResult> login(RequestContext context, LoginArgs args) const;  // tools_login.cpp
    // Finds the fields, chooses the login, asks, reads it and types it; the
    // answer is the result text. `one_password` and `detail` outlive the task.
    base::Task<Outcome<std::string>> login_on_page(RequestContext context, TabId tab, types::TabInfo info,
                                                   const OnePassword& one_password, std::optional<std::uint64_t> choice,
                                                   DetailCell& detail) const;
    // Returns the backend node id of the visible field of `kind` ("username",
    // "password" or "otp") in the sign-in world `world`, or none.
    base::Task<Outcome<std::optional<std::int64_t>>> login_field(TabId tab, std::int64_t world, std::string kind) const;
    // Types `value` into the input `node` unless the page left `origin` or its
    // form would send the value elsewhere or in the address. `value` outlives
    // the task; it never reaches a failure text or a log line.
    base::Task<Outcome<void>> fill(TabId tab, std::int64_t world, std::int64_t node, std::string origin,
                                   const onepassword::Secret& value, std::string label) const;
    // One step back (-1) or forward (+1) through the tab's history.
    base::Task<Outcome<Contents>> history_step(RequestContext context, TabId tab, int step) const;
    // In a routine run limited to sites, stops a page that landed elsewhere.
    base::Task<Outcome<void>> check_routine_landing(TabId tab) const;

    friend struct ToolTable;

    std::optional<types::AgentSessionId> session_;
    std::shared_ptr<Inner> inner_;
    std::shared_ptr<OnePassword> one_password_;
    std::optional<RoutineSites> routine_sites_;
    std::optional<RoutineApprovals> routine_approvals_;
    std::optional<SkipConfirmation> skip_confirmation_;
    std::optional<SessionSecrets> session_secrets_;
    bool secret_verified_ = false;
};

// Returns the client's name from "initialize", or "unknown" when it sent none
// or an empty one. Not shortened.
[[nodiscard]] std::string client_name(const RequestContext& context);

// Returns `text` fit for a one-line question: invisible format characters
// (zero-width, direction marks, embeddings, isolates, BOM) dropped, control
// characters and line or paragraph separators made spaces, white space
// trimmed, and at most 120 characters (119 and "…" when longer).
[[nodiscard]] std::string label(std::string_view text);

// Returns the host and port of `url`'s origin: `origin_of` without its scheme
// and "://".
[[nodiscard]] std::string url_host(std::string_view url);

// Returns "" for no words, the word for one, else "a, b and c".
[[nodiscard]] std::string join_words(std::span<const std::string> words);

template <class F>
base::Task<Outcome<std::invoke_result_t<F&>>> McpService::blocking(F f, std::string join_failure)
{
    using Value = std::invoke_result_t<F&>;
    base::Runtime* runtime = base::Runtime::current();
    if (runtime == nullptr)
        co_return tl::unexpected(Failure::Error(std::move(join_failure)));
    auto joined = co_await runtime->spawn_blocking(std::move(f));
    if (!joined)
        co_return tl::unexpected(Failure::Error(std::move(join_failure)));
    if constexpr (std::is_void_v<Value>)
        co_return Outcome<void>{};
    else
        co_return Outcome<Value>(std::move(*joined));
}

}  // namespace tavelin::mcp
