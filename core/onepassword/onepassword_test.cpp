/*
 * Drives OnePassword from end to end against a shell script that stands in for `op`. A test first
 * writes the script's replies into the fixture folder, then runs an operation to its end and
 * compares both the result and the command lines the script logged. Since the handle is made with
 * OnePassword::cli, the search for the program, the start of the process and the parsing all take
 * part. The reply files and the log stay in place between calls within a test, so their order
 * matters.
 */
#include "core/onepassword/onepassword.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/onepassword/fake_op_test.h"

namespace tavelin::onepassword {
namespace {

using test::read_file;
using test::write_file;

// Answers each command from files in the fixture folder: "<kind>.out",
// "<kind>.err" and "<kind>.code" for the kinds list, get and otp, and logs
// every command line to "calls".
constexpr std::string_view dispatching_op = R"sh(printf '%s\n' "$*" >> "$d/calls"
case "$*" in
  *--otp*) k=otp ;;
  "item list"*) k=list ;;
  *) k=get ;;
esac
[ -f "$d/$k.err" ] && /bin/cat "$d/$k.err" >&2
[ -f "$d/$k.out" ] && /bin/cat "$d/$k.out"
[ -f "$d/$k.code" ] && exit "$(/bin/cat "$d/$k.code")"
exit 0
)sh";

// Gives each test a handle over the scripted `op`, with helpers to set its replies and to read
// back how it was called.
class OnePasswordTest : public testing::FakeOpTest {
protected:
    void SetUp() override
    {
        FakeOpTest::SetUp();
        handle_ = std::make_unique<OnePassword>(OnePassword::cli(config_for(script("op", dispatching_op))));
    }

    // Rewrites all three files every time, so an exit code or error text from an earlier reply of
    // the same kind cannot leak into the next one. With the defaults the script prints `out` and
    // exits with 0.
    void answer(const std::string& kind, std::string_view out, int code = 0, std::string_view err = "")
    {
        write_file(dir_ / (kind + ".out"), out);
        write_file(dir_ / (kind + ".code"), std::to_string(code));
        write_file(dir_ / (kind + ".err"), err);
    }

