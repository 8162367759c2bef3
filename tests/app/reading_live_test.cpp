// Page reading live in the engine: page text, step captures and theme
// colours of real pages from the loopback fixture server.

#include <gtest/gtest.h>

#include "tests/support/live_test_support.h"

namespace tavelin::tabs::test {
namespace {

using engine::test::waitUntil;

// Holds the outcome of one asynchronous call. `done` tells an answer that came as nullopt from one
// that has not come yet, which `value` alone cannot.
template <class T>
struct Answer {
    bool done = false;
    std::optional<T> value;

    // The callback keeps a pointer to this Answer, so the Answer must stay in place until the call
    // has answered.
    auto recorder()
    {
        return [this](std::optional<T> answer) {
            value = std::move(answer);
            done = true;
        };
    }
};

std::string repeat(std::string_view piece, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

class ReadingLiveTest : public tavelin::test::LiveTabsTest {
protected:
    // Serves `body` under `path` before opening it. A function that returns a value cannot use
    // ASSERT, so a load that times out marks the test failed and the tab is still returned.
    Tab& load(const std::string& path, const std::string& body)
    {
        server().route(path, {.body = body});
        Tab& tab = manager().open(url(path), true, nullptr, std::nullopt, FirstVisit::record, false);
        EXPECT_TRUE(waitForLoad(tab));
        return tab;
    }

    // Turns the manager's callback into a return value by waiting for it. A timeout also gives
    // nullopt, but then the EXPECT has already failed the test.
    std::optional<std::string> pageText(Tab& tab)
    {
        Answer<std::string> answer;
        manager().pageText(tab, answer.recorder());
        EXPECT_TRUE(waitUntil([&] { return answer.done; }));
        return answer.value;
    }

    std::optional<QImage> captureStep(Tab& tab)
    {
        Answer<QImage> answer;
        manager().captureStep(tab, answer.recorder());
        EXPECT_TRUE(waitUntil([&] { return answer.done; }));
        return answer.value;
    }
};

TEST_F(ReadingLiveTest, PageTextIsCutAtTwentyThousandCharacters)
{
    ENGINE_TEST_IN_CHILD();
    // Each piece is one user-perceived character: a combining mark, a joined
    // family, a flag and a letter.
    const std::string pieces = "e\xCC\x81"
                               "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
                               "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"
                               "a";
    // Four characters 5,000 times make exactly 20,000, the most that comes back uncut. The same
    // text is 50,000 code points and 150,000 UTF-8 bytes, so counting either of those would cut
    // it.
    const std::string whole = repeat(pieces, 5'000);
    const char* page = "<meta charset=utf-8><body style='margin:0'>";

    Tab& exact = load("/exact", page + whole);
    EXPECT_EQ(pageText(exact), whole);
    // One more flag makes 20,001 characters. The flag is two code points and still counts as one,
    // and the 20,000 characters before it come back whole.
    Tab& over = load("/over", page + whole + "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7");
    EXPECT_EQ(pageText(over), whole + "\n[truncated: 1 more characters]");
}

TEST_F(ReadingLiveTest, AThrowingPageGivesNothingAndNoBodyGivesEmptyText)
{
    ENGINE_TEST_IN_CHILD();
    // The page replaces the getter of innerText, so reading the text throws; that must give
    // nullopt, not an empty string.
    Tab& throwing = load("/throwing", "<body>text<script>Object.defineProperty(HTMLElement.prototype, 'innerText', "
                                      "{get() { throw new Error('no'); }});</script>");
    EXPECT_EQ(pageText(throwing), std::nullopt);
    Tab& bodiless = load("/bodiless", "<body>text<script>document.body.remove();</script>");
    EXPECT_EQ(pageText(bodiless), std::string());

    Tab& closed = load("/closed", "<p>x</p>");
    manager().close(closed);
    // The callback must still be called for a closed tab, with nullopt; without an answer the wait
    // in pageText would fail the test.
    EXPECT_EQ(pageText(closed), std::nullopt);
}

TEST_F(ReadingLiveTest, NoStepImageWhileAPasswordFieldShows)
{
    ENGINE_TEST_IN_CHILD();
    server().route("/frame", {.body = "<input type=password>"});
    // The frame comes from the other host name, so another origin.
    const std::string otherOrigin = "http://localhost:" + std::to_string(server().port()) + "/frame";

    Tab& visible = load("/visible", "<form><input name=user><input type=password></form>");
    EXPECT_EQ(captureStep(visible), std::nullopt);
    Tab& sameOriginFrame = load("/same", "<iframe src='/frame'></iframe>");
    ASSERT_TRUE(waitUntil([&] { return !sameOriginFrame.isLoading; }));
    EXPECT_EQ(captureStep(sameOriginFrame), std::nullopt);

    // The field is in the document but not displayed, so it must not block the capture. The
    // image's longer side is held to 640 pixels.
    Tab& hidden = load("/hidden", "<div style='height:2000px;width:3000px;background:red'>"
                                  "<input type=password style='display:none'></div>");
    const auto image = captureStep(hidden);
    ASSERT_TRUE(image);
    EXPECT_LE(std::max(image->width(), image->height()), 640);
    EXPECT_GT(image->width(), 0);
    Tab& framed = load("/framed", "<p>sign in below</p><iframe src='" + otherOrigin + "'></iframe>");
    EXPECT_TRUE(captureStep(framed));
    // The capture would also succeed if the frame had never loaded, so the request itself is
    // checked. The page at /same asks for /frame too; the localhost Host header tells the two
    // requests apart.
    const auto requests = server().requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& request) {
        return request.path == "/frame" &&
               std::any_of(request.headers.begin(), request.headers.end(), [](const auto& h) {
                   return (h.first == "Host" || h.first == "host") && h.second.starts_with("localhost:");
               });
    })) << "the other origin's frame loaded";
}

TEST_F(ReadingLiveTest, ThemeColourFallsBackToAnOpaqueTop)
{
    ENGINE_TEST_IN_CHILD();
    // The declared colour has an alpha of 0.3 and is passed over for the white of the body.
    Tab& translucent = load("/translucent", "<meta name=theme-color content='rgba(0, 0, 255, 0.3)'>"
                                            "<body style='background:white'><p>x</p>");
    EXPECT_TRUE(waitUntil([&] { return translucent.themeColor == QColor(255, 255, 255); }));

    // The meta name counts in capitals too, and its opaque colour goes before the white body.
    Tab& themed = load("/themed", "<meta name=THEME-COLOR content='#123456'><body style='background:white'>");
    EXPECT_TRUE(waitUntil([&] { return themed.themeColor == QColor(0x12, 0x34, 0x56); }));

    Tab& clear = load("/clear", "<html style='background:transparent'><body style='background:transparent'><p>x");
    // Only the newest read may change the colour.
    clear.themeColor = QColor(1, 2, 3);
    // The colour set by hand gives the wait something to see: an unset colour would pass before
    // this read had ended.
    manager().readThemeColor(clear, std::chrono::milliseconds(0));
    EXPECT_TRUE(waitUntil([&] { return !clear.themeColor; })) << "an all-transparent page has no theme colour";
}

}  // namespace
}  // namespace tavelin::tabs::test
