#pragma once
// The settings window's General, Privacy and Updates panes. General and
// Privacy are bound to the SettingsModel and follow it; Updates is bound to
// the application updater and shows this build's version; without a running
// updater its controls are disabled and it says why.
//
// Threads: main thread only.

#include <optional>

#include <QDateTime>
#include <QWidget>

#include "ui/app/settings/settings_model.h"
#include "ui/app/tabs/notification_hub.h"

class QCheckBox;
class QComboBox;
class QLabel;

namespace tavelin::updates {
class AppUpdater;
}

namespace tavelin::settings {

// "0.1.0 (build)", "?" for a missing part.
[[nodiscard]] QString versionText(const QString& version, const QString& build);
// "Dec 17, 2026, 3:05 PM" in the locale's words; "Never" for none.
[[nodiscard]] QString lastCheckedText(const std::optional<QDateTime>& lastCheck);

class GeneralSettings final : public QWidget {
public:
    explicit GeneralSettings(SettingsModel& model, QWidget* parent = nullptr);

private:
    void refresh();

    SettingsModel& model_;
    QComboBox* startup_ = nullptr;
    QComboBox* engine_ = nullptr;
    QCheckBox* suggestions_ = nullptr;
};

class PrivacySettings final : public QWidget {
public:
    explicit PrivacySettings(SettingsModel& model, std::shared_ptr<tabs::NotificationHub> notifications,
                             QWidget* parent = nullptr);

private:
    SettingsModel& model_;
    QCheckBox* adblock_ = nullptr;
};

class UpdateSettings final : public QWidget {
public:
    static constexpr const char* noKeyText = "This build has no update signing key, so it does not update.";
    // Borrows `updater` (may be null: no updater), which must outlive the
    // pane.
    UpdateSettings(const QString& version, const QString& build, updates::AppUpdater* updater,
                   QWidget* parent = nullptr);

protected:
    // The last check is read again from the framework each time.
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    updates::AppUpdater* updater_;
    QCheckBox* checks_ = nullptr;
    QCheckBox* downloads_ = nullptr;
    QLabel* lastCheck_ = nullptr;
};

}  // namespace tavelin::settings
