/*
 * Turns calls to the sync service into fields that the user interface reads, with a signal for
 * each real change. Service calls go through call(): attempt() runs them on the executor and
 * catches failures, and the outcome is queued to the main thread, where set() stores it. A switch
 * holds busy_ from setEnabled() to endSwitch(), which then reloads the devices. A revocation also
 * ends with a reload, before its id leaves revoking_.
 */
#include "ui/app/settings/phone_sync_model.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include "ui/app/common/main_thread.h"
#include "ui/app/settings/qr_code.h"

namespace tavelin::settings {

namespace {

// What a core call gave: its value or the failure's text.
template <class T>
struct Outcome {
    // Empty exactly when the call threw; `failure` is filled only then.
    std::optional<T> value;
    QString failure;
};

// Runs `f` and turns an exception derived from std::exception into text, so it does not escape on
// the executor's thread. A void result becomes bool, because std::optional cannot hold void.
template <class F>
auto attempt(F f)
{
    using T = std::invoke_result_t<F>;
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    Outcome<Value> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            f();
            outcome.value = true;
        } else {
            outcome.value = f();
        }
    } catch (const std::exception& error) {
        outcome.failure = SyncFailure(error).message;
    }
    return outcome;
}

}  // namespace

// The bindings' own errors carry their text in message(), so they are tried first; what() serves
// any other exception.
SyncFailure::SyncFailure(const std::exception& error)
{
    if (const auto* sync = dynamic_cast<const bindings::SyncError*>(&error))
        message = QString::fromStdString(sync->message());
    else if (const auto* routine = dynamic_cast<const bindings::RoutineError*>(&error))
        message = QString::fromStdString(routine->message());
    else
        message = QString::fromUtf8(error.what());
}

PhoneSyncModel::PhoneSyncModel(std::shared_ptr<bindings::SyncServiceProtocol> service,
                               std::optional<QString> unavailable, std::shared_ptr<tabs::Profile> profile,
                               base::Log log, Options options)
    : service_(std::move(service)), profile_(std::move(profile)), log_(std::move(log)), options_(std::move(options))
{
    common::checkMainThread("PhoneSyncModel");
    if (!service_)
        unavailable_ = unavailable.value_or(QString::fromLatin1(noCoreText));
    // The default executor captures `this` to reach pool_, which is why the destructor has to wait
    // for that pool.
    if (!options_.executor)
        options_.executor = [this](std::function<void()> work) { pool_.start(std::move(work)); };
}

PhoneSyncModel::~PhoneSyncModel()
{
    common::checkMainThread("~PhoneSyncModel");
    // Waiting cannot deadlock, because workers only queue their results and do not wait for the
    // main thread. Results still queued find the model gone and are dropped.
    pool_.waitForDone();
}

template <class T>
void PhoneSyncModel::set(T& field, T value)
{
    // An equal value emits nothing. Both parameters deduce T, so callers must pass the field's
    // exact type, such as std::optional<QString>() rather than std::nullopt.
    if (field == value)
        return;
    field = std::move(value);
    emit changed();
}

// `work` must not touch the model, since it runs on the executor; `then` may, since it runs on the
// main thread.
template <class Work, class Then>
void PhoneSyncModel::call(Work work, Then then)
{
    QPointer<PhoneSyncModel> self(this);
    options_.executor([self, work = std::move(work), then = std::move(then)]() mutable {
        auto outcome = attempt(std::move(work));
        // Posted to qApp because the model may be gone by now. The check of `self` happens on the
        // main thread, where the model is also destroyed, so it cannot vanish between check and
        // use. Being queued, `then` does not run inside the caller even if the executor runs work
        // at once.
        QMetaObject::invokeMethod(
            qApp,
            [self, outcome = std::move(outcome), then = std::move(then)]() mutable {
                if (self)
                    then(std::move(outcome));
            },
            Qt::QueuedConnection);
    });
}

void PhoneSyncModel::restore()
{
    common::checkMainThread("PhoneSyncModel::restore");
    if (!service_ || !profile_)
        return;
    const std::optional<bool> stored =
        profile_->run("reading the iPhone setting", [](bindings::TavelinStore& store) { return store.syncEnabled(); });
    // An empty optional is not equal to true, so a setting that gave no value leaves the server
    // off.
    if (stored == true)
        setEnabled(true);
}

