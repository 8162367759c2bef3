#include "core/base/base64.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tavelin::base {
namespace {

TEST(Base64, EncodesEveryTailLengthAndEachWholeChunk)
{
    // The first vectors are RFC 4648's; the long ones cross the eight-byte
    // fast path with each remainder.
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"foobarbaz", "Zm9vYmFyYmF6"},
        {"foobarbazqu", "Zm9vYmFyYmF6cXU="},
        {std::string("\0\xff\xfe\x80\x7f\x01\x02\x03", 8), "AP/+gH8BAgM="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64(c.bytes), c.text);
        std::string out = "x:";
        append_base64(out, c.bytes);
        EXPECT_EQ(out, "x:" + c.text);
        EXPECT_EQ(decode_base64(c.text), c.bytes);
    }
}

TEST(Base64, DecodingIsStrict)
{
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {" aGk=\n", "hi"},  // white space at either end
        {"", ""},
        {"aGk", std::nullopt},   // unpadded
        {"aGl=", std::nullopt},  // bits after the end
        {"aQ==", "i"},
        {"aR==", std::nullopt},
        {"a=Gk", std::nullopt},  // padding inside
        {"aG k", std::nullopt},  // white space inside
        {"aGk-", std::nullopt},  // the URL alphabet is another
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_base64(c.text), c.bytes);
    }
}

}  // namespace
}  // namespace tavelin::base
