// The page reading tools and the one way to run a page expression.

#include <chrono>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/mcp/args.h"
#include "core/mcp/credential_guard.h"
#include "core/mcp/service.h"
#include "core/mcp/snapshot.h"

// Closures are named before they are awaited: g++ 12 destroys one written
// inside a co_await expression twice.

namespace tavelin::mcp {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t default_max_chars = 20000;
constexpr std::uint64_t default_timeout_ms = 10000;
constexpr std::uint64_t max_timeout_ms = 60000;
constexpr auto poll_interval = 250ms;

constexpr std::string_view read_page_expression =
    "({title: document.title, url: location.href, text: document.body ? document.body.innerText : ''})";

// Returns `text` as a compact JSON string literal, so that what an agent
// sends is a string constant inside a page expression and never code.
std::string js_string(const std::string& text)
{
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string string_member(const nlohmann::json& value, const char* key)
{
    if (!value.is_object())
        return {};
    auto found = value.find(key);
    return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

base::Task<Outcome<nlohmann::json>> McpService::evaluate(TabId tab, std::string expression) const
{
    // The page's main world: the reading tools see what the page's own
    // scripts see.
    nlohmann::ordered_json params = {
        {"expression", std::move(expression)}, {"returnByValue", true}, {"awaitPromise", true}};
    CO_TRY(auto answer, co_await cdp(tab, "Runtime.evaluate", std::move(params)));
    if (answer.is_object()) {
        if (auto details = answer.find("exceptionDetails"); details != answer.end()) {
            nlohmann::json::json_pointer description("/exception/description");
            const nlohmann::json* taken = nullptr;
            if (details->contains(description))
                taken = &(*details)[description];
            else if (details->is_object() && details->contains("text"))
                taken = &(*details)["text"];
            std::string reason = taken != nullptr && taken->is_string() ? taken->get<std::string>()
                                                                        : std::string("script error");
            co_return tl::unexpected(Failure::Error("page script failed: " + reason));
        }
    }
    nlohmann::json::json_pointer value("/result/value");
    if (!answer.contains(value))
        co_return nlohmann::json();
    co_return answer[value];
}

base::Task<ToolResult> McpService::read_page(RequestContext context, ReadPageArgs args) const
{
    Body body = [this, args]() -> base::Task<Outcome<Contents>> {
        CO_TRY(co_await allowed_tab(args.tab));
        CO_TRY(auto page, co_await evaluate(args.tab, std::string(read_page_expression)));
        std::string text = string_member(page, "text");
        std::string answer = "Title: " + string_member(page, "title") + "\nURL: " + string_member(page, "url") + "\n\n";
        // Characters, not bytes: a cut never splits a character.
        std::string_view kept = truncate(text, args.max_chars.value_or(default_max_chars));
        answer += kept;
        if (kept.size() < text.size()) {
            std::size_t left_out = base::count_scalar_values(std::string_view(text).substr(kept.size()));
            answer += "\n[truncated: " + std::to_string(left_out) + " more characters]";
        }
        co_return contents_of(ContentItem::of_text(std::move(answer)));
    };
    co_return co_await run(std::move(context), "read_page", to_json(args), args.tab, std::move(body));
}

base::Task<ToolResult> McpService::screenshot(RequestContext context, TabArgs args) const
{
    Body body = [this, args]() -> base::Task<Outcome<Contents>> {
        CO_TRY(co_await allowed_tab(args.tab));
        WorldCache world;
        CO_TRY(co_await refuse_if_holding_credentials(*this, args.tab, "taking a screenshot", world));
        nlohmann::ordered_json params = {{"format", "png"}};
        CO_TRY(auto shot, co_await cdp(args.tab, "Page.captureScreenshot", std::move(params)));
        // Moved out of the answer rather than copied: a picture can be megabytes.
        auto data = shot.is_object() ? shot.find("data") : shot.end();
        if (data == shot.end() || !data->is_string())
            co_return tl::unexpected(Failure::Error("screenshot returned no data"));
        co_return contents_of(ContentItem::of_image(std::move(data->get_ref<std::string&>()), "image/png"));
    };
    co_return co_await run(std::move(context), "screenshot", to_json(args), args.tab, std::move(body));
}

namespace {

// What DevTools answers when the page navigates under an evaluation; the wait
// goes on in the next document, which is often what it waits for.
bool lost_to_navigation(const Failure& failure)
{
    for (std::string_view text : {"Inspected target navigated or closed", "Execution context was destroyed",
                                  "Cannot find context with specified id"})
        if (failure.text.starts_with("cdp error: ") && failure.text.find(text) != std::string::npos)
            return true;
    return false;
}

}  // namespace

base::Task<ToolResult> McpService::wait_for(RequestContext context, WaitForArgs args) const
{
    Body body = [this, args]() -> base::Task<Outcome<Contents>> {
        CO_TRY(co_await allowed_tab(args.tab));
        if (args.text.has_value() == args.selector.has_value())
            co_return tl::unexpected(Failure::Error("pass exactly one of text or selector"));

        bool by_selector = args.selector.has_value();
        std::string expression;
        std::string found_label;
        std::string timeout_label;
        if (by_selector) {
            expression = "!!document.querySelector(" + js_string(*args.selector) + ")";
            found_label = "selector " + mcp::quoted(*args.selector);
            // A selector may be long or reveal what the agent looks for; the
            // time-out does not repeat it.
            timeout_label = "the selector";
        } else {
            expression = "!!(document.body && document.body.innerText.includes(" + js_string(*args.text) + "))";
            found_label = "text " + mcp::quoted(*args.text);
            timeout_label = found_label;
        }

        std::uint64_t timeout_ms = std::min(args.timeout_ms.value_or(default_timeout_ms), max_timeout_ms);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        WorldCache world;  // one world per document for the whole wait
        for (;;) {
            if (by_selector)
                CO_TRY(co_await refuse_if_holding_credentials(*this, args.tab, "waiting for a selector", world));
            auto value = co_await evaluate(args.tab, expression);
            if (!value && !lost_to_navigation(value.error())) {
                if (by_selector)
                    co_return tl::unexpected(Failure::Error("the page could not evaluate the selector"));
                co_return tl::unexpected(value.error());
            }
            if (value && value->is_boolean() && value->get<bool>())
                co_return contents_of(ContentItem::of_text("found " + found_label));
            // Checking before the deadline test makes at least one check.
            if (std::chrono::steady_clock::now() >= deadline)
                co_return tl::unexpected(Failure::Error("timed out after " + std::to_string(timeout_ms) +
                                                        " ms waiting for " + timeout_label));
            co_await base::sleep_for(poll_interval);
        }
    };
    co_return co_await run(std::move(context), "wait_for", to_json(args), args.tab, std::move(body));
}

}  // namespace tavelin::mcp
