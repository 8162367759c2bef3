// click, type_text and press_key end to end: each call goes through the tool
// service's call_tool (argument reading, tab gate, page probes, audit line)
// to a headless Chromium over its DevTools pipe, on a loopback page. Prints
// p50 and p95 per tool and how many DevTools commands one call sends, counted
// by a wrapper around the driver.
//
// No target: the figures show where a click's extra probes cost time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/mcp/audit.h"
#include "core/mcp/policy.h"
#include "core/mcp/service.h"
#include "tests/support/chromium_driver.h"
#include "tests/support/fixture_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tavelin;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Run before each tool's samples and left out of the latencies and counters. The page still counts
// them, so main's closing check expects 10 + 200 = 210 calls.
constexpr int warmup_calls = 10;
constexpr int measured_calls = 200;

// Being [[noreturn]], it lets callers use a result straight after the check without an else
// branch.
[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "click_bench: %s\n", what.c_str());
    std::exit(1);
}

// Forwards to the real browser and counts what each tool call costs it:
// commands on the tab's session, and tab listings (one browser command each).
class CountingDriver final : public types::BrowserDriver {
public:
    // Keeps a reference only, so the inner driver must outlive this wrapper and whatever service
    // calls through it.
    explicit CountingDriver(types::BrowserDriver& inner) : inner_(inner) {}

    std::vector<types::TabInfo> list_tabs() override
    {
        // Counted before forwarding, so a listing that comes back empty still counts as one.
        ++listings;
        return inner_.list_tabs();
    }
    // Opening, closing and focusing a tab pass through uncounted; a tool that used them would not
    // show that in the figures.
    types::DriverResult<types::TabId> open_tab(std::string_view url, const types::OpenTabOptions& options) override
    {
        return inner_.open_tab(url, options);
    }
    types::DriverResult<void> close_tab(types::TabId tab) override { return inner_.close_tab(tab); }
    types::DriverResult<void> focus_tab(types::TabId tab) override { return inner_.focus_tab(tab); }
    types::DriverResult<std::string> cdp(types::TabId tab, std::string_view method, std::string_view params) override
    {
        // One per call whatever the method or outcome, so a command that the browser answers with
        // an error is counted too.
        ++commands;
        return inner_.cdp(tab, method, params);
    }
    bool request_approval(const types::ApprovalRequest& request) override { return inner_.request_approval(request); }
    void withdraw_approval(const std::string& id) override { inner_.withdraw_approval(id); }
    void set_agent_activity(types::TabId tab, const std::optional<types::AgentSessionId>& session) override
    {
        inner_.set_agent_activity(tab, session);
    }

    // Atomic so that counting holds on whichever thread the service calls the driver. The totals
    // are never reset; measure works from the difference between two readings.
    std::atomic<std::uint64_t> commands{0};
    std::atomic<std::uint64_t> listings{0};

private:
    types::BrowserDriver& inner_;
};

// The percentiles come from single samples, the two rates are averages over all measured calls. A
// fraction there means the calls differed: 1,500 commands over 200 calls prints as 7.5.
struct Figures {
    double p50_ms = 0;
    double p95_ms = 0;
    double commands_per_call = 0;
    double listings_per_call = 0;
};

// Reaches the browser by two routes. evaluate and name_element use browser_ directly, so set-up
// and checks never touch the counters; call goes through service_, which must have been built on
// the counting driver. An element has to be named before measure is given its ref.
class Bench {
public:
    // Takes over the service but only borrows the browser, counter and runtime, which must outlive
    // this object.
    Bench(test::ChromiumDriver& browser, CountingDriver& counting, mcp::McpService service, base::Runtime& runtime,
          types::TabId tab)
        : browser_(browser), counting_(counting), service_(std::move(service)), runtime_(runtime), tab_(tab)
    {
    }

