// The panel's model and the display precedence of its pane.

#include "ui/app/panel/agent_inspector_view_controller.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tavelin::panel {
namespace {

// A chat whose backend factory returns null; these tests only need a live object to point at and
// destroy.
std::unique_ptr<AgentChat> emptyChat()
{
    return std::make_unique<AgentChat>([]() -> std::shared_ptr<AgentBackend> { return nullptr; });
}

TEST(AgentPanelModelTest, ActionsDoNothingUntilInstalled)
{
    AgentPanelModel model;
    auto chat = emptyChat();
    // The default actions are empty lambdas, so these calls simply return; an empty std::function
    // would throw std::bad_function_call.
    model.select(7);
    model.close(7);
    model.newChat();
    model.newSideChat();
    model.showSideChat(*chat);
    model.openSideChatAsTab();
    model.closeSideChat();
    model.closePanel();
    EXPECT_EQ(model.chat(), nullptr);
    EXPECT_TRUE(std::holds_alternative<routine_state::Loading>(model.routines()));
}

TEST(AgentPanelModelTest, EachFieldSignalsOnlyARealChange)
{
    AgentPanelModel model;
    auto chat = emptyChat();
    QSignalSpy chatSpy(&model, &AgentPanelModel::chatChanged);
    QSignalSpy cardsSpy(&model, &AgentPanelModel::cardsChanged);
    QSignalSpy routinesSpy(&model, &AgentPanelModel::routinesChanged);
    QSignalSpy chatsSpy(&model, &AgentPanelModel::chatsChanged);
    AgentTabCard card;
    card.id = 3;
    card.title = "A";
    // The second round writes equal values, among them a newly built card vector, so the
    // comparison has to go by content for the counts to stay at 1.
    for (int round = 0; round < 2; ++round) {
        model.setChat(chat.get());
        model.setCards({card});
        model.setRoutines(routine_state::Unavailable{});
        model.setChats({chat.get()});
    }
    EXPECT_EQ(chatSpy.count(), 1);
    EXPECT_EQ(cardsSpy.count(), 1);
    EXPECT_EQ(routinesSpy.count(), 1);
    EXPECT_EQ(chatsSpy.count(), 1);
}

TEST(AgentPanelModelTest, AGoneChatLeavesTheModel)
{
    AgentPanelModel model;
    auto chat = emptyChat();
    model.setChat(chat.get());
    model.setChats({chat.get()});
    chat.reset();
    // Both reads go through QPointer, which is null as soon as the chat is destroyed, so no event
    // loop has to run first.
    EXPECT_EQ(model.chat(), nullptr);
    EXPECT_TRUE(model.chats().empty());
}

// Destroys the shown chat and then, before the event loop runs, leaves the field alone, writes
// null or writes another chat. Each case must end with one chatChanged. Left alone, it comes from
// the queued call; otherwise setChat() sends it, and the queued call then finds gone cleared and
// stays silent.
TEST(AgentPanelModelTest, ADestroyedChatIsAnnouncedOnceAfterItsDestruction)
{
    struct Case {
        const char* name;
        bool clearedBeforeTheLoop;   // the window writes null before the announcement
        bool replacedBeforeTheLoop;  // or another chat
    };
    for (const Case& c :
         {Case{"left alone", false, false}, Case{"cleared", true, false}, Case{"replaced", false, true}}) {
        SCOPED_TRACE(c.name);
        AgentPanelModel model;
        auto shown = emptyChat();
        auto side = emptyChat();
        auto other = emptyChat();
        model.setChat(shown.get());
        model.setSideChat(side.get());
        // The spies start after the first writes, so the counts cover only what follows the
        // destruction.
        QSignalSpy chatSpy(&model, &AgentPanelModel::chatChanged);
        QSignalSpy sideSpy(&model, &AgentPanelModel::sideChatChanged);
        shown.reset();
        EXPECT_EQ(chatSpy.count(), 0) << "announced while the chat was being destroyed";
        if (c.clearedBeforeTheLoop)
            model.setChat(nullptr);
        if (c.replacedBeforeTheLoop)
            model.setChat(other.get());
        QCoreApplication::processEvents();
        // A second pass would catch an announcement queued during the first.
        QCoreApplication::processEvents();
        EXPECT_EQ(chatSpy.count(), 1);
        EXPECT_EQ(model.chat(), c.replacedBeforeTheLoop ? other.get() : nullptr);
        EXPECT_EQ(sideSpy.count(), 0) << "the side chat still lives";
    }
}

TEST(AgentPanelModelTest, AChatNoLongerShownIsNoLongerWatched)
{
    AgentPanelModel model;
    auto first = emptyChat();
    auto second = emptyChat();
    model.setChat(first.get());
    model.setChat(second.get());
    QSignalSpy chatSpy(&model, &AgentPanelModel::chatChanged);
    // Replacing the first chat cut its watch, so its end neither marks the field as gone nor
    // queues a signal for the chat now shown.
    first.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(chatSpy.count(), 0);
    EXPECT_EQ(model.chat(), second.get());
}

// Walks through the precedence: no chat gives the empty state, a side chat alone shows itself, and
// a selected chat covers it. The side chat stays in the model meanwhile, so clearing the selection
// brings it back.
TEST(AgentInspectorViewControllerTest, ASelectedChatWinsOverTheSideChat)
{
    AgentInspectorViewController panel;
    auto selected = emptyChat();
    auto side = emptyChat();
    EXPECT_GE(panel.minimumWidth(), 280);
    EXPECT_EQ(panel.display(), PanelDisplay::empty);
    panel.model().setSideChat(side.get());
    // No event loop runs between the write and this read, so the display has to follow the model
    // at once.
    EXPECT_EQ(panel.display(), PanelDisplay::sideChat);
    panel.model().setChat(selected.get());
    EXPECT_EQ(panel.display(), PanelDisplay::cards);
    panel.model().setChat(nullptr);
    EXPECT_EQ(panel.display(), PanelDisplay::sideChat);
    panel.model().setSideChat(nullptr);
    EXPECT_EQ(panel.display(), PanelDisplay::empty);
}

}  // namespace
}  // namespace tavelin::panel
