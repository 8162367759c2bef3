#pragma once
// Pairing a phone with a one-time six-digit code, the bearer tokens of paired
// phones, and the paired-device store over devices.json.
//
// Threads: Pairing may be used from any thread; its lock is short and never
// held across a wait. DeviceStore operations are coroutines for the core
// runtime's workers; JsonDeviceStore orders them with an asynchronous lock
// taken in arrival order and held across the save, which runs on the
// blocking pool: listings share it, a change holds it alone.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/log.h"
#include "core/base/poison.h"
#include "core/base/runtime.h"
#include "core/base/time.h"
#include "core/sync/api.h"
#include "core/sync/error.h"

namespace tavelin::sync {

using TokenHash = std::array<std::uint8_t, 32>;

struct ApnsRegistration {
    std::string token;
    Environment environment = Environment::sandbox;

    friend bool operator==(const ApnsRegistration&, const ApnsRegistration&) = default;
};

struct Device {
    std::string id;
    std::string name;
    TokenHash token_hash{};
    std::optional<ApnsRegistration> apns;
    std::optional<base::SystemTime> paired_at;

    friend bool operator==(const Device&, const Device&) = default;
};

struct PairResponse {
    std::string token;
    std::string device_id;
};

// Compact JSON of the answer of POST /v1/pair.
[[nodiscard]] std::string to_json(const PairResponse& response);

// False for different lengths; otherwise every byte pair is compared.
[[nodiscard]] bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
[[nodiscard]] bool same_bytes(std::string_view a, std::string_view b);

[[nodiscard]] TokenHash sha256(std::string_view text);

// Drops control and invisible format characters, trims white space, keeps
// at most 64 scalar values and trims the end again.
[[nodiscard]] std::string clean_device_name(std::string_view name);

// The list edits the store makes on a copy.
[[nodiscard]] ApiResult<void> insert_device(std::vector<Device>& devices, Device device);
[[nodiscard]] ApiResult<void> set_apns(std::vector<Device>& devices, std::string_view id, std::string token,
                                       Environment environment);

// The devices file: a compact array of devices in list order.
[[nodiscard]] std::string devices_to_json(const std::vector<Device>& devices);
// Fails with the reader's text on malformed JSON, a repeated key, a missing
// or mistyped field.
[[nodiscard]] tl::expected<std::vector<Device>, std::string> devices_from_json(std::string_view text);

// The 500 every device-store failure answers, with `detail` logged.
[[nodiscard]] ApiError device_store_error(std::string detail);

class DeviceStore {
public:
    virtual ~DeviceStore() = default;
    virtual base::Task<ApiResult<std::vector<Device>>> list() = 0;
    // The same list, shared rather than copied: what every request's bearer
    // check reads. It does not change once handed out.
    virtual base::Task<ApiResult<std::shared_ptr<const std::vector<Device>>>> snapshot();
    virtual base::Task<ApiResult<void>> insert(Device device) = 0;
    virtual base::Task<ApiResult<void>> set_apns(std::string id, std::string token, Environment environment) = 0;
    virtual base::Task<ApiResult<void>> remove(std::string id) = 0;
};

// The id of the device whose token hash matches `token`, the last in list
// order when several do; every device is compared.
[[nodiscard]] base::Task<ApiResult<std::optional<std::string>>> authenticate(DeviceStore& store, std::string token);

struct DeviceStoreOptions {
    // While a removal is missing from the file, the save is tried again this often.
    std::chrono::milliseconds retry_interval{30000};
};

class JsonDeviceStore final : public DeviceStore {
public:
    // Reads `path` (a missing file is an empty store) and sets its mode to
    // 0600. Saves run on `runtime`'s blocking pool; `runtime` must outlive
    // the store.
    [[nodiscard]] static ApiResult<std::shared_ptr<JsonDeviceStore>> open(std::filesystem::path path,
                                                                          base::Runtime& runtime, base::Log log,
                                                                          DeviceStoreOptions options = {});

    // The atomic save: a fresh 0600 file beside `path`, synced, renamed over
    // it, the folder synced.
    [[nodiscard]] static ApiResult<void> write(const std::filesystem::path& path, const std::vector<Device>& devices);

    ~JsonDeviceStore() override;

    base::Task<ApiResult<std::vector<Device>>> list() override;
    base::Task<ApiResult<std::shared_ptr<const std::vector<Device>>>> snapshot() override;
    base::Task<ApiResult<void>> insert(Device device) override;
    base::Task<ApiResult<void>> set_apns(std::string id, std::string token, Environment environment) override;
    base::Task<ApiResult<void>> remove(std::string id) override;

    // For the owner's going: when a removal is still unsaved, tries once
    // more and logs "tavelin-sync: a revoked device is still in
    // devices.json: {reason}" when that fails too.
    base::Task<void> flush();

    // Whether the list in memory holds a removal the file lacks.
    base::Task<bool> unsaved();

private:
    struct Inner;
    explicit JsonDeviceStore(std::shared_ptr<Inner> inner);
    std::shared_ptr<Inner> inner_;
};

struct PairingSources {
    std::function<base::SystemTime()> wall_clock = [] { return std::chrono::system_clock::now(); };
    std::function<std::chrono::steady_clock::time_point()> monotonic_clock = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::span<std::uint8_t>)> random;  // default: the system's generator
};

class Pairing {
public:
    explicit Pairing(PairingSources sources = {});

    // Issues the one pending code (six digits, valid 300 s); an earlier code
    // is discarded.
    std::pair<std::string, base::SystemTime> new_code();

    // Trades the pending code for a new device and its token.
    base::Task<ApiResult<PairResponse>> exchange(DeviceStore& store, std::string code, std::string device_name);

private:
    struct State {
        std::optional<std::pair<std::string, base::SystemTime>> current;
        std::deque<std::chrono::steady_clock::time_point> failures;
    };
    PairingSources sources_;
    base::Poisonable<State> state_;
};

}  // namespace tavelin::sync
