/*
 * Checks the page reading functions on literal answers, then the tab manager's use of them over
 * scripted views. The first half is tables of answers and expected results, built with the helpers
 * below. In the second half a test asks the manager to read text, colour or image, finds the
 * command the view was sent and completes it by hand, which lets it answer late, out of order or
 * not at all. Time limits there depend either on the fixture's clock, which the test moves, or on
 * short real waits.
 */
#include "ui/app/tabs/page_reading.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ui/app/common/css_color.h"
#include "ui/app/tabs/model_test_support.h"

namespace tavelin::tabs::test {
namespace {

using namespace std::chrono_literals;

// Wraps a value as the engine does: evaluation(false) gives {"result":{"value":false}}.
std::string evaluation(const nlohmann::json& value)
{
    return nlohmann::json{{"result", {{"value", value}}}}.dump();
}

std::string repeat(std::string_view piece, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

// One flat colour is enough, as the tests compare only the size of the decoded image.
std::string screenshot(int width, int height, const char* format = "JPEG")
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 70);
    return nlohmann::json{{"data", bytes.toBase64().toStdString()}}.dump();
}

TEST(CssColor, AcceptsOnlyTheHexAndRgbForms)
{
    struct Case {
        const char* text;
        std::optional<QColor> expected;
    };
    // The pairs mark the edges: an alpha of 0.5 is taken and 0.49 refused, 255 is taken and 256
    // refused. Surrounding spaces and letter case do not matter, but a space before the first
    // comma does.
    const Case cases[] = {
        {"#ff8000", QColor(255, 128, 0)},
        {"  #FF8000\n", QColor(255, 128, 0)},
        {"rgb(1, 2, 3)", QColor(1, 2, 3)},
        {"RGBA(1,2,3,0.5)", QColor(1, 2, 3)},
        {"rgba( 10, 20, 30 , 1 )", QColor(10, 20, 30)},
        {"rgb(1, 2, 3, .75)", QColor(1, 2, 3)},
        {"rgba(0, 0, 255, 0.49)", std::nullopt},
        {"rgba(0, 0, 255, 0)", std::nullopt},
        {"rgb(256, 0, 0)", std::nullopt},
        {"rgb(255, 255, 255)", QColor(255, 255, 255)},
        {"rgb(1 ,2,3)", std::nullopt},
        {"rgb(1, 2)", std::nullopt},
        {"rgb(1, 2, 3, 1.0)", std::nullopt},
        {"rgb(1, 2, 3, 0.5.1)", std::nullopt},
        {"rgb(1000, 2, 3)", std::nullopt},
        {"#fff", std::nullopt},
        {"#ff80001", std::nullopt},
        {"#gg0000", std::nullopt},
        {"blue", std::nullopt},
        {"", std::nullopt},
        {"hsl(0, 100%, 50%)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto colour = common::cssColor(QString::fromUtf8(c.text));
        EXPECT_EQ(colour, c.expected);
        if (colour) {
            // Colours accepted with an alpha, such as 0.5, come out fully opaque.
            EXPECT_EQ(colour->alpha(), 255);
        }
    }
}

TEST(ThemeColor, TakesTheThemeThenTheTopWithinTheSizeLimits)
{
    // Encodes twice on purpose: the members become JSON text, and that text becomes the string
    // value of the answer, as with the real script.
    const auto colours = [](const nlohmann::json& members) { return evaluation(members.dump()); };
    struct Case {
        const char* name;
        std::string answer;
        std::optional<QColor> expected;
    };
    // A value of exactly 511 bytes: padding in a member nobody reads.
    const std::string padded511 = [] {
        // The length is measured with an empty pad and the rest filled up: 28 bytes, so 483 of
        // 'x'. An 'x' needs no escaping, so each adds exactly one byte.
        nlohmann::json members = {{"theme", "#010203"}, {"pad", ""}};
        members["pad"] = std::string(511 - members.dump().size(), 'x');
        return members.dump();
    }();
    const std::string padded512 = padded511.substr(0, padded511.size() - 2) + "x\"}";
    const std::string answer4095 = [] {
        // The same padding one level up, beside "result": the script's own value stays far below
        // its limit, so the length of the whole answer is what counts.
        nlohmann::json answer = {{"result", {{"value", nlohmann::json({{"theme", "#010203"}}).dump()}}}, {"pad", ""}};
        answer["pad"] = std::string(4095 - answer.dump().size(), 'x');
        return answer.dump();
    }();
    const Case cases[] = {
        {"theme", colours({{"theme", "#010203"}, {"top", "#ffffff"}}), QColor(1, 2, 3)},
        {"translucent theme falls back to the top", colours({{"theme", "rgba(0, 0, 255, 0.3)"}, {"top", "#ffffff"}}),
         QColor(255, 255, 255)},
        {"no top", colours({{"theme", ""}}), std::nullopt},
        {"top not text", colours({{"theme", ""}, {"top", 5}}), std::nullopt},
        {"transparent top", colours({{"theme", ""}, {"top", "rgba(0, 0, 0, 0)"}}), std::nullopt},
        {"value of 511 bytes", evaluation(padded511), QColor(1, 2, 3)},
        {"value of 512 bytes", evaluation(padded512), std::nullopt},
        {"answer of 4,095 bytes", answer4095, QColor(1, 2, 3)},
        {"answer of 4,096 bytes", answer4095.substr(0, answer4095.size() - 2) + "xx\"}", std::nullopt},
        {"value no object", evaluation("[1]"), std::nullopt},
        {"value not text", evaluation(5), std::nullopt},
        {"exception", nlohmann::json{{"result", {{"value", "{}"}}}, {"exceptionDetails", {}}}.dump(), std::nullopt},
        {"not JSON", "{", std::nullopt},
        {"empty object", "{}", std::nullopt},
    };
    ASSERT_EQ(padded511.size(), 511u);
    ASSERT_EQ(padded512.size(), 512u);
    ASSERT_EQ(answer4095.size(), 4095u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(themeColorFromEvaluation(c.answer), c.expected);
    }
}

TEST(EvaluatedFalse, IsTrueOnlyForTheBooleanFalse)
{
    struct Case {
        std::string answer;
        bool expected;
    };
    // Zero and null would pass for false in a script but must not here, and an exception beside
    // the value voids even a real false.
    const Case cases[] = {
        {evaluation(false), true},    {evaluation(true), false},
        {evaluation(0), false},       {evaluation(nullptr), false},
        {R"({"result":{}})", false},  {R"({"result":{"value":false},"exceptionDetails":{}})", false},
        {R"({"result":"x"})", false}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(evaluatedFalse(c.answer), c.expected);
    }
}

TEST(Thumbnail, DecodesStrictBase64StraightToItsBound)
{
    struct Case {
        const char* name;
        std::string answer;
        std::optional<QSize> expected;
    };
    const std::string good = screenshot(100, 50);
    // The tall image is scaled by its height: 300 × 640 / 1500 = 128. One of exactly 640 is not
    // scaled. The leading space would be skipped by a lenient decoder, so that case shows the
    // decoding is strict; "no image" is valid Base64 and fails only when the reader looks for a
    // size.
    const Case cases[] = {
        {"small keeps its size", good, QSize(100, 50)},
        {"wide is bounded", screenshot(1280, 720), QSize(640, 360)},
        {"tall is bounded", screenshot(300, 1500), QSize(128, 640)},
        {"exactly at the bound", screenshot(640, 10, "PNG"), QSize(640, 10)},
        {"no data", R"({"format":"jpeg"})", std::nullopt},
        {"data not text", R"({"data":5})", std::nullopt},
        {"bad Base64", R"({"data":"iVBO*RK"})", std::nullopt},
        {"Base64 with a space",
         nlohmann::json{{"data", " " + nlohmann::json::parse(good)["data"].get<std::string>()}}.dump(), std::nullopt},
        {"no image", nlohmann::json{{"data", QByteArray("not an image").toBase64().toStdString()}}.dump(),
         std::nullopt},
        {"empty data", R"({"data":""})", std::nullopt},
        {"not JSON", "data", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = thumbnailFromScreenshot(c.answer);
        EXPECT_EQ(image ? std::optional<QSize>(image->size()) : std::nullopt, c.expected);
    }
}

TEST(Truncated, CountsUserPerceivedCharacters)
{
    const std::string combining = "e\xCC\x81";  // e and a combining acute
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    // Each piece is one cluster but takes from 1 to 18 bytes, so a limit that counted bytes or
    // code points would cut the longer ones too early.
    for (const std::string& piece : {std::string("a"), combining, family, flag}) {
        SCOPED_TRACE(piece);
        const std::string whole = repeat(piece, 20'000);
        EXPECT_EQ(truncated(whole), whole);
        EXPECT_EQ(truncated(whole + piece), whole + "\n[truncated: 1 more characters]");
        EXPECT_EQ(truncated(whole + repeat(piece, 12)), whole + "\n[truncated: 12 more characters]");
    }
    EXPECT_EQ(truncated(""), "");
}

class PageReadingTest : public ModelTest {};

TEST_F(PageReadingTest, PageTextIsTheTruncatedValueOrNothing)
{
    Tab& tab = openPage("a");
    settle();
    std::vector<std::optional<std::string>> texts;
    // Keeps empty results too, so the final comparison also proves that each of the three requests
    // called back exactly once.
    const auto record = [&](std::optional<std::string> text) { texts.push_back(std::move(text)); };
    manager().pageText(tab, record);
    const auto sent = view(tab).sent("Runtime.evaluate");
    ASSERT_FALSE(sent.empty());
    // Compared as parsed JSON, so the order of the members does not matter.
    EXPECT_EQ(
        nlohmann::json::parse(*sent.back()->params),
        (nlohmann::json{{"expression", "document.body ? document.body.innerText : ''"}, {"returnByValue", true}}));
    sent.back()->completion(evaluation(repeat("x", 20'001)));
    manager().pageText(tab, record);
    view(tab).sent("Runtime.evaluate").back()->completion(evaluation(7));
    // A request for a closed tab must still call back, with nothing, so that its caller is not
    // left waiting.
    Tab& closed = openPage("b");
    manager().close(closed);
    manager().pageText(closed, record);
    EXPECT_EQ(texts, (std::vector<std::optional<std::string>>{repeat("x", 20'000) + "\n[truncated: 1 more characters]",
                                                              std::nullopt, std::nullopt}));
}

TEST_F(PageReadingTest, OfTwoQuickThemeReadsOnlyTheSecondApplies)
{
    Tab& tab = openPage("a");
    settle();
    // Drops what opening the page sent, so the counts and indexes below start from zero.
    view(tab).commands.clear();
    manager().readThemeColor(tab, 0ms);
    manager().readThemeColor(tab, 0ms);
    ASSERT_TRUE(runUntil([&] { return view(tab).sent("Runtime.evaluate").size() == 1; }));
    // Gives the overtaken read time to send its command, which it must not do.
    idle(20ms);
    EXPECT_EQ(view(tab).sent("Runtime.evaluate").size(), 1u) << "a read overtaken before it starts sends nothing";

    manager().readThemeColor(tab, 0ms);
    ASSERT_TRUE(runUntil([&] { return view(tab).sent("Runtime.evaluate").size() == 2; }));
    // Index 1, as index 0 is the read from the first half, still unanswered. The reference is used
    // after another command has been sent, so the view must keep its commands at fixed addresses.
    SentCommand& first = *view(tab).sent("Runtime.evaluate")[1];
    manager().readThemeColor(tab, 0ms);
    ASSERT_TRUE(runUntil([&] { return view(tab).sent("Runtime.evaluate").size() == 3; }));
    SentCommand& second = *view(tab).sent("Runtime.evaluate")[2];
    events.clear();
    // Answered in reverse order: the newer read sets green, and the older one's red arrives too
    // late to replace it or to cause a second update.
    second.completion(evaluation(R"({"theme":"#00ff00","top":""})"));
    first.completion(evaluation(R"({"theme":"#ff0000","top":""})"));
    EXPECT_EQ(tab.themeColor, QColor(0, 255, 0));
    EXPECT_EQ(events, (std::vector<std::string>{"update a"}));
}

TEST_F(PageReadingTest, AThemeReadThatTimesOutClearsTheColour)
{
    Tab& tab = openPage("a");
    tab.themeColor = QColor(1, 2, 3);
    settle();
    events.clear();
    manager().readThemeColor(tab, 0ms);
    // Nobody answers the command, so only the end of the read's own wait can clear the colour.
    // That is real time, not the test's clock, and the fixture keeps such limits short.
    ASSERT_TRUE(runUntil([&] { return !tab.themeColor; }));
    EXPECT_EQ(events, (std::vector<std::string>{"update a"}));
}

TEST_F(PageReadingTest, ThumbnailRequestsDuringACaptureCollapseIntoOne)
{
    Tab& tab = openPage("a");
    const auto captures = [&] { return view(tab).sent("Page.captureScreenshot").size(); };
    manager().refreshThumbnail(tab);
    // The requests span 600 ms, well within the 8 s an unanswered capture holds others back, so
    // the second and third must wait for the first.
    now += 300ms;
    manager().refreshThumbnail(tab);
    now += 300ms;
    manager().refreshThumbnail(tab);
    EXPECT_EQ(captures(), 1u);
    EXPECT_EQ(*view(tab).sent("Page.captureScreenshot")[0]->params, R"({"format":"jpeg","quality":70})");
    events.clear();
    // The answer both sets the thumbnail and sends the single capture that stands for the two
    // requests made meanwhile.
    view(tab).answer("Page.captureScreenshot", screenshot(1280, 720));
    ASSERT_TRUE(tab.thumbnail);
    EXPECT_EQ(tab.thumbnail->size(), QSize(640, 360));
    EXPECT_EQ(events, (std::vector<std::string>{"update a"}));
    EXPECT_EQ(captures(), 2u) << "exactly one follow-up";
    view(tab).answer("Page.captureScreenshot", R"({"data":"***"})");
    // The follow-up used up the waiting requests, so its answer, though bad, sends nothing more.
    EXPECT_EQ(captures(), 2u);
    EXPECT_EQ(tab.thumbnail->size(), QSize(640, 360)) << "a bad answer keeps the previous thumbnail";
}

TEST_F(PageReadingTest, AnUnansweredCaptureHoldsRequestsForItsTimeOnly)
{
    Tab& tab = openPage("a");
    const auto captures = [&] { return view(tab).sent("Page.captureScreenshot").size(); };
    manager().refreshThumbnail(tab);
    // One millisecond short of the 8,000 ms a capture may hold others back: this request is kept
    // waiting, while the one at exactly 8,000 ms sends a new capture.
    now += 7999ms;
    manager().refreshThumbnail(tab);
    EXPECT_EQ(captures(), 1u);
    now += 1ms;
    manager().refreshThumbnail(tab);
    EXPECT_EQ(captures(), 2u);
    events.clear();
    // This answers the first capture, which the second has replaced, so its 10×10 image must not
    // appear; the next answer belongs to the second and does.
    view(tab).answer("Page.captureScreenshot", screenshot(10, 10));
    EXPECT_FALSE(tab.thumbnail) << "the late answer changes nothing";
    EXPECT_TRUE(events.empty());
    // The late answer must not send a follow-up either, although a request had been waiting on
    // that capture.
    EXPECT_EQ(captures(), 2u);
    view(tab).answer("Page.captureScreenshot", screenshot(20, 10));
    ASSERT_TRUE(tab.thumbnail);
    EXPECT_EQ(tab.thumbnail->size(), QSize(20, 10));
}

TEST_F(PageReadingTest, AStepCaptureWaitsForTheLoadAndNeverShowsAPassword)
{
    Tab& tab = openPage("a");
    tab.isLoading = true;
    std::vector<std::optional<QSize>> shots;
    // An empty image is recorded as an entry of its own, so a refused capture differs from one
    // that has not finished.
    const auto record = [&](std::optional<QImage> image) {
        shots.push_back(image ? std::optional<QSize>(image->size()) : std::nullopt);
    };
    manager().captureStep(tab, record);
    idle(20ms);
    const auto probes = [&] {
        std::size_t count = 0;
        // Counts only the password probes, as other scripts may be sent by the same command.
        for (SentCommand* command : view(tab).sent("Runtime.evaluate"))
            count += command->params->find("input[type=password]") != std::string::npos;
        return count;
    };
    EXPECT_EQ(probes(), 0u) << "waits while the page loads";
    tab.isLoading = false;
    ASSERT_TRUE(runUntil([&] { return probes() == 1; }));
    SentCommand* probe = view(tab).sent("Runtime.evaluate").back();
    // False means no password field is showing, and only then is the screenshot sent, before
    // completion() returns.
    probe->completion(evaluation(false));
    ASSERT_EQ(view(tab).sent("Page.captureScreenshot").size(), 1u);
    view(tab).answer("Page.captureScreenshot", screenshot(30, 20));

    manager().captureStep(tab, record);
    ASSERT_TRUE(runUntil([&] { return probes() == 2; }));
    // True ends the step with an empty image and no screenshot; this is the second entry in
    // `shots`.
    view(tab).sent("Runtime.evaluate").back()->completion(evaluation(true));

    // A page that keeps loading is taken once the wait is over.
    tab.isLoading = true;
    manager().captureStep(tab, record);
    // Moved after the step has begun, so its whole wait has passed on the test's clock while the
    // page is still loading. The probe must still come before the screenshot.
    now += timings.captureLimit;
    ASSERT_TRUE(runUntil([&] { return probes() == 3; }));
    view(tab).sent("Runtime.evaluate").back()->completion(evaluation(false));
    view(tab).answer("Page.captureScreenshot", screenshot(1000, 1000));
    EXPECT_EQ(shots, (std::vector<std::optional<QSize>>{QSize(30, 20), std::nullopt, QSize(640, 640)}));
    EXPECT_EQ(view(tab).sent("Page.captureScreenshot").size(), 2u) << "no screenshot while a password shows";
}

TEST_F(PageReadingTest, AStepCaptureOfATabWhosePageIsNotMadeYetWaitsForThePage)
{
    // As an agent's new tab: in the window, its page still being made.
    Tab& tab = manager().open("a", false, nullptr, QString("s"), FirstVisit::record, false);
    // Two levels, to tell the outcomes apart: the outer is empty until the callback runs, the
    // inner is empty if it ran without an image.
    std::optional<std::optional<QSize>> shot;
    manager().captureStep(
        tab, [&](std::optional<QImage> image) { shot = image ? std::optional<QSize>(image->size()) : std::nullopt; });
    // Far longer than the 1 ms waits the fixture sets for captures, so a probe sent too early
    // would show up.
    idle(20ms);
    EXPECT_TRUE(view(tab).sent("Runtime.evaluate").empty()) << "nothing goes to a view without its page";
    EXPECT_FALSE(shot);
    // The view now reports its page as made, the step openPage() would have taken at once; the
    // waiting capture then goes on by itself, without a second request.
    view(tab).delegate()->pagePrepareBeforeFirstNavigation([] {});
    ASSERT_TRUE(runUntil([&] { return !view(tab).sent("Runtime.evaluate").empty(); }));
    view(tab).sent("Runtime.evaluate").back()->completion(evaluation(false));
    view(tab).answer("Page.captureScreenshot", screenshot(30, 20));
    EXPECT_EQ(shot, std::optional<std::optional<QSize>>(QSize(30, 20)));
}

}  // namespace
}  // namespace tavelin::tabs::test
