/*
 * Runs the phone sync server behind the interface's service object and turns its results into
 * interface types. start() binds a listener, spawns the serving task on the runtime and stores its
 * handle in server_; the task's completion callback fulfils the future that live() polls, so a
 * server that ended by itself counts as stopped though server_ is still set. The device store and
 * the pairing state belong to the service, not to one server, so devices can be listed and revoked
 * while nothing listens.
 */
#include "core/sync/service.h"

#include <chrono>
#include <limits>

#include "core/ffi/runtime_guard.h"

namespace tavelin::sync {

namespace {

using boost::asio::ip::tcp;

// The time stop() leaves between the shutdown signal and the abort signal.
constexpr std::chrono::seconds stop_wait{5};

// T stands only in the return type and can't be deduced, so callers name it.
template <class T>
tl::expected<T, ffi::SyncError> fail(ffi::SyncError error)
{
    return tl::unexpected(std::move(error));
}

ffi::FfiPairedDevice to_ffi(const sync::Device& device)
{
    std::optional<ffi::Timestamp> paired;
    if (device.paired_at)
        paired = ffi::from_system_time(*device.paired_at);
    return {device.id, device.name, paired};
}

// A coroutine that outlives the start() call, so it takes its arguments by value. `shutdown` goes
// into serve() itself, `abort` to the wrapper around the whole of it.
base::Task<void> serve_until_aborted(tcp::acceptor listener, sync::App app, base::Log log,
                                     base::CancellationToken shutdown, base::CancellationToken abort)
{
    (void)co_await base::with_cancellation(
        sync::serve(std::move(listener), std::move(app), std::move(log), std::move(shutdown)), std::move(abort));
}

}  // namespace

ffi::SyncError sync_error(const sync::ApiError& error)
{
    std::string message = error.detail ? error.message + ": " + *error.detail : error.message;
    // Only the status picks the kind: a 409 becomes Storage just as a 500 does.
    if (error.status == 404)
        return {ffi::SyncError::NotFound{std::move(message)}};
    return {ffi::SyncError::Storage{std::move(message)}};
}

std::string address_text(const tcp::endpoint& address)
{
    const auto ip = address.address();
    // The brackets keep the address's own colons apart from the port's: ::1 with port 8080 gives
    // "[::1]:8080".
    const std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
    return host + ":" + std::to_string(address.port());
}

std::string pairing_link(std::string_view address, std::string_view code)
{
    // "[::1]:8080" becomes "%5B::1%5D:8080"; the colons stay as they are.
    std::string host;
    for (char c : address) {
        if (c == '[')
            host += "%5B";
        else if (c == ']')
            host += "%5D";
        else
            host += c;
    }
    return "tavelin://pair?host=" + host + "&code=" + std::string(code);
}

bool SyncServiceObject::Server::live() const
{
    // A wait of zero only polls. The future must be valid, so start() fills `ended` before it
    // stores the Server.
    return ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

tl::expected<ffi::Ref<SyncServiceObject>, ffi::SyncError> SyncServiceObject::create(SyncHost host, std::string version)
{
    // Opened before the object is made, so a store that fails to open gives an error and no
    // service.
    auto devices =
        sync::JsonDeviceStore::open(host.data_dir / "devices.json", *host.runtime, host.log.with_category("sync"));
    if (!devices)
        return fail<ffi::Ref<SyncServiceObject>>(sync_error(devices.error()));
    return ffi::Ref<SyncServiceObject>::adopt(
        new SyncServiceObject(std::move(host), std::move(*devices), std::move(version)));
}

// host.runtime is moved from by the time the backend is made, hence *runtime_ there; the log and
// the scheduler are still read from `host`.
SyncServiceObject::SyncServiceObject(SyncHost host, std::shared_ptr<sync::JsonDeviceStore> devices, std::string version)
    : routines_(std::move(host.routines)),
      runtime_(std::move(host.runtime)),
      log_(host.log.with_category("sync")),
      devices_(std::move(devices)),
      pairing_(std::make_shared<sync::Pairing>()),
      backend_(std::make_shared<sync::SchedulerBackend>(host.scheduler.store(), sync::run_control(host.scheduler),
                                                        std::move(version), *runtime_))
{
}

SyncServiceObject::~SyncServiceObject()
{
    {
        // The inner block releases the mutex before the flush, which may block.
        std::lock_guard lock(server_mutex_);
        if (server_)
            server_->shutdown.cancel();
    }
    // The last handle may go on any thread; a runtime thread must not wait.
    if (base::Runtime::on_runtime_thread())
        runtime_->spawn(devices_->flush());
    else
        runtime_->block_on(devices_->flush());
}

// Takes server_mutex_, so it must not be called with that lock held. The endpoint is a copy, and
// the server may have ended by the time the caller uses it.
std::optional<tcp::endpoint> SyncServiceObject::address()
{
    std::lock_guard lock(server_mutex_);
    if (server_ && server_->live())
        return server_->address;
    return std::nullopt;
}

tl::expected<ffi::FfiSyncStatus, ffi::SyncError> SyncServiceObject::start(ffi::FfiSyncOptions options)
{
    ffi::check_off_runtime("SyncService::start");
    {
        // Held from the check to the store into server_, so of two calls at once only one binds
        // and the other gets Conflict. A server that ended by itself passes the check and is
        // replaced.
        std::lock_guard lock(server_mutex_);
        if (server_ && server_->live())
            return fail<ffi::FfiSyncStatus>({ffi::SyncError::Conflict{"the sync server is already running"}});
        auto chosen = sync::listen_address(options.bind_address.value_or(""), options.port, sync::local_interfaces());
        if (!chosen)
            return fail<ffi::FfiSyncStatus>({ffi::SyncError::Invalid{std::move(chosen.error())}});
        auto listener = sync::bind_listener(*runtime_, *chosen);
        if (!listener)
            return fail<ffi::FfiSyncStatus>({ffi::SyncError::Io{listener.error().message}});
        boost::system::error_code error;
        // With port 0 the system picks the port, so the address is read back from the socket.
        const tcp::endpoint bound = listener->local_endpoint(error);
        if (error)
            return fail<ffi::FfiSyncStatus>({ffi::SyncError::Io{error.message()}});

        Server server{bound, {}, {}, {}};
        // Shared with the callback, which needs the promise after start() has returned.
        auto ended = std::make_shared<std::promise<void>>();
        server.ended = ended->get_future().share();
        // The callback captures this copy and not `this`, so it doesn't depend on the service
        // still being there.
        base::Log log = log_;
        runtime_->spawn(serve_until_aborted(std::move(*listener), sync::App{backend_, pairing_, devices_}, log_,
                                            server.shutdown, server.abort),
                        [ended, log](std::exception_ptr escaped) {
                            if (escaped)
                                log.error("the phone server ended: " + base::detail::describe_exception(escaped));
                            // Set whether the task returned or threw: waiters learn only that it
                            // is over.
                            ended->set_value();
                        });
        // The callback touches neither server_ nor the mutex, so a task that is already over here
        // just leaves a future that is ready.
        server_ = std::move(server);
    }
    // Called after the block because status() locks the same mutex through address().
    return status();
}

void SyncServiceObject::stop()
{
    ffi::check_off_runtime("SyncService::stop");
    std::optional<Server> server;
    {
        std::lock_guard lock(server_mutex_);
        // Taken out under the lock but waited for without it: meanwhile address() finds no server,
        // and a second stop() returns at once.
        server = std::exchange(server_, std::nullopt);
    }
    if (!server)
        return;
    server->shutdown.cancel();
    // The abort is only signalled, so stop() can return before the task is over.
    if (server->ended.wait_for(stop_wait) != std::future_status::ready)
        server->abort.cancel();
}

ffi::FfiSyncStatus SyncServiceObject::status()
{
    ffi::check_off_runtime("SyncService::status");
    const std::optional<tcp::endpoint> bound = address();
    std::uint32_t count = 0;
    // A store that can't be listed counts as 0 devices, since the status carries no error; a size
    // beyond 32 bits is capped instead of wrapping.
    if (auto devices = runtime_->block_on(devices_->list()))
        count = static_cast<std::uint32_t>(
            std::min<std::size_t>(devices->size(), std::numeric_limits<std::uint32_t>::max()));
    if (!bound)
        return {false, std::nullopt, false, count};
    return {true, address_text(*bound), sync::is_tailscale(bound->address()), count};
}

tl::expected<ffi::FfiPairingInfo, ffi::SyncError> SyncServiceObject::begin_pairing()
{
    ffi::check_off_runtime("SyncService::begin_pairing");
    const std::optional<tcp::endpoint> bound = address();
    if (!bound)
        return fail<ffi::FfiPairingInfo>({ffi::SyncError::Conflict{"start the sync server before pairing"}});
    auto [code, expires_at] = pairing_->new_code();
    std::string text = address_text(*bound);
    // Built before `text` and `code` are moved into the result.
    std::string link = pairing_link(text, code);
    return ffi::FfiPairingInfo{std::move(code), ffi::from_system_time(expires_at), std::move(text), std::move(link)};
}

tl::expected<std::vector<ffi::FfiPairedDevice>, ffi::SyncError> SyncServiceObject::list_devices()
{
    ffi::check_off_runtime("SyncService::list_devices");
    auto devices = runtime_->block_on(devices_->list());
    if (!devices)
        return fail<std::vector<ffi::FfiPairedDevice>>(sync_error(devices.error()));
    std::vector<ffi::FfiPairedDevice> out;
    out.reserve(devices->size());
    for (const sync::Device& device : *devices)
        out.push_back(to_ffi(device));
    return out;
}

tl::expected<void, ffi::SyncError> SyncServiceObject::revoke_device(std::string id)
{
    ffi::check_off_runtime("SyncService::revoke_device");
    auto removed = runtime_->block_on(devices_->remove(std::move(id)));
    if (!removed)
        return fail<void>(sync_error(removed.error()));
    return {};
}

}  // namespace tavelin::sync
