/*
 * Lays out the import sheet: a heading, a line of explanation, the shared list of sources and one
 * closing button. The list follows the model by itself, so the sheet listens to the model only to
 * keep the button's text in step with the imports.
 */
#include "ui/app/library/import_offer_view.h"

#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/app/common/main_thread.h"
#include "ui/app/panel/view_roles.h"

namespace tavelin::library {

ImportOfferView::ImportOfferView(ImportModel& model, RevealFolder reveal, QWidget& window)
    : QDialog(&window), model_(&model)
{
    common::checkMainThread("ImportOfferView");
    setObjectName(QString::fromLatin1(sheetName));
    // Closing the sheet deletes it, so it has to be created with new and not be used by its caller
    // after that.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QStringLiteral("Import"));
    // The window's own shortcuts keep working while the sheet shows.
    addActions(window.actions());
    setFixedWidth(width);

    using panel::ColorRole;
    using panel::FontRole;
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(importStackSpacing);
    stack->setContentsMargins(importStackPadding, importStackPadding, importStackPadding, importStackPadding);
    QLabel* heading =
        panel::plainLabel(QStringLiteral("Import from another browser?"), FontRole::headline, ColorRole::primary, this);
    heading->setObjectName(QStringLiteral("heading"));
    stack->addWidget(heading);
    QLabel* informative = panel::plainLabel(
        QStringLiteral("Bring your bookmarks and history to tavelin. You can also do this later in Settings > Import."),
        FontRole::body, ColorRole::secondary, this);
    informative->setObjectName(QStringLiteral("informative"));
    stack->addWidget(informative);
    stack->addWidget(new ImportSourcesView(model, std::move(reveal), this));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    close_ = new QPushButton(this);
    close_->setObjectName(QStringLiteral("close"));
    // Return presses no button: only Escape and a click close the sheet.
    close_->setAutoDefault(false);
    buttons->addWidget(close_);
    stack->addLayout(buttons);
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
    connect(&model, &ImportModel::sourcesChanged, this, &ImportOfferView::refresh);
    // The button was made without text, and an import may have succeeded before the sheet was
    // built, so the text is set once here.
    refresh();
}

void ImportOfferView::refresh()
{
    // The QPointer turns null when the model is destroyed, and the button then reads "Not Now".
    const bool done = model_ && model_->anyDone();
    close_->setText(done ? QStringLiteral("Done") : QStringLiteral("Not Now"));
}

}  // namespace tavelin::library
