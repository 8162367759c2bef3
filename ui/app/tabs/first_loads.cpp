/*
 * Holds back the first loads of page views so that one chosen view can load ahead of the others.
 * Views made while holding are listed, and each one's start function is parked when it reports
 * ready. Releasing lets the chosen view go, or all of them if it is not listed. The others follow
 * when its load stops, when it is gone or when the fallback timer fires.
 */
#include "ui/app/tabs/first_loads.h"

#include <algorithm>

#include "ui/app/common/main_thread.h"

namespace tavelin::tabs {

FirstLoads::FirstLoads()
{
    fallback_.setSingleShot(true);
    fallback_.setInterval(longestWait);
    QObject::connect(&fallback_, &QTimer::timeout, [this] { letAllGo(); });
}

void FirstLoads::hold()
{
    common::checkMainThread("FirstLoads");
    if (phase_ == Phase::open)
        phase_ = Phase::holding;
}

void FirstLoads::release(const PageView* first)
{
    common::checkMainThread("FirstLoads");
    if (phase_ != Phase::holding)
        return;
    const auto found =
        std::find_if(held_.begin(), held_.end(), [&](const Held& held) { return first && held.view == first; });
    if (found == held_.end()) {
        letAllGo();
        return;
    }
    phase_ = Phase::first;
    first_ = first;
    fallback_.start();
    // Emptied before it runs, so `letAllGo` cannot start it again. If the view is not ready yet,
    // `ready` starts it later.
    if (std::function<void()> go = std::exchange(found->go, {}))
        go();
}

bool FirstLoads::made(const PageView& view)
{
    common::checkMainThread("FirstLoads");
    if (phase_ != Phase::holding)
        return false;
    held_.push_back({&view, {}});
    return true;
}

void FirstLoads::ready(const PageView& view, std::function<void()> go)
{
    common::checkMainThread("FirstLoads");
    const auto found = std::find_if(held_.begin(), held_.end(), [&](const Held& held) { return held.view == &view; });
    // The chosen view stays listed during its phase, hence the second test.
    if (found == held_.end() || (phase_ == Phase::first && &view == first_)) {
        go();
        return;
    }
    found->go = std::move(go);
}

void FirstLoads::loadingChanged(const PageView& view, bool loading)
{
    common::checkMainThread("FirstLoads");
    if (phase_ != Phase::first || &view != first_)
        return;
    // Its load has ended once it stops after having started.
    if (loading)
        firstLoading_ = true;
    else if (firstLoading_)
        letAllGo();
}

void FirstLoads::gone(const PageView& view)
{
    common::checkMainThread("FirstLoads");
    std::erase_if(held_, [&](const Held& held) { return held.view == &view; });
    if (phase_ == Phase::first && &view == first_)
        letAllGo();
}

void FirstLoads::letAllGo()
{
    fallback_.stop();
    phase_ = Phase::open;
    // Phase and list are reset first, so calls made from a start function find everything open.
    first_ = nullptr;
    // The list may change while the loads start; what is taken out runs.
    std::vector<Held> waiting = std::exchange(held_, {});
    for (Held& held : waiting)
        if (held.go)
            held.go();
}

}  // namespace tavelin::tabs
