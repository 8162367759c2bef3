// The TypeScript loop's tests: the core's exports hooked before any call,
// then GoogleTest inside an offscreen application object.

#include <QApplication>

#include <gtest/gtest.h>

#include "ui/app/tabs/typescript_test_hooks.h"

int main(int argc, char** argv)
{
    tavelin::tabs::test::installTypeScriptHooks();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
