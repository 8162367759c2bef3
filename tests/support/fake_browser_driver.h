#pragma once
// An in-memory browser for tests and the test host: scripted tabs, canned
// DevTools answers, scripted approvals, and a log of every call. Thread-safe:
// any operation may be called from several threads at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/types.h"

namespace tavelin::test {

class FakeBrowserDriver final : public types::BrowserDriver {
public:
    // One driver call as the fake saw it. `detail` is the URL of open_tab, the
    // method of cdp, the request id of request_approval and withdraw_approval and the session of
    // set_agent_activity; `params` holds cdp's parameters (kept only because
    // this is a test fake).
    struct Call {
        std::string operation;
        std::optional<types::TabId> tab;
        std::string detail;
        std::string params;
    };

    struct OpenedTab {
        std::string url;
        types::OpenTabOptions options;
    };

    struct ActivityChange {
        types::TabId tab;
        std::optional<types::AgentSessionId> session;
    };

    // Decides one approval; may block (tests of concurrency hold it on a latch).
    using ApprovalHandler = std::function<bool(const types::ApprovalRequest&)>;
    // Answers one cdp call from its parameters.
    using CdpAnswer = std::function<types::DriverResult<std::string>(std::string_view params)>;

    // Adds a tab with the next id from the counter that open_tab also uses
    // and returns that id.
    types::TabId add_tab(std::string url, std::string title = {},
                         std::optional<types::AgentSessionId> owner = std::nullopt);
    // Adds (or replaces) a tab exactly as given; later ids stay above it.
    void put_tab(types::TabInfo tab);
    // Returns false when there is no such tab.
    bool remove_tab(types::TabId tab);
    bool set_url(types::TabId tab, std::string url);
    bool set_title(types::TabId tab, std::string title);
    bool set_owner(types::TabId tab, std::optional<types::AgentSessionId> owner);
    [[nodiscard]] std::optional<types::TabInfo> tab(types::TabId tab) const;

    // Answers every later cdp call of `method` with `result_json` (sent as
    // given, so tests may send text that is not JSON).
    void answer_cdp(std::string method, std::string result_json);
    // Fails every later cdp call of `method` with DriverError::Cdp(`message`).
    void fail_cdp(std::string method, std::string message);
    // Answers every later cdp call of `method` with what `answer` returns for
    // the call's parameters, ahead of answer_cdp and fail_cdp for that method;
    // an empty `answer` removes it. Called without any lock held, so it may
    // block or call the driver.
    void answer_cdp_with(std::string method, CdpAnswer answer);
    // Methods with no script fail with "not supported by the fake driver".

    // Every later approval gets `approved` (the default is a refusal).
    void answer_approvals(bool approved);
    // Every later approval is decided by `handler`, called without any lock held.
    void set_approval_handler(ApprovalHandler handler);
    [[nodiscard]] std::vector<types::ApprovalRequest> approval_requests() const;
    // Waits until `count` approvals have been asked for; false at the deadline.
    [[nodiscard]] bool wait_for_approval_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until the request `id` was withdrawn; false at the deadline. A
    // handler that stands for a user who has not answered yet waits here.
    [[nodiscard]] bool wait_for_withdrawal(const std::string& id, std::chrono::milliseconds timeout) const;
    [[nodiscard]] std::vector<std::string> withdrawn_approvals() const;

    // Every call is logged for `calls` unless turned off here, as a benchmark
    // does so that the log's growth is not measured with the calls.
    void keep_call_log(bool keep);
    [[nodiscard]] std::vector<Call> calls() const;
    [[nodiscard]] std::vector<OpenedTab> opened_tabs() const;
    [[nodiscard]] std::vector<ActivityChange> activity_changes() const;

    // BrowserDriver.
    std::vector<types::TabInfo> list_tabs() override;
    types::DriverResult<types::TabId> open_tab(std::string_view url, const types::OpenTabOptions& options) override;
    types::DriverResult<void> close_tab(types::TabId tab) override;
    types::DriverResult<void> focus_tab(types::TabId tab) override;
    types::DriverResult<std::string> cdp(types::TabId tab, std::string_view method, std::string_view params) override;
    bool request_approval(const types::ApprovalRequest& request) override;
    void withdraw_approval(const std::string& id) override;
    void set_agent_activity(types::TabId tab, const std::optional<types::AgentSessionId>& session) override;

private:
    struct CdpScript {
        bool fails = false;
        std::string text;  // the result, or the DevTools error message
    };

    types::TabInfo* find_locked(types::TabId tab);
    void log_locked(std::string operation, std::optional<types::TabId> tab, std::string detail = {},
                    std::string params = {});

    mutable std::mutex lock_;
    mutable std::condition_variable approvals_changed_;
    types::TabId next_id_ = 1;
    std::vector<types::TabInfo> tabs_;  // in the order the browser shows them
    std::map<std::string, CdpScript, std::less<>> cdp_scripts_;
    std::map<std::string, CdpAnswer, std::less<>> cdp_answers_;
    bool approval_answer_ = false;
    ApprovalHandler approval_handler_;
    std::vector<types::ApprovalRequest> approval_requests_;
    std::vector<std::string> withdrawn_;
    bool keep_call_log_ = true;
    std::vector<Call> calls_;
    std::vector<OpenedTab> opened_;
    std::vector<ActivityChange> activity_;
};

}  // namespace tavelin::test
