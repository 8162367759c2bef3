#include "ui/app/shell/browser_container.h"

#include <QLayout>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/out_of_sight.h"
#include "ui/app/shell/find_bar.h"
#include "ui/app/shell/navigation_bar.h"
#include "ui/app/tabs/tab.h"

namespace tavelin::shell {

namespace {

// Keeps every child the size of the area, so a view added before the first
// layout takes the final size when the area gets it.
class PageArea final : public QWidget {
public:
    PageArea() { common::readInSight(*this, QAccessible::Client); }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            child->setGeometry(rect());
    }
};

}  // namespace

BrowserContainerViewController::BrowserContainerViewController(QWidget* parent)
    : QWidget(parent), navigationBar_(new NavigationBar), findBar_(new FindBar), pageArea_(new PageArea)
{
    common::checkMainThread("BrowserContainerViewController");
    pageArea_->setObjectName(QStringLiteral("pageArea"));
    findBar_->hide();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(navigationBar_);
    column->addWidget(findBar_);
    column->addWidget(pageArea_, 1);
}

BrowserContainerViewController::~BrowserContainerViewController() = default;

void BrowserContainerViewController::update(const std::vector<std::shared_ptr<tabs::Tab>>& tabs,
                                            const tabs::Tab* active)
{
    common::checkMainThread("BrowserContainerViewController::update");
    // The area gets its bounds first, so new views are added at their size.
    layout()->activate();
    for (const auto& tab : tabs) {
        QWidget* view = tab->contentView();
        if (!view || view->parentWidget() == pageArea_)
            continue;
        view->setParent(pageArea_);
        view->setGeometry(pageArea_->rect());
        view->show();
    }
    QWidget* shown = active ? active->contentView() : nullptr;
    if (active != current_) {
        previous_ = current_;
        current_ = active;
    }
    // The page coming to the top is shown before the others are hidden.
    if (active && active->browser())
        active->browser()->setCovered(false);
    for (const auto& tab : tabs) {
        QWidget* view = tab->contentView();
        if (!view || view == shown)
            continue;
        common::setCovered(*view, true);
        // The tab the user came from keeps its page painted, so that going
        // back to it costs no more than a raise.
        if (tabs::PageView* page = tab->browser())
            page->setCovered(tab.get() != previous_);
    }
    if (shown) {
        common::setCovered(*shown, false);
        shown->raise();
    }
}

void BrowserContainerViewController::setFindBarVisible(bool visible)
{
    common::checkMainThread("BrowserContainerViewController::setFindBarVisible");
    if (findBar_->isHidden() != visible)
        return;
    findBar_->setVisible(visible);
}

}  // namespace tavelin::shell
