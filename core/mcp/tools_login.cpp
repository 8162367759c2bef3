// The sign-in tool: finds the page's username, password and one-time-code
// fields in the sign-in world, asks the user, reads the chosen 1Password
// login and types its values. No value ever reaches a result, a failure
// text, an audit line or a log line: the values go to the page only in the
// parameter text of one DevTools command, built in wiped buffers.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/secret.h"
#include "core/base/url.h"
#include "core/mcp/args.h"
#include "core/mcp/credential_guard.h"
#include "core/mcp/devtools_json.h"
#include "core/mcp/element.h"
#include "core/mcp/page_scripts_login.h"
#include "core/mcp/policy.h"
#include "core/mcp/service.h"
#include "core/onepassword/onepassword.h"

// Closures and parameters are named before they are awaited: g++ 12 destroys
// one written inside a co_await expression twice.

namespace tavelin::mcp {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using onepassword::Credentials;
using onepassword::LoginItem;

constexpr std::string_view uninspectable = "could not inspect the sign-in form";
constexpr std::string_view origin_refusal =
    "This sign-in form now sends to another site, so tavelin stopped filling it. Do not retry; the user can sign "
    "in manually.";

// The field kinds, in the order they are found and filled.
struct FieldKind {
    std::string_view argument;  // of the field finder
    std::string_view label;     // in texts for the agent
    std::optional<onepassword::Secret> Credentials::*value;
};

constexpr std::array<FieldKind, 3> field_kinds = {{
    {.argument = "username", .label = "username", .value = &Credentials::username},
    {.argument = "password", .label = "password", .value = &Credentials::password},
    {.argument = "otp", .label = "one-time code", .value = &Credentials::otp},
}};
constexpr std::size_t password_kind = 1;
constexpr std::size_t otp_kind = 2;

// Appends `text` as a JSON string literal to `out`, so a credential value is
// written straight into a wiped buffer and never held by a JSON value.
void append_json_string(base::Secret& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out.append("\"");
    std::size_t plain = 0;  // start of the run not yet appended
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\')
            continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        switch (byte) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default: {
            const char escape[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
            out.append(std::string_view(escape, sizeof escape));
        }
        }
    }
    out.append(text.substr(plain));
    out.append("\"");
}

// Returns true when `a` comes before `b` in the order `choice` counts in:
// by title, then by id, byte by byte.
bool listed_before(const LoginItem& a, const LoginItem& b)
{
    if (a.title != b.title)
        return a.title < b.title;
    return a.id < b.id;
}

}  // namespace

base::Task<ToolResult> McpService::login(RequestContext context, LoginArgs args) const
{
    DetailedBody body = [this, context, args](DetailCell& detail) -> base::Task<Outcome<Contents>> {
        const TabId tab = args.tab;
        CO_TRY(auto info, co_await allowed_tab(tab));
        const std::string origin = origin_of(info.url);
        set_detail(detail, "origin", origin);

        // Nothing below touches the page until the page itself may receive
        // credentials.
        const std::shared_ptr<OnePassword> runner = one_password_;
        if (!runner)
            co_return tl::unexpected(Failure::Error("1Password sign-in is not set up in tavelin"));
        if (!onepassword::is_secure_origin(info.url))
            co_return tl::unexpected(Failure::Denied("Refusing to fill credentials into " + origin +
                                                     ": only HTTPS pages (or localhost) get passwords."));
        auto parsed = base::parse_url(info.url);
        if (parsed && parsed->scheme == "https" && !info.certificate_valid)
            co_return tl::unexpected(Failure::Denied("Refusing to fill credentials into " + origin +
                                                     ": the browser does not vouch for its certificate."));

        auto answer = co_await login_on_page(context, tab, info, *runner, args.choice, detail);

        ordered_json release = ordered_json::object();
        release["objectGroup"] = login_group;
        // A failed release leaves the objects to the page's next navigation.
        (void)co_await cdp(tab, "Runtime.releaseObjectGroup", std::move(release));
        CO_TRY(std::string text, std::move(answer));
        co_return contents_of(ContentItem::of_text(std::move(text)));
    };
    nlohmann::ordered_json audit_args = to_json(args);
    co_return co_await run_detailed(std::move(context), "login", std::move(audit_args), args.tab, std::move(body));
}

