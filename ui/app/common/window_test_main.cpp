// The windows' tests (library, settings, updates) run in one application
// object on the offscreen platform, in Berlin's time zone (days begin at
// local midnight, and the clocks change there) and the en_US locale, so
// dates and times read the same everywhere.

#include <ctime>

#include <QApplication>
#include <QLocale>

#include <gtest/gtest.h>

#include "ui/app/common/symbol_icons.h"

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("TZ", "Europe/Berlin");
    tzset();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QApplication application(argc, argv);
    tavelin::common::prepareSymbolIcons();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
