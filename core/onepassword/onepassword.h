#pragma once
// The user's 1Password logins, read through the 1Password command-line tool
// `op`: listing the logins saved for a page's site, and reading one login's
// username, password and one-time code. Every run of `op` is preceded by a
// check that the installed program is what a system package puts there, and
// every credential value lives in a buffer that is wiped when released.
// Nothing here logs, caches or writes files; no error text holds any part of
// what `op` printed.
//
// Threads: OnePassword and the runners are immutable after creation and may
// be shared between threads, with several operations running at once; the
// asynchronous operations run on an executor of the core's task runtime
// (base::Runtime) and never block a thread while `op` runs. The records
// (Secret, Credentials, LoginItem, OpError) are plain values owned by one
// thread at a time.

#include <array>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/base/secret.h"

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace tavelin::onepassword {

// The same type as base::Task<T>, without pulling Asio into this header.
template <class T>
using OpTask = boost::asio::awaitable<T, boost::asio::any_io_executor>;

// One credential value read from `op`. Printing it, in any form, gives
// "<redacted>"; the bytes are wiped when it is released. Move-only.
class Secret {
public:
    Secret() = default;
    explicit Secret(base::Secret value) : value_(std::move(value)) {}

    // The value, valid while this Secret lives unchanged. The only way to read
    // it: meant for typing it into a page's field, never for a log or a text.
    [[nodiscard]] std::string_view expose() const { return value_.view(); }

    // Writes "<redacted>", whatever the value is (display and debug form).
    friend std::ostream& operator<<(std::ostream& out, const Secret& secret);

private:
    base::Secret value_;
};

// Returns "<redacted>".
[[nodiscard]] std::string to_string(const Secret& secret);

// The values of one login; releasing the record wipes every value in it.
struct Credentials {
    std::optional<Secret> username;
    std::optional<Secret> password;
    std::optional<Secret> otp;  // the login's current one-time code
};

// One saved login that fits a page.
struct LoginItem {
    std::string id;            // the item's 1Password id, for OnePassword::credentials
    std::string title;         // empty when `op` gave none
    std::string matched_host;  // the saved URL's host as in a URL: domain, dotted IPv4 or "[v6]"
    bool exact = false;        // that host is the page's host, not only the same site

    friend bool operator==(const LoginItem&, const LoginItem&) = default;
};

// The fixed steps that OpError::Failed names.
namespace op_step {
inline constexpr std::string_view could_not_start = "could not start op";
inline constexpr std::string_view did_not_finish = "op did not finish";
inline constexpr std::string_view exited_with_error = "op exited with an error";
}  // namespace op_step

// The fixed commands that OpError::Unexpected names.
namespace op_command {
inline constexpr std::string_view item_list = "op item list";
inline constexpr std::string_view item_get = "op item get";
inline constexpr std::string_view item_get_otp = "op item get --otp";
}  // namespace op_command

// Why a 1Password operation failed. The display text is written to be shown
// as it is to the agent and the user; `detail` is one of the fixed texts
// above (for Failed and Unexpected) and empty otherwise.
struct OpError {
    enum class Kind { NotInstalled, NotSigned, Locked, Declined, TimedOut, Failed, Unexpected };

    Kind kind = Kind::Failed;
    std::string detail;

    [[nodiscard]] static OpError NotInstalled() { return {Kind::NotInstalled, {}}; }
    [[nodiscard]] static OpError NotSigned() { return {Kind::NotSigned, {}}; }
    [[nodiscard]] static OpError Locked() { return {Kind::Locked, {}}; }
    [[nodiscard]] static OpError Declined() { return {Kind::Declined, {}}; }
    [[nodiscard]] static OpError TimedOut() { return {Kind::TimedOut, {}}; }
    [[nodiscard]] static OpError Failed(std::string_view step) { return {Kind::Failed, std::string(step)}; }
    [[nodiscard]] static OpError Unexpected(std::string_view command)
    {
        return {Kind::Unexpected, std::string(command)};
    }

    // Returns the display text of the variant.
    [[nodiscard]] std::string display() const;

    friend bool operator==(const OpError&, const OpError&) = default;
};

std::ostream& operator<<(std::ostream& out, const OpError& error);

template <class T>
using OpResult = tl::expected<T, OpError>;

// The interface through which every run of `op` goes.
class OpRunner {
public:
    virtual ~OpRunner() = default;

    // Runs `op` with `args` (without the program's name) and returns its
    // whole standard output in a wiping buffer, or why it failed. The task may
    // move between threads; cancelling or destroying it before it ends kills
    // the child it started. This runner must outlive the task.
    [[nodiscard]] virtual OpTask<OpResult<base::Secret>> run(std::vector<std::string> args) const = 0;
};

// The runner when `op` was not found: every run fails with NotInstalled at
// once, and no process is started.
class Missing final : public OpRunner {
public:
    [[nodiscard]] OpTask<OpResult<base::Secret>> run(std::vector<std::string> args) const override;
};

// Where `op` is looked for, in this order.
inline constexpr std::array<std::string_view, 3> op_places = {
    "/opt/homebrew/bin/op",
    "/usr/local/bin/op",
    "/usr/bin/op",
};

// Returns success when `path`, after resolving symbolic links, is a regular
// executable file owned by `owner_uid` and not writable by group or others,
// and so is every folder above it up to "/" (what a system package installs).
// A file that no longer exists gives NotInstalled, every other failure
// NotSigned. Reads file metadata only; any thread.
[[nodiscard]] OpResult<void> verify_installation(const std::string& path, unsigned owner_uid = 0);

// The check that runs before every start of `op`, given the runner's path; on
// failure `op` is not started and the error is the run's result. Called on
// runtime threads, possibly several at once, so it must not block for long.
using Verifier = std::function<OpResult<void>(const std::string& path)>;

// How the command-line runner finds, checks and limits `op`. Tests put fake
// programs and a permissive verifier here; the defaults are the product's.
struct CliConfig {
    std::vector<std::string> places{op_places.begin(), op_places.end()};
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(60);
    Verifier verify = [](const std::string& path) { return verify_installation(path); };
};

// Runs the `op` found at start. Only HOME, USER, LANG and TMPDIR (each when
// set) reach `op`'s environment; its standard input is /dev/null.
class CliRunner final : public OpRunner {
public:
    // Returns the runner for the first of `config.places` that resolves
    // (following symbolic links) to a regular file, keeping the resolved path,
    // or nothing when none does. Reads file metadata only.
    [[nodiscard]] static std::optional<CliRunner> locate(CliConfig config = {});

    // The canonical path that is checked and started on every run.
    [[nodiscard]] const std::string& path() const { return path_; }

    // Runs the verifier (its failure is the result, and `op` is not started),
    // then `op`, for at most the configured time (TimedOut, and `op` and the
    // processes it started are killed). A file gone from the path gives
    // NotInstalled; a failed ending is classified by `op`'s standard error
    // into Declined, Locked or Failed.
    [[nodiscard]] OpTask<OpResult<base::Secret>> run(std::vector<std::string> args) const override;

private:
    CliRunner(std::string path, CliConfig config) : path_(std::move(path)), config_(std::move(config)) {}

    std::string path_;
    CliConfig config_;
};

// The handle the core builds once at start and shares with every connection.
class OnePassword {
public:
    // Returns a handle over CliRunner::locate(config), or over Missing when
    // `op` is not found. Never fails; `op` is not looked for again.
    [[nodiscard]] static OnePassword cli(CliConfig config = {});

    // A handle over any runner; `runner` must not be null.
    explicit OnePassword(std::unique_ptr<OpRunner> runner);

    // Returns the logins whose saved URLs fit the site of `page` (a URL, an
    // origin or a bare host name: only its host counts), in the listing's
    // order: only the exact matches when there is one, else the same-site
    // matches. Possibly empty. Unusable output is Unexpected("op item list").
    // This handle must outlive the task.
    [[nodiscard]] OpTask<OpResult<std::vector<LoginItem>>> logins_for(std::string page) const;

    // Returns the username, password and, with `want_otp`, the one-time code
    // of the login `id`. The code is fetched with a second run only when the
    // item has a one-time-password field that gave none. On failure every
    // value gathered so far is wiped. This handle must outlive the task.
    [[nodiscard]] OpTask<OpResult<Credentials>> credentials(std::string id, bool want_otp) const;

    [[nodiscard]] const OpRunner& runner() const { return *runner_; }

private:
    std::unique_ptr<const OpRunner> runner_;
};

// Returns whether credentials may be filled into a page at `url`: any "https"
// URL, and "http" only on "localhost", a name ending in ".localhost", an IPv4
// address whose first number is 127, or [::1]. Text that is no URL gives
// false. Any thread.
[[nodiscard]] bool is_secure_origin(std::string_view url);

}  // namespace tavelin::onepassword
