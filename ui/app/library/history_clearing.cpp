/*
 * Deletes browsing history back to a chosen point in time and builds the sheet that asks for that
 * point. The sheet offers the ranges in a combo box, and when it finishes with clearResponse the
 * chosen value goes to clear(), which turns it into a start time, deletes through the profile's
 * store and posts the change. Any other result leaves the history alone. Both entry points must be
 * called on the main thread.
 */
#include "ui/app/library/history_clearing.h"

#include <utility>

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/app/common/main_thread.h"
#include "ui/app/tabs/notification_hub.h"
#include "ui/app/tabs/profile.h"

namespace tavelin::library::HistoryClearing {

namespace {

constexpr int textWidth = 320;

QLabel* plainLabel(const QString& text, const char* name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFixedWidth(textWidth);
    return label;
}

}  // namespace

// Gives the earliest moment to delete from, in milliseconds since the epoch, or nothing when there
// is no lower bound, which clear() takes as the entire history.
std::optional<std::int64_t> Range::start(const QDateTime& now) const
{
    const QDateTime local = now.toLocalTime();
    switch (value_) {
    case lastHour:
        // Counts back 3,600,000 ms of real time, not a clock hour: at 10:30 it gives 9:30 of the
        // same day.
        return local.toMSecsSinceEpoch() - 3'600'000;
    case today:
        return local.date().startOfDay().toMSecsSinceEpoch();
    case todayAndYesterday: {
        // Steps back one calendar day and takes its start, instead of subtracting 24 hours,
        // because a day with a clock change lasts 23 or 25 hours.
        const QDateTime yesterday = local.date().addDays(-1).startOfDay();
        if (!yesterday.isValid())
            return std::nullopt;
        return yesterday.toMSecsSinceEpoch();
    }
    case all:
        break;
    }
    return std::nullopt;
}

QString Range::title() const
{
    switch (value_) {
    case lastHour:
        return QStringLiteral("Clear the last hour");
    case today:
        return QStringLiteral("Clear today");
    case todayAndYesterday:
        return QStringLiteral("Clear today and yesterday");
    case all:
        break;
    }
    return QStringLiteral("Clear all history");
}

// Without a profile nothing is deleted, but the change is still posted. The result of the store
// call is dropped, so listeners hear of a failed attempt as well and should read the store again.
void clear(Range range, tabs::Profile* profile, tabs::NotificationHub& notifications, const Clock& clock)
{
    common::checkMainThread("HistoryClearing::clear");
    // The time is read once, so that both ends of the range come from the same moment. An empty
    // `clock` means the system's time.
    const QDateTime now = clock ? clock() : QDateTime::currentDateTime();
    const std::int64_t nowMs = now.toMSecsSinceEpoch();
    const std::optional<std::int64_t> start = range.start(now);
    if (profile) {
        (void)profile->run("clearing history", [&](bindings::TavelinStore& store) {
            if (start)
                (void)store.deleteHistoryRange(*start, nowMs + 1);
            else
                store.clearHistory();
        });
    }
    notifications.post(tabs::historyDidChange);
}

// Returns at once with the sheet shown; `completion` runs later, after the clearing, and not on a
// cancel. The sheet deletes itself when closed, so a caller must not rely on the returned pointer
// after that. `notifications` must not be null, while `profile` may be.
QDialog* confirm(QWidget& window, std::shared_ptr<tabs::Profile> profile,
                 std::shared_ptr<tabs::NotificationHub> notifications, std::function<void()> completion, Clock clock)
{
    common::checkMainThread("HistoryClearing::confirm");
    auto* sheet = new QDialog(&window);
    sheet->setObjectName(QStringLiteral("tavelin.clearHistory"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    sheet->setWindowTitle(QStringLiteral("tavelin"));

    auto* layout = new QVBoxLayout(sheet);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    QLabel* message = plainLabel(QStringLiteral("Clear History"), "message", sheet);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    layout->addWidget(message);
    layout->addWidget(plainLabel(QStringLiteral("Removes the pages you and your agents visited. Bookmarks are kept."),
                                 "informative", sheet));

    auto* ranges = new QComboBox(sheet);
    ranges->setObjectName(QStringLiteral("range"));
    ranges->setAccessibleName(QStringLiteral("Time range"));
    ranges->setFixedSize(220, 26);
    // Each entry carries its range value as data, and the choice is read back from that, so the
    // order of the entries can change freely. The preselected index below is a position, though,
    // and has to follow such a change.
    for (const Range::Value each : Range::cases)
        ranges->addItem(Range(each).title(), int(each));
    ranges->setCurrentIndex(1);
    layout->addWidget(ranges);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), sheet);
    auto* confirmButton = new QPushButton(QStringLiteral("Clear History"), sheet);
    // Return presses "Clear History" wherever the focus is; Escape rejects.
    cancel->setAutoDefault(false);
    confirmButton->setAutoDefault(false);
    confirmButton->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(confirmButton);
    layout->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, sheet, &QDialog::reject);
    QObject::connect(confirmButton, &QPushButton::clicked, sheet, [sheet] { sheet->done(clearResponse); });

    // The handler holds shared ownership of the profile and the hub, which keeps them alive while
    // the sheet is open. It can use `ranges` because that combo box is a child of the sheet.
    QObject::connect(sheet, &QDialog::finished, sheet,
                     [ranges, profile = std::move(profile), notifications = std::move(notifications),
                      completion = std::move(completion), clock = std::move(clock)](int result) {
                         if (result != clearResponse)
                             return;
                         const auto range = static_cast<Range::Value>(ranges->currentData().toInt());
                         clear(range, profile.get(), *notifications, clock);
                         if (completion)
                             completion();
                     });
    ranges->setFocus();
    sheet->adjustSize();
    // Centred after adjustSize(), since the sheet's own rectangle has its final size just from
    // then on.
    sheet->move(window.mapToGlobal(window.rect().center()) - sheet->rect().center());
    sheet->show();
    return sheet;
}

}  // namespace tavelin::library::HistoryClearing
