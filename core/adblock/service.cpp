/*
 * Runs content blocking behind an FFI object that can be used before the engine exists.
 * make_adblock_service returns the object while a detached thread opens the list cache, builds the
 * updater and publishes its engine through an EngineCell that both sides share. Until then, or if
 * that thread gives up, requests get an empty decision and pages an empty stylesheet. The thread
 * then stays in run_updater, which sleeps until a check is due, updates the lists and records the
 * time. Schedule carries the seed and the last check from one run to the next in a small text
 * file.
 */
#include "core/adblock/service.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <system_error>
#include <thread>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/random.h"
#include "core/base/text.h"

namespace tavelin::adblock {

namespace asio = boost::asio;

namespace {

// Seconds either side of 1970 a schedule may name: inside the clock's range
// with room for a day and an hour more.
constexpr std::int64_t schedule_range_seconds = 9'000'000'000;
// Bounds one sleep so that run_updater looks at the clock again at least hourly; a system clock
// that was set forward is then noticed without waiting out the old interval.
constexpr std::chrono::seconds longest_sleep{3'600};
constexpr std::chrono::seconds retry_after{3'600};

// Packs the first eight bytes of a random UUID, the first byte ending up highest: 01 02 ... 08
// becomes 0x0102030405060708.
std::uint64_t new_seed()
{
    base::Uuid uuid = base::uuid_v4();
    std::uint64_t seed = 0;
    for (int i = 0; i < 8; ++i)
        seed = (seed << 8) | uuid.bytes[static_cast<std::size_t>(i)];
    return seed;
}

// A decimal number with an optional '+' (and '-' when signed).
template <class T>
std::optional<T> read_number(std::string_view token)
{
    // from_chars takes no leading '+', so one is dropped here: "+7" reads as 7, while "++7" is
    // refused below.
    if (!token.empty() && token.front() == '+')
        token.remove_prefix(1);
    if (token.empty() || token.front() == '+' || (token.front() == '-' && !std::is_signed_v<T>))
        return std::nullopt;
    T value{};
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    // The whole token has to be used up, so "12x" gives nothing rather than 12; a number too large
    // for T fails as well.
    if (error != std::errc{} || end != token.data() + token.size())
        return std::nullopt;
    return value;
}

// The cell the thread publishes into once; readers see it set with acquire.
struct EngineCell {
    std::atomic<bool> set{false};
    std::optional<adblock::SharedEngine> engine;  // written once, before `set`

    void publish(adblock::SharedEngine shared)
    {
        // The engine must be complete before the release store, as a reader that sees the flag
        // uses the engine without a lock. A second call would replace the object under such
        // readers.
        engine.emplace(std::move(shared));
        set.store(true, std::memory_order_release);
    }
    // As SharedEngine::current(): good until this thread's next read.
    const adblock::AdblockEngine* current() const
    {
        if (!set.load(std::memory_order_acquire))
            return nullptr;
        return &engine->current();
    }
};

// Holds the cell jointly with the thread, so either may end first without leaving the other a
// dangling cell.
class AdblockServiceObject final : public ffi::AdblockService {
public:
    explicit AdblockServiceObject(std::shared_ptr<EngineCell> cell) : cell_(std::move(cell)) {}

    ffi::FfiBlockDecision check_request(std::string url, std::string source_url,
                                        ffi::FfiResourceType resource_type) override
    {
        const adblock::AdblockEngine* engine = cell_->current();
        if (engine == nullptr)
            return {};
        // The FFI enum counts from one above the engine's, so 1 becomes 0. The cast relies on both
        // enums listing the types in the same order.
        auto type = static_cast<adblock::ResourceType>(static_cast<int>(resource_type) - 1);
        adblock::Decision decision = engine->check({url, source_url, type});
        return ffi::FfiBlockDecision{decision.blocked, std::move(decision.redirect), std::move(decision.filter)};
    }

    std::string cosmetic_css(std::string url) override
    {
        const adblock::AdblockEngine* engine = cell_->current();
        return engine != nullptr ? engine->cosmetic(url) : std::string();
    }

    // Goes from false to true once; nothing here clears the flag again.
    bool is_ready() override { return cell_->set.load(std::memory_order_acquire); }

private:
    std::shared_ptr<EngineCell> cell_;
};

// The default for AdblockOptions::sleep. Redirecting the error makes a cancelled wait end the
// sleep early instead of throwing into the updater loop.
asio::awaitable<void> timer_sleep(std::chrono::nanoseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// The thread's whole life. It returns only when it cannot start the updater.
void run_thread(std::filesystem::path folder, std::shared_ptr<EngineCell> cell, AdblockOptions options)
{
    // Linux allows 15 characters besides the final null, and this name uses them all; a longer one
    // would be refused and the thread left unnamed.
    pthread_setname_np(pthread_self(), "tavelin-adblock");
    // With SIGPIPE blocked, writing to a connection the peer has closed returns an error instead
    // of ending the process. The mask covers this thread, not the host program's others.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    asio::io_context io(1);
    auto cache = adblock::ListCache::open(folder, options.log, options.clock);
    if (!cache) {
        options.log.warning("content blocking is off: " + cache.error().message);
        return;
    }
    auto fetcher = adblock::HttpFetcher::create(io.get_executor(), options.ca_file);
    if (!fetcher) {
        options.log.warning("content blocking is off: " + fetcher.error().message);
        return;
    }
    std::error_code error;
    // Asked before the updater is made, so nothing the updater does in the folder can alter the
    // answer. A file system error counts as no engine rather than throwing.
    bool had_engine = std::filesystem::is_regular_file(folder / "engine.bin", error);
    adblock::Updater updater(std::move(*cache), std::move(options.sources), std::move(*fetcher));
    cell->publish(updater.engine());
    std::filesystem::path schedule_file = folder / "schedule";
    Schedule schedule = Schedule::load(schedule_file);
    // Without a stored engine the old check time would only delay the first download, so it is
    // dropped and due() answers "now". The seed is kept.
    if (!had_engine)
        schedule.last_check.reset();
    (void)schedule.save(schedule_file);
    // run_updater holds the updater by reference, so this frame has to outlive the coroutine;
    // io.run() keeps it here.
    asio::co_spawn(io, run_updater(schedule, updater, schedule_file, options.clock, options.sleep), asio::detached);
    io.run();
}

}  // namespace

// Never fails: a file that is absent, damaged or out of range gives a new seed and no last check,
// which makes a check due at once. The text is a seed and then seconds since 1970, or "-" for no
// check yet, as in "42 -".
Schedule Schedule::load(const std::filesystem::path& file)
{
    Schedule fresh{new_seed(), std::nullopt};
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return fresh;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !base::is_valid_utf8(text))
        return fresh;
    std::vector<std::string_view> tokens;
    std::string_view rest = text;
    // Stops after two tokens; whatever follows them is ignored.
    while (tokens.size() < 2) {
        std::size_t start = 0;
        while (start < rest.size() && base::is_white_space(static_cast<unsigned char>(rest[start])))
            ++start;
        rest.remove_prefix(start);
        if (rest.empty())
            break;
        std::size_t end = 0;
        while (end < rest.size() && !base::is_white_space(static_cast<unsigned char>(rest[end])))
            ++end;
        tokens.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    if (tokens.size() < 2)
        return fresh;
    auto seed = read_number<std::uint64_t>(tokens[0]);
    if (!seed)
        return fresh;
    if (tokens[1] == "-")
        return Schedule{*seed, std::nullopt};
    auto seconds = read_number<std::int64_t>(tokens[1]);
    if (!seconds || *seconds > schedule_range_seconds || *seconds < -schedule_range_seconds)
        return fresh;
    return Schedule{*seed, base::SystemTime(std::chrono::seconds(*seconds))};
}

base::Result<void> Schedule::save(const std::filesystem::path& file) const
{
    std::string line = std::to_string(seed) + " ";
    // floor rounds to the earlier second on both sides of 1970: -0.5 s is written as -1, where a
    // plain cast would give 0.
    if (last_check)
        line += std::to_string(std::chrono::floor<std::chrono::seconds>(last_check->time_since_epoch()).count());
    else
        line += "-";
    line += "\n";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << line;
    // Pushes the buffered line out now, so that a failed write shows in the test below and not
    // unseen in the destructor.
    out.flush();
    if (!out)
        return base::make_error(base::ErrorCode::io, "cannot write the schedule file");
    return {};
}

base::SystemTime Schedule::due(base::SystemTime now) const
{
    return last_check ? adblock::next_check_after(*last_check, seed) : now;
}

asio::awaitable<void> run_updater(Schedule schedule, adblock::Updater& updater, std::filesystem::path schedule_file,
                                  adblock::Clock clock, Sleep sleep)
{
    std::optional<base::SystemTime> retry;
    while (true) {
        // The clock is read for due first and for now second. With no last check, due is the
        // earlier reading, so the comparison below normally lets the update start at once.
        base::SystemTime due = retry ? *retry : schedule.due(clock());
        base::SystemTime now = clock();
        if (now < due) {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now);
            // With five hours left this sleeps one, then starts over with a fresh clock reading.
            co_await sleep(std::min<std::chrono::nanoseconds>(left, longest_sleep));
            continue;
        }
        adblock::UpdateReport report = co_await updater.update();
        std::size_t failed = 0;
        for (const auto& [name, message] : report.failures)
            failed += name != "engine" ? 1 : 0;
        // One list that did not fail is enough to count as a check; "engine" failures are not
        // counted. With 3 lists, failures of two lists and "engine" give 2 < 3 and the time is
        // saved. With no lists, 0 < 0 is false and the retry branch is taken.
        if (failed < report.lists) {
            retry.reset();
            schedule.last_check = clock();
            (void)schedule.save(schedule_file);
        } else {
            // Kept in memory only and used ahead of the schedule. last_check stays as it was, so
            // after a restart the schedule decides again.
            retry = clock() + retry_after;
        }
    }
}

ffi::Ref<ffi::AdblockService> make_adblock_service(std::filesystem::path cache_dir, AdblockOptions options)
{
    auto cell = std::make_shared<EngineCell>();
    auto service = ffi::Ref<ffi::AdblockService>::adopt(new AdblockServiceObject(cell));
    if (!options.clock)
        options.clock = [] { return std::chrono::system_clock::now(); };
    if (!options.sleep)
        options.sleep = timer_sleep;
    // Here, not on the thread: OpenSSL then keeps its state through exit,
    // which the thread may outlive.
    (void)http::initialise_library();
    try {
        std::thread(run_thread, std::move(cache_dir), std::move(cell), std::move(options)).detach();
    } catch (const std::system_error&) {
        // Never ready: every request allowed, every stylesheet empty.
    }
    return service;
}

// Each line is a name, a space and a URL; blank lines are skipped. One bad line fails the whole
// file, so a caller never gets part of the list.
base::Result<std::vector<adblock::ListSource>> read_sources_file(const std::filesystem::path& file)
{
    std::ifstream in(file);
    if (!in)
        return base::make_error(base::ErrorCode::io, "cannot read the filter sources file");
    std::vector<adblock::ListSource> sources;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view text = base::trim_white_space(line);
        if (text.empty())
            continue;
        // The line is already trimmed, so a name followed by nothing but spaces has no space left
        // and is an error, not a source with an empty URL.
        std::size_t space = text.find(' ');
        if (space == std::string_view::npos)
            return base::make_error(base::ErrorCode::invalid_input, "a filter source line needs a name and a URL");
        sources.push_back(
            {std::string(text.substr(0, space)), std::string(base::trim_white_space(text.substr(space)))});
    }
    return sources;
}

}  // namespace tavelin::adblock
