#include "ui/app/shell/page_notifications.h"

#include "ui/app/common/main_thread.h"
#include "ui/app/tabs/script_dialog_sheet.h"
#include "ui/app/updates/desktop_notifications.h"

namespace tavelin::shell {

PageNotifications::PageNotifications(updates::DesktopNotifications& desktop,
                                     std::function<void(const QString& origin)> front)
    : desktop_(desktop), front_(std::move(front))
{
    common::checkMainThread("PageNotifications");
    desktop_.onClick = [this](const QString& identifier) { clicked(identifier); };
}

PageNotifications::~PageNotifications()
{
    desktop_.onClick = {};
    for (const auto& [identifier, notification] : shown_)
        desktop_.removeDelivered(identifier);
}

void PageNotifications::present(std::unique_ptr<engine::VXNotification> notification)
{
    common::checkMainThread("PageNotifications");
    // A tag names one notification of its site; without one each is new.
    const QString identifier = notification->tag().isEmpty()
                                   ? QStringLiteral("page-%1").arg(++next_)
                                   : QStringLiteral("page-tag %1 %2").arg(notification->origin(), notification->tag());
    // The site first, so a page cannot pass for another; servers read the
    // body as markup, so the site and the page's text are shown as typed.
    QString body = tabs::originDisplay(notification->origin());
    if (!notification->message().isEmpty())
        body += u'\n' + notification->message();
    const updates::DesktopNotifications::Content content{notification->title(), body.toHtmlEscaped()};
    const std::weak_ptr<bool> alive = alive_;
    notification->setOnWithdrawn([this, alive, identifier] {
        if (!alive.expired())
            withdraw(identifier);
    });
    shown_.insert_or_assign(identifier, std::move(notification));
    desktop_.add(identifier, content, [this, alive, identifier](const updates::DesktopNotifications::Failure& failure) {
        if (alive.expired())
            return;
        const auto it = shown_.find(identifier);
        if (it == shown_.end())
            return;
        // No server, or one that refused: nothing shows, and nothing is said.
        if (failure)
            shown_.erase(it);
        else
            it->second->shown();
    });
}

void PageNotifications::clicked(const QString& identifier)
{
    const auto it = shown_.find(identifier);
    if (it == shown_.end())
        return;
    const std::unique_ptr<engine::VXNotification> notification = std::move(it->second);
    shown_.erase(it);
    const QString origin = notification->origin();
    notification->clicked();
    if (front_)
        front_(origin);
}

void PageNotifications::withdraw(const QString& identifier)
{
    if (shown_.erase(identifier) > 0)
        desktop_.removeDelivered(identifier);
}

}  // namespace tavelin::shell
