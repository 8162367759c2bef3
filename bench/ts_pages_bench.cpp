// TypeScript pages through the browser window, offscreen, on the real core:
// a fresh tab's load until the last of its TypeScript scripts of 20 KB ran,
// beside the same page with the transforms' outputs as JavaScript plus half
// the transforms' own time (two transform workers); once with external
// `.ts` scripts, once with inline ones, 20 each. The arms alternate; p50 of
// 20 each after one uncounted load. Target: within 2x of that floor. The
// split of the TypeScript loads' time comes from the loop's stage times:
// p50 per script, and p50 of a load's sum (the stages of different scripts
// overlap).
//
// Runs offscreen with the sandbox off, in a temporary home.

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/loop_bench.h"
#include "tests/support/fixture_server.h"
#include "tests/support/temp_dir.h"
#include "ui/app/shell/main_window_controller.h"
#include "ui/app/tabs/page_view.h"
#include "ui/app/tabs/typescript_pages.h"
#include "ui/bindings/bindings.h"
#include "ui/engine/engine.h"

namespace {

using namespace tavelin;
using namespace tavelin::bench;

// Both page builders, the routes and the done check in script() use this count, so the pages and
// the title switch stay in step.
constexpr int scripts = 20;
constexpr int runs = 20;
// A lower bound: script() adds whole lines until it is reached, then the closing lines, so a
// script ends slightly above 20480 bytes.
constexpr std::size_t scriptBytes = 20 * 1024;

// Indexed by the numeric value of tabs::TypeScriptStage, so the order here must follow that enum.
// The length also sizes the arrays of samples.
constexpr std::array stageNames = {"pause to decision", "load", "transform", "fulfil"};

// The stage times of the loads since the last take, in milliseconds; any thread.
class Stages {
public:
    // The stage is used as an index without a check, so its value must lie below the number of
    // stage names.
    void add(tabs::TypeScriptStage stage, std::chrono::nanoseconds took)
    {
        std::lock_guard lock(mutex_);
        current_[static_cast<std::size_t>(stage)].push_back(std::chrono::duration<double, std::milli>(took).count());
    }
    std::array<std::vector<double>, stageNames.size()> take()
    {
        std::lock_guard lock(mutex_);
        // Hands out the samples and leaves empty vectors in one step under the lock, so a time
        // added from another thread lands in this take or the next, never in both.
        return std::exchange(current_, {});
    }

private:
    std::mutex mutex_;
    std::array<std::vector<double>, stageNames.size()> current_;
};

// Script `n` in TypeScript, or as the transform leaves it (types blanked in place).
std::string script(int n, bool typed)
{
    std::string text;
    // The blanks are as wide as the type they replace, eight characters for ": number" and seven
    // for " as any" below. Both forms therefore stop after the same number of lines and have the
    // same length. The names carry n because classic scripts share one global scope, where a
    // second let of the same name is an error.
    for (int i = 0; text.size() < scriptBytes; ++i)
        text += "let v" + std::to_string(n) + "_" + std::to_string(i) + (typed ? ": number" : "        ") + " = " +
                std::to_string(i) + ";\n";
    // var may be declared again by each script of the page, which let may not. The counter lives
    // on window, so the script that brings it to 20 sets the title that load() in main waits for.
    text += std::string("var w = window") + (typed ? " as any" : "       ") +
            ";\nw.count = (w.count || 0) + 1;\nif (w.count === " + std::to_string(scripts) +
            ") document.title = 'done';\n";
    return text;
}

// The tags have neither async nor defer, so the scripts run in document order, and their relative
// names resolve to the /s0, /s1 and later routes set in main.
std::string page(const char* extension)
{
    std::string html = "<!doctype html><title>loading</title>\n";
    for (int n = 0; n < scripts; ++n)
        html += "<script src=\"s" + std::to_string(n) + extension + "\"></script>\n";
    return html;
}

std::string inlinePage(bool typed)
{
    std::string html = "<!doctype html><title>loading</title>\n";
    for (int n = 0; n < scripts; ++n)
        html += std::string(typed ? "<script lang=\"ts\">" : "<script>") + script(n, typed) + "</script>\n";
    return html;
}

// The core's own time for the inline page's transforms: tsBindingCalled over each script.
double inlineTransformMillis(const std::string& origin)
{
    const auto start = Clock::now();
    // The clock runs over the whole loop, so the time covers making each payload as well as the
    // call.
    for (int n = 0; n < scripts; ++n) {
        // Ids and URL fragments count from 1: script 0 goes out with id 1 and the fragment
        // inline-ts-1.
        const nlohmann::json payload = {{"id", n + 1},
                                        {"url", origin + "/inline-ts.html#inline-ts-" + std::to_string(n + 1)},
                                        {"kind", "classic"},
                                        {"source", script(n, true)}};
        // The payload travels as a string that itself holds JSON, hence one dump for it and
        // another for the event around it.
        const nlohmann::json event = {
            {"name", "__tavelinTsTransform"}, {"payload", payload.dump()}, {"executionContextId", 1}};
        auto command = bindings::tsBindingCalled(event.dump());
        if (!command || command->method != "Runtime.evaluate")
            fail("the inline transform did not answer");
    }
    return millisSince(start);
}

// The core's own time for the page's transforms: tsLoaded over each script.
double transformMillis(const std::string& origin)
{
    bindings::FfiTsContext context;
    // The frame id matches the frameId in the request parameters below, which ties each script to
    // the page at /ts.html. The context is built once, before the clock starts.
    context.frames.push_back({"main", std::nullopt, origin + "/ts.html", origin});
    context.framesComplete = true;
    const auto start = Clock::now();
    for (int n = 0; n < scripts; ++n) {
        const std::string url = origin + "/s" + std::to_string(n) + ".ts";
        // The JSON is joined by hand, so the origin and URL must hold no character that needs
        // escaping.
        const std::string params = R"({"requestId":"r","frameId":"main","resourceType":"Script","request":{"url":")" +
                                   url + R"(","method":"GET","headers":{"Referer":")" + origin + R"(/ts.html"}}})";
        const std::string body = script(n, true);
        bindings::FfiTsLoaded loaded{200, {}, std::vector<std::uint8_t>(body.begin(), body.end())};
        auto command = bindings::tsLoaded(params, context, loaded);
        // A missing or different command counts as a failure, so a script that was not transformed
        // cannot pass as a fast one.
        if (!command || command->method != "Fetch.fulfillRequest")
            fail("the transform did not fulfil");
    }
    return millisSince(start);
}

}  // namespace

