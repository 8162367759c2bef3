/*
 * Checks what a user sees and does in a chat's view, from tooltips and focus to streaming,
 * scrolling and link clicks. The fixture puts one or more views of the same chat into the test's
 * window; say() sends a prompt, push() feeds agent events through the scripted backend, and both
 * let queued work run before the test looks at the widgets. A prompt has to come before the first
 * event, since the chat must have made its backend by then. The chip texts and the centred column
 * layout are tested without a chat.
 */
#include "ui/app/panel/chat_view.h"

#include <QAbstractTextDocumentLayout>
#include <QActionGroup>
#include <QBuffer>
#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/app/common/elided_label.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/panel/chat_presenters.h"
#include "ui/app/panel/chat_row.h"
#include "ui/app/panel/chat_test_support.h"
#include "ui/app/panel/composer.h"
#include "ui/app/panel/plan_views.h"
#include "ui/app/panel/transcript.h"
#include "ui/app/panel/view_roles.h"

namespace tavelin::panel::test {
namespace {

using tabs::test::runUntil;
using tabs::test::settle;

// Reduced motion, the default for view(), so that results do not depend on the desktop's setting
// or on an animation's progress.
const Motion still(true);

// Reads the symbol's name from the property stored on the widget, as the drawn icon does not tell
// it. A widget without the property gives an empty string, which the tool row test expects of a
// running step.
QString symbolOf(const QWidget& widget)
{
    return widget.property(common::symbolProperty).toString();
}

class ChatViewTest : public ChatTest {
protected:
    ChatViewTest() { window.resize(900, 700); }

    // A view of the chat in `placement`, in the test's window.
    AgentChatView& view(ChatPlacement placement, const Motion& motion = still)
    {
        // The window owns the view, and a test may call this more than once to watch one chat
        // through several views. The layout is made on the first call and shared by the later
        // ones.
        auto* made = new AgentChatView(chat(), placement, nullptr, motion, &window);
        if (!window.layout())
            new QHBoxLayout(&window);
        window.layout()->addWidget(made);
        return *made;
    }

    // Takes the same route as the composer, draft first and then send, so the text must not be
    // blank and no turn may be running.
    void say(const QString& text)
    {
        chat().setDraft(text);
        chat().send();
        deliver();
    }

