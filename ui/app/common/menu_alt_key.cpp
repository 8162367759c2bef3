#include "ui/app/common/menu_alt_key.h"

#include <cstdint>

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMenu>

#include "ui/app/common/main_thread.h"

namespace tavelin::common {

namespace {

class LateAltDropper final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::ShortcutOverride:
            // The window system's, as the key comes; the held press sent
            // later gets an override of its own, which is no new press.
            if (event->spontaneous() && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Alt)
                altOverride_ = ++step_;
            return false;
        case QEvent::Show:
            if (qobject_cast<QMenu*>(watched))
                menuShown_ = ++step_;
            return false;
        case QEvent::KeyPress:
            return static_cast<QKeyEvent*>(event)->key() == Qt::Key_Alt && qobject_cast<QMenu*>(watched) &&
                   altOverride_ < menuShown_;
        default:
            return false;
        }
    }

private:
    // The order of what was seen: the last Alt override, the last menu shown.
    std::uint64_t step_ = 0;
    std::uint64_t altOverride_ = 0;
    std::uint64_t menuShown_ = 0;
};

}  // namespace

void keepMenusOpenOnLateAlt()
{
    checkMainThread("keepMenusOpenOnLateAlt");
    static const bool installed = [] {
        QCoreApplication* application = QCoreApplication::instance();
        application->installEventFilter(new LateAltDropper(application));
        return true;
    }();
    (void)installed;
}

}  // namespace tavelin::common
