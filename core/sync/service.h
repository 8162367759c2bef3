#pragma once
// The interface's SyncService: the phone server of one data directory over
// its routine service's scheduler, with the paired devices of "devices.json"
// and the pairing state, both kept for the service's life across starts and
// stops. The core entry makes it from a routine service (syncservice_new).
//
// Threads: every method runs on the caller's thread and several may run at
// once; the ones that bind, wait for the server or touch the device store
// block on the core's runtime and abort when called on one of its threads.
// The serving task runs on the runtime.

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/ffi/ffi.h"
#include "core/scheduler/scheduler.h"
#include "core/sync/sync.h"

namespace tavelin::sync {

// NotFound for a 404, else Storage; "{message}: {detail}" when there is a detail.
[[nodiscard]] ffi::SyncError sync_error(const sync::ApiError& error);

// "ip:port", an IPv6 address in brackets.
[[nodiscard]] std::string address_text(const boost::asio::ip::tcp::endpoint& address);

// "tavelin://pair?host={address}&code={code}" with the brackets written %5B and %5D.
[[nodiscard]] std::string pairing_link(std::string_view address, std::string_view code);

// What the phone server runs over. `routines` is held for the service's
// life: it keeps the scheduler, its store and the core's runtime alive.
struct SyncHost {
    ffi::Ref<ffi::RoutineService> routines;
    scheduler::Scheduler scheduler;  // the routine service's
    std::shared_ptr<base::Runtime> runtime;
    base::Log log;                   // the core's; the service logs as "sync"
    std::filesystem::path data_dir;  // beside the agents' folder
};

class SyncServiceObject final : public ffi::SyncService {
public:
    // Opens "devices.json" in the data folder; nothing listens yet.
    [[nodiscard]] static tl::expected<ffi::Ref<SyncServiceObject>, ffi::SyncError> create(SyncHost host,
                                                                                          std::string version);

    // Signals a running server to shut down without waiting for it, then
    // saves a revocation the file still lacks.
    ~SyncServiceObject() override;

    tl::expected<ffi::FfiPairingInfo, ffi::SyncError> begin_pairing() override;
    tl::expected<std::vector<ffi::FfiPairedDevice>, ffi::SyncError> list_devices() override;
    tl::expected<void, ffi::SyncError> revoke_device(std::string id) override;
    tl::expected<ffi::FfiSyncStatus, ffi::SyncError> start(ffi::FfiSyncOptions options) override;
    ffi::FfiSyncStatus status() override;
    // Waits up to five seconds for the requests in flight.
    void stop() override;

private:
    struct Server {
        boost::asio::ip::tcp::endpoint address;
        base::CancellationToken shutdown;
        // Cancels the serving task when it outlasts the wait of stop().
        base::CancellationToken abort;
        std::shared_future<void> ended;

        [[nodiscard]] bool live() const;
    };

    SyncServiceObject(SyncHost host, std::shared_ptr<sync::JsonDeviceStore> devices, std::string version);

    [[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> address();

    // Declared first, so the runtime the stores use goes last.
    ffi::Ref<ffi::RoutineService> routines_;
    std::shared_ptr<base::Runtime> runtime_;
    base::Log log_;
    std::shared_ptr<sync::JsonDeviceStore> devices_;
    std::shared_ptr<sync::Pairing> pairing_;
    std::shared_ptr<sync::SyncBackend> backend_;
    std::mutex server_mutex_;
    std::optional<Server> server_;  // guarded by server_mutex_
};

}  // namespace tavelin::sync
