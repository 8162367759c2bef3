/*
 * Tests the request-block hook at two levels. One test drives RequestBlockHook directly from two
 * threads; the others load pages from a loopback server in a child engine, with a Recorder as the
 * handler. They compare what the Recorder was asked with what the page saw, what the server
 * received, what the view counted and what the log holds. In these tests the handler goes in
 * before the view opens, so that the page's first request is checked too.
 */
#include "ui/engine/resource_load.h"

#include <thread>

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "tests/support/fixture_server.h"
#include "ui/engine/engine_test_support.h"
#include "ui/engine/request_block.h"

namespace tavelin::engine::test {
namespace {

// Qt's own types past the engine's table.
static_assert(resourceTypeForEngineType(254) == VXResourceType::other);  // WebSocket
static_assert(resourceTypeForEngineType(255) == VXResourceType::other);  // unknown
static_assert(resourceTypeForEngineType(21) == VXResourceType::other);
// A static_assert is evaluated by the compiler, where reading outside an array is an error, so
// this also proves that a negative number never indexes one.
static_assert(resourceTypeForEngineType(-1) == VXResourceType::other);

// Another thread swaps handlers while this one takes and calls them: a
// handler taken stays whole for as long as its caller holds it, though the
// slot has long moved on (a released one would be a use after free here).
TEST(RequestBlockHook, AHandlerTakenStaysAliveWhileAnotherThreadSwapsThem)
{
    RequestBlockHook hook{base::Log()};
    // 5000 leaves 2 when divided by 7, so the last swap below installs a handler instead of
    // removing it; the final checks rely on that.
    constexpr int swaps = 5000;
    // The name lives on the heap and is owned by the handler's capture, so it is freed along with
    // the last copy of the handler. Each call reads it, which is what would expose a handler
    // released too early.
    const auto handlerFor = [](int n) {
        auto name = std::make_shared<std::string>("handler " + std::to_string(n));
        return VXShouldBlockHandler(
            [name](const std::string& url, const std::optional<std::string>&, VXResourceType) { return *name == url; });
    };
    hook.setHandler(handlerFor(0));
    const auto kept = hook.currentHandler();
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        // Every seventh swap removes the handler, so the reading thread also meets an empty slot.
        for (int n = 1; n <= swaps; ++n)
            hook.setHandler(n % 7 == 0 ? VXShouldBlockHandler() : handlerFor(n));
        done = true;
    });
    // The `if` variable holds a reference for the length of the call. The answer is ignored, as
    // "handler" matches no name; the call is there to read the captured string.
    while (!done)
        if (const auto handler = hook.currentHandler())
            (*handler)("handler", std::nullopt, VXResourceType::other);
    // Joined ahead of the ASSERT below, which returns on failure: destroying a thread that is
    // still joinable would end the program.
    swapper.join();
    // The first swap already took handler 0 out of the slot, so `kept` alone has kept it alive
    // through the rest.
    EXPECT_TRUE((*kept)("handler 0", std::nullopt, VXResourceType::other));
    const auto last = hook.currentHandler();
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE((*last)("handler " + std::to_string(swaps), std::nullopt, VXResourceType::other));
}

// The arguments of one handler call, copied so that they outlast it.
struct Asked {
    std::string url;
    std::optional<std::string> source;
    VXResourceType type = VXResourceType::other;
};

// What a handler was asked, and a rule for what it blocks.
class Recorder {
public:
    // Without a suffix the recorder blocks nothing and only takes notes.
    explicit Recorder(std::string blockedSuffix = {}) : blockedSuffix_(std::move(blockedSuffix)) {}

    VXShouldBlockHandler handler()
    {
        // The handler points back to this recorder, which must therefore stay in place for as long
        // as the handler can be called.
        return [this](const std::string& url, const std::optional<std::string>& source, VXResourceType type) {
            asked.push_back({url, source, type});
            // Every string ends with the empty one, so without the first test a default recorder
            // would block everything. With "/b/blocked.svg" as suffix, just URLs ending in that
            // path are blocked.
            return !blockedSuffix_.empty() && url.ends_with(blockedSuffix_);
        };
    }

    // Gives the first request for exactly this URL, or null. The pointer leads into `asked` and
    // may dangle once another request is recorded, so use it before the event loop runs again.
    [[nodiscard]] const Asked* find(const std::string& url) const
    {
        for (const Asked& a : asked)
            if (a.url == url)
                return &a;
        return nullptr;
    }

    std::vector<Asked> asked;

private:
    std::string blockedSuffix_;
};

class RequestBlockTest : public ServedEngineTest {
protected:
    // The URL as the handler is given it.
    std::string spec(const std::string& path) const { return server_->url(path); }

