#pragma once
// PageNotifications: the presenter of pages' notifications (their sites
// allowed them). Each goes to the desktop's notification server; one with the
// tag of a notification its site still shows replaces it. A click tells the
// page and fronts a tab of its site; the page closing one withdraws it. With
// no server a notification is dropped without an error.
//
// Threads: main thread only, asserted.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <QString>

#include "ui/engine/notification.h"

namespace tavelin::updates {
class DesktopNotifications;
}

namespace tavelin::library {
}  // namespace tavelin::library

namespace tavelin::shell {

class PageNotifications {
public:
    // `desktop` must outlive the presenter, whose clicks it takes; `front`
    // brings a tab showing a page of the origin to the front.
    PageNotifications(updates::DesktopNotifications& desktop, std::function<void(const QString& origin)> front);
    ~PageNotifications();
    PageNotifications(const PageNotifications&) = delete;
    PageNotifications& operator=(const PageNotifications&) = delete;

    void present(std::unique_ptr<engine::VXNotification> notification);

    // The notifications shown now.
    [[nodiscard]] std::size_t shown() const { return shown_.size(); }

private:
    void clicked(const QString& identifier);
    void withdraw(const QString& identifier);

    updates::DesktopNotifications& desktop_;
    std::function<void(const QString& origin)> front_;
    // By our identifier on the desktop's server.
    std::map<QString, std::unique_ptr<engine::VXNotification>> shown_;
    std::uint64_t next_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavelin::shell
