/*
 * Turns two requests, the logins for a page and the values of one login, into runs of `op`, and
 * turns what it prints into records. Each request builds its argument list, awaits the runner,
 * hands the output to the parsers in `detail` and drops the raw output before going on. A run's
 * error is passed on as it is, while output that cannot be read becomes Unexpected with the name
 * of the command. The runner is chosen once, when the handle is made.
 */
#include "core/onepassword/onepassword.h"

#include <cassert>
#include <initializer_list>
#include <ostream>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/base/result.h"
#include "core/base/text.h"
#include "core/onepassword/parse.h"
#include "core/onepassword/site_match.h"

namespace tavelin::onepassword {

namespace {

constexpr std::string_view redacted = "<redacted>";

std::vector<std::string> args(std::initializer_list<std::string_view> pieces)
{
    // Picks the vector's range constructor, as a pointer to string_view cannot become a
    // std::string. Each argument is its own copy and does not depend on the caller's `id`.
    return {pieces.begin(), pieces.end()};
}

// Built outside the coroutines, where g++ 12 miscompiles braced lists.
std::vector<std::string> list_args()
{
    return args({"item", "list", "--categories", "Login", "--format", "json"});
}

std::vector<std::string> read_args(std::string_view id)
{
    return args({"item", "get", id, "--format", "json", "--reveal"});
}

std::vector<std::string> otp_args(std::string_view id)
{
    return args({"item", "get", id, "--otp"});
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Secret&)
{
    return out << redacted;
}

std::string to_string(const Secret&)
{
    return std::string(redacted);
}

std::string OpError::display() const
{
    // There is no default label, so a compiler can warn when a new Kind has no text; the return
    // after the switch serves only a value outside the enumerators.
    switch (kind) {
    case Kind::NotInstalled:
        return "the 1Password CLI (op) is not installed; install it and turn on \"Integrate with 1Password CLI\" "
               "in the 1Password app's Developer settings";
    case Kind::NotSigned:
        return "the installed 1Password CLI is not signed by AgileBits (team 2BUA8C4S2C); reinstall it from "
               "1Password or Homebrew";
    case Kind::Locked:
        return "1Password is locked or its CLI integration is off: unlock 1Password and turn on \"Integrate with "
               "1Password CLI\" in its Developer settings";
    case Kind::Declined:
        return "the 1Password authorization prompt was declined";
    case Kind::TimedOut:
        // The text names the product's limit even where tests shorten it.
        return "1Password did not answer within 60 seconds (was the unlock prompt dismissed?)";
    case Kind::Failed:
        return "1Password CLI failed: " + detail;
    case Kind::Unexpected:
        return "unexpected output from " + detail;
    }
    return "1Password CLI failed: " + detail;
}

std::ostream& operator<<(std::ostream& out, const OpError& error)
{
    return out << error.display();
}

OnePassword OnePassword::cli(CliConfig config)
{
    if (std::optional<CliRunner> found = CliRunner::locate(std::move(config)))
        return OnePassword(std::make_unique<CliRunner>(std::move(*found)));
    return OnePassword(std::make_unique<Missing>());
}

OnePassword::OnePassword(std::unique_ptr<OpRunner> runner) : runner_(std::move(runner))
{
    // The member is tested because the parameter is null after the move.
    assert(runner_ != nullptr);
}

OpTask<OpResult<std::vector<LoginItem>>> OnePassword::logins_for(std::string page) const
{
    CO_TRY(base::Secret output, co_await runner_->run(list_args()));
    std::optional<std::vector<detail::ListedItem>> listing = detail::read_listing(output.view());
    output.clear();
    if (!listing)
        co_return tl::unexpected(OpError::Unexpected(op_command::item_list));
    co_return detail::select_logins(*listing, page);
}

OpTask<OpResult<Credentials>> OnePassword::credentials(std::string id, bool want_otp) const
{
    CO_TRY(base::Secret output, co_await runner_->run(read_args(id)));
    std::optional<std::vector<detail::ItemField>> fields = detail::read_item_fields(output.view());
    output.clear();
    if (!fields)
        co_return tl::unexpected(OpError::Unexpected(op_command::item_get));

    Credentials credentials;
    bool has_otp_field = false;
    for (detail::ItemField& field : *fields) {
        // The first field with a value wins, and one without a value leaves the slot open: no
        // value, then "ann", then "later" gives "ann".
        if (field.purpose == "USERNAME" && !credentials.username) {
            if (field.value)
                credentials.username.emplace(std::move(*field.value));
        } else if (field.purpose == "PASSWORD" && !credentials.password) {
            if (field.value)
                credentials.password.emplace(std::move(*field.value));
        } else if (field.type == "OTP") {
            // Noted even when the field carries no code, because this flag is what later calls for
            // a second run.
            has_otp_field = true;
            if (!credentials.otp && field.totp)
                credentials.otp.emplace(std::move(*field.totp));
        }
    }
    // Releases the values that were not taken, such as duplicates, before a second run can suspend
    // this coroutine for long.
    fields.reset();

    if (!want_otp) {
        credentials.otp.reset();
        co_return credentials;
    }
    if (!has_otp_field || credentials.otp)
        co_return credentials;
    CO_TRY(base::Secret code, co_await runner_->run(otp_args(id)));
    if (!base::is_valid_utf8(code.view()))
        co_return tl::unexpected(OpError::Unexpected(op_command::item_get_otp));
    // `trimmed` points into `code`, which must stay unchanged until the new Secret is built. "
    // \t654321\n" gives "654321"; blank output leaves the code absent and is still a success.
    std::string_view trimmed = base::trim_white_space(code.view());
    if (!trimmed.empty())
        credentials.otp.emplace(base::Secret(trimmed));
    co_return credentials;
}

}  // namespace tavelin::onepassword
