/*
 * Asks the user to approve or deny one step in a window-modal dialog and hands the answer to a
 * callback. The free functions turn the request into a symbol and a sentence; present() builds the
 * dialog around them and returns without waiting. The sheet and the dialog's signal connections
 * share one Pending, and whichever of a button, a closed or destroyed dialog, or dismiss() reaches
 * it first settles the answer. Only the Approve response counts as true.
 */
#include "ui/app/tabs/approval_sheet.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"

namespace tavelin::tabs {

// Shared by the sheet and the dialog's connections, so it outlives whichever of them goes first.
struct ApprovalSheet::Pending {
    std::function<void(bool)> completion;

    // Takes the completion before calling it, so it runs once whoever comes first.
    void finish(bool approved)
    {
        if (auto call = std::exchange(completion, nullptr))
            call(approved);
    }
};

namespace {

// The coding agents a chat can run, by their raw value.
QString agentDisplayName(const QString& raw)
{
    static const std::pair<const char*, const char*> names[] = {
        {"claude", "Claude Code"}, {"codex", "Codex"}, {"copilot", "GitHub Copilot"}, {"grok", "Grok Build"}};
    for (const auto& [kind, name] : names)
        if (raw == QLatin1String(kind))
            return QString::fromLatin1(name);
    // An agent missing from the table is shown by its raw value.
    return raw;
}

// Command-Return approves where the kind allows it; Return alone never does,
// as no button of the sheet is a default button.
class ApprovalDialog final : public QDialog {
public:
    using QDialog::QDialog;

