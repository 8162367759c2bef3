/*
 * Runs one phone pairing from request to result in a dialog of four stacked pages. The constructor
 * builds the pages, notes the ids of the phones already paired and asks the model for an offer;
 * refresh() then picks the page from the model's state at each model change and each tick. Once
 * the request has called back, a second timer reloads the phones, and watchResult() takes the
 * first id outside the noted set as the new phone. From then on paired_ outranks the model's
 * state, and the close button accepts instead of rejecting.
 */
#include "ui/app/settings/pairing_sheet.h"

#include <cmath>

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/settings/phone_settings.h"

namespace tavelin::settings {

namespace {

// These are indexes into content_, so their order must match the order in which the constructor
// adds the pages.
enum Page { pairedPage, codePage, errorPage, fetchingPage };

QLabel* label(const QString& text, const char* name, QWidget* parent)
{
    auto* made = new QLabel(text, parent);
    // They show the phone's name and the core's messages: never markup.
    made->setTextFormat(Qt::PlainText);
    made->setObjectName(QString::fromLatin1(name));
    return made;
}

// Copies one of the palette's colours into WindowText, the entry a label draws its text with. The
// source entry stays as it was, so a label can be switched between roles repeatedly.
void colour(QLabel& label, QPalette::ColorRole role)
{
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, label.palette().color(role));
    label.setPalette(palette);
}

void colour(QLabel& label, const QColor& color)
{
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, color);
    label.setPalette(palette);
}

// The two parts are added up before the cast, so only what is finer than the system clock's own
// tick is lost.
std::chrono::system_clock::time_point timeOf(const bindings::Timestamp& at)
{
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(at.seconds) + std::chrono::nanoseconds(at.nanoseconds)));
}

}  // namespace

// The spaces make a screen reader speak the characters singly instead of reading the code as one
// number or word.
QString pairingCodeAccessibleName(const QString& code)
{
    QStringList characters;
    for (const QChar c : code)
        characters << QString(c);
    return QStringLiteral("Pairing code ") + characters.join(QLatin1Char(' '));
}

