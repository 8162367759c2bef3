/*
 * Builds the settings pane for phone sync and keeps it in step with the model. The constructor
 * lays out the form once; refresh() fills it at each change signal, hides the rows that don't
 * apply and rebuilds the device list from scratch. The user's actions go to the model, and what
 * the pane shows is read back from there. If sync is unavailable when the pane is built, it
 * consists of that message alone and refresh() does nothing. The wrapped note and the Tailscale
 * warning defined here also serve the pairing dialog.
 */
#include "ui/app/settings/phone_settings.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/panel/panel_records.h"

namespace tavelin::settings {

namespace {

// In pixels. formNote() makes it the greatest width of a note; note() makes it the least width as
// well, which fixes the pane's notes at exactly 320.
constexpr int noteWidth = 320;

void paint(QLabel& label, const QColor& color)
{
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, color);
    label.setPalette(palette);
}

// Uses the palette's placeholder colour for less important text, so it follows the theme in force
// when the label is made.
void secondary(QLabel& label)
{
    paint(label, label.palette().color(QPalette::PlaceholderText));
}

QLabel* note(const QString& text, const char* name, QWidget* parent)
{
    QLabel* made = formNote(text, parent);
    made->setObjectName(QString::fromLatin1(name));
    // The pane's notes take their full width: alone, a wrapping label asks
    // for the height of a block half as wide, a gap under its lines.
    made->setMinimumWidth(noteWidth);
    return made;
}

}  // namespace