base::Task<Outcome<std::string>> McpService::login_on_page(RequestContext context, TabId tab, types::TabInfo info,
                                                           const OnePassword& one_password,
                                                           std::optional<std::uint64_t> choice,
                                                           DetailCell& detail) const
{
    const std::string origin = origin_of(info.url);
    CO_TRY(auto frame, co_await main_frame(tab));
    CO_TRY(auto world, co_await isolated_world(*this, tab, frame.id));
    const std::int64_t context_id = world;

    std::array<std::optional<std::int64_t>, field_kinds.size()> fields;
    for (std::size_t i = 0; i < field_kinds.size(); ++i) {
        CO_TRY(auto field, co_await login_field(tab, context_id, std::string(field_kinds[i].argument)));
        fields[i] = field;
    }
    if (std::ranges::none_of(fields, [](const auto& field) { return field.has_value(); }))
        co_return tl::unexpected(
            Failure::Error("no visible sign-in fields found on " + origin + "; open the sign-in form first"));

    // A form that would put a value into the address is refused before
    // 1Password or the user is asked.
    for (const auto& field : fields) {
        if (!field)
            continue;
        CO_TRY(co_await check_submission(*this, tab, context_id, *field));
    }

    auto listed = co_await one_password.logins_for(info.url);
    if (!listed)
        co_return tl::unexpected(Failure::Error(listed.error().display()));
    std::vector<LoginItem> logins = std::move(*listed);
    std::ranges::stable_sort(logins, listed_before);

    const std::size_t count = logins.size();
    if (count == 0)
        co_return tl::unexpected(Failure::Error("no 1Password login is saved for " + origin));
    if (count > 1 && !choice) {
        const std::string n = std::to_string(count);
        co_return tl::unexpected(Failure::Error(n + " 1Password logins match " + origin +
                                                ". Call login again with choice set to a number from 1 to " + n +
                                                "; the user sees which login it is before anything is filled."));
    }
    const std::uint64_t position = choice.value_or(1);
    if (position < 1 || position > count)
        co_return tl::unexpected(Failure::Error("choice " + std::to_string(position) + " is out of range: " +
                                                std::to_string(count) + " 1Password logins match " + origin));
    const LoginItem chosen = logins[position - 1];
    set_detail(detail, "item", chosen.title);

    // Automatic sign-in is for the one login saved for exactly this host.
    if (!(count == 1 && chosen.exact && policy().auto_approves_login(info.url))) {
        std::string summary = "Sign in to " + origin + " with 1Password item \"" + chosen.title + "\"";
        if (!chosen.exact)
            summary += " (saved for " + chosen.matched_host + ")";
        CO_TRY(co_await approve(context, tab, types::ApprovalKind::Login, info.url, std::move(summary)));
    }

    auto read = co_await one_password.credentials(chosen.id, fields[otp_kind].has_value());
    if (!read)
        co_return tl::unexpected(Failure::Error(read.error().display()));
    // Released (and wiped) on every way out of this function.
    std::optional<Credentials> credentials(std::move(*read));

    // From here on the guard hides this document's fields, even if nothing
    // ends up filled.
    remember_sign_in_document(tab, frame.loader_id);

    std::vector<std::string> filled;
    for (std::size_t i = 0; i < field_kinds.size(); ++i) {
        const FieldKind& kind = field_kinds[i];
        const std::optional<onepassword::Secret>& value = (*credentials).*kind.value;
        if (!fields[i] || !value)
            continue;
        CO_TRY(auto now, co_await main_frame(tab));
        if (now.loader_id != frame.loader_id)
            co_return tl::unexpected(
                Failure::Denied("the page changed before the " + std::string(kind.label) + " field was filled; " +
                                (filled.empty() ? std::string("no fields") : join_words(filled)) + " were filled"));
        CO_TRY(co_await check_submission(*this, tab, context_id, *fields[i]));
        remember_filled(tab, *fields[i]);
        CO_TRY(co_await fill(tab, context_id, *fields[i], origin, *value, std::string(kind.label)));
        filled.emplace_back(kind.label);
    }
    credentials.reset();

    const std::string host = url_host(info.url);
    if (filled.empty())
        co_return tl::unexpected(Failure::Error("the chosen 1Password login has no value for the fields on this page"));
    if (filled.size() == 1 && filled.front() == field_kinds[0].label && !fields[password_kind])
        co_return "username filled for " + host + "; submit and call login again for the password step";
    co_return "filled " + join_words(filled) + " for " + host;
}