QString countdownText(std::chrono::nanoseconds remaining)
{
    const auto seconds = static_cast<long long>(std::ceil(std::chrono::duration<double>(remaining).count()));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

PairingSheet::PairingSheet(PhoneSyncModel& model, QWidget* parent, Options options)
    : QDialog(parent), model_(model), options_(std::move(options))
{
    common::checkMainThread("PairingSheet");
    setObjectName(QStringLiteral("pairing-sheet"));
    setWindowTitle(QStringLiteral("Pair iPhone"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(380);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    auto* title = label(QStringLiteral("Pair iPhone"), "pairing-title", this);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);

    content_ = new QStackedWidget(this);
    column->addWidget(content_);

    // Paired.
    auto* paired = new QWidget(content_);
    auto* pairedRow = new QHBoxLayout(paired);
    pairedRow->setContentsMargins(0, 40, 0, 40);
    auto* check = new QLabel(paired);
    check->setPixmap(
        common::tintedIcon(common::applySymbol(*check, QStringLiteral("checkmark.circle.fill")), Qt::darkGreen, 20)
            .pixmap(20));
    pairedLabel_ = label({}, "paired-label", paired);
    QFont title3 = pairedLabel_->font();
    title3.setPointSizeF(title3.pointSizeF() * 1.25);
    pairedLabel_->setFont(title3);
    colour(*pairedLabel_, QColor(Qt::darkGreen));
    pairedRow->addStretch();
    pairedRow->addWidget(check);
    pairedRow->addWidget(pairedLabel_);
    pairedRow->addStretch();
    content_->addWidget(paired);

    // The code view.
    auto* codeView = new QWidget(content_);
    auto* codeColumn = new QVBoxLayout(codeView);
    codeColumn->setContentsMargins(0, 0, 0, 0);
    codeColumn->setSpacing(16);
    auto* intro =
        label(QStringLiteral("In the tavelin app on your iPhone, scan this code, or enter the address and code below."),
              "pairing-intro", codeView);
    intro->setWordWrap(true);
    intro->setAlignment(Qt::AlignHCenter);
    colour(*intro, QPalette::PlaceholderText);
    codeColumn->addWidget(intro);
    qr_ = label({}, "pairing-qr", codeView);
    qr_->setAccessibleName(QStringLiteral("QR code for pairing"));
    // The image is drawn at 200 pixels, which leaves a white border of 10 on each side, whatever
    // the theme's background.
    qr_->setFixedSize(220, 220);
    qr_->setAlignment(Qt::AlignCenter);
    qr_->setStyleSheet(QStringLiteral("background: white; border-radius: 8px;"));
    // refresh() casts the label's effect back to this type without a check, so any replacement
    // must be a QGraphicsOpacityEffect too.
    qr_->setGraphicsEffect(new QGraphicsOpacityEffect(qr_));
    codeColumn->addWidget(qr_, 0, Qt::AlignHCenter);
    code_ = label({}, "pairing-code", codeView);
    QFont big(QStringLiteral("monospace"));
    big.setStyleHint(QFont::Monospace);
    big.setPixelSize(40);
    big.setWeight(QFont::DemiBold);
    big.setLetterSpacing(QFont::AbsoluteSpacing, 6);
    code_->setFont(big);
    code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    code_->setAlignment(Qt::AlignHCenter);
    codeColumn->addWidget(code_);
    auto* addressRow = new QHBoxLayout;
    addressRow->addStretch();
    addressRow->addWidget(new QLabel(QStringLiteral("Address:"), codeView));
    address_ = label({}, "pairing-address", codeView);
    address_->setFont(QFont(QStringLiteral("monospace")));
    address_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    addressRow->addWidget(address_);
    addressRow->addStretch();
    codeColumn->addLayout(addressRow);
    expires_ = label({}, "pairing-expires", codeView);
    expires_->setAlignment(Qt::AlignHCenter);
    colour(*expires_, QPalette::PlaceholderText);
    codeColumn->addWidget(expires_);
    expiredRow_ = new QWidget(codeView);
    auto* expired = new QHBoxLayout(expiredRow_);
    expired->setContentsMargins(0, 0, 0, 0);
    auto* expiredText = label(QStringLiteral("Expired"), "pairing-expired", expiredRow_);
    colour(*expiredText, QColor(Qt::red));
    auto* renew = new QPushButton(QStringLiteral("Get New Code"), expiredRow_);
    renew->setObjectName(QStringLiteral("get-new-code"));
    // A push button in a dialog is an auto-default button unless told otherwise, and Enter could
    // then press it.
    renew->setAutoDefault(false);
    expired->addStretch();
    expired->addWidget(expiredText);
    expired->addWidget(renew);
    expired->addStretch();
    codeColumn->addWidget(expiredRow_);
    warning_ = new TailscaleWarning(codeView);
    codeColumn->addWidget(warning_);
    content_->addWidget(codeView);

    // A failed request.
    auto* failed = new QWidget(content_);
    auto* failedColumn = new QVBoxLayout(failed);
    failedColumn->setContentsMargins(0, 0, 0, 0);
    error_ = label({}, "pairing-error", failed);
    error_->setWordWrap(true);
    colour(*error_, QColor(Qt::red));
    auto* retry = new QPushButton(QStringLiteral("Try Again"), failed);
    retry->setObjectName(QStringLiteral("try-again"));
    retry->setAutoDefault(false);
    failedColumn->addWidget(error_);
    failedColumn->addWidget(retry, 0, Qt::AlignHCenter);
    content_->addWidget(failed);

    // Fetching.
    auto* fetching = new QWidget(content_);
    auto* fetchingRow = new QVBoxLayout(fetching);
    fetchingRow->setContentsMargins(40, 40, 40, 40);
    auto* spinner = new QProgressBar(fetching);
    spinner->setObjectName(QStringLiteral("pairing-spinner"));
    // An empty range turns the bar into a busy indicator without a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    fetchingRow->addWidget(spinner);
    content_->addWidget(fetching);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    close_ = new QPushButton(QStringLiteral("Cancel"), this);
    close_->setObjectName(QStringLiteral("pairing-close"));
    close_->setAutoDefault(false);
    buttons->addWidget(close_);
    column->addLayout(buttons);

    // Not tied to the sheet: the request finishes even when it has closed.
    PhoneSyncModel* shared = &model_;
    connect(renew, &QPushButton::clicked, this, [shared] { shared->beginPairing(); });
    connect(retry, &QPushButton::clicked, this, [shared] { shared->beginPairing(); });
    connect(close_, &QPushButton::clicked, this, [this] {
        if (paired_)
            accept();
        else
            reject();
    });
    // Runs for accept and reject alike. After a successful pairing it clears a second time, as
    // watchResult() has already done so.
    connect(this, &QDialog::finished, &model_, [shared] { shared->clearPairing(); });
    connect(&model_, &PhoneSyncModel::changed, this, &PairingSheet::refresh);
    tick_.setInterval(options_.tick);
    connect(&tick_, &QTimer::timeout, this, &PairingSheet::refresh);
    tick_.start();
    watch_.setInterval(options_.watch);
    connect(&watch_, &QTimer::timeout, this, &PairingSheet::watchOnce);

    // The known ids must be taken before the offer is requested. Taken later, a phone that paired
    // quickly would already be among them and never be reported.
    std::set<std::string> ids;
    for (const bindings::FfiPairedDevice& device : model_.devices())
        ids.insert(device.id);
    known_ = std::move(ids);
    QPointer<PairingSheet> self(this);
    // The answer may arrive after the sheet has been destroyed; the QPointer is null by then and
    // the callback does nothing. The timer it starts repeats until watchResult() finds a phone.
    model_.beginPairing([self] {
        if (self && !self->paired_)
            self->watch_.start();
    });
    // Draws the first state at once instead of waiting for a signal or a tick; with neither an
    // offer nor an error this is the fetching page.
    refresh();
}

void PairingSheet::refresh()
{
    // A finished pairing is final. Returning before the model is read keeps the cleared offer from
    // sending the dialog back to the fetching page.
    if (paired_) {
        pairedLabel_->setText(QStringLiteral("Paired with ") + QString::fromStdString(paired_->name));
        content_->setCurrentIndex(pairedPage);
        close_->setText(QStringLiteral("Done"));
        close_->setDefault(true);
        return;
    }
    const std::optional<bindings::FfiPairingInfo>& offer = model_.pairing();
    if (offer) {
        // The difference is signed and turns negative after expiry; a remainder of exactly zero
        // already counts as expired.
        const auto remaining = timeOf(offer->expiresAt) - options_.clock();
        const bool expired = remaining <= std::chrono::nanoseconds::zero();
        // Fast scaling keeps the squares' edges hard, where smooth scaling would blur them into
        // grey. Without an image the label is cleared, so no earlier code stays on it.
        if (model_.pairingQR())
            qr_->setPixmap(QPixmap::fromImage(
                model_.pairingQR()->scaled(200, 200, Qt::IgnoreAspectRatio, Qt::FastTransformation)));
        else
            qr_->clear();
        qr_->setVisible(model_.pairingQR().has_value());
        // An expired code stays in place but is faded, and a renewed offer brings it back to full
        // strength.
        static_cast<QGraphicsOpacityEffect*>(qr_->graphicsEffect())->setOpacity(expired ? 0.15 : 1.0);
        const QString code = QString::fromStdString(offer->code);
        code_->setText(code);
        code_->setAccessibleName(pairingCodeAccessibleName(code));
        QFont font = code_->font();
        font.setStrikeOut(expired);
        code_->setFont(font);
        colour(*code_, expired ? QPalette::PlaceholderText : QPalette::Text);
        address_->setText(QString::fromStdString(offer->address));
        expires_->setVisible(!expired);
        expiredRow_->setVisible(expired);
        if (!expired)
            expires_->setText(QStringLiteral("Expires in ") + countdownText(remaining));
        // The warning needs a status that says Tailscale is absent; while no status is known it
        // stays hidden.
        warning_->setVisible(model_.status() && !model_.status()->tailscale);
        content_->setCurrentIndex(codePage);
    } else if (model_.pairingError()) {
        error_->setText(*model_.pairingError());
        content_->setCurrentIndex(errorPage);
    } else {
        // Neither an offer nor an error means that the request is still open. An offer is tested
        // first, so it wins should an error be present as well.
        content_->setCurrentIndex(fetchingPage);
    }
    close_->setText(QStringLiteral("Cancel"));
    close_->setDefault(false);
}

// The reload answers through a callback, possibly after the sheet is gone, hence the guarded
// pointer. The comparison waits for that answer because it reads the model's list.
void PairingSheet::watchOnce()
{
    QPointer<PairingSheet> self(this);
    model_.refreshDevices([self] {
        if (self)
            self->watchResult();
    });
}

// Compares the reloaded list with the noted ids: with a and b known, a list of a, b and c pairs c.
// The timer doesn't wait for earlier answers, so one may come in after a phone was found; it is
// ignored and the first find stands.
void PairingSheet::watchResult()
{
    if (paired_ || !known_)
        return;
    for (const bindings::FfiPairedDevice& device : model_.devices()) {
        if (known_->contains(device.id))
            continue;
        // The copy comes first for two reasons: the loop's reference points into the model's list,
        // and a refresh set off by clearing the offer must already see the phone as paired.
        // Returning right after leaves the loop before that list is read again.
        paired_ = device;
        watch_.stop();
        model_.clearPairing();
        refresh();
        return;
    }
}

}  // namespace tavelin::settings
