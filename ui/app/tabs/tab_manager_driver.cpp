// The browser driver: the BrowserDriving operations of a window's tab
// manager, reached from the core's threads, and the main-thread DevTools call
// with a time-out that page reading uses.

#include <QCoreApplication>
#include <QTimer>

#include "ui/app/common/main_thread.h"
#include "ui/app/tabs/approval_sheet.h"
#include "ui/app/tabs/driver_reply.h"
#include "ui/app/tabs/tab_manager.h"

namespace tavelin::tabs {

namespace {

// What a driver call answers once the main loop has ended.
DriverError quitting()
{
    return DriverError::other("the browser is quitting");
}

// One DevTools command in flight: whichever of the answer and the time-out
// comes first takes the completion; the other finds none.
class DevToolsCall {
public:
    explicit DevToolsCall(std::function<void(std::optional<std::string>)> completion)
        : completion_(std::move(completion))
    {
    }

    // The completion is swapped out before it is called, so a second finish, even one made from
    // inside the completion, finds it empty and does nothing. There is no lock here: the answer
    // and the time-out must arrive on the same thread.
    void finish(std::optional<std::string> answer)
    {
        if (auto call = std::exchange(completion_, nullptr))
            call(std::move(answer));
    }

private:
    std::function<void(std::optional<std::string>)> completion_;
};

}  // namespace

// The result is empty when the body never ran, so callers test it before reading the body's own
// result. The bodies capture the caller's locals by reference, which relies on run not returning
// before the body has finished.
template <class F>
auto TabManager::onMain(F&& body)
{
    return hop_->run(std::forward<F>(body));
}

void TabManager::devTools(Tab& tab, const std::string& method, const std::string& params,
                          std::function<void(std::optional<std::string>)> completion)
{
    common::checkMainThread("TabManager");
    // Both lambdas share the call, so it outlives this function and the tab until the last of them
    // is gone.
    auto call = std::make_shared<DevToolsCall>(std::move(completion));
    // A tab just opened has no page yet, and its view would refuse the command.
    tab.sendWhenReady(method, params, [call](engine::VXResult<std::string> answer) {
        call->finish(answer ? std::optional<std::string>(std::move(*answer)) : std::nullopt);
    });
    // The application is the timer's context, not the tab, so the time-out still answers after the
    // tab has closed. An early answer does not cancel the timer; it fires later and finds no
    // completion.
    QTimer::singleShot(services_.timings.devToolsTimeout, QCoreApplication::instance(),
                       [call] { call->finish(std::nullopt); });
}

std::vector<TabInfo> TabManager::listTabs()
{
    // Everything is copied into plain values on the main thread, so the caller's thread never
    // touches a Tab.
    auto listed = onMain([this] {
        std::vector<TabInfo> infos;
        for (const auto& tab : tabs_) {
            if (tab->chat())
                continue;
            TabInfo info;
            info.id = tab->id();
            info.url = tab->url.toStdString();
            info.title = tab->title.toStdString();
            info.active = tab == activeTab_;
            info.loading = tab->isLoading;
            if (tab->owner)
                info.owner = tab->owner->toStdString();
            info.agentActive = tab->agentActive;
            // A tab without a page view reports false here, the same as one whose certificate is
            // not valid.
            info.certificateValid = tab->browser() && tab->browser()->certificateValid();
            infos.push_back(std::move(info));
        }
        return infos;
    });
    // Once the main loop has ended the list is empty, which a caller cannot tell from a window
    // with no page tabs.
    return listed ? std::move(*listed) : std::vector<TabInfo>();
}

DriverResult<TabID> TabManager::openTab(const std::string& url, const OpenTabOptions& options)
{
    auto opened = onMain([&]() -> DriverResult<TabID> {
        // A tab there would be reported as opened, yet nobody would see it.
        if (windowClosed_)
            return tl::unexpected(DriverError::other("the browser window is closed"));
        const std::optional<QString> owner =
            options.owner ? std::optional<QString>(QString::fromStdString(*options.owner)) : std::nullopt;
        return open(QString::fromStdString(url), options.focus, nullptr, owner, FirstVisit::record, false).id();
    });
    // There are two layers: an empty outer result means the body never ran, while the inner one
    // carries the tab's id or the closed-window error.
    if (!opened)
        return tl::unexpected(quitting());
    return *opened;
}

// The caller passes an id, not a pointer, because the tab may close before the body runs. Lookup
// and action share one main-thread turn, so nothing can remove the tab between them. With no page
// tab 7, closeTab(7) answers tabNotFound(7).
DriverResult<void> TabManager::actOnPageTab(TabID id, void (TabManager::*action)(Tab&))
{
    auto done = onMain([&]() -> DriverResult<void> {
        Tab* tab = pageTab(id);
        if (!tab)
            return tl::unexpected(DriverError::tabNotFound(id));
        (this->*action)(*tab);
        return {};
    });
    return done ? *done : tl::unexpected(quitting());
}

DriverResult<void> TabManager::closeTab(TabID id)
{
    return actOnPageTab(id, &TabManager::close);
}

DriverResult<void> TabManager::focusTab(TabID id)
{
    // activate has overloads, among them one for a pin, and the cast names the one taking a Tab.
    return actOnPageTab(id, static_cast<void (TabManager::*)(Tab&)>(&TabManager::activate));
}

void TabManager::setAgentActivity(TabID id, const std::optional<std::string>& session)
{
    // The result is dropped on purpose: an unknown id or an ended main loop leaves nothing to
    // mark, and the caller is not told.
    onMain([&] {
        if (Tab* tab = pageTab(id))
            setActivity(*tab, session ? std::optional<QString>(QString::fromStdString(*session)) : std::nullopt);
    });
}

DriverResult<std::string> TabManager::cdp(TabID id, const std::string& method, const std::string& paramsJSON)
{
    // The wait below blocks its thread, and on the main thread that would stop the loop the
    // command needs in order to be sent and answered.
    if (common::isMainThread())
        return tl::unexpected(DriverError::other("cdp must not be called on the main thread"));
    // Shared with the answer's lambda, because the engine may answer after the time-out, when this
    // call has already returned.
    auto reply = std::make_shared<Reply<std::string>>();
    auto sent = onMain([&] {
        Tab* tab = pageTab(id);
        if (!tab || !tab->browser())
            return false;
        // The error's description is the engine's own text, passed on unchanged.
        tab->sendWhenReady(method, paramsJSON, [reply](engine::VXResult<std::string> answer) {
            if (answer)
                reply->answer(std::move(*answer));
            else
                reply->answer(tl::unexpected(DriverError::cdp(std::move(answer.error().description))));
        });
        return true;
    });
    if (!sent)
        return tl::unexpected(quitting());
    if (!*sent)
        return tl::unexpected(DriverError::tabNotFound(id));
    // The wait is outside onMain, so the main loop stays free. An empty result is the time-out;
    // otherwise it holds the engine's answer or its error.
    auto answer = reply->wait(services_.timings.cdpTimeout);
    if (!answer)
        return tl::unexpected(DriverError::timeout());
    return std::move(*answer);
}

// Shows a sheet on the main thread, then blocks the calling thread until it is answered or time
// runs out. Anything but an explicit approval gives false: no window, a withdrawal, a time-out or
// an ended main loop.
bool TabManager::requestApproval(const ApprovalRequest& request)
{
    if (common::isMainThread())
        return false;
    auto reply = std::make_shared<Reply<bool>>();
    auto sheet = onMain([&]() -> std::shared_ptr<ApprovalSheet> {
        // A withdrawal may overtake the request on its way here.
        if (!window_ || withdrawnApprovals_.contains(request.id))
            return nullptr;
        auto shown = ApprovalSheet::present(
            request, *window_, [reply](bool approved) { reply->answer(approved); }, services_.timings.approveDelay);
        // Filed under the tab as well as the request, so that endApprovalsAbout can find the sheet
        // by tab. A request that names no tab is reached by its id only.
        if (request.tab)
            tabApprovals_.emplace(*request.tab, shown);
        approvalSheets_.emplace(request.id, shown);
        return shown;
    });
    // The first test asks whether the body ran, the second whether it made a sheet; without both
    // there is nothing to wait for.
    const bool shown = sheet && *sheet;
    std::optional<DriverResult<bool>> answer;
    if (shown)
        answer = reply->wait(services_.timings.approvalTimeout);
    // No withdrawal of this request comes once this returns, so its traces go now.
    onMain([&] {
        // Only a time-out leaves a sheet with no answer, and it must not stay on screen once false
        // has been returned.
        if (shown && !answer)
            (*sheet)->dismiss();
        withdrawnApprovals_.erase(request.id);
        approvalSheets_.erase(request.id);
    });
    return answer && answer->value_or(false);
}

void TabManager::withdrawApproval(const std::string& id)
{
    auto withdraw = [this, &id] {
        const auto found = approvalSheets_.find(id);
        if (found == approvalSheets_.end()) {
            // No sheet is known under this id, so the withdrawal is remembered; requestApproval
            // then finds it and shows nothing.
            withdrawnApprovals_.insert(id);
            return;
        }
        // The map holds the sheet weakly, so it is locked before its entry goes. The entry is
        // erased before dismiss, so anything dismiss sets off finds the map already up to date.
        const std::shared_ptr<ApprovalSheet> sheet = found->second.lock();
        approvalSheets_.erase(found);
        if (sheet)
            sheet->dismiss();
    };
    if (common::isMainThread())
        withdraw();
    else
        onMain(withdraw);
}

void TabManager::endApprovalsAbout(TabID tab)
{
    common::checkMainThread("TabManager");
    // Answered sheets are gone by now; their entries go with the others.
    std::erase_if(tabApprovals_, [](const auto& entry) { return entry.second.expired(); });
    // The sheets are first gathered as strong references and their entries erased, and only then
    // dismissed. Dismissing inside the loop could change the map while its iterators are in use.
    const auto [first, last] = tabApprovals_.equal_range(tab);
    std::vector<std::shared_ptr<ApprovalSheet>> sheets;
    for (auto entry = first; entry != last; ++entry)
        if (auto sheet = entry->second.lock())
            sheets.push_back(std::move(sheet));
    tabApprovals_.erase(first, last);
    for (const auto& sheet : sheets)
        sheet->dismiss();
}

}  // namespace tavelin::tabs
