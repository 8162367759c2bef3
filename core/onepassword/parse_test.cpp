/*
 * Pins down which outputs of `op` the parsers accept, how failed runs are classified and the exact
 * text of each error. The functions are called directly on literal texts, so no process or file is
 * involved. The refusal tests use small inputs that each break the expected shape in one way, and
 * the reading tests show which deviations are tolerated, such as unknown or missing members.
 * Tables are run in loops, with a trace that names the failing entry.
 */
#include "core/onepassword/parse.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tavelin::onepassword::detail {
namespace {

TEST(ReadListingTest, ReadsItemsWithTheirDefaults)
{
    // "primary", "label" and "vault" are not known to the parser and must be ignored rather than
    // refused. The second URL has no "href", and the second item has only the required "id".
    std::optional<std::vector<ListedItem>> items = read_listing(R"(
        [{"id": "a1", "title": "Mail", "urls": [{"href": "https://mail.example.com", "primary": true},
                                                {"label": "no href"}], "vault": {"id": "v"}},
         {"id": "b2"}]
    )");
    ASSERT_TRUE(items);
    // The URL without "href" appears as an empty string and keeps its place in the list.
    std::vector<ListedItem> expected = {
        {.id = "a1", .title = "Mail", .hrefs = {"https://mail.example.com", ""}},
        {.id = "b2", .title = "", .hrefs = {}},
    };
    EXPECT_EQ(*items, expected);
}

TEST(ReadListingTest, RefusesOutputOfTheWrongShape)
{
    // A null "id" or "title" is refused, although a missing "title" is accepted. The last entry
    // starts with a valid array, so it fails only because of the text after it.
    constexpr std::string_view cases[] = {
        "not json",
        R"({"id": "a"})",  // an object, not an array
        R"([{"title": "no id"}])",
        R"([{"id": 7}])",
        R"([{"id": null}])",
        R"([{"id": "a", "title": 3}])",
        R"([{"id": "a", "title": null}])",
        R"([{"id": "a", "urls": {}}])",
        R"([{"id": "a", "urls": ["https://x"]}])",
        R"([{"id": "a", "urls": [{"href": 1}]}])",
        R"(["a"])",
        R"([{"id": "a"}] trailing)",
    };
    for (std::string_view text : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_FALSE(read_listing(text));
    }
    // Blanks around the array are allowed. An empty array is a successful reading of no items,
    // which a caller must be able to tell from unusable output.
    std::optional<std::vector<ListedItem>> empty = read_listing(" [] ");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(ReadItemFieldsTest, ReadsFieldsWithNullAsAbsent)
{
    // Covers a value that is present, members that are null, an OTP field with both "value" and
    // "totp", and an empty object.
    std::optional<std::vector<ItemField>> fields = read_item_fields(R"({
        "id": "a1", "title": "Mail",
        "fields": [
            {"id": "username", "purpose": "USERNAME", "value": "ann", "label": "username"},
            {"purpose": "PASSWORD", "value": null, "type": null},
            {"type": "OTP", "totp": "123456", "value": "otpauth://totp/x"},
            {}
        ]})");
    ASSERT_TRUE(fields);
    // The empty object still counts as a field, so four are expected; this also guards the
    // indexing below.
    ASSERT_EQ(fields->size(), 4u);
    const ItemField& user = (*fields)[0];
    // Comparing an optional with a literal is false when it is empty, so this needs no separate
    // check, unlike the view() call on `value` below.
    EXPECT_EQ(user.purpose, "USERNAME");
    EXPECT_FALSE(user.type);
    ASSERT_TRUE(user.value);
    EXPECT_EQ(user.value->view(), "ann");
    EXPECT_EQ((*fields)[1].purpose, "PASSWORD");
    EXPECT_FALSE((*fields)[1].value);
    EXPECT_FALSE((*fields)[1].type);
    ASSERT_TRUE((*fields)[2].totp);
    EXPECT_EQ((*fields)[2].totp->view(), "123456");
    EXPECT_FALSE((*fields)[3].purpose || (*fields)[3].type || (*fields)[3].value || (*fields)[3].totp);

    // Without "fields" the result is an empty list, not a failure.
    std::optional<std::vector<ItemField>> none = read_item_fields(R"({"id": "a"})");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(ReadItemFieldsTest, RefusesOutputOfTheWrongShape)
{
    // Here "fields": null is refused although leaving the member out is fine, and null is accepted
    // only inside a field. The last entry has a second JSON object after a complete first one.
    constexpr std::string_view cases[] = {
        "",
        "[]",
        R"({"fields": {}})",
        R"({"fields": null})",
        R"({"fields": ["x"]})",
        R"({"fields": [{"purpose": 1}]})",
        R"({"fields": [{"type": true}]})",
        R"({"fields": [{"value": 12}]})",
        R"({"fields": [{"totp": {}}]})",
        R"({"fields": []}{})",
    };
    for (std::string_view text : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_FALSE(read_item_fields(text));
    }
}

// A standard error text and the kind it must give; the expected detail follows from the kind.
struct ClassifyCase {
    std::string_view standard_error;
    OpError::Kind kind;
};

TEST(ClassifyFailureTest, ReadsTheWordsOfStandardError)
{
    // The mixed and upper case entries show that case does not matter. "permission denied" has a
    // refusal word but no "authorization", so it remains Failed.
    constexpr ClassifyCase cases[] = {
        {.standard_error = "[ERROR] authorization prompt dismissed, please try again", .kind = OpError::Kind::Declined},
        {.standard_error = "AUTHORIZATION DENIED", .kind = OpError::Kind::Declined},
        {.standard_error = "Authorization was declined", .kind = OpError::Kind::Declined},
        // "authorization" alone decides nothing; the later tests apply.
        {.standard_error = "authorization timeout", .kind = OpError::Kind::Failed},
        {.standard_error = "authorization failed: 1Password is locked", .kind = OpError::Kind::Locked},
        {.standard_error = "You are not currently signed in.", .kind = OpError::Kind::Locked},
        {.standard_error = "not signed in", .kind = OpError::Kind::Locked},
        {.standard_error = "No accounts configured for use with 1Password CLI.", .kind = OpError::Kind::Locked},
        {.standard_error = "Vault LOCKED", .kind = OpError::Kind::Locked},
        {.standard_error = "cannot connect to the 1Password Desktop App", .kind = OpError::Kind::Locked},
        {.standard_error = "permission denied", .kind = OpError::Kind::Failed},
        {.standard_error = "", .kind = OpError::Kind::Failed},
        {.standard_error = "\xFF\xFE locked \xC3", .kind = OpError::Kind::Locked},  // invalid UTF-8 around the word
    };
    for (const ClassifyCase& c : cases) {
        SCOPED_TRACE(std::string(c.standard_error));
        OpError error = classify_failure(c.standard_error);
        EXPECT_EQ(error.kind, c.kind);
        // Only Failed carries a detail, and it is the fixed step text, so nothing from standard
        // error can reach the display.
        EXPECT_EQ(error.detail, c.kind == OpError::Kind::Failed ? "op exited with an error" : "");
    }
}

// Compares whole texts because they are shown to the user and the agent as they are; a change of
// wording has to be made here too.
TEST(OpErrorTest, DisplayTexts)
{
    struct Case {
        OpError error;
        std::string_view text;
    };
    // Failed and Unexpected appear once for each fixed step and command, as their texts end with
    // the detail; the other kinds have a single text.
    const Case cases[] = {
        {OpError::NotInstalled(),
         "the 1Password CLI (op) is not installed; install it and turn on \"Integrate with 1Password CLI\" in the "
         "1Password app's Developer settings"},
        {OpError::NotSigned(),
         "the installed 1Password CLI is not signed by AgileBits (team 2BUA8C4S2C); reinstall it from 1Password or "
         "Homebrew"},
        {OpError::Locked(),
         "1Password is locked or its CLI integration is off: unlock 1Password and turn on \"Integrate with "
         "1Password CLI\" in its Developer settings"},
        {OpError::Declined(), "the 1Password authorization prompt was declined"},
        {OpError::TimedOut(), "1Password did not answer within 60 seconds (was the unlock prompt dismissed?)"},
        {OpError::Failed(op_step::could_not_start), "1Password CLI failed: could not start op"},
        {OpError::Failed(op_step::did_not_finish), "1Password CLI failed: op did not finish"},
        {OpError::Failed(op_step::exited_with_error), "1Password CLI failed: op exited with an error"},
        {OpError::Unexpected(op_command::item_list), "unexpected output from op item list"},
        {OpError::Unexpected(op_command::item_get), "unexpected output from op item get"},
        {OpError::Unexpected(op_command::item_get_otp), "unexpected output from op item get --otp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(c.error.display(), c.text);
    }
}

}  // namespace
}  // namespace tavelin::onepassword::detail
