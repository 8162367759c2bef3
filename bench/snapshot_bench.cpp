// The snapshot's own cost beside the browser's: parsing and rendering an
// accessibility tree of about 28,000 nodes (about 13 MB of JSON), next to
// headless Chromium answering "Accessibility.getFullAXTree" for a page of
// that size in the same run, and our parse and render of that very answer.
// For a long article the counters show how much of the page fits the
// outline's limit (its bytes and the links it shows).
//
// Target: our parse and render under a tenth of Chromium's own time.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/mcp/snapshot.h"
#include "tests/support/chromium_driver.h"

namespace {

using namespace tavelin;

constexpr int generated_rows = 4000;  // seven nodes a row

void append_node(std::string& out, int id, std::string_view role, std::string_view name, int parent,
                 std::string_view children, bool ignored = false)
{
    std::string ids = std::to_string(id);
    out += R"({"nodeId":")" + ids + R"(","ignored":)" + (ignored ? "true" : "false");
    out += R"(,"role":{"type":"role","value":")" + std::string(role) + R"("})";
    out +=
        R"(,"name":{"type":"computedString","value":")" + std::string(name) +
        R"(","sources":[{"type":"attribute","attribute":"aria-label"},{"type":"contents","value":{"type":"computedString","value":")" +
        std::string(name) + R"("}}]})";
    out += R"(,"properties":[{"name":"focusable","value":{"type":"booleanOrUndefined","value":true}}])";
    if (parent >= 0)
        out += R"(,"parentId":")" + std::to_string(parent) + '"';
    out += R"(,"childIds":[)" + std::string(children) + "]";
    out += R"(,"backendDOMNodeId":)" + std::to_string(id + 1000) + R"(,"frameId":"8D5A6C2F0B7E4A1D9C3F2E6B5A4D7C1E"})";
}

std::string quoted_ids(std::initializer_list<int> ids)
{
    std::string out;
    for (int id : ids) {
        if (!out.empty())
            out += ',';
        out += '"' + std::to_string(id) + '"';
    }
    return out;
}

// Rows of a generic wrapper holding a link with its text, a button with its
// text and a plain text, under one root: the shape a long listing page has.
std::string generated_tree()
{
    std::string out = R"({"nodes":[)";
    std::string root_children;
    for (int row = 0; row < generated_rows; ++row) {
        if (row > 0)
            root_children += ',';
        root_children += '"' + std::to_string(1 + row * 7) + '"';
    }
    append_node(out, 0, "RootWebArea", "A long listing", -1, root_children);
    for (int row = 0; row < generated_rows; ++row) {
        int base = 1 + row * 7;
        std::string n = std::to_string(row);
        out += ',';
        append_node(out, base, "generic", "", 0, quoted_ids({base + 1, base + 4, base + 6}));
        out += ',';
        append_node(out, base + 1, "link", "Item " + n + " link", base, quoted_ids({base + 2}));
        out += ',';
        append_node(out, base + 2, "StaticText", "Item " + n + " link", base + 1, quoted_ids({base + 3}));
        out += ',';
        // Chromium names each inline box with its parent text's words.
        append_node(out, base + 3, "InlineTextBox", "Item " + n + " link", base + 2, "", row % 3 == 0);
        out += ',';
        append_node(out, base + 4, "button", "Buy item " + n, base, quoted_ids({base + 5}));
        out += ',';
        append_node(out, base + 5, "StaticText", "Buy item " + n, base + 4, "");
        out += ',';
        append_node(out, base + 6, "StaticText", "Item " + n + " costs 12.50 \u20ac", base, "");
    }
    out += "]}";
    return out;
}

