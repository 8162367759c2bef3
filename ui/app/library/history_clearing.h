#pragma once
// The Clear History sheet: a window-modal dialog of ours over a window
// asking which span of history to remove (the last hour, today, today and
// yesterday, or everything). "Clear History" is the default button, Escape
// and "Cancel" change nothing, and a sheet ended at quit (-1001) clears
// nothing. Shared by the History window and the settings' Privacy pane.
//
// Threads: main thread only.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QString>

class QDialog;
class QWidget;

namespace tavelin::tabs {
class NotificationHub;
class Profile;
}  // namespace tavelin::tabs

namespace tavelin::library::HistoryClearing {

// The first button's result code.
inline constexpr int clearResponse = 1000;

class Range {
public:
    enum Value { lastHour, today, todayAndYesterday, all };
    // In menu order.
    static constexpr std::array<Value, 4> cases{lastHour, today, todayAndYesterday, all};

    constexpr Range(Value value) : value_(value) {}
    [[nodiscard]] constexpr Value value() const { return value_; }
    friend constexpr bool operator==(Range, Range) = default;

    // Where the span begins, in milliseconds since 1970 (truncated), for
    // `now` in the local time zone: an hour before now, today's start, or
    // yesterday's start (a calendar day back, so a day of 23 or 25 hours
    // counts whole); none for all (and when yesterday cannot be computed).
    [[nodiscard]] std::optional<std::int64_t> start(const QDateTime& now) const;
    // Its item in the sheet's menu ("Clear today").
    [[nodiscard]] QString title() const;

private:
    Value value_;
};

using Clock = std::function<QDateTime()>;

// Removes `range` up to and including the present millisecond (all history
// for `all`) through the profile ("clearing history"), then posts
// "tavelin.historyDidChange", whether or not the store call succeeded.
// `profile` may be null: nothing is removed, the change is still posted.
void clear(Range range, tabs::Profile* profile, tabs::NotificationHub& notifications, const Clock& clock);

// Shows the sheet on `window` and returns it (it deletes itself when it
// ends). After a confirmed clear, calls `completion`; Cancel, Escape and
// the quit's end call nothing. The clock gives "now" when the user
// confirms; empty, the system clock. `profile` may be null.
QDialog* confirm(QWidget& window, std::shared_ptr<tabs::Profile> profile,
                 std::shared_ptr<tabs::NotificationHub> notifications, std::function<void()> completion,
                 Clock clock = {});

}  // namespace tavelin::library::HistoryClearing
