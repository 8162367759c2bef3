// The bridge's reading of its command line and environment. The input is
// NUL-separated words: a word starting with \x01 is an environment entry
// NAME=VALUE, every other word an argument. Whatever they are, the bridge
// either ends with help or a usage error (that never depends on the secret), or
// plans a connection whose header line is one valid session header for the
// session it was given, carrying the secret from the environment.

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/mcp/bin/bridge.h"
#include "core/mcp/session_header.h"
#include "fuzz/check.h"

namespace {

using namespace tavelin::mcp;

// Returns `secret` with every ASCII byte changed to another of its kind (hex
// digit, other printable), so that it passes or fails the checks alike.
std::string other_secret(std::string_view secret)
{
    std::string other(secret);
    for (char& c : other) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            c = c == '0' ? '1' : '0';
        else if (c > ' ' && c < 0x7f)
            c = c == 'z' ? 'y' : 'z';
    }
    return other;
}

void check_exit(const bridge::Exit& exit)
{
    if (exit.status == 0) {
        FUZZ_CHECK(exit.output == bridge::usage_text && exit.error.empty(), "success before connecting is help");
        return;
    }
    FUZZ_CHECK(exit.status == 1 || exit.status == 2, "a refusal exits with 1 or 2");
    FUZZ_CHECK(exit.output.empty() && exit.error.ends_with('\n'), "a refusal writes whole lines to standard error");
}

void check_plan(const bridge::Plan& plan, const std::vector<std::string_view>& arguments,
                const std::map<std::string, std::string, std::less<>>& environment)
{
    FUZZ_CHECK(!plan.socket_path.empty(), "a plan has a socket");
    if (!plan.header)
        return;
    const std::string_view line = plan.header->view();
    FUZZ_CHECK(line.ends_with('\n') && line.find('\n') == line.size() - 1, "the header is one line");
    const nlohmann::json header = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(header.is_object() && !header.contains("jsonrpc") && header.contains("tavelin_session") &&
                   header["tavelin_session"].is_string(),
               "the header is a session header");
    const std::string session = header["tavelin_session"];
    FUZZ_CHECK(valid_session(session), "the header's session is valid");
    bool given = false;
    for (const std::string_view argument : arguments)
        given = given || argument == session || argument == "--session=" + session;
    FUZZ_CHECK(given, "the header's session is the one given");

    const auto secret = environment.find(bridge::secret_variable);
    // An empty secret, or one that is not UTF-8, counts as none.
    const bool has_secret = secret != environment.end() && !secret->second.empty() &&
                            tavelin::base::is_valid_utf8(secret->second);
    FUZZ_CHECK(header.contains("tavelin_secret") == has_secret, "the header carries the secret when one is set");
    if (has_secret)
        FUZZ_CHECK(header["tavelin_secret"] == secret->second, "the header carries the environment's secret");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> arguments;
    std::map<std::string, std::string, std::less<>> environment;
    for (;;) {
        const std::size_t end = input.find('\0');
        const std::string_view word = input.substr(0, end);
        if (word.starts_with('\x01')) {
            const std::size_t equals = word.find('=');
            if (equals != std::string_view::npos)
                environment.insert_or_assign(std::string(word.substr(1, equals - 1)),
                                             std::string(word.substr(equals + 1)));
        } else {
            arguments.push_back(word);
        }
        if (end == std::string_view::npos)
            break;
        input.remove_prefix(end + 1);
    }
    const bridge::Environment lookup = [&](const char* name) -> std::optional<std::string_view> {
        if (const auto found = environment.find(std::string_view(name)); found != environment.end())
            return found->second;
        return std::nullopt;
    };

    const auto outcome = bridge::prepare(arguments, lookup);
    if (const auto* exit = std::get_if<bridge::Exit>(&outcome)) {
        check_exit(*exit);
        // The refusal says what is wrong with the secret, never what it is.
        if (auto secret = environment.find(bridge::secret_variable); secret != environment.end()) {
            secret->second = other_secret(secret->second);
            const auto again = bridge::prepare(arguments, lookup);
            const auto* other = std::get_if<bridge::Exit>(&again);
            FUZZ_CHECK(other != nullptr && other->error == exit->error, "an error does not depend on the secret");
        }
    } else {
        check_plan(std::get<bridge::Plan>(outcome), arguments, environment);
    }
    return 0;
}