std::size_t count_of(std::string_view text, std::string_view part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// What the snapshot tool does with the answer's text. The counters say how
// much of the page the outline holds: its size and the links it shows.
void parse_and_render(benchmark::State& state, const std::string& answer)
{
    std::string outline_text;
    for (auto _ : state) {
        auto outline = mcp::render_ax_tree_text(answer, mcp::snapshot_limit, {});
        if (!outline) {
            state.SkipWithError(outline.error().message.c_str());
            return;
        }
        outline_text = std::move(outline->text);
        benchmark::DoNotOptimize(outline_text);
    }
    state.counters["json_MB"] = static_cast<double>(answer.size()) / 1e6;
    state.counters["outline_bytes"] = static_cast<double>(outline_text.size());
    state.counters["links_shown"] = static_cast<double>(count_of(outline_text, "- link "));
}

// The same through the whole parsed document, for comparison.
void parse_document_and_render(benchmark::State& state, const std::string& answer)
{
    for (auto _ : state) {
        auto tree = base::parse_json(answer, base::DuplicateKeys::keep_last);
        if (!tree) {
            state.SkipWithError(tree.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(mcp::render_ax_tree(*tree, mcp::snapshot_limit, {}));
    }
}

std::size_t node_count(const std::string& answer)
{
    auto tree = base::parse_json(answer, base::DuplicateKeys::keep_last);
    return tree && (*tree)["nodes"].is_array() ? (*tree)["nodes"].size() : 0;
}

// A page of about 28,000 accessibility nodes in the headless browser.
constexpr std::string_view page_script = R"(
(() => {
  const parts = [];
  for (let i = 0; i < 3100; i++)
    parts.push(`<div><a href="/item/${i}">Item ${i} link</a><button>Buy item ${i}</button>Item ${i} costs 12.50</div>`);
  document.body.innerHTML = parts.join('');
  return document.querySelectorAll('*').length;
})()
)";

// A long article: 200 paragraphs of running text, each with a link.
constexpr std::string_view article_script = R"(
(() => {
  const parts = [];
  for (let i = 0; i < 200; i++)
    parts.push(`<p>Paragraph ${i} tells part of the story, and <a href="/notes/${i}">note ${i}</a> has more on it.</p>`);
  document.body.innerHTML = `<main><h1>A long article</h1>${parts.join('')}</main>`;
  return document.querySelectorAll('*').length;
})()
)";

struct Browser {
    std::unique_ptr<test::ChromiumDriver> driver;
    types::TabId tab = 0;
    std::string answer;          // the browser's own answer for the page
    std::string article_answer;  // and for the article
};

// Builds a page in the tab with `script` and returns the browser's tree of it.
std::optional<std::string> tree_of_page(Browser& browser, std::string_view script)
{
    nlohmann::json params = {{"expression", script}, {"returnByValue", true}};
    auto built = browser.driver->cdp(browser.tab, "Runtime.evaluate", params.dump());
    if (!built) {
        std::fprintf(stderr, "snapshot_bench: could not build the page: %s\n", built.error().display().c_str());
        return std::nullopt;
    }
    auto answer = browser.driver->cdp(browser.tab, "Accessibility.getFullAXTree", "{}");
    if (!answer) {
        std::fprintf(stderr, "snapshot_bench: no accessibility tree: %s\n", answer.error().display().c_str());
        return std::nullopt;
    }
    return std::move(*answer);
}

std::unique_ptr<Browser> start_browser()
{
    auto launched = test::ChromiumDriver::launch();
    if (!launched) {
        std::fprintf(stderr, "snapshot_bench: no Chromium (%s); measuring only our side\n",
                     launched.error().message.c_str());
        return nullptr;
    }
    auto browser = std::make_unique<Browser>();
    browser->driver = std::move(*launched);
    auto tab = browser->driver->open_tab("about:blank", types::OpenTabOptions{});
    if (!tab) {
        std::fprintf(stderr, "snapshot_bench: could not open a tab: %s\n", tab.error().display().c_str());
        return nullptr;
    }
    browser->tab = *tab;
    auto article = tree_of_page(*browser, article_script);
    auto answer = tree_of_page(*browser, page_script);
    if (!article || !answer)
        return nullptr;
    browser->article_answer = std::move(*article);
    browser->answer = std::move(*answer);
    return browser;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    static const std::string generated = generated_tree();
    std::fprintf(stderr, "snapshot_bench: generated tree of %zu nodes, %.1f MB\n", node_count(generated),
                 static_cast<double>(generated.size()) / 1e6);
    benchmark::RegisterBenchmark("ParseAndRender/generated",
                                 [](benchmark::State& state) { parse_and_render(state, generated); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("ParseDocumentAndRender/generated",
                                 [](benchmark::State& state) { parse_document_and_render(state, generated); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

    std::unique_ptr<Browser> browser = start_browser();
    if (browser) {
        std::fprintf(stderr, "snapshot_bench: Chromium's tree of %zu nodes, %.1f MB\n", node_count(browser->answer),
                     static_cast<double>(browser->answer.size()) / 1e6);
        Browser* b = browser.get();
        benchmark::RegisterBenchmark("ChromiumGetFullAXTree",
                                     [b](benchmark::State& state) {
                                         for (auto _ : state) {
                                             auto answer = b->driver->cdp(b->tab, "Accessibility.getFullAXTree", "{}");
                                             if (!answer) {
                                                 state.SkipWithError(answer.error().display().c_str());
                                                 return;
                                             }
                                             benchmark::DoNotOptimize(answer);
                                         }
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark("ParseAndRender/chromium",
                                     [b](benchmark::State& state) { parse_and_render(state, b->answer); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark("ParseDocumentAndRender/chromium",
                                     [b](benchmark::State& state) { parse_document_and_render(state, b->answer); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark("ParseAndRender/chromium_article",
                                     [b](benchmark::State& state) { parse_and_render(state, b->article_answer); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
