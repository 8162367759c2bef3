/*
 * Checks only that transform accepts a small typed module, printing the error text otherwise.
 */
#include "core/ts/ts.h"

#include <gtest/gtest.h>

namespace tavelin::ts {
namespace {

TEST(Transform, Smoke)
{
    auto r = transform("let a: number = 1;\n", "a.ts", ScriptKind::module);
    ASSERT_TRUE(r) << display(r.error());
}

}  // namespace
}  // namespace tavelin::ts
