#pragma once
// A BrowserDriver over a real headless Chromium, for tests and the test host.
// The browser is started with --remote-debugging-pipe and spoken to over fds
// 3 and 4 with NUL-terminated DevTools messages; its page targets are the
// tabs, and each tab's commands go through one flattened session. Answers
// pass through as the browser wrote them: a command's result object
// unchanged, a DevTools error as its raw error object (the text the
// desktop browser's view gives, so tools meet one wording).
//
// Threads: every member may be called from any thread, several at once,
// except the destructor, which must not overlap any other call. One reader
// thread of the driver's own receives every message.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "core/base/result.h"
#include "core/types/types.h"

namespace tavelin::test {

struct ChromiumOptions {
    std::filesystem::path executable = "/usr/bin/chromium";
    // Appended after the driver's own switches, before the start page.
    std::vector<std::string> extra_arguments{};
    // How long the browser may take to answer its first command.
    std::chrono::milliseconds start_timeout{30000};
    // How long one DevTools command may take before cdp() gives up with Timeout.
    std::chrono::milliseconds command_timeout{30000};
    // Let the browser write to our stderr (it is chatty; off by default).
    bool show_browser_output = false;
};

class ChromiumDriver final : public types::BrowserDriver {
public:
    // Decides one approval; called without any lock of the driver held.
    using ApprovalHandler = std::function<bool(const types::ApprovalRequest&)>;

    // Starts the browser with a fresh profile in a temporary folder and waits
    // until it answers. Fails with unavailable when the executable cannot be
    // started or exits at once, timed_out when it does not answer within
    // `start_timeout`, io when the pipes or the profile folder cannot be made.
    [[nodiscard]] static base::Result<std::unique_ptr<ChromiumDriver>> launch(ChromiumOptions options = {});

    // Asks the browser to close, kills its process group after a short grace,
    // reaps it and removes the profile folder.
    ~ChromiumDriver() override;

    ChromiumDriver(const ChromiumDriver&) = delete;
    ChromiumDriver& operator=(const ChromiumDriver&) = delete;

    // The browser's process id (also its process group) and profile folder.
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] const std::filesystem::path& profile_dir() const { return profile_; }

    // Overrides what list_tabs reports as the tab's certificate_valid (the
    // browser's own security state otherwise); nullopt removes the override.
    // TabNotFound for an unknown tab.
    types::DriverResult<void> set_certificate_valid(types::TabId tab, std::optional<bool> valid);

    // Every later approval gets `approved` (the default is a refusal).
    void answer_approvals(bool approved);
    // Every later approval is decided by `handler`; a null handler restores
    // the fixed answer.
    void set_approval_handler(ApprovalHandler handler);
    // Every approval asked for so far, in order.
    [[nodiscard]] std::vector<types::ApprovalRequest> approval_requests() const;
    // Replaces `command_timeout` for the commands sent from now on.
    void set_command_timeout(std::chrono::milliseconds timeout);

    // BrowserDriver. list_tabs reports the page targets in the order the
    // driver first saw them (internal chrome:// pages left out); `active` is
    // the tab focused or opened in front most recently, and `loading` follows
    // the main frame's load events, best effort. open_tab makes the new tab
    // active unless it is opened in the background without focus.
    std::vector<types::TabInfo> list_tabs() override;
    types::DriverResult<types::TabId> open_tab(std::string_view url, const types::OpenTabOptions& options) override;
    types::DriverResult<void> close_tab(types::TabId tab) override;
    types::DriverResult<void> focus_tab(types::TabId tab) override;
    // `params` must be a JSON object (empty text stands for {}); anything else
    // is Other without reaching the browser. A DevTools error is Cdp with the
    // raw text of its error object, {"code":...,"message":...}; no answer within the command time-out is Timeout; a
    // tab closed while the command runs is TabNotFound.
    types::DriverResult<std::string> cdp(types::TabId tab, std::string_view method, std::string_view params) override;
    bool request_approval(const types::ApprovalRequest& request) override;
    // Approvals are answered at once, so none is ever left to withdraw.
    void withdraw_approval(const std::string&) override {}
    void set_agent_activity(types::TabId tab, const std::optional<types::AgentSessionId>& session) override;

private:
    struct Pending;
    struct Tab;
    // Runs on the reader thread with a command's raw result, before the
    // caller is woken, so it is ordered exactly with the browser's events.
    using ResultHook = std::function<void(std::string_view result)>;

    ChromiumDriver(ChromiumOptions options, pid_t pid, int socket, std::filesystem::path profile);

    // Sends one command (on a session, or to the browser when `session` is
    // empty) and waits for its answer: the raw result text or the DriverError.
    types::DriverResult<std::string> call(std::string_view session, std::string_view method, std::string_view params,
                                          std::optional<types::TabId> tab = std::nullopt, ResultHook hook = {});
    types::DriverResult<std::string> call_for(std::chrono::milliseconds timeout, std::string_view session,
                                              std::string_view method, std::string_view params,
                                              std::optional<types::TabId> tab, ResultHook hook);
    // Returns the tab's session, attaching to its target first when needed.
    types::DriverResult<std::string> session_of(types::TabId tab);
    // Sends a browser command that takes the tab's target id; returns that id.
    // A target the browser no longer knows is forgotten and TabNotFound.
    types::DriverResult<std::string> target_command(types::TabId tab, std::string_view method);
    // Looks up a live tab's target id.
    types::DriverResult<std::string> target_of(types::TabId tab) const;
    // Finds the tab of a target, or adds it with a fresh id; null for targets
    // that were closed and must not come back.
    Tab* track_locked(const std::string& target_id);

    void read_loop();
    void dispatch(std::string_view text);
    void handle_event(std::string_view method, std::string_view session, std::string_view params);
    void apply_target_info_locked(const nlohmann::json& info);
    void forget_target_locked(const std::string& target_id);
    void fail_all_pending(const types::DriverError& error);

    const ChromiumOptions options_;
    const pid_t pid_;
    const int socket_;  // our end of the pipe pair; the browser has fds 3 and 4
    const std::filesystem::path profile_;

    std::mutex write_mutex_;  // one whole message at a time onto the pipe

    mutable std::mutex mutex_;  // everything below
    bool closed_ = false;       // the pipe is gone; every call fails at once
    std::uint64_t next_message_id_ = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> pending_;
    std::map<types::TabId, std::unique_ptr<Tab>> tabs_;  // ids rise, so this is discovery order
    std::unordered_map<std::string, types::TabId> by_target_;
    std::unordered_map<std::string, types::TabId> by_session_;
    std::set<std::string, std::less<>> retired_targets_;
    std::uint64_t activation_clock_ = 0;
    std::chrono::milliseconds command_timeout_;
    bool approval_answer_ = false;
    ApprovalHandler approval_handler_;
    std::vector<types::ApprovalRequest> approval_requests_;

    std::thread reader_;
};

}  // namespace tavelin::test
