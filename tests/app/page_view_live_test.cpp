// The engine page view's find and edit calls, driven through a tab as the
// window drives them.

#include "ui/app/tabs/page_view.h"

#include <QApplication>
#include <QClipboard>

#include <gtest/gtest.h>

#include "tests/support/live_test_support.h"

namespace tavelin::tabs::test {
namespace {

using engine::test::evaluate;
using engine::test::waitUntil;

using PageViewLiveTest = tavelin::test::LiveTabsTest;

// Searches a page with three matches and copies its whole text, calling the page view that the tab
// holds. Results come back by other routes, so the test polls for them: match counts in the tab's
// find state, the selection from a script in the page, and copied text from the clipboard.
TEST_F(PageViewLiveTest, FindAndEditReachThePageThroughTheTab)
{
    ENGINE_TEST_IN_CHILD();
    server().route("/apples.html", {.body = "<p>apple</p><p>pear</p><p>apple</p><p>apple</p>"});
    Tab& tab = manager().open(url("/apples.html"), true, nullptr, std::nullopt, FirstVisit::record, false);
    ASSERT_TRUE(waitForLoad(tab));
    PageView& page = *tab.browser();
    auto* view = qobject_cast<engine::VXBrowserView*>(&page.widget());
    ASSERT_NE(view, nullptr);

    tab.find.query = QStringLiteral("apple");
    page.findText(tab.find.query, true, false, false);
    ASSERT_TRUE(waitUntil([&] { return tab.find.isFinal && tab.find.matchCount == 3 && tab.find.activeMatch == 1; }));
    // Only the last argument differs from the first call: with false the search lands on match 1
    // of 3, with true it moves on to match 2.
    page.findText(tab.find.query, true, false, true);
    ASSERT_TRUE(waitUntil([&] { return tab.find.activeMatch == 2; }));
    // Stopping with false leaves the current match selected in the page.
    page.stopFinding(false);
    EXPECT_TRUE(waitUntil([&] { return evaluate(*view, "getSelection().toString()") == "\"apple\""; }));

    QWidget* top = page.widget().window();
    top->activateWindow();
    // The window has to be active before the page takes focus, since the edit commands act on the
    // focused page.
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == top; }));
    page.focusPage();
    // Known text without "apple" keeps an earlier clipboard from passing the check below.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    page.edit(engine::VXEditCommand::selectAll);
    page.edit(engine::VXEditCommand::copy);
    EXPECT_TRUE(waitUntil([] { return QGuiApplication::clipboard()->text().count(QLatin1String("apple")) == 3; }))
        << QGuiApplication::clipboard()->text().toStdString();
}

}  // namespace
}  // namespace tavelin::tabs::test
