// The browser window over scripted page views: its panes, the page area's
// stacking, the delegate reactions and the window's commands.

#include "ui/app/shell/main_window_controller.h"

#include <algorithm>
#include <atomic>
#include <future>

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QSplitter>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "ui/app/common/elided_label.h"
#include "ui/app/panel/agent_inspector_view_controller.h"
#include "ui/app/panel/agent_panel_model.h"
#include "ui/app/panel/backend_factories.h"
#include "ui/app/panel/chat_test_support.h"
#include "ui/app/panel/chat_view.h"
#include "ui/app/panel/composer.h"
#include "ui/app/shell/address/address_view.h"
#include "ui/app/shell/browser_container.h"
#include "ui/app/shell/navigation_bar.h"
#include "ui/app/tabs/model_test_support.h"
#include "ui/app/tabs/scripted_page_view.h"
#include "ui/app/tabs/stub_chat.h"

namespace tavelin::shell {
namespace {

using tabs::FirstVisit;
using tabs::Tab;
using tabs::TabManager;
using tabs::test::AccessibleControl;
using tabs::test::accessibleControls;
using tabs::test::runUntil;
using tabs::test::settle;

// Tests a real primary window, shown on screen, with scripted page views and with stub or mock
// chats in place of live ones. MainWindowTest makes a fresh window for each test, and
// PanelWindowTest gives it the agent panel's chats on top. The tests act through the tab manager,
// the window's commands or the panel's model, and read the outcome from the widgets, the model or
// the accessibility tree. Panes move by animation and much else arrives through the event loop, so
// many checks first wait with runUntil or settle.
class MainWindowTest : public tabs::test::ModelTest {
protected:
    void SetUp() override
    {
        TabManager::Services services;
        services.makePageView = views.factory();
        services.timings = timings;
        // Primary, because only a primary window has a side chat. Engine, settings, menu and
        // profile keep their null defaults, so no frame is restored and no download reaches an
        // engine.
        window = std::make_unique<MainWindowController>(true, WindowServices{.tabs = std::move(services)});
        window->tabManager().makeAgentChat = tabs::test::stubChats();
        window->resize(800, 500);
        window->show();
    }

    QWidget& pageArea() { return window->container().pageArea(); }

    // Of siblings that overlap, childAt finds the upper one, and it goes down to the deepest child
    // at that point. The result equals a tab's content view only because the views used here have
    // no child at their centre.
    QWidget* topmost() { return pageArea().childAt(pageArea().rect().center()); }

