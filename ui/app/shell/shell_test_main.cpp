// The shell's widget tests run in one application object on the offscreen
// platform.

#include <QApplication>

#include <gtest/gtest.h>

#include "ui/app/common/symbol_icons.h"

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    tavelin::common::prepareSymbolIcons();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
