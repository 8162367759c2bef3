// Bookmarking a window's page over a real store and scripted page views:
// which pages can be, adding and then editing, the popup's place, and a
// store that fails.

#include "ui/app/shell/main_window_controller.h"

#include <QLabel>
#include <QLineEdit>
#include <QScreen>

#include "ui/app/library/bookmark_editor.h"
#include "ui/app/library/bookmark_test_support.h"
#include "ui/app/shell/address/address_view.h"
#include "ui/app/shell/navigation_bar.h"
#include "ui/app/tabs/model_test_support.h"
#include "ui/app/tabs/scripted_page_view.h"
#include "ui/app/tabs/stub_chat.h"

namespace tavelin::shell {
namespace {

// Calls the placing function with plain numbers, so its limits are tested without a window.
TEST(BookmarkPopupOrigin, CentresUnderTheAddressEndAndStaysOnTheScreen)
{
    const QRect screen(0, 0, 1000, 800);
    const QSize popup(300, 200);
    struct Case {
        const char* name;
        QRect anchor;
        QPoint expected;
    };
    // The short anchor's strip centres on 119, and 119 - 150 is -31, raised to 0. Past the right
    // edge, the strip 955..994 centres on 974, giving 824, held to 1000 - 300 = 700. Below the
    // screen, 730 is held to 800 - 200 = 600, which puts the popup over its anchor.
    const Case cases[] = {
        // Under x 560..599, whose centre is 579.
        {"in the middle", QRect(100, 50, 500, 30), QPoint(429, 80)},
        // Under x 100..139: the popup would start left of the screen.
        {"a short anchor", QRect(100, 50, 30, 30), QPoint(0, 80)},
        {"past the right edge", QRect(500, 50, 495, 30), QPoint(700, 80)},
        {"below the screen", QRect(100, 700, 500, 30), QPoint(429, 600)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bookmarkPopupOrigin(c.anchor, popup, screen), c.expected);
    }
}

class WindowBookmarksTest : public library::test::BookmarkStoreTest {
protected:
    void SetUp() override
    {
        // Page views come from the scripted factory, while the profile and notifications are those
        // of the store fixture.
        tabs::TabManager::Services services;
        services.makePageView = views.factory();
        services.notifications = notifications;
        window = std::make_unique<MainWindowController>(
            true, WindowServices{.tabs = std::move(services), .profile = profile});
        // Set before a test opens a chat tab, so that the tab gets a stub.
        window->tabManager().makeAgentChat = tabs::test::stubChats();
        // Inside the offscreen screen, so the popup has room under the address.
        window->resize(700, 450);
        window->move(40, 40);
        window->show();
    }

    tabs::Tab& openPage(const QString& url, const QString& title = {})
    {
        // The new page has to become the active tab, because bookmarking looks at that one.
        tabs::Tab& tab = window->tabManager().open(url, true, nullptr, std::nullopt, tabs::FirstVisit::record, false);
        // The title arrives through the delegate of the view just made, as a page would report it.
        // An empty title sends nothing.
        if (!title.isEmpty())
            views.last().delegate()->pageDidChangeTitle(title);
        return tab;
    }

    // Declared before the window, so the window that uses its factory is destroyed first.
    tabs::test::ScriptedPageViews views;
    std::unique_ptr<MainWindowController> window;
};

TEST_F(WindowBookmarksTest, OnlyWebAndFilePagesCanBeBookmarked)
{
    // No tab is open yet, which has to give false and not a crash.
    EXPECT_FALSE(window->canBookmarkCurrentPage());
    struct Case {
        QString url;
        bool can;
    };
    const Case cases[] = {
        {QStringLiteral("https://example.org/"), true},  {QStringLiteral("http://127.0.0.1:8000/a.html"), true},
        {QStringLiteral("file:///tmp/page.html"), true}, {QStringLiteral("data:text/html,<p>hi</p>"), false},
        {QStringLiteral("about:blank"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        openPage(c.url);
        EXPECT_EQ(window->canBookmarkCurrentPage(), c.can);
    }
    // The earlier pages stay open behind the chat tab, so the answer must come from the active tab
    // alone.
    window->tabManager().openAgentTab(true);
    EXPECT_FALSE(window->canBookmarkCurrentPage());
    window->bookmarkCurrentPage();
    EXPECT_EQ(window->bookmarkPopover(), nullptr);
}

TEST_F(WindowBookmarksTest, AddsThePageOnceThenEditsIt)
{
    // Another page's bookmark is already stored, so the lookup must match the address and not just
    // find the store filled.
    bookmark("Elsewhere", "https://elsewhere.example/");
    openPage(QStringLiteral("https://example.org/a"), QStringLiteral("Example A"));
    // The bars lay out on the loop's next turn.
    tabs::test::settle();
    window->bookmarkCurrentPage();
    library::BookmarkEditor* first = window->bookmarkPopover();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(first->windowFlags().testFlag(Qt::Popup));
    EXPECT_EQ(first->heading().text(), QStringLiteral("Bookmark Added"));
    EXPECT_EQ(first->nameField().text(), QStringLiteral("Example A"));
    EXPECT_EQ(tree(), (std::vector<std::string>{"-/Elsewhere https://elsewhere.example/",
                                                "-/Example A https://example.org/a"}));
    // One post for the added page. The bookmark made above is not counted here.
    EXPECT_EQ(bookmarkPosts, 1);

    // Under the address view's right end.
    const QWidget& anchor = window->navigationBar().address();
    const QRect anchorRect(anchor.mapToGlobal(QPoint(0, 0)), anchor.size());
    // The offscreen platform gives even a popup a frame.
    const QRect shown = first->frameGeometry();
    EXPECT_EQ(shown.top(), anchorRect.bottom() + 1);
    // The strip covers the last 40 columns, so its centre is 20 left of the edge. Halving an even
    // popup width can move the centre by one more, hence the tolerance.
    EXPECT_NEAR(shown.center().x(), anchorRect.right() - 20, 1);
    EXPECT_TRUE(anchor.screen()->availableGeometry().contains(shown));

    // Again: the open popup closes, the same bookmark is edited, nothing posted.
    window->bookmarkCurrentPage();
    library::BookmarkEditor* second = window->bookmarkPopover();
    ASSERT_NE(second, nullptr);
    // Just the addresses are compared, as the first editor has been closed by now.
    EXPECT_NE(second, first);
    EXPECT_EQ(second->heading().text(), QStringLiteral("Edit Bookmark"));
    EXPECT_EQ(bookmarkPosts, 1);
    // Still the two bookmarks from before: the second call found the page by its address and added
    // nothing.
    EXPECT_EQ(tree().size(), 2u);
}

TEST_F(WindowBookmarksTest, AFailingStoreShowsNoPopup)
{
    openPage(QStringLiteral("https://example.org/"));
    // With its table renamed, the store opens but the lookup fails.
    sql("ALTER TABLE bookmarks RENAME TO hidden_bookmarks");
    window->bookmarkCurrentPage();
    EXPECT_EQ(window->bookmarkPopover(), nullptr);
    // The failure is logged once and the work stops there. Nothing is added and, as the next check
    // shows, nothing is posted.
    EXPECT_EQ(log->count("looking up a bookmark failed: "), 1u);
    EXPECT_EQ(bookmarkPosts, 0);
}

}  // namespace
}  // namespace tavelin::shell
