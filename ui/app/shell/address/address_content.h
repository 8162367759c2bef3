#pragma once
// What the address view shows for a navigation state: texts, icon, colours
// and accessibility, decided apart from the widget.
//
// Threads: pure; used on the main thread.

#include <QString>

#include "ui/app/shell/navigation_state.h"

namespace tavelin::shell {

struct AddressContent {
    QString domain{};
    // The page title as pageTitle shortens it; empty for chats and pages
    // without a host.
    QString title{};
    // A symbol name of the icon registry, and its accessibility description.
    QString symbol{};
    QString symbolDescription{};
    // The domain in the foreground colour, else in the secondary colour (the
    // placeholder).
    bool domainInForeground = false;
    bool dividerHidden = true;
    // The spinner replaces the icon.
    bool spinning = false;
    // Empty: no tool tip.
    QString toolTip{};
    QString accessibleName{};

    friend bool operator==(const AddressContent&, const AddressContent&) = default;
};

[[nodiscard]] AddressContent addressContent(const NavigationState& state);

// The host of `url` as the parser serialises it, without a leading "www.";
// empty when the text does not parse or has no host.
[[nodiscard]] QString displayHost(const QString& url);

// `title` without the site's name around it, since the domain is shown
// beside it: parts split at " · ", " | ", " - ", " – " and " — " that spell
// the host or its second-to-last label (case and spaces ignored) are dropped
// from the end, then from the start; the title's own separators between the
// kept parts stay. A title that is only the site's name gives "".
[[nodiscard]] QString pageTitle(const QString& title, const QString& host);

}  // namespace tavelin::shell
