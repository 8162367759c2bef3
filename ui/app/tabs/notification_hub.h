#pragma once
// A small in-process notification hub: named notifications without payload,
// posted to every observer of that name in the order they were added.
//
// Threads: main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tavelin::tabs {

// History changed: visits recorded, deletions, imports.
inline constexpr char historyDidChange[] = "tavelin.historyDidChange";
// Bookmarks changed: added, edited, moved, deleted, imported.
inline constexpr char bookmarksDidChange[] = "tavelin.bookmarksDidChange";

class NotificationHub {
public:
    using Token = std::uint64_t;

    // Calls `observer` for every later post of `name`, until removed.
    Token observe(std::string name, std::function<void()> observer);
    void remove(Token token);
    // Observers added or removed while a post runs take effect from the next post.
    void post(std::string_view name);

private:
    struct Entry {
        std::string name;
        std::function<void()> observer;
    };
    Token lastToken_ = 0;
    std::map<Token, Entry> observers_;
};

}  // namespace tavelin::tabs
