/*
 * Keeps the paired devices in a JSON file, checks device tokens against them, and exchanges a
 * short-lived six-digit code for a new token. The exchange stores the token's SHA-256 and hands
 * the token itself to the device; authenticate() hashes what it is given and searches a snapshot
 * of the list. The JSON store works under a coroutine lock: it changes a copy, writes that on a
 * blocking thread and then swaps the shared pointer, so snapshots already handed out do not
 * change. Removal is the exception: it takes effect in memory first, and a failed save is tried
 * again by later calls and by a background task.
 */
#include "core/sync/auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/random.h"
#include "core/base/text.h"

namespace tavelin::sync {

namespace {

constexpr std::string_view store_message = "Could not read or save the paired devices";
constexpr auto code_lifetime = std::chrono::seconds(300);
constexpr auto failure_window = std::chrono::seconds(60);
constexpr std::size_t failure_limit = 5;

// Control characters, the soft hyphen, zero-width and bidirectional marks, the byte order mark and
// annotation marks. Left in, they could make a name look empty, look like another one or display
// in a different order.
bool is_removed_from_names(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
           c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// Keeps the start by adding the offset of the trimmed view to its length: for " ab " the offset is
// 1 and the length 2, so the first three bytes, " ab", are returned.
std::string trim_end(std::string text)
{
    auto trimmed = base::trim_white_space(text);
    // trim_white_space trims both ends; the start is already clean here.
    return std::string(text.data(), static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

std::string system_error(std::string_view what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

// A missing push registration or pairing time is written as null, which device_from_json reads the
// same way as an absent key. The hash becomes an array of 32 integers.
nlohmann::ordered_json device_json(const Device& device)
{
    nlohmann::ordered_json object;
    object["id"] = device.id;
    object["name"] = device.name;
    auto hash = nlohmann::ordered_json::array();
    for (auto byte : device.token_hash)
        hash.push_back(byte);
    object["token_hash"] = std::move(hash);
    if (device.apns) {
        nlohmann::ordered_json apns;
        apns["token"] = device.apns->token;
        apns["environment"] = device.apns->environment == Environment::sandbox ? "sandbox" : "production";
        object["apns"] = std::move(apns);
    } else {
        object["apns"] = nullptr;
    }
    object["paired_at"] = device.paired_at ? nlohmann::ordered_json(base::rfc3339_utc(*device.paired_at)) : nullptr;
    return object;
}

// Stops at the first problem and names the device by its position, counted from 0. Unknown keys
// are ignored, and empty or repeated ids are not looked for.
tl::expected<Device, std::string> device_from_json(const nlohmann::ordered_json& value, std::size_t index)
{
    auto where = "device " + std::to_string(index) + ": ";
    if (!value.is_object())
        return tl::unexpected(where + "expected an object");
    Device device;
    auto text = [&](const char* key) -> tl::expected<std::string, std::string> {
        auto it = value.find(key);
        if (it == value.end())
            return tl::unexpected(where + "missing field `" + key + "`");
        if (!it->is_string())
            return tl::unexpected(where + "`" + key + "` is not a string");
        return it->get<std::string>();
    };
    auto id = text("id");
    if (!id)
        return tl::unexpected(id.error());
    auto name = text("name");
    if (!name)
        return tl::unexpected(name.error());
    device.id = std::move(*id);
    device.name = std::move(*name);
    auto hash = value.find("token_hash");
    if (hash == value.end())
        return tl::unexpected(where + "missing field `token_hash`");
    if (!hash->is_array() || hash->size() != 32)
        return tl::unexpected(where + "`token_hash` is not an array of 32 integers");
    for (std::size_t i = 0; i < 32; ++i) {
        const auto& byte = (*hash)[i];
        // The type is tested before the value because get() throws on something that is not a
        // number. So -1, 1.5 and "7" fail the first test, 256 fails the second, and 255 is
        // accepted.
        if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255)
            return tl::unexpected(where + "`token_hash` holds a value that is not an integer from 0 to 255");
        device.token_hash[i] = static_cast<std::uint8_t>(byte.get<std::uint64_t>());
    }
    if (auto apns = value.find("apns"); apns != value.end() && !apns->is_null()) {
        if (!apns->is_object())
            return tl::unexpected(where + "`apns` is not an object");
        auto token = apns->find("token");
        auto environment = apns->find("environment");
        if (token == apns->end() || !token->is_string())
            return tl::unexpected(where + "`apns.token` is not a string");
        if (environment == apns->end() || !environment->is_string() ||
            (*environment != "sandbox" && *environment != "production"))
            return tl::unexpected(where + "`apns.environment` is not \"sandbox\" or \"production\"");
        device.apns = ApnsRegistration{token->get<std::string>(),
                                       *environment == "sandbox" ? Environment::sandbox : Environment::production};
    }
    if (auto paired = value.find("paired_at"); paired != value.end() && !paired->is_null()) {
        if (!paired->is_string())
            return tl::unexpected(where + "`paired_at` is not a string");
        auto instant = base::parse_rfc3339(paired->get<std::string>());
        if (!instant)
            return tl::unexpected(where + "`paired_at`: " + instant.error().message);
        device.paired_at = *instant;
    }
    return device;
}

}  // namespace

std::string to_json(const PairResponse& response)
{
    nlohmann::ordered_json object;
    object["token"] = response.token;
    object["device_id"] = response.device_id;
    return base::to_json_text(object);
}

// The loop runs to the end whatever it finds, so its time does not tell how many leading bytes
// matched. Different lengths are told apart at once; for token hashes the length is fixed.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    if (a.size() != b.size())
        return false;
    std::uint8_t difference = 0;
    // A bit set in the result stays set: 0x41 ^ 0x41 adds nothing, 0x41 ^ 0x43 leaves 0x02, and no
    // later byte can clear it.
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

bool same_bytes(std::string_view a, std::string_view b)
{
    return same_bytes(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                      std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

TokenHash sha256(std::string_view text)
{
    TokenHash hash{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), hash.data());
    return hash;
}

// Unwanted characters go first, since one at either end would shield the white space behind it
// from trimming. The result may be empty, which Pairing::exchange refuses.
std::string clean_device_name(std::string_view name)
{
    std::string kept;
    for (char32_t c : base::decode_utf8(name))
        if (!is_removed_from_names(c))
            base::append_utf8(kept, c);
    std::string trimmed(base::trim_white_space(kept));
    std::string cut;
    std::size_t count = 0;
    for (char32_t c : base::decode_utf8(trimmed)) {
        // Counts code points, not bytes, so a character is never split: 64 two-byte letters are
        // kept whole as 128 bytes. The loop stops on meeting the 65th.
        if (count++ == 64)
            break;
        base::append_utf8(cut, c);
    }
    // The cut can fall just after a space inside the name. With 63 letters, a space and more
    // letters, the cut text ends in that space and the result is the 63 letters.
    return trim_end(std::move(cut));
}

ApiResult<void> insert_device(std::vector<Device>& devices, Device device)
{
    for (const auto& listed : devices)
        if (listed.id == device.id)
            return tl::unexpected(ApiError::make(409, "device_exists", "Device already exists"));
    devices.push_back(std::move(device));
    return {};
}

// The token is checked before the device is looked up, so a malformed token for an unknown id
// gives 400, not 404. It needs an even, non-zero number of hex digits: "abc" is refused, "abcd"
// passes. An earlier registration is replaced.
ApiResult<void> set_apns(std::vector<Device>& devices, std::string_view id, std::string token, Environment environment)
{
    bool hex = !token.empty() && token.size() % 2 == 0;
    for (char c : token)
        hex = hex && base::hex_digit_value(c) >= 0;
    if (!hex)
        return tl::unexpected(ApiError::make(400, "invalid_apns_token", "APNs token must be hex"));
    for (auto& device : devices) {
        if (device.id == id) {
            device.apns = ApnsRegistration{std::move(token), environment};
            return {};
        }
    }
    return tl::unexpected(ApiError::make(404, "device_not_found", "Unknown device"));
}

std::string devices_to_json(const std::vector<Device>& devices)
{
    auto array = nlohmann::ordered_json::array();
    for (const auto& device : devices)
        array.push_back(device_json(device));
    return base::to_json_text(array);
}

// All or nothing: one bad entry refuses the whole list, so a later save cannot silently drop a
// device that failed to parse.
tl::expected<std::vector<Device>, std::string> devices_from_json(std::string_view text)
{
    auto parsed = base::parse_ordered_json(text);
    if (!parsed)
        return tl::unexpected(parsed.error().message);
    if (!parsed->is_array())
        return tl::unexpected(std::string("expected an array of devices"));
    std::vector<Device> devices;
    for (std::size_t i = 0; i < parsed->size(); ++i) {
        auto device = device_from_json((*parsed)[i], i);
        if (!device)
            return tl::unexpected(device.error());
        devices.push_back(std::move(*device));
    }
    return devices;
}

// The message is the same for every cause; the path and the system's reason go into the detail,
// which flush() relies on when it logs a failed save.
ApiError device_store_error(std::string detail)
{
    return ApiError::internal("device_store_error", std::string(store_message), std::move(detail));
}

// Builds the snapshot from list(). JsonDeviceStore turns this round, with list() copying its
// snapshot(), because it already holds a shared list.
base::Task<ApiResult<std::shared_ptr<const std::vector<Device>>>> DeviceStore::snapshot()
{
    CO_TRY(auto devices, co_await list());
    co_return std::make_shared<const std::vector<Device>>(std::move(devices));
}

// An error means the store could not be read; an empty optional means that no device has this
// token. Callers need to keep the two apart.
base::Task<ApiResult<std::optional<std::string>>> authenticate(DeviceStore& store, std::string token)
{
    auto hash = sha256(token);
    // The plain token is not needed once hashed, so it is wiped before the coroutine can be
    // suspended with it in its frame.
    base::wipe(token);
    auto devices = co_await store.snapshot();
    if (!devices)
        co_return tl::unexpected(devices.error());
    std::optional<std::string> found;
    // The search goes on after a match, so the time does not show the device's place in the list.
    for (const auto& device : **devices)
        if (same_bytes(device.token_hash, hash))
            found = device.id;
    co_return found;
}

// ---------------------------------------------------------------------------
// JsonDeviceStore

namespace {

// A lock for coroutines, handed on in arrival order: shared by readers, held
// alone by a writer. A reader that comes while a writer waits waits too.
class AsyncLock {
public:
    // Holds the lock until destroyed. A move empties the source, so the lock is released once, by
    // the last holder.
    class Guard {
    public:
        Guard(AsyncLock* lock, bool shared) : lock_(lock), shared_(shared) {}
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), shared_(other.shared_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard()
        {
            if (lock_)
                lock_->unlock(shared_);
        }

    private:
        AsyncLock* lock_;
        bool shared_;
    };

    base::Task<Guard> lock() { return take(false); }
    base::Task<Guard> lock_shared() { return take(true); }

private:
    struct Waiter {
        bool shared;
        std::function<void()> resume;
    };

    // Completes once the lock is held, either at once or after waiting in the queue. The caller
    // then owns the guard.
    base::Task<Guard> take(bool shared)
    {
        // Free, it is taken here: no trip through the executor.
        if (try_take(shared))
            co_return Guard(this, shared);
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this, shared](auto handler) {
                // std::function needs a copyable callable and the completion handler may be
                // move-only, so the handler is held through a shared pointer.
                auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
                auto resume = [waiting] {
                    auto executor = boost::asio::get_associated_executor(*waiting);
                    // Posted to the waiter's own executor, so the waiting coroutine does not run
                    // inside another one's unlock() or inside this initiation.
                    boost::asio::post(executor, std::move(*waiting));
                };
                std::unique_lock guard(mutex_);
                // Checked again under the mutex, because the holder may have left since try_take
                // failed. Queueing without this check could leave a waiter that no unlock() would
                // ever wake.
                if (free_for(shared)) {
                    taken(shared);
                    guard.unlock();
                    resume();
                    return;
                }
                waiters_.push_back(Waiter{shared, std::move(resume)});
            },
            boost::asio::use_awaitable);
        // The hold was already recorded by taken(), here or in unlock(), so the guard must not
        // count it again.
        co_return Guard(this, shared);
    }

    bool try_take(bool shared)
    {
        std::lock_guard guard(mutex_);
        if (!free_for(shared))
            return false;
        taken(shared);
        return true;
    }

    // Under mutex_.
    bool free_for(bool shared) const { return waiters_.empty() && !writer_ && (shared || readers_ == 0); }
    void taken(bool shared)
    {
        if (shared)
            ++readers_;
        else
            writer_ = true;
    }

    // Passes the lock straight to the next waiters before letting go of the mutex, so a newcomer
    // cannot slip in between the release and their resumption.
    void unlock(bool shared)
    {
        std::vector<std::function<void()>> next;
        {
            std::lock_guard guard(mutex_);
            if (shared)
                --readers_;
            else
                writer_ = false;
            // In order: the readers up to the next writer, or that writer
            // once the last reader is out. They hold it from here.
            while (!waiters_.empty() && !writer_ && (waiters_.front().shared || readers_ == 0)) {
                // With reader, reader, writer, reader queued and a writer leaving, the first two
                // readers get in and the writer stops the loop. When both are out the writer goes,
                // and the last reader follows it.
                taken(waiters_.front().shared);
                next.push_back(std::move(waiters_.front().resume));
                waiters_.pop_front();
            }
        }
        // Called after the mutex is released, so a resumed coroutine that uses this lock does not
        // have to contend with this call.
        for (auto& resume : next)
            resume();
    }

    std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> waiters_;
};

}  // namespace

// Held by the store through a shared pointer so that the retry task can keep a weak one. The
// runtime is not owned and must outlive the store.
struct JsonDeviceStore::Inner {
    std::filesystem::path path;
    base::Runtime* runtime = nullptr;
    base::Log log;
    DeviceStoreOptions options;
    AsyncLock lock;
    // Under `lock`; a change replaces the list, so a snapshot taken stays whole.
    std::shared_ptr<const std::vector<Device>> devices = std::make_shared<const std::vector<Device>>();
    // True while the file may still hold a device that memory has dropped; remove() is what sets
    // it. `retrying` keeps a second retry task from starting. Both are read and changed under
    // `lock`.
    bool unsaved = false;
    bool retrying = false;

    // Writes the list it is given and leaves `devices` and `unsaved` to the caller, which must
    // hold `lock` exclusively so that saves do not overtake each other. The list is taken by value
    // because the write runs on another thread.
    base::Task<ApiResult<void>> save(std::vector<Device> list)
    {
        // The call is made before it is awaited: g++ 12 destroys a lambda
        // that is a temporary of a co_await expression twice.
        auto call = runtime->spawn_blocking(
            [target = path, list = std::move(list)] { return JsonDeviceStore::write(target, list); });
        auto saved = co_await std::move(call);
        // There are two layers of failure: the blocking call itself may fail, and the write it ran
        // may report an error. Both reach the caller as a device store error.
        if (!saved)
            co_return tl::unexpected(device_store_error(saved.error().message));
        co_return *saved;
    }

    // Retries an unsaved removal until a save succeeds or the store is gone.
    static base::Task<void> retry_unsaved(std::weak_ptr<Inner> weak, std::chrono::milliseconds interval);
};

JsonDeviceStore::JsonDeviceStore(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

JsonDeviceStore::~JsonDeviceStore() = default;

// Reads the file on the calling thread. A missing file means that no device is paired yet; an
// unreadable or malformed one is an error, so it is not taken for an empty list and overwritten by
// the next save.
ApiResult<std::shared_ptr<JsonDeviceStore>> JsonDeviceStore::open(std::filesystem::path path, base::Runtime& runtime,
                                                                  base::Log log, DeviceStoreOptions options)
{
    auto inner = std::make_shared<Inner>();
    inner->path = std::move(path);
    inner->runtime = &runtime;
    inner->log = std::move(log);
    inner->options = options;
    int fd = ::open(inner->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            return tl::unexpected(device_store_error(system_error("cannot read " + inner->path.string(), errno)));
    } else {
        auto text = base::read_all<std::string>(fd);
        // An existing file is narrowed to its owner, whatever mode it had, and the store does not
        // open if that fails.
        bool chmod_failed = text && ::fchmod(fd, 0600) != 0;
        // Copied before close(), which may change errno.
        int chmod_error = errno;
        ::close(fd);
        if (!text)
            return tl::unexpected(
                device_store_error(system_error("cannot read " + inner->path.string(), text.error())));
        if (chmod_failed)
            return tl::unexpected(
                device_store_error(system_error("cannot set the mode of " + inner->path.string(), chmod_error)));
        auto devices = devices_from_json(*text);
        if (!devices)
            return tl::unexpected(device_store_error(devices.error()));
        inner->devices = std::make_shared<const std::vector<Device>>(std::move(*devices));
    }
    inner->unsaved = false;
    return std::shared_ptr<JsonDeviceStore>(new JsonDeviceStore(std::move(inner)));
}

// Uses nothing of the store but its arguments, so it can run on a blocking thread. The new content
// goes through a temporary file and a rename, and the folder is flushed because the rename is a
// change to the folder.
ApiResult<void> JsonDeviceStore::write(const std::filesystem::path& path, const std::vector<Device>& devices)
{
    auto replaced = base::replace_file(path, devices_to_json(devices),
                                       {.temp_prefix = ".tavelin-devices-", .mode = 0600, .flush_folder = true});
    if (replaced)
        return {};
    using Step = base::ReplaceError::Step;
    const base::ReplaceError& e = replaced.error();
    const std::string file = e.path.string();
    std::string what;
    switch (e.step) {
    case Step::create:
        what = "cannot create " + file;
        break;
    case Step::write:
        what = "cannot write " + file;
        break;
    case Step::flush:
        what = "cannot flush " + file;
        break;
    case Step::close:
        what = "cannot close " + file;
        break;
    case Step::rename:
        what = "cannot rename " + file + " to " + path.string();
        break;
    case Step::open_folder:
        what = "cannot open " + file;
        break;
    case Step::flush_folder:
        what = "cannot flush " + file;
        break;
    }
    return tl::unexpected(device_store_error(system_error(what, e.error)));
}

base::Task<ApiResult<std::vector<Device>>> JsonDeviceStore::list()
{
    CO_TRY(auto devices, co_await snapshot());
    co_return *devices;
}

// Normally takes the shared lock and copies a pointer, so readers do not block each other. The
// exclusive path is for a removal still waiting to be saved.
base::Task<ApiResult<std::shared_ptr<const std::vector<Device>>>> JsonDeviceStore::snapshot()
{
    {
        // The inner scope releases this hold before the exclusive lock is asked for; keeping it
        // would make the coroutine wait for itself.
        auto shared = co_await inner_->lock.lock_shared();
        if (!inner_->unsaved)
            co_return inner_->devices;
    }
    // A removal the file lacks is saved again first.
    auto guard = co_await inner_->lock.lock();
    // Tested again, since another coroutine may have saved between the two locks. A failed save is
    // not reported here: the list in memory is already right, and the flag stays set for the next
    // try.
    if (inner_->unsaved && co_await inner_->save(*inner_->devices))
        inner_->unsaved = false;
    co_return inner_->devices;
}

// The file is written before memory changes, so a failed save leaves the device unpaired in the
// list that authenticate() sees.
base::Task<ApiResult<void>> JsonDeviceStore::insert(Device device)
{
    auto guard = co_await inner_->lock.lock();
    auto copy = *inner_->devices;
    CO_TRY(insert_device(copy, std::move(device)));
    CO_TRY(co_await inner_->save(copy));
    inner_->devices = std::make_shared<const std::vector<Device>>(std::move(copy));
    // The saved list was copied from memory, which already lacked any removed device, so this save
    // settles an outstanding removal too.
    inner_->unsaved = false;
    co_return ApiResult<void>{};
}

base::Task<ApiResult<void>> JsonDeviceStore::set_apns(std::string id, std::string token, Environment environment)
{
    auto guard = co_await inner_->lock.lock();
    auto copy = *inner_->devices;
    // The qualifier picks the free function; the member of the same name would hide it.
    CO_TRY(sync::set_apns(copy, id, std::move(token), environment));
    CO_TRY(co_await inner_->save(copy));
    inner_->devices = std::make_shared<const std::vector<Device>>(std::move(copy));
    inner_->unsaved = false;
    co_return ApiResult<void>{};
}

// Reverses the order used by insert(): a revoked device must stop authenticating even when the
// disk cannot be written.
base::Task<ApiResult<void>> JsonDeviceStore::remove(std::string id)
{
    auto guard = co_await inner_->lock.lock();
    auto devices = *inner_->devices;
    auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.id == id; });
    if (it == devices.end())
        co_return tl::unexpected(ApiError::make(404, "device_not_found", "Unknown device"));
    devices.erase(it);
    // Gone at once, saved or not.
    inner_->devices = std::make_shared<const std::vector<Device>>(devices);
    auto saved = co_await inner_->save(std::move(devices));
    // On failure the caller gets the save error although the device is gone from memory; removing
    // the same id again then gives 404.
    inner_->unsaved = !saved;
    if (inner_->unsaved && !inner_->retrying) {
        inner_->retrying = true;
        // The task receives a weak pointer, so it does not keep a discarded store alive.
        inner_->runtime->spawn(Inner::retry_unsaved(inner_, inner_->options.retry_interval));
    }
    co_return saved;
}

// Makes one attempt to save an outstanding removal and logs a failure, since it has no result to
// return.
base::Task<void> JsonDeviceStore::flush()
{
    auto guard = co_await inner_->lock.lock();
    if (!inner_->unsaved)
        co_return;
    auto saved = co_await inner_->save(*inner_->devices);
    if (saved) {
        inner_->unsaved = false;
        co_return;
    }
    log_api_error(inner_->log,
                  ApiError::internal("device_store_error", std::string(store_message),
                                     "a revoked device is still in devices.json: " + *saved.error().detail));
}

// Takes the exclusive lock, so the answer comes after any save in progress.
base::Task<bool> JsonDeviceStore::unsaved()
{
    auto guard = co_await inner_->lock.lock();
    co_return inner_->unsaved;
}

base::Task<void> JsonDeviceStore::Inner::retry_unsaved(std::weak_ptr<Inner> weak, std::chrono::milliseconds interval)
{
    while (true) {
        co_await base::sleep_for(interval);
        // Held for one round and not during the sleep, so the store can go away between tries. The
        // guard is declared after it and is therefore released before the lock's owner can be
        // destroyed.
        auto inner = weak.lock();
        if (!inner)
            co_return;
        auto guard = co_await inner->lock.lock();
        if (inner->unsaved && co_await inner->save(*inner->devices))
            inner->unsaved = false;
        if (!inner->unsaved) {
            // Cleared under the same lock as `unsaved`, so a removal that fails later sees no task
            // running and starts a new one.
            inner->retrying = false;
            co_return;
        }
    }
}

// ---------------------------------------------------------------------------
// Pairing

Pairing::Pairing(PairingSources sources) : sources_(std::move(sources))
{
    if (!sources_.random)
        sources_.random = [](std::span<std::uint8_t> out) { base::random_bytes(out); };
}

// Replaces any earlier code, which stops working at once. The new one is good for 300 s.
std::pair<std::string, base::SystemTime> Pairing::new_code()
{
    // The largest multiple of 1,000,000 below 2^32 bounds the draw, so every
    // code is equally likely.
    constexpr std::uint32_t bound = 4'294'000'000u;
    std::uint32_t drawn = 0;
    // 2^32 is 4,294,967,296, so the top 967,296 draws are thrown away. Keeping them would give
    // codes 000000 to 967295 one more chance each than the rest.
    do {
        std::array<std::uint8_t, 4> bytes{};
        sources_.random(bytes);
        drawn = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
                bytes[3];
    } while (drawn >= bound);
    auto digits = std::to_string(drawn % 1'000'000u);
    // Pads to six digits: a draw of 5,000,042 leaves 42, which becomes "000042".
    std::string code = std::string(6 - digits.size(), '0') + digits;
    auto expires_at = sources_.wall_clock() + code_lifetime;
    auto state = state_.lock_ignoring_poison();
    // The recorded failures are left alone, so asking for a new code does not lift the rate limit.
    state->current = std::pair(code, expires_at);
    return {code, expires_at};
}

// The state is locked while the code is judged and used up, and released before the store is
// awaited, so the lock is not held across a suspension.
base::Task<ApiResult<PairResponse>> Pairing::exchange(DeviceStore& store, std::string code, std::string device_name)
{
    auto name = clean_device_name(device_name);
    {
        auto state = state_.lock();
        if (!state)
            co_return tl::unexpected(device_store_error("Pairing state unavailable"));
        auto now = sources_.monotonic_clock();
        auto& failures = (*state)->failures;
        // Failures leave the window at exactly 60 s. With five at 0, 10, 20, 30 and 40 s, a try at
        // 59 s is refused; at 60 s the first one drops out and the try is judged.
        while (!failures.empty() && now - failures.front() >= failure_window)
            failures.pop_front();
        // A try refused here is not recorded, so repeated calls do not prolong the block.
        if (failures.size() >= failure_limit)
            co_return tl::unexpected(ApiError::make(429, "pairing_rate_limit", "Too many failed pairing attempts"));
        auto& current = (*state)->current;
        // An empty name, no current code, an expired one and a wrong one all count as failures and
        // get the same answer, which does not reveal the cause.
        bool good = !name.empty() && current && sources_.wall_clock() < current->second &&
                    same_bytes(std::string_view(code), std::string_view(current->first));
        if (!good) {
            failures.push_back(now);
            // The fifth failure within the window also voids the code, so waiting out the limit
            // does not allow more guesses at it.
            if (failures.size() >= failure_limit)
                current.reset();
            co_return tl::unexpected(ApiError::make(400, "invalid_pairing_code", "Pairing code is invalid or expired"));
        }
        // Used up before the device is saved, so two simultaneous exchanges cannot both succeed
        // with one code. If the save then fails, a new code is needed.
        current.reset();
    }
    auto secret = base::random_hex_secret();
    std::string token(secret.view());
    Device device;
    device.id = base::uuid_v4().hyphenated();
    device.name = std::move(name);
    device.token_hash = sha256(token);
    device.paired_at = sources_.wall_clock();
    // Copied now because the device is moved into the store before the response is built.
    auto id = device.id;
    CO_TRY(co_await store.insert(std::move(device)));
    co_return PairResponse{std::move(token), std::move(id)};
}

}  // namespace tavelin::sync
