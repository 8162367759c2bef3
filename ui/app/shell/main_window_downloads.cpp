// The browser window's downloads: its manager, the navigation bar's button
// and the list's popup.

#include <QAction>
#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/app/downloads/download_manager.h"
#include "ui/app/downloads/downloads_button.h"
#include "ui/app/downloads/downloads_view.h"
#include "ui/app/panel/outputs_section.h"
#include "ui/app/shell/main_menu.h"
#include "ui/app/shell/main_window_controller.h"
#include "ui/app/shell/navigation_bar.h"
#include "ui/engine/engine.h"

namespace tavelin::shell {

namespace {

// How long the window asks for attention when a download completes.
constexpr int attentionMilliseconds = 1500;

}  // namespace

// Ties together the window's download manager, its button and the list's popup. A change in the
// manager reaches refreshDownloads through onChange, which sets the button from the items and, for
// a started download, goes on to showDownloads; a click on the button gets there through
// toggleDownloads. setUpDownloads has to run before the rest, as refreshDownloads and
// showDownloads use downloads_ and downloadsButton_ without a null check.
void MainWindowController::setUpDownloads()
{
    downloads::DownloadManager::Services services;
    services.logger = services_.tabs.logger;
    downloads_ = downloads::DownloadManager::create(std::move(services));
    downloadsButton_ = new downloads::DownloadsButton(this);
    downloadsButton_->hide();
    connect(downloadsButton_, &QToolButton::clicked, this, [this] { toggleDownloads(); });
    // A secondary window stops here: it has a manager and a hidden button, so the accessors have
    // something to return, but no hooks.
    if (!primary_)
        return;
    navigationBar().insertTrailing(*downloadsButton_);
    downloadsButton_->hide();
    if (services_.engine)
        services_.engine->setDownloadDelegate(downloads_);
    // The manager is held by shared_ptr and could outlast the window, so its hooks go through a
    // QPointer, which turns null with the window.
    QPointer<MainWindowController> self(this);
    downloads_->restart = [self](const QString& url) {
        if (!self)
            return false;
        // A download restarts through a page: the active tab's, else the first in the strip that
        // has a browser. With only chats open there is none, and the result is false.
        tabs::Tab* tab = self->activePageTab();
        if (!tab) {
            const auto& strip = self->tabManager().tabs();
            const auto page =
                std::find_if(strip.begin(), strip.end(), [](const auto& each) { return each->browser(); });
            tab = page == strip.end() ? nullptr : page->get();
        }
        if (!tab)
            return false;
        tab->browser()->startDownload(url);
        return true;
    };
    downloads_->onChange = [self](bool started) {
        if (self)
            self->refreshDownloads(started);
    };
    downloads_->requestAttention = [self] {
        if (self)
            QApplication::alert(self, attentionMilliseconds);
    };
}

void MainWindowController::refreshDownloads(bool started)
{
    const auto& items = downloads_->items();
    downloadsButton_->setVisible(primary_ && !items.empty());
    const bool running = std::any_of(items.begin(), items.end(), [](const auto& item) {
        return item->state() == downloads::DownloadItem::State::inProgress;
    });
    // A running download of unknown fraction gives 0, which keeps the bar; nullopt is left for
    // nothing in progress.
    downloadsButton_->setFraction(running ? std::optional<double>(downloads_->activeFraction().value_or(0))
                                          : std::nullopt);
    // Qt still calls a minimized window visible, so both tests are needed.
    if (started && isVisible() && !isMinimized())
        showDownloads();
}

void MainWindowController::showDownloads()
{
    if (!primary_)
        return;
    // Shown even while the list is empty, since the popup is placed by the button. The next turn
    // gives the bar time to lay it out before its position is read.
    downloadsButton_->show();
    QPointer<MainWindowController> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self || self->isMinimized() || (self->downloadsPopover_ && self->downloadsPopover_->isVisible()))
            return;
        downloads::DownloadsButton& button = *self->downloadsButton_;
        // A refreshDownloads in between may have hidden the button again.
        if (!button.window() || !button.window()->isVisible() || !button.isVisible())
            return;
        if (!self->downloadsPopover_) {
            auto* popup = new QWidget(self, Qt::Popup);
            popup->setObjectName(QStringLiteral("downloadsPopover"));
            // A popup takes the keys: the menu's commands (Quit among them)
            // come along so their shortcuts still work from it.
            if (const MainMenu* menu = self->services_.menu)
                for (QAction* action : menu->commandActions())
                    popup->addAction(action);
            auto* layout = new QVBoxLayout(popup);
            layout->setContentsMargins(0, 0, 0, 0);
            downloads::DownloadActions actions{
                .cancel =
                    [engine = self->services_.engine](std::uint32_t id) {
                        if (engine)
                            engine->cancelDownload(id);
                    },
                .reveal = [](const QString& path) { panel::revealInFileManager(path); },
            };
            layout->addWidget(new downloads::DownloadsView(self->downloads_, std::move(actions), popup));
            self->downloadsPopover_ = popup;
        }
        QWidget& popup = *self->downloadsPopover_;
        const auto place = [&] {
            // Under the button, kept inside the window.
            popup.move(bookmarkPopupOrigin(QRect(button.mapToGlobal(QPoint(0, 0)), button.size()), popup.size(),
                                           self->geometry()));
        };
        popup.adjustSize();
        place();
        popup.show();
        // Shown, its layout has its last word on the size: placed again by it.
        place();
    });
}

void MainWindowController::toggleDownloads()
{
    if (downloadsPopover_ && downloadsPopover_->isVisible()) {
        // Closing only hides the popup, so the next showing reuses it.
        downloadsPopover_->close();
        return;
    }
    showDownloads();
}

}  // namespace tavelin::shell