    std::unique_ptr<MainWindowController> window;
};

// Activating a tab changes the stacking and does not show or hide views, so isVisible cannot tell
// which tab is in front. The test goes by childAt for the view on top and by each scripted page's
// covered flag for the rest.
TEST_F(MainWindowTest, EveryViewStaysShownUnderTheActiveOneWithItsPageCovered)
{
    TabManager& tabs = window->tabManager();
    Tab& a = tabs.open("a", true, nullptr, std::nullopt, FirstVisit::record, false);
    Tab& b = tabs.open("b", false, nullptr, std::nullopt, FirstVisit::record, false);
    Tab& chat = tabs.openAgentTab(false);
    for (Tab* tab : {&a, &b, &chat}) {
        EXPECT_EQ(tab->contentView()->parentWidget(), &pageArea());
        EXPECT_TRUE(tab->contentView()->isVisible()) << "shown even in the background";
        EXPECT_EQ(tab->contentView()->size(), pageArea().size());
    }
    // Every page but the one on top and the one active before it hides its
    // page (but for screenshots).
    const auto covered = [&] { return std::vector<bool>{views.made[0]->covered, views.made[1]->covered}; };
    EXPECT_EQ(topmost(), a.contentView());
    // b was opened in the background and has never been active, so it is neither on top nor the
    // one before, and starts covered.
    EXPECT_EQ(covered(), (std::vector<bool>{false, true}));
    struct Step {
        Tab* activate;
        std::vector<bool> covered;  // a's page, b's page
    };
    // Traced from a in front: activating b leaves a as the one before, so neither is covered. The
    // chat then goes on top with b before it, which covers a. Back on a, the chat is the one
    // before, so b is covered. The last step activates b while it is already in front: a has to
    // stay the one before, or it would be covered here.
    const Step steps[] = {
        {&b, {false, false}}, {&chat, {true, false}}, {&a, {false, true}}, {&b, {false, false}}, {&b, {false, false}}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(i);
        tabs.activate(*step.activate);
        EXPECT_EQ(topmost(), step.activate->contentView());
        EXPECT_EQ(covered(), step.covered);
    }

    window->resize(900, 620);
    settle();
    EXPECT_EQ(a.contentView()->size(), pageArea().size()) << "views follow the area's size";
}

// The window closes itself some time after its last tab goes, hence the waits, and didClose has to
// run exactly once. A closed window is hidden and not deleted, so the window and its tab manager
// can still be asked afterwards.
TEST_F(MainWindowTest, TheWindowClosesWhenItsStripEmpties)
{
    TabManager& tabs = window->tabManager();
    int closed = 0;
    window->didClose = [&](MainWindowController&) { ++closed; };
    Tab& chat = tabs.openAgentTab(true);
    QPointer<QWidget> chatView = chat.contentView();
    tabs.close(chat);
    EXPECT_TRUE(tabs.tabs().empty());
    // The view may be deleted or only moved out of the page area. The QPointer turns null in the
    // first case, so both count.
    ASSERT_TRUE(runUntil([&] { return chatView.isNull() || chatView->parentWidget() != &pageArea(); }))
        << "a closed chat's view leaves the area at once";
    ASSERT_TRUE(runUntil([&] { return !window->isVisible(); }));
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(tabs.window(), nullptr) << "a closed window is no window for sheets";
}

// Qt sends no focus events to widgets of a window that is not active. An address field that ended
// its editing on a focus-out event alone would stay open there, so the second round puts another
// window in front.
TEST_F(MainWindowTest, TheFocusOnContentEndsAddressEditingAlsoInAWindowThatIsNotActive)
{
    TabManager& tabs = window->tabManager();
    tabs.open("https://a.test/", true, nullptr, std::nullopt, FirstVisit::record, false);
    QLineEdit& field = window->navigationBar().field();
    for (const bool active : {true, false}) {
        SCOPED_TRACE(active);
        QWidget other;
        if (active) {
            window->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        } else {
            other.show();
            other.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
        }
        window->navigationBar().beginEditing(QStringLiteral("typed"));
        ASSERT_TRUE(field.isVisibleTo(window.get()));
        Tab& next = tabs.open("https://b.test/", true, nullptr, std::nullopt, FirstVisit::record, false);
        EXPECT_FALSE(field.isVisibleTo(window.get())) << "the address view shows the new tab";
        // Opened in the background, so that the field can go back into editing first and the
        // activation alone is what ends it.
        Tab& chat = tabs.openAgentTab(false);
        window->navigationBar().beginEditing(QStringLiteral("typed"));
        tabs.activate(chat);
        EXPECT_FALSE(field.isVisibleTo(window.get())) << "a chat tab takes the focus from the field";
        // Both tabs go, so that the second round starts like the first. The tab opened before the
        // loop stays, as an empty strip would close the window.
        tabs.close(chat);
        tabs.close(next);
    }
}

// The agent panel's chats, as the application gives them to a window.
class PanelWindowTest : public MainWindowTest {
protected:
    // The base SetUp comes first: it makes the window, and the chats installed here have to take
    // the place of the stub chats it sets.
    void SetUp() override
    {
        MainWindowTest::SetUp();
        panel::installAgentChats(
            window->tabManager(),
            {.mockMode = true, .core = std::nullopt, .sinks = nullptr, .pool = nullptr, .chatLog = {}});
    }

