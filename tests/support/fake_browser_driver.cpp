/*
 * Keeps a browser's tabs in memory and answers driver calls from what a test has set up, recording
 * what was asked. A test places tabs and scripts answers first; the driver operations then log the
 * call, act on the tab list and pick the scripted reply. One lock guards the tabs, scripts and
 * records, and helpers ending in _locked expect the caller to hold it. Scripted functions and
 * approval handlers run with the lock released, so they may call back into the driver.
 */
#include "tests/support/fake_browser_driver.h"

#include <algorithm>
#include <utility>

namespace tavelin::test {

using types::DriverError;
using types::TabId;
using types::TabInfo;

TabId FakeBrowserDriver::add_tab(std::string url, std::string title, std::optional<types::AgentSessionId> owner)
{
    std::lock_guard guard(lock_);
    TabInfo tab;
    tab.id = next_id_++;
    tab.url = std::move(url);
    tab.title = std::move(title);
    tab.owner = std::move(owner);
    tabs_.push_back(std::move(tab));
    // Read from the stored tab, since the local one has been moved from.
    return tabs_.back().id;
}

void FakeBrowserDriver::put_tab(TabInfo tab)
{
    std::lock_guard guard(lock_);
    // Keeps later ids clear of one chosen by the test: with next_id_ at 3, putting tab 7 raises it
    // to 8, while putting tab 2 leaves it at 3.
    next_id_ = std::max(next_id_, tab.id + 1);
    // A known id is overwritten in place, so the tab keeps its position in the list.
    if (TabInfo* existing = find_locked(tab.id))
        *existing = std::move(tab);
    else
        tabs_.push_back(std::move(tab));
}

bool FakeBrowserDriver::remove_tab(TabId tab)
{
    std::lock_guard guard(lock_);
    // The number of erased tabs tells whether the id was known.
    return std::erase_if(tabs_, [tab](const TabInfo& info) { return info.id == tab; }) > 0;
}

bool FakeBrowserDriver::set_url(TabId tab, std::string url)
{
    std::lock_guard guard(lock_);
    TabInfo* info = find_locked(tab);
    if (info != nullptr)
        info->url = std::move(url);
    return info != nullptr;
}

bool FakeBrowserDriver::set_title(TabId tab, std::string title)
{
    std::lock_guard guard(lock_);
    TabInfo* info = find_locked(tab);
    if (info != nullptr)
        info->title = std::move(title);
    return info != nullptr;
}

bool FakeBrowserDriver::set_owner(TabId tab, std::optional<types::AgentSessionId> owner)
{
    std::lock_guard guard(lock_);
    TabInfo* info = find_locked(tab);
    if (info != nullptr)
        info->owner = std::move(owner);
    return info != nullptr;
}

// Returns a copy, which stays usable after the lock is released and the list changes.
std::optional<TabInfo> FakeBrowserDriver::tab(TabId tab) const
{
    std::lock_guard guard(lock_);
    auto found = std::ranges::find(tabs_, tab, &TabInfo::id);
    if (found == tabs_.end())
        return std::nullopt;
    return *found;
}

void FakeBrowserDriver::answer_cdp(std::string method, std::string result_json)
{
    std::lock_guard guard(lock_);
    // Replaces any earlier fixed reply for this method, success or failure; a function set with
    // answer_cdp_with still goes first.
    cdp_scripts_[std::move(method)] = CdpScript{false, std::move(result_json)};
}

void FakeBrowserDriver::fail_cdp(std::string method, std::string message)
{
    std::lock_guard guard(lock_);
    cdp_scripts_[std::move(method)] = CdpScript{true, std::move(message)};
}

void FakeBrowserDriver::answer_cdp_with(std::string method, CdpAnswer answer)
{
    std::lock_guard guard(lock_);
    // An empty function removes the entry, so the method falls back to its fixed reply, if it has
    // one.
    if (answer)
        cdp_answers_[std::move(method)] = std::move(answer);
    else
        cdp_answers_.erase(method);
}

void FakeBrowserDriver::answer_approvals(bool approved)
{
    std::lock_guard guard(lock_);
    // request_approval prefers a handler to the fixed answer, so one left here would hide the new
    // answer.
    approval_handler_ = nullptr;
    approval_answer_ = approved;
}

void FakeBrowserDriver::set_approval_handler(ApprovalHandler handler)
{
    std::lock_guard guard(lock_);
    approval_handler_ = std::move(handler);
}

std::vector<types::ApprovalRequest> FakeBrowserDriver::approval_requests() const
{
    std::lock_guard guard(lock_);
    return approval_requests_;
}

bool FakeBrowserDriver::wait_for_approval_requests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock guard(lock_);
    // Counts every recorded request, including those made before this call, so a request that
    // arrives early is not missed. False means the timeout passed first.
    return approvals_changed_.wait_for(guard, timeout, [&] { return approval_requests_.size() >= count; });
}

bool FakeBrowserDriver::wait_for_withdrawal(const std::string& id, std::chrono::milliseconds timeout) const
{
    std::unique_lock guard(lock_);
    // Requests and withdrawals wake the same condition, so the id is looked up again after each
    // wake.
    return approvals_changed_.wait_for(guard, timeout, [&] { return std::ranges::count(withdrawn_, id) > 0; });
}

std::vector<std::string> FakeBrowserDriver::withdrawn_approvals() const
{
    std::lock_guard guard(lock_);
    return withdrawn_;
}

