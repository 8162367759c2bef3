// The import against a real Chromium: Debian's browser, headless, keeps its
// user data in a fixture's configuration folder, loads two loopback pages
// and is closed; detection finds its profile by the name its "Local State"
// holds, and the import adds both pages' visits with their titles.

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/store/import/chromium.h"
#include "core/store/import/chromium_json.h"
#include "core/store/import/detect.h"
#include "core/store/import/files.h"
#include "core/store/store.h"
#include "tests/support/chromium_driver.h"
#include "tests/support/fixture_server.h"

namespace tavelin::test {
namespace {

using store::import::Browser;
using store::import::ImportedHistory;

std::string page(const char* title)
{
    return std::string("<!doctype html><title>") + title + "</title><p>" + title;
}

// Chromium writes its history in batches, a page's title after its visit;
// the snapshot reader reads the live file without disturbing it. Waiting for
// every page with its title and a visit means the test never depends on the
// browser's own flush at close, which a loaded machine may cut short.
bool wait_for_pages(const std::filesystem::path& profile, const std::map<std::string, std::string>& titles)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto read = store::import::chromium::read_history(profile)) {
            std::size_t complete = 0;
            for (std::size_t i = 0; i < read->pages.size(); ++i) {
                auto wanted = titles.find(read->pages[i].url);
                const bool visited = std::any_of(read->visits.begin(), read->visits.end(),
                                                 [&](const auto& visit) { return visit.page == i; });
                if (wanted != titles.end() && wanted->second == read->pages[i].title && visited)
                    ++complete;
            }
            if (complete == titles.size())
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
}

TEST(ImportChromium, ImportsWhatARealBrowserRecorded)
{
    auto root = store::import::TempFolder::create();
    ASSERT_TRUE(root.has_value());
    const std::filesystem::path home = root->path() / "home";
    const std::filesystem::path config = home / ".config";
    const std::filesystem::path user_data = config / "google-chrome";
    std::filesystem::create_directories(user_data);

    auto server = FixtureServer::start();
    ASSERT_TRUE(server.has_value());
    (*server)->route("/first", FixtureResponse{.body = page("First page")});
    (*server)->route("/second", FixtureResponse{.body = page("Second page")});
    const std::string first = (*server)->url("/first");
    const std::string second = (*server)->url("/second");
    {
        ChromiumOptions options;
        // The driver's own folder comes first; Chromium takes the last one.
        options.extra_arguments = {"--user-data-dir=" + user_data.string()};
        auto browser = ChromiumDriver::launch(options);
        ASSERT_TRUE(browser.has_value()) << browser.error().message;
        for (const std::string& url : {first, second}) {
            auto tab = (*browser)->open_tab(url, {});
            ASSERT_TRUE(tab.has_value());
        }
        ASSERT_TRUE(wait_for_pages(user_data / "Default", {{first, "First page"}, {second, "Second page"}}))
            << "the headless browser did not record both pages with their titles in its History";
    }  // Browser.close

    std::string expected_name = "Default";
    if (auto local_state = store::import::read_whole_file(user_data / "Local State"); local_state && *local_state) {
        auto names = store::import::chromium::profile_names(**local_state);
        if (auto named = names.find("Default"); named != names.end())
            expected_name = named->second;
    }
    const auto sources = store::import::detect_sources(home, config);
    ASSERT_FALSE(sources.empty());
    EXPECT_EQ(sources[0].browser, Browser::Chrome);
    EXPECT_EQ(sources[0].profile, expected_name);
    EXPECT_EQ(sources[0].path, user_data / "Default");

    auto opened = store::Store::open((root->path() / "data" / "profile.db").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    auto summary = opened->import(sources[0], true, true);
    ASSERT_TRUE(summary.has_value()) << summary.error().text();
    EXPECT_GE(summary->visits_added, 2u);
    auto found = opened->search_history("page", 10, false);
    ASSERT_TRUE(found.has_value());
    std::map<std::string, std::string> titles;
    for (const auto& entry : *found)
        titles[entry.url] = entry.title;
    EXPECT_EQ(titles[first], "First page");
    EXPECT_EQ(titles[second], "Second page");
}

}  // namespace
}  // namespace tavelin::test
