/*
 * Ties a closure to a new menu-owned action's triggered signal, with the context object bounding
 * the connection's life.
 */
#include "ui/app/shell/sidebar/sidebar_menu.h"

#include <QMenu>

namespace tavelin::shell {

QAction* menuItem(QMenu& menu, const QString& title, QObject& context, std::function<void()> handler)
{
    QAction* item = menu.addAction(title);
    QObject::connect(item, &QAction::triggered, &context, [handler = std::move(handler)] { handler(); });
    return item;
}

}  // namespace tavelin::shell
