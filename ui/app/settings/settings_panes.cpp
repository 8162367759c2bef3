/*
 * Builds the settings panes as forms whose widgets hold no state of their own. A user's choice
 * goes to the model or the updater, whose change signal comes back and makes the pane show the
 * value held there. Showing a value must not count as a choice: the check boxes are set with their
 * signals blocked, and the combo boxes are listened to through a signal that only the user causes.
 */
#include "ui/app/settings/settings_panes.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSignalBlocker>

#include "ui/app/library/history_clearing.h"
#include "ui/app/panel/panel_records.h"
#include "ui/app/settings/phone_settings.h"
#include "ui/app/updates/app_updater.h"

namespace tavelin::settings {

namespace {

// The note takes the palette's placeholder colour for its text, which sets it back from the labels
// around it.
QLabel* secondaryNote(const QString& text, const char* name, QWidget* parent)
{
    QLabel* note = formNote(text, parent);
    note->setObjectName(QString::fromLatin1(name));
    QPalette palette = note->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    note->setPalette(palette);
    return note;
}

QFormLayout* paddedForm(QWidget* pane)
{
    auto* form = new QFormLayout(pane);
    form->setContentsMargins(20, 20, 20, 20);
    return form;
}

// The boxes act on toggled, not clicked (an accessibility tool's toggle emits
// no click), so showing a stored value must stay silent.
void showChecked(QCheckBox& box, bool on)
{
    const QSignalBlocker quiet(&box);
    box.setChecked(on);
}

}  // namespace

// The date pattern is fixed and the locale supplies the month's name; the time is converted to the
// local zone before either part is taken.
QString lastCheckedText(const std::optional<QDateTime>& lastCheck)
{
    if (!lastCheck)
        return QStringLiteral("Never");
    const QLocale locale;
    const QDateTime local = lastCheck->toLocalTime();
    return locale.toString(local.date(), QStringLiteral("MMM d, yyyy")) + QStringLiteral(", ") +
           panel::clockTime(local.time(), locale);
}

// Each part is checked alone: version 0.1.0 with an empty build gives "0.1.0 (?)".
QString versionText(const QString& version, const QString& build)
{
    const auto or_unknown = [](const QString& text) { return text.isEmpty() ? QStringLiteral("?") : text; };
    return or_unknown(version) + QStringLiteral(" (") + or_unknown(build) + QStringLiteral(")");
}

GeneralSettings::GeneralSettings(SettingsModel& model, QWidget* parent) : QWidget(parent), model_(model)
{
    setObjectName(QStringLiteral("general-settings"));
    QFormLayout* form = paddedForm(this);
    startup_ = new QComboBox(this);
    startup_->setObjectName(QStringLiteral("settings-startup"));
    // The item's data is what gets stored, but refresh() selects by position, so this item must
    // stay at index 0 and the next at 1.
    startup_->addItem(QStringLiteral("Restore last session"), true);
    startup_->addItem(QStringLiteral("Open a new tab"), false);
    form->addRow(QStringLiteral("On startup:"), startup_);
    engine_ = new QComboBox(this);
    engine_->setObjectName(QStringLiteral("settings-search-engine"));
    form->addRow(QStringLiteral("Search engine:"), engine_);
    suggestions_ = new QCheckBox(QStringLiteral("Show search suggestions from DuckDuckGo"), this);
    suggestions_->setObjectName(QStringLiteral("settings-suggestions"));
    form->addRow(QString(), suggestions_);
    form->addRow(QString(), secondaryNote(QStringLiteral("What you type in the address bar is sent to DuckDuckGo for "
                                                         "suggestions. Addresses are never sent."),
                                          "settings-suggestions-note", this));

    // activated fires for the user's choice only, not for setCurrentIndex, so refresh() needs no
    // blocker for the combo boxes.
    connect(startup_, &QComboBox::activated, this,
            [this](int index) { model_.setRestoreSession(startup_->itemData(index).toBool()); });
    // The prefix is copied out of the item before the model is set, because changed() runs
    // refresh() within that call and clears the items.
    connect(engine_, &QComboBox::activated, this,
            [this](int index) { model_.setSearchEngine(engine_->itemData(index).toString()); });
    connect(suggestions_, &QCheckBox::toggled, this, [this](bool on) { model_.setRemoteSuggestions(on); });
    connect(&model_, &SettingsModel::changed, this, &GeneralSettings::refresh);
    // The engine list is empty until this first refresh fills it.
    refresh();
}

// Rebuilds the engine list each time, so an extra prefix is listed only while it is the one in
// use. It then follows the seven known engines, at index 7, and the search for the current index
// cannot fail.
void GeneralSettings::refresh()
{
    startup_->setCurrentIndex(model_.restoreSession() ? 0 : 1);
    engine_->clear();
    for (const SettingsModel::Engine& engine : SettingsModel::engines)
        engine_->addItem(QString::fromLatin1(engine.name), QString::fromLatin1(engine.prefix));
    // A prefix set elsewhere stays visible and selectable.
    if (engine_->findData(model_.searchEngine()) < 0)
        engine_->addItem(model_.searchEngine(), model_.searchEngine());
    engine_->setCurrentIndex(engine_->findData(model_.searchEngine()));
    showChecked(*suggestions_, model_.remoteSuggestions());
}

PrivacySettings::PrivacySettings(SettingsModel& model, std::shared_ptr<tabs::NotificationHub> notifications,
                                 QWidget* parent)
    : QWidget(parent), model_(model)
{
    setObjectName(QStringLiteral("privacy-settings"));
    QFormLayout* form = paddedForm(this);
    adblock_ = new QCheckBox(QStringLiteral("Block ads and trackers"), this);
    adblock_->setObjectName(QStringLiteral("settings-adblock"));
    showChecked(*adblock_, model_.adblock());
    form->addRow(QString(), adblock_);
    form->addRow(QString(), secondaryNote(QStringLiteral("Uses public filter lists, updated daily. Applies to pages "
                                                         "loaded after the change."),
                                          "settings-adblock-note", this));
    auto* clear = new QPushButton(QStringLiteral("Clear History\u2026"), this);
    clear->setObjectName(QStringLiteral("settings-clear-history"));
    form->addItem(new QSpacerItem(0, 8));
    form->addRow(QStringLiteral("History:"), clear);

    connect(adblock_, &QCheckBox::toggled, this, [this](bool on) { model_.setAdblock(on); });
    // The pane's own toggle comes back here as well; the silent update ends the round.
    connect(&model_, &SettingsModel::changed, this, [this] { showChecked(*adblock_, model_.adblock()); });
    // The lambda holds a share of the hub, which keeps it alive as long as the connection. Once
    // the settings window is gone its QPointer is null and a click does nothing.
    connect(clear, &QPushButton::clicked, this, [this, notifications] {
        if (model_.window)
            library::HistoryClearing::confirm(*model_.window, model_.profile(), notifications, [] {});
    });
}

// Without an updater the pane is still complete: both boxes are clear, the last check reads
// "Never" and the controls are disabled.
UpdateSettings::UpdateSettings(const QString& version, const QString& build, updates::AppUpdater* updater,
                               QWidget* parent)
    : QWidget(parent), updater_(updater)
{
    setObjectName(QStringLiteral("update-settings"));
    QFormLayout* form = paddedForm(this);
    // One widget around all the controls lets a single setEnabled() switch them together; the note
    // on why they are disabled is added outside it and is not greyed out.
    auto* controls = new QWidget(this);
    controls->setObjectName(QStringLiteral("updates-controls"));
    auto* inner = new QFormLayout(controls);
    inner->setContentsMargins(0, 0, 0, 0);
    checks_ = new QCheckBox(QStringLiteral("Check for updates automatically"), controls);
    checks_->setObjectName(QStringLiteral("updates-check-automatically"));
    downloads_ = new QCheckBox(QStringLiteral("Download and install updates automatically"), controls);
    downloads_->setObjectName(QStringLiteral("updates-download-automatically"));
    auto* shown = new QLabel(versionText(version, build), controls);
    shown->setObjectName(QStringLiteral("updates-version"));
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lastCheck_ = new QLabel(controls);
    lastCheck_->setObjectName(QStringLiteral("updates-last-check"));
    auto* now = new QPushButton(QStringLiteral("Check Now"), controls);
    now->setObjectName(QStringLiteral("updates-check-now"));
    inner->addRow(QString(), checks_);
    inner->addRow(QString(), downloads_);
    inner->addItem(new QSpacerItem(0, 8));
    inner->addRow(QStringLiteral("Version:"), shown);
    inner->addRow(QStringLiteral("Last checked:"), lastCheck_);
    inner->addRow(QString(), now);
    form->addRow(controls);
    const bool running = updater_ && updater_->isRunning();
    controls->setEnabled(running);
    if (!running)
        form->addRow(secondaryNote(QString::fromLatin1(noKeyText), "updates-no-key", this));
    // Comes before the connections, so the boxes have their values before anything listens to
    // them.
    refresh();
    // The lambdas below use updater_ without a check, so they are connected only when there is
    // one.
    if (!updater_)
        return;
    connect(checks_, &QCheckBox::toggled, this, [this](bool on) { updater_->setChecksAutomatically(on); });
    connect(downloads_, &QCheckBox::toggled, this, [this](bool on) { updater_->setDownloadsAutomatically(on); });
    connect(now, &QPushButton::clicked, this, [this] { updater_->checkForUpdates(); });
    connect(updater_, &updates::AppUpdater::settingsChanged, this, [this] { refresh(); });
    connect(updater_, &updates::AppUpdater::lastCheckChanged, this, [this] { refresh(); });
}

// The label is not set here: its text follows when the updater emits lastCheckChanged.
void UpdateSettings::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (updater_)
        updater_->refreshLastCheck();
}

void UpdateSettings::refresh()
{
    const bool checks = updater_ && updater_->checksAutomatically();
    showChecked(*checks_, checks);
    showChecked(*downloads_, updater_ && updater_->downloadsAutomatically());
    // Automatic downloads follow automatic checks.
    downloads_->setEnabled(checks);
    lastCheck_->setText(lastCheckedText(updater_ ? updater_->lastCheck() : std::nullopt));
}

}  // namespace tavelin::settings
