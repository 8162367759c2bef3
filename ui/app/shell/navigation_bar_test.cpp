// The navigation bar and its address view, shown states on the offscreen
// platform.

#include "ui/app/shell/navigation_bar.h"

#include <QAccessible>
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QTest>
#include <QTextDocumentFragment>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "ui/app/common/symbol_icons.h"
#include "ui/app/shell/address/address_view.h"

namespace tavelin::shell {
namespace {

// Reads the symbol's name from a dynamic property, so tests compare names rather than drawn icons.
// A widget without the property gives an empty string.
std::string symbolOf(const QWidget& widget)
{
    return widget.property(common::symbolProperty).toString().toStdString();
}

// GoogleTest builds a fresh fixture for each test, so no state carries over. The window owns the
// pane and the pane owns the bar, so nothing is deleted by hand. No layout manages them: a test
// moves them directly or adds a layout itself.
class NavigationBarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.resize(900, 600);
        pane = new QWidget(&window);
        pane->setGeometry(0, 0, 900, 600);
        bar = new NavigationBar(pane);
        bar->setGeometry(0, 0, 900, NavigationBar::minimumHeight);
        window.show();
    }

    QWidget window;
    QWidget* pane = nullptr;
    NavigationBar* bar = nullptr;
};

TEST_F(NavigationBarTest, ButtonsCarryTheirSymbolsAndLabels)
{
    struct Case {
        QToolButton& button;
        const char* symbol;
        const char* label;
    } const cases[] = {
        {bar->sidebarButton(), "sidebar.left", "Sidebar"},   {bar->backButton(), "chevron.left", "Back"},
        {bar->forwardButton(), "chevron.right", "Forward"},  {bar->reloadButton(), "arrow.clockwise", "Reload"},
        {bar->panelButton(), "sidebar.right", "Chat Panel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(symbolOf(c.button), c.symbol);
        EXPECT_EQ(c.button.toolTip().toStdString(), c.label);
        EXPECT_EQ(c.button.accessibleName().toStdString(), c.label);
        EXPECT_EQ(c.button.size(), QSize(28, 26));
    }
    EXPECT_GE(bar->height(), 38);
    EXPECT_TRUE(bar->field().isHidden());
    EXPECT_FALSE(bar->address().isHidden());
}

TEST_F(NavigationBarTest, ShowsButtonsLoadingAndTheAddress)
{
    bar->show(NavigationState{.url = "https://www.acme.org/guide?q=<img src=x>",
                              .title = "Install guide | Acme",
                              .loading = true,
                              .canGoBack = true,
                              .canReload = true,
                              .secure = true});
    EXPECT_TRUE(bar->backButton().isEnabled());
    EXPECT_FALSE(bar->forwardButton().isEnabled());
    EXPECT_TRUE(bar->reloadButton().isEnabled());
    EXPECT_EQ(symbolOf(bar->reloadButton()), "xmark");
    EXPECT_EQ(bar->reloadButton().toolTip(), QStringLiteral("Stop"));
    EXPECT_EQ(bar->reloadButton().accessibleName(), QStringLiteral("Stop"));

    AddressView& address = bar->address();
    EXPECT_EQ(address.domain().textFormat(), Qt::PlainText);
    EXPECT_EQ(address.title().textFormat(), Qt::PlainText);
    EXPECT_EQ(address.content().domain, QStringLiteral("acme.org"));
    EXPECT_EQ(address.content().title, QStringLiteral("Install guide"));
    // The lock is already set, from the secure flag, though the status icon stays hidden while the
    // spinner shows that the page is loading.
    EXPECT_EQ(symbolOf(address.status()), "lock.fill");
    EXPECT_TRUE(address.spinner().isVisibleTo(&address));
    EXPECT_FALSE(address.status().isVisibleTo(&address));
    EXPECT_TRUE(address.divider().isVisibleTo(&address));
    // Page-given text is shown as text, never read as markup.
    EXPECT_EQ(QTextDocumentFragment::fromHtml(address.toolTip()).toPlainText(),
              QStringLiteral("https://www.acme.org/guide?q=<img src=x>"));
    // The check above decodes the tool tip as rich text; this one looks at the raw string, where
    // the bracket must be an entity. The accessible name is plain text, so it keeps the url
    // unescaped.
    EXPECT_TRUE(address.toolTip().contains(QStringLiteral("&lt;img")));
    EXPECT_EQ(address.accessibleName(), QStringLiteral("Address: https://www.acme.org/guide?q=<img src=x>"));

    bar->show(NavigationState{.url = "", .canReload = false});
    EXPECT_FALSE(bar->backButton().isEnabled());
    EXPECT_FALSE(bar->reloadButton().isEnabled());
    EXPECT_EQ(symbolOf(bar->reloadButton()), "arrow.clockwise");
    EXPECT_EQ(bar->reloadButton().toolTip(), QStringLiteral("Reload"));
    EXPECT_EQ(address.content().domain, QStringLiteral("Search or enter address"));
    EXPECT_FALSE(address.spinner().isVisibleTo(&address));
    EXPECT_FALSE(address.divider().isVisibleTo(&address));
    EXPECT_TRUE(address.toolTip().isEmpty());

    // A set chatTitle makes this a chat tab, so the bubble symbol is expected despite the https
    // url.
    bar->show(NavigationState{.url = "https://a.test/", .chatTitle = QStringLiteral("Trip"), .loading = true});
    EXPECT_FALSE(address.spinner().isVisibleTo(&address)) << "a loading chat never spins";
    EXPECT_EQ(symbolOf(address.status()), "bubble.left");
}

TEST_F(NavigationBarTest, TheTintDecidesTheForeground)
{
    const QColor label = QApplication::palette(bar).color(QPalette::WindowText);
    // Tints come from the page's colour text, read by the tab model's parser.
    bar->show(NavigationState{.url = "https://a.test/", .tint = NavigationBar::cssColor(u" #FFFFFF ")});
    EXPECT_FALSE(bar->darkLook());
    // rgb() fills the top byte with 0xff, so the mask leaves the three colour bytes. The alpha is
    // checked apart, with a tolerance for rounding.
    EXPECT_EQ(bar->foreground().rgb() & 0xffffff, 0x000000u);
    EXPECT_NEAR(bar->foreground().alphaF(), 0.85, 0.01);
    EXPECT_EQ(bar->tint(), QColor(Qt::white));
    // An alpha of 0.5 is enough for a tint, while the .49 further down is dropped and the bar
    // returns to its untinted look.
    bar->show(NavigationState{.url = "https://a.test/", .tint = NavigationBar::cssColor(u"rgba(0, 0, 0, 0.5)")});
    EXPECT_TRUE(bar->darkLook());
    EXPECT_EQ(bar->foreground().rgb() & 0xffffff, 0xffffffu);
    EXPECT_NEAR(bar->foreground().alphaF(), 0.92, 0.01);
    EXPECT_EQ(bar->address().domain().palette().color(QPalette::WindowText), bar->foreground());
    bar->show(NavigationState{.url = "https://a.test/", .tint = NavigationBar::cssColor(u"rgba(0,0,0,.49)")});
    EXPECT_FALSE(bar->tint()) << "a translucent colour is no tint";
    EXPECT_FALSE(bar->darkLook());
    EXPECT_EQ(bar->foreground(), label);
}

TEST_F(NavigationBarTest, EditingReplacesTheAddressViewAndAClickAsksForIt)
{
    int asked = 0;
    bar->onBeginEditing = [&] { ++asked; };
    QTest::mouseClick(&bar->address(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(asked, 1);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&bar->address());
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    ASSERT_TRUE(accessible->actionInterface());
    // A press through the accessibility interface must reach the same callback as the mouse click,
    // taking the count from 1 to 2.
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(asked, 2);

    // Qt gives keyboard focus only within the active window, so the focus check below depends on
    // this wait. It ends as soon as the window is active; 20000 ms is the limit.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 20000));
    bar->beginEditing(QStringLiteral("https://a.test/x"));
    EXPECT_FALSE(bar->field().isHidden());
    EXPECT_FALSE(bar->address().isVisible());
    EXPECT_EQ(bar->field().text(), QStringLiteral("https://a.test/x"));
    EXPECT_EQ(bar->field().selectedText(), QStringLiteral("https://a.test/x"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == &bar->field(); }, 20000));

    // Showing a state keeps the mode.
    bar->show(NavigationState{.url = "https://b.test/"});
    EXPECT_FALSE(bar->field().isHidden());
    bar->endEditing();
    EXPECT_TRUE(bar->field().isHidden());
    EXPECT_TRUE(bar->address().isVisible());
}

// Counts the layout requests a widget receives.
class LayoutRequests final : public QObject {
public:
    // The filter sees the events of this one widget, not those of its children. Qt drops a
    // destroyed filter object by itself, so the counter may die before the widget.
    explicit LayoutRequests(QWidget& widget) { widget.installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::LayoutRequest)
            ++count;
        // False passes the event on, so the widget still lays itself out while being counted.
        return false;
    }
};

