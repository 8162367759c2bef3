#include "ui/app/shell/find_in_page.h"

#include "ui/app/tabs/main_thread.h"
#include "ui/engine/engine.h"

namespace tavelin::shell {

void changeFindQuery(FindState& find, engine::VXBrowserView& view, const QString& query)
{
    tabs::checkMainThread("changeFindQuery");
    find.query = query;
    find.matchCount.reset();
    find.activeMatch = 0;
    find.isFinal = false;
    if (query.isEmpty())
        view.stopFinding(true);
    else
        view.findText(query, true, false, false);
}

bool stepFind(FindState& find, engine::VXBrowserView& view, bool forward)
{
    tabs::checkMainThread("stepFind");
    if (find.query.isEmpty())
        return false;
    find.isVisible = true;
    view.findText(find.query, forward, false, true);
    return true;
}

void closeFind(FindState& find, engine::VXBrowserView& view)
{
    tabs::checkMainThread("closeFind");
    find.isVisible = false;
    view.stopFinding(false);
}

void applyFindResult(FindState& find, int count, int activeMatch, bool finalUpdate)
{
    find.matchCount = count;
    find.activeMatch = activeMatch;
    find.isFinal = finalUpdate;
}

}  // namespace tavelin::shell
