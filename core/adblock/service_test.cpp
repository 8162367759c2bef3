/*
 * These tests run the real service thread against a loopback HTTPS server, a temporary cache
 * folder and a clock that the test moves by hand. The fixture hands the server's CA file and the
 * fake clock and sleep to the service, which then loads or builds its engine, checks the lists if
 * they are due and stops in its next sleep. Waiting for that sleep is how a test knows the work
 * before it has finished, so files, request counts and decisions can then be read without a race.
 * Releasing the sleep sends the loop round once more. The schedule file's parsing and writing are
 * tested apart, with no service.
 */
#include "core/adblock/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/loopback_https_test.h"
#include "tests/support/temp_dir.h"

namespace tavelin::adblock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives rules for hosts numbered from 0: rules(2) blocks ads0.test and ads1.test but not
// ads4.test, while rules(5) blocks all three. Tests tell from such a host which version of a list
// is in force.
std::string rules(int n, std::string_view host = "ads")
{
    std::string text;
    for (int i = 0; i < n; ++i)
        text += "||" + std::string(host) + std::to_string(i) + ".test^\n";
    return text;
}

using test::read_file;
using test::write_file;

// Threads named "tavelin-adblock" in this process.
int adblock_threads()
{
    int count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
        if (read_file(task.path() / "comm") == "tavelin-adblock\n")
            ++count;
    return count;
}

// The service's clock and sleep: time stands still until the test lets a
// sleep end, which moves it on by that sleep.
class FakeTime {
public:
    explicit FakeTime(base::SystemTime start) : now_(start) {}

    base::SystemTime now()
    {
        std::lock_guard lock(mutex_);
        return now_;
    }

    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration)
    {
        {
            // This blocks the service's thread itself instead of suspending the coroutine, so
            // nothing else on its io_context runs until the test releases the sleep.
            std::unique_lock lock(mutex_);
            sleeps_.push_back(duration);
            changed_.notify_all();
            // With one sleeper, the nth sleep ends once n releases have been made, so a release
            // that comes before its sleep is not lost.
            changed_.wait(lock, [&] { return released_ >= sleeps_.size(); });
            // The clock moves under the same lock and only after the release, so a test that sees
            // a sleep requested still reads the time at which it began.
            now_ += std::chrono::duration_cast<base::SystemTime::duration>(duration);
        }
        co_return;
    }

    // Waits until the service has asked for `count` sleeps in all.
    std::vector<std::chrono::nanoseconds> sleeps(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        // The limit turns a stuck service into a test failure instead of a hang. The list returned
        // is a copy taken under the lock and holds every sleep so far, not just the newest.
        EXPECT_TRUE(changed_.wait_for(lock, 20s, [&] { return sleeps_.size() >= count; })) << "sleeps: " << count;
        return sleeps_;
    }

    void release_one()
    {
        std::lock_guard lock(mutex_);
        ++released_;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    base::SystemTime now_;
    std::vector<std::chrono::nanoseconds> sleeps_;
    // Releases made in all; it is never reset, as it is compared with the total number of sleeps.
    std::size_t released_ = 0;
};

