#include "ui/app/settings/settings_window_controller.h"

#include <QAction>
#include <QLayout>
#include <QStackedWidget>
#include <QToolBar>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/library/import_views.h"
#include "ui/app/panel/outputs_section.h"
#include "ui/app/settings/phone_settings.h"
#include "ui/app/settings/settings_panes.h"

namespace tavelin::library {

SettingsWindowController::SettingsWindowController(LibraryServices services, SettingsModel& settings,
                                                   PhoneSyncModel& phone, ImportModel& import,
                                                   const QString& version, const QString& build,
                                                   AppUpdater* updater)
    : LibraryWindow(std::move(services), QStringLiteral("frames/tavelin.settings"))
{
    tabs::checkMainThread("SettingsWindowController");
    setObjectName(QStringLiteral("settings-window"));
    settings.window = this;
    auto* toolbar = addToolBar(QStringLiteral("Settings"));
    toolbar->setObjectName(QStringLiteral("settings-toolbar"));
    toolbar->setMovable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    panes_ = new QStackedWidget(this);
    setCentralWidget(panes_);
    auto reveal = [](const QString& path) { panel::revealInFileManager(path); };
    QWidget* made[] = {new GeneralSettings(settings), new PrivacySettings(settings, this->services().notifications),
                       new ImportSettings(import, reveal), new PhoneSettings(phone), new UpdateSettings(version, build, updater)};
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        made[i]->setFixedWidth(paneWidth);
        panes_->addWidget(made[i]);
        const QString title = QString::fromLatin1(tabs[i].title);
        QAction* action = toolbar->addAction(title);
        action->setObjectName(QStringLiteral("settings-tab-") + title);
        action->setCheckable(true);
        action->setIcon(tabs::symbolIcon(QString::fromLatin1(tabs[i].symbol)));
        action->setProperty(tabs::symbolProperty, QString::fromLatin1(tabs[i].symbol));
        action->setToolTip(title);
        group_.addAction(action);
        // toggled, not triggered: an accessibility tool's toggle of the button checks the action without a click.
        connect(action, &QAction::toggled, this, [this, i](bool on) {
            if (on)
                select(static_cast<int>(i));
        });
    }
    group_.setExclusive(true);
    // The window keeps the shown pane's height, also when the pane grows
    // (the iPhone pane's address rows appear once its server runs).
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    select(0);
    placeWindow(size());
    select(0);
}

int SettingsWindowController::selected() const { return panes_->currentIndex(); }

void SettingsWindowController::select(int index)
{
    group_.actions().at(index)->setChecked(true);
    panes_->setCurrentIndex(index);
    setWindowTitle(QString::fromLatin1(tabs[static_cast<std::size_t>(index)].title));
    // The hidden panes count for nothing in the stack's size.
    for (int i = 0; i < panes_->count(); ++i) {
        QWidget* pane = panes_->widget(i);
        QSizePolicy policy = pane->sizePolicy();
        policy.setVerticalPolicy(i == index ? QSizePolicy::Preferred : QSizePolicy::Ignored);
        pane->setSizePolicy(policy);
    }
    panes_->updateGeometry();
    layout()->activate();
}

}  // namespace tavelin::library
