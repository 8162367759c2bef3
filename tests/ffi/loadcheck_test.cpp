// The bindings of the real description, linked with a core generated from an
// altered copy: the first call stops the process with the check's message.

#include "ui/bindings/bindings.h"

#include <gtest/gtest.h>

TEST(AlteredCoreDeathTest, TheFirstCallStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)tavelin::bindings::tsSameDocument("https://a.test/", "https://a.test/"), TAVELIN_EXPECTED_STOP);
}