    // Call it after a prompt has been sent: backend() aborts the run when the chat has made none.
    void push(AgentEvent event)
    {
        backend().push(std::move(event));
        deliver();
    }
};

// Watches a tab view and a side view of one chat before and after the first prompt, which changes
// the placeholders, the title and the tooltips and locks the pickers.
TEST_F(ChatViewTest, PlaceholdersAndTooltipsFollowThePlacementAndTheStart)
{
    AgentChatView& tab = view(ChatPlacement::tab);
    AgentChatView& side = view(ChatPlacement::panel);
    window.show();
    struct Expected {
        QString tabPlaceholder;
        QString sidePlaceholder;
        QString title;
        QString options;
        QString effort;
        bool pickersEnabled;
    };
    // An ASSERT inside this lambda leaves the lambda alone; the test itself goes on to its next
    // step.
    const auto check = [&](const Expected& expected) {
        EXPECT_EQ(tab.composer().message().placeholderText(), expected.tabPlaceholder);
        EXPECT_EQ(side.composer().message().placeholderText(), expected.sidePlaceholder);
        ASSERT_NE(tab.title(), nullptr);
        EXPECT_EQ(tab.title()->text(), expected.title);
        EXPECT_EQ(tab.optionsButton()->toolTip(), plainTooltip(expected.options));
        EXPECT_EQ(tab.optionsButton()->accessibleName(), "Chat options");
        EXPECT_EQ(symbolOf(*tab.optionsButton()), "ellipsis");
        EXPECT_EQ(tab.agentActions()->isEnabled(), expected.pickersEnabled);
        for (AgentChatView* view : {&tab, &side}) {
            QToolButton& model = view->composer().modelPicker();
            EXPECT_EQ(model.toolTip(), plainTooltip(expected.effort));
            EXPECT_EQ(model.isEnabled(), expected.pickersEnabled);
            EXPECT_EQ(model.accessibleName(), "Model and effort: Opus 5.5 High");
            EXPECT_EQ(model.text(), "Opus 5.5 High");
        }
    };
    check({"Ask Claude Code to do something", "Ask about this page or give a task", "New Chat",
           "Chat options and agent", "Choose how hard the model thinks", true});
    EXPECT_EQ(tab.transcript().emptyView().text(),
              "Ask Claude Code to do something. It opens the pages it needs as background tabs: they show on the "
              "right and in Tabs.");
    EXPECT_EQ(side.transcript().emptyView().text(),
              "Ask Claude Code about this page or give it a task. Pages it opens show in Tabs.");
    // The side chat has no header, so no agent picker and no Close Chat.
    EXPECT_EQ(side.header(), nullptr);
    EXPECT_EQ(side.optionsMenu(), nullptr);

    say("Find the cheapest flight");
    check({"Reply, @ for context", "Reply", "Find the cheapest flight",
           "Chat options. The agent is fixed once the chat starts.", "Effort is fixed once the chat starts", false});
    EXPECT_TRUE(tab.transcript().emptyView().isHidden());

    // Icon-only controls carry a name, a tooltip and their symbol.
    const std::pair<QToolButton*, QString> icons[] = {
        {&side.composer().skipToggle(), "forward.end"},
        {&side.composer().stopButton(), "stop.circle.fill"},
        {&side.composer().sendButton(), "arrow.up.circle.fill"},
        {&side.composer().attachButton(), "plus"},
    };
    for (const auto& [button, symbol] : icons) {
        SCOPED_TRACE(symbol.toStdString());
        EXPECT_FALSE(button->accessibleName().isEmpty());
        EXPECT_FALSE(button->toolTip().isEmpty());
        EXPECT_EQ(symbolOf(*button), symbol);
    }
    EXPECT_EQ(side.composer().skipToggle().toolButtonStyle(), Qt::ToolButtonIconOnly);
    EXPECT_EQ(tab.composer().skipToggle().toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
}

TEST_F(ChatViewTest, TheChatsOwnViewIsItsTabPlacement)
{
    const std::unique_ptr<QWidget> made = chat().makeView();
    // qobject_cast gives null for another widget class, so a wrong view stops at the assertion
    // instead of being used as a chat view.
    auto* shown = qobject_cast<AgentChatView*>(made.get());
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->accessibleName(), "Chat");
    EXPECT_EQ(shown->placement(), ChatPlacement::tab);
    EXPECT_NE(shown->header(), nullptr);
}

TEST_F(ChatViewTest, CloseChatClosesTheChatsTab)
{
    AgentChatView& tab = view(ChatPlacement::tab);
    window.show();
    // The id is taken before closing, because a lookup by id still works once the tab is gone,
    // whereas a reference to it would dangle.
    const tabs::TabID host = chat().host()->id();
    ASSERT_NE(tab.closeAction(), nullptr);
    EXPECT_EQ(tab.closeAction()->text(), "Close Chat");
    tab.closeAction()->trigger();
    // Closing need not be finished when trigger() returns, so the test runs the event loop until
    // the manager no longer knows the tab.
    ASSERT_TRUE(runUntil([&] { return manager().tab(host) == nullptr; }));
}

TEST_F(ChatViewTest, CodexReplacesTheEffortMenuByItsName)
{
    AgentChatView& tab = view(ChatPlacement::tab);
    window.show();
    QAction* codex = nullptr;
    QStringList names;
    // One pass collects the names, whose order is checked below, and finds the action to trigger.
    for (QAction* action : tab.agentActions()->actions()) {
        names << action->text();
        if (action->text() == "Codex")
            codex = action;
    }
    EXPECT_EQ(names, QStringList({"Claude Code", "Codex", "GitHub Copilot", "Grok Build"}));
    EXPECT_TRUE(tab.agentActions()->isExclusive());
    ASSERT_NE(codex, nullptr);
    // trigger() emits the same signal as a click in the menu, so this covers the path from the
    // action group through setKind() and back to the composer.
    codex->trigger();
    EXPECT_EQ(chat().kind(), AgentKind::codex);
    EXPECT_TRUE(codex->isChecked());
    Composer& composer = tab.composer();
    EXPECT_TRUE(composer.modelPicker().isHidden());
    EXPECT_FALSE(composer.agentName().isHidden());
    EXPECT_EQ(composer.agentName().text(), "Codex");
    EXPECT_EQ(composer.message().placeholderText(), "Ask Codex to do something");
    EXPECT_TRUE(tab.transcript().emptyView().text().startsWith("Ask Codex to do something."));

    // Claude Code's efforts, in order, one of them checked.
    chat().setKind(AgentKind::claude);
    QStringList efforts;
    for (QAction* action : composer.effortMenu().actions()) {
        // Entries that cannot be checked, such as separators, are skipped. The star marks the
        // current effort, so one list comparison covers names, order and choice.
        if (action->isCheckable())
            efforts << action->text() + (action->isChecked() ? "*" : "");
    }
    EXPECT_EQ(efforts, QStringList({"Low", "Medium", "High*", "Max"}));
    // Relies on the highest effort being the menu's last action; an entry added after the efforts
    // would be triggered instead.
    composer.effortMenu().actions().back()->trigger();
    EXPECT_EQ(chat().effort(), AgentEffort::max);
    EXPECT_EQ(composer.modelPicker().text(), "Opus 5.5 Max");
}

TEST_F(ChatViewTest, ABlankDraftKeepsSendDisabledAndReturnSendsOnlyWhenIdle)
{
    AgentChatView& tab = view(ChatPlacement::tab);
    window.show();
    Composer& composer = tab.composer();
    ComposerEdit& message = composer.message();
    EXPECT_EQ(message.accessibleName(), "Message");
    EXPECT_FALSE(composer.sendButton().isEnabled());

    QTest::keyClicks(&message, "  ");
    QTest::keyClick(&message, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(&message, " ");
    // Two spaces, the line break from Shift+Return and one more space: the draft keeps the text as
    // typed, although it counts as blank for sending.
    EXPECT_EQ(chat().draft(), "  \n ");
    EXPECT_FALSE(composer.sendButton().isEnabled());
    QTest::keyClick(&message, Qt::Key_Return);
    EXPECT_TRUE(chat().items().empty());
    // Return on a blank draft is swallowed: it sends nothing, adds no line break and leaves the
    // draft alone.
    EXPECT_EQ(chat().draft(), "  \n ");

    message.clear();
    QTest::keyClicks(&message, "one");
    QTest::keyClick(&message, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(&message, "two");
    EXPECT_TRUE(composer.sendButton().isEnabled());
    QTest::keyClick(&message, Qt::Key_Return);
    deliver();
    ASSERT_EQ(backend().sent.size(), 1u);
    EXPECT_EQ(backend().sent[0].first, "one\ntwo");
    EXPECT_EQ(message.toPlainText(), "");

    // While the turn runs: Stop instead of Send, and Return keeps the text.
    ASSERT_TRUE(chat().isRunning());
    EXPECT_TRUE(composer.sendButton().isHidden());
    EXPECT_FALSE(composer.stopButton().isHidden());
    EXPECT_EQ(composer.stopButton().accessibleName(), "Stop");
    EXPECT_EQ(composer.stopButton().toolTip(), plainTooltip("Stop the agent"));
    QTest::keyClicks(&message, "later");
    QTest::keyClick(&message, Qt::Key_Return);
    // During a turn Return neither sends nor inserts a line break, so the field holds exactly
    // "later".
    EXPECT_EQ(message.toPlainText(), "later");
    EXPECT_EQ(backend().sent.size(), 1u);
    composer.stopButton().click();
    EXPECT_EQ(backend().cancels, 1);
    // Stop just asks the backend to cancel. The turn is over when the backend reports its end, and
    // Send returns then, enabled at once because the draft was kept.
    push(event::TurnEnded{StopReason::cancelled});
    EXPECT_FALSE(composer.sendButton().isHidden());
    EXPECT_TRUE(composer.sendButton().isEnabled());
    composer.sendButton().click();
    deliver();
    ASSERT_EQ(backend().sent.size(), 2u);
    EXPECT_EQ(backend().sent[1].first, "later");
}

TEST_F(ChatViewTest, TheMessageFieldGrowsToEightLinesThenScrolls)
{
    AgentChatView& tab = view(ChatPlacement::tab);
    window.show();
    ComposerEdit& message = tab.composer().message();
    // Heights are kept by line count, so that they can be compared across the limit: 8, 9 and 20
    // lines must give the same height.
    std::map<int, int> heights;
    for (const int lines : {1, 2, 3, 8, 9, 20}) {
        chat().setDraft(QStringList(lines, "line").join('\n'));
        // The new draft reaches the field's height through layout work, which has to run before
        // measuring.
        settle();
        heights[lines] = message.height();
    }
    EXPECT_LT(heights[1], heights[2]);
    EXPECT_LT(heights[2], heights[3]);
    EXPECT_LT(heights[3], heights[8]);
    EXPECT_EQ(heights[8], heights[9]);
    EXPECT_EQ(heights[8], heights[20]);
    // A third line adds one line spacing and nothing else, which shows that the field's margins
    // are not counted again for added lines.
    EXPECT_EQ(heights[3] - heights[2], message.fontMetrics().lineSpacing());
}

TEST_F(ChatViewTest, TheChipShowsThePageAsTypedAndItsRemovalBringsBackTheAttachButton)
{
    tabs::Tab& page = openPage("https://shop.example.org/item");
    // Qt's automatic text format would take this title for rich text and draw an image. The test
    // expects the characters themselves.
    page.title = QStringLiteral("<img src=\"/usr/share/pixmaps/debian-logo.png\"> Buy");
    AgentChatView& tab = view(ChatPlacement::tab);
    window.show();
    // The page was opened and titled by the test directly, so the chat is told to look again
    // before the chip is checked.
    chat().refreshAttachment();
    Composer& composer = tab.composer();
    PageChipView& chip = composer.chip();
    ASSERT_FALSE(chip.isHidden());
    EXPECT_TRUE(composer.attachButton().isHidden());
    EXPECT_EQ(chip.title(), page.title);
    EXPECT_EQ(chip.host(), "shop.example.org");
    EXPECT_EQ(chip.accessibleName(), "Attached page");
    EXPECT_EQ(chip.toolTip(), plainTooltip("This page goes with your message"));
    EXPECT_EQ(chip.removeButton().accessibleName(), "Remove " + page.title);
    EXPECT_EQ(chip.removeButton().toolTip(), plainTooltip("Send nothing from this page"));
    EXPECT_EQ(symbolOf(chip.removeButton()), "xmark");

    // Sending pins the page.
    say("what is this?");
    // The prompt takes the page's text along, so the pending read has to be answered before the
    // send can complete.
    answerPage(page);
    deliver();
    EXPECT_EQ(chip.toolTip(), plainTooltip("This page goes with every message until you remove it"));

    chip.removeButton().click();
    // Removing is a state of its own, distinct from following with no page: the chip stays away
    // even though the page is still open.
    EXPECT_EQ(chat().attachment(), PageAttachment(attachment::Removed{}));
    EXPECT_TRUE(chip.isHidden());
    ASSERT_FALSE(composer.attachButton().isHidden());
    EXPECT_EQ(composer.attachButton().accessibleName(), "Attach the current page");
    EXPECT_EQ(composer.attachButton().toolTip(), plainTooltip("Attach the page you are looking at"));
    composer.attachButton().click();
    EXPECT_FALSE(chip.isHidden());
    EXPECT_TRUE(composer.attachButton().isHidden());
    EXPECT_EQ(chip.title(), page.title);
}

TEST_F(ChatViewTest, AttachingWithNoPageLeavesTheAttachButton)
{
    AgentChatView& tab = view(ChatPlacement::tab);
    window.show();
    Composer& composer = tab.composer();
    EXPECT_TRUE(composer.chip().isHidden());
    composer.attachButton().click();
    // The chat goes back to following, but with an empty chip as there is no page to look at. With
    // nothing to show, the button must stay so that the user can try again.
    EXPECT_EQ(chat().attachment(), PageAttachment(attachment::Following{}));
    EXPECT_FALSE(composer.attachButton().isHidden());
}

TEST(ChatPresentersTest, ChipTextsFallBackToTheHostThenTheAddress)
{
    struct Case {
        QString title;
        QString url;
        QString shownTitle;
        QString shownHost;
    };
    const Case cases[] = {
        {"Shop", "https://shop.example.org/a", "Shop", "shop.example.org"},
        {"", "https://shop.example.org/a", "shop.example.org", "shop.example.org"},
        {"", "data:text/plain,hello", "data:text/plain,hello", "data:text/plain,hello"},
        {"Notes", "about:blank", "Notes", "about:blank"},
        {"", "http://[::1]:8080/", "[::1]", "[::1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        const PageChipLook look =
            pageChipLook({.tab = 1, .title = c.title, .url = c.url, .faviconURL = std::nullopt}, false);
        EXPECT_EQ(look.title, c.shownTitle);
        EXPECT_EQ(look.host, c.shownHost);
        // The button's name uses the title as shown, so it is never a bare "Remove" when the page
        // has no title.
        EXPECT_EQ(look.removeAccessibleName, "Remove " + c.shownTitle);
    }
}

TEST_F(ChatViewTest, FocusRequestsReachOnlyTheirPlacement)
{
    AgentChatView& tab = view(ChatPlacement::tab);
    window.show();
    QWidget* tabMessage = &tab.composer().message();
    // The chat's tab is not the active one: showing its view takes no focus.
    ASSERT_FALSE(chat().isSelectedTab());
    // The window's focusWidget() names the child that would receive keys if the window were
    // active, so these checks also work when the test window is not in front.
    EXPECT_NE(window.focusWidget(), tabMessage);

    AgentChatView& side = view(ChatPlacement::panel);
    // Hiding and then showing makes Qt send a show event that does not come from the window
    // system, the kind showEvent() acts on.
    side.hide();
    side.show();
    QWidget* sideMessage = &side.composer().message();
    EXPECT_EQ(window.focusWidget(), sideMessage);

    chat().focusComposer(ChatPlacement::tab);
    EXPECT_EQ(window.focusWidget(), tabMessage);
    chat().focusComposer(ChatPlacement::panel);
    EXPECT_EQ(window.focusWidget(), sideMessage);
    // A repeated request for the same placement focuses again.
    tabMessage->setFocus();
    // The side chat was also the last placement asked for. The request carries a count besides the
    // placement, so that two such requests can differ.
    chat().focusComposer(ChatPlacement::panel);
    EXPECT_EQ(window.focusWidget(), sideMessage);

    // Shown while its tab is the active one, the tab's view takes the focus.
    manager().activate(*chat().host());
    ASSERT_TRUE(chat().isSelectedTab());
    // The view sits in the test's own window, so activating the tab sends it no show event; it has
    // to be hidden and shown again.
    tab.hide();
    tab.show();
    EXPECT_EQ(window.focusWidget(), tabMessage);
}

TEST_F(ChatViewTest, ThePillOpensAndClosesThePlan)
{
    AgentChatView& tab = view(ChatPlacement::tab);
    window.show();
    TaskPill& pill = tab.taskPill();
    EXPECT_TRUE(pill.isHidden());
    EXPECT_TRUE(tab.planView().isHidden());
    say("plan it");
    // Of these three entries one is completed, and the one in progress does not count as done: the
    // pill reads 1/3 and the ring is a third full.
    push(event::PlanUpdated{{{"Open the shop", PlanEntry::Status::completed},
                             {"Find the item", PlanEntry::Status::inProgress},
                             {"Buy it", PlanEntry::Status::pending}}});
    ASSERT_FALSE(pill.isHidden());
    EXPECT_EQ(pill.text(), "1/3 tasks");
    EXPECT_EQ(pill.accessibleName(), "1 of 3 tasks done");
    EXPECT_EQ(pill.accessibleDescription(), "Shows the plan");
    EXPECT_EQ(pill.toolTip(), plainTooltip("Show the plan"));
    EXPECT_NEAR(pill.ringFraction(), 1.0 / 3, 1e-9);
    // A new plan shows its pill but does not open the list by itself.
    EXPECT_TRUE(tab.planView().isHidden());

    pill.click();
    EXPECT_TRUE(tab.planExpanded());
    EXPECT_FALSE(tab.planView().isHidden());
    EXPECT_EQ(pill.toolTip(), plainTooltip("Hide the plan"));
    EXPECT_EQ(pill.accessibleDescription(), "Hides the plan");
    QStringList lines;
    // The state is part of the accessible name, so a screen reader gets what is otherwise shown by
    // the line's look.
    for (QWidget* line : tab.planView().lines())
        lines << line->accessibleName();
    EXPECT_EQ(lines, QStringList({"Open the shop, done", "Find the item, in progress", "Buy it, to do"}));

    push(event::PlanUpdated{{{"Open the shop", PlanEntry::Status::completed},
                             {"Find the item", PlanEntry::Status::completed},
                             {"Buy it", PlanEntry::Status::pending}}});
    EXPECT_EQ(pill.text(), "2/3 tasks");
    EXPECT_NEAR(pill.ringFraction(), 2.0 / 3, 1e-9);

    pill.click();
    EXPECT_FALSE(tab.planExpanded());
    EXPECT_TRUE(tab.planView().isHidden());

    // An empty plan takes both away; the list's state waits for the next.
    pill.click();
    push(event::PlanUpdated{});
    EXPECT_TRUE(pill.isHidden());
    EXPECT_TRUE(tab.planView().isHidden());
    push(event::PlanUpdated{{{"Again", PlanEntry::Status::pending}}});
    EXPECT_FALSE(tab.planView().isHidden());
    EXPECT_EQ(pill.text(), "0/1 tasks");
    EXPECT_EQ(pill.ringFraction(), 0);

    // A new view of the chat starts with the list closed.
    AgentChatView& again = view(ChatPlacement::panel);
    again.show();
    EXPECT_FALSE(again.planExpanded());
    EXPECT_TRUE(again.planView().isHidden());
    EXPECT_FALSE(again.taskPill().isHidden());
}

TEST_F(ChatViewTest, ToolRowsSayTheirStateAndShowTheirScreenshot)
{
    AgentChatView& tab = view(ChatPlacement::tab);
    window.show();
    say("go");
    const QString title = QStringLiteral("<img src=\"/usr/share/pixmaps/debian-logo.png\"> mcp__tavelin__read_page");
    push(event::ToolCallStarted{"a", title});
    push(event::ToolCallStarted{"b", "mcp__tavelin__click"});
    push(event::ToolCallStarted{"c", "mcp__tavelin__snapshot"});
    Transcript& transcript = tab.transcript();
    // Row 0 is the user's prompt, so the three steps are rows 1 to 3.
    ASSERT_EQ(transcript.rowCount(), 4);
    struct Expected {
        int row;
        QString name;
        QString symbol;
        bool badge;
    };
    const auto check = [&](const Expected& expected) {
        SCOPED_TRACE(expected.row);
        auto* tool = qobject_cast<ToolStepRow*>(&transcript.row(expected.row));
        // Checked before use because a row of another kind makes the cast null.
        ASSERT_NE(tool, nullptr);
        EXPECT_EQ(tool->stepLine().accessibleName(), expected.name);
        EXPECT_EQ(symbolOf(tool->indicator()), expected.symbol);
        EXPECT_EQ(!tool->badge().isHidden(), expected.badge);
    };
    check({1, title + ", in progress", "", false});
    // The ids tie later events to their rows: "a" succeeds, "b" fails, and "c" gets a picture
    // without being finished, so its row must still say it is in progress.
    push(event::ToolCallFinished{"a", std::nullopt, false});
    push(event::ToolCallFinished{"b", std::nullopt, true});
    push(event::ToolCallImage{"c", pngOf(QSize(400, 100), Qt::blue)});
    check({1, title, "chevron.left.forwardslash.chevron.right", false});
    check({2, "mcp__tavelin__click, failed", "chevron.left.forwardslash.chevron.right", true});
    check({3, "mcp__tavelin__snapshot, in progress", "", false});
    auto* withImage = qobject_cast<ToolStepRow*>(&transcript.row(3));
    ASSERT_NE(withImage->thumbnail(), nullptr);
    // The thumbnail has a fixed size, although the picture is 400 by 100.
    EXPECT_EQ(withImage->thumbnail()->size(), QSize(168, 108));
    EXPECT_EQ(withImage->thumbnail()->accessibleName(), "Screenshot of mcp__tavelin__snapshot");
    EXPECT_EQ(qobject_cast<ToolStepRow*>(&transcript.row(1))->thumbnail(), nullptr);

    // A tall screenshot fills the width and keeps its top: red above, blue below.
    QImage tall(100, 400, QImage::Format_RGB32);
    tall.fill(Qt::blue);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 100; ++x)
            tall.setPixel(x, y, qRgb(255, 0, 0));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    tall.save(&buffer, "PNG");
    // A second picture for the same step replaces the first in the row's existing widget, so
    // withImage is still the row to look at.
    push(event::ToolCallImage{"c", png});
    const QImage shown = withImage->thumbnail()->grab().toImage();
    // The points are in logical pixels while the grabbed image has device pixels, hence the
    // scaling when each one is read.
    for (const QPoint at : {QPoint(84, 20), QPoint(84, 90), QPoint(20, 54), QPoint(150, 54)})
        EXPECT_EQ(QColor(shown.pixel(at * shown.devicePixelRatio())), QColor(Qt::red)) << at.x() << "," << at.y();

    // Every label showing outside text shows it as typed.
    for (QLabel* label : tab.findChildren<QLabel*>()) {
        SCOPED_TRACE(label->text().toStdString());
        // Comparing a label's text would not notice markup being rendered, since text() returns
        // the source either way; the format has to be checked.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
}

TEST_F(ChatViewTest, RowsAreMadeAsTheyAppearAndShowTheirText)
{
    // Sent before the view exists, so its row comes from the chat's items; the rows after it are
    // added as their events arrive.
    say("Hi <b>there</b>");
    AgentChatView& tab = view(ChatPlacement::tab);
    window.show();
    Transcript& transcript = tab.transcript();
    ASSERT_EQ(transcript.rowCount(), 1);
    EXPECT_EQ(transcript.row(0).accessibleName(), "You: Hi <b>there</b>");
    push(event::MessageChunk{"# Plan\n\n\n**Buy** the `item`"});
    push(event::Error{"<img src=x> broke"});
    // A cancelled turn leaves a notice, which makes the fourth row after the prompt, the reply and
    // the error.
    push(event::TurnEnded{StopReason::cancelled});
    ASSERT_EQ(transcript.rowCount(), 4);
    auto* reply = qobject_cast<AssistantRow*>(&transcript.row(1));
    ASSERT_NE(reply, nullptr);
    settle();
    // The marks around bold text and code are gone, while the heading's "#" and both blank lines
    // are kept as the agent wrote them.
    EXPECT_EQ(reply->textView().toPlainText(), "# Plan\n\n\nBuy the item");
    EXPECT_TRUE(reply->textView().isReadOnly());
    EXPECT_TRUE(reply->textView().textInteractionFlags() & Qt::TextSelectableByMouse);
    const auto labelsOf = [](QWidget& row) {
        QStringList texts;
        // Labels without text, such as those that hold an icon, are left out so that the lists
        // contain just what can be read.
        for (QLabel* label : row.findChildren<QLabel*>())
            if (!label->text().isEmpty())
                texts << label->text();
        return texts;
    };
    EXPECT_EQ(labelsOf(transcript.row(2)), QStringList({"<img src=x> broke"}));
    EXPECT_EQ(labelsOf(transcript.row(3)), QStringList({"Stopped"}));

    // A side chat's user row keeps less free space before the bubble.
    AgentChatView& side = view(ChatPlacement::panel);
    side.show();
    // The new view received none of the earlier events, so its four rows must come from the chat's
    // stored items.
    EXPECT_EQ(side.transcript().rowCount(), 4);
}

TEST_F(ChatViewTest, AStreamingReplyRendersOncePerPaintNotPerChunk)
{
    AgentChatView& tab = view(ChatPlacement::tab);
    window.show();
    say("go");
    push(event::MessageChunk{"start "});
    auto* reply = qobject_cast<AssistantRow*>(&tab.transcript().row(1));
    ASSERT_NE(reply, nullptr);
    // Waits for the first chunk to be rendered, so that its rendering is part of the count taken
    // next and not of the 300 chunks measured.
    ASSERT_TRUE(runUntil([&] { return reply->renderedText() == "start "; }));
    const int before = reply->renderCount();
    QString expected = "start ";
    for (int i = 0; i < 300; ++i) {
        const QString chunk = QStringLiteral("word *%1* `c` ").arg(i);
        expected += chunk;
        // Pushed straight to the backend, without the deliver() of push(): the chunks have to pile
        // up for the test to show that they share renderings.
        backend().push(event::MessageChunk{chunk});
    }
    ASSERT_TRUE(runUntil([&] { return reply->renderedText() == expected; }));
    settle();
    // A few renderings are allowed because the queued chunks may be handled over more than one
    // round of the event loop; one per chunk would give 300.
    EXPECT_LE(reply->renderCount() - before, 3);
    // The chunks extend the reply already there: the prompt and one reply make two rows.
    EXPECT_EQ(tab.transcript().rowCount(), 2);
}

TEST_F(ChatViewTest, TheTranscriptFollowsTheEndAndKeepsTheUsersDistance)
{
    AgentChatView& tab = view(ChatPlacement::tab);
    // Wide enough to leave space beside the 720 column, so that centring can be measured, and low
    // enough for 40 rows to overflow.
    window.resize(1200, 500);
    window.show();
    say("go");
    for (int i = 0; i < 40; ++i)
        push(event::Error{QStringLiteral("line %1").arg(i)});
    Transcript& transcript = tab.transcript();
    QScrollBar& bar = *transcript.verticalScrollBar();
    // Row heights settle in later layout passes, so the test waits until there is enough to scroll
    // before it compares positions.
    ASSERT_TRUE(runUntil([&] { return bar.maximum() > 300; }));
    EXPECT_TRUE(transcript.verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(bar.value(), bar.maximum());

    // The column is at most 720 wide and centred.
    QWidget& column = transcript.column();
    EXPECT_EQ(column.width(), Transcript::columnWidth);
    const int left = column.mapTo(transcript.viewport(), QPoint(0, 0)).x();
    const int right = transcript.viewport()->width() - left - column.width();
    // An odd amount of free space cannot be halved in whole pixels, so the sides may differ by
    // one.
    EXPECT_LE(std::abs(left - right), 1);

    // At the end, growth follows the end.
    push(event::MessageChunk{"reply"});
    for (int i = 0; i < 20; ++i)
        push(event::MessageChunk{"\nmore text"});
    settle();
    EXPECT_EQ(bar.value(), bar.maximum());

    // Scrolled up by the wheel, growth keeps the distance.
    const int atEnd = bar.value();
    // An angle delta of 120 is one notch of an ordinary wheel, and a positive value scrolls up,
    // away from the end.
    QWheelEvent wheel(QPointF(50, 50), transcript.viewport()->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(transcript.viewport(), &wheel);
    ASSERT_LT(bar.value(), atEnd);
    // What must stay the same is the gap to the end, not the position: with a gap of 60, a maximum
    // growing from 1000 to 1100 moves the value from 940 to 1040.
    const int distance = bar.maximum() - bar.value();
    EXPECT_EQ(transcript.distanceFromBottom(), distance);
    for (int i = 0; i < 10; ++i)
        push(event::MessageChunk{"\neven more"});
    settle();
    EXPECT_EQ(bar.maximum() - bar.value(), distance);

    // Keys scroll too.
    const int before = bar.value();
    QTest::keyClick(&transcript, Qt::Key_PageUp);
    EXPECT_LT(bar.value(), before);
    // Also from inside a reply, which has no scrolling of its own.
    auto* reply = qobject_cast<AssistantRow*>(&transcript.row(transcript.rowCount() - 1));
    ASSERT_NE(reply, nullptr);
    const int beforeReply = bar.value();
    // The key goes to the reply's text view, which could accept it and do nothing; it has to move
    // the transcript instead.
    QTest::keyClick(&reply->textView(), Qt::Key_PageUp);
    EXPECT_LT(bar.value(), beforeReply);
    // More pages than were scrolled up; the surplus stops at the maximum, so the count need not be
    // exact.
    for (int i = 0; i < 5; ++i)
        QTest::keyClick(&transcript, Qt::Key_PageDown);
    EXPECT_EQ(bar.value(), bar.maximum());
}

// Records the widths its height is asked for.
class WidthProbe : public QWidget {
public:
    WidthProbe()
    {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        // The vector is mutable because Qt declares heightForWidth() const.
        asked.push_back(width);
        // The height depends on the width, as with wrapped text, so a layout that measures at a
        // wrong width also gets a wrong height. The lower bound of 1 avoids a division by zero.
        return 100000 / std::max(1, width);
    }
    mutable std::vector<int> asked;
};

TEST(CentredColumnLayoutTest, TheColumnIsMeasuredAtTheWidthItIsGiven)
{
    // Measuring at another width than the one placed would lay a long reply
    // out twice per change.
    for (const int width : {200, 300, 752, 900, 2000}) {
        SCOPED_TRACE(width);
        QWidget parent;
        auto* layout = new CentredColumnLayout(&parent, Transcript::columnWidth);
        layout->setContentsMargins(16, 8, 16, 8);
        auto* probe = new WidthProbe;
        layout->addWidget(probe);
        // Asks for the height first and places second, the order in which a parent uses a layout;
        // the probe records the widths from both steps.
        const int height = layout->heightForWidth(width);
        layout->setGeometry(QRect(0, 0, width, height));
        // For width 900 there are 868 free: the column gets 720, starts at 16 + 74 = 90, and the
        // height is 16 for the margins plus 100000 / 720 = 138, so 154. For width 200 the column
        // is 168 wide and starts at 16.
        const int expected = std::min(Transcript::columnWidth, width - 32);
        EXPECT_EQ(probe->width(), expected);
        EXPECT_EQ(probe->x(), 16 + (width - 32 - expected) / 2);
        EXPECT_EQ(height, 16 + 100000 / expected);
        for (const int asked : probe->asked)
            EXPECT_EQ(asked, expected);
    }
}

TEST_F(ChatViewTest, ThinkingShowsWhileTheAgentThinksAndSweepsUnlessMotionIsReduced)
{
    for (const bool reduce : {true, false}) {
        SCOPED_TRACE(reduce);
        AgentChatView& tab = view(ChatPlacement::tab, Motion(reduce));
        window.show();
        // No turn end is pushed, so the turn of the first round is still running in the second and
        // no new prompt can be sent.
        if (!chat().isRunning())
            say("go");
        settle();
        ThinkingLabel* label = tab.transcript().thinkingLabel();
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->accessibleName(), "Thinking");
        // The label appears in both rounds; reduced motion takes away just the sweep.
        EXPECT_EQ(label->sweep() == nullptr, reduce);
        // The ids are "1" and "0" for the two rounds, so the second round's step is not mistaken
        // for the first one's.
        push(event::ToolCallStarted{QString::number(reduce), "mcp__tavelin__click"});
        EXPECT_EQ(tab.transcript().thinkingLabel(), nullptr);
        push(event::ToolCallFinished{QString::number(reduce), std::nullopt, false});
        ASSERT_NE(tab.transcript().thinkingLabel(), nullptr);
        push(event::MessageChunk{"text"});
        EXPECT_EQ(tab.transcript().thinkingLabel(), nullptr);
        // The reply text has just removed the label. One more finished step puts the agent back to
        // thinking, so that the next round's view starts with the label showing.
        push(event::ToolCallStarted{"x" + QString::number(reduce), "t"});
        push(event::ToolCallFinished{"x" + QString::number(reduce), std::nullopt, false});
        // The window would otherwise keep this view beside the next one; deleting it also takes it
        // out of the layout.
        delete &tab;
    }
}

// Records the addresses QDesktopServices was asked to open.
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    std::vector<QUrl> opened;

public slots:
    // QDesktopServices calls its handler by name through the meta-object system, so this must be a
    // slot of a Q_OBJECT class. That is also why the .moc file is included at the end.
    void open(const QUrl& url) { opened.push_back(url); }
};

TEST_F(ChatViewTest, AClickOnALinkOpensItThroughTheDesktop)
{
    UrlRecorder recorder;
    // The handler is set for the whole process and keeps a pointer to this local object, so it has
    // to be unset before the test returns.
    QDesktopServices::setUrlHandler("https", &recorder, "open");
    AgentChatView& tab = view(ChatPlacement::tab);
    window.show();
    say("go");
    push(event::MessageChunk{"see [the shop](https://shop.example.org/a) now"});
    auto* reply = qobject_cast<AssistantRow*>(&tab.transcript().row(1));
    ASSERT_NE(reply, nullptr);
    // A position in the text can be turned into a point just after the reply has been rendered and
    // given a height.
    ASSERT_TRUE(runUntil([&] { return reply->renderedText().endsWith("now") && reply->height() > 0; }));
    settle();
    QTextBrowser& text = reply->textView();
    QTextCursor at(text.document());
    // Six characters in, the cursor stands inside "the", the first word of the link's label, which
    // begins at position 4.
    at.setPosition(QStringLiteral("see th").size());
    const QPoint point = text.cursorRect(at).center();
    // cursorRect() is in the viewport's coordinates, so the click goes to the viewport and not to
    // the browser widget around it.
    QTest::mouseClick(text.viewport(), Qt::LeftButton, Qt::NoModifier, point);
    // Comes before the assertion below, which would leave the test early on failure with the
    // handler still set.
    QDesktopServices::unsetUrlHandler("https");
    ASSERT_EQ(recorder.opened.size(), 1u);
    EXPECT_EQ(recorder.opened[0], QUrl("https://shop.example.org/a"));
}

}  // namespace
}  // namespace tavelin::panel::test

#include "chat_view_test.moc"