    panel::AgentPanelModel& model() { return window->panelModel(); }
    // Null for a tab without a chat and for a chat of another class, such as a stub.
    static panel::AgentChat* chatOf(const Tab& tab) { return dynamic_cast<panel::AgentChat*>(tab.chat().get()); }
};

// The model lists chats from the back of the strip, so second comes before first. The side chat is
// not kept apart from the tabs: it has a tab of its own in the strip, and closing that tab has to
// clear it in the window and in the model alike.
TEST_F(PanelWindowTest, ChatsListTheLastChatTabFirstAndTheSideChatGoesWithItsTab)
{
    TabManager& tabs = window->tabManager();
    Tab& page = tabs.open("a", true, nullptr, std::nullopt, FirstVisit::record, false);
    Tab& first = tabs.openAgentTab(false);
    Tab& second = tabs.openAgentTab(false);
    EXPECT_EQ(model().chats(), (std::vector<panel::AgentChat*>{chatOf(second), chatOf(first)}));

    tabs.activate(page);
    window->showSideChat();
    ASSERT_NE(window->sideChat(), nullptr);
    EXPECT_TRUE(window->sideChatOpen());
    EXPECT_EQ(model().sideChat(), window->sideChat());
    EXPECT_EQ(model().chat(), nullptr) << "the side chat shows, not a chat's cards";
    // A pane has its final size only when the animation is over, so isCollapsed is read after this
    // wait, here and in the tests below.
    ASSERT_TRUE(runUntil([&] { return !window->isAnimating(); }));
    EXPECT_FALSE(window->isCollapsed(MainWindowController::Pane::panel));
    EXPECT_EQ(model().chats().size(), 3u) << "the side chat is a chat tab of the window";

    // New tabs go to the back of the strip, and the side chat's tab was the last one made.
    Tab* sideTab = tabs.tabs().back().get();
    tabs.close(*sideTab);
    EXPECT_EQ(window->sideChat(), nullptr);
    EXPECT_EQ(model().sideChat(), nullptr);
}

// Each call is made on the panel's model, which passes it to the window through the actions
// installed there; the effect is then read from the window and its tabs.
TEST_F(PanelWindowTest, ThePanelsActionsReachTheWindow)
{
    TabManager& tabs = window->tabManager();
    Tab& a = tabs.open("a", true, nullptr, std::nullopt, FirstVisit::record, false);
    Tab& b = tabs.open("b", false, nullptr, std::nullopt, FirstVisit::record, false);
    model().select(b.id());
    EXPECT_EQ(tabs.activeTab(), &b);
    model().select(9999);
    EXPECT_EQ(tabs.activeTab(), &b) << "a tab id the window no longer has is ignored";
    model().close(a.id());
    EXPECT_EQ(tabs.tabs().size(), 1u);

    model().newSideChat();
    panel::AgentChat* side = window->sideChat();
    ASSERT_NE(side, nullptr);
    model().newSideChat();
    EXPECT_EQ(window->sideChat(), side) << "an unused side chat is reused";
    model().closePanel();
    EXPECT_FALSE(window->sideChatOpen());
    EXPECT_EQ(window->sideChat(), side) << "closing the panel keeps the chat";
    model().showSideChat(*side);
    EXPECT_TRUE(window->sideChatOpen());
    // closePanel only puts the side chat away, while this also brings the chat's own tab to the
    // front. Both leave sideChatOpen false, and the chat object stays the same throughout.
    model().openSideChatAsTab();
    EXPECT_FALSE(window->sideChatOpen());
    EXPECT_EQ(tabs.activeTab()->chat().get(), static_cast<tabs::TabChat*>(side));

    model().newChat();
    EXPECT_TRUE(tabs.activeTab()->chat() != nullptr);
    EXPECT_NE(tabs.activeTab()->chat().get(), static_cast<tabs::TabChat*>(side));
    ASSERT_TRUE(runUntil([&] { return !window->isAnimating(); }));
    EXPECT_FALSE(window->isCollapsed(MainWindowController::Pane::sidebar)) << "a new chat opens the sidebar";
}

// Whose cards the model shows depends on the tab in front. On another chat's tab it is that chat,
// even when a side chat has just been made; on a page with the side chat open it is none; on the
// side chat's own tab it is the side chat itself.
TEST_F(PanelWindowTest, ANewSideChatReachesThePanelAndOnItsOwnTabShowsItsCards)
{
    TabManager& tabs = window->tabManager();
    Tab& page = tabs.open("a", true, nullptr, std::nullopt, FirstVisit::record, false);
    Tab& other = tabs.openAgentTab(false);
    tabs.activate(other);

    // Asked for on a chat tab: the panel knows the new side chat at once.
    model().newSideChat();
    panel::AgentChat* side = window->sideChat();
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(model().sideChat(), side);
    EXPECT_EQ(model().chat(), chatOf(other)) << "the chat tab's cards still show";

    tabs.activate(page);
    model().showSideChat(*side);
    EXPECT_EQ(model().chat(), nullptr);
    ASSERT_TRUE(runUntil([&] { return !window->isAnimating(); }));
    model().openSideChatAsTab();
    EXPECT_EQ(tabs.activeTab(), side->host().get());
    EXPECT_EQ(model().chat(), side) << "its cards, as on any chat tab";
    ASSERT_TRUE(runUntil([&] { return !window->isAnimating(); }));
    EXPECT_FALSE(window->isCollapsed(MainWindowController::Pane::panel));

    // The side chat is a role and not a fixed object: showing another tab's chat gives the role to
    // that one.
    model().showSideChat(*chatOf(other));
    EXPECT_EQ(model().sideChat(), chatOf(other));
}

TEST_F(PanelWindowTest, AskAboutThisPageAttachesTheActivePageToTheSideChat)
{
    TabManager& tabs = window->tabManager();
    Tab& page = tabs.open("https://a.example/", true, nullptr, std::nullopt, FirstVisit::record, false);
    window->askAboutPage();
    panel::AgentChat* side = window->sideChat();
    ASSERT_NE(side, nullptr);
    EXPECT_TRUE(window->sideChatOpen());
    EXPECT_EQ(tabs.activeTab(), &page) << "the page stays in front";
    // The attachment is a variant, and get_if gives null for each state but Following. The chip is
    // optional too, so both are asserted before the tab's id is read.
    const auto* following = std::get_if<panel::attachment::Following>(&side->attachment());
    ASSERT_NE(following, nullptr);
    ASSERT_TRUE(following->chip);
    EXPECT_EQ(following->chip->tab, page.id());

    // Not on a chat tab.
    tabs.activate(*side->host());
    // With a chat tab in front there is no page to attach, so the call has to leave the side chat
    // and the active tab as they are.
    window->askAboutPage();
    EXPECT_EQ(window->sideChat(), side);
    EXPECT_EQ(tabs.activeTab(), side->host().get());
}

// Short texts read whole at every window width: the address view's host and
// title, the side chat's menu title and header, and the page chip.
TEST_F(PanelWindowTest, ShortTextsReadWholeAtEveryWindowWidth)
{
    TabManager& tabs = window->tabManager();
    tabs.open("https://duckduckgo.com/", true, nullptr, std::nullopt, FirstVisit::record, false);
    // The test plays the page's part here: it reports the address, the title and the end of
    // loading through the delegate, which is where the window's address view and the chat's chip
    // get their texts.
    tabs::PageViewDelegate& page = *views.made.back()->delegate();
    page.pageDidChangeURL(QStringLiteral("https://duckduckgo.com/"));
    page.pageDidChangeTitle(QStringLiteral("Thanks"));
    page.pageDidChangeLoading(false, false, false);
    window->askAboutPage();
    ASSERT_NE(window->sideChat(), nullptr);
    auto* sidePanel = window->findChild<QWidget*>(QStringLiteral("sideChatPanel"));
    ASSERT_NE(sidePanel, nullptr);
    // The side chat's view has no header of its own: the panel's menu shows its title.
    auto* chatView = sidePanel->findChild<panel::AgentChatView*>();
    ASSERT_NE(chatView, nullptr);
    auto* menuTitle = sidePanel->findChild<QLabel*>(QStringLiteral("sideChatTitle"));
    ASSERT_NE(menuTitle, nullptr);

    const AddressView& address = window->navigationBar().address();
    // The widths go from a narrow window through contentWidth, 1280, to a wide one. The chat's
    // title is a parameter because it changes once a prompt is sent, while the page's texts stay
    // the same.
    const auto expectWhole = [&](const QString& chatTitle) {
        for (const int width : {900, 1280, 1920}) {
            SCOPED_TRACE(width);
            window->resize(width, 760);
            ASSERT_TRUE(runUntil([&] { return !window->isAnimating(); }));
            settle();
            EXPECT_EQ(address.domain().text(), QStringLiteral("duckduckgo.com"));
            EXPECT_EQ(address.title().text(), QStringLiteral("Thanks"));
            EXPECT_EQ(chatView->composer().chip().findChild<QLabel*>(QStringLiteral("chipTitle"))->text(),
                      QStringLiteral("Thanks"));
            EXPECT_EQ(menuTitle->text(), chatTitle);
        }
    };
    expectWhole(QStringLiteral("New Chat"));
    // The first prompt becomes the chat's title, so the same widths are tried again with hello in
    // place of New Chat.
    window->sideChat()->setDraft(QStringLiteral("hello"));
    window->sideChat()->send();
    ASSERT_EQ(window->sideChat()->firstPrompt(), QStringLiteral("hello"));
    expectWhole(QStringLiteral("hello"));
    // A page still loading has no title: its host alone has the room the view asks for.
    page.pageDidChangeTitle(QString());
    settle();
    EXPECT_EQ(address.domain().text(), QStringLiteral("duckduckgo.com"));
    // On its own tab the chat's title is what its header and the address view show.
    panel::AgentChat* chat = window->sideChat();
    model().openSideChatAsTab();
    QWidget* chatTab = tabs.activeTab()->contentView();
    ASSERT_NE(chatTab, nullptr);
    auto* tabView = chatTab->findChild<panel::AgentChatView*>();
    // findChild looks only below the widget it is called on. When the tab's content view is itself
    // the chat view, the cast finds it.
    if (!tabView)
        tabView = qobject_cast<panel::AgentChatView*>(chatTab);
    ASSERT_NE(tabView, nullptr);
    ASSERT_NE(tabView->title(), nullptr);
    for (const int width : {900, 1280, 1920}) {
        SCOPED_TRACE(width);
        window->resize(width, 760);
        ASSERT_TRUE(runUntil([&] { return !window->isAnimating(); }));
        settle();
        EXPECT_EQ(address.domain().text(), QStringLiteral("hello"));
        EXPECT_EQ(tabView->title()->text(), QStringLiteral("hello"));
    }
    // The turn begun by send may still be running; it is ended before the window is torn down.
    chat->stop();
}

// A window closed while its chat waits for a page's text takes its tabs with
// it at once; the prompt goes nowhere once the read gives up.
TEST_F(PanelWindowTest, AWindowClosedDuringAPageReadFreesItsTabsAndSendsNothing)
{
    std::vector<std::shared_ptr<panel::test::ScriptedBackend>> backends;
    // Each backend that a chat asks for is recorded here, so an empty list at the end proves that
    // none was requested.
    window->tabManager().makeAgentBackend = [&](TabManager&) -> std::shared_ptr<tabs::AgentBackend> {
        backends.push_back(std::make_shared<panel::test::ScriptedBackend>());
        return backends.back();
    };
    window->tabManager().open("https://a.example/", true, nullptr, std::nullopt, FirstVisit::record, false);
    tabs::test::ScriptedPageView& page = views.last();
    page.delegate()->pagePrepareBeforeFirstNavigation([] {});
    window->askAboutPage();
    panel::AgentChat* side = window->sideChat();
    ASSERT_NE(side, nullptr);
    // Kept beyond its window, so the read's end reaches a live chat.
    const std::shared_ptr<tabs::TabChat> chat = side->host()->chat();
    side->setDraft(QStringLiteral("what is this?"));
    side->send();
    // The page's text is read with a Runtime.evaluate command. A pending completion and innerText
    // in the parameters tell this read from other evaluations. The test never answers it, so it is
    // still open when the window goes.
    const auto reads = page.sent("Runtime.evaluate");
    ASSERT_TRUE(std::any_of(reads.begin(), reads.end(), [](const tabs::test::SentCommand* command) {
        return command->completion && command->params && command->params->find("innerText") != std::string::npos;
    })) << "the page's text is being read";

    bool pageGone = false;
    // The reference to the page dangles once the window is gone, so its end is noted in a flag
    // that belongs to the test.
    page.destroyed = [&] { pageGone = true; };
    // Weak, so that the test does not keep the manager alive itself. It has to expire within the
    // reset below, with no turn of the event loop: a pending read that held the manager would show
    // up here.
    const std::weak_ptr<TabManager> manager = window->sharedTabManager();
    window.reset();
    EXPECT_TRUE(manager.expired()) << "nothing holds a closed window's tabs";
    EXPECT_TRUE(pageGone);

    // side is still valid, since the shared_ptr taken above keeps the chat. The chat has to stop
    // running by itself, with the prompt in its transcript and nothing after it.
    ASSERT_TRUE(runUntil([&] { return !side->isRunning(); })) << "the read gives up";
    EXPECT_TRUE(backends.empty()) << "no agent starts for a closed window";
    EXPECT_EQ(panel::test::transcriptOf(*side), (std::vector<QString>{QStringLiteral("user: what is this?")}));
}

// Every control a screen reader reaches through the window's tree has a name.
TEST_F(PanelWindowTest, EveryButtonHasAName)
{
    TabManager& tabs = window->tabManager();
    tabs.open("https://a.example/", true, nullptr, std::nullopt, FirstVisit::record, false);
    window->askAboutPage();
    ASSERT_NE(window->sideChat(), nullptr);
    tabs.openAgentTab(false);
    // The sidebar, the side chat and a chat tab are all brought up first, because the controls of
    // a collapsed pane are not in the accessibility tree and would go unchecked.
    window->setCollapsed(MainWindowController::Pane::sidebar, false);
    ASSERT_TRUE(runUntil([&] { return !window->isAnimating(); }));
    settle();

    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window.get());
    ASSERT_NE(root, nullptr);
    const auto controls = accessibleControls(*root);
    // These counts keep the loop below from passing on an empty or half built tree, where there
    // would be no name to miss.
    EXPECT_GT(std::ranges::count(controls, QAccessible::PushButton, &AccessibleControl::role), 10);
    EXPECT_GT(std::ranges::count(controls, QAccessible::ButtonMenu, &AccessibleControl::role), 1);
    for (const AccessibleControl& control : controls)
        EXPECT_FALSE(control.name.trimmed().isEmpty()) << "a control of role " << int(control.role) << " has no name";
}

// What a sighted user can see of the window: shown, of some area, and in
// the page area only the view on top.
bool onScreen(QWidget& widget, QWidget& pageArea)
{
    if (!widget.isVisible())
        return false;
    QWidget* front = pageArea.childAt(pageArea.rect().center());
    // isVisible stays true for a widget in a pane of no width or under another view, so the size
    // and the stacking are checked at each ancestor below the window.
    for (QWidget* at = &widget; at && !at->isWindow(); at = at->parentWidget()) {
        if (at->width() <= 0 || at->height() <= 0)
            return false;
        // childAt may return a widget deep inside the front view. A direct child of the page area
        // therefore counts as in front when it is that widget or an ancestor of it.
        if (at->parentWidget() == &pageArea && !(front == at || at->isAncestorOf(front)))
            return false;
    }
    return true;
}

// Tab from each composer (and Shift+Tab) goes round the controls on screen
// and back, never into a covered page or chat view or a pane shut by hand.
TEST_F(PanelWindowTest, TabFromEachComposerVisitsOnlyControlsOnScreen)
{
    TabManager& tabs = window->tabManager();
    Tab& page = tabs.open("https://a.example/", true, nullptr, std::nullopt, FirstVisit::record, false);
    tabs.open("https://b.example/", false, nullptr, std::nullopt, FirstVisit::record, false);
    Tab& chatTab = tabs.openAgentTab(false);
    tabs.activate(page);
    window->showSideChat();
    ASSERT_TRUE(runUntil([&] { return !window->isAnimating(); }));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    auto* tabView = qobject_cast<panel::AgentChatView*>(chatTab.contentView());
    ASSERT_NE(tabView, nullptr);
    panel::AgentChatView* sideView = nullptr;
    // Searched from the panel's pane and not from the window, because the chat tab in the page
    // area has a view of the same class.
    auto* panelPane = window->findChild<QWidget*>(QStringLiteral("panelPane"));
    for (auto* view : panelPane->findChildren<panel::AgentChatView*>())
        sideView = view;
    ASSERT_NE(sideView, nullptr);

    // Sends Tab to whatever has the focus until the start has it again. The test comes after the
    // step because the start holds the focus at first. The limit of 200 turns a round that misses
    // the start into a failure instead of an endless loop, and more than 2 steps shows that Tab
    // really went round. An ASSERT in here ends this walk only, not the whole test.
    auto walk = [&](QWidget& start, bool forward) {
        start.setFocus(Qt::TabFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), &start);
        int steps = 0;
        do {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, forward ? Qt::NoModifier : Qt::ShiftModifier);
            QWidget* now = QApplication::focusWidget();
            ASSERT_NE(now, nullptr);
            EXPECT_TRUE(onScreen(*now, pageArea()))
                << "Tab reached " << now->metaObject()->className() << " " << now->accessibleName().toStdString()
                << " out of sight, step " << steps;
            ASSERT_LT(++steps, 200) << "Tab never came back";
        } while (QApplication::focusWidget() != &start);
        EXPECT_GT(steps, 2);
    };
    struct Case {
        const char* what;
        Tab* active;
        bool sidebar;
        QWidget* start;
    };
    const Case cases[] = {
        {"the side chat's composer over a page", &page, false, &sideView->composer().message()},
        {"the side chat's composer, the sidebar open", &page, true, &sideView->composer().message()},
        {"the chat tab's composer", &chatTab, true, &tabView->composer().message()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tabs.activate(*c.active);
        window->setCollapsed(MainWindowController::Pane::sidebar, !c.sidebar);
        ASSERT_TRUE(runUntil([&] { return !window->isAnimating(); }));
        settle();
        ASSERT_TRUE(onScreen(*c.start, pageArea()));
        walk(*c.start, true);
        walk(*c.start, false);
    }

    // A panel dragged shut keeps its content shown at no width.
    tabs.activate(chatTab);
    // Set on the splitter and not through setCollapsed, so that Tab has to pass over the panel by
    // its size alone.
    window->splitView().setSizes({0, 800, 0});
    settle();
    ASSERT_EQ(window->splitView().sizes().value(2), 0);
    walk(tabView->composer().message(), true);
}

