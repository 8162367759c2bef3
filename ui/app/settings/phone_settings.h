#pragma once
// The settings window's iPhone pane over the application's PhoneSyncModel:
// the switch that lets phones connect, the address they connect to (with a
// warning when only this computer can reach it), "Pair iPhone…" and its
// sheet, and the paired phones with their "Revoke" buttons. It follows the
// model: every change redraws it, every action is a model operation.
// Widgets carry identifiers as objectName and their labels as
// accessibleName, for tests and assistive technology.
//
// Threads: main thread only.

#include <QPointer>
#include <QWidget>

#include "bindings_generated.h"
#include "ui/app/settings/pairing_sheet.h"
#include "ui/app/settings/phone_sync_model.h"

class QCheckBox;
class QFormLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tavelin::settings {

// A note of the pane: wraps, takes the height it needs, at most 320 wide.
[[nodiscard]] QLabel* formNote(const QString& text, QWidget* parent);

// "Only this computer can reach this address…", with the warning symbol.
class TailscaleWarning final : public QWidget {
public:
    static constexpr const char* text =
        "Only this computer can reach this address, so your iPhone can't connect. Tailscale must be running on both "
        "your computer and your iPhone. Start it, then turn this setting off and on again.";
    explicit TailscaleWarning(QWidget* parent = nullptr);
};

// One paired phone: its name, "Paired {date}" or "Paired earlier", and
// "Revoke" (a spinner while revoking).
class DeviceRow final : public QWidget {
public:
    DeviceRow(const bindings::FfiPairedDevice& device, bool revoking, std::function<void()> revoke,
              QWidget* parent = nullptr);

    // "Paired " and an abbreviated date with a short time, or "Paired earlier".
    [[nodiscard]] static QString pairedText(const std::optional<bindings::Timestamp>& pairedAt);
};

class PhoneSettings final : public QWidget {
    Q_OBJECT

public:
    explicit PhoneSettings(PhoneSyncModel& model, PairingSheet::Options sheetOptions = {}, QWidget* parent = nullptr);

    // The sheet while it is up.
    [[nodiscard]] PairingSheet* pairingSheet() const { return sheet_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void showPairing();

    PhoneSyncModel& model_;
    PairingSheet::Options sheetOptions_;
    // Rows come and go whole, so a hidden one leaves no spacing behind.
    QFormLayout* form_ = nullptr;
    QCheckBox* allow_ = nullptr;
    QWidget* addressRow_ = nullptr;
    QLabel* address_ = nullptr;
    QLabel* tailscaleNote_ = nullptr;
    TailscaleWarning* warning_ = nullptr;
    QLabel* serverError_ = nullptr;
    QPushButton* pair_ = nullptr;
    QVBoxLayout* devices_ = nullptr;
    QLabel* devicesError_ = nullptr;
    QPointer<PairingSheet> sheet_;
};

}  // namespace tavelin::settings
