#include "ui/app/settings/settings_window_controller.h"

#include <algorithm>

#include <QAction>
#include <QKeyEvent>
#include <QLayout>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolBar>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/library/import_views.h"
#include "ui/app/panel/outputs_section.h"
#include "ui/app/settings/phone_settings.h"
#include "ui/app/settings/settings_panes.h"

namespace tavelin::settings {

SettingsWindowController::SettingsWindowController(library::LibraryServices services, SettingsModel& settings,
                                                   PhoneSyncModel& phone, library::ImportModel& import,
                                                   const QString& version, const QString& build,
                                                   updates::AppUpdater* updater)
    : library::LibraryWindow(std::move(services), QStringLiteral("frames/tavelin.settings"))
{
    common::checkMainThread("SettingsWindowController");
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
                       new library::ImportSettings(import, reveal), new PhoneSettings(phone),
                       new UpdateSettings(version, build, updater)};
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        made[i]->setFixedWidth(paneWidth);
        panes_->addWidget(made[i]);
        const QString title = QString::fromLatin1(tabs[i].title);
        QAction* action = toolbar->addAction(title);
        action->setObjectName(QStringLiteral("settings-tab-") + title);
        action->setCheckable(true);
        action->setIcon(common::symbolIcon(QString::fromLatin1(tabs[i].symbol)));
        action->setProperty(common::symbolProperty, QString::fromLatin1(tabs[i].symbol));
        action->setToolTip(title);
        group_.addAction(action);
        // toggled, not triggered: an accessibility tool's toggle of the button checks the action without a click.
        connect(action, &QAction::toggled, this, [this, i](bool on) {
            if (on)
                select(static_cast<int>(i));
        });
        // Tab stops, as every button is for a keyboard user; a click leaves the focus where it was.
        QWidget* button = toolbar->widgetForAction(action);
        button->setFocusPolicy(Qt::TabFocus);
        button->installEventFilter(this);
        tabButtons_.push_back(button);
    }
    group_.setExclusive(true);
    // The keys of tab widgets step through the panes, wrapping round.
    auto* next = new QShortcut(this);
    next->setKeys({Qt::CTRL | Qt::Key_Tab, Qt::CTRL | Qt::Key_PageDown});
    connect(next, &QShortcut::activated, this, [this] { step(1); });
    // Shift+Tab arrives as Backtab.
    auto* previous = new QShortcut(this);
    previous->setKeys(
        {Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab, Qt::CTRL | Qt::SHIFT | Qt::Key_Tab, Qt::CTRL | Qt::Key_PageUp});
    connect(previous, &QShortcut::activated, this, [this] { step(-1); });
    // The window keeps the shown pane's height, also when the pane grows
    // (the iPhone pane's address rows appear once its server runs).
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    select(0);
    placeWindow(size());
    select(0);
}

int SettingsWindowController::selected() const
{
    return panes_->currentIndex();
}

void SettingsWindowController::step(int by)
{
    const int count = static_cast<int>(tabs.size());
    select((selected() + by + count) % count);
}

bool SettingsWindowController::eventFilter(QObject* watched, QEvent* event)
{
    const auto at = std::find(tabButtons_.begin(), tabButtons_.end(), watched);
    if (at == tabButtons_.end() || event->type() != QEvent::KeyPress)
        return library::LibraryWindow::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers() != Qt::NoModifier && key->modifiers() != Qt::KeypadModifier)
        return false;
    const auto index = at - tabButtons_.begin();
    switch (key->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right: {
        // Between the tab buttons only, in the order they show.
        const bool forward = (key->key() == Qt::Key_Right) != (layoutDirection() == Qt::RightToLeft);
        const auto to = index + (forward ? 1 : -1);
        if (to >= 0 && to < static_cast<qsizetype>(tabButtons_.size()))
            tabButtons_[static_cast<std::size_t>(to)]->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Space picks the focused tab as for any button; Return does too here.
        group_.actions().at(index)->trigger();
        return true;
    default:
        return false;
    }
}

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

}  // namespace tavelin::settings
