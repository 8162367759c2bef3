/*
 * Shows the updater's current notice as one flat button and takes no height while there is none.
 * The constructor builds the button and its layout once, subscribes to the updater and renders.
 * Each later noticeChanged renders again from updater_.notice(), so the view keeps no copy of the
 * notice that could go stale. A click goes back to the updater through showNotice().
 */
#include "ui/app/updates/update_notice_view.h"

#include <QHBoxLayout>
#include <QStyle>
#include <QToolButton>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"

namespace tavelin::updates {

UpdateNoticeView::UpdateNoticeView(AppUpdater& updater, QWidget* parent)
    : QWidget(parent), updater_(updater), button_(new QToolButton(this))
{
    common::checkMainThread("UpdateNoticeView");
    setObjectName(QStringLiteral("update-notice"));
    button_->setObjectName(QStringLiteral("update-notice-button"));
    button_->setAutoRaise(true);
    button_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button_->setFocusPolicy(Qt::TabFocus);
    const int side = button_->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, button_);
    button_->setIconSize(QSize(side, side));
    button_->setIcon(common::tintedIcon(common::applySymbol(*button_, QString::fromLatin1(symbol)),
                                        palette().color(QPalette::Highlight), side));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(20, 6, 12, 10);
    layout->addWidget(button_);
    layout->addStretch(1);
    connect(button_, &QToolButton::clicked, this, [this] { updater_.showNotice(); });
    // With `this` as the context object the connection ends when the view is destroyed, so a later
    // signal cannot run render() on a dead view.
    connect(&updater_, &AppUpdater::noticeChanged, this, [this] { render(); });
    // The signal reports changes alone, so a view made while a notice is already waiting needs
    // this first render to show it.
    render();
}

QString UpdateNoticeView::title(const AppUpdater::Notice& notice)
{
    switch (notice.kind()) {
    case AppUpdater::Notice::Kind::available:
        return QStringLiteral("Update Available");
    case AppUpdater::Notice::Kind::readyToRestart:
        return QStringLiteral("Restart to Update");
    case AppUpdater::Notice::Kind::none:
        break;
    }
    return {};
}

QString UpdateNoticeView::tip(const AppUpdater::Notice& notice)
{
    const QString named = QStringLiteral("tavelin ") + notice.version();
    switch (notice.kind()) {
    case AppUpdater::Notice::Kind::available:
        return named + QStringLiteral(" is available. Click to see what's new.");
    case AppUpdater::Notice::Kind::readyToRestart:
        return named + QStringLiteral(" is downloaded. Click to restart into it now; it also installs when you quit.");
    case AppUpdater::Notice::Kind::none:
        break;
    }
    return {};
}

void UpdateNoticeView::render()
{
    const AppUpdater::Notice& notice = updater_.notice();
    if (notice.kind() == AppUpdater::Notice::Kind::none) {
        hide();
        // A hidden widget keeps its last size, so the height is fixed at 0 as well.
        setFixedHeight(0);
        return;
    }
    button_->setText(title(notice));
    button_->setToolTip(tip(notice));
    button_->setAccessibleDescription(tip(notice));
    // setFixedHeight(0) pinned both the minimum and the maximum; both are lifted here, or the
    // button would stay squashed after a spell with no notice.
    setMinimumHeight(0);
    setMaximumHeight(QWIDGETSIZE_MAX);
    // A view without a parent is its owner's to show.
    if (parentWidget())
        show();
}

}  // namespace tavelin::updates