    // Stays null for the kinds whose approval is delayed, so the shortcut does nothing for them,
    // even once the button is enabled.
    QPushButton* quickApprove = nullptr;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        if (enter && (event->modifiers() & Qt::ControlModifier) && quickApprove && quickApprove->isEnabled()) {
            quickApprove->click();
            return;
        }
        QDialog::keyPressEvent(event);
    }
};

QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // The texts carry strings from the request; left to detect the format itself, QLabel could
    // render markup in them.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

QString approvalRequesterName(const QString& requestedBy)
{
    // Splits "source:name" at the first colon: "panel:codex" gives "Codex", a "routine" source
    // gives "A routine" whatever its name, and any other source gives the bare name. With nothing
    // before or after the colon, as in "panel:", the whole string is kept.
    const qsizetype colon = requestedBy.indexOf(':');
    if (colon <= 0 || colon == requestedBy.size() - 1)
        return requestedBy;
    const QString source = requestedBy.left(colon);
    const QString name = requestedBy.mid(colon + 1);
    if (source == QLatin1String("panel"))
        return agentDisplayName(name);
    if (source == QLatin1String("routine"))
        return QStringLiteral("A routine");
    return name;
}

QString approvalSymbol(ApprovalKind kind)
{
    switch (kind) {
    case ApprovalKind::submitForm:
        return QStringLiteral("doc.text");
    case ApprovalKind::purchase:
        return QStringLiteral("cart");
    case ApprovalKind::sendMessage:
        return QStringLiteral("paperplane");
    case ApprovalKind::delete_:
        return QStringLiteral("trash");
    case ApprovalKind::login:
        return QStringLiteral("key");
    case ApprovalKind::navigate:
        return QStringLiteral("arrow.up.right.square");
    // Leaves the switch for the shared symbol below, which also serves a value outside the
    // enumeration.
    case ApprovalKind::other:
        break;
    }
    return QStringLiteral("hand.raised");
}

QString approvalDetail(const ApprovalRequest& request)
{
    const QString requester = approvalRequesterName(QString::fromStdString(request.requestedBy));
    const QString origin = QString::fromStdString(request.origin);
    switch (request.kind) {
    case ApprovalKind::purchase:
        return requester + " wants to complete a purchase on " + origin + ".";
    case ApprovalKind::sendMessage:
        return requester + " wants to send a message from " + origin + ".";
    case ApprovalKind::delete_:
        return requester + " wants to delete something on " + origin + ".";
    case ApprovalKind::login:
        return requester + " wants to sign in on " + origin +
               ". tavelin fills your 1Password login into the page; the agent never sees the password.";
    case ApprovalKind::submitForm:
    case ApprovalKind::navigate:
    case ApprovalKind::other:
        break;
    }
    // Only the general sentence has a form without a site; the kinds handled above put the origin
    // in as it is.
    if (origin.isEmpty())
        return requester + " asks before taking this step.";
    return requester + " wants to act on " + origin + ".";
}

void frameAsSheet(QDialog& dialog, QWidget& window)
{
    dialog.setWindowModality(Qt::WindowModal);
    // The summary stands in the sheet itself; the title bar only names the
    // application, which every desktop has room for.
    dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    dialog.setWindowTitle(QStringLiteral("tavelin"));
    // Shortcuts of the window's actions can then also fire while the dialog is the active window.
    dialog.addActions(window.actions());
}

void centreOverPage(QDialog& dialog, QWidget& window)
{
    // The size must be settled first, as the move below takes half of it off: a 400 × 200 dialog
    // centred on (700, 450) gets its corner at (500, 350).
    dialog.adjustSize();
    const auto* pageArea = window.findChild<QWidget*>(QStringLiteral("pageArea"));
    // Without a visible page area the whole window is the reference.
    const QWidget& over = pageArea && pageArea->isVisible() ? *pageArea : window;
    dialog.move(over.mapToGlobal(over.rect().center()) - QPoint(dialog.width() / 2, dialog.height() / 2));
}

std::shared_ptr<ApprovalSheet> ApprovalSheet::present(const ApprovalRequest& request, QWidget& window,
                                                      std::function<void(bool)> completion,
                                                      std::chrono::milliseconds approveDelay)
{
    common::checkMainThread("ApprovalSheet");
    std::shared_ptr<ApprovalSheet> sheet(new ApprovalSheet, common::MainThreadDeleter<ApprovalSheet>());
    sheet->completion_ = std::make_shared<Pending>(Pending{std::move(completion)});

    auto* alert = new ApprovalDialog(&window);
    // The dialog deletes itself once closed; the destroyed signal that follows finds the
    // completion already taken.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    frameAsSheet(*alert, window);

    // The kind's symbol stands left of the texts, as in a warning alert.
    auto* top = new QHBoxLayout;
    auto* icon = new QLabel(alert);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setTextFormat(Qt::PlainText);
    constexpr int iconSide = 48;
    icon->setPixmap(common::applySymbol(*icon, approvalSymbol(request.kind)).pixmap(iconSide, iconSide));
    icon->setAlignment(Qt::AlignTop);
    top->addWidget(icon);
    auto* texts = new QVBoxLayout;
    top->addLayout(texts, 1);
    auto* layout = new QVBoxLayout(alert);
    // Holds the dialog at its layout's size hint, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addLayout(top);
    // Wrapped texts need a width to wrap at: an alert's.
    constexpr int textWidth = 320;
    QLabel* message = plainLabel(QString::fromStdString(request.summary), alert);
    message->setFixedWidth(textWidth);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    message->setObjectName(QStringLiteral("message"));
    texts->addWidget(message);
    QLabel* informative = plainLabel(approvalDetail(request), alert);
    informative->setObjectName(QStringLiteral("informative"));
    informative->setFixedWidth(textWidth);
    texts->addWidget(informative);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* deny = new QPushButton(QStringLiteral("Deny"), alert);
    auto* approve = new QPushButton(QStringLiteral("Approve"), alert);
    // Return presses neither: only a default button reacts to it.
    for (QPushButton* button : {deny, approve}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    buttons->addWidget(deny);
    buttons->addWidget(approve);
    layout->addLayout(buttons);

    // The two sets differ: a purchase is both delayed and marked destructive, a login only
    // delayed, a deletion only marked.
    const bool delayed = request.kind == ApprovalKind::purchase || request.kind == ApprovalKind::login;
    approve->setProperty("destructive",
                         request.kind == ApprovalKind::purchase || request.kind == ApprovalKind::delete_);
    if (delayed) {
        approve->setEnabled(false);
        // The button is the timer's context object, so if the dialog goes before the delay ends,
        // the call is dropped and the captured pointer is not used.
        QTimer::singleShot(approveDelay, approve, [approve] { approve->setEnabled(true); });
    } else {
        alert->quickApprove = approve;
    }
    // Escape rejects, which counts as Deny.
    QObject::connect(approve, &QPushButton::clicked, alert, [alert] { alert->done(approveResponse); });
    QObject::connect(deny, &QPushButton::clicked, alert, [alert] { alert->done(denyResponse); });

    // The connections capture the Pending rather than the sheet, so the dialog can still deliver
    // an answer after the caller has let the sheet go.
    const std::shared_ptr<Pending> pending = sheet->completion_;
    QObject::connect(alert, &QDialog::finished, [pending](int result) { pending->finish(result == approveResponse); });
    // Covers a dialog deleted without finishing, for example together with its parent window: the
    // caller still hears a denial.
    QObject::connect(alert, &QObject::destroyed, [pending] { pending->finish(false); });

    sheet->alert_ = alert;
    // Space presses the focused button, so a stray one denies.
    deny->setFocus();
    // Centred over the page it is about, not over the whole window.
    centreOverPage(*alert, window);
    // Shows the dialog and returns at once; the answer arrives later through the completion.
    alert->open();
    return sheet;
}

ApprovalSheet::~ApprovalSheet() = default;

void ApprovalSheet::dismiss()
{
    common::checkMainThread("ApprovalSheet");
    if (alert_ && alert_->isVisible())
        alert_->done(abortResponse);
    // Reports the denial when no visible dialog was left to do it, and does nothing if an answer
    // was already given.
    completion_->finish(false);
}

}  // namespace tavelin::tabs
