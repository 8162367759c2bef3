/*
 * Each step updates the tab's FindState and then asks its view to search or stop. The query
 * outlives closeFind, so a later stepFind can search for it again and show the bar.
 */
#include "ui/app/shell/find_in_page.h"

#include "ui/app/common/main_thread.h"

namespace tavelin::shell {

void changeFindQuery(tabs::Tab& tab, const QString& query)
{
    common::checkMainThread("changeFindQuery");
    tabs::PageView* view = tab.browser();
    if (!view)
        return;
    FindState& find = tab.find;
    find.query = query;
    // Cleared before the search starts, so the old query's count is not shown beside the new one.
    find.matchCount.reset();
    find.activeMatch = 0;
    find.isFinal = false;
    if (query.isEmpty())
        view->stopFinding(true);
    else
        view->findText(query, true, false, false);
}

bool stepFind(tabs::Tab& tab, bool forward)
{
    common::checkMainThread("stepFind");
    tabs::PageView* view = tab.browser();
    if (!view || tab.find.query.isEmpty())
        return false;
    tab.find.isVisible = true;
    view->findText(tab.find.query, forward, false, true);
    return true;
}

void closeFind(tabs::Tab& tab)
{
    common::checkMainThread("closeFind");
    tab.find.isVisible = false;
    if (tabs::PageView* view = tab.browser())
        view->stopFinding(false);
}

}  // namespace tavelin::shell
