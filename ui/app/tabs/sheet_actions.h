#pragma once
// A window-modal dialog blocks its window's menu keys: a sheet carries the
// application's commands (About, Settings, Quit), so they work from it.
//
// Threads: main thread only.

#include <vector>

class QAction;
class QWidget;

namespace tavelin::tabs {

// Adds each of `actions` that it lacks to every window-modal dialog that is
// a direct child of `window`. Called when the window is blocked.
void carryToSheets(QWidget& window, const std::vector<QAction*>& actions);

}  // namespace tavelin::tabs