void FakeBrowserDriver::keep_call_log(bool keep)
{
    std::lock_guard guard(lock_);
    // Affects only the general call log: earlier entries stay, and opened tabs, activity and
    // approvals are recorded either way.
    keep_call_log_ = keep;
}

std::vector<FakeBrowserDriver::Call> FakeBrowserDriver::calls() const
{
    std::lock_guard guard(lock_);
    return calls_;
}

std::vector<FakeBrowserDriver::OpenedTab> FakeBrowserDriver::opened_tabs() const
{
    std::lock_guard guard(lock_);
    return opened_;
}

std::vector<FakeBrowserDriver::ActivityChange> FakeBrowserDriver::activity_changes() const
{
    std::lock_guard guard(lock_);
    return activity_;
}

std::vector<TabInfo> FakeBrowserDriver::list_tabs()
{
    std::lock_guard guard(lock_);
    log_locked("list_tabs", std::nullopt);
    return tabs_;
}

types::DriverResult<TabId> FakeBrowserDriver::open_tab(std::string_view url, const types::OpenTabOptions& options)
{
    std::lock_guard guard(lock_);
    log_locked("open_tab", std::nullopt, std::string(url));
    opened_.push_back(OpenedTab{std::string(url), options});
    TabInfo tab;
    tab.id = next_id_++;
    tab.url = std::string(url);
    tab.owner = options.owner;
    // A tab opened without focus leaves the active one as it was.
    if (options.focus)
        for (TabInfo& other : tabs_)
            other.active = false;
    tab.active = options.focus;
    tabs_.push_back(std::move(tab));
    return tabs_.back().id;
}

types::DriverResult<void> FakeBrowserDriver::close_tab(TabId tab)
{
    std::lock_guard guard(lock_);
    // Logged before the lookup, so a call on an unknown tab shows up too.
    log_locked("close_tab", tab);
    if (std::erase_if(tabs_, [tab](const TabInfo& info) { return info.id == tab; }) == 0)
        return tl::unexpected(DriverError::tab_not_found(tab));
    return {};
}

types::DriverResult<void> FakeBrowserDriver::focus_tab(TabId tab)
{
    std::lock_guard guard(lock_);
    log_locked("focus_tab", tab);
    // Checked before the loop, which would otherwise leave no tab active for an unknown id.
    if (find_locked(tab) == nullptr)
        return tl::unexpected(DriverError::tab_not_found(tab));
    for (TabInfo& info : tabs_)
        info.active = info.id == tab;
    return {};
}

types::DriverResult<std::string> FakeBrowserDriver::cdp(TabId tab, std::string_view method, std::string_view params)
{
    std::unique_lock guard(lock_);
    log_locked("cdp", tab, std::string(method), std::string(params));
    if (find_locked(tab) == nullptr)
        return tl::unexpected(DriverError::tab_not_found(tab));
    if (auto scripted = cdp_answers_.find(method); scripted != cdp_answers_.end()) {
        // Copied before unlocking, because another thread may replace or erase the entry while the
        // function runs.
        CdpAnswer answer = scripted->second;
        guard.unlock();
        return answer(params);
    }
    auto script = cdp_scripts_.find(method);
    // A method with neither a function nor a fixed reply fails, so a test must script each one it
    // expects to succeed.
    if (script == cdp_scripts_.end())
        return tl::unexpected(DriverError::cdp("not supported by the fake driver"));
    if (script->second.fails)
        return tl::unexpected(DriverError::cdp(script->second.text));
    return script->second.text;
}

bool FakeBrowserDriver::request_approval(const types::ApprovalRequest& request)
{
    ApprovalHandler handler;
    bool answer = false;
    {
        std::lock_guard guard(lock_);
        log_locked("request_approval", request.tab, request.id);
        approval_requests_.push_back(request);
        handler = approval_handler_;
        answer = approval_answer_;
    }
    // Wakes waiters before the handler runs, so a test can see the request while the handler is
    // still blocked on its decision.
    approvals_changed_.notify_all();
    return handler ? handler(request) : answer;
}

// Only records the id; a handler still running in request_approval is not interrupted.
void FakeBrowserDriver::withdraw_approval(const std::string& id)
{
    {
        std::lock_guard guard(lock_);
        log_locked("withdraw_approval", std::nullopt, id);
        withdrawn_.push_back(id);
    }
    approvals_changed_.notify_all();
}

void FakeBrowserDriver::set_agent_activity(TabId tab, const std::optional<types::AgentSessionId>& session)
{
    std::lock_guard guard(lock_);
    log_locked("set_agent_activity", tab, session.value_or(""));
    // Keeps the optional itself, while the log shows an ended activity as empty text. An unknown
    // tab is recorded as well, without an error.
    activity_.push_back(ActivityChange{tab, session});
    if (TabInfo* info = find_locked(tab))
        info->agent_active = session.has_value();
}

// The pointer leads into tabs_, so it holds only under the lock and until a tab is added or
// removed.
TabInfo* FakeBrowserDriver::find_locked(TabId tab)
{
    auto found = std::ranges::find(tabs_, tab, &TabInfo::id);
    return found == tabs_.end() ? nullptr : &*found;
}

void FakeBrowserDriver::log_locked(std::string operation, std::optional<TabId> tab, std::string detail,
                                   std::string params)
{
    if (keep_call_log_)
        calls_.push_back(Call{std::move(operation), tab, std::move(detail), std::move(params)});
}

}  // namespace tavelin::test
