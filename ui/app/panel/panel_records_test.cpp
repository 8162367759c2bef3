/*
 * Table tests of the functions that turn a stored schedule into a readable sentence. A row pairs a
 * schedule with its sentence, or with null where the describer must return nullopt. Times and
 * weekday names follow Qt's default locale, so the tests that show them install one for a scope.
 * The last test covers describeSchedule, which falls back to the stored text when neither
 * describer reads it.
 */
#include "ui/app/panel/panel_records.h"

#include <QLocale>

#include <gtest/gtest.h>

namespace tavelin::panel {
namespace {

// The default locale is shared by the whole process. The member initialiser reads the old one
// before the body replaces it, and the destructor restores it even when a test returns early.
class LocaleScope {
public:
    explicit LocaleScope(const char* name) : previous_(QLocale()) { QLocale::setDefault(QLocale(name)); }
    ~LocaleScope() { QLocale::setDefault(previous_); }

private:
    QLocale previous_;
};

struct Case {
    const char* schedule;
    const char* described;  // nullptr: not described
};

TEST(AgentRoutine, DescribesIntervals)
{
    // The count must be a whole number above zero. A plus sign and leading zeros are accepted (007
    // gives 7), a count too large for 64 bits is refused, and units are not converted: 120m stays
    // 120 minutes.
    const Case cases[] = {
        {"@every 1s", "Every second"},
        {"@every 1m", "Every minute"},
        {"@every 1h", "Every hour"},
        {"@every 1d", "Every day"},
        {"@every 15m", "Every 15 minutes"},
        {"@every 90s", "Every 90 seconds"},
        {"@every 120m", "Every 120 minutes"},
        {"@every 2h", "Every 2 hours"},
        {"@every +5m", "Every 5 minutes"},
        {"@every 007d", "Every 7 days"},
        {"@every 0m", nullptr},
        {"@every -5m", nullptr},
        {"@every +-5m", nullptr},
        {"@every m", nullptr},
        {"@every ", nullptr},
        {"@every 5w", nullptr},
        {"@every 5", nullptr},
        {"@every5m", nullptr},
        {"@every  5m", nullptr},
        {"@every 5 m", nullptr},
        {"@every 1.5h", nullptr},
        {"@every 99999999999999999999s", nullptr},
        {"every 5m", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schedule);
        auto described = AgentRoutine::describeEvery(c.schedule);
        // Null needs its own branch: QString::fromUtf8(nullptr) is a null string, which does not
        // equal an absent result.
        if (c.described)
            EXPECT_EQ(described, QString::fromUtf8(c.described));
        else
            EXPECT_EQ(described, std::nullopt);
    }
}

TEST(AgentRoutine, DescribesTimesOfDayInTheUsersLocale)
{
    struct LocaleCase {
        const char* locale;
        Case c;
    };
    // Fields run minute, hour, day of month, month, weekday, so "30 9" is 9:30. Both 0 and 7 mean
    // Sunday, while minute 60, hour 24 and weekday 8 are out of range. The weekday name and the
    // time change with the locale; the words around them stay English.
    const LocaleCase cases[] = {
        {"en_US", {"0 8 * * *", "Every day at 8:00 AM"}},
        {"de_DE", {"0 8 * * *", "Every day at 08:00"}},
        // C's short time carries seconds: a schedule's has none.
        {"C", {"0 8 * * *", "Every day at 08:00"}},
        {"C", {"30 9 * * 1-5", "Weekdays at 09:30"}},
        {"en_US", {"30 9 * * 1-5", "Weekdays at 9:30 AM"}},
        {"en_US", {"30 9 * * 1", "Every Monday at 9:30 AM"}},
        {"en_US", {"0 18 * * 5", "Every Friday at 6:00 PM"}},
        {"de_DE", {"0 18 * * 5", "Every Freitag at 18:00"}},
        {"en_US", {"0 18 * * 0", "Every Sunday at 6:00 PM"}},
        {"en_US", {"0 18 * * 7", "Every Sunday at 6:00 PM"}},
        {"en_US", {"0 18 * * 6", "Every Saturday at 6:00 PM"}},
        {"en_US", {"  5   0  *  *  *  ", "Every day at 12:05 AM"}},
        {"en_US", {"59 23 * * *", "Every day at 11:59 PM"}},
        {"en_US", {"+0 +8 * * +1", "Every Monday at 8:00 AM"}},
        {"en_US", {"0 8 1 * *", nullptr}},
        {"en_US", {"0 8 * 1 *", nullptr}},
        {"en_US", {"60 8 * * *", nullptr}},
        {"en_US", {"0 24 * * *", nullptr}},
        {"en_US", {"-1 8 * * *", nullptr}},
        {"en_US", {"*/5 * * * *", nullptr}},
        {"en_US", {"0 8 * * 1,3", nullptr}},
        {"en_US", {"0 8 * * 6-7", nullptr}},
        {"en_US", {"0 8 * * 8", nullptr}},
        {"en_US", {"0 8 * * mon", nullptr}},
        {"en_US", {"0 8 * *", nullptr}},
        {"en_US", {"0 0 8 * * *", nullptr}},
        {"en_US", {"", nullptr}},
    };
    for (const LocaleCase& row : cases) {
        SCOPED_TRACE(std::string(row.locale) + " " + row.c.schedule);
        LocaleScope locale(row.locale);
        auto described = AgentRoutine::describeCron(row.c.schedule);
        if (row.c.described)
            EXPECT_EQ(described, QString::fromUtf8(row.c.described));
        else
            EXPECT_EQ(described, std::nullopt);
    }
}

TEST(AgentRoutine, AScheduleNeitherDescriberReadsIsShownAsStored)
{
    LocaleScope locale("en_US");
    EXPECT_EQ(describeSchedule("@every 2h"), "Every 2 hours");
    EXPECT_EQ(describeSchedule("0 8 * * *"), "Every day at 8:00 AM");
    EXPECT_EQ(describeSchedule("0 8 1 * *"), "0 8 1 * *");
}

}  // namespace
}  // namespace tavelin::panel
