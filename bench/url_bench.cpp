// Parse plus serialise, the work every navigation and policy check does on a
// URL. Reported per URL: items_per_second and the "per_url" time.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/base/url.h"

namespace {

using tavelin::base::parse_url;
using tavelin::base::Url;

// The corpus inputs that parse on their own, without a base: a mix weighted
// towards the odd cases (IPv4 spellings, IDN hosts, file: quirks).
std::vector<std::string> corpus_urls()
{
    // If the corpus can't be opened, the text stays empty and the JSON parse below throws, so a
    // wrong source folder stops the run instead of timing an empty set.
    std::ifstream file(std::filesystem::path(TAVELIN_SOURCE_DIR) / "core/base/testdata/url_corpus.json");
    std::stringstream text;
    text << file.rdbuf();
    const nlohmann::json corpus = nlohmann::json::parse(text.str());
    std::vector<std::string> urls;
    for (const auto& entry : corpus.at("cases")) {
        // Entries marked as failures must stay out, since run() ends with an error on the first
        // URL that does not parse. A missing "failure" key counts as false.
        if (!entry.contains("base") && !entry.value("failure", false))
            urls.push_back(entry.at("input"));
    }
    return urls;
}

// URLs shaped like those a browser sees all day: https, a few subdomains, a
// path of some segments, often a query with several parameters, sometimes a
// port, a fragment or a percent-escape. Generated from a fixed seed so runs
// compare.
std::vector<std::string> typical_web_urls(std::size_t count)
{
    static constexpr const char* hosts[] = {"www.example.com",  "news.example.co.uk", "cdn.static.example.net",
                                            "api.example.org",  "login.example.com",  "docs.example.dev",
                                            "Mail.Example.COM", "shop.example.de"};
    static constexpr const char* words[] = {"search",     "article", "2024", "images",     "v1",    "users", "profile",
                                            "index.html", "assets",  "js",   "app.min.js", "watch", "a%20b", "item"};
    static constexpr const char* keys[] = {"q", "utm_source", "id", "page", "lang", "ref", "session", "sort"};
    std::uint32_t seed = 12345;
    // Returns a number from 0 to n - 1, so n must not be 0. The unsigned arithmetic wraps at 32
    // bits, and the low 8 bits are dropped because they repeat with short periods.
    const auto next = [&seed](std::uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    std::vector<std::string> urls;
    urls.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Every draw advances the one shared seed, so adding, removing or reordering a draw
        // changes the URLs after it and makes results incomparable with earlier runs.
        std::string url = next(8) == 0 ? "http://" : "https://";
        url += hosts[next(std::size(hosts))];
        // 8443 is the default port of neither scheme, so it stays in the serialised URL.
        if (next(10) == 0)
            url += ":8443";
        const auto segments = 1 + next(5);
        for (std::uint32_t s = 0; s < segments; ++s) {
            url += '/';
            url += words[next(std::size(words))];
        }
        // About half the URLs get a query of 1 to 4 parameters; the first is joined with '?', the
        // rest with '&'.
        if (next(2) == 0) {
            const auto parameters = 1 + next(4);
            for (std::uint32_t p = 0; p < parameters; ++p) {
                url += p == 0 ? '?' : '&';
                url += keys[next(std::size(keys))];
                url += '=';
                url += std::to_string(next(100000));
            }
        }
        if (next(6) == 0)
            url += "#section-2";
        urls.push_back(std::move(url));
    }
    return urls;
}

void run(benchmark::State& state, const std::vector<std::string>& urls, const Url* base = nullptr)
{
    for (auto _ : state) {
        for (const std::string& input : urls) {
            auto url = parse_url(input, base);
            // SkipWithError does not leave the loop by itself, so the return is needed; it also
            // skips the counters below.
            if (!url) {
                state.SkipWithError("a URL of the set failed to parse");
                return;
            }
            std::string href = url->href();
            // Makes the serialised text count as used, so the compiler can't drop the work that
            // produced it.
            benchmark::DoNotOptimize(href.data());
        }
    }
    const auto per_iteration = static_cast<double>(urls.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * urls.size()));
    // The rate flag multiplies by the iterations and divides by the time, and kInvert turns that
    // into time per URL: 1000 URLs over 500 iterations in 0.25 s give 2,000,000 a second, shown as
    // 0.5 us.
    state.counters["per_url"] =
        benchmark::Counter(per_iteration, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_TypicalWebUrls(benchmark::State& state)
{
    // Static because the library may call this function several times while it settles the
    // iteration count; the set is built once.
    static const std::vector<std::string> urls = typical_web_urls(1000);
    run(state, urls);
}
BENCHMARK(BM_TypicalWebUrls);

void BM_CorpusUrls(benchmark::State& state)
{
    static const std::vector<std::string> urls = corpus_urls();
    run(state, urls);
}
BENCHMARK(BM_CorpusUrls);

void BM_InternationalHosts(benchmark::State& state)
{
    // The xn-- entry is the ASCII form of the first host, so the set also covers a host that
    // arrives already encoded.
    static const std::vector<std::string> urls = {
        "https://bücher.example/",      "https://例え.テスト/パス",       "https://💩.la/",      "https://faß.de/?q=ß",
        "https://ＥＸＡＭＰＬＥ．com/", "https://xn--bcher-kva.example/", "https://привет.рф/", "https://ελληνικά.gr/"};
    run(state, urls);
}
BENCHMARK(BM_InternationalHosts);

void BM_RelativeReferences(benchmark::State& state)
{
    static const Url base = *parse_url("https://www.example.com/docs/guide/intro.html?lang=en");
    // Covers the different ways to resolve against the base: "../api/index.html" gives
    // /docs/api/index.html, "?lang=de" keeps the path, and "../../../x" stops at the root and
    // gives /x.
    static const std::vector<std::string> urls = {"../api/index.html", "./images/logo.png", "/search?q=url",
                                                  "?lang=de",          "#section-2",        "//cdn.example.net/app.js",
                                                  "chapter-2.html",    "../../../x"};
    run(state, urls, &base);
}
BENCHMARK(BM_RelativeReferences);

}  // namespace

BENCHMARK_MAIN();
