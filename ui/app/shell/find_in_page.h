#pragma once
// Find in page for one page tab: the steps that change its find state and
// ask its view to search. The window applies them to the active tab and then
// shows the state in its find bar.
//
// Threads: main thread only.

#include <QString>

#include "ui/app/shell/find_status.h"

namespace tavelin::engine {
class VXBrowserView;
}

namespace tavelin::shell {

// A new query: the count becomes unknown, no match is active and the answer
// is not final; a non-empty query starts a new search, an empty one stops
// finding and clears the selection.
void changeFindQuery(FindState& find, engine::VXBrowserView& view, const QString& query);

// Goes to the next or previous match, showing the bar when it was hidden.
// False, with nothing done, for an empty query: the window then opens the
// bar instead.
bool stepFind(FindState& find, engine::VXBrowserView& view, bool forward);

// Hides the bar and stops finding; the active match stays selected.
void closeFind(FindState& find, engine::VXBrowserView& view);

// The engine's answer for the current query.
void applyFindResult(FindState& find, int count, int activeMatch, bool finalUpdate);

}  // namespace tavelin::shell
