/*
 * A tab is either a web page in a browser view or a chat with its own widget, and browser_ or
 * chat_ tells which. The page's callbacks arrive here as the view's delegate: they update the
 * tab's fields and then tell the manager, which is held weakly and may be gone. DevTools commands
 * sent too early wait in a list until the first navigation is prepared or the page closes. userURL
 * and firstVisit are marks for the next commit, which reads and clears them.
 */
#include "ui/app/tabs/tab.h"

#include <QDialog>
#include <QUrl>

#include "bindings_generated.h"
#include "ui/app/common/main_thread.h"
#include "ui/app/tabs/approval_sheet.h"
#include "ui/app/tabs/content_blocker.h"
#include "ui/app/tabs/permission_prompter.h"
#include "ui/app/tabs/script_dialog_sheet.h"
#include "ui/app/tabs/tab_chat.h"
#include "ui/app/tabs/tab_manager.h"
#include "ui/app/tabs/typescript_pages.h"

namespace tavelin::tabs {

QString addressHost(const QString& url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return {};
    // FullyEncoded gives an international name in its ASCII form.
    const QString host = parsed.host(QUrl::FullyEncoded);
    // QUrl drops an IPv6 address's brackets; the address has them.
    return host.contains(u':') ? u'[' + host + u']' : host;
}

QString withoutUserInfo(const QString& address)
{
    // Cut from the text rather than parsed and written out again, which
    // could change how the rest of the address reads.
    static constexpr QLatin1String viewSource("view-source:");
    // The prefix is kept as typed and the rest treated as an address of its own, since its first
    // colon would otherwise be taken for the scheme's.
    if (address.startsWith(viewSource, Qt::CaseInsensitive))
        return address.left(viewSource.size()) + withoutUserInfo(address.mid(viewSource.size()));
    // As the engine reads an address, either slash begins the authority.
    const auto slash = [](QChar c) { return c == u'/' || c == u'\\'; };
    const qsizetype colon = address.indexOf(u':');
    if (colon <= 0 || address.size() < colon + 3 || !slash(address[colon + 1]) || !slash(address[colon + 2]))
        return address;
    const auto ascii = [](QChar c) { return c.unicode() < 0x80; };
    if (!ascii(address[0]) || !address[0].isLetter())
        return address;
    for (const QChar c : QStringView(address).left(colon))
        if (!ascii(c) || !(c.isLetterOrNumber() || c == u'+' || c == u'-' || c == u'.'))
            return address;
    // The authority ends at the path, query or fragment; its last "@" ends
    // the user info, since a password may hold another.
    const qsizetype start = colon + 3;
    qsizetype end = start;
    while (end < address.size() && !slash(address[end]) && address[end] != u'?' && address[end] != u'#')
        ++end;
    const qsizetype at = QStringView(address).mid(start, end - start).lastIndexOf(u'@');
    if (at < 0)
        return address;
    return address.left(start) + address.mid(start + at + 1);
}

// weak_from_this() works only if a shared_ptr already owns the manager; otherwise the tab acts as
// if its manager were gone.
Tab::Tab(TabID id, TabManager& manager) : id_(id), manager_(manager.weak_from_this()) {}

std::shared_ptr<Tab> Tab::makePage(TabID id, const QString& url, std::optional<QString> owner, TabManager& manager)
{
    common::checkMainThread("Tab");
    // make_shared() takes no deleter, so the tab is made with `new`.
    std::shared_ptr<Tab> tab(new Tab(id, manager), common::MainThreadDeleter<Tab>());
    tab->url = withoutUserInfo(url);
    tab->owner = std::move(owner);
    // The view loads the address as given, credentials included, while the tab's own `url` goes
    // without them.
    tab->browser_ = manager.makePageView(url);
    tab->contentView_ = &tab->browser_->widget();
    tab->typeScript_ = TypeScriptSession::create(manager.typeScript());
    tab->browser_->setDelegate(tab.get());
    tab->browser_->setObservedDevToolsEvents(TypeScriptPages::observedEvents());
    return tab;
}

std::shared_ptr<Tab> Tab::makeChat(TabID id, std::shared_ptr<TabChat> chat, TabManager& manager)
{
    common::checkMainThread("Tab");
    std::shared_ptr<Tab> tab(new Tab(id, manager), common::MainThreadDeleter<Tab>());
    tab->chat_ = std::move(chat);
    // The widget leaves its unique_ptr here; the destructor schedules its deletion.
    tab->contentView_ = tab->chat_->makeView().release();
    return tab;
}

Tab::~Tab()
{
    // The view holds the tab as its delegate and might outlive it, so the link is cut first. A
    // page's widget belongs to its view and is not deleted here.
    if (browser_)
        browser_->setDelegate(nullptr);
    else if (contentView_)
        contentView_->deleteLater();
}

QString Tab::displayTitle() const
{
    if (chat_)
        return chat_->firstPrompt().value_or(QStringLiteral("New Chat"));
    if (!title.isEmpty())
        return title;
    if (QString host = addressHost(url); !host.isEmpty())
        return host;
    if (!url.isEmpty())
        return url;
    return QStringLiteral("New Tab");
}

void Tab::reloadForUser()
{
    if (!browser_)
        return;
    // A commit uses up userURL, so a reload has to set it again, and does so only if the present
    // document already counts as the user's. Reloading a page reached by a link doesn't make it
    // one.
    userURL = userDocument ? std::optional<QString>(url) : std::nullopt;
    browser_->reload();
}

void Tab::closeBrowser()
{
    if (!browser_)
        return;
    // Set first, so that a command sent while the page closes goes straight out. The held ones
    // follow, as a closing page may never reach its first navigation.
    closeRequested_ = true;
    browser_->closeBrowser();
    sendWaitingCommands();
}

// For a chat tab the command is dropped and its completion not called.
void Tab::sendWhenReady(const std::string& method, const std::string& paramsJSON,
                        engine::VXDevToolsCompletion completion)
{
    if (!browser_)
        return;
    // The command may keep a bare `this` because the list holding it is part of the tab. It runs
    // once, as running moves the completion out.
    auto send = [this, method, paramsJSON, completion = std::move(completion)]() mutable {
        browser_->sendDevToolsMessage(method, paramsJSON, std::move(completion));
    };
    // Waits only if the view is in a window, is not closing and has not prepared its first
    // navigation.
    if (browserReady_ || closeRequested_ || !browser_->isInWindow())
        send();
    else
        waitingForBrowser_.push_back(std::move(send));
}

void Tab::sendWaitingCommands()
{
    // The list is emptied before sending, so a command added meanwhile neither disturbs the loop
    // nor goes out twice.
    for (auto& send : std::exchange(waitingForBrowser_, {}))
        send();
}

void Tab::reportUpdate()
{
    if (auto manager = manager_.lock())
        manager->tabDidUpdate(*this);
}

void Tab::pageDidChangeURL(const QString& newURL)
{
    url = withoutUserInfo(newURL);
    // The counts belonged to the old address; the query stays, so the search can go on in the new
    // page.
    find.matchCount.reset();
    find.activeMatch = 0;
    reportUpdate();
    if (auto manager = manager_.lock())
        manager->readThemeColor(*this, manager->timings().themeColorAfterURL);
}

void Tab::pageDidChangeTitle(const QString& newTitle)
{
    title = newTitle;
    // Notes which address the title was reported for, since `url` may change before the next title
    // comes.
    titleURL = url;
    if (auto manager = manager_.lock())
        manager->recordTitle(*this);
    reportUpdate();
}

void Tab::pageDidChangeLoading(bool loading, bool back, bool forward)
{
    isLoading = loading;
    canGoBack = back;
    canGoForward = forward;
    reportUpdate();
    // The rest is for the end of a load: a thumbnail if the manager has a chat for this tab, and
    // the theme colour without the delay used after an address change.
    if (loading)
        return;
    if (auto manager = manager_.lock()) {
        if (manager->chat(*this))
            manager->refreshThumbnail(*this);
        manager->readThemeColor(*this, std::chrono::milliseconds(0));
    }
}

void Tab::pageDidChangeFaviconURL(const std::optional<QString>& newURL)
{
    faviconURL = newURL;
    reportUpdate();
}

void Tab::pageRequestsNewTab(const QString& newURL, bool foreground)
{
    // The new tab inherits the owner, so a page opened from an agent's tab also stays out of the
    // saved session.
    if (auto manager = manager_.lock())
        manager->open(newURL, foreground, this, owner, FirstVisit::link, false);
}

void Tab::pageRequestsPermissions(unsigned permissions, const QString& origin, std::uint64_t promptID,
                                  std::function<void(bool)> decision)
{
    const std::shared_ptr<TabManager> manager = manager_.lock();
    if (!manager) {
        // The page still gets its answer, a refusal, when there is no manager left to ask the
        // user.
        decision(false);
        return;
    }
    manager->permissions().request(permissions, origin, promptID, manager->window(), std::move(decision));
}

void Tab::pageDidDismissPermissionPrompt(std::uint64_t promptID)
{
    if (auto manager = manager_.lock())
        manager->permissions().dismiss(promptID);
}

void Tab::pageDidCommitDocument(const QString& frameID, const QString& url)
{
    // This local `owner` is the manager and hides the tab's field of that name.
    std::shared_ptr<TabManager> owner = manager();
    if (owner && owner->contentBlocker)
        owner->contentBlocker->documentCommitted(owner, id_, frameID, url);
}

void Tab::pageDidCommitNavigation(const QString& committedURL, engine::VXNavigationTransition transition)
{
    // A reload asks for the tab's address, which has lost the credentials the engine still commits with.
    userDocument = userURL && bindings::tsSameDocument(withoutUserInfo(*userURL).toStdString(),
                                                       withoutUserInfo(committedURL).toStdString());
    // One commit uses up the mark: when the page then follows a link, userURL is empty and
    // userDocument becomes false.
    userURL.reset();
    // Applies to the first commit only; later ones are recorded with their own transition. A
    // restored tab starts with `skip`, one opened by a page with `link`.
    const FirstVisit visit = std::exchange(firstVisit, FirstVisit::record);
    if (visit == FirstVisit::skip)
        return;
    if (visit == FirstVisit::link)
        transition = engine::VXNavigationTransition::link;
    if (auto manager = manager_.lock())
        manager->recordVisit(*this, committedURL, transition);
}

bool applyFindAnswer(FindState& find, int count, int activeMatch, bool finalUpdate)
{
    // An answer may still arrive after the query was cleared; it must not bring the counts back.
    if (find.query.isEmpty())
        return false;
    find.matchCount = count;
    // An answer without an active match keeps the last one: after (5, 2), an answer of (7, 0)
    // leaves 7 matches with the second active.
    if (activeMatch > 0)
        find.activeMatch = activeMatch;
    find.isFinal = finalUpdate;
    return true;
}

void Tab::pageDidFindMatches(int count, int activeMatch, bool finalUpdate)
{
    if (applyFindAnswer(find, count, activeMatch, finalUpdate))
        reportUpdate();
}

void Tab::pagePrepareBeforeFirstNavigation(std::function<void()> ready)
{
    browserReady_ = true;
    // Without a manager the page loads at once: it never waits for a tab that is gone.
    if (auto manager = manager_.lock())
        manager->typeScript()->prepare(*browser_, std::move(ready));
    else
        ready();
    // Sent after prepare() has been called, so the held commands come behind whatever it sends
    // first.
    sendWaitingCommands();
}

void Tab::pageDidReceiveDevToolsEvent(const std::string& method, const std::string& params)
{
    // In an agent's tab no address is passed as the user's.
    if (typeScript_)
        typeScript_->handle(method, params, browser_, owner ? std::nullopt : userURL);
}

void Tab::pageRunsScriptDialog(const engine::VXScriptDialog& dialog, engine::VXScriptDialogAnswer answer)
{
    const std::shared_ptr<TabManager> manager = manager_.lock();
    QWidget* window = manager ? manager->window() : nullptr;
    if (!window) {
        // With no window to show the question in, it is answered at once: leaving the page is
        // allowed, any other kind is declined with an empty text.
        answer(dialog.kind == engine::VXScriptDialogKind::leave, {});
        return;
    }
    // Sheets that are already gone leave null pointers behind; clearing them here keeps the list
    // from growing with each dialog.
    std::erase_if(scriptDialogs_, [](const QPointer<QDialog>& sheet) { return sheet.isNull(); });
    scriptDialogs_.emplace_back(presentScriptDialog(dialog, *window, std::move(answer)));
}

void Tab::pageDidCancelClose()
{
    // The page stays open, so commands may wait for its first navigation again if that is still to
    // come.
    closeRequested_ = false;
    if (auto manager = manager_.lock())
        manager->closeDidCancel(*this);
}

void Tab::pageDidReceiveNotificationClick(const QString& origin)
{
    if (auto manager = manager_.lock(); manager && manager->onNotificationClick)
        manager->onNotificationClick(*this, origin);
}

// The list of sheets is emptied before they are ended, so a sheet's closing can't change it under
// the loop. Held commands go out before the manager is told.
void Tab::pageDidClose()
{
    // A question the page asked is moot once it has gone.
    for (const QPointer<QDialog>& sheet : std::exchange(scriptDialogs_, {}))
        if (sheet)
            sheet->done(abortResponse);
    // The manager may drop its last reference to this tab: nothing runs after it.
    sendWaitingCommands();
    if (auto manager = manager_.lock())
        manager->browserDidClose(*this);
}

}  // namespace tavelin::tabs
