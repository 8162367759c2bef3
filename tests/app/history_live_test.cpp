// Visits and titles of live pages reaching the profile store, whatever order
// the engine reports a page's title and its commit in.

#include <map>

#include <gtest/gtest.h>

#include "tests/support/live_test_support.h"
#include "tests/support/temp_dir.h"
#include "ui/app/tabs/history.h"
#include "ui/app/tabs/profile.h"

namespace tavelin::tabs::test {
namespace {

using engine::test::evaluate;
using engine::test::waitUntil;

// Loads live pages in a tab and reads the profile store back to see which visits and titles it
// holds. SetUp builds a profile over a temporary folder and a history on top of it; the tests then
// navigate and take snapshots of the store with titles(). Visits and titles may arrive at
// different moments, so the tests poll for them instead of reading once.
class HistoryLiveTest : public tavelin::test::LiveTabsTest {
protected:
    void SetUp() override
    {
        tavelin::test::LiveTabsTest::SetUp();
        profile = std::make_shared<Profile>(
            dir.path(), std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{log}));
        history = profileHistory(profile);
    }

    // Every stored page's address and title.
    std::map<std::string, std::string> titles()
    {
        // Asks for at most 50 visits. If the listing fails, value_or turns it into an empty map,
        // which a polling test sees as nothing stored yet.
        auto visits =
            profile->run("listing", [](bindings::TavelinStore& s) { return s.recentVisits(std::nullopt, 50, true); });
        std::map<std::string, std::string> out;
        for (const auto& visit : visits.value_or(std::vector<bindings::FfiHistoryVisit>{}))
            out[visit.url] = visit.title;
        return out;
    }

    ::tavelin::test::TempDir dir;
    std::shared_ptr<base::CaptureSink> log = std::make_shared<base::CaptureSink>();
    std::shared_ptr<Profile> profile;
};

TEST_F(HistoryLiveTest, EachPageKeepsItsOwnTitle)
{
    ENGINE_TEST_IN_CHILD();
    server().route("/a.html", {.body = "<title>Alpha</title><p>a</p>"});
    server().route("/b.html", {.body = "<title>Beta</title><p>b</p>"});
    server().route("/untitled.html", {.body = "<p>none</p>"});
    const std::string a = url("/a.html").toStdString();
    const std::string b = url("/b.html").toStdString();
    const std::string untitled = url("/untitled.html").toStdString();

    Tab& tab = manager().open(url("/a.html"), true, nullptr, std::nullopt, FirstVisit::record, false);
    ASSERT_TRUE(waitForLoad(tab));
    auto* view = qobject_cast<engine::VXBrowserView*>(&tab.browser()->widget());
    ASSERT_NE(view, nullptr);
    // Indexing adds an empty title for a missing address, but only to this temporary map, so the
    // wait simply goes on.
    EXPECT_TRUE(waitUntil([&] { return titles()[a] == "Alpha"; })) << titles()[a];

    evaluate(*view, "location.href = '/b.html'");
    // The visit and the tab's own title are awaited before the stored title, so a failure shows
    // which step was missed.
    EXPECT_TRUE(waitUntil([&] { return titles().contains(b) && tab.title == "Beta"; }));
    EXPECT_TRUE(waitUntil([&] { return titles()[b] == "Beta"; })) << titles()[b];

    evaluate(*view, "location.href = '/untitled.html'");
    ASSERT_TRUE(waitUntil([&] { return titles().contains(untitled) && !tab.isLoading; }));
    // The danger is the previous page's title landing on the new address. What the store keeps for
    // a page without a title is left open.
    EXPECT_NE(titles()[untitled], "Beta");
    // The earlier pages are read again at the end, since a late title could have overwritten
    // theirs.
    EXPECT_EQ(titles()[a], "Alpha");
    EXPECT_EQ(titles()[b], "Beta");
    EXPECT_TRUE(log->records().empty());
}

TEST_F(HistoryLiveTest, AViewSourcePageRecordsNoVisit)
{
    ENGINE_TEST_IN_CHILD();
    server().route("/page.html", {.body = "<title>Page</title><p>p</p>"});
    server().route("/after.html", {.body = "<title>After</title><p>a</p>"});
    const std::string page = url("/page.html").toStdString();
    Tab& tab =
        manager().open("view-source:" + url("/page.html"), true, nullptr, std::nullopt, FirstVisit::record, true);
    ASSERT_TRUE(waitForLoad(tab));
    // A real page's visit afterwards shows the store is written, and that
    // nothing of the source came before it.
    tab.browser()->loadURL(url("/after.html"));
    ASSERT_TRUE(waitUntil([&] { return titles().contains(url("/after.html").toStdString()); }));
    EXPECT_FALSE(titles().contains(page)) << "the source's inner address was recorded";
    // A single entry also rules out a visit stored under the view-source: form of the address,
    // which the check above would miss.
    EXPECT_EQ(titles().size(), 1u);
}

}  // namespace
}  // namespace tavelin::tabs::test
