/*
 * Turns named list downloads into stored text files, their metadata and one compiled engine.
 * update() starts a fetch for each usable source and passes each result to accept() as it arrives.
 * If a text changed or the saved engine is stale, it then compiles the lists in the cache folder,
 * saves the engine and publishes it through SharedEngine. File times tie these steps together:
 * validators are sent only while the list file is no newer than its metadata, so a list is always
 * written before the metadata that describes it.
 */
#include "core/adblock/updater.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/adblock/metadata.h"
#include "core/base/text.h"

namespace tavelin::adblock {

namespace asio = boost::asio;

// The name becomes part of "<name>.txt" and "<name>.meta.json", so it may hold no dot or slash.
// "engine" is refused because its metadata would land on engine.meta.json, and in any case because
// some file systems ignore case.
bool valid_name(std::string_view name)
{
    if (name.empty() || base::ascii_lowercase(name) == "engine")
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// accept() uses this count to tell a filter list from an empty or cut-off body, so it classifies
// lines by their first characters and does not parse the rules.
std::size_t rule_count(std::string_view text)
{
    static constexpr std::string_view markers[] = {"##", "#@#", "#$#", "#%#", "#?#", "#@?#", "#@$#"};
    std::size_t count = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // The last line moves start past size(), which ends the loop: for "a\nb", of size 3, start
        // goes 0, 2, 4.
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = base::trim_white_space(line);
        if (line.empty() || line.front() == '!' || line.front() == '[')
            continue;
        // A '#' line without a marker is a comment, as in hosts files. "example.com##.x" does not
        // begin with '#', so it counts without this test.
        if (line.front() == '#' && std::none_of(std::begin(markers), std::end(markers),
                                                [&](std::string_view m) { return line.starts_with(m); }))
            continue;
        ++count;
    }
    return count;
}

base::SystemTime next_check_after(base::SystemTime previous, std::uint64_t seed)
{
    // The first output of SplitMix64.
    std::uint64_t z = seed + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // The remainder is 0 to 3,600, so the result lies 86,400 to 90,000 seconds after `previous`.
    // The arithmetic above is unsigned and wraps, so every seed is valid, and one seed gives the
    // same delay each time.
    return previous + std::chrono::seconds(86'400 + static_cast<std::int64_t>(z % 3'601));
}

SharedEngine::SharedEngine(AdblockEngine engine) : cell_(std::make_shared<Cell>())
{
    cell_->engine = std::make_shared<const AdblockEngine>(std::move(engine));
    cell_->published.store(cell_->engine.get(), std::memory_order_release);
}

// `last` is one per thread, not one per SharedEngine. A thread that reads two unrelated engines by
// turns therefore takes the lock at each turn, and each read may release the engine that the
// previous reference pointed to.
const AdblockEngine& SharedEngine::current() const
{
    // The engine this thread read last. While this holds it, no other engine
    // can have its address: the same address is the same engine, so the
    // published pointer is only compared, never followed.
    thread_local std::shared_ptr<const AdblockEngine> last;
    // On a thread's first call `last` is null and never equals the published pointer, so the
    // engine is always fetched before the return below.
    if (last.get() != cell_->published.load(std::memory_order_acquire)) {
        std::shared_ptr<const AdblockEngine> next;
        {
            // The shared_ptr itself may be written by swap(), so it is copied under the mutex. If
            // another swap slips in after the load above, this copy is simply the newer engine.
            std::lock_guard lock(cell_->mutex);
            next = cell_->engine;
        }
        last = std::move(next);  // the old one may go here, outside the lock
    }
    return *last;
}

// The new engine is allocated before the lock is taken, and the exchange leaves the old one in
// `next`, which is destroyed after the lock is released. Readers thus wait only for a pointer
// exchange.
void SharedEngine::swap(AdblockEngine engine)
{
    std::shared_ptr<const AdblockEngine> next = std::make_shared<const AdblockEngine>(std::move(engine));
    {
        std::lock_guard lock(cell_->mutex);
        cell_->engine.swap(next);
        // Stored while the mutex is held, so that two concurrent swaps cannot leave `published`
        // pointing at one engine and `engine` at the other.
        cell_->published.store(cell_->engine.get(), std::memory_order_release);
    }
    // The old engine goes here unless a thread still holds it.
}

// The members are initialised in the order of their declaration, so load_startup() reads the
// member cache_, already filled, and not the moved-from parameter. cache_ must stay declared
// before engine_.
Updater::Updater(ListCache cache, std::vector<ListSource> sources, std::shared_ptr<ListFetcher> fetcher)
    : cache_(std::move(cache)),
      sources_(std::move(sources)),
      fetcher_(std::move(fetcher)),
      engine_(load_startup(cache_).value_or(AdblockEngine::from_lists({})))
{
}

