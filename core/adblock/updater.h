#pragma once
// Keeps the filter lists and the compiled engine fresh in one cache folder:
// downloads the lists with conditional requests, refuses broken bodies,
// stores each accepted list with its metadata, rebuilds engine.bin when a list
// changed or the saved engine is stale, and publishes the engine through a
// SharedEngine that request checks read.
//
// Threads: an Updater and its fetcher live on one single-threaded executor
// (the content blocker's own); update() runs there. SharedEngine may be read
// from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/adblock/engine.h"
#include "core/base/http_client.h"
#include "core/base/log.h"
#include "core/base/result.h"
#include "core/base/time.h"

namespace tavelin::adblock {

struct ListSource {
    std::string name;
    std::string url;
};

// The six lists downloaded by default, in download order.
[[nodiscard]] std::vector<ListSource> default_sources();

struct Validators {
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;

    friend bool operator==(const Validators&, const Validators&) = default;
};

struct FetchOutcome {
    bool modified = false;  // false: 304, nothing more
    std::string body;
    Validators validators;
};

// A failed download renders as its text alone.
using FetchResult = tl::expected<FetchOutcome, std::string>;

class ListFetcher {
public:
    virtual ~ListFetcher() = default;
    virtual boost::asio::awaitable<FetchResult> fetch(const ListSource& source, const Validators& validators) = 0;
};

// Downloads over HTTPS only (redirects too, at most 10), within 30 s and
// 20,971,520 bytes, as "tavelin-filter-updater".
class HttpFetcher final : public ListFetcher {
public:
    static constexpr std::size_t max_body = 20'971'520;

    // `ca_file` empty: the system's trusted roots.
    [[nodiscard]] static base::Result<std::shared_ptr<HttpFetcher>> create(boost::asio::any_io_executor executor,
                                                                           std::filesystem::path ca_file = {});

    boost::asio::awaitable<FetchResult> fetch(const ListSource& source, const Validators& validators) override;

private:
    explicit HttpFetcher(std::shared_ptr<http::Client> client) : client_(std::move(client)) {}
    std::shared_ptr<http::Client> client_;
};

// Not empty, only ASCII letters, digits, '-' and '_', and not "engine" in any case.
[[nodiscard]] bool valid_name(std::string_view name);

// Lines that are rules: not empty, not '!' comments or '[' headers, and of the
// lines beginning with '#' only the cosmetic and scriptlet markers.
[[nodiscard]] std::size_t rule_count(std::string_view text);

// `previous` plus a day plus this seed's fixed 0 to 3,600 seconds.
[[nodiscard]] base::SystemTime next_check_after(base::SystemTime previous, std::uint64_t seed);

// Writes through ".updater-{pid}-{n}.tmp" beside `target`, flushed, then
// renamed over it. Fails with "cache path has no parent" for a bare name.
[[nodiscard]] base::Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes);

// RFC 3339 in UTC with "Z", a fraction of 3, 6 or 9 digits only when not zero.
[[nodiscard]] std::string metadata_time(base::SystemTime t);

using Clock = std::function<base::SystemTime()>;

struct CachedLists {
    std::vector<FilterList> lists;     // ascending by name
    std::vector<std::string> skipped;  // list files that are not UTF-8
};

class ListCache {
public:
    // Creates the folder and its missing parents. Warnings go to `log`.
    [[nodiscard]] static base::Result<ListCache> open(std::filesystem::path folder, base::Log log = {},
                                                      Clock clock = {});

    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

    // Every "<name>.txt" with a valid name, read whole. A file that is not
    // UTF-8 is skipped with a warning (and named in `skipped`); any other
    // failure to read fails the call.
    [[nodiscard]] base::Result<CachedLists> lists() const;

    // engine.bin, then engine.meta.json naming `lists` and the files that
    // lists() skipped, each in ascending order.
    [[nodiscard]] base::Result<void> save_engine(const AdblockEngine& engine, std::span<const FilterList> lists,
                                                 std::span<const std::string> skipped = {}) const;

    // Whether engine.bin matches the list files: metadata readable and of
    // format 1, the file there, no list newer than it, the same names (in
    // any order) as the lists it was built from and those skipped then.
    [[nodiscard]] bool engine_is_current() const;

    [[nodiscard]] base::SystemTime now() const { return clock_(); }
    [[nodiscard]] const base::Log& log() const { return log_; }

private:
    ListCache(std::filesystem::path folder, base::Log log, Clock clock)
        : folder_(std::move(folder)), log_(std::move(log)), clock_(std::move(clock))
    {
    }

    std::filesystem::path folder_;
    base::Log log_;
    Clock clock_;
};

// The saved engine when current and readable, else one compiled from the
// cached lists, else none.
[[nodiscard]] std::optional<AdblockEngine> load_startup(const ListCache& cache);

// The engine in use, shared by copy (copies share one engine); swap()
// replaces it for every copy.
//
// Threads: any. A read takes no lock and counts no reference while the
// engine has not changed since this thread's last read: each thread keeps the
// engine it last read alive, and a swapped-out engine goes once every thread
// that read it has read again (or has ended).
class SharedEngine {
public:
    explicit SharedEngine(AdblockEngine engine);

    // The engine in use. The reference holds until this thread's next call of
    // current() on any SharedEngine, or its end; do not keep it longer.
    [[nodiscard]] const AdblockEngine& current() const;
    void swap(AdblockEngine engine);

private:
    struct Cell {
        std::mutex mutex;
        std::shared_ptr<const AdblockEngine> engine;    // guarded by mutex
        std::atomic<const AdblockEngine*> published{};  // engine.get(), written under mutex
    };
    std::shared_ptr<Cell> cell_;
};

struct UpdateReport {
    std::vector<std::string> changed;                           // ascending
    std::vector<std::pair<std::string, std::string>> failures;  // ascending by name, then message
    bool rebuilt = false;
    std::size_t lists = 0;
};

// The result of accepting one download: whether the stored text changed.
using AcceptResult = tl::expected<bool, std::string>;

class Updater {
public:
    // Loads the start-up engine (an empty one when there is none).
    Updater(ListCache cache, std::vector<ListSource> sources, std::shared_ptr<ListFetcher> fetcher);

    [[nodiscard]] const SharedEngine& engine() const { return engine_; }
    [[nodiscard]] const ListCache& cache() const { return cache_; }

    // One run: every source downloaded at once, each result accepted as it
    // comes, a rebuild when needed. Runs one at a time.
    boost::asio::awaitable<UpdateReport> update();

    // Stores one download's outcome for `name`. `cached` is its cached text;
    // `previous` the file's bytes when they are there but not UTF-8 (put back
    // if the metadata cannot be written).
    [[nodiscard]] AcceptResult accept(const std::string& name, const std::optional<std::string>& cached,
                                      FetchResult outcome, const std::optional<std::string>& previous = {});

private:
    ListCache cache_;
    std::vector<ListSource> sources_;
    std::shared_ptr<ListFetcher> fetcher_;
    SharedEngine engine_;
    bool running_ = false;
};

}  // namespace tavelin::adblock