void PhoneSyncModel::setEnabled(bool on)
{
    common::checkMainThread("PhoneSyncModel::setEnabled");
    if (!service_ || busy_)
        return;
    set(busy_, true);
    set(serverError_, std::optional<QString>());
    // The worker gets its own shared pointer, which keeps the service alive for the call without
    // reaching through the model.
    auto service = service_;
    if (!on) {
        call(
            [service] {
                // Both calls share one piece of work, so the status is read after the stop.
                service->stop();
                return service->status();
            },
            [this](Outcome<bindings::FfiSyncStatus> outcome) {
                set(status_, outcome.value);
                endSwitch(save(false));
            });
        return;
    }
    call(
        [service, port = options_.port] {
            return service->start(bindings::FfiSyncOptions{port, std::nullopt});
        },
        [this, service](Outcome<bindings::FfiSyncStatus> outcome) {
            if (outcome.value) {
                set(status_, outcome.value);
                // The setting is stored only after a successful start; a failed one leaves the
                // stored value as it was.
                endSwitch(save(true));
                return;
            }
            log_.error("starting the sync server failed: " + outcome.failure.toStdString());
            QString error = QStringLiteral("Could not start: ") + outcome.failure;
            // A failed start returns no status, so it is asked for separately. busy_ stays set
            // until that second call ends.
            call([service] { return service->status(); },
                 [this, error = std::move(error)](Outcome<bindings::FfiSyncStatus> status) {
                     set(status_, status.value);
                     endSwitch(error);
                 });
        });
}

// Returns nothing on success. Without a profile there is nowhere to store the setting, which
// counts as not saved.
std::optional<QString> PhoneSyncModel::save(bool on)
{
    const bool saved = profile_ && profile_->run("saving the iPhone setting",
                                                 [on](bindings::TavelinStore& store) { store.setSyncEnabled(on); });
    if (saved)
        return std::nullopt;
    return QString::fromLatin1(unsavedText);
}

// The error is set before busy_ clears, so a slot that sees the switch finished also sees its
// error.
void PhoneSyncModel::endSwitch(std::optional<QString> error)
{
    set(serverError_, std::move(error));
    set(busy_, false);
    refreshDevices();
}

// `done` runs at once without a service, otherwise after the new list or error is in place. It is
// dropped if the model goes first.
void PhoneSyncModel::refreshDevices(std::function<void()> done)
{
    common::checkMainThread("PhoneSyncModel::refreshDevices");
    if (!service_) {
        if (done)
            done();
        return;
    }
    auto service = service_;
    call([service] { return service->listDevices(); },
         [this, done = std::move(done)](Outcome<std::vector<bindings::FfiPairedDevice>> outcome) {
             // A failed read keeps the last known list and adds the error beside it.
             if (outcome.value) {
                 set(devices_, std::move(*outcome.value));
                 set(devicesError_, std::optional<QString>());
             } else {
                 set(devicesError_,
                     std::optional<QString>(QStringLiteral("Could not read the paired devices: ") + outcome.failure));
             }
             if (done)
                 done();
         });
}

void PhoneSyncModel::revoke(const bindings::FfiPairedDevice& device)
{
    common::checkMainThread("PhoneSyncModel::revoke");
    if (!service_ || revoking_.contains(device.id))
        return;
    // Changes a copy, because set() compares old and new: inserting in place would leave nothing
    // to signal.
    std::set<std::string> ids = revoking_;
    ids.insert(device.id);
    set(revoking_, std::move(ids));
    auto service = service_;
    call([service, id = device.id] { service->revokeDevice(id); },
         [this, device](Outcome<bool> outcome) {
             // The reload comes first, so the row does not offer "Revoke" again before the new
             // list is in. A failed revocation is reported last, because a successful reload
             // clears devicesError_.
             refreshDevices([this, device, outcome] {
                 // Read afresh, as other revocations may have begun meanwhile: with {a, b} in
                 // flight, a's end leaves {b}.
                 std::set<std::string> left = revoking_;
                 left.erase(device.id);
                 set(revoking_, std::move(left));
                 if (!outcome.value)
                     set(devicesError_,
                         std::optional<QString>(QStringLiteral("Revoking ") + QString::fromStdString(device.name) +
                                                QStringLiteral(": ") + outcome.failure));
             });
         });
}

void PhoneSyncModel::beginPairing(std::function<void()> done)
{
    common::checkMainThread("PhoneSyncModel::beginPairing");
    if (!service_) {
        if (done)
            done();
        return;
    }
    set(pairingError_, std::optional<QString>());
    auto service = service_;
    call([service] { return service->beginPairing(); },
         [this, done = std::move(done)](Outcome<bindings::FfiPairingInfo> outcome) {
             // The picture is made from the URL before the offer is moved away. A failure drops
             // any earlier offer and its picture, leaving only the error.
             if (outcome.value) {
                 std::optional<QImage> picture = QRCode::image(QString::fromStdString(outcome.value->url), 8);
                 set(pairing_, std::move(outcome.value));
                 set(pairingQR_, std::move(picture));
             } else {
                 set(pairing_, std::optional<bindings::FfiPairingInfo>());
                 set(pairingQR_, std::optional<QImage>());
                 set(pairingError_, std::optional<QString>(outcome.failure));
             }
             if (done)
                 done();
         });
}

// Does not cancel a request in flight; its offer still fills these fields when it arrives.
void PhoneSyncModel::clearPairing()
{
    common::checkMainThread("PhoneSyncModel::clearPairing");
    set(pairing_, std::optional<bindings::FfiPairingInfo>());
    set(pairingQR_, std::optional<QImage>());
    set(pairingError_, std::optional<QString>());
}

}  // namespace tavelin::settings
