/*
 * Wraps one engine notification that it owns: the getters read it on each call, shown() and
 * clicked() report back to the page through it, and setOnWithdrawn() ties a callback to its closed
 * signal.
 */
#include "ui/engine/notification.h"

#include <QWebEngineNotification>

namespace tavelin::engine {

VXNotification::VXNotification(std::unique_ptr<QWebEngineNotification> notification)
    : notification_(std::move(notification))
{
}

VXNotification::~VXNotification() = default;

QString VXNotification::title() const
{
    return notification_->title();
}

QString VXNotification::message() const
{
    return notification_->message();
}

QString VXNotification::origin() const
{
    return notification_->origin().toString(QUrl::FullyEncoded);
}

QString VXNotification::tag() const
{
    return notification_->tag();
}

void VXNotification::shown()
{
    notification_->show();
}

void VXNotification::clicked()
{
    notification_->click();
    notification_->close();
}

void VXNotification::setOnWithdrawn(std::function<void()> withdrawn)
{
    // Drops the callback set before, so at most one is connected; an empty `withdrawn` leaves
    // none.
    QObject::disconnect(notification_.get(), &QWebEngineNotification::closed, nullptr, nullptr);
    // The notification is its own context object, so destroying it discards a call still queued.
    if (withdrawn)
        QObject::connect(notification_.get(), &QWebEngineNotification::closed, notification_.get(),
                         std::move(withdrawn), Qt::QueuedConnection);
}

}  // namespace tavelin::engine
