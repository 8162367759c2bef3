#pragma once
// The settings window's General, Privacy and Updates panes. General and
// Privacy are bound to the SettingsModel and follow it; Updates shows this
// build's version and, without an updater, its controls disabled and why.
//
// Threads: main thread only.

#include <QWidget>

#include "ui/app/library/settings_model.h"
#include "ui/app/tabs/notification_hub.h"

class QCheckBox;
class QComboBox;

namespace tavelin::library {

// "0.1.0 (build)", "?" for a missing part.
[[nodiscard]] QString versionText(const QString& version, const QString& build);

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
    UpdateSettings(const QString& version, const QString& build, QWidget* parent = nullptr);
};

}  // namespace tavelin::library
