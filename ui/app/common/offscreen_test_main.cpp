// Engine-free tests: GoogleTest inside an offscreen application object, so
// widgets and timers work without a display.

#include <QApplication>

#include <gtest/gtest.h>

#include "ui/app/common/symbol_icons.h"

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    tavelin::common::prepareSymbolIcons();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