const base::SystemTime start_time = base::SystemTime(std::chrono::seconds(1'800'000'000));

class AdblockServiceTest : public test::LoopbackHttpsTest {
protected:
    // Takes folder_ and time_ as they are at the call, so a test that replaces either must do so
    // first.
    ffi::Ref<ffi::AdblockService> start(std::vector<adblock::ListSource> sources)
    {
        AdblockOptions options;
        options.sources = std::move(sources);
        options.ca_file = certificates_.ca_file;
        // The lambdas hold the shared pointer by value: the service's thread outlives the handle
        // and the fixture, and may still be blocked inside this FakeTime when the test is over.
        options.clock = [time = time_] { return time->now(); };
        options.sleep = [time = time_](std::chrono::nanoseconds d) { return time->sleep(d); };
        return make_adblock_service(folder_, std::move(options));
    }

    // The name serves twice: as the path on the test server and as the stem of the cached file,
    // easylist.txt for "easylist".
    adblock::ListSource source(const std::string& name) { return {name, front_->url("/" + name)}; }

    void serve(const std::string& name, std::string body, int status = 200)
    {
        server_->route("/" + name,
                       test::FixtureResponse{.status = status, .content_type = "text/plain", .body = std::move(body)});
    }

    static bool wait_ready(ffi::AdblockService& service)
    {
        // Readiness can only be polled; 2000 rounds of 5 ms give it about ten seconds.
        for (int i = 0; i < 2000 && !service.is_ready(); ++i)
            std::this_thread::sleep_for(5ms);
        return service.is_ready();
    }

    std::size_t requests_for(std::string_view path)
    {
        std::size_t n = 0;
        for (const auto& r : server_->requests())
            n += r.path == path ? 1 : 0;
        return n;
    }

    // Leaves a saved engine of `text` in the cache folder, as a past run would.
    void seed_engine(const std::string& text)
    {
        auto cache = adblock::ListCache::open(folder_);
        write_file(folder_ / "easylist.txt", text);
        auto lists = cache->lists();
        ASSERT_TRUE(cache->save_engine(adblock::AdblockEngine::from_lists(lists->lists), lists->lists).has_value());
    }

    bool blocks(ffi::AdblockService& service, const std::string& url)
    {
        return service.check_request(url, "https://page.example/", ffi::FfiResourceType::Image).blocked;
    }

    // Must stay above folder_, whose initialiser reads its path.
    test::TempDir data_;
    fs::path folder_ = data_.path() / "adblock";
    std::shared_ptr<FakeTime> time_ = std::make_shared<FakeTime>(start_time);
};

TEST_F(AdblockServiceTest, NeverReadyWithoutItsCacheFolder)
{
    write_file(data_.path() / "file", "");
    // A plain file stands where the parent folder should be, so the cache folder cannot be
    // created.
    folder_ = data_.path() / "file" / "adblock";
    ffi::Ref<ffi::AdblockService> service = start({source("easylist")});
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(service->is_ready());
    EXPECT_EQ(service->check_request("https://ads0.test/", "", ffi::FfiResourceType::Script), ffi::FfiBlockDecision{});
    EXPECT_EQ(service->cosmetic_css("https://ads0.test/"), "");
}

TEST_F(AdblockServiceTest, FirstLaunchIsReadyAtOnceAndDownloadsAtOnce)
{
    serve("easylist", rules(3) + "page.example##div[data-ad]\n");
    ffi::Ref<ffi::AdblockService> service = start({source("easylist")});
    ASSERT_TRUE(wait_ready(*service));
    auto sleeps = time_->sleeps(1);
    // The loop wakes every hour rather than sleeping until the next check, which is at least a day
    // away here.
    EXPECT_EQ(sleeps[0], 3600s);
    EXPECT_EQ(requests_for("/easylist"), 1u);
    EXPECT_TRUE(blocks(*service, "https://ads1.test/a.png"));
    ffi::FfiBlockDecision d = service->check_request("https://ads1.test/a.png", "", ffi::FfiResourceType::Image);
    EXPECT_EQ(d.filter.value_or(""), "||ads1.test^");
    EXPECT_FALSE(d.redirect.has_value());
    EXPECT_FALSE(service->check_request("https://ads1.test/", "", ffi::FfiResourceType::Document).blocked);
    EXPECT_EQ(service->cosmetic_css("https://page.example/"), "div[data-ad] { display: none !important; }");
    // The seed is drawn at random, so only the text after it can be compared.
    std::string schedule = read_file(folder_ / "schedule");
    EXPECT_NE(schedule.find(" 1800000000\n"), std::string::npos) << schedule;
    EXPECT_EQ(adblock_threads(), 1);
}

TEST_F(AdblockServiceTest, RecentCheckMeansNoDownloadAtStartup)
{
    fs::create_directories(folder_);
    seed_engine(rules(2));
    write_file(folder_ / "schedule", "42 " + std::to_string(1'800'000'000 - 3600) + "\n");
    serve("easylist", rules(5));
    ffi::Ref<ffi::AdblockService> service = start({source("easylist")});
    ASSERT_TRUE(wait_ready(*service));
    time_->sleeps(1);
    EXPECT_TRUE(blocks(*service, "https://ads1.test/"));
    // The server already offers five rules; ads4 getting through shows that the saved engine of
    // two is still in use.
    EXPECT_FALSE(blocks(*service, "https://ads4.test/"));
    // Hour after hour until a day and the seed's offset have passed since that check.
    base::SystemTime due = adblock::next_check_after(start_time - 3600s, 42);
    int hours = 0;
    while (requests_for("/easylist") == 0 && hours < 30) {
        time_->release_one();
        // After release number h the wait is for sleep h + 1, which begins only when that hour's
        // work is done. The limit of 30 hours ends the loop if no check ever comes.
        time_->sleeps(static_cast<std::size_t>(++hours) + 1);
    }
    EXPECT_EQ(requests_for("/easylist"), 1u);
    EXPECT_GE(time_->now(), due);
    // Less than one step past the due time means that the check ran at the first wake-up that
    // could run it.
    EXPECT_LT(time_->now() - due, 3600s);
    EXPECT_TRUE(blocks(*service, "https://ads4.test/"));
}

TEST_F(AdblockServiceTest, MalformedScheduleGetsANewSeedAndChecksAtOnce)
{
    for (const char* text : {"word\n", "12345\n"}) {
        SCOPED_TRACE(text);
        test::TempDir data;
        folder_ = data.path() / "adblock";
        fs::create_directories(folder_);
        seed_engine(rules(2));
        write_file(folder_ / "schedule", text);
        serve("easylist", rules(3));
        // The server is shared by both rounds and its count keeps growing, so each round compares
        // with its own start.
        std::size_t before = requests_for("/easylist");
        // The first round's thread still sleeps in the old FakeTime, and its sleeps must not count
        // for this round.
        time_ = std::make_shared<FakeTime>(start_time);
        ffi::Ref<ffi::AdblockService> service = start({source("easylist")});
        time_->sleeps(1);
        EXPECT_EQ(requests_for("/easylist"), before + 1);
        std::string schedule = read_file(folder_ / "schedule");
        EXPECT_NE(schedule.find(" 1800000000\n"), std::string::npos) << schedule;
        // The search is held to position 0, so this tests the start of the file: a seed without a
        // check field is thrown away, not kept.
        EXPECT_NE(schedule.rfind("12345 ", 0), 0u);
    }
}

TEST_F(AdblockServiceTest, EveryListFailingRetriesInAnHourAndKeepsTheSchedule)
{
    fs::create_directories(folder_);
    seed_engine(rules(2));
    std::string earlier = "7 " + std::to_string(1'800'000'000 - 2 * 86'400) + "\n";
    write_file(folder_ / "schedule", earlier);
    serve("easylist", "gone", 404);
    serve("easyprivacy", "gone", 503);
    ffi::Ref<ffi::AdblockService> service = start({source("easylist"), source("easyprivacy")});
    auto sleeps = time_->sleeps(1);
    EXPECT_EQ(sleeps[0], 3600s);
    EXPECT_EQ(read_file(folder_ / "schedule"), earlier);
    time_->release_one();
    time_->sleeps(2);
    EXPECT_EQ(requests_for("/easylist"), 2u);

    // Only this list recovers while easyprivacy still answers 503: one success is enough to record
    // the check.
    serve("easylist", rules(3));
    time_->release_one();
    time_->sleeps(3);
    EXPECT_EQ(requests_for("/easylist"), 3u);
    // Two released sleeps of 3600 s put the clock at 7200 s past the start, and the old seed 7 is
    // kept.
    EXPECT_EQ(read_file(folder_ / "schedule"), "7 " + std::to_string(1'800'000'000 + 7200) + "\n");
}

TEST_F(AdblockServiceTest, ReleasingTheHandleDuringAnUpdateLetsItFinish)
{
    server_->route("/easylist", test::FixtureResponse{
                                    .status = 200, .content_type = "text/plain", .body = rules(3), .delay = 500ms});
    {
        ffi::Ref<ffi::AdblockService> service = start({source("easylist")});
        ASSERT_TRUE(wait_ready(*service));
    }
    // The first sleep comes only after the update, so reaching it with the handle gone proves that
    // the download went on to its end.
    time_->sleeps(1);
    EXPECT_EQ(read_file(folder_ / "easylist.txt"), rules(3));
    EXPECT_TRUE(fs::exists(folder_ / "engine.bin"));
}

// A cached list that is not UTF-8 leaves the others blocking, and the table's
// copy is fetched as if uncached and replaced.
TEST_F(AdblockServiceTest, ListThatIsNotUtf8DoesNotTurnBlockingOff)
{
    fs::create_directories(folder_);
    seed_engine(rules(2));
    // This list is not among the sources and not in the saved engine, so blocking trk1 shows that
    // the cached files themselves were read.
    write_file(folder_ / "custom.txt", rules(2, "trk"));
    // The byte e9 opens a three-byte sequence in UTF-8, and the dot after it cannot continue one.
    write_file(folder_ / "easylist.txt", "||caf\xe9.test^\n" + rules(2));
    // A check one minute ago keeps the start free of downloads, so the blocking seen first comes
    // from the cache alone.
    write_file(folder_ / "schedule", "7 " + std::to_string(1'800'000'000 - 60) + "\n");
    serve("easylist", rules(4));
    ffi::Ref<ffi::AdblockService> service = start({source("easylist")});
    ASSERT_TRUE(wait_ready(*service));
    EXPECT_TRUE(blocks(*service, "https://trk1.test/"));
    time_->sleeps(1);
    EXPECT_EQ(requests_for("/easylist"), 0u);
    // Rebuilt and saved at the next check, the list replaced.
    for (int i = 0; requests_for("/easylist") == 0 && i < 30; ++i) {
        time_->release_one();
        time_->sleeps(static_cast<std::size_t>(i) + 2);
    }
    EXPECT_EQ(read_file(folder_ / "easylist.txt"), rules(4));
    EXPECT_TRUE(blocks(*service, "https://ads3.test/"));
    EXPECT_TRUE(blocks(*service, "https://trk1.test/"));
}

TEST(ScheduleTest, ReadsAndWrites)
{
    test::TempDir dir;
    fs::path file = dir.path() / "schedule";
    struct Case {
        const char* text;
        std::optional<std::uint64_t> seed;  // none: a new seed
        std::optional<std::int64_t> last;
    };
    // Plus signs and a further word after the time are accepted, but a time with letters attached
    // is not. A negative time is valid and a negative seed is not. The 14-digit time is refused
    // because it overflows a 64-bit count of microseconds or anything finer.
    for (Case c : {Case{"42 -\n", 42, std::nullopt}, Case{"+42 +100 extra\n", 42, 100}, Case{"42 -100", 42, -100},
                   Case{"18446744073709551615 0", 18446744073709551615ull, 0}, Case{"42", std::nullopt, std::nullopt},
                   Case{"word", std::nullopt, std::nullopt}, Case{"-1 5", std::nullopt, std::nullopt},
                   Case{"42 5x", std::nullopt, std::nullopt}, Case{"42 99999999999999", std::nullopt, std::nullopt},
                   Case{"\xff\xfe 5", std::nullopt, std::nullopt}}) {
        write_file(file, c.text);
        Schedule s = Schedule::load(file);
        if (c.seed) {
            EXPECT_EQ(s.seed, *c.seed) << c.text;
            EXPECT_EQ(s.last_check.has_value(), c.last.has_value()) << c.text;
            if (c.last) {
                EXPECT_EQ(s.last_check->time_since_epoch(), std::chrono::seconds(*c.last)) << c.text;
            }
        } else {
            EXPECT_FALSE(s.last_check.has_value()) << c.text;
        }
    }
    // The file holds whole seconds, so 1500 ms is written as 1, while the object in memory keeps
    // the fraction for due().
    Schedule s{9, base::SystemTime(std::chrono::milliseconds(1'500))};
    ASSERT_TRUE(s.save(file).has_value());
    EXPECT_EQ(read_file(file), "9 1\n");
    Schedule never{9, std::nullopt};
    EXPECT_EQ(never.due(start_time), start_time);
    EXPECT_EQ(s.due(start_time), adblock::next_check_after(*s.last_check, 9));
}

}  // namespace
}  // namespace tavelin::adblock
