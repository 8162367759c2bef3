#pragma once
// Context-menu items that run a closure: the sidebar's rows and tiles build
// their menus from these each time one is asked for.
//
// Threads: main thread only.

#include <functional>

#include <QString>

class QAction;
class QMenu;
class QObject;

namespace tavelin::shell {

// Adds an item titled `title` to `menu` that runs `handler` when chosen,
// while `context` lives (the handler is dropped with it).
QAction* menuItem(QMenu& menu, const QString& title, QObject& context, std::function<void()> handler);

}  // namespace tavelin::shell
