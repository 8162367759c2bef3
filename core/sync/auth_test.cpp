/*
 * Exercises pairing and the JSON device store end to end: a code is issued, traded for a token,
 * and the device then shows up in the store's list and in a real file on disk. The fixture
 * supplies a runtime, a folder of its own and a log sink that can be read back, while hand-moved
 * clocks and queued random bytes make codes and expiry predictable. Coroutines are driven to their
 * end from the test's own threads. Save failures are provoked by putting a folder where the file
 * belongs, and the lock order is made visible by holding the only blocking thread.
 */
#include "core/sync/auth.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/sync/test_log.h"

#include "core/base/random.h"
#include "core/base/text.h"

namespace tavelin::sync {
namespace {

using namespace std::chrono_literals;

// Clocks a test moves by hand, and random bytes it queues.
struct FakeSources {
    // Equals 2025-06-15T15:06:40Z. Code expiry and pairing times follow this clock; the failure
    // window follows the monotonic one, so a test can move either without the other.
    std::atomic<std::int64_t> wall_seconds{1'750'000'000};
    std::atomic<std::int64_t> monotonic_seconds{1000};
    // Guards the queue only; the two clocks are atomics and need no lock.
    std::mutex mutex;
    std::deque<std::uint8_t> queued;

    // The lambdas capture this object, so it must outlive any Pairing built from them. Here it is
    // a fixture member and each Pairing is a local of the test body, which goes first.
    PairingSources sources()
    {
        return PairingSources{
            [this] { return base::SystemTime(std::chrono::seconds(wall_seconds.load())); },
            [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(monotonic_seconds.load())); },
            [this](std::span<std::uint8_t> out) {
                std::lock_guard lock(mutex);
                for (auto& byte : out) {
                    // An empty queue yields 0x42 for ever rather than failing. A code drawn from
                    // four such bytes is 1111638594 modulo a million, 638594, which is below the
                    // redraw limit, so the draw ends at once.
                    byte = queued.empty() ? 0x42 : queued.front();
                    if (!queued.empty())
                        queued.pop_front();
                }
            }};
    }
    // Bytes are appended and handed out oldest first, so anything left from an earlier call is
    // used before these. One code draw takes four bytes, the most significant first.
    void queue(std::initializer_list<std::uint8_t> bytes)
    {
        std::lock_guard lock(mutex);
        queued.insert(queued.end(), bytes);
    }
};

// A file that cannot be opened reads as an empty string, the same as an empty file, so tests that
// care about the difference check for existence separately.
std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class AuthTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        runtime = std::move(*base::Runtime::create({.worker_threads = 3}));
        // The random part of the name keeps test processes that run side by side out of each
        // other's files.
        dir = std::filesystem::temp_directory_path() / ("tavelin-sync-" + base::uuid_v4().hyphenated());
        std::filesystem::create_directory(dir);
        path = dir / "devices.json";
        logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{sink});
    }
    void TearDown() override
    {
        // The store goes first because it needs the runtime for its saves, and the folder goes
        // last, once the runtime that could still write into it is gone.
        store.reset();
        runtime.reset();
        std::filesystem::remove_all(dir);
    }
    // The path stays the same between calls, so a second call reads back what the first store
    // saved. When the result is assigned to the member, the old store is still alive while the new
    // one opens. A failed open is recorded and returns null.
    std::shared_ptr<JsonDeviceStore> open_store(DeviceStoreOptions options = {})
    {
        auto opened = JsonDeviceStore::open(path, *runtime, base::Log(logger, "sync"), options);
        EXPECT_TRUE(opened) << (opened ? "" : *opened.error().detail);
        return opened ? *opened : nullptr;
    }
    template <class T>
    T run(base::Task<T> task)
    {
        return runtime->block_on(std::move(task));
    }
    // Needs an open store, since the member is dereferenced unchecked. It is called from several
    // threads at once in the race test.
    ApiResult<PairResponse> pair(Pairing& pairing, std::string code, std::string name = "Phone")
    {
        return run(pairing.exchange(*store, std::move(code), std::move(name)));
    }

    // Declared before the store, so that even without the tear-down the store is destroyed first.
    std::unique_ptr<base::Runtime> runtime;
    std::filesystem::path dir;
    std::filesystem::path path;
    std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
    std::shared_ptr<base::Logger> logger;
    std::shared_ptr<JsonDeviceStore> store;
    FakeSources fake;
};