    void page(const std::string& path, std::string html) { server_->route(path, {.body = std::move(html)}); }

    // Whether the server received a request for `path`. This tells a request cancelled in the
    // engine from one that went out and failed.
    bool served(const std::string& path) const
    {
        for (const auto& request : server_->requests())
            if (request.path == path)
                return true;
        return false;
    }

    // A page whose blocked image reports its failure in the title.
    void routeImagePage(const std::string& path, const std::string& image)
    {
        page(path, "<!doctype html><title>waiting</title><img src='" + image +
                       "' onload=\"document.title='loaded'\" onerror=\"document.title='failed'\">");
        // A valid image with its proper content type, so that onerror can be put down to the block
        // and not to a bad answer.
        server_->route(image, {.content_type = "image/svg+xml",
                               .body = "<svg xmlns='http://www.w3.org/2000/svg' width='1' height='1'/>"});
    }
};

TEST_F(RequestBlockTest, EveryKindOfRequestOfAPageReachesTheHandlerWithItsType)
{
    // In the parent this runs the child and returns, so everything below happens in the child
    // alone.
    ENGINE_TEST_IN_CHILD();
    // The socket's request carries a ws: URL, which spec() does not build, so the row below uses
    // this string as it is.
    const std::string ws = "ws://127.0.0.1:" + std::to_string(server_->port()) + "/k/socket";
    // Each element or call causes one kind of request. The font is fetched because the body has
    // text set in Probe; an unused @font-face would load nothing.
    page("/k/page.html", R"(<!doctype html><html><head>
<link rel="icon" href="/k/favicon.png">
<link rel="stylesheet" href="/k/style.css">
<link rel="prefetch" href="/k/prefetch.txt">
<style>@font-face { font-family: Probe; src: url(/k/font.woff); } body { font-family: Probe; }</style>
<script src="/k/script.js"></script>
</head><body>text
<img src="/k/image.png">
<iframe src="/k/frame.html"></iframe>
<video src="/k/media.webm" preload="auto" muted></video>
<script>
fetch('/k/fetch.txt');
const x = new XMLHttpRequest(); x.open('GET', '/k/xhr.txt'); x.send();
navigator.sendBeacon('/k/beacon', 'b');
new Worker('/k/worker.js');
try { new WebSocket(')" + ws +
                             R"('); } catch (e) {}
</script></body></html>)");
    page("/k/frame.html", "<!doctype html><img src='/k/frame-image.png'>");
    // The font, the media file and several others get no route: the handler is asked before a
    // request goes out, so their answers don't matter here. The frame needs its content, since the
    // nested image request comes from it.
    server_->route("/k/worker.js", {.content_type = "text/javascript", .body = "postMessage(1);"});
    server_->route("/k/script.js", {.content_type = "text/javascript", .body = "var loaded = 1;"});
    server_->route("/k/style.css", {.content_type = "text/css", .body = "p { color: red }"});

    struct Row {
        std::string url;
        VXResourceType type;
    };
    const Row rows[] = {
        {spec("/k/page.html"), VXResourceType::document},    {spec("/k/frame.html"), VXResourceType::subdocument},
        {spec("/k/style.css"), VXResourceType::stylesheet},  {spec("/k/script.js"), VXResourceType::script},
        {spec("/k/image.png"), VXResourceType::image},       {spec("/k/font.woff"), VXResourceType::font},
        {spec("/k/fetch.txt"), VXResourceType::xhr},         {spec("/k/xhr.txt"), VXResourceType::xhr},
        {spec("/k/beacon"), VXResourceType::ping},           {spec("/k/media.webm"), VXResourceType::media},
        {spec("/k/prefetch.txt"), VXResourceType::other},    {ws, VXResourceType::other},
        {spec("/k/favicon.png"), VXResourceType::image},     {spec("/k/worker.js"), VXResourceType::script},
        {spec("/k/frame-image.png"), VXResourceType::image},
    };

    Recorder recorder;
    engine().setShouldBlockHandler(recorder.handler());
    RecordingDelegate delegate;
    VXBrowserView& view = openView(url("/k/page.html"), &delegate);
    // The result is kept, not asserted at once, so that after a timeout the loop below can name
    // the URL that was never asked about.
    const bool allSeen = waitUntil([&] {
        return std::all_of(std::begin(rows), std::end(rows), [&](const Row& row) { return recorder.find(row.url); });
    });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        const Asked* asked = recorder.find(row.url);
        ASSERT_NE(asked, nullptr) << "never asked";
        EXPECT_EQ(asked->type, row.type);
        // Subframe requests too are made for the top page.
        if (row.type != VXResourceType::document) {
            // For frame-image.png, which /k/frame.html requests, the source must still be
            // /k/page.html. A missing source fails the comparison as well.
            EXPECT_EQ(asked->source, spec("/k/page.html"));
        }
    }
    EXPECT_TRUE(allSeen);
    EXPECT_EQ(view.blockedRequestCount(), 0u);
}

TEST_F(RequestBlockTest, ABlockedImageFailsInItsPageAndCountsOnItsViewOnly)
{
    ENGINE_TEST_IN_CHILD();
    routeImagePage("/b/page.html", "/b/blocked.svg");
    routeImagePage("/b/other.html", "/b/fine.svg");
    Recorder recorder("/b/blocked.svg");
    engine().setShouldBlockHandler(recorder.handler());

    RecordingDelegate blockedDelegate;
    RecordingDelegate otherDelegate;
    // Both views share the one handler, so a count kept per handler instead of per view would show
    // up in `other`.
    VXBrowserView& blocked = openView(url("/b/page.html"), &blockedDelegate);
    VXBrowserView& other = openView(url("/b/other.html"), &otherDelegate);
    // Waiting for both titles means that each image's fate is settled before the counts are read.
    ASSERT_TRUE(waitUntil([&] { return blockedDelegate.has("title failed") && otherDelegate.has("title loaded"); }));
    EXPECT_EQ(blocked.blockedRequestCount(), 1u);
    EXPECT_EQ(other.blockedRequestCount(), 0u);
    EXPECT_FALSE(served("/b/blocked.svg")) << "a blocked request reached the server";
    EXPECT_TRUE(served("/b/fine.svg"));
}

TEST_F(RequestBlockTest, WithTheHandlerRemovedNothingIsAskedOrBlocked)
{
    ENGINE_TEST_IN_CHILD();
    routeImagePage("/n/page.html", "/n/image.svg");
    Recorder recorder("/n/image.svg");
    engine().setShouldBlockHandler(recorder.handler());
    // Had the recorder stayed installed, its suffix would block the image and the title would turn
    // to "failed".
    engine().setShouldBlockHandler({});
    EXPECT_EQ(engine().currentShouldBlockHandler(), nullptr);

    RecordingDelegate delegate;
    VXBrowserView& view = openView(url("/n/page.html"), &delegate);
    ASSERT_TRUE(waitUntil([&] { return delegate.has("title loaded"); }));
    EXPECT_TRUE(recorder.asked.empty());
    EXPECT_EQ(view.blockedRequestCount(), 0u);
}

TEST_F(RequestBlockTest, AHandlerInstalledMidPageTakesOverAndACallerKeepsTheOneItGot)
{
    ENGINE_TEST_IN_CHILD();
    routeImagePage("/s/page.html", "/s/first.svg");
    server_->route("/s/late.svg", {.content_type = "image/svg+xml",
                                   .body = "<svg xmlns='http://www.w3.org/2000/svg' width='1' height='1'/>"});
    // Has no suffix, so it lets late.svg through; a "failed" further down can come only from
    // `second`.
    Recorder first;
    engine().setShouldBlockHandler(first.handler());
    const auto kept = engine().currentShouldBlockHandler();
    ASSERT_NE(kept, nullptr);

    RecordingDelegate delegate;
    VXBrowserView& view = openView(url("/s/page.html"), &delegate);
    ASSERT_TRUE(waitUntil([&] { return delegate.has("title loaded"); }));
    ASSERT_NE(first.find(spec("/s/first.svg")), nullptr);

    Recorder second("/s/late.svg");
    engine().setShouldBlockHandler(second.handler());
    // Taken right after the swap: any request that still reached the first handler would raise
    // this number.
    const std::size_t askedBefore = first.asked.size();
    // The promise settles with the image's fate, and waiting for it keeps the check behind the
    // request. evaluate() returns raw JSON, hence the quotes inside the expected string.
    EXPECT_EQ(evaluate(view, "new Promise(r => { const i = new Image(); i.onload = () => r('loaded');"
                             " i.onerror = () => r('failed'); i.src = '/s/late.svg'; })"),
              "\"failed\"");
    EXPECT_NE(second.find(spec("/s/late.svg")), nullptr);
    EXPECT_EQ(first.asked.size(), askedBefore);
    EXPECT_EQ(view.blockedRequestCount(), 1u);

    // The copy taken before the swap is still the first handler.
    EXPECT_FALSE((*kept)(spec("/s/late.svg"), std::nullopt, VXResourceType::image));
    // The direct call added one entry to the first recorder, which shows whose handler `kept` is.
    EXPECT_EQ(first.asked.size(), askedBefore + 1);
}

TEST_F(RequestBlockTest, AServiceWorkersOwnRequestsNeverReachTheHandler)
{
    ENGINE_TEST_IN_CHILD();
    page("/w/page.html", "<!doctype html><title>waiting</title><script>"
                         "navigator.serviceWorker.register('/w/sw.js').then(r => document.title = 'registered',"
                         " e => document.title = 'refused ' + e);</script>");
    // The worker fetches while it installs, so registering it is enough to cause a request that
    // belongs to no page.
    server_->route("/w/sw.js", {.content_type = "text/javascript",
                                .body = "self.addEventListener('install', e => e.waitUntil("
                                        "fetch('/w/from-worker.txt')));"});
    server_->route("/w/from-worker.txt", {.content_type = "text/plain", .body = "w"});
    Recorder recorder;
    engine().setShouldBlockHandler(recorder.handler());

    RecordingDelegate delegate;
    openView(url("/w/page.html"), &delegate);
    // Once the server has seen the worker's fetch, both worker requests have been made, so finding
    // neither below means that the handler was passed over, not that it is too early to tell.
    ASSERT_TRUE(waitUntil([&] { return served("/w/from-worker.txt"); })) << "the worker never fetched";
    // Shows that the handler was in use, without which the two checks for null would prove
    // nothing.
    EXPECT_NE(recorder.find(spec("/w/page.html")), nullptr);
    EXPECT_EQ(recorder.find(spec("/w/sw.js")), nullptr);
    EXPECT_EQ(recorder.find(spec("/w/from-worker.txt")), nullptr);
}

TEST_F(RequestBlockTest, DecisionsAreTimedInTheLogOnlyWithDebugOn)
{
    ENGINE_TEST_IN_CHILD();
    routeImagePage("/l/quiet.html", "/l/quiet.svg");
    routeImagePage("/l/loud.html", "/l/blocked.svg");
    Recorder recorder("/l/blocked.svg");
    engine().setShouldBlockHandler(recorder.handler());
    // Reads the captured log afresh on each call and keeps the messages in the order they were
    // logged.
    const auto checkLines = [this] {
        std::vector<std::string> lines;
        for (const auto& record : log().records())
            if (record.category == "adblock")
                lines.push_back(record.message);
        return lines;
    };

    RecordingDelegate quiet;
    openView(url("/l/quiet.html"), &quiet);
    ASSERT_TRUE(waitUntil([&] { return quiet.has("title loaded"); }));
    // The handler did decide something, so the empty log comes from the switch being off.
    EXPECT_FALSE(recorder.asked.empty());
    EXPECT_TRUE(checkLines().empty());

    engine().setAdblockDebugLogging(true);
    // Counted after the switch and before the event loop runs again, so each later decision should
    // have one line. A late request of the quiet page does no harm, as it adds to both sides.
    const std::size_t before = recorder.asked.size();
    RecordingDelegate loud;
    openView(url("/l/loud.html"), &loud);
    ASSERT_TRUE(waitUntil([&] { return loud.has("title failed"); }));
    // Requests are checked on this thread, so none falls between these two.
    const std::size_t after = recorder.asked.size();
    engine().setAdblockDebugLogging(false);

    const std::vector<std::string> lines = checkLines();
    EXPECT_EQ(lines.size(), after - before);
    // "check {digits} ns {rest}" gives rest; anything else gives "no match".
    const auto rest = [](std::string_view line) -> std::string {
        if (!line.starts_with("check "))
            return "no match";
        line.remove_prefix(6);
        // For "check 1234 ns allowed" the prefix is gone by now, leaving "1234 ns allowed":
        // `digits` is 4, and skipping the 4 characters of " ns " as well gives "allowed".
        const std::size_t digits =
            std::find_if_not(line.begin(), line.end(),
                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) -
            line.begin();
        if (digits == 0 || !line.substr(digits).starts_with(" ns "))
            return "no match";
        return std::string(line.substr(digits + 4));
    };
    std::size_t blockedLines = 0;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        const std::string outcome = rest(line);
        // Adds 1 when the line names the blocked image, otherwise 0.
        blockedLines += outcome == "blocked " + spec("/l/blocked.svg");
        // The whole rest is compared, so a line that gave away an allowed request's URL would
        // fail.
        EXPECT_TRUE(outcome == "allowed" || outcome == "blocked " + spec("/l/blocked.svg"));
    }
    EXPECT_EQ(blockedLines, 1u);
    for (const auto& record : log().records()) {
        if (record.category == "adblock") {
            EXPECT_EQ(record.level, base::LogLevel::debug);
        }
    }
}

}  // namespace
}  // namespace tavelin::engine::test
