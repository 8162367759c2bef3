// Our filter engine on the packaged lists (scripts/install-deps unpacks them):
// compile, engine.bin size, read and load, memory after loading, check p50 and
// p99 over 100,000 generated requests and stylesheets for 1,000 hosts, each
// time minus the clock's own floor. A small driver: percentiles need every
// sample, which Google Benchmark's loops do not keep.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "core/adblock/engine.h"

namespace {

using namespace tavelin::adblock;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const fs::path assets = fs::path(TAVELIN_SOURCE_DIR) / "tests/filter-lists/root/usr/share/chromium/extensions/ublock-origin/assets";

std::string read(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double floor_ns()
{
    std::vector<double> samples;
    for (int i = 0; i < 100'000; ++i) {
        auto a = Clock::now();
        auto b = Clock::now();
        samples.push_back(std::chrono::duration<double, std::nano>(b - a).count());
    }
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

double percentile(std::vector<double> samples, double p)
{
    std::size_t at = std::min(samples.size() - 1, static_cast<std::size_t>(p * static_cast<double>(samples.size())));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
    return samples[at];
}

}  // namespace

int main()
{
    if (!fs::exists(assets)) {
        std::fprintf(stderr, "adblock_bench: run scripts/install-deps to unpack the packaged lists\n");
        return 1;
    }
    std::vector<FilterList> lists{
        {"easylist", read(assets / "thirdparties/easylist/easylist.txt")},
        {"easyprivacy", read(assets / "thirdparties/easylist/easyprivacy.txt")},
        {"ublock-badware", read(assets / "ublock/badware.min.txt")},
        {"ublock-filters", read(assets / "ublock/filters.min.txt")},
        {"ublock-privacy", read(assets / "ublock/privacy.min.txt")},
    };
    std::string hosts_list;
    std::set<std::string> hosts;
    std::istringstream urlhaus(read(assets / "thirdparties/urlhaus-filter/urlhaus-filter-online.txt"));
    for (std::string line; std::getline(urlhaus, line);)
        if (!line.empty() && line[0] != '!' && line.find('/') == std::string::npos) {
            hosts_list += "||" + line + "^\n";
            hosts.insert(line);
        }
    lists.push_back({"ostrevan", hosts_list});
    for (const FilterList& list : lists) {
        std::istringstream lines(list.text);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("||", 0) == 0)
                hosts.insert(line.substr(2, line.find_first_of("^/$*", 2) - 2));
    }
    std::vector<std::string> host_list(hosts.begin(), hosts.end());

    auto started = Clock::now();
    AdblockEngine built = AdblockEngine::from_lists(lists);
    double compile_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    std::vector<std::uint8_t> bytes = built.serialize();

    std::vector<double> loads;
    for (int i = 0; i < 20; ++i) {
        auto t0 = Clock::now();
        auto engine = AdblockEngine::deserialize(bytes);
        loads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    struct mallinfo2 before = mallinfo2();
    auto loaded = AdblockEngine::deserialize(bytes);
    struct mallinfo2 after = mallinfo2();
    if (!loaded) {
        std::fprintf(stderr, "adblock_bench: %s\n", loaded.error().message().c_str());
        return 1;
    }

    std::mt19937 random(7);
    const char* paths[] = {"/", "/ads/banner.js", "/pixel.gif?id=1", "/static/app.css", "/api/track?u=2",
                           "/ad.png", "/wp-content/plugins/x.js", "/pagead/js/adsbygoogle.js"};
    const char* others[] = {"example.org", "news.example", "cdn.example.net", "shop.test", "www.wikipedia.org"};
    struct Request {
        std::string url, source;
        ResourceType type;
    };
    std::vector<Request> requests;
    for (int i = 0; i < 100'000; ++i) {
        std::string host = random() % 3 ? host_list[random() % host_list.size()] : others[random() % 5];
        std::string source = random() % 2 ? "https://" + host + "/" : "https://" + std::string(others[random() % 5]) + "/";
        requests.push_back({"https://" + host + paths[random() % 8], source, static_cast<ResourceType>(1 + random() % 11)});
    }
    double clock_floor = floor_ns();
    std::vector<double> checks;
    std::size_t blocked = 0;
    for (const Request& r : requests) {
        auto t0 = Clock::now();
        Decision d = loaded->check({r.url, r.source, r.type});
        auto t1 = Clock::now();
        blocked += d.blocked ? 1 : 0;
        checks.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() - clock_floor);
    }
    std::vector<double> cosmetics;
    for (int i = 0; i < 1'000; ++i) {
        std::string url = "https://" + host_list[random() % host_list.size()] + "/";
        auto t0 = Clock::now();
        std::string css = loaded->cosmetic(url);
        cosmetics.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::printf("compile (from_lists): %.0f ms\n", compile_ms);
    std::printf("engine.bin: %.2f MB\n", static_cast<double>(bytes.size()) / 1e6);
    std::printf("load (deserialize): median %.2f ms\n", percentile(loads, 0.5));
    std::printf("memory after loading: %.2f MB\n", static_cast<double>(after.uordblks - before.uordblks) / 1e6);
    std::printf("check: p50 %.0f ns, p99 %.0f ns (clock floor %.0f ns subtracted), %zu of %zu blocked\n",
                percentile(checks, 0.5), percentile(checks, 0.99), clock_floor, blocked, requests.size());
    std::printf("cosmetic: p50 %.0f us, p99 %.0f us\n", percentile(cosmetics, 0.5), percentile(cosmetics, 0.99));
    return 0;
}
