/*
 * Keeps the model of one window: the ordered strip of tabs, the active one, the pins, and the page
 * tabs whose close is still pending. Opening or adopting puts a tab in the strip, tells the
 * delegate and may then activate it. Closing a page takes two steps: close moves the tab from the
 * strip to the closing set and asks its view to close, then browserDidClose drops it or
 * closeDidCancel puts it back. State changes arrive through tabDidUpdate, recordVisit and
 * recordTitle, which carry them to pins, delegate and history.
 */
#include "ui/app/tabs/tab_manager.h"

#include <algorithm>

#include "bindings_generated.h"
#include "ui/app/common/main_thread.h"
#include "ui/app/tabs/history.h"
#include "ui/app/tabs/notification_hub.h"
#include "ui/app/tabs/permission_prompter.h"
#include "ui/app/tabs/tab_chat.h"
#include "ui/app/tabs/typescript_pages.h"

namespace tavelin::tabs {

namespace {

// Returns a reference so that takeNextID can advance the counter in place while nextID only looks
// at it.
TabID& idCounter()
{
    // Process-wide by design: ids are never reused across windows. Main thread only.
    static TabID next = 1;
    return next;
}

// Limits history to web and file addresses. The prefix match is case-sensitive, so the scheme must
// arrive in lower case.
bool isRecordedAddress(const QString& url)
{
    return url.startsWith(QLatin1String("https://")) || url.startsWith(QLatin1String("http://")) ||
           url.startsWith(QLatin1String("file://"));
}

// The engine reports a page without a title of its own as its address, shown
// without "http://" (and a bare host's "/"), until the document's title comes:
// storing that would put the address over the page's real title meanwhile.
bool isAddressTitle(const QString& title, const QString& url)
{
    if (title == url)
        return true;
    for (QLatin1String scheme : {QLatin1String("http://"), QLatin1String("https://")}) {
        if (!url.startsWith(scheme))
            continue;
        const QStringView rest = QStringView(url).mid(scheme.size());
        return title == rest || (rest.endsWith(u'/') && title == rest.chopped(1));
    }
    return false;
}

}  // namespace

std::shared_ptr<TabManager> TabManager::create(Services services)
{
    common::checkMainThread("TabManager");
    // The constructor is private and the deleter is custom, so make_shared cannot be used. The
    // deleter brings the destruction to the main thread wherever the last reference is dropped.
    std::shared_ptr<TabManager> manager(new TabManager(std::move(services)), common::MainThreadDeleter<TabManager>());
    return manager;
}

TabManager::TabManager(Services services)
    : services_(std::move(services)),
      hop_(common::MainHop::create()),
      permissions_(PermissionPrompter::create()),
      typeScript_(
          TypeScriptPages::create(base::Log(services_.logger, "typescript"), services_.timings.typeScriptFrameWait))
{
    if (!services_.history)
        services_.history = noHistory();
    if (!services_.notifications)
        services_.notifications = std::make_shared<NotificationHub>();
}

TabManager::~TabManager() = default;

TabID TabManager::nextID()
{
    common::checkMainThread("TabManager");
    return idCounter();
}

TabID TabManager::takeNextID()
{
    common::checkMainThread("TabManager");
    // Post-increment hands out the current id and leaves the next one: with the counter at 7 the
    // caller gets 7 and nextID then reports 8.
    return idCounter()++;
}

std::unique_ptr<PageView> TabManager::makePageView(const QString& url) const
{
    return services_.makePageView(url);
}

// Compares object addresses, not ids, and gives -1 for a tab that is not in this strip, including
// one that is still closing.
int TabManager::indexOf(const Tab& tab) const
{
    const auto it = std::find_if(tabs_.begin(), tabs_.end(), [&](const auto& t) { return t.get() == &tab; });
    return it == tabs_.end() ? -1 : static_cast<int>(it - tabs_.begin());
}

// Turns a plain reference into an owning pointer, for strip tabs only; a tab already moved to the
// closing set gives null.
std::shared_ptr<Tab> TabManager::shared(const Tab& tab) const
{
    const int index = indexOf(tab);
    return index < 0 ? nullptr : tabs_[static_cast<std::size_t>(index)];
}

Tab* TabManager::tab(TabID id) const
{
    common::checkMainThread("TabManager");
    for (const auto& t : tabs_)
        if (t->id() == id)
            return t.get();
    return nullptr;
}

Tab* TabManager::pageTab(TabID id) const
{
    common::checkMainThread("TabManager");
    for (const auto& t : tabs_)
        if (t->id() == id && !t->chat())
            return t.get();
    return nullptr;
}

Tab* TabManager::lastPage() const
{
    common::checkMainThread("TabManager");
    // The weak pointer may outlive the tab's stay in the strip, since closing does not clear it,
    // so membership is checked on each call.
    const auto last = lastPageTab_.lock();
    if (!last || indexOf(*last) < 0 || last->url.isEmpty())
        return nullptr;
    return last.get();
}

namespace {

bool shows(const TabChat& chat, const Tab& tab)
{
    // The owner must be present before the comparison: two empty optionals compare equal, and a
    // tab without an owner would otherwise match a chat whose session has not started.
    if (tab.owner && tab.owner == chat.sessionID())
        return true;
    const std::vector<TabID>& touched = chat.touchedTabs();
    return std::find(touched.begin(), touched.end(), tab.id()) != touched.end();
}

}  // namespace

std::shared_ptr<TabChat> TabManager::chat(const Tab& showing) const
{
    common::checkMainThread("TabManager");
    for (const auto& t : tabs_)
        if (t->chat() && shows(*t->chat(), showing))
            return t->chat();
    return nullptr;
}

std::vector<Tab*> TabManager::children(const Tab& chatTab) const
{
    common::checkMainThread("TabManager");
    std::vector<Tab*> found;
    // Without a session there is nothing to match. Going on would compare empty with empty and
    // return the tabs that have no owner.
    if (!chatTab.chat() || !chatTab.chat()->sessionID())
        return found;
    for (const auto& t : tabs_)
        if (t->owner == chatTab.chat()->sessionID())
            found.push_back(t.get());
    return found;
}

std::vector<Tab*> TabManager::cardTabs(const TabChat& chat) const
{
    common::checkMainThread("TabManager");
    std::vector<Tab*> found;
    for (const auto& t : tabs_)
        if (!t->chat() && shows(chat, *t))
            found.push_back(t.get());
    return found;
}

void TabManager::changedTabs()
{
    if (delegate_)
        delegate_->tabManagerDidChangeTabs(*this);
}

void TabManager::insertTab(std::shared_ptr<Tab> tab, const Tab* after, const std::optional<QString>& owner)
{
    auto position = tabs_.end();
    if (owner) {
        const auto last = std::find_if(tabs_.rbegin(), tabs_.rend(), [&](const auto& t) { return t->owner == owner; });
        // The base of a reverse iterator is the slot just after the element found: if the owner's
        // last tab is at index 2 of 5, the new one goes in at 3.
        if (last != tabs_.rend())
            position = last.base();
    }
    if (position == tabs_.end() && after != nullptr) {
        if (const int index = indexOf(*after); index >= 0)
            position = tabs_.begin() + index + 1;
    }
    tabs_.insert(position, std::move(tab));
}

void TabManager::windowDidClose()
{
    common::checkMainThread("TabManager");
    window_ = nullptr;
    windowClosed_ = true;
}

Tab& TabManager::open(const QString& url, bool focus, const Tab* after, const std::optional<QString>& owner,
                      FirstVisit firstVisit, bool userStarted)
{
    common::checkMainThread("TabManager");
    std::shared_ptr<Tab> tab = Tab::makePage(takeNextID(), url, owner, *this);
    // Both fields are set before the tab enters the strip, so the delegate call below already sees
    // them and the page cannot commit a navigation without them.
    tab->firstVisit = firstVisit;
    if (userStarted)
        tab->userURL = url;
    Tab& opened = *tab;
    insertTab(std::move(tab), after, owner);
    changedTabs();
    // The first tab is activated even when no focus was asked for, so that a window with tabs does
    // not stay without an active one.
    if (focus || !activeTab_)
        activate(opened);
    return opened;
}

Tab& TabManager::openAgentTab(bool activateIt)
{
    common::checkMainThread("TabManager");
    if (!makeAgentChat)
        qFatal("TabManager: a chat tab opened before the window's chat factory was installed");
    // The chat may keep this factory for as long as it lives, and the strip holds the chat through
    // its tab. A strong capture would close a reference cycle and keep the manager alive.
    std::weak_ptr<TabManager> weak = weak_from_this();
    std::shared_ptr<TabChat> chat = makeAgentChat([weak]() -> std::shared_ptr<AgentBackend> {
        auto manager = weak.lock();
        if (!manager || !manager->makeAgentBackend)
            return nullptr;
        return manager->makeAgentBackend(*manager);
    });
    std::shared_ptr<Tab> tab = Tab::makeChat(takeNextID(), chat, *this);
    // The chat learns its tab and window before the delegate hears of the tab. shared_from_this
    // needs the manager to be held by a shared pointer, which create ensures.
    chat->setHost(tab, shared_from_this());
    Tab& opened = *tab;
    tabs_.push_back(std::move(tab));
    changedTabs();
    if (activateIt)
        activate(opened);
    return opened;
}

void TabManager::adopt(const std::shared_ptr<Tab>& tab)
{
    common::checkMainThread("TabManager");
    if (!tab || tab->chat() || indexOf(*tab) >= 0)
        return;
    // From here on the tab reports to this manager, so it is redirected before the delegate call
    // and the activation can cause any report.
    tab->setManager(shared_from_this());
    tabs_.push_back(tab);
    changedTabs();
    activate(*tab);
}

void TabManager::activate(Tab& tab)
{
    common::checkMainThread("TabManager");
    std::shared_ptr<Tab> found = shared(tab);
    // Activating the active tab again does nothing, so the delegate hears only of real changes. A
    // tab outside the strip is ignored.
    if (!found || found == activeTab_)
        return;
    activeTab_ = found;
    if (!tab.chat())
        lastPageTab_ = found;
    if (!tab.themeColor)
        readThemeColor(tab, std::chrono::milliseconds(0));
    if (delegate_)
        delegate_->tabManagerDidActivate(*this, &tab);
}

void TabManager::activate(int index)
{
    common::checkMainThread("TabManager");
    if (index >= 0 && index < static_cast<int>(tabs_.size()))
        activate(*tabs_[static_cast<std::size_t>(index)]);
}

void TabManager::activate(Pin& pin)
{
    common::checkMainThread("TabManager");
    if (!pin.tab) {
        // Opened without focus so that the pin is linked to its tab first. The second change
        // report lets the delegate see that link, and the activation below does nothing if open
        // already activated the tab.
        Tab& opened = open(pin.url, false, nullptr, std::nullopt, FirstVisit::record, false);
        pin.tab = shared(opened);
        changedTabs();
    }
    activate(*pin.tab);
}

void TabManager::close(Tab& tab)
{
    common::checkMainThread("TabManager");
    const int index = indexOf(tab);
    if (index < 0)
        return;
    if (tab.chat()) {
        // Runs before the chat ends, because the children are found through its session id. They
        // stay open as ordinary tabs with no owner.
        for (Tab* child : children(tab)) {
            child->owner.reset();
            child->agentActive = false;
        }
        tab.chat()->end();
    } else {
        // Index and pins are noted before removeFromStrip, which clears the pins' link to the tab.
        // The closing set takes its reference first as well, so the tab outlives its removal from
        // the strip until the page has closed.
        ClosedPlace place{.index = index, .pins = {}};
        for (const auto& pin : pins_)
            if (pin->tab.get() == &tab)
                place.pins.push_back(pin);
        closedPlaces_[tab.id()] = std::move(place);
        closing_[tab.id()] = shared(tab);
        tab.closeBrowser();
    }
    removeFromStrip(tab, index);
}

void TabManager::closeDidCancel(Tab& tab)
{
    common::checkMainThread("TabManager");
    const auto it = closing_.find(tab.id());
    if (it == closing_.end() || it->second.get() != &tab)
        return;
    // The pointer is moved out before the entry is erased, so the tab stays alive while it belongs
    // to neither collection.
    const std::shared_ptr<Tab> back = std::move(it->second);
    closing_.erase(it);
    ClosedPlace place;
    if (auto node = closedPlaces_.extract(tab.id()))
        place = std::move(node.mapped());
    // The strip may have shrunk since the close: a tab that stood at index 4 goes to the end,
    // index 2, if only two tabs remain.
    const auto index = std::min<std::size_t>(static_cast<std::size_t>(place.index), tabs_.size());
    tabs_.insert(tabs_.begin() + static_cast<std::ptrdiff_t>(index), back);
    // A pin given to another tab meanwhile, or unpinned, stays as it is.
    for (const auto& weak : place.pins)
        if (const auto pin = weak.lock(); pin && !pin->tab && std::find(pins_.begin(), pins_.end(), pin) != pins_.end())
            pin->tab = back;
    changedTabs();
    activate(*back);
}

void TabManager::removeFromStrip(Tab& tab, int index)
{
    common::checkMainThread("TabManager");
    // A stale index does nothing: the slot must still hold this very tab.
    if (index < 0 || index >= static_cast<int>(tabs_.size()) || tabs_[static_cast<std::size_t>(index)].get() != &tab)
        return;
    // Kept until this step is over: the strip may have held the last reference.
    const std::shared_ptr<Tab> removed = tabs_[static_cast<std::size_t>(index)];
    tabs_.erase(tabs_.begin() + index);
    // An approval about a closed tab acts on nothing: its sheet ends as withdrawn.
    endApprovalsAbout(removed->id());
    for (const auto& pin : pins_)
        if (pin->tab == removed)
            pin->tab.reset();
    // Only a chat's view is detached here. A page's view stays until browserDidClose, as its page
    // may still be closing or may refuse to.
    if (removed->chat() && removed->contentView()) {
        removed->contentView()->hide();
        removed->contentView()->setParent(nullptr);
    }
    // The active tab has not been replaced yet at this point, so a delegate that asks for it
    // during this call may still get the removed one.
    changedTabs();
    if (removed != activeTab_)
        return;
    activeTab_.reset();
    if (tabs_.empty()) {
        if (delegate_)
            delegate_->tabManagerDidActivate(*this, nullptr);
        return;
    }
    // The right neighbour has slid into the freed index and becomes active; after the last tab,
    // the new last one does. In a strip of three, closing index 1 activates the old index 2, and
    // closing index 2 activates index 1.
    activate(*tabs_[std::min<std::size_t>(static_cast<std::size_t>(index), tabs_.size() - 1)]);
}

void TabManager::browserDidClose(Tab& tab)
{
    common::checkMainThread("TabManager");
    // Kept until this step is over: the closing set may hold the last reference.
    closedPlaces_.erase(tab.id());
    const std::shared_ptr<Tab> keep = [&] {
        const auto it = closing_.find(tab.id());
        // A page can also close without close having been called. The tab is then still in the
        // strip, is held from there, and is removed further down.
        if (it == closing_.end() || it->second.get() != &tab)
            return shared(tab);
        auto closed = std::move(it->second);
        closing_.erase(it);
        return closed;
    }();
    if (QWidget* view = tab.contentView()) {
        // Qt deletes child widgets together with their parent, while the tab owns its page view,
        // so the view is taken out of the window's widget tree.
        view->hide();
        view->setParent(nullptr);
    }
    if (const int index = indexOf(tab); index >= 0)
        removeFromStrip(tab, index);
    if (tabs_.empty() && closing_.empty() && onIdle)
        onIdle();
}

void TabManager::pin(Tab& tab, std::optional<int> at)
{
    common::checkMainThread("TabManager");
    if (tab.chat() || indexOf(tab) < 0)
        return;
    // A tab that already has a pin keeps that one, so pinning again only moves it: to the given
    // place, or to the end without one.
    auto found = std::find_if(pins_.begin(), pins_.end(), [&](const auto& p) { return p->tab.get() == &tab; });
    std::shared_ptr<Pin> pinned;
    if (found != pins_.end()) {
        pinned = *found;
    } else {
        pinned = std::make_shared<Pin>();
        pinned->url = tab.url;
        pinned->title = tab.displayTitle();
        pinned->faviconURL = tab.faviconURL;
        pinned->tab = shared(tab);
    }
    move(pinned, at.value_or(static_cast<int>(pins_.size())));
}

void TabManager::unpin(const Pin& pin)
{
    common::checkMainThread("TabManager");
    std::erase_if(pins_, [&](const auto& p) { return p.get() == &pin; });
    changedTabs();
}

void TabManager::move(std::shared_ptr<Pin> pin, int to)
{
    // By value: the caller may pass an element of the grid, which moves below.
    common::checkMainThread("TabManager");
    int target = std::clamp(to, 0, static_cast<int>(pins_.size()));
    if (const auto found = std::find(pins_.begin(), pins_.end(), pin); found != pins_.end()) {
        const int from = static_cast<int>(found - pins_.begin());
        pins_.erase(found);
        // The target counts gaps in the grid as it was before the removal. Moving the first of
        // three pins to 2 gives 1 once it is taken out, which puts it between the other two.
        if (from < target)
            --target;
    }
    pins_.insert(pins_.begin() + target, pin);
    changedTabs();
}

void TabManager::move(Tab& tab, const Tab* before)
{
    common::checkMainThread("TabManager");
    if (&tab == before)
        return;
    const int index = indexOf(tab);
    if (index < 0)
        return;
    std::shared_ptr<Tab> moving = tabs_[static_cast<std::size_t>(index)];
    tabs_.erase(tabs_.begin() + index);
    // Looked up after the removal, which shifts the later indexes. A null or unknown neighbour
    // sends the tab to the end.
    const int target = before ? indexOf(*before) : -1;
    tabs_.insert(target < 0 ? tabs_.end() : tabs_.begin() + target, std::move(moving));
    changedTabs();
}

void TabManager::tabDidUpdate(Tab& tab)
{
    common::checkMainThread("TabManager");
    if (indexOf(tab) < 0)
        return;
    const auto pinned = std::find_if(pins_.begin(), pins_.end(), [&](const auto& p) { return p->tab.get() == &tab; });
    if (pinned != pins_.end()) {
        Pin& pin = **pinned;
        // A pin keeps its last address and icon while the tab has none, so an empty page does not
        // wipe what the pin opens.
        if (!tab.url.isEmpty())
            pin.url = tab.url;
        pin.title = tab.displayTitle();
        if (tab.faviconURL)
            pin.faviconURL = tab.faviconURL;
    }
    if (delegate_)
        delegate_->tabManagerDidUpdate(*this, tab);
}

void TabManager::setActivity(Tab& tab, const std::optional<QString>& session)
{
    common::checkMainThread("TabManager");
    if (!session) {
        if (tab.agentActive) {
            tab.agentActive = false;
            tabDidUpdate(tab);
        }
        return;
    }
    // At most one tab owned by a session is marked active, so the mark is taken from the session's
    // other tabs first. A tab is reported only if its mark really changes.
    for (const auto& other : tabs_) {
        if (other.get() != &tab && other->owner == session && other->agentActive) {
            other->agentActive = false;
            tabDidUpdate(*other);
        }
    }
    if (!tab.agentActive) {
        tab.agentActive = true;
        tabDidUpdate(tab);
    }
}

void TabManager::recordVisit(Tab& tab, const QString& committedURL, engine::VXNavigationTransition transition)
{
    common::checkMainThread("TabManager");
    const QString url = withoutUserInfo(committedURL);
    if (tab.chat() || !isRecordedAddress(url))
        return;
    bindings::FfiVisit visit;
    visit.url = url.toStdString();
    // The title often comes before the commit, while the page has no row to update yet.
    if (tab.titleURL == url && !isAddressTitle(tab.title, url))
        visit.title = tab.title.toStdString();
    // Transitions other than typed and reload are stored as links.
    visit.transition = transition == engine::VXNavigationTransition::typed    ? bindings::FfiTransition::Typed
                       : transition == engine::VXNavigationTransition::reload ? bindings::FfiTransition::Reload
                                                                              : bindings::FfiTransition::Link;
    if (tab.owner)
        visit.agentSession = tab.owner->toStdString();
    // The change is announced only when the history reports that it took the visit.
    if (services_.history->recordVisit(visit))
        services_.notifications->post(historyDidChange);
}

void TabManager::recordTitle(Tab& tab)
{
    common::checkMainThread("TabManager");
    if (tab.chat() || tab.title.isEmpty() || !isRecordedAddress(tab.url) || isAddressTitle(tab.title, tab.url))
        return;
    services_.history->updateTitle(tab.url.toStdString(), tab.title.toStdString());
}

}  // namespace tavelin::tabs
