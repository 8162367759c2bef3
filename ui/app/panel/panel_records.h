#pragma once
// The records the window shell hands to the agent panel: one tab card per
// page of the selected chat, the state of the routine list, and its rows
// with the sentences that describe their schedules.
//
// Threads: plain values; the describers read the default locale and the
// local time zone, so call them where those are not being changed.

#include <optional>
#include <variant>
#include <vector>

#include <QImage>
#include <QLocale>
#include <QString>
#include <QTime>
#include <QUrl>

#include "ui/app/tabs/browser_driving.h"

namespace tavelin::panel {

struct AgentTabCard {
    tabs::TabID id = 0;  // the page tab's id; the card's identity in lists
    QString title;       // the tab's display title
    QString url;         // empty while the tab has none
    std::optional<QUrl> faviconURL;
    std::optional<QImage> thumbnail;  // the last picture of the page
    bool live = false;                // this chat's agent works in the tab now
    bool selected = false;            // the window's active tab

    friend bool operator==(const AgentTabCard&, const AgentTabCard&) = default;
};

struct AgentRoutine {
    QString id;
    QString name;
    QString schedule;  // the text shown under the name

    // "@every 15m" gives "Every 15 minutes" and "@every 1s" "Every second";
    // nothing for a text that is no interval of seconds, minutes, hours or
    // days with a count of at least 1.
    [[nodiscard]] static std::optional<QString> describeEvery(const QString& schedule);
    // "30 9 * * 1-5" gives "Weekdays at " and 9:30 in the default locale's
    // short time; a daily ("*") or one-weekday (0 to 7, 0 and 7 Sunday)
    // schedule reads "Every day at …" or "Every Friday at …"; nothing for any
    // other expression.
    [[nodiscard]] static std::optional<QString> describeCron(const QString& schedule);

    friend bool operator==(const AgentRoutine&, const AgentRoutine&) = default;
};

struct RoutineDigest {
    std::vector<AgentRoutine> routines;  // in display order
    int pendingApprovals = 0;            // routine approvals that wait for an answer

    friend bool operator==(const RoutineDigest&, const RoutineDigest&) = default;
};

// The routine list was read, is not read yet, or cannot be shown here.
namespace routine_state {
struct Loaded {
    RoutineDigest digest;
    friend bool operator==(const Loaded&, const Loaded&) = default;
};
struct Loading {
    friend bool operator==(const Loading&, const Loading&) = default;
};
struct Unavailable {
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
}  // namespace routine_state
using RoutinePanelState = std::variant<routine_state::Loaded, routine_state::Loading, routine_state::Unavailable>;

// The text shown for a stored schedule: the interval sentence, else the
// time-of-day sentence, else the stored text unchanged.
[[nodiscard]] QString describeSchedule(const QString& schedule);

// A time of day as the locale writes it briefly, never with seconds (some
// locales' short format, C's among them, carries them).
[[nodiscard]] QString clockTime(QTime time, const QLocale& locale = QLocale());

}  // namespace tavelin::panel
