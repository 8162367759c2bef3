// The engine tests' entry: GoogleTest as usual; the program's arguments are
// kept for the engine each child starts.

#include <gtest/gtest.h>

#include "ui/engine/engine_test_support.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    tavelin::engine::test::setProgramArguments(argc, argv);
    return RUN_ALL_TESTS();
}