TEST_F(NavigationBarTest, TheAddressViewHugsItsTextWithoutLayingOutTheWindow)
{
    // With the bar in a layout of the pane, a size change that spreads beyond the bar reaches the
    // pane as a LayoutRequest and can be counted there. The stretch takes the spare height.
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(bar);
    column->addStretch(1);
    bar->show(NavigationState{.url = "https://a.test/", .title = "Short"});
    // Layout requests are posted events: this turn of the event loop delivers them, so the widths
    // read next are settled.
    QTest::qWait(0);
    AddressView& address = bar->address();
    const int shortWidth = address.width();
    EXPECT_EQ(shortWidth, address.sizeHint().width());
    EXPECT_EQ(address.height(), 26);

    // Installed after the first layout has run, so requests from setting up the column are not
    // counted. The same counter serves until the end of the test.
    LayoutRequests requests(*pane);
    bar->show(NavigationState{.url = "https://a.test/", .title = "A much longer title than before"});
    QTest::qWait(0);
    EXPECT_GT(address.width(), shortWidth);
    EXPECT_EQ(address.width(), address.sizeHint().width());
    EXPECT_EQ(address.title().text(), QStringLiteral("A much longer title than before"));
    EXPECT_EQ(requests.count, 0) << "a new title lays out the bar's contents only";

    // The text is measured again in another font.
    const int titleWidth = address.title().sizeHint().width();
    QFont larger = address.title().font();
    larger.setPointSize(larger.pointSize() * 2);
    address.title().setFont(larger);
    // Asking for half as much again leaves room for glyph widths that do not scale exactly: a
    // title 100 wide must come out over 150.
    EXPECT_GT(address.title().sizeHint().width(), titleWidth + titleWidth / 2);

    // Narrower than its text, the view is cut at the room it has.
    bar->show(NavigationState{.url = "https://a.test/", .title = QString(400, u'w')});
    QTest::qWait(0);
    const QWidget& row = *address.parentWidget();
    EXPECT_EQ(address.geometry().left(), 0);
    EXPECT_EQ(address.width(), row.width());
    EXPECT_LT(row.geometry().right(), bar->panelButton().geometry().left());
    EXPECT_TRUE(address.title().text().endsWith(u'\u2026')) << "cut at the tail";
    EXPECT_LT(address.title().text().size(), 400);
    EXPECT_EQ(requests.count, 0);
}

