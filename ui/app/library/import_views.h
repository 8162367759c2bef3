#pragma once
// The widgets of browser import, each rebuilt from the ImportModel whenever
// it changes: ImportRow (one profile with its button and status line),
// ImportSourcesView (the rows, or a line while there are none) and
// ImportSettings (the settings window's "Import" tab, which runs the
// detection each time it is shown).
//
// Threads: main thread only.

#include <functional>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "ui/app/library/import_model.h"

class QVBoxLayout;

namespace tavelin::library {

// Between and around the stacked parts of the offer and the settings tab.
inline constexpr int importStackSpacing = 16;
inline constexpr int importStackPadding = 20;

// Shows a folder in the file manager.
using RevealFolder = std::function<void(const QString& path)>;

// "tavelin cannot read {name}'s bookmarks and history: this user may not
// read {path}. Give it read access, then import again."
[[nodiscard]] QString accessRefusedText(const QString& name, const QString& path);

// One source: its name and, by status, a spinner, "Import" or "Import Again"
// (both call `start`); below, the status line, and for refused access a
// "Show in File Manager" button revealing the profile's folder. Children are
// named "name", "import", "progress", "detail" and "reveal".
class ImportRow final : public QWidget {
    Q_OBJECT

public:
    ImportRow(const ImportModel::Source& source, std::function<void()> start, RevealFolder reveal,
              QWidget* parent = nullptr);
};

// The model's sources as rows with a divider between them; while there are
// none, "Looking for other browsers…" until detected, then "No other
// browsers found on this computer." (named "empty").
class ImportSourcesView final : public QWidget {
public:
    ImportSourcesView(ImportModel& model, RevealFolder reveal, QWidget* parent = nullptr);

private:
    void rebuild();

    QPointer<ImportModel> model_;
    RevealFolder reveal_;
    QVBoxLayout* rows_;
};

// The settings window's "Import" tab.
class ImportSettings final : public QWidget {
public:
    ImportSettings(ImportModel& model, RevealFolder reveal, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QPointer<ImportModel> model_;
};

}  // namespace tavelin::library
