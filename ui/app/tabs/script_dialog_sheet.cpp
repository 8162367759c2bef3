/*
 * Asks a page's script dialog in a sheet without blocking: the sheet is built, opened and
 * returned, and the answer follows from the dialog's signals. The kind decides the shape, as an
 * alert has no reject button, a prompt adds a field and the leave question uses its own wording.
 * The sheet's end and its deletion both lead to one shared callback, which is emptied on first
 * use.
 */
#include "ui/app/tabs/script_dialog_sheet.h"

#include <memory>

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/base/url.h"
#include "ui/app/common/main_thread.h"
#include "ui/app/tabs/approval_sheet.h"

namespace tavelin::tabs {

namespace {

using engine::VXScriptDialogKind;

QLabel* scriptSheetLabel(const QString& text, const char* name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    // The page wrote it: never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

QString originDisplay(const QString& origin)
{
    const auto parsed = base::parse_url(origin.toStdString());
    if (parsed) {
        const std::string serialised = parsed->origin();
        if (serialised != "null")
            return QString::fromStdString(serialised);
    }
    return origin.endsWith(u'/') ? origin.chopped(1) : origin;
}

QString scriptDialogHeading(const engine::VXScriptDialog& dialog)
{
    const QString site = originDisplay(dialog.origin);
    // Without a default case, compilers can warn when a new kind is not handled here.
    switch (dialog.kind) {
    case VXScriptDialogKind::alert:
        return QStringLiteral("JavaScript Alert - ") + site;
    case VXScriptDialogKind::confirm:
        return QStringLiteral("JavaScript Confirm - ") + site;
    case VXScriptDialogKind::prompt:
        return QStringLiteral("JavaScript Prompt - ") + site;
    case VXScriptDialogKind::leave:
        break;
    }
    return QStringLiteral("Leave this page?");
}

QDialog* presentScriptDialog(const engine::VXScriptDialog& dialog, QWidget& window, engine::VXScriptDialogAnswer answer)
{
    common::checkMainThread("ScriptDialogSheet");
    auto* sheet = new QDialog(&window);
    sheet->setObjectName(QString::fromLatin1(scriptDialogSheetName));
    // The sheet deletes itself once closed, so callers should not hold the returned pointer beyond
    // that without a guard.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    frameAsSheet(*sheet, window);

    auto* layout = new QVBoxLayout(sheet);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Wrapped texts need a width to wrap at: an alert's.
    constexpr int textWidth = 360;
    QLabel* heading = scriptSheetLabel(scriptDialogHeading(dialog), "heading", sheet);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    heading->setFixedWidth(textWidth);
    layout->addWidget(heading);
    const bool leave = dialog.kind == VXScriptDialogKind::leave;
    const QString text =
        leave ? QStringLiteral("Changes you made on %1 may not be saved.").arg(originDisplay(dialog.origin))
              : dialog.message;
    QLabel* message = scriptSheetLabel(text, "message", sheet);
    message->setFixedWidth(textWidth);
    layout->addWidget(message);
    QLineEdit* field = nullptr;
    if (dialog.kind == VXScriptDialogKind::prompt) {
        field = new QLineEdit(dialog.defaultText, sheet);
        field->setObjectName(QStringLiteral("field"));
        // Selected, so that typing replaces the page's suggestion.
        field->selectAll();
        layout->addWidget(field);
    }

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    QPushButton* reject = nullptr;
    if (dialog.kind != VXScriptDialogKind::alert) {
        reject = new QPushButton(leave ? QStringLiteral("Stay") : QStringLiteral("Cancel"), sheet);
        reject->setObjectName(QStringLiteral("reject"));
        // Otherwise Cancel would become the default button whenever it has the focus, and Return
        // would press it instead of OK.
        reject->setAutoDefault(false);
        buttons->addWidget(reject);
        QObject::connect(reject, &QPushButton::clicked, sheet, &QDialog::reject);
    }
    auto* accept = new QPushButton(leave ? QStringLiteral("Leave") : QStringLiteral("OK"), sheet);
    accept->setObjectName(QStringLiteral("accept"));
    // Return presses OK, in the prompt's field too.
    accept->setDefault(true);
    buttons->addWidget(accept);
    QObject::connect(accept, &QPushButton::clicked, sheet, &QDialog::accept);
    layout->addLayout(buttons);

    // Taken before it is called, so the first of the answer and the
    // sheet's end counts.
    auto pending = std::make_shared<engine::VXScriptDialogAnswer>(std::move(answer));
    auto finish = [pending](bool accepted, const QString& text) {
        if (auto call = std::exchange(*pending, nullptr))
            call(accepted, text);
    };
    QPointer<QLineEdit> input = field;
    // Any result but Accepted counts as a refusal, including custom codes passed to done(). The
    // text is empty for the kinds that have no field.
    QObject::connect(sheet, &QDialog::finished, sheet, [finish, input](int result) {
        finish(result == QDialog::Accepted, input ? input->text() : QString());
    });
    // Covers a sheet deleted along with its window, where finished is not emitted. After a normal
    // end the callback is already empty and this does nothing. The field is not read, as it may be
    // gone by now.
    QObject::connect(sheet, &QObject::destroyed, [finish] { finish(false, {}); });

    if (field)
        field->setFocus();
    else
        accept->setFocus();
    centreOverPage(*sheet, window);
    // open() returns at once, where exec() would run a nested event loop until the answer.
    sheet->open();
    return sheet;
}

}  // namespace tavelin::tabs
