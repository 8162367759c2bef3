#pragma once
// The update notice at the bottom of a browser window's sidebar: a flat
// button "Update Available" or "Restart to Update" that acts on the
// updater's notice, and nothing at all (hidden, zero height, so the tab
// list reaches the bottom) while there is none. Every window has its own;
// all follow the one updater.
//
// Threads: main thread only.

#include <QWidget>

#include "ui/app/updates/app_updater.h"

class QToolButton;

namespace tavelin::updates {

class UpdateNoticeView final : public QWidget {
public:
    static constexpr char symbol[] = "arrow.down.circle";

    // Borrows `updater`, which must outlive the view.
    explicit UpdateNoticeView(AppUpdater& updater, QWidget* parent = nullptr);

    [[nodiscard]] QToolButton& button() const { return *button_; }

    // The button's title and tip for a notice; empty for none.
    [[nodiscard]] static QString title(const AppUpdater::Notice& notice);
    [[nodiscard]] static QString tip(const AppUpdater::Notice& notice);

private:
    void render();

    AppUpdater& updater_;
    QToolButton* button_;
};

}  // namespace tavelin::updates