    // Returns one entry per run, oldest first. The script joins its arguments with spaces, so the
    // log shows their order but not where one argument ends and the next begins.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> lines;
        std::istringstream in(read_file(dir_ / "calls"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    OpResult<Credentials> credentials(std::string id, bool want_otp)
    {
        return block_on(handle_->credentials(std::move(id), want_otp));
    }

    // A pointer, because OnePassword has no default constructor and can be built only once SetUp
    // has written the script.
    std::unique_ptr<OnePassword> handle_;
};

// Copies the text out so that it can be compared with plain strings, and keeps an absent value
// distinct from an empty one.
std::optional<std::string> value(const std::optional<Secret>& secret)
{
    return secret ? std::optional<std::string>(secret->expose()) : std::nullopt;
}

TEST_F(OnePasswordTest, ListsTheLoginsOfThePagesSite)
{
    // Two hosts share the site example.co.uk, one item belongs to example.com, and the last has
    // neither title nor URLs, which is valid but can match nothing.
    answer("list", R"([
        {"id": "shop", "title": "Shop", "urls": [{"href": "https://shop.example.co.uk"}]},
        {"id": "mail", "title": "Mail", "urls": [{"href": "mail.example.co.uk/login"}]},
        {"id": "other", "title": "Other", "urls": [{"href": "https://example.com"}]},
        {"id": "bare"}
    ])");
    // "shop" is on the same site but is left out, because an exact host match suppresses the
    // same-site ones.
    OpResult<std::vector<LoginItem>> exact = block_on(handle_->logins_for("https://mail.example.co.uk/inbox"));
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(*exact, (std::vector<LoginItem>{
                          {.id = "mail", .title = "Mail", .matched_host = "mail.example.co.uk", .exact = true},
                      }));
    OpResult<std::vector<LoginItem>> by_site = block_on(handle_->logins_for("www.example.co.uk"));
    ASSERT_TRUE(by_site) << by_site.error();
    EXPECT_EQ(by_site->size(), 2u);
    // Two requests give two identical runs, which shows that the listing is not cached.
    EXPECT_EQ(calls(), std::vector<std::string>(2, "item list --categories Login --format json"));
}

TEST_F(OnePasswordTest, UnusableListingIsUnexpected)
{
    for (std::string_view listing : {"not json", R"({"id": "a"})", R"([{"title": "no id"}])", "\xFF[]"}) {
        SCOPED_TRACE(std::string(listing));
        answer("list", listing);
        EXPECT_EQ(block_on(handle_->logins_for("https://example.com")),
                  tl::unexpected(OpError::Unexpected(op_command::item_list)));
    }
    // The output alone would be a valid empty listing; the exit code 1 makes the run fail, and the
    // words on standard error make it Locked.
    answer("list", "[]", 1, "You are not currently signed in.");
    EXPECT_EQ(block_on(handle_->logins_for("https://example.com")), tl::unexpected(OpError::Locked()));
}

// One item reply with the values it must give; nullopt means that the value must be absent.
struct CredentialsCase {
    const char* name;
    std::string_view item;
    bool want_otp;
    std::string_view otp_output;  // what "--otp" prints, when it is asked
    std::optional<std::string_view> username;
    std::optional<std::string_view> password;
    std::optional<std::string_view> otp;
    bool asks_otp;
};

TEST_F(OnePasswordTest, ReadsCredentialsAndAsksForTheCodeOnlyWhenNeeded)
{
    // Holds duplicates of each kind: the username without a value is passed over, and after that
    // the first value of each kind must win.
    constexpr std::string_view full = R"({"fields": [
        {"purpose": "USERNAME"},
        {"purpose": "USERNAME", "value": "ann"},
        {"purpose": "USERNAME", "value": "later"},
        {"purpose": "PASSWORD", "value": "pa\"ss"},
        {"purpose": "PASSWORD", "value": "other"},
        {"type": "OTP", "value": "otpauth://x", "totp": "123456"},
        {"type": "OTP", "totp": "999999"}]})";
    // The null "totp" gives no code, yet the field still marks the login as having one, so a
    // wanted code needs the second run.
    constexpr std::string_view code_without_totp = R"({"fields": [
        {"purpose": "USERNAME", "value": "ann"}, {"type": "OTP", "value": "otpauth://x", "totp": null}]})";
    constexpr std::string_view no_code_field = R"({"fields": [{"purpose": "PASSWORD", "value": "pw"}]})";
    constexpr CredentialsCase cases[] = {
        {.name = "all values, code in the item",
         .item = full,
         .want_otp = true,
         .otp_output = "",
         .username = "ann",
         .password = "pa\"ss",
         .otp = "123456",
         .asks_otp = false},
        {.name = "code not wanted",
         .item = full,
         .want_otp = false,
         .otp_output = "",
         .username = "ann",
         .password = "pa\"ss",
         .otp = std::nullopt,
         .asks_otp = false},
        {.name = "code fetched",
         .item = code_without_totp,
         .want_otp = true,
         .otp_output = " \t654321\n",
         .username = "ann",
         .password = std::nullopt,
         .otp = "654321",
         .asks_otp = true},
        {.name = "empty code",
         .item = code_without_totp,
         .want_otp = true,
         .otp_output = " \n",
         .username = "ann",
         .password = std::nullopt,
         .otp = std::nullopt,
         .asks_otp = true},
        {.name = "code field but none wanted",
         .item = code_without_totp,
         .want_otp = false,
         .otp_output = "1",
         .username = "ann",
         .password = std::nullopt,
         .otp = std::nullopt,
         .asks_otp = false},
        {.name = "no code field",
         .item = no_code_field,
         .want_otp = true,
         .otp_output = "1",
         .username = std::nullopt,
         .password = "pw",
         .otp = std::nullopt,
         .asks_otp = false},
    };
    for (const CredentialsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The script appends to this log, so the lines of the previous case must go first.
        std::filesystem::remove(dir_ / "calls");
        answer("get", c.item);
        answer("otp", c.otp_output);
        OpResult<Credentials> read = credentials("item-1", c.want_otp);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(value(read->username), c.username);
        EXPECT_EQ(value(read->password), c.password);
        EXPECT_EQ(value(read->otp), c.otp);
        std::vector<std::string> expected = {"item get item-1 --format json --reveal"};
        if (c.asks_otp)
            expected.push_back("item get item-1 --otp");
        EXPECT_EQ(calls(), expected);
    }
}

TEST_F(OnePasswordTest, FailuresReturnNoValues)
{
    constexpr std::string_view code_without_totp =
        R"({"fields": [{"purpose": "PASSWORD", "value": "pw"}, {"type": "OTP"}]})";
    answer("get", R"({"fields": [{"purpose": "PASSWORD", "value": 5}]})");
    EXPECT_EQ(credentials("a", false).error(), OpError::Unexpected(op_command::item_get));
    answer("get", R"([])");
    EXPECT_EQ(credentials("a", false).error(), OpError::Unexpected(op_command::item_get));

    answer("get", code_without_totp);
    // The literal is split because a hex escape takes every hex digit that follows; in one piece,
    // "34" would become part of the escape.
    answer("otp", "12\xFF"
                  "34");
    // The password was already read when the second run gave invalid UTF-8, yet the caller gets
    // only the error.
    EXPECT_EQ(credentials("a", true).error(), OpError::Unexpected(op_command::item_get_otp));
    answer("otp", "", 1, "[ERROR] authorization prompt dismissed");
    EXPECT_EQ(credentials("a", true).error(), OpError::Declined());

    // Now the first run itself fails, and with nothing on standard error to classify, the general
    // Failed remains.
    answer("get", "", 1, "");
    EXPECT_EQ(credentials("a", true).error(), OpError::Failed(op_step::exited_with_error));
}

TEST(SecretTest, PrintsAsRedacted)
{
    Secret secret(base::Secret("hunter2"));
    std::ostringstream out;
    out << secret;
    EXPECT_EQ(out.str(), "<redacted>");
    EXPECT_EQ(to_string(secret), "<redacted>");
    // GoogleTest prints values this way in failure messages, so a failed comparison must not
    // reveal the secret either.
    EXPECT_EQ(::testing::PrintToString(secret), "<redacted>");
    EXPECT_EQ(secret.expose(), "hunter2");
}

}  // namespace
}  // namespace tavelin::onepassword
