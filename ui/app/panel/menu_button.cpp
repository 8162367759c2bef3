/*
 * Gives menu buttons an accessibility interface that can open their menu. The first button
 * constructed registers a factory with Qt, which then asks that factory for an interface when
 * assistive technology reaches an object. A requested action is checked against the names on
 * offer, then queued on the event loop, where it ends in showMenu().
 */
#include "ui/app/panel/menu_button.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QMenu>
#include <QPointer>
#include <QTimer>

namespace tavelin::panel {

namespace {

class AccessibleMenuButton final : public QAccessibleWidget {
public:
    explicit AccessibleMenuButton(MenuButton& button) : QAccessibleWidget(&button, QAccessible::ButtonMenu) {}

    [[nodiscard]] QString text(QAccessible::Text kind) const override
    {
        QString text = QAccessibleWidget::text(kind);
        // Without a name of its own the button is announced by its label, less the mnemonic mark:
        // "&Tools" becomes "Tools".
        if (kind == QAccessible::Name && text.isEmpty())
            text = QString(button().text()).remove(QLatin1Char('&'));
        return text;
    }

    [[nodiscard]] QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.hasPopup = true;
        state.pressed = button().isDown();
        return state;
    }

    [[nodiscard]] QStringList actionNames() const override
    {
        // doAction checks this list too, so a disabled button or one without a menu refuses both
        // actions.
        if (!widget()->isEnabled() || !button().menu())
            return {};
        return {showMenuAction(), pressAction()};
    }

    void doAction(const QString& name) override
    {
        if (!actionNames().contains(name))
            return;
        // The menu runs an event loop of its own: the action returns first,
        // as a caller across the accessibility bus expects.
        QTimer::singleShot(0, widget(), [target = QPointer<QToolButton>(&button())] {
            // The button may be destroyed before the queued call runs; the pointer is then null.
            if (target)
                target->showMenu();
        });
    }

private:
    [[nodiscard]] QToolButton& button() const { return *static_cast<QToolButton*>(widget()); }
};

QAccessibleInterface* accessibleMenuButton(const QString& className, QObject* object)
{
    if (object && className == QLatin1String(MenuButton::staticMetaObject.className()))
        return new AccessibleMenuButton(*static_cast<MenuButton*>(object));
    // Null lets Qt go on to other factories.
    return nullptr;
}

}  // namespace

MenuButton::MenuButton(QWidget* parent) : QToolButton(parent)
{
    // Qt keeps one table of accessibility factories for the process.
    static const bool installed = [] {
        QAccessible::installFactory(accessibleMenuButton);
        return true;
    }();
    (void)installed;
    setPopupMode(QToolButton::InstantPopup);
}

}  // namespace tavelin::panel
