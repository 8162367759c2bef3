#pragma once
// The user interface's two callback objects as the core's own interfaces:
// `Driver` is the browser driver of the tool service, `Events` one chat's
// agent events. Both forward to the core interface's proxies (core/ffi) and
// convert the records field for field. Any thread, several at once.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/acp/acp.h"
#include "core/types/types.h"

namespace tavelin::ffi {
class FfiAgentEvents;
class FfiBrowserDriver;
}  // namespace tavelin::ffi

namespace tavelin::acp {

// The user interface's FfiBrowserDriver. Its failures that the interface
// does not declare (a broken table, an unreadable answer) are thrown as
// ffi::CallbackFailure, which ends the blocking job that made the call.
class Driver final : public types::BrowserDriver {
public:
    explicit Driver(std::shared_ptr<ffi::FfiBrowserDriver> ui);

    std::vector<types::TabInfo> list_tabs() override;
    types::DriverResult<types::TabId> open_tab(std::string_view url, const types::OpenTabOptions& options) override;
    types::DriverResult<void> close_tab(types::TabId tab) override;
    types::DriverResult<void> focus_tab(types::TabId tab) override;
    types::DriverResult<std::string> cdp(types::TabId tab, std::string_view method, std::string_view params) override;
    bool request_approval(const types::ApprovalRequest& request) override;
    void withdraw_approval(const std::string& id) override;
    void set_agent_activity(types::TabId tab, const std::optional<types::AgentSessionId>& session) override;

private:
    std::shared_ptr<ffi::FfiBrowserDriver> ui_;
};

// One chat's FfiAgentEvents, with the chat's automatic answer to permission
// questions.
class Events final : public AgentEvents {
public:
    explicit Events(std::shared_ptr<ffi::FfiAgentEvents> ui);

    void on_message_chunk(const std::string& text) override;
    void on_thought_chunk(const std::string& text) override;
    void on_tool_call(const ToolCallEvent& event) override;
    // While auto-allow is on and the first option allows, answers with the
    // first allow-once option without asking; otherwise asks the user
    // interface.
    PermissionDecision on_permission_request(const PermissionPrompt& prompt) override;
    void on_turn_end(StopReason reason) override;
    // Notes that an error was reported, then passes it on.
    void on_error(const std::string& message) override;
    void on_tool_call_image(const std::string& tool_call_id, const std::string& png_base64) override;
    // Passes the path's text on, bytes that are not UTF-8 as U+FFFD.
    void on_file_written(const std::filesystem::path& path) override;

    // Whether on_error ran since the flag was last cleared; the turn task
    // clears it when a turn starts.
    [[nodiscard]] bool error_reported() const { return error_reported_.load(); }
    void clear_error_reported() { error_reported_.store(false); }
    // The chat's skip-confirmation switch.
    void set_auto_allow(bool on) { auto_allow_.store(on); }

private:
    std::shared_ptr<ffi::FfiAgentEvents> ui_;
    std::atomic<bool> error_reported_{false};
    std::atomic<bool> auto_allow_{false};
};

}  // namespace tavelin::acp