// Wrong, used, expired and withdrawn codes, and a name that is empty after trimming, all get this
// one answer, so the caller cannot tell them apart.
const ApiError invalid_code = ApiError::make(400, "invalid_pairing_code", "Pairing code is invalid or expired");
const ApiError rate_limited = ApiError::make(429, "pairing_rate_limit", "Too many failed pairing attempts");

TEST(SameBytes, ComparesLengthAndEveryByte)
{
    EXPECT_TRUE(same_bytes(std::string_view("000007"), std::string_view("000007")));
    // Only the last byte differs, which a comparison that stopped short would miss.
    EXPECT_FALSE(same_bytes(std::string_view("000007"), std::string_view("000008")));
    EXPECT_FALSE(same_bytes(std::string_view("00000"), std::string_view("000007")));
    EXPECT_TRUE(same_bytes(std::string_view(""), std::string_view("")));
}

TEST(CleanDeviceName, Table)
{
    const std::string hundred(100, 'a');
    struct Case {
        std::string name;
        std::string cleaned;
    };
    // The 63-letter case shows why the end is trimmed twice: the cut at 64 keeps 63 letters and
    // one space, and the second trim takes that space. U+2010 and U+2028 are neither control nor
    // format characters, so they stay inside a name, while the direction overrides U+202E and
    // U+202C are dropped.
    const Case cases[] = {
        {"  Ada\u200Bs Phone \t", "Adas Phone"},
        {hundred, std::string(64, 'a')},
        {std::string(63, 'b') + "  tail", std::string(63, 'b')},
        {"\x01\x7f\u200E\uFEFF", ""},
        {" \u3000 \n", ""},
        {"a\u2010b\u2028c", "a\u2010b\u2028c"},
        {"\u202Eevil\u202C", "evil"},
        {"\u00E9\u00E9", "\u00E9\u00E9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_device_name(c.name), c.cleaned) << c.name;
}

TEST_F(AuthTest, CodesAreSixDigitsFromAnUnbiasedDraw)
{
    Pairing pairing(fake.sources());
    // 0xFFFFFFFF lies past the last whole block of a million: drawn again.
    fake.queue({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 7});
    // The first four bytes are 4294967295, above the 4294000000 where whole blocks end, so the
    // next four decide. They give 7, padded with zeros to six digits.
    auto [code, expires_at] = pairing.new_code();
    EXPECT_EQ(code, "000007");
    EXPECT_EQ(expires_at, base::SystemTime(std::chrono::seconds(1'750'000'300)));
    // The byte order shows here as well: read the other way round, these bytes would be 2140205055
    // and the code 205055.
    fake.queue({0xFF, 0xEF, 0x90, 0x7F});  // 4293890175 = 4293 blocks + 890175
    EXPECT_EQ(pairing.new_code().first, "890175");
}

TEST_F(AuthTest, ExchangeSucceedsUntilTheExpiryInstant)
{
    store = open_store();
    Pairing pairing(fake.sources());
    fake.queue({0, 0, 0, 7});
    pairing.new_code();
    // One second before the end of the 300 s, so the code still counts. The monotonic clock stands
    // still, which shows that expiry depends on the wall clock.
    fake.wall_seconds += 299;
    auto paired = pair(pairing, "000007", " Ada's phone ");
    ASSERT_TRUE(paired) << paired.error().message;
    EXPECT_EQ(paired->token.size(), 64u);
    auto devices = *run(store->list());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, paired->device_id);
    EXPECT_EQ(devices[0].name, "Ada's phone");
    // The store holds just the hash; the token itself is handed out in the pairing answer.
    EXPECT_EQ(devices[0].token_hash, sha256(paired->token));
    // The time of the exchange, 299 s after the code was issued.
    EXPECT_EQ(devices[0].paired_at, base::SystemTime(std::chrono::seconds(1'750'000'299)));
    EXPECT_EQ(*run(authenticate(*store, paired->token)), std::optional(paired->device_id));
    // The token must match exactly: neither letter case nor a trailing space is forgiven.
    EXPECT_EQ(*run(authenticate(*store, base::ascii_lowercase(paired->token) + " ")), std::nullopt);
    // Used up.
    EXPECT_EQ(pair(pairing, "000007").error(), invalid_code);

    fake.queue({0, 0, 0, 8});
    pairing.new_code();
    // Exactly the expiry instant, which already counts as expired.
    fake.wall_seconds += 300;
    EXPECT_EQ(pair(pairing, "000008").error(), invalid_code);
}

TEST_F(AuthTest, FiveFailuresWithdrawTheCodeAndLimitForAMinute)
{
    store = open_store();
    Pairing pairing(fake.sources());
    fake.queue({0, 0, 0, 7});
    pairing.new_code();
    // The failures fall at monotonic seconds 1000 to 1004, and the clock stands at 1005 after the
    // loop.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(pair(pairing, "123456").error(), invalid_code);
        fake.monotonic_seconds += 1;
    }
    EXPECT_EQ(pair(pairing, "000007").error(), rate_limited);
    fake.monotonic_seconds += 55;                              // the oldest failure is 60 s old now
    // At 1060 the failure of second 1000 has left the window and four remain. The attempt refused
    // at 1005 was not recorded as a failure, or there would still be five and the answer would be
    // the rate limit.
    EXPECT_EQ(pair(pairing, "000007").error(), invalid_code);  // withdrawn
    EXPECT_TRUE(run(store->list())->empty());
}

TEST_F(AuthTest, EmptyCleanedNameAndFourEarlierFailuresCount)
{
    store = open_store();
    Pairing pairing(fake.sources());
    fake.queue({0, 0, 0, 7});
    pairing.new_code();
    // The code is right, but nothing is left of the name. This counts as the first failure; the
    // loop brings the count to four.
    EXPECT_EQ(pair(pairing, "000007", "\u200B \x01").error(), invalid_code);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pair(pairing, "x").error(), invalid_code);
    fake.queue({0, 0, 0, 9});
    // A new code does not clear the earlier failures, so one more wrong attempt is the fifth.
    // Otherwise the right code below would pair.
    pairing.new_code();
    EXPECT_EQ(pair(pairing, "000008").error(), invalid_code);
    EXPECT_EQ(pair(pairing, "000009").error(), rate_limited);
    fake.monotonic_seconds += 60;
    EXPECT_EQ(pair(pairing, "000009").error(), invalid_code);  // the new code went with the fifth failure
}

TEST_F(AuthTest, TwoThreadsWithTheRightCodePairOnce)
{
    store = open_store();
    for (int round = 0; round < 20; ++round) {
        // A fresh Pairing for each round, because the loser adds a failure every time and a shared
        // one would reach the limit after five rounds. It uses the real clocks and generator.
        Pairing pairing;
        auto code = pairing.new_code().first;
        std::atomic<int> paired{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&] {
                auto result = pair(pairing, code);
                (result ? paired : refused) += 1;
                if (!result) {
                    EXPECT_EQ(result.error(), invalid_code);
                }
            });
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(paired.load(), 1);
        EXPECT_EQ(refused.load(), 1);
    }
    EXPECT_EQ(run(store->list())->size(), 20u);
}

TEST_F(AuthTest, BrokenPairingLockAnswersFiveHundred)
{
    store = open_store();
    auto sources = fake.sources();
    std::atomic<bool> fail{false};
    auto wall = sources.wall_clock;
    sources.wall_clock = [&fail, wall] {
        if (fail.load())
            throw std::runtime_error("clock gone");
        return wall();
    };
    Pairing pairing(sources);
    pairing.new_code();
    // Set only after the code is issued, since working out the expiry reads the same clock.
    fail = true;
    // The pending code is 638594, so this attempt is wrong anyway, yet the clock is read and
    // throws. Leaving the lock by an exception poisons the state, and the next exchange answers
    // 500 instead of judging the code.
    EXPECT_THROW(pair(pairing, "000000"), std::runtime_error);  // read under the lock
    fail = false;
    auto refused = pair(pairing, "000000");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), device_store_error("Pairing state unavailable"));
    // Issuing a code still works.
    EXPECT_EQ(pairing.new_code().first.size(), 6u);
}

TEST_F(AuthTest, DevicesFileAsWritten)
{
    store = open_store();
    // Opening a store on a missing file does not create it; the first save does.
    EXPECT_FALSE(std::filesystem::exists(path));
    Device device;
    device.id = "6f1c2d9e-0000-4000-8000-000000000001";
    device.name = "Phone \"1\"";
    for (std::size_t i = 0; i < 32; ++i)
        device.token_hash[i] = static_cast<std::uint8_t>(i * 8);
    // The 120 ms check that the fraction is written with three digits and survives the reading
    // back below.
    device.paired_at = base::SystemTime(std::chrono::milliseconds(1'750'000'000'120));
    ASSERT_TRUE(run(store->insert(device)));
    EXPECT_EQ(read_file(path),
              R"([{"id":"6f1c2d9e-0000-4000-8000-000000000001","name":"Phone \"1\"","token_hash":[0,8,16,24,32,40,)"
              R"(48,56,64,72,80,88,96,104,112,120,128,136,144,152,160,168,176,184,192,200,208,216,224,232,240,248],)"
              R"("apns":null,"paired_at":"2025-06-15T15:06:40.120Z"}])");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ASSERT_TRUE(run(store->set_apns(device.id, "ABCDEF", Environment::production)));
    EXPECT_NE(read_file(path).find(R"("apns":{"token":"ABCDEF","environment":"production"})"), std::string::npos);
    EXPECT_EQ(run(store->set_apns(device.id, "abc", Environment::sandbox)).error().code, "invalid_apns_token");
    EXPECT_EQ(run(store->set_apns("other", "ab", Environment::sandbox)).error().code, "device_not_found");
    EXPECT_EQ(run(store->insert(device)).error(), ApiError::make(409, "device_exists", "Device already exists"));

    // Read back, and the mode is mended on open.
    ::chmod(path.c_str(), 0644);
    store = open_store();
    auto listed = *run(store->list());
    ASSERT_EQ(listed.size(), 1u);
    // The refused calls above left the earlier registration in place.
    device.apns = ApnsRegistration{"ABCDEF", Environment::production};
    EXPECT_EQ(listed[0], device);
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(AuthTest, UnreadableFilesFailTheOpen)
{
    const std::string hash = "[" + std::string("0,") +
                             "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,"
                             "26,27,28,29,30,31]";
    // Left without its closing brace so that each case can add fields or end the object itself.
    const std::string good = R"({"id":"a","name":"n","token_hash":)" + hash;
    struct Case {
        std::string text;
        bool opens;
    };
    // The first two show that apns and paired_at may be absent and that an unknown key is skipped.
    // The rest each break one rule, such as a hash of 2 or 33 numbers, or a number outside 0 to
    // 255. An empty file fails, unlike a missing one.
    const Case cases[] = {
        {"[" + good + "}]", true},
        {"[" + good + R"(,"apns":null,"paired_at":"2025-01-01T01:00:00+01:00","extra":1}])", true},
        {"[" + good + R"(,"name":"again"}])", false},
        {"[" + good + R"(,"apns":{"token":"ab","environment":"beta"}}])", false},
        {"[" + good + R"(,"paired_at":"yesterday"}])", false},
        {R"([{"id":"a","name":"n","token_hash":[1,2]}])", false},
        {"[" + std::string(good).replace(good.find("31]"), 3, "256]") + "}]", false},
        {"[" + std::string(good).replace(good.find("31]"), 3, "31,0]") + "}]", false},
        {"[" + std::string(good).replace(good.find("31]"), 3, "-1]") + "}]", false},
        {R"([{"id":"a","token_hash":)" + hash + "}]", false},
        {"[" + good + "}", false},
        {"{}", false},
        {"", false},
    };
    for (const auto& c : cases) {
        {
            // The inner block closes the stream, so the text is on disk before the store reads it.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << c.text;
        }
        auto opened = JsonDeviceStore::open(path, *runtime, base::Log());
        EXPECT_EQ(opened.has_value(), c.opens) << c.text;
        if (!opened) {
            EXPECT_EQ(opened.error().code, "device_store_error");
            EXPECT_EQ(opened.error().message, "Could not read or save the paired devices");
        }
    }
    // The offset is converted to UTC.
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << cases[1].text;
    }
    store = open_store();
    EXPECT_EQ(run(store->list())->at(0).paired_at, *base::parse_rfc3339("2025-01-01T00:00:00Z"));
}

TEST_F(AuthTest, FailedSavesAndTheRetryOfAnUnsavedRemoval)
{
    // Short, so that the store's own retry comes well within the wait at the end of the test.
    store = open_store({.retry_interval = 100ms});
    Pairing pairing(fake.sources());
    fake.queue({0, 0, 0, 1});
    pairing.new_code();
    auto first = pair(pairing, "000001");
    ASSERT_TRUE(first);
    // A folder where the file goes: the rename fails, whoever we are.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);

    fake.queue({0, 0, 0, 2});
    pairing.new_code();
    auto second = pair(pairing, "000002");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().status, 500);
    EXPECT_EQ(second.error().code, "device_store_error");
    EXPECT_EQ(second.error().message, "Could not read or save the paired devices");
    ASSERT_TRUE(second.error().detail);
    EXPECT_NE(second.error().detail->find("rename"), std::string::npos);
    // A failed insertion leaves the list as it was, whereas a failed removal further down keeps
    // its effect in memory. A phone is thus not accepted before it is saved, and a revoked one is
    // refused even if saving fails.
    EXPECT_EQ(run(store->list())->size(), 1u);                 // not paired
    EXPECT_EQ(pair(pairing, "000002").error(), invalid_code);  // and the code is used up

    // A removal whose save fails still takes effect at once.
    auto removed = run(store->remove(first->device_id));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().code, "device_store_error");
    EXPECT_EQ(*run(authenticate(*store, first->token)), std::nullopt);
    EXPECT_TRUE(run(store->unsaved()));
    // The second removal looks at the list in memory, where the device is already gone, although
    // the file change is still owed.
    EXPECT_EQ(run(store->remove(first->device_id)).error(), ApiError::make(404, "device_not_found", "Unknown device"));

    // Going while the save still fails leaves one record.
    run(store->flush());
    auto records = sink->taken();
    // Just the flush has logged: the failed pairing, the failed removal and any retry in between
    // left no record in the sink.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, base::LogLevel::error);
    EXPECT_EQ(records[0].category, "sync");
    EXPECT_TRUE(records[0].message.starts_with("tavelin-sync: a revoked device is still in devices.json: "))
        << records[0].message;
    EXPECT_TRUE(records[0].message.ends_with("\tcode=device_store_error")) << records[0].message;

    // Once the folder is gone the store saves by itself, with no request.
    std::filesystem::remove(path);
    // Waits at most about 4 s for a retry due every 100 ms. The file appears by a rename, so once
    // it exists its content is complete.
    for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(read_file(path), "[]");
    EXPECT_FALSE(run(store->unsaved()));
}

