// The browser window from the keyboard alone, on live pages: the menu bar
// (Alt and a title's letter, F10, Alt pressed alone) from the address field,
// a page and a chat's composer, and the Tab walk through the sidebar's
// outline and the navigation bar's buttons. Keys go to the focused widget
// once the window is active.

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "tests/support/live_window_support.h"
#include "ui/app/panel/composer.h"
#include "ui/app/shell/app_delegate.h"
#include "ui/app/shell/main_menu.h"
#include "ui/app/shell/navigation_bar.h"
#include "ui/app/shell/sidebar/sidebar_outline_view.h"
#include "ui/app/shell/sidebar/sidebar_view_controller.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::shell {
namespace {

using engine::test::waitUntil;
using test::activate;
using test::key;
using test::loaded;

// Draws as the application's style does, noting where focus frames go.
class FocusFrames final : public QProxyStyle {
public:
    FocusFrames() : QProxyStyle(QStyleFactory::create(QApplication::style()->name())) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override
    {
        if (element == PE_FrameFocusRect)
            drawn.push_back(option->rect);
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

    mutable std::vector<QRect> drawn;
};

class KeyboardLiveTest : public tavelin::test::LiveWindowTest {
protected:
    KeyboardLiveTest() : LiveWindowTest(Screen::large) {}

    void routePages() override
    {
        server_->route("/start.html", {.body = "<title>Start</title><p>start</p>"});
        server_->route("/a.html", {.body = "<title>A</title><p>page a</p>"});
        server_->route("/b.html", {.body = "<title>B</title><p>page b</p>"});
    }

    static std::string focusName()
    {
        QWidget* focus = QApplication::focusWidget();
        return focus ? std::string(focus->metaObject()->className()) + " " + focus->objectName().toStdString() : "none";
    }

    // Runs `body` on page A, loaded in the active window.
    void onLoadedPage(const std::function<void(AppDelegate&, MainWindowController&, tabs::Tab&)>& body)
    {
        run({url("/a.html")}, [&](AppDelegate& app) {
            MainWindowController& window = *app.windowController();
            ASSERT_TRUE(activate(window));
            tabs::Tab& page = *window.tabManager().activeTab();
            ASSERT_TRUE(waitUntil([&] { return loaded(page); }));
            body(app, window, page);
        });
    }

    // A key as the desktop delivers it: to the menu showing, else to the
    // focused widget.
    static void press(Qt::Key code, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        if (QWidget* popup = QApplication::activePopupWidget())
            QTest::keyClick(popup, code, modifiers);
        else
            key(code, modifiers);
    }