    // Returns the page value of a main-world expression.
    json evaluate(const std::string& expression)
    {
        // returnByValue puts the value itself in the answer instead of a handle to an object in
        // the page.
        json params = {{"expression", expression}, {"returnByValue", true}};
        auto answer = browser_.cdp(tab_, "Runtime.evaluate", params.dump());
        if (!answer)
            fail("evaluate: " + answer.error().display());
        // An answer without a value, such as for undefined, becomes JSON null. The load loop in
        // main relies on this: null differs from true, so it just polls again.
        return json::parse(*answer).value(json::json_pointer("/result/value"), json());
    }

    // Names the element `selector` finds as `ref`, as a snapshot would.
    void name_element(const std::string& ref, const std::string& selector, std::string role, std::string name)
    {
        // The lookup takes three steps, each feeding the next: the document's root node id, the
        // node id the selector finds below it, then that node's backend id.
        auto document = browser_.cdp(tab_, "DOM.getDocument", "{}");
        if (!document)
            fail("DOM.getDocument: " + document.error().display());
        json query = {{"nodeId", json::parse(*document)["root"]["nodeId"]}, {"selector", selector}};
        auto found = browser_.cdp(tab_, "DOM.querySelector", query.dump());
        if (!found)
            fail("DOM.querySelector: " + found.error().display());
        // DOM.querySelector answers node id 0 when nothing matches, so a wrong selector shows up
        // as a failure of DOM.describeNode.
        json describe = {{"nodeId", json::parse(*found)["nodeId"]}};
        auto described = browser_.cdp(tab_, "DOM.describeNode", describe.dump());
        if (!described)
            fail("DOM.describeNode: " + described.error().display());
        refs_[ref] = mcp::ElementRef{json::parse(*described)["node"]["backendNodeId"].get<std::int64_t>(),
                                     std::move(role), std::move(name)};
        // Hands over the whole map collected so far, so naming e2 does not depend on the service
        // keeping e1 from an earlier call.
        service_.set_element_refs(tab_, refs_);
    }

    Figures measure(const std::string& tool, const json& arguments)
    {
        for (int i = 0; i < warmup_calls; ++i)
            call(tool, arguments);
        std::vector<double> latencies;
        latencies.reserve(measured_calls);
        // Read after the warm-up, so the subtraction below covers the 200 measured calls alone.
        const std::uint64_t commands = counting_.commands.load();
        const std::uint64_t listings = counting_.listings.load();
        for (int i = 0; i < measured_calls; ++i) {
            // The span includes copying the arguments and checking the result in call, the same
            // small cost for each tool.
            auto start = Clock::now();
            call(tool, arguments);
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::sort(latencies.begin(), latencies.end());
        // Truncates to an index in the sorted samples. With 200 of them, 0.50 * 199 = 99.5 gives
        // index 99 and 0.95 * 199 = 189.05 gives index 189. The vector must be sorted and not
        // empty.
        auto at = [&](double q) {
            return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
        };
        return Figures{
            .p50_ms = at(0.50),
            .p95_ms = at(0.95),
            .commands_per_call = static_cast<double>(counting_.commands.load() - commands) / measured_calls,
            .listings_per_call = static_cast<double>(counting_.listings.load() - listings) / measured_calls,
        };
    }

private:
    void call(const std::string& tool, json arguments)
    {
        // The arguments arrive by value, so adding the tab here leaves the caller's JSON unchanged
        // for the next round.
        arguments["tab"] = tab_;
        // Blocks until the call has finished, so calls never overlap and each latency belongs to
        // one call.
        auto result = runtime_.block_on(
            service_.call_tool(mcp::RequestContext{mcp::ClientInfo{"click-bench", "1.0"}}, tool, arguments));
        // A call can fail in two ways: no result at all, or a result marked as an error. Both end
        // the bench, so no failed call enters the figures.
        if (!result)
            fail(tool + " refused: " + result.error().message);
        if (result->is_error)
            fail(tool + " failed: " + (result->content.empty() ? std::string() : result->content[0].text));
    }

    test::ChromiumDriver& browser_;
    CountingDriver& counting_;
    mcp::McpService service_;
    base::Runtime& runtime_;
    types::TabId tab_;
    // Grows with each name_element, which sends it whole to the service.
    std::map<std::string, mcp::ElementRef> refs_;
};

}  // namespace