TEST_F(AuthTest, ListSavesAPendingRemoval)
{
    // An hour keeps the timed retry out of the test, so the save seen below must come from the
    // listing itself.
    store = open_store({.retry_interval = 1h});
    Device device;
    device.id = "a";
    device.name = "n";
    ASSERT_TRUE(run(store->insert(device)));
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    ASSERT_FALSE(run(store->remove("a")));
    // The listing answers from memory even though its own attempt to save fails.
    EXPECT_TRUE(run(store->list())->empty());  // fails again, quietly
    std::filesystem::remove(path);
    EXPECT_TRUE(run(store->list())->empty());
    EXPECT_EQ(read_file(path), "[]");
    EXPECT_FALSE(run(store->unsaved()));
    EXPECT_TRUE(sink->taken().empty());
}

// Listings share the store's lock, but one that comes while a change holds
// it waits for the change's save, and then sees the change.
TEST_F(AuthTest, AListingWaitsForAChangeUnderWay)
{
    // One blocking thread, held: a save waits until it is let go.
    runtime = std::move(*base::Runtime::create({.worker_threads = 3, .max_blocking_threads = 1}));
    store = open_store();
    // These insertions must finish before the blocking thread is taken, as their saves need it
    // too.
    for (std::string id : {"a", "b"}) {
        Device device;
        device.id = id;
        device.name = "n";
        ASSERT_TRUE(run(store->insert(device)));
    }
    std::promise<void> let_go;
    // Occupies the only blocking thread until the promise is set, which stops the removal in the
    // middle of its save.
    runtime->spawn_blocking_detached([held = let_go.get_future().share()] { held.wait(); });
    // The notes come from the test thread and from workers.
    std::mutex mutex;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(what));
    };
    auto ids = [](const std::vector<Device>& devices) {
        std::string out;
        for (const auto& device : devices)
            out += device.id;
        return out;
    };
    // Each runs at once up to where it waits: the removal to its save,
    // holding the lock; the listing after it to the lock.
    auto started = runtime->block_on([&]() -> base::Task<std::pair<std::future<void>, std::future<void>>> {
        note("listed " + ids(*co_await store->list()));
        auto executor = co_await boost::asio::this_coro::executor;
        // Spawned before the listing so that it gets the lock first; the other way round the
        // listing would still see both devices.
        auto removed = boost::asio::co_spawn(
            executor,
            [&]() -> base::Task<void> {
                auto result = co_await store->remove("a");
                note(result ? "removed" : "removal failed");
            },
            boost::asio::use_future);
        auto listed = boost::asio::co_spawn(
            executor, [&]() -> base::Task<void> { note("listed " + ids(*co_await store->list())); },
            boost::asio::use_future);
        // Hands the futures out instead of waiting for them here: the removal cannot end until the
        // test thread lets the blocker go, and that thread is inside block_on until this returns.
        co_return std::pair(std::move(removed), std::move(listed));
    }());
    // Noted before the promise is set, so it comes ahead of whatever follows the save. A listing
    // that did not wait could have put its note before this one.
    note("let go");
    let_go.set_value();
    started.first.get();
    started.second.get();
    // The listing waited for the removal, so it saw its change; the two
    // notes after the save come from two threads, in either order.
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(std::vector(order.begin(), order.begin() + 2), (std::vector<std::string>{"listed ab", "let go"}));
    // Compared as a set because the order of these two is open; "listed b" is the proof that the
    // listing saw the removal.
    EXPECT_EQ(std::set(order.begin() + 2, order.end()), (std::set<std::string>{"removed", "listed b"}));
}

}  // namespace
}  // namespace tavelin::sync
