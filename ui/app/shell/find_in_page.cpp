#include "ui/app/shell/find_in_page.h"

#include "ui/app/shell/main_thread.h"
#include "ui/engine/engine.h"

namespace tavelin::shell {

namespace {

// Qt answers a search that is still running at once, with no matches, when
// the next search starts or finding stops. That answer is for a query the
// state has left, so what the state knew before the call is put back.
template <class Call>
void overSupersededAnswer(FindState& find, Call&& call)
{
    const std::optional<int> matchCount = find.matchCount;
    const int activeMatch = find.activeMatch;
    const bool isFinal = find.isFinal;
    call();
    find.matchCount = matchCount;
    find.activeMatch = activeMatch;
    find.isFinal = isFinal;
}

}  // namespace

void changeFindQuery(FindState& find, engine::VXBrowserView& view, const QString& query)
{
    checkMainThread("changeFindQuery");
    find.query = query;
    find.matchCount.reset();
    find.activeMatch = 0;
    find.isFinal = false;
    overSupersededAnswer(find, [&] {
        if (query.isEmpty())
            view.stopFinding(true);
        else
            view.findText(query, true, false, false);
    });
}

bool stepFind(FindState& find, engine::VXBrowserView& view, bool forward)
{
    checkMainThread("stepFind");
    if (find.query.isEmpty())
        return false;
    find.isVisible = true;
    overSupersededAnswer(find, [&] { view.findText(find.query, forward, false, true); });
    return true;
}

void closeFind(FindState& find, engine::VXBrowserView& view)
{
    checkMainThread("closeFind");
    find.isVisible = false;
    overSupersededAnswer(find, [&] { view.stopFinding(false); });
}

void applyFindResult(FindState& find, int count, int activeMatch, bool finalUpdate)
{
    find.matchCount = count;
    find.activeMatch = activeMatch;
    find.isFinal = finalUpdate;
}

}  // namespace tavelin::shell