// Assistive technology reads as showing only what is on screen: one page
// document at a time, no collapsed pane, no empty row.
TEST_F(PanelWindowTest, OnlyWhatIsOnScreenReadsAsShowing)
{
    TabManager& tabs = window->tabManager();
    Tab& a = tabs.open("https://a.example/", true, nullptr, std::nullopt, FirstVisit::record, false);
    Tab& b = tabs.open("https://b.example/", false, nullptr, std::nullopt, FirstVisit::record, false);
    Tab& chat = tabs.openAgentTab(false);
    window->setCollapsed(MainWindowController::Pane::sidebar, false);
    ASSERT_TRUE(runUntil([&] { return !window->isAnimating(); }));
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window.get());
    ASSERT_NE(root, nullptr);
    QAccessibleInterface* area = QAccessible::queryAccessibleInterface(&pageArea());
    ASSERT_NE(area, nullptr);

    for (Tab* front : {&a, &b, &chat}) {
        tabs.activate(*front);
        // Each of the three tabs is tried in front with the panel shut and then open, as the
        // panel's state must not change what the page area reports.
        for (const bool panel : {false, true}) {
            SCOPED_TRACE(std::string(front == &chat ? "chat" : "page") + (panel ? ", panel open" : ""));
            window->setCollapsed(MainWindowController::Pane::panel, !panel);
            ASSERT_TRUE(runUntil([&] { return !window->isAnimating(); }));
            settle();
            // The other two content views are still visible widgets, stacked below, so Qt's
            // visibility alone would report all three.
            ASSERT_EQ(area->childCount(), 1) << "only the front view is in the page area";
            EXPECT_EQ(area->child(0)->object(), front->contentView());
            QAccessibleInterface* pane =
                QAccessible::queryAccessibleInterface(window->findChild<QWidget*>(QStringLiteral("panelPane")));
            ASSERT_NE(pane, nullptr);
            // A shut panel has to report itself invisible and also offer no children, for readers
            // that go through the children without asking for the state.
            EXPECT_EQ(pane->state().invisible, !panel);
            EXPECT_EQ(pane->childCount() == 0, !panel);

            std::vector<QAccessibleInterface*> pending{root};
            int shown = 0;
            while (!pending.empty()) {
                QAccessibleInterface* face = pending.back();
                pending.pop_back();
                // An invisible object ends its branch: nothing below it counts as showing, so it
                // is not visited.
                if (face->state().invisible)
                    continue;
                auto* widget = qobject_cast<QWidget*>(face->object());
                // The window itself is left out, being the root. An object that is no widget is
                // not checked either, but its children still are.
                if (widget && widget != window.get()) {
                    ++shown;
                    EXPECT_TRUE(onScreen(*widget, pageArea()))
                        << widget->metaObject()->className() << " '" << face->text(QAccessible::Name).toStdString()
                        << "' reads as showing";
                    EXPECT_FALSE(face->role() == QAccessible::StaticText && face->text(QAccessible::Name).isEmpty())
                        << "an empty " << widget->metaObject()->className() << " reads as showing";
                }
                for (int i = 0; i < face->childCount(); ++i)
                    if (QAccessibleInterface* child = face->child(i))
                        pending.push_back(child);
            }
            // Makes sure that the walk reached a real tree; with nothing visited the checks above
            // would all pass.
            EXPECT_GT(shown, 10);
        }
    }
}

