/*
 * Keeps the tab manager's page views in one area of a main window, all at the area's full size,
 * and shows the active one by raising it above the others. New views are adopted when the manager
 * reports a change of tabs; activation also moves the keyboard focus, and an update touches just
 * the title.
 */
#include "ui/app/plain_window.h"

#include <QResizeEvent>

namespace tavelin::app {

namespace {

// Keeps every child the size of the area.
class PageArea final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            child->setGeometry(rect());
    }
};

}  // namespace

PlainWindow::PlainWindow(tabs::TabManager::Services services, QWidget* parent)
    : QMainWindow(parent), manager_(tabs::TabManager::create(std::move(services))), pageArea_(new PageArea(this))
{
    setCentralWidget(pageArea_);
    resize(1024, 768);
    manager_->setDelegate(this);
    manager_->setWindow(this);
}

// Others may share the manager and keep it alive, so it must not go on calling a destroyed window.
PlainWindow::~PlainWindow() { manager_->setDelegate(nullptr); }

void PlainWindow::showActive()
{
    tabs::Tab* active = manager_->activeTab();
    setWindowTitle(active ? active->displayTitle() : QString());
    if (active && active->contentView())
        active->contentView()->raise();
}

void PlainWindow::tabManagerDidActivate(tabs::TabManager&, tabs::Tab* tab)
{
    showActive();
    if (tab && tab->contentView())
        tab->contentView()->setFocus();
}

void PlainWindow::tabManagerDidChangeTabs(tabs::TabManager&)
{
    for (const auto& tab : manager_->tabs()) {
        QWidget* view = tab->contentView();
        if (!view || view->parentWidget() == pageArea_)
            continue;
        // setParent() hides a widget, so show() has to come after it.
        view->setParent(pageArea_);
        view->setGeometry(pageArea_->rect());
        view->show();
    }
    showActive();
}

void PlainWindow::tabManagerDidUpdate(tabs::TabManager&, tabs::Tab& tab)
{
    if (&tab == manager_->activeTab())
        setWindowTitle(tab.displayTitle());
}

}  // namespace tavelin::app
