#pragma once
// The sheet that pairs a phone: it asks the model for a pairing offer as it
// comes up, shows the QR code, the code and the address with a countdown to
// the code's expiry, and every few seconds reloads the paired phones until
// a new one shows up ("Paired with {name}", then "Done"). A window-modal
// dialog of its parent's window; closing it any way runs the model's
// clearPairing().
//
// Threads: main thread only.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <QDialog>
#include <QTimer>

#include "bindings_generated.h"
#include "ui/app/settings/phone_sync_model.h"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace tavelin::settings {

class TailscaleWarning;

// "Pairing code " and the code's characters one by one: "Pairing code 1 2 3".
[[nodiscard]] QString pairingCodeAccessibleName(const QString& code);
// Seconds left raised to the next whole second, as "m:ss".
[[nodiscard]] QString countdownText(std::chrono::nanoseconds remaining);

struct PairingSheetOptions {
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
    // How often the countdown is redrawn and the paired phones are reloaded.
    std::chrono::milliseconds tick{1000};
    std::chrono::milliseconds watch{3000};
};

class PairingSheet final : public QDialog {
public:
    using Options = PairingSheetOptions;

    PairingSheet(PhoneSyncModel& model, QWidget* parent, Options options = {});

    // The phone that paired while the sheet was up.
    [[nodiscard]] const std::optional<bindings::FfiPairedDevice>& paired() const { return paired_; }

    // Redraws for the clock's time now (the tick does this each second).
    void refresh();
    // One look for a new phone (the watch does this every few seconds).
    void watchOnce();

private:
    void watchResult();

    PhoneSyncModel& model_;
    Options options_;
    std::optional<std::set<std::string>> known_;
    std::optional<bindings::FfiPairedDevice> paired_;
    QTimer tick_;
    QTimer watch_;

    QStackedWidget* content_ = nullptr;
    QLabel* pairedLabel_ = nullptr;
    QLabel* qr_ = nullptr;
    QLabel* code_ = nullptr;
    QLabel* address_ = nullptr;
    QLabel* expires_ = nullptr;
    QWidget* expiredRow_ = nullptr;
    TailscaleWarning* warning_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* close_ = nullptr;
};

}  // namespace tavelin::settings
