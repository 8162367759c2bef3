// Page reading and capture: page text, step screenshots, thumbnails and the
// theme colour, all on the main thread, each read holding the manager and the
// tab weakly so closing never waits for one.

#include <QCoreApplication>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "ui/app/common/main_thread.h"
#include "ui/app/tabs/page_reading.h"
#include "ui/app/tabs/page_scripts.h"
#include "ui/app/tabs/tab_manager.h"

namespace tavelin::tabs {

namespace {

std::string evaluationParams(const char* script)
{
    // returnByValue asks for the script's value itself in the answer; without it an object would
    // come back only as a remote reference.
    nlohmann::json params = {{"expression", script}, {"returnByValue", true}};
    return base::to_json_text(params);
}

}  // namespace

// Goes through devTools, so each script read has that time-out and its completion gets nullopt
// when no answer comes.
void TabManager::evaluate(Tab& tab, const char* script, std::function<void(std::optional<std::string>)> completion)
{
    devTools(tab, "Runtime.evaluate", evaluationParams(script), std::move(completion));
}

void TabManager::pageText(Tab& tab, std::function<void(std::optional<std::string>)> completion)
{
    common::checkMainThread("TabManager");
    // A negative index means the tab is no longer in this strip, for instance while its page is
    // closing. The completion then runs before pageText returns, whereas a real read answers
    // later; callers must cope with both orders.
    if (!tab.browser() || indexOf(tab) < 0) {
        completion(std::nullopt);
        return;
    }
    evaluate(tab, scripts::pageText, [completion = std::move(completion)](std::optional<std::string> answer) {
        const auto text = answer ? evaluatedText(*answer) : std::nullopt;
        completion(text ? std::optional<std::string>(truncated(*text)) : std::nullopt);
    });
}

void TabManager::captureStep(Tab& tab, std::function<void(std::optional<QImage>)> completion)
{
    common::checkMainThread("TabManager");
    // The deadline is fixed before the first wait, so that wait and every later loading check
    // count against the same limit.
    const Clock::time_point deadline = services_.now() + services_.timings.captureLimit;
    scheduleCapture(services_.timings.captureFirstWait, shared(tab), deadline, std::move(completion));
}

void TabManager::scheduleCapture(std::chrono::milliseconds after, std::weak_ptr<Tab> tab, Clock::time_point deadline,
                                 std::function<void(std::optional<QImage>)> completion)
{
    std::weak_ptr<TabManager> manager = weak_from_this();
    // The timer belongs to the application, so it fires even when the manager is gone, and the
    // completion still gets its nullopt. The lambda is mutable because it moves the completion
    // out.
    QTimer::singleShot(after, QCoreApplication::instance(),
                       [manager, tab, deadline, completion = std::move(completion)]() mutable {
                           if (auto alive = manager.lock())
                               alive->continueCapture(tab, deadline, std::move(completion));
                           else
                               completion(std::nullopt);
                       });
}

void TabManager::continueCapture(std::weak_ptr<Tab> weakTab, Clock::time_point deadline,
                                 std::function<void(std::optional<QImage>)> completion)
{
    const auto tab = weakTab.lock();
    // A loading page is checked again until the deadline, after which it is captured as it stands.
    // With a limit of 1000 ms, say, a page still loading at 900 ms gets another check, and at 1000
    // ms it goes on to the probe.
    if (tab && tab->isLoading && services_.now() < deadline) {
        scheduleCapture(services_.timings.captureLoadingCheck, weakTab, deadline, std::move(completion));
        return;
    }
    if (!tab || !tab->browser() || indexOf(*tab) < 0) {
        completion(std::nullopt);
        return;
    }
    std::weak_ptr<TabManager> manager = weak_from_this();
    // The probe runs before any picture is taken, and only a clear false lets the screenshot go
    // ahead. A missing answer, a time-out or any other value ends with no image. Manager and tab
    // are locked afresh, as either may have gone while the probe ran.
    evaluate(*tab, scripts::passwordProbe,
             [manager, weakTab, completion = std::move(completion)](std::optional<std::string> answer) mutable {
                 const auto alive = manager.lock();
                 const auto tab = weakTab.lock();
                 // Once the screenshot is asked for, its answer reaches the
                 // completion even if the tab closes meanwhile.
                 if (!answer || !evaluatedFalse(*answer) || !alive || !tab || !tab->browser()) {
                     completion(std::nullopt);
                     return;
                 }
                 alive->devTools(*tab, "Page.captureScreenshot", scripts::screenshotParams,
                                 [completion = std::move(completion)](std::optional<std::string> shot) {
                                     completion(shot ? thumbnailFromScreenshot(*shot) : std::nullopt);
                                 });
             });
}

// Keeps the captures of a tab from piling up: a request made while one is in flight and within the
// hold only sets a flag. If an answer is overdue past the hold, the next request starts a new
// capture.
void TabManager::refreshThumbnail(Tab& tab)
{
    common::checkMainThread("TabManager");
    if (!tab.browser() || indexOf(tab) < 0)
        return;
    const Clock::time_point now = services_.now();
    if (tab.thumbnailStarted && now - *tab.thumbnailStarted < services_.timings.thumbnailHold) {
        tab.thumbnailQueued = true;
        return;
    }
    tab.thumbnailStarted = now;
    tab.thumbnailQueued = false;
    std::weak_ptr<TabManager> manager = weak_from_this();
    std::weak_ptr<Tab> weakTab = shared(tab);
    // Sent straight to the view, without devTools' time-out; the hold above limits how long a lost
    // answer can block later requests.
    tab.browser()->sendDevToolsMessage("Page.captureScreenshot", std::string(scripts::screenshotParams),
                                       [manager, weakTab, started = now](engine::VXResult<std::string> answer) {
                                           const auto alive = manager.lock();
                                           const auto tab = weakTab.lock();
                                           // The start time also identifies the capture. If a
                                           // newer one has begun, this late answer must neither
                                           // replace its image nor clear its mark.
                                           if (!alive || !tab || tab->thumbnailStarted != started)
                                               return;
                                           // Cleared before the queued check, or refreshThumbnail
                                           // below would find the hold still running and only
                                           // queue again. A failed capture keeps the old
                                           // thumbnail.
                                           tab->thumbnailStarted.reset();
                                           if (answer) {
                                               if (auto image = thumbnailFromScreenshot(*answer)) {
                                                   tab->thumbnail = std::move(image);
                                                   alive->tabDidUpdate(*tab);
                                               }
                                           }
                                           // However many requests came in meanwhile, one more
                                           // capture serves them all: three requests during one
                                           // capture lead to a single follow-up.
                                           if (tab->thumbnailQueued)
                                               alive->refreshThumbnail(*tab);
                                       });
}

void TabManager::readThemeColor(Tab& tab, std::chrono::milliseconds after)
{
    common::checkMainThread("TabManager");
    // Each call takes a new number, and a read whose number is out of date stops. With reads 4 and
    // 5 both pending, only 5 can set the colour, whichever answers first.
    const int generation = ++tab.themeColorRead;
    std::weak_ptr<TabManager> manager = weak_from_this();
    std::weak_ptr<Tab> weakTab = shared(tab);
    auto read = [manager, weakTab, generation] {
        const auto alive = manager.lock();
        const auto tab = weakTab.lock();
        // Checked here before the script is sent and partly again when its answer comes, since the
        // tab can close or a newer read begin during either wait.
        if (!alive || !tab || !tab->browser() || tab->themeColorRead != generation || alive->indexOf(*tab) < 0)
            return;
        alive->evaluate(*tab, scripts::themeColor, [manager, weakTab, generation](std::optional<std::string> answer) {
            const auto alive = manager.lock();
            const auto tab = weakTab.lock();
            if (!alive || !tab || tab->themeColorRead != generation)
                return;
            // A failed read counts as no colour, so it clears the earlier one. The comparison
            // below keeps an unchanged colour from causing an update.
            const std::optional<QColor> colour = answer ? themeColorFromEvaluation(*answer) : std::nullopt;
            if (colour == tab->themeColor)
                return;
            tab->themeColor = colour;
            alive->tabDidUpdate(*tab);
        });
    };
    // Always on a later turn: the caller is often in the middle of a report.
    QTimer::singleShot(std::max(after, std::chrono::milliseconds(0)), QCoreApplication::instance(), std::move(read));
}

}  // namespace tavelin::tabs