TEST_F(NavigationBarTest, TheTitleKeepsItsColourWhenTheBarsForegroundChanges)
{
    // The domain takes the bar's foreground as it is, but the title has a colour of its own: the
    // placeholder colour without a tint, a different one under a black tint.
    const QColor secondary = QApplication::palette(bar).color(QPalette::PlaceholderText);
    bar->show(NavigationState{.url = "https://a.test/", .title = "Page"});
    EXPECT_EQ(bar->address().title().palette().color(QPalette::WindowText), secondary);
    bar->show(NavigationState{.url = "https://a.test/", .title = "Page", .tint = QColor(Qt::black)});
    const QColor dark = bar->address().title().palette().color(QPalette::WindowText);
    EXPECT_NE(dark, secondary);
    EXPECT_EQ(bar->address().domain().palette().color(QPalette::WindowText), bar->foreground());
    bar->show(NavigationState{.url = "https://a.test/", .title = "Page"});
    EXPECT_EQ(bar->address().title().palette().color(QPalette::WindowText), secondary);
    EXPECT_EQ(bar->address().domain().palette().color(QPalette::WindowText), bar->foreground());
}

TEST_F(NavigationBarTest, TrailingViewsGoBeforeThePanelButton)
{
    // Made without a parent: insertTrailing puts it under the bar, which then deletes it along
    // with its other children.
    auto* downloads = NavigationBar::button(QStringLiteral("arrow.down.circle"), QStringLiteral("Downloads"));
    bar->insertTrailing(*downloads);
    QTest::qWait(0);
    bar->layout()->activate();
    EXPECT_EQ(downloads->parentWidget(), bar);
    EXPECT_LT(downloads->geometry().right(), bar->panelButton().geometry().left());
    // QRect's right() is left + width - 1, so in a bar 900 wide the button ends at 900 - 1 - 8 =
    // 891, leaving a margin of 8.
    EXPECT_EQ(bar->panelButton().geometry().right(), bar->width() - 1 - 8);
}

TEST_F(NavigationBarTest, TheSidebarButtonShowsOnlyAtTheWindowsEdge)
{
    EXPECT_FALSE(bar->sidebarButton().isHidden());
    // The limit itself is already too far: at 20 the button hides, at 19 it shows again. No event
    // loop runs in between, so the bar must react within the move() call.
    pane->move(NavigationBar::windowEdgeDistance, 0);
    EXPECT_TRUE(bar->sidebarButton().isHidden());
    pane->move(NavigationBar::windowEdgeDistance - 1, 0);
    EXPECT_FALSE(bar->sidebarButton().isHidden());
    // The distance adds up over the ancestors: the pane at 19 plus the bar at 1 makes 20, so the
    // button hides.
    bar->move(1, 0);
    EXPECT_TRUE(bar->sidebarButton().isHidden());
}

TEST_F(NavigationBarTest, ADoubleClickZoomsTheWindow)
{
    // Right of the address view, where the bar shows nothing.
    const QPoint empty(bar->width() / 2, bar->height() / 2);
    // childAt returns the innermost child at the point, the widget a real click would land on. The
    // checks below make sure it is neither a button nor part of the address view.
    QWidget* under = bar->childAt(empty);
    ASSERT_TRUE(under);
    EXPECT_FALSE(qobject_cast<QToolButton*>(under));
    EXPECT_FALSE(&bar->address() == under || bar->address().isAncestorOf(under));
    QTest::mouseDClick(under, Qt::LeftButton, {}, under->mapFrom(bar, empty));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isMaximized(); }, 20000));
    // A second double click restores the window. The same point still holds, because no layout
    // resizes the pane or the bar with the window.
    QTest::mouseDClick(under, Qt::LeftButton, {}, under->mapFrom(bar, empty));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isMaximized(); }, 20000));
}

}  // namespace
}  // namespace tavelin::shell