QLabel* formNote(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // Notes carry the core's messages: never markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setMaximumWidth(noteWidth);
    label->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    // With Minimum, the height the wrapped text asks for is a lower bound, so a layout short of
    // room doesn't cut off lines.
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

TailscaleWarning::TailscaleWarning(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("tailscale-warning"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(this);
    icon->setPixmap(common::tintedIcon(common::applySymbol(*icon, QStringLiteral("exclamationmark.triangle.fill")),
                                       QColor(0xE0, 0xA8, 0x00), 16)
                        .pixmap(16));
    row->addWidget(icon, 0, Qt::AlignTop);
    QLabel* words = formNote(QString::fromLatin1(text), this);
    words->setObjectName(QStringLiteral("tailscale-warning-text"));
    row->addWidget(words, 1);
}

QString DeviceRow::pairedText(const std::optional<bindings::Timestamp>& pairedAt)
{
    if (!pairedAt)
        return QStringLiteral("Paired earlier");
    // Both parts become milliseconds, and anything finer is dropped: 1700000000 seconds and
    // 250000000 nanoseconds give 1700000000250. The result is in local time.
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(pairedAt->seconds * 1000 + pairedAt->nanoseconds / 1000000);
    const QLocale locale;
    return QStringLiteral("Paired ") + locale.toString(at.date(), QStringLiteral("MMM d, yyyy")) +
           QStringLiteral(", ") + panel::clockTime(at.time(), locale);
}

// A row is a snapshot of one device and has no way to update itself; the pane makes new rows
// instead. It ends in either a "Revoke" button or, while a revocation is running, a busy bar.
DeviceRow::DeviceRow(const bindings::FfiPairedDevice& device, bool revoking, std::function<void()> revoke,
                     QWidget* parent)
    : QWidget(parent)
{
    // Named by id, so that two phones with the same name can still be told apart.
    setObjectName(QStringLiteral("device-") + QString::fromStdString(device.id));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    // The name is the phone's own, kept as it came.
    auto* name = new QLabel(QString::fromStdString(device.name), this);
    name->setTextFormat(Qt::PlainText);
    name->setObjectName(QStringLiteral("device-name"));
    auto* when = new QLabel(pairedText(device.pairedAt), this);
    when->setObjectName(QStringLiteral("device-paired"));
    QFont caption = when->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    when->setFont(caption);
    secondary(*when);
    column->addWidget(name);
    column->addWidget(when);
    row->addLayout(column);
    row->addStretch();
    if (revoking) {
        auto* spinner = new QProgressBar(this);
        spinner->setObjectName(QStringLiteral("device-revoking"));
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedWidth(40);
        row->addWidget(spinner);
        // With no button there is nothing to press twice, and the callback goes unused.
        return;
    }
    auto* button = new QPushButton(QStringLiteral("Revoke"), this);
    button->setObjectName(QStringLiteral("device-revoke"));
    // The visible word is the same in each row, so the accessible name adds which phone is meant.
    button->setAccessibleName(QStringLiteral("Revoke ") + QString::fromStdString(device.name));
    connect(button, &QPushButton::clicked, this, [revoke = std::move(revoke)] { revoke(); });
    row->addWidget(button);
}

PhoneSettings::PhoneSettings(PhoneSyncModel& model, PairingSheet::Options sheetOptions, QWidget* parent)
    : QWidget(parent), model_(model), sheetOptions_(std::move(sheetOptions))
{
    common::checkMainThread("PhoneSettings");
    setObjectName(QStringLiteral("phone-settings"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    // Decided once, at construction. The return comes before the form is built and the signals are
    // connected, so anything that touches the form later must check unavailable() first, as
    // refresh() does.
    if (model_.unavailable()) {
        QLabel* unavailable =
            note(QStringLiteral("iPhone sync is unavailable: ") + *model_.unavailable(), "sync-unavailable", this);
        secondary(*unavailable);
        outer->addWidget(unavailable);
        outer->addStretch();
        return;
    }
    auto* form = new QFormLayout;
    form_ = form;
    outer->addLayout(form);
    outer->addStretch();

    allow_ = new QCheckBox(QStringLiteral("Allow iPhone to connect"), this);
    allow_->setObjectName(QStringLiteral("sync-allow"));
    form->addRow(QString(), allow_);
    QLabel* explained = note(
        QStringLiteral("The tavelin iPhone app can then list and run your routines and answer approvals while tavelin "
                       "is open."),
        "sync-explained", this);
    secondary(*explained);
    form->addRow(QString(), explained);

    // The address, its note and the warning share one widget, so hiding a single form row hides
    // all three.
    addressRow_ = new QWidget(this);
    auto* addressColumn = new QVBoxLayout(addressRow_);
    addressColumn->setContentsMargins(0, 8, 0, 0);
    auto* addressLine = new QHBoxLayout;
    addressLine->addWidget(new QLabel(QStringLiteral("Address:"), addressRow_));
    address_ = new QLabel(addressRow_);
    address_->setObjectName(QStringLiteral("sync-address"));
    address_->setTextFormat(Qt::PlainText);
    address_->setFont(QFont(QStringLiteral("monospace")));
    address_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    addressLine->addWidget(address_);
    addressLine->addStretch();
    addressColumn->addLayout(addressLine);
    tailscaleNote_ = note(QStringLiteral("This is your computer's Tailscale address. Your iPhone reaches it while "
                                         "Tailscale is on."),
                          "sync-tailscale", addressRow_);
    secondary(*tailscaleNote_);
    addressColumn->addWidget(tailscaleNote_);
    warning_ = new TailscaleWarning(addressRow_);
    addressColumn->addWidget(warning_);
    form->addRow(QString(), addressRow_);

    // Both error notes start empty; refresh() gives them their text and shows their rows only
    // while the model has an error.
    serverError_ = note({}, "sync-server-error", this);
    paint(*serverError_, Qt::red);
    form->addRow(QString(), serverError_);

    pair_ = new QPushButton(QStringLiteral("Pair iPhone\u2026"), this);
    pair_->setObjectName(QStringLiteral("sync-pair"));
    form->addRow(QStringLiteral("Pairing:"), pair_);

    auto* devices = new QWidget(this);
    devices_ = new QVBoxLayout(devices);
    devices_->setContentsMargins(0, 0, 0, 0);
    devices_->setSpacing(8);
    form->addRow(QStringLiteral("Paired devices:"), devices);
    devicesError_ = note({}, "sync-devices-error", this);
    paint(*devicesError_, Qt::red);
    form->addRow(QString(), devicesError_);

    // toggled, not clicked: an accessibility tool's toggle emits no click. The
    // panes' own updates of a box are silent.
    connect(allow_, &QCheckBox::toggled, this, [this](bool on) {
        // Refreshing right after the request sets the box back to what the model reports, so it
        // shows whether sync is running and not merely what was clicked.
        model_.setEnabled(on);
        refresh();
    });
    connect(pair_, &QPushButton::clicked, this, &PhoneSettings::showPairing);
    connect(&model_, &PhoneSyncModel::changed, this, &PhoneSettings::refresh);
    refresh();
}

// Reloads the phones at each showing, since one may have been paired or removed while the pane was
// hidden.
void PhoneSettings::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    model_.refreshDevices();
}

void PhoneSettings::refresh()
{
    // Without this check the lines below would use widgets that the constructor's early return
    // never made.
    if (model_.unavailable())
        return;
    const std::optional<bindings::FfiSyncStatus>& status = model_.status();
    // A missing status counts as not running. The tests of running below therefore also guard each
    // use of status->.
    const bool running = status && status->running;
    {
        // setChecked() emits toggled when the state changes. Unblocked, that would send the
        // model's own state back to it as a request and enter refresh() again.
        const QSignalBlocker quiet(allow_);
        allow_->setChecked(running);
    }
    // Locked while the model is busy, so a second switch can't be asked for before the first is
    // settled.
    allow_->setEnabled(!model_.busy());
    form_->setRowVisible(addressRow_, running && status->address);
    if (running && status->address) {
        address_->setText(QString::fromStdString(*status->address));
        // Exactly one of the two shows: the note for a Tailscale address, the warning for any
        // other.
        tailscaleNote_->setVisible(status->tailscale);
        warning_->setVisible(!status->tailscale);
    }
    form_->setRowVisible(serverError_, model_.serverError().has_value());
    serverError_->setText(model_.serverError().value_or(QString()));
    pair_->setEnabled(running);

    // takeAt() hands over the layout item but not its widget, so both are deleted. Deleting the
    // item alone would leave the old row on screen as a child of the container.
    while (QLayoutItem* item = devices_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // An empty list gets a placeholder, which the loop above removes again at the next refresh
    // like any other row.
    if (model_.devices().empty()) {
        auto* none = new QLabel(QStringLiteral("None"), devices_->parentWidget());
        none->setObjectName(QStringLiteral("sync-devices-none"));
        secondary(*none);
        devices_->addWidget(none);
    }
    // The callback holds its own copy of the device, because the model's list may have changed by
    // the time the button is pressed.
    for (const bindings::FfiPairedDevice& device : model_.devices())
        devices_->addWidget(new DeviceRow(
            device, model_.revoking().contains(device.id), [this, device] { model_.revoke(device); },
            devices_->parentWidget()));
    form_->setRowVisible(devicesError_, model_.devicesError().has_value());
    devicesError_->setText(model_.devicesError().value_or(QString()));
}

void PhoneSettings::showPairing()
{
    // One dialog at a time: sheet_ is set until the dialog has finished, and a press in between
    // does nothing.
    if (sheet_)
        return;
    auto* sheet = new PairingSheet(model_, window(), sheetOptions_);
    sheet_ = sheet;
    // The signal is emitted from the dialog's own code, so deleting it on the spot would destroy
    // an object still in use; deleteLater() waits for the event loop. Clearing sheet_ lets the
    // next press open a new dialog.
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        sheet_ = nullptr;
        sheet->deleteLater();
    });
    // open() returns at once, unlike exec(), so the result is handled by the connection made
    // above.
    sheet->open();
}

}  // namespace tavelin::settings