int main(int argc, char** argv)
{
    // Declared first and so destroyed last, after the server and the engine's holder.
    test::TempDir home;
    const std::string folder = home.path().string();
    runInFolder(folder);
    auto server = test::FixtureServer::start();
    if (!server)
        fail("no fixture server");
    (*server)->route("/ts.html", {.body = page(".ts")});
    (*server)->route("/js.html", {.body = page(".js")});
    (*server)->route("/inline-ts.html", {.body = inlinePage(true)});
    (*server)->route("/inline-js.html", {.body = inlinePage(false)});
    for (int n = 0; n < scripts; ++n) {
        (*server)->route("/s" + std::to_string(n) + ".ts",
                         {.content_type = "application/octet-stream", .body = script(n, true)});
        (*server)->route("/s" + std::to_string(n) + ".js",
                         {.content_type = "text/javascript; charset=utf-8", .body = script(n, false)});
    }
    auto started = engine::VXEngine::start(argc, argv, std::make_shared<base::Logger>());
    if (!started)
        fail("the engine did not start");
    engine::VXEngine& engine = **started;
    // Cuts the final slash from the root URL, so that paths starting with a slash can be appended.
    const std::string origin = (*server)->url("/").substr(0, (*server)->url("/").size() - 1);

    auto window = std::make_unique<shell::MainWindowController>(
        true, shell::WindowServices{.tabs = {.makePageView = tabs::makeEnginePageViews(engine)}});
    Stages stages;
    // The sink keeps a reference to stages, so the window that holds it must go first; see the
    // reset at the end.
    window->tabManager().typeScript()->setStageSink(
        [&stages](tabs::TypeScriptStage stage, std::chrono::nanoseconds took) { stages.add(stage, took); });
    window->show();
    auto load = [&](const char* path) {
        const auto start = Clock::now();
        tabs::Tab& tab = window->tabManager().open(QString::fromStdString((*server)->url(path)), true, nullptr,
                                                   std::nullopt, tabs::FirstVisit::skip, false);
        waitFor([&] { return tab.title == QLatin1String("done"); }, path);
        // Taken before the tab closes, so the teardown is not counted. The wait below lets closing
        // tabs finish before the next load starts.
        const double took = millisSince(start);
        window->tabManager().close(tab);
        waitFor([&] { return window->tabManager().closing().empty(); }, "closing");
        return took;
    };
    struct Arm {
        const char* name;
        const char* typedPath;
        const char* plainPath;
        std::function<double()> transforms;
    };
    const Arm arms[] = {
        {"20 external .ts", "/ts.html", "/js.html", [&] { return transformMillis(origin); }},
        {"20 inline", "/inline-ts.html", "/inline-js.html", [&] { return inlineTransformMillis(origin); }}};
    for (const Arm& arm : arms) {
        // The uncounted loads. The stage times the typed one leaves behind are dropped by the
        // first take in loadTyped.
        load(arm.plainPath);
        load(arm.typedPath);
        std::vector<double> typed, plain, transforms;
        std::array<std::vector<double>, stageNames.size()> perScript, perLoad;
        // Empties the stage times before the load and collects them after it, so they belong to
        // this load alone.
        auto loadTyped = [&] {
            (void)stages.take();
            typed.push_back(load(arm.typedPath));
            auto taken = stages.take();
            for (std::size_t stage = 0; stage < taken.size(); ++stage) {
                // Samples of 2, 3 and 5 ms add one 10 ms entry to perLoad and three entries to
                // perScript. A stage without samples still adds a 0 to perLoad, but is not printed
                // while perScript stays empty.
                double sum = 0;
                for (double took : taken[stage])
                    sum += took;
                perLoad[stage].push_back(sum);
                perScript[stage].insert(perScript[stage].end(), taken[stage].begin(), taken[stage].end());
            }
        };
        for (int run = 0; run < runs; ++run) {
            // Even runs load TypeScript first and odd runs JavaScript, so neither arm always has
            // the place after the other.
            if (run % 2 == 0) {
                loadTyped();
                plain.push_back(load(arm.plainPath));
            } else {
                plain.push_back(load(arm.plainPath));
                loadTyped();
            }
            transforms.push_back(arm.transforms());
        }
        // Half, because two workers could at best split the transforms evenly. With 100 ms for
        // JavaScript and 40 ms of transforms the floor is 120 ms, and a TypeScript load of 180 ms
        // gives a ratio of 1.50.
        const double floor = p50(plain) + p50(transforms) / 2;
        std::printf(
            "%s, load to the last script, p50 of %d: TypeScript %.1f ms, JavaScript %.1f ms, transforms %.1f ms "
            "(core alone)\n",
            arm.name, runs, p50(typed), p50(plain), p50(transforms));
        for (std::size_t stage = 0; stage < stageNames.size(); ++stage)
            if (!perScript[stage].empty())
                std::printf("%s, %s: p50 %.2f ms a script (%zu timed), p50 %.1f ms summed over a load\n", arm.name,
                            stageNames[stage], p50(perScript[stage]), perScript[stage].size(), p50(perLoad[stage]));
        std::printf("%s, ratio to the floor (JavaScript + half the transforms): %.2fx (target at most 2x)\n", arm.name,
                    p50(typed) / floor);
    }
    // Locals die in reverse order, so stages would go before the window whose sink refers to it.
    // Resetting the window here ends it while stages and the engine still exist.
    window.reset();
    return 0;
}