TEST_F(PanelWindowTest, RoutinesLoadOnlyWhereTheWindowCanReadThem)
{
    // loadRoutines is not set yet, so there is nothing to run and the state is Unavailable.
    window->reloadRoutines();
    EXPECT_EQ(model().routines(), panel::RoutinePanelState(panel::routine_state::Unavailable{}));

    // The loads run on a pool thread; the answers reach the model on this one.
    std::atomic<int> loads = 0;
    const QThread* mainThread = QThread::currentThread();
    std::atomic<bool> offMainThread = true;
    const panel::RoutineDigest digest{.routines = {{.id = "r", .name = "Daily", .schedule = "On demand"}},
                                      .pendingApprovals = 1};
    window->loadRoutines = [&]() -> std::optional<panel::RoutineDigest> {
        if (QThread::currentThread() == mainThread)
            offMainThread = false;
        // Only the first run gives the digest; a second gives nothing, as when the routines could
        // not be read.
        return ++loads == 1 ? std::optional(digest) : std::nullopt;
    };
    window->reloadRoutines();
    // No turn of the event loop lies between the two calls. If both loads ran, loads would reach 2
    // and the second would answer with nothing, so the wait below needs the older one to be
    // dropped before it reads.
    window->reloadRoutines();
    const panel::RoutinePanelState loaded(panel::routine_state::Loaded{digest});
    ASSERT_TRUE(runUntil([&] { return model().routines() == loaded; }));
    settle();
    EXPECT_EQ(loads, 1) << "only the latest load runs";
    // This load comes back empty, and that has to replace the routines shown before, not leave
    // them standing.
    window->reloadRoutines();
    ASSERT_TRUE(runUntil([&] { return model().routines() != loaded; }));
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(model().routines(), panel::RoutinePanelState(panel::routine_state::Unavailable{}));
    EXPECT_TRUE(offMainThread);
}

