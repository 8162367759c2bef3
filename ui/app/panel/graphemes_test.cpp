#include "ui/app/panel/graphemes.h"

#include <gtest/gtest.h>

namespace tavelin::panel {
namespace {

TEST(Graphemes, CountsUserPerceivedCharacters)
{
    struct Case {
        const char* text;
        qsizetype count;
        qsizetype prefixOf2Size;  // UTF-16 units in the first two
    };
    const Case cases[] = {
        {"", 0, 0},
        {"ab", 2, 2},
        {"abc", 3, 2},
        {"e\u0301\u0302x", 2, 4},  // combining marks stay with their letter
        {"\U0001F469\u200D\U0001F4BBz", 2, 6},  // a ZWJ sequence is one
        {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2, 8},  // two flags
        {"\r\n!", 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(graphemeCount(text), c.count);
        EXPECT_EQ(graphemePrefix(text, 2).size(), c.prefixOf2Size);
    }
    EXPECT_EQ(graphemePrefix("abc", 0), "");
    EXPECT_EQ(graphemePrefix("abc", 10), "abc");
}

}  // namespace
}  // namespace tavelin::panel