namespace {

// Sets only the modification time; UTIME_OMIT leaves the access time as it is.
bool set_modification_time(const std::filesystem::path& file, base::SystemTime when)
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // Division rounds toward zero, but tv_nsec must be 0 to 999,999,999. Half a second before the
    // epoch gives 0 s and -500,000,000 ns, which becomes -1 s and 500,000,000 ns.
    if (times[1].tv_nsec < 0) {
        times[1].tv_nsec += 1'000'000'000;
        --times[1].tv_sec;
    }
    return ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
}

}  // namespace

// Every refusal comes before the first write, so a refused download leaves the folder untouched.
// From there on the list and its metadata change together: if the metadata cannot be written, the
// list file is put back as it was.
AcceptResult Updater::accept(const std::string& name, const std::optional<std::string>& cached, FetchResult outcome,
                             const std::optional<std::string>& previous)
{
    if (!outcome)
        return tl::unexpected(outcome.error());
    std::filesystem::path list_file = cache_.folder() / (name + ".txt");
    // Not modified means the cached text still stands, so neither file is written and the metadata
    // keeps its old fetch time.
    if (!outcome->modified) {
        if (cached)
            return false;
        return tl::unexpected(std::string("received NotModified without a cached list"));
    }
    std::size_t rules = rule_count(outcome->body);
    if (rules == 0)
        return tl::unexpected(std::string("empty or truncated filter list"));
    if (cached) {
        std::size_t before = rule_count(*cached);
        // Refuses a list that kept less than half of its rules, with the half rounded up: from 9
        // rules the limit is 9 - 4 = 5, so 5 pass and 4 do not.
        if (rules < before - before / 2)
            return tl::unexpected(std::string("empty or truncated filter list"));
    }
    bool changed = !cached || *cached != outcome->body;
    std::optional<base::SystemTime> old_time;
    if (cached || previous) {
        // Read before the write below replaces the file, since the rollback needs the old time.
        // Failing here still leaves everything in place.
        old_time = modification_time(list_file);
        if (!old_time)
            return tl::unexpected("cannot read the modification time of " + name + ".txt");
    }
    if (changed) {
        if (auto written = atomic_write(list_file, outcome->body); !written)
            return tl::unexpected(written.error().message);
    }
    // The time is taken after the list was written, so the list file is normally not newer than
    // fetched_at and update() may send these validators next time.
    ListMetadata meta{outcome->validators, cache_.now(), rules};
    auto meta_written = atomic_write(cache_.folder() / (name + ".meta.json"), write_list_metadata(meta));
    if (meta_written)
        return changed;
    std::string failure = meta_written.error().message;
    // With an unchanged text the list file was not written, so there is nothing to put back.
    if (!changed)
        return tl::unexpected(failure);
    const std::optional<std::string>& old_bytes = cached ? cached : previous;
    std::string restore_error;
    if (old_bytes) {
        // The old time is restored along with the old bytes. Otherwise the file would look newer
        // than its metadata and than engine.bin, and would cost a full download and a rebuild.
        if (auto restored = atomic_write(list_file, *old_bytes); !restored)
            restore_error = restored.error().message;
        else if (!set_modification_time(list_file, *old_time))
            restore_error = "cannot set the modification time of " + name + ".txt";
    } else {
        std::error_code error;
        std::filesystem::remove(list_file, error);
        if (error)
            restore_error = error.message();
    }
    if (!restore_error.empty())
        return tl::unexpected(failure + "; restoring previous list failed: " + restore_error);
    return tl::unexpected(failure);
}

namespace {

struct Download {
    std::string name;
    std::optional<std::string> cached;
    std::optional<std::string> previous;  // bytes that are not UTF-8
};

// The downloads of one run, gathered as they finish.
struct Arrivals {
    // Downloads finish in any order, so each entry carries its index into `downloads`. The string
    // alternative holds the text of an exception, apart from a failure that the fetcher returned.
    std::vector<std::pair<std::size_t, std::variant<FetchResult, std::string>>> ready;  // index, result or task error
    std::unique_ptr<asio::steady_timer> wake;
};

}  // namespace

