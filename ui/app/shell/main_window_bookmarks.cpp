// The window's side of bookmarks: whether the page can be bookmarked, and
// bookmarking it into the editor's popup under the address.

#include <algorithm>

#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>

#include "ui/app/common/main_thread.h"
#include "ui/app/library/bookmark_editor.h"
#include "ui/app/shell/address/address_view.h"
#include "ui/app/shell/main_window_controller.h"
#include "ui/app/shell/navigation_bar.h"
#include "ui/app/tabs/notification_hub.h"
#include "ui/app/tabs/profile.h"

namespace tavelin::shell {

namespace {

// The popup points at this much of the address's right end.
constexpr int anchorWidth = 40;

}  // namespace

// Gives the popup's top left corner in the coordinates of its arguments. An invalid screen
// rectangle skips the clamping.
QPoint bookmarkPopupOrigin(const QRect& anchor, QSize size, const QRect& screen)
{
    // The strip is always 40 wide. An anchor narrower than that starts it at its own left edge, so
    // it sticks out on the right.
    const QRect pointedAt(anchor.left() + std::max(0, anchor.width() - anchorWidth), anchor.top(), anchorWidth,
                          anchor.height());
    // QRect::bottom() is the last row inside the rectangle, so one more is the first row below the
    // anchor.
    QPoint origin(pointedAt.center().x() - size.width() / 2, pointedAt.bottom() + 1);
    if (screen.isValid()) {
        // On a screen 1000 wide a popup of 300 may start at 700 at most. The inner max keeps the
        // upper limit from falling below the lower one, which std::clamp does not allow; an
        // oversized popup starts at the left edge.
        origin.setX(std::clamp(origin.x(), screen.left(), std::max(screen.left(), screen.right() + 1 - size.width())));
        origin.setY(std::clamp(origin.y(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - size.height())));
    }
    return origin;
}

bool MainWindowController::canBookmarkCurrentPage() const
{
    const tabs::Tab* tab = activePageTab();
    if (!tab)
        return false;
    const QString& url = tab->url;
    // The match is on the scheme as written, in lower case; data: and about: pages are turned
    // away.
    return url.startsWith(QLatin1String("https://")) || url.startsWith(QLatin1String("http://")) ||
           url.startsWith(QLatin1String("file://"));
}

library::BookmarkEditor* MainWindowController::bookmarkPopover() const
{
    return bookmarkPopover_;
}

void MainWindowController::bookmarkCurrentPage()
{
    common::checkMainThread("MainWindowController::bookmarkCurrentPage");
    // Also makes the dereference of activePageTab() below valid.
    if (!canBookmarkCurrentPage())
        return;
    if (bookmarkPopover_)
        bookmarkPopover_->close();
    const tabs::Tab& tab = *activePageTab();
    const std::string url = tab.url.toStdString();
    const std::shared_ptr<tabs::Profile>& profile = services_.profile;
    if (!profile)
        return;
    bool isNew = false;
    std::optional<bindings::FfiBookmark> bookmark;
    // A failed lookup gives no list at all, unlike an empty one. Just the empty list leads to
    // adding, so a failing store cannot create a duplicate.
    if (auto found = profile->run("looking up a bookmark",
                                  [&](bindings::TavelinStore& store) { return store.bookmarksForUrl(url); });
        found && !found->empty()) {
        // A page bookmarked several times opens its first match.
        bookmark = found->front();
    } else if (found) {
        const std::string title = tab.displayTitle().toStdString();
        // Adding and reading back share one run, so a failure in either leaves no bookmark to
        // edit.
        bookmark = profile->run("adding a bookmark", [&](bindings::TavelinStore& store) {
            return store.bookmark(store.addBookmark(std::nullopt, title, url));
        });
        isNew = true;
    }
    if (!bookmark)
        return;
    if (isNew && services_.tabs.notifications)
        services_.tabs.notifications->post(tabs::bookmarksDidChange);

    auto* editor = new library::BookmarkEditor(*bookmark, isNew, profile, services_.tabs.notifications, this);
    bookmarkPopover_ = editor;
    // The window is shown before the anchor is chosen, since isVisible() is false for a child of a
    // hidden window.
    show();
    NavigationBar& bar = navigationBar();
    QWidget& anchor = bar.field().isVisible() ? static_cast<QWidget&>(bar.field())
                                              : static_cast<QWidget&>(bar.address());
    const QRect anchorRect(anchor.mapToGlobal(QPoint(0, 0)), anchor.size());
    // The size is settled before it is used to centre and clamp the popup.
    editor->adjustSize();
    QScreen* screen = anchor.screen() ? anchor.screen() : QGuiApplication::primaryScreen();
    const QPoint origin =
        bookmarkPopupOrigin(anchorRect, editor->size(), screen ? screen->availableGeometry() : QRect());
    editor->move(origin);
    editor->show();
    // Some platforms place a new window by its frame: the point is the popup's own.
    editor->move(origin);
}

}  // namespace tavelin::shell