base::Task<Outcome<std::optional<std::int64_t>>> McpService::login_field(TabId tab, std::int64_t world,
                                                                         std::string kind) const
{
    ordered_json params = ordered_json::object();
    params["expression"] = "(" + page_scripts::field_finder() + ")(" + base::to_json_text(json(kind)) + ")";
    params["contextId"] = world;
    params["objectGroup"] = login_group;
    params["returnByValue"] = false;
    CO_TRY(auto answer, co_await cdp(tab, "Runtime.evaluate", std::move(params)));
    if (answer.contains("exceptionDetails"))
        co_return tl::unexpected(Failure::Error(std::string(uninspectable)));
    auto object = text_at(answer, "/result/objectId");
    if (!object)
        co_return std::optional<std::int64_t>();

    CO_TRY(auto node, co_await backend_node_of(*this, tab, std::move(*object)));
    if (!node)
        co_return tl::unexpected(Failure::Error(std::string(uninspectable)));
    co_return node;
}

base::Task<Outcome<void>> McpService::fill(TabId tab, std::int64_t world, std::int64_t node, std::string origin,
                                           const onepassword::Secret& value, std::string label) const
{
    // No DevTools or driver text joins this one: it could echo the value.
    const auto failed = [&label] { return tl::unexpected(Failure::Error("could not fill the " + label + " field")); };

    ordered_json resolve = ordered_json::object();
    resolve["backendNodeId"] = node;
    resolve["executionContextId"] = world;
    resolve["objectGroup"] = login_group;
    auto resolved = co_await cdp(tab, "DOM.resolveNode", std::move(resolve));
    if (!resolved)
        co_return failed();
    auto input = text_at(*resolved, "/object/objectId");
    if (!input)
        co_return failed();

    ordered_json form_call = ordered_json::object();
    form_call["objectId"] = *input;
    form_call["functionDeclaration"] = page_scripts::form_getter;
    form_call["returnByValue"] = false;
    form_call["objectGroup"] = login_group;
    auto form = co_await cdp(tab, "Runtime.callFunctionOn", std::move(form_call));
    if (!form)
        co_return failed();
    // The guard hides the whole form the value went into.
    if (auto form_object = text_at(*form, "/result/objectId")) {
        auto form_node = co_await backend_node_of(*this, tab, std::move(*form_object));
        if (!form_node || !*form_node)
            co_return failed();
        remember_filled(tab, **form_node);
    }

    // The value is spliced into the parameter text and never held by a JSON
    // value, whose buffers nobody wipes.
    nlohmann::ordered_json head = nlohmann::ordered_json::object();
    head["objectId"] = std::move(*input);
    head["functionDeclaration"] = page_scripts::filler();
    head["returnByValue"] = true;
    std::string head_text = base::to_json_text(head);
    head_text.pop_back();  // the closing brace
    base::Secret params(head_text);
    params.append(",\"arguments\":[{\"value\":");
    append_json_string(params, value.expose());
    params.append("},{\"value\":");
    params.append(base::to_json_text(json(origin)));
    params.append("}]}");

    auto driver = driver_handle();
    auto send = [driver, tab, params = std::move(params)]() mutable {
        auto answer = driver->cdp(tab, "Runtime.callFunctionOn", params.view());
        params.clear();
        return answer;
    };
    auto sent = co_await blocking(std::move(send));
    if (!sent || !*sent)
        co_return failed();
    auto parsed = base::parse_json(**sent, base::DuplicateKeys::keep_last);
    if (!parsed)
        co_return failed();

    const json::json_pointer ok("/result/value/ok");
    if (parsed->contains(ok) && parsed->at(ok) == json(true))
        co_return Outcome<void>{};
    const auto reason = text_at(*parsed, "/result/value/reason");
    if (reason == "get")
        co_return tl::unexpected(Failure::Denied(std::string(sign_in_get_refusal)));
    if (reason == "origin")
        co_return tl::unexpected(Failure::Denied(std::string(origin_refusal)));
    co_return failed();
}

}  // namespace tavelin::mcp