// Problems with a single list end up in report.failures and the run goes on with the other lists.
asio::awaitable<UpdateReport> Updater::update()
{
    auto executor = co_await asio::this_coro::executor;
    // A second call polls every 50 ms until the first is done. Nothing suspends between the last
    // test and setting running_, so on the single-threaded executor two waiting calls cannot both
    // pass.
    while (running_) {
        asio::steady_timer wait(executor, std::chrono::milliseconds(50));
        boost::system::error_code ignored;
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    running_ = true;
    UpdateReport report;
    report.lists = sources_.size();

    std::set<std::string> seen;
    std::vector<Download> downloads;
    auto arrivals = std::make_shared<Arrivals>();
    // This timer never expires by itself; it serves as a signal that a finished download raises by
    // cancelling the wait.
    arrivals->wake = std::make_unique<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    for (const ListSource& source : sources_) {
        // Names are compared in lower case, so "Keeps" after "keeps" is a duplicate. The first one
        // wins.
        if (!valid_name(source.name) || !seen.insert(base::ascii_lowercase(source.name)).second) {
            report.failures.emplace_back(source.name, "invalid or duplicate list name");
            continue;
        }
        Download download{source.name, std::nullopt, std::nullopt};
        std::filesystem::path list_file = cache_.folder() / (source.name + ".txt");
        std::error_code error;
        if (std::filesystem::exists(list_file, error)) {
            auto text = read_file(list_file);
            if (!text) {
                report.failures.emplace_back(source.name, text.error().message);
                continue;
            }
            // A cached text that is not UTF-8 is fetched as if there were none, and replaced.
            if (base::is_valid_utf8(*text))
                download.cached = std::move(*text);
            else
                download.previous = std::move(*text);
        }
        Validators validators;
        if (download.cached) {
            auto meta_text = read_file(cache_.folder() / (source.name + ".meta.json"));
            auto meta = meta_text ? read_list_metadata(*meta_text) : std::nullopt;
            auto modified = modification_time(list_file);
            // Validators describe the text that was stored with them. If the list file was
            // modified later, a 304 would confirm a text that is no longer there, so the request
            // goes out without validators.
            if (meta && modified && *modified <= meta->fetched_at)
                validators = meta->validators;
        }
        // The position is captured by value because `downloads` may still reallocate while the
        // loop adds to it.
        std::size_t index = downloads.size();
        downloads.push_back(std::move(download));
        asio::co_spawn(executor, fetcher_->fetch(source, validators),
                       [arrivals, index](std::exception_ptr failure, FetchResult result) {
                           if (failure) {
                               std::string text = "the download task failed";
                               try {
                                   std::rethrow_exception(failure);
                               } catch (const std::exception& e) {
                                   text = e.what();
                               } catch (...) {
                               }
                               arrivals->ready.emplace_back(index, std::move(text));
                           } else {
                               arrivals->ready.emplace_back(index, std::move(result));
                           }
                           arrivals->wake->cancel();
                       });
    }
    for (std::size_t done = 0; done < downloads.size();) {
        // The queue is tested before each wait: a cancel that comes while nobody waits is lost,
        // but its entry is already in `ready`.
        while (arrivals->ready.empty()) {
            boost::system::error_code ignored;
            co_await arrivals->wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        auto [index, result] = std::move(arrivals->ready.front());
        arrivals->ready.erase(arrivals->ready.begin());
        ++done;
        const Download& download = downloads[index];
        if (auto* task_error = std::get_if<std::string>(&result)) {
            // Filed under "fetch" and not under the list's name, because the task itself threw.
            report.failures.emplace_back("fetch", *task_error);
            continue;
        }
        AcceptResult accepted =
            accept(download.name, download.cached, std::move(std::get<FetchResult>(result)), download.previous);
        if (!accepted)
            report.failures.emplace_back(download.name, accepted.error());
        else if (*accepted)
            report.changed.push_back(download.name);
    }

    // A stale engine is rebuilt even when no download changed anything, for example after a list
    // was added to the folder by hand.
    if (!report.changed.empty() || !cache_.engine_is_current()) {
        auto cached = cache_.lists();
        if (!cached) {
            report.failures.emplace_back("engine", cached.error().message);
        } else {
            // A name that already has a failure from this run is not reported twice.
            for (const std::string& name : cached->skipped)
                if (std::none_of(report.failures.begin(), report.failures.end(),
                                 [&](const auto& f) { return f.first == name; }))
                    report.failures.emplace_back(name, "the cached list is not UTF-8");
            AdblockEngine engine = AdblockEngine::from_lists(cached->lists);
            // Saved first and published second: if saving fails, readers keep the engine they had.
            if (auto saved = cache_.save_engine(engine, cached->lists, cached->skipped); !saved) {
                report.failures.emplace_back("engine", saved.error().message);
            } else {
                engine_.swap(std::move(engine));
                report.rebuilt = true;
            }
        }
    }
    // The entries came in order of completion, so they are sorted to make the report the same from
    // run to run.
    std::sort(report.changed.begin(), report.changed.end());
    std::sort(report.failures.begin(), report.failures.end());
    running_ = false;
    co_return report;
}

}  // namespace tavelin::adblock
