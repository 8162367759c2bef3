#include "ui/app/common/graphemes.h"

#include <gtest/gtest.h>

namespace tavelin::common {
namespace {

TEST(Graphemes, CountsUserPerceivedCharacters)
{
    struct Case {
        const char* text;
        qsizetype count;
        qsizetype prefixOf2Size;     // UTF-16 units in the first two
        std::size_t prefixOf2Bytes;  // and UTF-8 bytes
    };
    const Case cases[] = {
        {"", 0, 0, 0},
        {"ab", 2, 2, 2},
        {"abc", 3, 2, 2},
        {"e\u0301\u0302x", 2, 4, 6},                             // combining marks stay with their letter
        {"\U0001F469\u200D\U0001F4BBz", 2, 6, 12},               // a ZWJ sequence is one
        {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2, 8, 16},  // two flags
        {"\r\n!", 2, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(graphemeCount(text), c.count);
        EXPECT_EQ(graphemePrefix(text, 2).size(), c.prefixOf2Size);
        // The UTF-8 cut agrees with the UTF-16 one.
        const auto cut = cutGraphemes(c.text, 2);
        ASSERT_TRUE(cut);
        EXPECT_EQ(cut->count, std::size_t(c.count));
        EXPECT_EQ(cut->end, c.prefixOf2Bytes);
    }
    EXPECT_EQ(graphemePrefix("abc", 0), "");
    EXPECT_EQ(graphemePrefix("abc", 10), "abc");
}

}  // namespace
}  // namespace tavelin::common