TEST_F(PanelWindowTest, OnlyTheLatestRoutinesLoadWritesItsAnswer)
{
    // The first load is still reading when the second starts and answers.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> loads = 0;
    const panel::RoutineDigest stale{.routines = {{.id = "old", .name = "Old", .schedule = "On demand"}}};
    const panel::RoutineDigest fresh{.routines = {{.id = "new", .name = "New", .schedule = "On demand"}}};
    window->loadRoutines = [&]() -> std::optional<panel::RoutineDigest> {
        // The first load waits here, holding its pool thread, until the test sets release; later
        // ones answer at once.
        if (++loads == 1) {
            released.wait();
            return stale;
        }
        return fresh;
    };
    window->reloadRoutines();
    // The first load must be inside loadRoutines before the second is asked for. Otherwise it
    // could be dropped unrun, as in the test above, and the second would be counted as 1 and wait
    // here itself.
    ASSERT_TRUE(runUntil([&] { return loads == 1; }));
    window->reloadRoutines();
    const panel::RoutinePanelState latest(panel::routine_state::Loaded{fresh});
    ASSERT_TRUE(runUntil([&] { return model().routines() == latest; }));
    // Lets the old load return its stale digest. waitForDone sees it finished on the global pool,
    // which is used because routinesPool is unset, and settle delivers whatever it posted. Only
    // after both does an unchanged model show that the late answer was dropped.
    release.set_value();
    QThreadPool::globalInstance()->waitForDone();
    settle();
    EXPECT_EQ(model().routines(), latest);
}

}  // namespace
}  // namespace tavelin::shell
