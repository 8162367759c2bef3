/*
 * Drives FirstLoads with short scripts of steps and checks in which order the views get their
 * go-ahead. For a table case, one gate lives through all the steps, and the callback given to
 * ready() appends the view's letter to a string that is compared once at the end. No event loop
 * runs there, so the table covers order alone and its fallback timer cannot fire. The test at the
 * end does run the loop, to cover the time limit.
 */
#include "ui/app/tabs/first_loads.h"

#include <map>
#include <string>
#include <vector>

#include <QTest>
#include <gtest/gtest.h>

#include "ui/app/tabs/scripted_page_view.h"

namespace tavelin::tabs {
namespace {

// Steps of a launch, each a word and the view it is about ("A" to "D"):
// made, ready, loading, loaded, gone; "hold", "release A" or "release -"
// (no first view); "check" then the views whose loads have started.
struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string started;  // the views whose first navigations started, in order
};

class FirstLoadsTest : public ::testing::TestWithParam<Case> {};

TEST_P(FirstLoadsTest, StartsTheFirstTabsLoadFirstAndTheOthersOnceItHasLoaded)
{
    FirstLoads loads;
    std::map<char, std::unique_ptr<test::ScriptedPageView>> views;
    std::string started;
    // A view is made when its letter is first mentioned and kept under it, so "made B" and
    // "release B" pass the same object; the gate tells views apart by address.
    auto view = [&](char name) -> test::ScriptedPageView& {
        auto& slot = views[name];
        if (!slot)
            slot = std::make_unique<test::ScriptedPageView>(QString("https://") + name + ".example/");
        return *slot;
    };
    for (const std::string& step : GetParam().steps) {
        SCOPED_TRACE(step);
        // "release A" splits into "release" and 'A'. A step without a space keeps its whole text,
        // as find gives npos; for "hold" the name is then 'd', which goes unused.
        const std::string word = step.substr(0, step.find(' '));
        const char name = step.back();
        if (word == "hold")
            loads.hold();
        else if (word == "release")
            loads.release(name == '-' ? nullptr : &view(name));
        else if (word == "made")
            (void)loads.made(view(name));
        else if (word == "ready")
            loads.ready(view(name), [&started, name] { started += name; });
        else if (word == "loading" || word == "loaded")
            loads.loadingChanged(view(name), word == "loading");
        else if (word == "gone") {
            // Reported while the view still exists, since gone() takes a reference to it; only
            // then is it destroyed.
            loads.gone(view(name));
            views.erase(name);
        } else
            FAIL() << "no such step";
    }
    EXPECT_EQ(started, GetParam().started);
}

// In the first case "release B" starts B, "loaded B" after "loading B" ends the wait, and A and C
// follow in the order they were made: BAC. A "loaded" with no "loading" before it does not end the
// wait, so that case stays at A. Views made before hold() or after release() start as soon as they
// are ready, which puts A and D ahead of B in ADBC.
const Case cases[] = {
    {"TheActiveFirstTheOthersInTheirOrderOnceItHasLoaded",
     {"hold", "made A", "made B", "made C", "ready A", "ready B", "ready C", "release B", "loading B", "loaded B"},
     "BAC"},
    {"NothingMoreUntilTheFirstHasLoaded",
     {"hold", "made A", "made B", "ready A", "ready B", "release B", "loading B", "loading A"},
     "B"},
    {"ReadyAfterTheReleaseTheFirstGoesAtOnceTheOthersWait",
     {"hold", "made A", "made B", "made C", "release C", "ready A", "ready C", "ready B", "loading C", "loaded C"},
     "CAB"},
    {"AStopBeforeItsLoadBeganIsNotItsEnd",
     {"hold", "made A", "made B", "ready A", "ready B", "release A", "loaded A"},
     "A"},
    {"TheFirstGoneLetsTheOthersGo",
     {"hold", "made A", "made B", "made C", "ready A", "ready B", "release A", "gone A", "ready C"},
     "ABC"},
    {"AViewGoneWhileHeldNeverStarts",
     {"hold", "made A", "made B", "made C", "ready B", "ready C", "release A", "gone B", "ready A", "loading A",
      "loaded A"},
     "AC"},
    {"WithoutAFirstAllGoAtOnce", {"hold", "made A", "made B", "ready A", "ready B", "release -"}, "AB"},
    {"AFirstNotOfTheLaunchLetsAllGo", {"made C", "hold", "made A", "made B", "ready A", "ready B", "release C"}, "AB"},
    {"ViewsMadeOutsideALaunchLoadAtOnce",
     {"made A", "ready A", "hold", "made B", "made C", "ready C", "release B", "made D", "ready D", "ready B",
      "loading B", "loaded B"},
     "ADBC"},
    {"LaterLoadsOfTheFirstChangeNothing",
     {"hold", "made A", "made B", "ready A", "ready B", "release A", "loading A", "loaded A", "loading A", "loaded A",
      "hold", "made C", "ready C", "release -"},
     "ABC"},
};

// The case's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Launches, FirstLoadsTest, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first page reports that it is loading and never that it has loaded, so only the time limit
// can start the other.
TEST(FirstLoads, AFirstPageThatNeverLoadsHoldsTheOthersOnlyForAWhile)
{
    FirstLoads loads;
    test::ScriptedPageView first("https://first.example/");
    test::ScriptedPageView other("https://other.example/");
    bool otherStarted = false;
    loads.hold();
    EXPECT_TRUE(loads.made(first));
    EXPECT_TRUE(loads.made(other));
    loads.ready(first, [] {});
    loads.ready(other, [&] { otherStarted = true; });
    loads.release(&first);
    loads.loadingChanged(first, true);
    EXPECT_FALSE(otherStarted);
    // Allows 4 × 3,000 ms = 12 s for a 3 s limit, so a slow machine does not fail the test; the
    // wait ends as soon as the other starts.
    EXPECT_TRUE(QTest::qWaitFor([&] { return otherStarted; }, 4 * FirstLoads::longestWait.count()));
}

}  // namespace
}  // namespace tavelin::tabs
