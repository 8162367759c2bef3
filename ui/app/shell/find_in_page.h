#pragma once
// Find in page for one page tab: the steps that change its find state and
// ask its view to search. The window applies them to the active tab and then
// shows the state in its find bar; the engine's answers come back through
// the tab (tabs::applyFindAnswer), which reports the change to its window.
//
// Threads: main thread only.

#include <QString>

#include "ui/app/shell/find_status.h"

namespace tavelin::shell {

// A new query: the count becomes unknown, no match is active and the answer
// is not final; a non-empty query starts a new search, an empty one stops
// finding and clears the selection. Nothing for a tab without a page view.
void changeFindQuery(tabs::Tab& tab, const QString& query);

// Goes to the next or previous match, showing the bar when it was hidden.
// False, with nothing done, for an empty query or a tab without a page
// view: the window then opens the bar instead.
bool stepFind(tabs::Tab& tab, bool forward);

// Hides the bar and stops finding; the active match stays selected.
void closeFind(tabs::Tab& tab);

}  // namespace tavelin::shell