    // Closes whatever menu shows and leaves the bar, as Escape does.
    static void leaveMenus(MainWindowController& window)
    {
        while (QApplication::activePopupWidget())
            QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
        if (QApplication::focusWidget() == window.menuBar())
            QTest::keyClick(window.menuBar(), Qt::Key_Escape);
    }
};

TEST_F(KeyboardLiveTest, TheMenuBarOpensFromTheKeyboardWhereverTheFocusIs)
{
    ENGINE_TEST_IN_CHILD();
    onLoadedPage([&](AppDelegate& app, MainWindowController& window, tabs::Tab& page) {
        QMenu* file = app.menu().menus().front();
        QLineEdit& field = window.navigationBar().field();

        // A chat beside the page, for its composer.
        window.askAboutPage();
        ASSERT_TRUE(waitUntil([&] {
            for (auto* edit : window.findChildren<panel::ComposerEdit*>())
                if (edit->isVisible())
                    return true;
            return false;
        }));
        auto composer = [&]() -> QWidget* {
            for (auto* edit : window.findChildren<panel::ComposerEdit*>())
                if (edit->isVisible())
                    return edit;
            return nullptr;
        };

        const struct {
            const char* where;
            std::function<QWidget*()> focus;
        } places[] = {
            {"the address field",
             [&]() -> QWidget* {
                 window.focusOmnibox();
                 return &field;
             }},
            {"a page",
             [&]() -> QWidget* {
                 page.contentView()->setFocus();
                 return QApplication::focusWidget();
             }},
            {"a composer",
             [&]() -> QWidget* {
                 QWidget* edit = composer();
                 edit->setFocus();
                 return edit;
             }},
        };
        const struct {
            const char* keys;
            std::function<void()> press;
        } ways[] = {
            {"Alt+F", [] { key(Qt::Key_F, Qt::AltModifier); }},
            {"F10", [] { key(Qt::Key_F10); }},
            {"Alt alone, then Down",
             [] {
                 QTest::keyPress(QApplication::focusWidget(), Qt::Key_Alt);
                 QTest::keyRelease(QApplication::focusWidget(), Qt::Key_Alt);
                 key(Qt::Key_Down);
             }},
        };
        for (const auto& place : places) {
            for (const auto& way : ways) {
                SCOPED_TRACE(std::string(way.keys) + " in " + place.where);
                QWidget* target = place.focus();
                ASSERT_NE(target, nullptr);
                ASSERT_TRUE(waitUntil([&] {
                    QWidget* focus = QApplication::focusWidget();
                    return focus && (focus == target || target->isAncestorOf(focus));
                })) << focusName();
                const QString typed = field.text();
                const QString composed = composer() ? static_cast<QPlainTextEdit*>(composer())->toPlainText() : "";
                way.press();
                EXPECT_TRUE(waitUntil([&] { return QApplication::activePopupWidget() == file; }))
                    << "focus on " << focusName();
                EXPECT_EQ(field.text(), typed);
                EXPECT_EQ(static_cast<QPlainTextEdit*>(composer())->toPlainText(), composed);
                // The arrows go on from there: the next menu, then back.
                press(Qt::Key_Right);
                EXPECT_EQ(QApplication::activePopupWidget(), app.menu().menus()[1]);
                press(Qt::Key_Left);
                EXPECT_EQ(QApplication::activePopupWidget(), file);
                leaveMenus(window);
                EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
            }
        }
    });
}

TEST_F(KeyboardLiveTest, TheTabWalkReachesTheOutlineWithItsFocusMarkAndEveryBarButton)
{
    ENGINE_TEST_IN_CHILD();
    onLoadedPage([&](AppDelegate&, MainWindowController& window, tabs::Tab& page) {
        // Back and Forward both enabled: A, B, A again, then back to B.
        QLineEdit& field = window.navigationBar().field();
        for (const char* path : {"/b.html", "/a.html"}) {
            window.focusOmnibox();
            ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == &field; }));
            field.setText(url(path));
            key(Qt::Key_Return);
            ASSERT_TRUE(waitUntil([&] { return page.url == url(path) && loaded(page); }));
        }
        key(Qt::Key_Left, Qt::AltModifier);
        ASSERT_TRUE(waitUntil([&] { return page.url == url("/b.html") && loaded(page); }));
        if (window.isCollapsed(MainWindowController::Pane::sidebar))
            window.toggleSidebar();
        ASSERT_TRUE(waitUntil([&] { return !window.isCollapsed(MainWindowController::Pane::sidebar); }));
        SidebarOutlineView& outline = window.sidebar().outlineView();
        FocusFrames frames;
        outline.setStyle(&frames);
        // The focus frames drawn on the outline's current row, painted now.
        const auto framedRow = [&] {
            frames.drawn.clear();
            outline.viewport()->repaint();
            const QRect row = outline.visualRect(outline.currentIndex());
            return std::any_of(frames.drawn.begin(), frames.drawn.end(),
                               [&](const QRect& frame) { return row.intersects(frame); });
        };

        // The bar's buttons, the sidebar's toggle among them while it shows.
        const QStringList names{"Sidebar", "Back", "Forward", "Reload", "Chat Panel"};
        std::vector<QWidget*> buttons;
        const auto shownButtons = [&] {
            buttons.clear();
            for (QToolButton* button : window.findChildren<QToolButton*>())
                if (names.contains(button->accessibleName()) && button->isVisible() && button->isEnabled())
                    buttons.push_back(button);
            return buttons.size() == static_cast<std::size_t>(names.size());
        };
        ASSERT_TRUE(waitUntil(shownButtons)) << buttons.size() << " of the buttons shown and enabled";

        window.focusOmnibox();
        ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == &field; }));
        std::vector<QWidget*> reached;
        bool marked = false;
        for (int press = 0; press < 24; ++press) {
            // The page hands the focus on once its engine has read the key:
            // every stop of this walk is another widget.
            QWidget* before = QApplication::focusWidget();
            key(Qt::Key_Tab);
            ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() != before; }, std::chrono::seconds(20)))
                << "the Tab walk stuck on " << focusName();
            QWidget* focus = QApplication::focusWidget();
            if (std::find(reached.begin(), reached.end(), focus) == reached.end())
                reached.push_back(focus);
            if (focus == &outline && !marked) {
                ASSERT_TRUE(outline.currentIndex().isValid());
                marked = framedRow();
            }
        }
        for (QWidget* button : buttons)
            EXPECT_NE(std::find(reached.begin(), reached.end(), button), reached.end())
                << button->accessibleName().toStdString() << " never focused";
        ASSERT_NE(std::find(reached.begin(), reached.end(), &outline), reached.end()) << "the outline never focused";

        EXPECT_TRUE(marked) << "no focus mark on the outline's current row";
        // The mark is the focus's: without it the row has none.
        window.focusOmnibox();
        ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == &field; }));
        EXPECT_FALSE(framedRow());
        outline.setStyle(nullptr);
    });
}

}  // namespace
}  // namespace tavelin::shell