int main()
{
    auto browser = test::ChromiumDriver::launch();
    if (!browser)
        fail("cannot start the browser: " + browser.error().message);
    auto server = test::FixtureServer::start(fs::path(TAVELIN_SOURCE_DIR) / "tests/support/pages");
    if (!server)
        fail(server.error().message);
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tvl-click-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        fail("mkdtemp failed");
    const fs::path dir = pattern;

    // Log lines go to stderr, from warnings upwards, and stay out of the table on stdout.
    auto logger = std::make_shared<base::Logger>(
        std::vector<std::shared_ptr<base::LogSink>>{base::make_stderr_sink(base::LogLevel::warning)});
    auto audit = mcp::AuditLog::open(dir / "mcp-audit.jsonl");
    auto runtime = base::Runtime::create();
    if (!audit || !runtime)
        fail("cannot open the audit log or start the runtime");
    // The counter only borrows the browser, which outlives every call.
    CountingDriver counting(**browser);
    // The aliasing constructor with an empty owner gives a shared_ptr that never deletes its
    // target. It keeps nothing alive either, so counting, a local of main, must outlive the
    // service.
    std::shared_ptr<types::BrowserDriver> borrowed(std::shared_ptr<void>(), &counting);
    mcp::McpService service = mcp::McpService::create(
        borrowed, mcp::Policy{}, std::make_shared<mcp::AuditLog>(std::move(*audit)), base::Log(logger, "mcp"));

    auto tab = (*browser)->open_tab((*server)->url("/click/bench.html"), types::OpenTabOptions{});
    if (!tab)
        fail("open_tab: " + tab.error().display());
    // The service is moved in; from here on it may be used only through bench.
    Bench bench(**browser, counting, service, **runtime, *tab);
    // The path is tested as well as the ready state because a new tab's initial blank document can
    // already report complete.
    const auto loaded_by = Clock::now() + std::chrono::seconds(20);
    while (bench.evaluate("location.pathname === '/click/bench.html' && document.readyState === 'complete'") !=
           json(true)) {
        if (Clock::now() > loaded_by)
            fail("the bench page did not load");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Only after the load: the refs point at nodes of this document, and another navigation would
    // leave them stale.
    bench.name_element("e1", "#tap", "button", "Tap");
    bench.name_element("e2", "#field", "textbox", "Field");

    std::printf("tool calls against headless Chromium, %d calls each after %d warm-up calls\n", measured_calls,
                warmup_calls);
    std::printf("%-10s %9s %9s %13s %14s\n", "tool", "p50 ms", "p95 ms", "cdp/call", "list_tabs/call");
    std::fflush(stdout);
    // None of these names a tab, since call adds it. The refs must match the names given above.
    const struct {
        const char* tool;
        json arguments;
    } runs[] = {
        {"click", json{{"ref", "e1"}}},
        {"type_text", json{{"ref", "e2"}, {"text", "abc"}}},
        {"press_key", json{{"key", "Tab"}}},
    };
    for (const auto& run : runs) {
        Figures figures = bench.measure(run.tool, run.arguments);
        std::printf("%-10s %9.2f %9.2f %13.1f %14.1f\n", run.tool, figures.p50_ms, figures.p95_ms,
                    figures.commands_per_call, figures.listings_per_call);
        std::fflush(stdout);
    }

    // Every call must have reached the page, or the figures measured nothing.
    const int calls = warmup_calls + measured_calls;
    // Read straight from the browser, after the last figures have been taken.
    const json shown = bench.evaluate("document.getElementById('count').textContent");
    // With 10 warm-up and 200 measured calls this is "clicks: 210, keys: 210", so one lost or
    // doubled click fails the run.
    const std::string wanted = "clicks: " + std::to_string(calls) + ", keys: " + std::to_string(calls);
    if (shown != json(wanted))
        fail("the page counted " + shown.dump() + ", not " + wanted);

    (void)(*browser)->close_tab(*tab);
    (*runtime)->shutdown();
    fs::remove_all(dir);
    return 0;
}
