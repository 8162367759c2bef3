/*
 * Keeps observers in a map under rising tokens, so walking it visits them in the order they were
 * added. A post calls copies of the observers whose name matches.
 */
#include "ui/app/tabs/notification_hub.h"

#include <vector>

#include "ui/app/common/main_thread.h"

namespace tavelin::tabs {

NotificationHub::Token NotificationHub::observe(std::string name, std::function<void()> observer)
{
    common::checkMainThread("NotificationHub");
    // Tokens start at 1 and are not reused after a removal, so an old token cannot remove a newer
    // observer.
    observers_.emplace(++lastToken_, Entry{std::move(name), std::move(observer)});
    return lastToken_;
}

void NotificationHub::remove(Token token)
{
    common::checkMainThread("NotificationHub");
    observers_.erase(token);
}

void NotificationHub::post(std::string_view name)
{
    common::checkMainThread("NotificationHub");
    // Copied before any is called, as an observer may add or remove observers and so change the
    // map under the loop. One removed during the post is still called this time.
    std::vector<std::function<void()>> called;
    for (const auto& [token, entry] : observers_)
        if (entry.name == name)
            called.push_back(entry.observer);
    for (const auto& observer : called)
        observer();
}

}  // namespace tavelin::tabs
