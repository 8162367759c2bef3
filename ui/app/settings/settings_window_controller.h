#pragma once
// The Settings window: a toolbar of five tabs (General, Privacy, Import,
// iPhone, Updates) over their panes, titled by the tab shown, 500 wide and
// as high as the pane, not resizable. Made once by the application and kept;
// closing hides it. Its frame is kept under "frames/tavelin.settings".
// The tab buttons are Tab stops (Left and Right move between them, Space and
// Return pick one); Ctrl+Tab and Ctrl+Page Down show the next pane,
// Ctrl+Shift+Tab and Ctrl+Page Up the one before, wrapping round.
//
// Threads: main thread only.

#include <array>
#include <vector>

#include <QActionGroup>

#include "ui/app/library/import_model.h"
#include "ui/app/library/library_window.h"
#include "ui/app/settings/phone_sync_model.h"
#include "ui/app/settings/settings_model.h"

class QStackedWidget;

namespace tavelin::updates {
class AppUpdater;
}

namespace tavelin::settings {

class SettingsWindowController final : public library::LibraryWindow {
public:
    struct Tab {
        const char* title;
        const char* symbol;
    };
    static constexpr std::array<Tab, 5> tabs{{
        {"General", "gearshape"},
        {"Privacy", "hand.raised"},
        {"Import", "square.and.arrow.down"},
        {"iPhone", "iphone"},
        {"Updates", "arrow.down.circle"},
    }};
    static constexpr int paneWidth = 500;

    // `version` and `build` make the Updates pane's "Version:" text, which
    // shows `updater` (borrowed, may be null: no updater); the Import tab
    // shows browser import's list from `import`.
    SettingsWindowController(library::LibraryServices services, SettingsModel& settings, PhoneSyncModel& phone,
                             library::ImportModel& import, const QString& version, const QString& build,
                             updates::AppUpdater* updater = nullptr);

    // Shows the tab of that index, titling and sizing the window for it.
    void select(int index);
    [[nodiscard]] int selected() const;

    [[nodiscard]] bool canDeleteSelection() const override { return false; }
    void deleteSelection() override {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Shows the pane `by` tabs on, wrapping round.
    void step(int by);

    QActionGroup group_{this};
    // The toolbar's button of each tab, in tab order.
    std::vector<QWidget*> tabButtons_;
    QStackedWidget* panes_ = nullptr;
};

}  // namespace tavelin::settings
