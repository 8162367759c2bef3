/*
 * Draws the model's sources as rows and sends clicks back to it. A row is a snapshot of one source
 * and never updates itself: on each signal from the model the list throws its rows away and builds
 * new ones. A click starts an import, the model sets a new status and signals, and the rebuild
 * shows it. The settings pane wraps the same list and looks for new profiles whenever it is shown.
 */
#include "ui/app/library/import_views.h"

#include <utility>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/app/common/main_thread.h"
#include "ui/app/panel/view_roles.h"

namespace tavelin::library {

namespace {

using panel::ColorRole;
using panel::FontRole;

// Hands the label back so that it can be named inside the addWidget call.
QLabel* named(QLabel* label, const char* name)
{
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

QPushButton* button(const QString& title, const char* name, QWidget* parent)
{
    auto* made = new QPushButton(title, parent);
    made->setObjectName(QString::fromLatin1(name));
    // Return in the sheet presses no row's button.
    made->setAutoDefault(false);
    return made;
}

}  // namespace

// The parts are joined rather than filled in through arg, so a "%1" inside a profile's name or
// path stays as it is.
QString accessRefusedText(const QString& name, const QString& path)
{
    return QStringLiteral("tavelin cannot read ") + name +
           QStringLiteral("'s bookmarks and history: this user may not read ") + path +
           QStringLiteral(". Give it read access, then import again.");
}

// Every choice of widgets is made here from the status at this moment. `start` is called unchecked
// and so must not be empty, while `reveal` may be.
ImportRow::ImportRow(const ImportModel::Source& source, std::function<void()> start, RevealFolder reveal,
                     QWidget* parent)
    : QWidget(parent)
{
    common::checkMainThread("ImportRow");
    const QString name = source.name();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* top = new QHBoxLayout;
    top->addWidget(named(panel::plainLabel(name, FontRole::headline, ColorRole::primary, this), "name"), 1);
    // A running source gets the busy bar in place of its button, so it offers nothing to click
    // until it ends.
    if (std::holds_alternative<ImportModel::Running>(source.status)) {
        auto* progress = new QProgressBar(this);
        progress->setObjectName(QStringLiteral("progress"));
        // No range: a busy indicator.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setFixedWidth(60);
        top->addWidget(progress);
    } else {
        // Idle, failed and refused sources all read "Import"; a failed or refused one can be tried
        // again from here.
        const bool done = std::holds_alternative<ImportModel::Done>(source.status);
        QPushButton* import = button(done ? QStringLiteral("Import Again") : QStringLiteral("Import"), "import", this);
        connect(import, &QPushButton::clicked, this, [start = std::move(start)] { start(); });
        top->addWidget(import);
    }
    column->addLayout(top);

    // Each status yields one detail line. The last branch serves both idle and running sources.
    QLabel* detail = nullptr;
    if (const auto* done = std::get_if<ImportModel::Done>(&source.status)) {
        detail = panel::plainLabel(describeImport(done->summary), FontRole::callout, ColorRole::secondary, this);
    } else if (const auto* failed = std::get_if<ImportModel::Failed>(&source.status)) {
        detail = panel::plainLabel(QStringLiteral("Import failed: ") + failed->message, FontRole::callout,
                                   ColorRole::red, this);
    } else if (const auto* refused = std::get_if<ImportModel::NeedsFullDiskAccess>(&source.status)) {
        detail =
            panel::plainLabel(accessRefusedText(name, refused->path), FontRole::callout, ColorRole::secondary, this);
    } else {
        detail = panel::plainLabel(QStringLiteral("Bookmarks and history. Passwords and cookies are never imported."),
                                   FontRole::callout, ColorRole::secondary, this);
    }
    column->addWidget(named(detail, "detail"));
    if (std::holds_alternative<ImportModel::NeedsFullDiskAccess>(source.status)) {
        QPushButton* show = button(QStringLiteral("Show in File Manager"), "reveal", this);
        // The source's own path, not the refused one, which after an attempted import may be a
        // file inside that folder.
        const QString folder = QString::fromStdString(source.source.path);
        connect(show, &QPushButton::clicked, this, [reveal = std::move(reveal), folder] {
            if (reveal)
                reveal(folder);
        });
        auto* line = new QHBoxLayout;
        line->addWidget(show);
        line->addStretch();
        column->addLayout(line);
    }
}

ImportSourcesView::ImportSourcesView(ImportModel& model, RevealFolder reveal, QWidget* parent)
    : QWidget(parent), model_(&model), reveal_(std::move(reveal)), rows_(new QVBoxLayout(this))
{
    common::checkMainThread("ImportSourcesView");
    rows_->setContentsMargins(0, 0, 0, 0);
    connect(&model, &ImportModel::sourcesChanged, this, &ImportSourcesView::rebuild);
    // A first detection that finds nothing leaves the sources equal, so only this signal comes. It
    // turns "Looking for other browsers…" into "No other browsers found on this computer."
    connect(&model, &ImportModel::detectedChanged, this, &ImportSourcesView::rebuild);
    rebuild();
}

void ImportSourcesView::rebuild()
{
    // A row's own button may be what asked for this: its widgets go later.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        // takeAt hands over the layout item but not its widget, so the two are disposed of
        // separately.
        if (QWidget* widget = item->widget()) {
            // Hidden before it loses its parent, because a widget without one counts as a window
            // of its own.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    // Tested after the clearing, so rows of a destroyed model do not stay on show.
    if (!model_)
        return;
    const std::vector<ImportModel::Source>& sources = model_->sources();
    if (sources.empty()) {
        const QString text = model_->detected() ? QStringLiteral("No other browsers found on this computer.")
                                                : QStringLiteral("Looking for other browsers\u2026");
        rows_->addWidget(named(panel::plainLabel(text, FontRole::body, ColorRole::secondary, this), "empty"));
        return;
    }
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // Taken by value: the row's callback outlives this loop, and the list behind `sources` may
        // be replaced before the click.
        const int id = sources[i].id;
        // Each callback keeps a guarded pointer, so a click after the model is gone does nothing.
        QPointer<ImportModel> model = model_;
        rows_->addWidget(new ImportRow(
            sources[i],
            [model, id] {
                if (model)
                    model->importSource(id);
            },
            reveal_, this));
        // Dividers go between rows only: 3 sources get 2.
        if (i + 1 < sources.size()) {
            auto* divider = new QFrame(this);
            divider->setFrameShape(QFrame::HLine);
            divider->setFrameShadow(QFrame::Sunken);
            rows_->addWidget(divider);
        }
    }
}

// Starts no detection itself; the list shows what the model already holds until the pane is shown.
ImportSettings::ImportSettings(ImportModel& model, RevealFolder reveal, QWidget* parent)
    : QWidget(parent), model_(&model)
{
    common::checkMainThread("ImportSettings");
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(importStackSpacing);
    stack->setContentsMargins(importStackPadding, importStackPadding, importStackPadding, importStackPadding);
    stack->addWidget(panel::plainLabel(QStringLiteral("Bring bookmarks and history from another browser."),
                                       FontRole::body, ColorRole::primary, this));
    stack->addWidget(new ImportSourcesView(model, std::move(reveal), this));
    stack->addStretch();
}

// This serves as the first detection too: with no sources yet, nothing is running and there is no
// status to carry over.
void ImportSettings::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Each time the pane shows, so a profile made since is found too.
    if (model_)
        model_->detectAgain();
}

}  // namespace tavelin::library
