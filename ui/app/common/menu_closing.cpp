#include "ui/app/common/menu_closing.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QMenu>

#include "ui/app/common/main_thread.h"

namespace tavelin::common {

namespace {

class MenuCloser final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            if (auto* menu = qobject_cast<QMenu*>(watched))
                connect(menu, &QMenu::triggered, this, &MenuCloser::triggered, Qt::UniqueConnection);
        return false;
    }

private:
    void triggered(QAction* action)
    {
        auto* menu = qobject_cast<QMenu*>(sender());
        // Chosen by a click or a key, the menu is already closed; an item
        // that opens a submenu does not act.
        if (menu == nullptr || !menu->isVisible() || action->menu() != nullptr)
            return;
        // Upwards: the menu whose item opened this one is still showing.
        for (QMenu* shown = menu; shown != nullptr;) {
            QMenu* above = nullptr;
            for (QObject* holder : shown->menuAction()->associatedObjects())
                if (auto* parent = qobject_cast<QMenu*>(holder); parent != nullptr && parent->isVisible())
                    above = parent;
            shown->close();
            shown = above;
        }
    }
};

}  // namespace

void closeMenusOnTrigger()
{
    checkMainThread("closeMenusOnTrigger");
    static const bool installed = [] {
        QCoreApplication* application = QCoreApplication::instance();
        application->installEventFilter(new MenuCloser(application));
        return true;
    }();
    (void)installed;
}

}  // namespace tavelin::common
