/*
 * Turns stored schedule texts into sentences and writes clock times without seconds.
 * describeSchedule tries the interval form, then the cron form, and otherwise keeps the text. Both
 * describers read their numbers through one strict integer parser and return nothing for whatever
 * they do not fully understand, so a schedule is never described half right.
 */
#include "ui/app/panel/panel_records.h"

#include <charconv>

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QStringList>
#include <QTime>

namespace tavelin::panel {

namespace {

// A base-10 integer as standard integer parsing reads it: an optional sign,
// then digits only, within range.
std::optional<long long> parseInteger(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    const char* begin = bytes.constData();
    const char* end = begin + bytes.size();
    // from_chars takes a minus but no plus, so the plus is skipped by hand. Without the second
    // check "+-5" would pass as -5.
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin != end && *begin == '-')
            return std::nullopt;
    }
    long long value = 0;
    auto [rest, error] = std::from_chars(begin, end, value);
    // Stopping before the end rejects "15x"; a number too large for the type and an empty text
    // fail as well.
    if (error != std::errc{} || rest != end || begin == end)
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<QString> AgentRoutine::describeEvery(const QString& schedule)
{
    static const QString prefix = QStringLiteral("@every ");
    if (!schedule.startsWith(prefix) || schedule.size() <= prefix.size())
        return std::nullopt;
    // Everything between the prefix and the last character. "@every 15m" has 10 characters, 7 of
    // them prefix, which leaves "15" as the count and "m" as the unit.
    const QString count = schedule.mid(prefix.size(), schedule.size() - prefix.size() - 1);
    if (count.isEmpty())
        return std::nullopt;
    std::optional<long long> value = parseInteger(count);
    if (!value || *value < 1)
        return std::nullopt;
    QString unit;
    switch (schedule.back().unicode()) {
    case 's':
        unit = QStringLiteral("second");
        break;
    case 'm':
        unit = QStringLiteral("minute");
        break;
    case 'h':
        unit = QStringLiteral("hour");
        break;
    case 'd':
        unit = QStringLiteral("day");
        break;
    default:
        return std::nullopt;
    }
    if (*value == 1)
        return "Every " + unit;
    return "Every " + QString::number(*value) + " " + unit + "s";
}

std::optional<QString> AgentRoutine::describeCron(const QString& schedule)
{
    // Repeated spaces count as one. The third and fourth fields, day of month and month, must be
    // "*", as the sentences have no words for them.
    const QStringList pieces = schedule.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (pieces.size() != 5 || pieces[2] != QLatin1String("*") || pieces[3] != QLatin1String("*"))
        return std::nullopt;
    std::optional<long long> minute = parseInteger(pieces[0]);
    std::optional<long long> hour = parseInteger(pieces[1]);
    if (!minute || !hour || *minute < 0 || *minute > 59 || *hour < 0 || *hour > 23)
        return std::nullopt;
    // Today at that clock time: Qt moves a time that falls in a daylight-saving
    // gap forward and takes the first of a repeated hour.
    const QDateTime at(QDate::currentDate(), QTime(int(*hour), int(*minute)));
    if (!at.isValid())
        return std::nullopt;
    const QLocale locale;
    const QString time = clockTime(at.time(), locale);
    const QString& day = pieces[4];
    if (day == QLatin1String("*"))
        return "Every day at " + time;
    if (day == QLatin1String("1-5"))
        return "Weekdays at " + time;
    std::optional<long long> weekday = parseInteger(day);
    if (!weekday || *weekday < 0 || *weekday > 7)
        return std::nullopt;
    // Qt counts Monday 1 to Sunday 7; cron's 0 is Sunday too.
    const int qtDay = *weekday == 0 ? 7 : int(*weekday);
    return "Every " + locale.dayName(qtDay, QLocale::LongFormat) + " at " + time;
}

QString clockTime(QTime time, const QLocale& locale)
{
    // The seconds go with the separator before them.
    QString format = locale.timeFormat(QLocale::ShortFormat);
    // Also takes one separator before the seconds: "h:mm:ss AP" becomes "h:mm AP". Spaces and
    // quotes do not count as separators, so quoted text in a format keeps its closing quote.
    format.remove(QRegularExpression(QStringLiteral("[^A-Za-z0-9' ]?s+")));
    return locale.toString(time, format);
}

QString describeSchedule(const QString& schedule)
{
    // The order does not affect the result: a text that starts with "@every " has no integer as
    // its first cron field.
    if (auto every = AgentRoutine::describeEvery(schedule))
        return *every;
    if (auto cron = AgentRoutine::describeCron(schedule))
        return *cron;
    return schedule;
}

}  // namespace tavelin::panel
