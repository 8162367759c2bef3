#include "core/acp/rpc_error.h"

#include <gtest/gtest.h>

namespace tavelin::acp {
namespace {

TEST(Quoted, EscapesAsDebugQuoting)
{
    EXPECT_EQ(debug_quoted("a\"b\\c\n\r\t"), "\"a\\\"b\\\\c\\n\\r\\t\"");
}

}  // namespace
}  // namespace tavelin::acp
