#pragma once
// ImportOfferView: the sheet offered once, at first launch, when other
// browsers' profiles were found: a window-modal dialog of the browser
// window, so the quit ends it with -1001 like every sheet. Its one button
// reads "Not Now" until some import has succeeded, then "Done"; it and
// Escape close the sheet.
//
// Threads: main thread only.

#include <QDialog>
#include <QPointer>

#include "ui/app/library/import_views.h"

class QPushButton;

namespace tavelin::library {

class ImportOfferView final : public QDialog {
public:
    static constexpr char sheetName[] = "tavelin.importOffer";
    static constexpr int width = 460;

    // A sheet on `window` (not yet shown) over `model`.
    ImportOfferView(ImportModel& model, RevealFolder reveal, QWidget& window);

    [[nodiscard]] QPushButton& closeButton() const { return *close_; }

private:
    void refresh();

    QPointer<ImportModel> model_;
    QPushButton* close_;
};

}  // namespace tavelin::library
