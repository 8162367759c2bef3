// Our filter engine on the packaged lists (scripts/install-deps unpacks them)
// beside the peer engine of tests/e2e's packages (bench/adblock_peer.mjs) on
// the same lists and one file of 100,000 generated requests: compile,
// engine.bin size, read and load, memory after loading, check p50 and p99
// (direct, and through the interface's checkRequest; each request's best of
// five passes) and stylesheets for
// 1,000 hosts, each time minus the clock's own floor; then how often the two
// agree, each disagreement printed with both rules. A small driver:
// percentiles need every sample, which Google Benchmark's loops do not keep.

#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/adblock/engine.h"
#include "core/adblock/updater.h"
#include "tests/support/packaged_filter_lists.h"
#include "ui/bindings/bindings.h"

namespace {

using namespace tavelin::adblock;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

const char* const type_names[] = {"document", "subdocument", "stylesheet", "script", "image",     "font",
                                  "object",   "xhr",         "ping",       "media",  "websocket", "other"};

double floor_ns()
{
    std::vector<double> samples;
    for (int i = 0; i < 100'000; ++i) {
        auto a = Steady::now();
        auto b = Steady::now();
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

struct Request {
    std::string url, source;
    ResourceType type;
};

// Hosts of the lists' "||host^" rules, to aim most requests at.
std::vector<std::string> listed_hosts(const std::vector<FilterList>& lists)
{
    std::set<std::string> hosts;
    for (const FilterList& list : lists) {
        std::istringstream lines(list.text);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("||", 0) == 0)
                hosts.insert(line.substr(2, line.find_first_of("^/$*", 2) - 2));
    }
    return {hosts.begin(), hosts.end()};
}

// Mixed types and parties: two in three to listed hosts, half of them from
// their own site.
std::vector<Request> generated_requests(const std::vector<std::string>& hosts, std::mt19937& random)
{
    const char* paths[] = {
        "/",       "/ads/banner.js",           "/pixel.gif?id=1",          "/static/app.css", "/api/track?u=2",
        "/ad.png", "/wp-content/plugins/x.js", "/pagead/js/adsbygoogle.js"};
    const char* others[] = {"example.org", "news.example", "cdn.example.net", "shop.test", "www.wikipedia.org"};
    std::vector<Request> requests;
    for (int i = 0; i < 100'000; ++i) {
        std::string host = random() % 3 ? hosts[random() % hosts.size()] : others[random() % 5];
        std::string source = random() % 2 ? "https://" + host + "/"
                                          : "https://" + std::string(others[random() % 5]) + "/";
        requests.push_back(
            {"https://" + host + paths[random() % 8], source, static_cast<ResourceType>(1 + random() % 11)});
    }
    return requests;
}

// Each request's best time of five passes over the file: the machine is
// shared, and one pass catches other work in a tenth of its samples.
constexpr int passes = 5;

template <class Check>
std::vector<double> time_checks(const std::vector<Request>& requests, double clock_floor, Check&& check)
{
    std::vector<double> samples(requests.size(), 1e18);
    for (int pass = 0; pass < passes; ++pass)
        for (std::size_t i = 0; i < requests.size(); ++i) {
            auto t0 = Steady::now();
            check(requests[i], pass);
            auto t1 = Steady::now();
            samples[i] = std::min(samples[i], std::chrono::duration<double, std::nano>(t1 - t0).count() - clock_floor);
        }
    return samples;
}

tavelin::bindings::FfiResourceType ffi_type(ResourceType type)
{
    return static_cast<tavelin::bindings::FfiResourceType>(static_cast<int>(type) + 1);  // its cases count from 1
}

}  // namespace

// The child of a fresh-process load: engine.bin from the cache folder as the
// service loads it at start, then one check; prints its minor page faults.
int fresh_load(const char* cache)
{
    auto opened = ListCache::open(cache);
    if (!opened)
        return 1;
    std::optional<AdblockEngine> engine = load_startup(*opened);
    if (!engine)
        return 1;
    Decision d = engine->check({"https://ads.example/banner.js", "https://news.example/", ResourceType::Script});
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%ld %d\n", usage.ru_minflt, d.blocked ? 1 : 0);
    return 0;
}

// Runs `command` and reads its one line: the milliseconds from the start to
// that line (a shell start included, as for the peer) and the faults it reports.
std::optional<std::pair<double, long>> time_process(const std::string& command)
{
    auto t0 = Steady::now();
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr)
        return std::nullopt;
    long faults = -1;
    int blocked = 0;
    int read = std::fscanf(out, "%ld %d", &faults, &blocked);
    double ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
    if (::pclose(out) != 0 || read != 2)
        return std::nullopt;
    return std::pair(ms, faults);
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::string_view(argv[1]) == "--fresh-load")
        return fresh_load(argv[2]);
    if (!fs::exists(tavelin::test::packaged_filter_assets())) {
        std::fprintf(stderr, "adblock_bench: run scripts/install-deps to unpack the packaged lists\n");
        return 1;
    }
    const std::vector<FilterList> lists = tavelin::test::packaged_filter_lists();
    const std::vector<std::string> hosts = listed_hosts(lists);
    std::mt19937 random(7);
    const std::vector<Request> requests = generated_requests(hosts, random);
    std::vector<std::string> pages;
    for (int i = 0; i < 1'000; ++i)
        pages.push_back("https://" + hosts[random() % hosts.size()] + "/");

    // The files both sides read; the list folder is also the service's cache.
    char folder_template[] = "/tmp/tavelin-adblock-bench-XXXXXX";
    if (::mkdtemp(folder_template) == nullptr)
        return 1;
    const fs::path folder(folder_template);
    const fs::path cache = folder / "adblock";
    fs::create_directories(cache);
    for (const FilterList& list : lists)
        std::ofstream(cache / (list.name + ".txt"), std::ios::binary) << list.text;
    {
        std::ofstream out(folder / "requests.tsv", std::ios::binary);
        for (const Request& r : requests)
            out << r.url << '\t' << r.source << '\t' << type_names[static_cast<int>(r.type)] << '\n';
        std::ofstream page_file(folder / "pages.txt", std::ios::binary);
        for (const std::string& page : pages)
            page_file << page << '\n';
        std::ofstream(folder / "no-sources");
    }

    auto started = Steady::now();
    AdblockEngine built = AdblockEngine::from_lists(lists);
    double compile_ms = std::chrono::duration<double, std::milli>(Steady::now() - started).count();
    std::vector<std::uint8_t> bytes = built.serialize();

    std::vector<double> loads;
    for (int i = 0; i < 20; ++i) {
        auto t0 = Steady::now();
        auto engine = AdblockEngine::deserialize(bytes);
        loads.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    }
    struct mallinfo2 before = mallinfo2();
    auto loaded = AdblockEngine::deserialize(bytes);
    struct mallinfo2 after = mallinfo2();
    if (!loaded) {
        std::fprintf(stderr, "adblock_bench: %s\n", loaded.error().message().c_str());
        return 1;
    }

    double clock_floor = floor_ns();
    std::vector<Decision> ours;
    ours.reserve(requests.size());
    std::vector<double> checks = time_checks(requests, clock_floor, [&](const Request& r, int pass) {
        Decision d = loaded->check({r.url, r.source, r.type});
        if (pass == 0)
            ours.push_back(std::move(d));
    });
    std::size_t blocked =
        static_cast<std::size_t>(std::count_if(ours.begin(), ours.end(), [](const Decision& d) { return d.blocked; }));
    std::vector<double> cosmetics;
    std::uint64_t css_digest = 14695981039346656037ull;
    for (const std::string& page : pages) {
        auto t0 = Steady::now();
        std::string css = loaded->cosmetic(page);
        cosmetics.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
        for (unsigned char c : css + "\n")
            css_digest = (css_digest ^ c) * 1099511628211ull;
    }

    // The same engine behind the core interface, from the same lists.
    ::setenv("TAVELIN_FILTER_SOURCES", (folder / "no-sources").c_str(), 1);
    auto service = tavelin::bindings::AdblockService::create(cache.string());
    for (auto deadline = Steady::now() + std::chrono::minutes(2); !service->isReady();) {
        if (Steady::now() > deadline) {
            std::fprintf(stderr, "adblock_bench: the service was not ready within 2 minutes\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::size_t service_blocked = 0;
    std::vector<double> service_checks = time_checks(requests, clock_floor, [&](const Request& r, int pass) {
        bool blocked_here = service->checkRequest(r.url, r.source, ffi_type(r.type)).blocked;
        service_blocked += pass == 0 && blocked_here ? 1 : 0;
    });

    std::printf("compile (from_lists): %.0f ms\n", compile_ms);
    std::printf("engine.bin: %.2f MB\n", static_cast<double>(bytes.size()) / 1e6);
    std::printf("load (deserialize): median %.2f ms\n", percentile(loads, 0.5));
    std::printf("memory after loading: %.2f MB\n", static_cast<double>(after.uordblks - before.uordblks) / 1e6);
    std::printf("check: p50 %.0f ns, p99 %.0f ns (clock floor %.0f ns subtracted), %zu of %zu blocked\n",
                percentile(checks, 0.5), percentile(checks, 0.99), clock_floor, blocked, requests.size());
    // A digest of every decision, rule included, to compare engines by.
    std::uint64_t digest = 14695981039346656037ull;
    for (const Decision& d : ours)
        for (unsigned char c : (d.blocked ? "1" : "0") + d.filter.value_or("-") + "\n")
            digest = (digest ^ c) * 1099511628211ull;
    std::printf("decisions digest: %016llx, stylesheets digest: %016llx\n", static_cast<unsigned long long>(digest),
                static_cast<unsigned long long>(css_digest));
    std::printf("checkRequest: p50 %.0f ns, p99 %.0f ns, %zu blocked%s\n", percentile(service_checks, 0.5),
                percentile(service_checks, 0.99), service_blocked, service_blocked == blocked ? "" : " (NOT the same)");
    std::printf("cosmetic: p50 %.0f us, p99 %.0f us\n", percentile(cosmetics, 0.5), percentile(cosmetics, 0.99));
    std::fflush(stdout);

    // The peer, in the same run.
    const fs::path source(TAVELIN_SOURCE_DIR);
    const fs::path decisions = folder / "peer-decisions.txt";
    const std::string command = "node '" + (source / "bench/adblock_peer.mjs").string() + "' '" + cache.string() +
                                "' '" + (folder / "requests.tsv").string() + "' '" + (folder / "pages.txt").string() +
                                "' '" + decisions.string() + "' '" + (source / "tests/e2e").string() + "'";
    int status = std::system(command.c_str());
    std::size_t agree = 0;
    if (status == 0) {
        std::ifstream in(decisions);
        std::string line;
        for (std::size_t i = 0; i < requests.size() && std::getline(in, line); ++i) {
            bool theirs = !line.empty() && line[0] == '1';
            if (theirs == ours[i].blocked) {
                ++agree;
                continue;
            }
            std::string their_rule = line.size() > 2 ? line.substr(2) : "-";
            std::printf("disagree: %s from %s (%s): ours %s by %s; theirs %s by %s\n", requests[i].url.c_str(),
                        requests[i].source.c_str(), type_names[static_cast<int>(requests[i].type)],
                        ours[i].blocked ? "blocked" : "allowed", ours[i].filter.value_or("-").c_str(),
                        theirs ? "blocked" : "allowed", their_rule.c_str());
        }
        std::printf("agreement: %zu of %zu (%.2f %%)\n", agree, requests.size(),
                    100.0 * static_cast<double>(agree) / static_cast<double>(requests.size()));
    } else {
        std::fprintf(stderr, "adblock_bench: the peer did not run (npm ci in tests/e2e)\n");
    }

    // Loads in a new process (start to first answer) and warm ones in this
    // process (engine.bin in the page cache), ours and the peer's
    // interleaved, 9 rounds.
    // The cache names its lists in name order, as ListCache::lists gives them.
    std::vector<FilterList> by_name = lists;
    std::sort(by_name.begin(), by_name.end(), [](const FilterList& a, const FilterList& b) { return a.name < b.name; });
    if (auto saved = ListCache::open(cache)->save_engine(built, by_name); !saved) {
        std::fprintf(stderr, "adblock_bench: %s\n", saved.error().message.c_str());
        return 1;
    }
    if (!ListCache::open(cache)->engine_is_current()) {
        std::fprintf(stderr, "adblock_bench: the saved engine.bin is not current\n");
        return 1;
    }
    const std::string ours_command = "'" + fs::read_symlink("/proc/self/exe").string() + "' --fresh-load '" +
                                     cache.string() + "'";
    const std::string peer_command = "node '" + (source / "bench/adblock_peer.mjs").string() + "' --fresh-load '" +
                                     (folder / "peer-engine.bin").string() + "' '" + (source / "tests/e2e").string() +
                                     "'";
    std::vector<double> fresh, fresh_peer, warm;
    std::vector<double> faults, faults_peer;
    for (int round = 0; round < 9; ++round) {
        if (auto run = time_process(ours_command)) {
            fresh.push_back(run->first);
            faults.push_back(static_cast<double>(run->second));
        }
        if (status == 0) {
            if (auto run = time_process(peer_command)) {
                fresh_peer.push_back(run->first);
                faults_peer.push_back(static_cast<double>(run->second));
            }
        }
        auto t0 = Steady::now();
        auto again = load_startup(*ListCache::open(cache));
        warm.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
        if (!again)
            return 1;
    }
    if (!fresh.empty())
        std::printf("fresh-process load to first answer: median %.1f ms, %.0f minor faults\n", percentile(fresh, 0.5),
                    percentile(faults, 0.5));
    if (!fresh_peer.empty())
        std::printf("peer: fresh-process load to first answer: median %.1f ms, %.0f minor faults\n",
                    percentile(fresh_peer, 0.5), percentile(faults_peer, 0.5));
    std::printf("warm load (load_startup, engine.bin cached): median %.2f ms\n", percentile(warm, 0.5));
    fs::remove_all(folder);
    return status == 0 ? 0 : 1;
}
