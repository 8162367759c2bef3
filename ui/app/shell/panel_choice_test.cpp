/*
 * Checks the panel decisions mostly through tables of named rows, each pairing inputs with the
 * full expected result. No window takes part: the functions work on plain values, so a row stands
 * by itself and the order of rows does not matter. Where a row's name tells of an earlier step,
 * its outcome is written into shownChat, shownTarget and collapsed.
 */
#include "ui/app/shell/panel_choice.h"

#include <gtest/gtest.h>

#include "ui/app/panel/agent_chat.h"

namespace tavelin::shell {
namespace {

TEST(PanelChoice, ThePanelFollowsWhatTheActiveTabShows)
{
    // Chats with nothing behind them are enough, since choosePanel only compares addresses. They
    // must be two distinct objects, because several rows turn on whether the tab's chat is the
    // side chat.
    panel::AgentChat opener{nullptr};
    panel::AgentChat side{nullptr};
    constexpr ActiveTabKind none = ActiveTabKind::none, page = ActiveTabKind::page, chat = ActiveTabKind::chat;
    constexpr PanelMotion expand = PanelMotion::expand, collapse = PanelMotion::collapse;
    // Fields a row leaves out keep their defaults: null pointers, side chat closed, no motion. A
    // result without a motion therefore demands that the panel stays as it is. Each row sets
    // collapsed itself, as its default is true.
    const struct {
        const char* name;
        PanelInputs inputs;
        PanelChoice choice;
    } cases[] = {
        {"a page a chat opened expands a collapsed panel with that chat",
         {.active = page, .tabChat = &opener, .collapsed = true},
         {.changed = true, .chat = &opener, .target = &opener, .motion = expand}},
        {"a plain page afterwards collapses it again",
         {.active = page, .shownChat = &opener, .shownTarget = &opener, .collapsed = false},
         {.changed = true, .motion = collapse}},
        {"collapsed by hand, the same tab keeps it collapsed through updates",
         {.active = page, .tabChat = &opener, .shownChat = &opener, .shownTarget = &opener, .collapsed = true},
         {.changed = false, .chat = &opener, .target = &opener}},
        {"opened by hand on a plain page, it stays open", {.active = page, .collapsed = false}, {.changed = false}},
        {"a chat tab shows its own chat, the panel already open",
         {.active = chat, .tabChat = &opener, .collapsed = false},
         {.changed = true, .chat = &opener, .target = &opener}},
        {"side-chat mode on a page: the side chat is the target, no panel chat",
         {.active = page, .tabChat = &opener, .sideChat = &side, .sideChatOpen = true, .collapsed = true},
         {.changed = true, .target = &side, .motion = expand}},
        {"side-chat mode has no effect on a chat tab",
         {.active = chat, .tabChat = &opener, .sideChat = &side, .sideChatOpen = true, .collapsed = true},
         {.changed = true, .chat = &opener, .target = &opener, .motion = expand}},
        {"the side chat's own tab shows its cards like any chat tab",
         {.active = chat, .tabChat = &side, .sideChat = &side, .shownTarget = &side, .collapsed = false},
         {.changed = true, .chat = &side, .target = &side}},
        {"a page the side chat opened counts as no chat",
         {.active = page,
          .tabChat = &side,
          .sideChat = &side,
          .shownChat = &opener,
          .shownTarget = &opener,
          .collapsed = false},
         {.changed = true, .motion = collapse}},
        {"side-chat mode without a side chat is no mode",
         {.active = page, .sideChatOpen = true, .collapsed = true},
         {.changed = false}},
        {"no active tab: nothing, and an open panel closes",
         {.active = none, .tabChat = &opener, .shownChat = &opener, .shownTarget = &opener, .collapsed = false},
         {.changed = true, .motion = collapse}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The defaulted comparison covers every field, so even an unchanged choice must report the
        // right chat and target.
        EXPECT_EQ(choosePanel(row.inputs), row.choice);
    }
}

TEST(PanelChoice, CardsAreLiveOnlyWhileTheirChatRuns)
{
    // With tab 7 current, tab 8 is not live though marked; without a current tab the mark alone
    // decides. Both stopped rows hold inputs that would be live in a running chat, so they prove
    // that the running flag comes first.
    const struct {
        const char* name;
        bool running;
        std::optional<tabs::TabID> current;
        tabs::TabID tab;
        bool agentActive;
        bool live;
    } cases[] = {
        {"the chat's current tab", true, 7, 7, false, true},
        {"another tab, though the agent marked it", true, 7, 8, true, false},
        {"no current tab: the agent's marked tabs", true, std::nullopt, 8, true, true},
        {"no current tab, unmarked", true, std::nullopt, 8, false, false},
        {"stopped: none", false, 7, 7, true, false},
        {"stopped without a current tab: none", false, std::nullopt, 8, true, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cardIsLive(row.running, row.current, row.tab, row.agentActive), row.live);
    }
}

TEST(PanelChoice, RoutinesReloadForANewChatAndOnceATurnEnds)
{
    // A changed chat is enough by itself. With the chat unchanged, all four pairs of before and
    // after are checked, and only running followed by not running asks for a reload.
    EXPECT_TRUE(routinesReloadDue(true, false, false)) << "another chat";
    EXPECT_TRUE(routinesReloadDue(false, true, false)) << "the turn just ended";
    EXPECT_FALSE(routinesReloadDue(false, true, true)) << "still running";
    EXPECT_FALSE(routinesReloadDue(false, false, false)) << "nothing changed";
    EXPECT_FALSE(routinesReloadDue(false, false, true)) << "a turn starts";
}

}  // namespace
}  // namespace tavelin::shell
