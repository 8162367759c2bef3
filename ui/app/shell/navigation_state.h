#pragma once
// What the navigation bar shows of the active tab. The window controller
// fills it after every change; the bar knows nothing of tabs.
//
// Threads: a plain record; used on the main thread.

#include <optional>

#include <QColor>
#include <QString>

namespace tavelin::shell {

struct NavigationState {
    // The active tab's address text; empty when there is none.
    QString url{};
    // The page's own title.
    QString title{};
    // Set only when the active tab is a chat tab.
    std::optional<QString> chatTitle{};
    bool loading = false;
    bool canGoBack = false;
    bool canGoForward = false;
    // The tab shows a web page (it has a page view).
    bool canReload = false;
    // Loaded over a connection whose certificate is valid.
    bool secure = false;
    // The page's theme colour, absent when it declares none.
    std::optional<QColor> tint{};

    friend bool operator==(const NavigationState&, const NavigationState&) = default;
};

}  // namespace tavelin::shell
