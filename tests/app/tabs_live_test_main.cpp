// The live tabs tests' entry: the engine tests' own, with the core's
// TypeScript exports hooked first; they act as the real ones until a test
// sets them.

#include <gtest/gtest.h>

#include "ui/app/tabs/typescript_test_hooks.h"
#include "ui/engine/engine_test_support.h"

int main(int argc, char** argv)
{
    tavelin::tabs::test::installTypeScriptHooks();
    ::testing::InitGoogleTest(&argc, argv);
    tavelin::engine::test::setProgramArguments(argc, argv);
    return RUN_ALL_TESTS();
}
