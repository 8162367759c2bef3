#pragma once
// The user interface's side of the phone sync server: switching it on and
// off (and remembering that for the next launch), the paired phones and
// their revocation, and a pairing offer with its QR code. Every core call
// runs on the model's executor, off the main thread, and its result is
// posted back to the main thread; `changed` follows every field that
// changes.
//
// Threads: main thread only, asserted; the model waits for its calls in
// flight when it goes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QImage>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include "bindings_generated.h"
#include "core/base/log.h"
#include "ui/app/tabs/profile.h"

namespace tavelin::settings {

// Any core error as the text to show.
struct SyncFailure {
    explicit SyncFailure(const std::exception& error);
    QString message;
};

// Runs `work` off the main thread.
using SyncExecutor = std::function<void(std::function<void()> work)>;

struct PhoneSyncOptions {
    std::uint16_t port = 8787;
    // Empty: the model's own thread pool.
    SyncExecutor executor;
};

class PhoneSyncModel final : public QObject {
    Q_OBJECT

public:
    using Executor = SyncExecutor;
    using Options = PhoneSyncOptions;

    static constexpr const char* mockText = "tavelin runs with the mock agent (TAVELIN_MOCK_AGENT=1).";
    static constexpr const char* noCoreText = "The tavelin core did not start.";
    static constexpr const char* unsavedText = "Could not save this setting, so the next launch may not match it.";

    // With a service `unavailable` is ignored; without one it says why
    // (none: noCoreText). `profile` may be null (no store).
    PhoneSyncModel(std::shared_ptr<bindings::SyncServiceProtocol> service, std::optional<QString> unavailable,
                   std::shared_ptr<tabs::Profile> profile, base::Log log, PhoneSyncOptions options = {});
    ~PhoneSyncModel() override;

    // Switches on when the stored setting is true; else nothing.
    void restore();
    // Dropped while another switch is in flight.
    void setEnabled(bool on);
    void refreshDevices(std::function<void()> done = {});
    // One revocation per device at a time.
    void revoke(const bindings::FfiPairedDevice& device);
    void beginPairing(std::function<void()> done = {});
    void clearPairing();

    [[nodiscard]] bool hasService() const { return service_ != nullptr; }
    [[nodiscard]] const std::optional<QString>& unavailable() const { return unavailable_; }
    [[nodiscard]] const std::optional<bindings::FfiSyncStatus>& status() const { return status_; }
    [[nodiscard]] bool busy() const { return busy_; }
    [[nodiscard]] const std::optional<QString>& serverError() const { return serverError_; }
    [[nodiscard]] const std::vector<bindings::FfiPairedDevice>& devices() const { return devices_; }
    [[nodiscard]] const std::optional<QString>& devicesError() const { return devicesError_; }
    [[nodiscard]] const std::set<std::string>& revoking() const { return revoking_; }
    [[nodiscard]] const std::optional<bindings::FfiPairingInfo>& pairing() const { return pairing_; }
    [[nodiscard]] const std::optional<QImage>& pairingQR() const { return pairingQR_; }
    [[nodiscard]] const std::optional<QString>& pairingError() const { return pairingError_; }

signals:
    void changed();

private:
    // Runs `work` off the main thread, then `then` with its value on it
    // while the model lives.
    template <class Work, class Then>
    void call(Work work, Then then);

    template <class T>
    void set(T& field, T value);
    // The new state stored; the text to show when that failed.
    [[nodiscard]] std::optional<QString> save(bool on);
    // The switch's last steps: its error shown, not busy, the devices reloaded.
    void endSwitch(std::optional<QString> error);

    std::shared_ptr<bindings::SyncServiceProtocol> service_;
    std::optional<QString> unavailable_;
    std::shared_ptr<tabs::Profile> profile_;
    base::Log log_;
    Options options_;
    QThreadPool pool_;

    std::optional<bindings::FfiSyncStatus> status_;
    bool busy_ = false;
    std::optional<QString> serverError_;
    std::vector<bindings::FfiPairedDevice> devices_;
    std::optional<QString> devicesError_;
    std::set<std::string> revoking_;
    std::optional<bindings::FfiPairingInfo> pairing_;
    std::optional<QImage> pairingQR_;
    std::optional<QString> pairingError_;
};

}  // namespace tavelin::settings
