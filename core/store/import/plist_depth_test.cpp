/*
 * Checks the depth bound on property lists assembled by hand: compact_arrays encodes a table of
 * array references, chain fills such a table with nested arrays, and xml_arrays nests the same
 * shape as tags. The first test runs both encodings through check_plist_depth at a limit of 5 and
 * compares verdict and message. The second passes compact lists with one faulty reference, count,
 * size or offset and expects the structural error instead.
 */
#include "core/store/import/plist_depth.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavelin::store::import::safari {
namespace {

// A compact property list of arrays, written by hand so that references can
// be shared or circular (libplist writes neither): object i holds the
// objects refs[i], in order; object 0 is the top.
std::string compact_arrays(const std::vector<std::vector<std::uint32_t>>& refs)
{
    // Big-endian, the order in which BinaryWalk reads numbers: put(out, 258, 4) appends 00 00 01
    // 02.
    auto put = [](std::string& out, std::uint64_t value, int bytes) {
        for (int k = bytes - 1; k >= 0; --k)
            out += char((value >> (8 * k)) & 0xff);
    };
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& children : refs) {
        offsets.push_back(out.size());
        // The marker's low nibble holds counts up to 14, and 15 announces a separate count. 0x12
        // marks an integer of 2^2 = 4 bytes, so 20 children give AF 12 00 00 00 14.
        if (children.size() < 15) {
            out += char(0xA0 | children.size());
        } else {
            out += char(0xAF);
            out += char(0x12);
            put(out, children.size(), 4);
        }
        for (std::uint32_t child : children)
            put(out, child, 4);
    }
    const std::uint64_t table = out.size();
    for (std::uint64_t offset : offsets)
        put(out, offset, 4);
    // Six filler bytes bring the two sizes to trailer bytes 6 and 7; with the three 8-byte numbers
    // the trailer is 32 bytes.
    out += std::string(6, '\0');
    out += char(4);  // offset size
    out += char(4);  // reference size
    put(out, refs.size(), 8);
    put(out, 0, 8);
    put(out, table, 8);
    return out;
}

// A chain of `length` arrays starting at object `first`, each holding the next.
void chain(std::vector<std::vector<std::uint32_t>>& refs, std::uint32_t first, std::uint32_t length)
{
    // Keeps the entries before `first` and leaves the chain's last array empty, which ends it.
    // Entries from first + length on would be cut off, so later objects are appended after this
    // call.
    refs.resize(first + length);
    for (std::uint32_t i = 0; i + 1 < length; ++i)
        refs[first + i] = {first + i + 1};
}

std::string xml_arrays(std::size_t levels, std::string_view inside = "")
{
    std::string out = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (std::size_t i = 0; i < levels; ++i)
        out += "<array>";
    out += inside;
    for (std::size_t i = 0; i < levels; ++i)
        out += "</array>";
    return out + "</plist>";
}

TEST(PlistDepth, BoundsNestingInBothEncodings)
{
    std::vector<std::vector<std::uint32_t>> deep_chain;
    chain(deep_chain, 0, 6);
    std::vector<std::vector<std::uint32_t>> shallow_chain;
    chain(shallow_chain, 0, 5);
    // The top holds A (a chain of 4) and B, which holds A again: A lies one
    // level deeper under B than where it was met first.
    std::vector<std::vector<std::uint32_t>> shared = {{1, 5}};
    // A is objects 1 to 4 and B is object 5. Under the top A ends at 1 + 4 = 5, under B at 2 + 4 =
    // 6, one past the limit.
    chain(shared, 1, 4);
    shared.push_back({1});
    std::vector<std::vector<std::uint32_t>> wide = {{}};
    chain(wide, 1, 4);
    for (std::uint32_t i = 0; i < 20; ++i)
        wide[0].push_back(1);

    struct Case {
        const char* rule;
        std::string bytes;
        bool within;
    };
    // In the row with closing tags in a comment, counting them would take the depth from 4 to 2,
    // and the two arrays after it would reach only 4 instead of 6.
    const Case cases[] = {
        {"compact at the bound", compact_arrays(shallow_chain), true},
        {"compact one past", compact_arrays(deep_chain), false},
        {"compact, a shared object met deeper the second time", compact_arrays(shared), false},
        {"compact, one object referenced 20 times at one depth", compact_arrays(wide), true},
        {"XML at the bound", xml_arrays(5), true},
        {"XML one past", xml_arrays(6), false},
        {"XML, an empty array one past", xml_arrays(5, "<array/>"), false},
        {"XML, a dict one past", xml_arrays(5, "<dict><key>a</key><string>b</string></dict>"), false},
        {"XML, a dict with attributes one past", xml_arrays(5, "<dict\n>\n</dict>"), false},
        {"XML, closing tags in a comment count nothing",
         xml_arrays(4, "<!-- </array></array> --><array><array></array></array>"), false},
        {"XML, closing tags in CDATA count nothing",
         xml_arrays(5, "<string><![CDATA[</array>]]></string><array></array>"), false},
        {"XML, opening tags in a comment count nothing", xml_arrays(4, "<!-- <array><array> -->"), true},
        {"XML, similar names are no containers", xml_arrays(5, "<arrays/><dictionary/>"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        auto checked = check_plist_depth(c.bytes, 5);
        EXPECT_EQ(checked.has_value(), c.within);
        if (!c.within && !checked) {
            EXPECT_EQ(checked.error().message, "property list nested deeper than 5 levels");
        }
    }
}

TEST(PlistDepth, RefusesBrokenObjectTables)
{
    const std::string good = compact_arrays({{1}, {}});
    std::string cycle = compact_arrays({{1}, {0}});
    std::string reference_out_of_range = compact_arrays({{7}});
    std::string bad_offset_size = good;
    // Trailer byte 6 (32 - 26), the offset size, which may be 8 at most.
    bad_offset_size[good.size() - 26] = 9;
    std::string table_past_end = good;
    // The low byte of the table's position: 14 becomes 255, while the trailer starts at 22.
    table_past_end[good.size() - 1] = char(0xff);
    std::string count_too_large = compact_arrays({{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {}});
    // The count starts at byte 10, so this turns 16 into 0x007f0010, far more references than the
    // bytes can hold.
    count_too_large[9 + 2] = char(0x7f);  // the 4-byte count of the first array
    for (const std::string* bytes :
         {&cycle, &reference_out_of_range, &bad_offset_size, &table_past_end, &count_too_large}) {
        // No list here comes near 512 levels, so a refusal must come from the structure and not
        // from the depth.
        auto checked = check_plist_depth(*bytes, 512);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().message, "not a valid binary property list");
    }
    EXPECT_TRUE(check_plist_depth(good, 512).has_value());
}

}  // namespace
}  // namespace tavelin::store::import::safari
