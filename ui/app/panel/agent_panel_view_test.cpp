// The agent panel's displays over scripted chats, offscreen and without the
// engine: what shows for the model, what each control does (nothing until
// the window installs its actions), the side chat's menu, the Routines
// badge, the outputs' reveal, and page texts shown as typed.

#include "ui/app/panel/agent_inspector_view_controller.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include "tests/support/fixture_server.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/panel/agent_panel_cards.h"
#include "ui/app/panel/agent_panel_view.h"
#include "ui/app/panel/card_effect.h"
#include "ui/app/panel/chat_test_support.h"
#include "ui/app/panel/routines_section.h"
#include "ui/app/panel/side_chat_panel.h"
#include "ui/app/panel/tab_card.h"
#include "ui/app/tabs/favicon_loader.h"
#include "ui/app/tabs/model_test_support.h"

namespace tavelin::panel {
namespace {

using tabs::test::runUntil;
using tabs::test::settle;

// Builds a chat over a scripted backend of its own. A prompt is sent at once and becomes the title
// that menus show; without one the chat is listed as "New Chat".
std::unique_ptr<AgentChat> makeChat(const std::optional<QString>& prompt = std::nullopt)
{
    auto chat = std::make_unique<AgentChat>([] { return std::make_shared<test::ScriptedBackend>(); });
    if (prompt) {
        chat->setDraft(*prompt);
        chat->send();
    }
    return chat;
}

// Fields not set here keep their defaults, so a card made without a URL stands for a page whose
// header falls back to its title.
AgentTabCard card(tabs::TabID id, const QString& title, const QString& url = {})
{
    AgentTabCard made;
    made.id = id;
    made.title = title;
    made.url = url;
    return made;
}

// The name assistive technology reads for `widget`.
QString accessibleName(QWidget& widget)
{
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&widget);
    // A widget without an accessible interface yields an empty name, which no test looks up.
    return face ? face->text(QAccessible::Name) : QString();
}

// The one visible widget of `type` whose accessible name is `name`.
template <class T>
T* findByName(QWidget& root, const QString& name)
{
    // The loop goes on after a match so that a second widget of the same name fails the test
    // rather than being picked by chance.
    T* found = nullptr;
    for (T* widget : root.findChildren<T*>()) {
        // Visibility is judged relative to `root`, so widgets on the stack's hidden pages don't
        // count. That tells the empty state's "New Chat" button from the side chat's.
        if (accessibleName(*widget) != name || !widget->isVisibleTo(&root))
            continue;
        EXPECT_EQ(found, nullptr) << "two widgets named " << name.toStdString();
        found = widget;
    }
    return found;
}

// What a screen reader does with a menu button: opens its menu through the
// button's press action and, while the menu shows, presses the item named
// `item` through the item's own action. True once the item was pressed.
bool pressMenuItemAccessibly(QToolButton& button, QMenu& menu, const QString& item)
{
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&button);
    const QString press = QAccessibleActionInterface::pressAction();
    // Gives up before the timer starts if the button has no press action; the caller sees false,
    // the same as for an item that is not there.
    if (!face || !face->actionInterface() || !face->actionInterface()->actionNames().contains(press))
        return false;
    bool pressed = false;
    // Runs inside the menu's own event loop once it shows.
    QTimer watch;
    // The poll has to be running before the press: opening the menu may not return until the menu
    // closes, and then only a timer can still act.
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!menu.isVisible())
            return;
        // Stopping first makes the handler act once, and an inactive timer is what the wait
        // further down takes as the sign that the menu was seen.
        watch.stop();
        QAccessibleInterface* shown = QAccessible::queryAccessibleInterface(&menu);
        for (int i = 0; shown && i < shown->childCount(); ++i) {
            QAccessibleInterface* child = shown->child(i);
            // Items are matched by accessible name, so an entry that assistive technology can't
            // name or act on counts as not found.
            if (child->text(QAccessible::Name) == item && child->actionInterface()) {
                child->actionInterface()->doAction(press);
                pressed = true;
                break;
            }
        }
        // Closes the menu even if no item matched; otherwise its event loop would go on and the
        // test would hang.
        menu.hide();
    });
    watch.start();
    face->actionInterface()->doAction(press);
    // If the press returned before the menu showed, this keeps events running until the poll has
    // seen it. If the poll already ran inside the menu's loop, the condition holds at once.
    const bool shown = runUntil([&] { return !watch.isActive(); });
    watch.stop();
    return shown && pressed;
}

// Shows a whole panel with its own model and no actions installed. Tests change the model, read
// the view, and call installRecorder() when they want to see which actions the controls reach.
class PanelViewTest : public ::testing::Test {
protected:
    // Motion on, whatever the desktop says, so transitions run.
    PanelViewTest() : panel(Motion(false))
    {
        panel.resize(320, 700);
        panel.show();
    }
    // Runs what is still pending while the panel and `calls` exist. The chats a test made are
    // locals of its body, so they are gone by now.
    ~PanelViewTest() override { settle(); }

    AgentPanelModel& model() { return panel.model(); }
    AgentPanelView& view() { return panel.view(); }

    // Records every action the panel calls, once installed.
    void installRecorder()
    {
        // Each closure adds its name and argument to `calls`, for example "select 7", so a test
        // can compare both the action and its order with one list of strings.
        model().select = [this](tabs::TabID id) { calls.push_back("select " + QString::number(id)); };
        model().close = [this](tabs::TabID id) { calls.push_back("close " + QString::number(id)); };
        model().newChat = [this] { calls.push_back("newChat"); };
        model().newSideChat = [this] { calls.push_back("newSideChat"); };
        model().showSideChat = [this](AgentChat& chat) {
            // A chat is recorded by its menu title, so one that has sent nothing appears as
            // "showSideChat New Chat".
            calls.push_back("showSideChat " + chatMenuTitle(chat.firstPrompt()));
        };
        model().openSideChatAsTab = [this] { calls.push_back("openSideChatAsTab"); };
        model().closeSideChat = [this] { calls.push_back("closeSideChat"); };
        model().closePanel = [this] { calls.push_back("closePanel"); };
    }

    AgentInspectorViewController panel;
    std::vector<QString> calls;
};

TEST_F(PanelViewTest, ASelectedChatWinsOverTheSideChatWhichWinsOverTheEmptyState)
{
    // The same two chats serve every case; only whether the model points at them changes.
    auto selected = makeChat();
    auto side = makeChat();
    struct Case {
        bool chat;
        bool sideChat;
        PanelDisplay display;
    };
    // The cases run in sequence on one model, so each also tests the change from the one before.
    // Going from both chats to the side chat alone, for instance, must uncover the side chat's
    // page.
    const Case cases[] = {
        {false, false, PanelDisplay::empty},   {true, false, PanelDisplay::cards},  {true, true, PanelDisplay::cards},
        {false, true, PanelDisplay::sideChat}, {false, false, PanelDisplay::empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "chat " << c.chat << ", side chat " << c.sideChat);
        model().setChat(c.chat ? selected.get() : nullptr);
        model().setSideChat(c.sideChat ? side.get() : nullptr);
        EXPECT_EQ(panel.display(), c.display);
        // Ties the page index to the enum's value: pages added to the stack in another order would
        // fail here even though display() is right.
        EXPECT_EQ(view().currentIndex(), static_cast<int>(c.display));
        // With both chats set the cards win, and sideChatPanel() must be null although the model
        // still has a side chat.
        EXPECT_EQ(view().sideChatPanel() != nullptr, c.display == PanelDisplay::sideChat);
        // A selected chat with no pages still shows both sections.
        if (c.display == PanelDisplay::cards) {
            EXPECT_TRUE(view().cards().routines().isVisibleTo(&panel));
            EXPECT_TRUE(view().cards().outputs().isVisibleTo(&panel));
            EXPECT_TRUE(view().cards().cards().empty());
        }
    }
    EXPECT_GE(panel.minimumWidth(), 280);
}

TEST_F(PanelViewTest, AChatThatGoesLeavesTheDisplayItHeld)
{
    auto selected = makeChat();
    auto side = makeChat();
    // Both chats are set, so when the selected one goes there is a side chat to fall back to, and
    // when that goes too only the empty state is left.
    model().setChat(selected.get());
    model().setSideChat(side.get());
    ASSERT_EQ(panel.display(), PanelDisplay::cards);
    // The chat is destroyed without telling the model, which has to notice by itself. The display
    // is waited for, since the change may need a turn of the event loop.
    selected.reset();
    ASSERT_TRUE(runUntil([&] { return panel.display() == PanelDisplay::sideChat; }));
    EXPECT_NE(view().sideChatPanel(), nullptr);
    side.reset();
    ASSERT_TRUE(runUntil([&] { return panel.display() == PanelDisplay::empty; }));
    EXPECT_EQ(view().sideChatPanel(), nullptr);
}

TEST_F(PanelViewTest, EveryControlDoesNothingUntilTheWindowInstallsItsActionsThenCallsIt)
{
    // The prompts differ so that the side chat's menu, which lists both chats, has an entry that
    // names the one not on show.
    auto selected = makeChat(QStringLiteral("Find a lamp"));
    auto side = makeChat(QStringLiteral("Compare prices"));

    // Each step shows one display, then presses one control by its name.
    struct Step {
        // An accessible name, or "menu:" followed by the text of an entry in the side chat's menu.
        const char* control;
        // The one line the recorder must hold after the press.
        const char* call;
    };
    // Sets every field of the model that the steps depend on, so a step doesn't lean on what the
    // one before left. Both chats are null for the empty state, and settle() runs pending events
    // before the press.
    const auto show = [&](PanelDisplay display) {
        model().setChat(display == PanelDisplay::cards ? selected.get() : nullptr);
        model().setSideChat(display == PanelDisplay::sideChat ? side.get() : nullptr);
        model().setChats({side.get(), selected.get()});
        model().setCards({card(7, QStringLiteral("Lamps"), QStringLiteral("http://127.0.0.1/lamps"))});
        settle();
    };
    // The assertions in here only leave the lambda, so after a failed press the loop goes on with
    // the next step.
    const auto press = [&](const Step& step) {
        const QString name = QString::fromLatin1(step.control);
        if (name.startsWith(QLatin1String("menu:"))) {
            SideChatPanel* sideChat = view().sideChatPanel();
            ASSERT_NE(sideChat, nullptr);
            // Fills the menu without popping it up, so its actions can be triggered directly and
            // no menu event loop has to be ended.
            sideChat->rebuildMenu();
            for (QAction* action : sideChat->chatMenu().actions())
                if (action->text() == name.mid(5))
                    return action->trigger();
            FAIL() << "no menu entry " << step.control;
        }
        // Searches the whole panel, yet "New Chat" finds one button at a time, because only the
        // current page's widgets are visible to it.
        auto* button = findByName<QAbstractButton>(panel, name);
        ASSERT_NE(button, nullptr) << step.control;
        QTest::mouseClick(button, Qt::LeftButton);
    };
    // "New Chat" appears twice on purpose: on the empty state it must ask for a chat tab, in the
    // side chat for another side chat.
    const std::pair<PanelDisplay, Step> steps[] = {
        {PanelDisplay::empty, {"New Chat", "newChat"}},
        {PanelDisplay::cards, {"Show tab Lamps", "select 7"}},
        {PanelDisplay::cards, {"Close tab Lamps", "close 7"}},
        {PanelDisplay::sideChat, {"New Chat", "newSideChat"}},
        {PanelDisplay::sideChat, {"Close Panel", "closePanel"}},
        {PanelDisplay::sideChat, {"menu:Find a lamp", "showSideChat Find a lamp"}},
        {PanelDisplay::sideChat, {"menu:Open as Tab", "openSideChatAsTab"}},
        {PanelDisplay::sideChat, {"menu:Close Chat", "closeSideChat"}},
    };
    // First round, with no closures installed: each press must come through without one.
    for (const auto& [display, step] : steps) {
        SCOPED_TRACE(step.control);
        show(display);
        press(step);
    }
    EXPECT_TRUE(calls.empty());
    // The last step shows the side chat, so show() left the selected chat null, and the press must
    // not have selected one.
    EXPECT_EQ(model().chat(), nullptr);

    // The closures arrive long after the panel and its connections were made, so the second round
    // passes only if each control looks its action up when pressed.
    installRecorder();
    for (const auto& [display, step] : steps) {
        SCOPED_TRACE(step.control);
        // Cleared for each step, so the comparison below demands exactly one call, not merely that
        // the expected one is among them.
        calls.clear();
        show(display);
        press(step);
        EXPECT_EQ(calls, std::vector<QString>{QString::fromLatin1(step.call)});
    }
}

// The side chat's menu and the composer's effort menu pop up at once when
// pressed; their items are still in reach of assistive technology.
TEST_F(PanelViewTest, MenuButtonsOpenTheirMenusThroughTheirAccessibleAction)
{
    installRecorder();
    auto side = makeChat();
    model().setChats({side.get()});
    model().setSideChat(side.get());
    settle();
    SideChatPanel* sideChat = view().sideChatPanel();
    ASSERT_NE(sideChat, nullptr);
    // The button's name carries the chat's title; this chat has sent nothing, so it reads "New
    // Chat".
    auto* menuButton = findByName<QToolButton>(panel, QStringLiteral("Chat: New Chat"));
    ASSERT_NE(menuButton, nullptr);
    // Pairs of a menu entry and the call it must record.
    const std::pair<const char*, const char*> entries[] = {{"Open as Tab", "openSideChatAsTab"},
                                                           {"Close Chat", "closeSideChat"}};
    // The same button is pressed once per entry, which also shows that the menu opens again after
    // it was hidden.
    for (const auto& [entry, call] : entries) {
        SCOPED_TRACE(entry);
        calls.clear();
        EXPECT_TRUE(pressMenuItemAccessibly(*menuButton, sideChat->chatMenu(), QString::fromLatin1(entry)));
        EXPECT_EQ(calls, std::vector<QString>{QString::fromLatin1(call)});
    }

    // The name states the effort in force, so finding the picker by it also checks that a new chat
    // starts at high.
    auto* picker = findByName<QToolButton>(panel, QStringLiteral("Model and effort: Opus 5.5 High"));
    ASSERT_NE(picker, nullptr);
    ASSERT_NE(picker->menu(), nullptr);
    // The role tells a screen reader that pressing opens a menu and does not act at once.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(picker)->role(), QAccessible::ButtonMenu);
    EXPECT_TRUE(pressMenuItemAccessibly(*picker, *picker->menu(), QStringLiteral("Low")));
    // The effort is the chat's own setting: it changes directly on the chat, not through one of
    // the window's actions.
    EXPECT_EQ(side->effort(), AgentEffort::low);
    // Looked up again by its new name, which must have followed the chat's effort.
    EXPECT_NE(findByName<QToolButton>(panel, QStringLiteral("Model and effort: Opus 5.5 Low")), nullptr);
}

TEST_F(PanelViewTest, TheEmptyStateInvitesANewChatTab)
{
    // The fixture sets no chat, so a fresh panel is already on the empty state.
    auto* button = findByName<QPushButton>(panel, QStringLiteral("New Chat"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->toolTip(), QStringLiteral("New Chat (Ctrl+Shift+T)"));
    // Only the current page is searched, so labels of the hidden pages don't get in.
    const auto labels = view().currentWidget()->findChildren<QLabel*>();
    QStringList texts;
    // Labels without text are passed over. The others come in the order they were created, the
    // title before the message.
    for (QLabel* label : labels)
        if (!label->text().isEmpty())
            texts << label->text();
    EXPECT_EQ(texts, (QStringList{QStringLiteral("Chats"),
                                  QStringLiteral("A chat opens the pages it needs as background tabs. They show "
                                                 "here while the chat is selected.")}));
}

TEST_F(PanelViewTest, TheSideChatMenuMarksTheChatItShowsAndListsUnnamedChatsAsNewChat)
{
    installRecorder();
    // The ampersand is there to check escaping: a menu would take a single one as the mark of a
    // shortcut letter.
    auto first = makeChat(QStringLiteral("Book & a table"));
    auto unnamed = makeChat();
    auto last = makeChat(QStringLiteral("Plan a trip"));
    // The menu must keep this order, which differs from the order the chats were made in.
    model().setChats({last.get(), unnamed.get(), first.get()});
    model().setSideChat(unnamed.get());
    SideChatPanel* sideChat = view().sideChatPanel();
    ASSERT_NE(sideChat, nullptr);

    auto* menuButton = findByName<QToolButton>(panel, QStringLiteral("Chat: New Chat"));
    ASSERT_NE(menuButton, nullptr);
    EXPECT_EQ(menuButton->toolTip(), QStringLiteral("Switch chats, or open this one as a tab"));

    // Rebuilds the menu before each reading, so the list reflects the chats as they are now. It
    // reads `sideChat` through a reference and so follows the pointer when the test changes it.
    const auto entries = [&] {
        sideChat->rebuildMenu();
        std::vector<std::pair<QString, bool>> shown;
        for (QAction* action : sideChat->chatMenu().actions())
            if (!action->isSeparator() || !action->text().isEmpty())
                shown.emplace_back(action->text(), action->isChecked());
        return shown;
    };
    using Entries = std::vector<std::pair<QString, bool>>;
    // The '&' of a prompt is shown, never read as a mnemonic.
    const Entries expected{{"Chats", false},           {"Plan a trip", false}, {"New Chat", true},
                           {"Book && a table", false}, {"Open as Tab", false}, {"Close Chat", false}};
    EXPECT_EQ(entries(), expected);

    // The entry already on calls for the same chat again.
    for (QAction* action : sideChat->chatMenu().actions())
        if (action->isChecked())
            action->trigger();
    // Pressing the checked entry still calls the action, with the chat that is already on show.
    EXPECT_EQ(calls, std::vector<QString>{QStringLiteral("showSideChat New Chat")});

    // The chat gets its title from its first prompt; the menu follows.
    unnamed->setDraft(QStringLiteral("Say hello"));
    unnamed->send();
    // Searched before the menu is rebuilt: the button's name must change as soon as the prompt is
    // sent.
    EXPECT_NE(findByName<QToolButton>(panel, QStringLiteral("Chat: Say hello")), nullptr);
    // Index 2, because "Chats" is entry 0 and "Plan a trip" entry 1. The chat keeps its place and
    // its mark while its title changes.
    EXPECT_EQ(entries()[2], (std::pair<QString, bool>{QStringLiteral("Say hello"), true}));

    // Another side chat replaces the panel and its menu marks that one.
    model().setSideChat(last.get());
    ASSERT_NE(view().sideChatPanel(), nullptr);
    // The earlier pointer is dead once the view has replaced the panel, so it has to be fetched
    // again before entries() uses it.
    sideChat = view().sideChatPanel();
    EXPECT_EQ(entries()[1], (std::pair<QString, bool>{QStringLiteral("Plan a trip"), true}));
    // The mark moved: the chat shown before is still listed at index 2 but no longer checked.
    EXPECT_EQ(entries()[2].second, false);
}

TEST_F(PanelViewTest, TheRoutinesBadgeCountsWaitingApprovalsOfALoadedList)
{
    auto chat = makeChat();
    model().setChat(chat.get());
    // Two routines and no pending approvals; withPending() changes only the count.
    const RoutineDigest rows{{{"r1", "Morning news", "Every day at 8:00 AM"}, {"r2", "Prices", "Every 15 minutes"}}, 0};
    // One state of the section and all it must show. Where `badge` is null, the two texts after it
    // are not looked at.
    struct Case {
        const char* name;
        RoutinePanelState state;
        const char* badge;  // nullptr: none
        const char* accessibleName;
        const char* toolTip;
        QStringList content;
    };
    const auto withPending = [&](int count) {
        // Works on a copy, so `rows` keeps its count of 0 for the next case.
        RoutineDigest digest = rows;
        digest.pendingApprovals = count;
        return RoutinePanelState{routine_state::Loaded{digest}};
    };
    const QStringList routineRows{"Morning news, Every day at 8:00 AM", "Prices, Every 15 minutes"};
    // Run in order on one section. "No routines" with 3 approvals shows that the badge depends on
    // the count and not on the rows; one and two waiting cover singular and plural; the last case
    // checks that going back to loading removes badge and rows.
    const Case cases[] = {
        {"loading", routine_state::Loading{}, nullptr, nullptr, nullptr, {}},
        {"unavailable", routine_state::Unavailable{}, nullptr, nullptr, nullptr, {"Routines are not available"}},
        {"no routines",
         routine_state::Loaded{{{}, 3}},
         "3 waiting",
         "3 routine approvals waiting",
         "3 routine approvals are waiting for an answer",
         {"No routines yet"}},
        {"none waiting", withPending(0), nullptr, nullptr, nullptr, routineRows},
        {"one waiting", withPending(1), "1 waiting", "1 routine approval waiting",
         "1 routine approval is waiting for an answer", routineRows},
        {"two waiting", withPending(2), "2 waiting", "2 routine approvals waiting",
         "2 routine approvals are waiting for an answer", routineRows},
        {"loading again", routine_state::Loading{}, nullptr, nullptr, nullptr, {}},
    };
    RoutinesSection& section = view().cards().routines();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model().setRoutines(c.state);
        // Asked for again after each state, as the section may have made or dropped its badge.
        QLabel* badge = section.badge();
        if (!c.badge) {
            EXPECT_EQ(badge, nullptr);
        } else {
            ASSERT_NE(badge, nullptr);
            EXPECT_EQ(badge->text(), QString::fromLatin1(c.badge));
            EXPECT_EQ(badge->accessibleName(), QString::fromLatin1(c.accessibleName));
            EXPECT_EQ(badge->toolTip(), QString::fromLatin1(c.toolTip));
        }
        // Rows are gathered first, by accessible name, and then loose texts such as "No routines
        // yet", so the expected lists hold them in that order.
        QStringList content;
        for (QWidget* row : section.findChildren<QWidget*>(QStringLiteral("routineRow")))
            content << row->accessibleName();
        for (QLabel* label : section.findChildren<QLabel*>())
            if (label->objectName().isEmpty() && label != badge && !label->text().isEmpty())
                content << label->text();
        EXPECT_EQ(content, c.content);
    }
}

// A routine is named by whoever made it: the name shows as typed.
TEST_F(PanelViewTest, RoutineNamesShowAsTyped)
{
    auto chat = makeChat();
    model().setChat(chat.get());
    // A tag, an image and an entity: read as rich text, the last would show as "Tom & Jerry" and
    // the first would lose its tags.
    for (const char* text : {"<b>Bold</b> news", "<img src=x> prices", "Tom &amp; Jerry"}) {
        SCOPED_TRACE(text);
        const QString name = QString::fromUtf8(text);
        model().setRoutines(routine_state::Loaded{RoutineDigest{{{"r1", name, "Every 15 minutes"}}, 0}});
        const QLabel* shown = nullptr;
        for (const QLabel* label : view().cards().routines().findChildren<QLabel*>())
            if (label->text() == name)
                shown = label;
        ASSERT_NE(shown, nullptr);
        // QLabel::text() returns the string it was given whatever the format, so a matching text
        // alone proves nothing. The format decides what is drawn, and the default would guess from
        // the content.
        EXPECT_EQ(shown->textFormat(), Qt::PlainText);
    }
}

TEST_F(PanelViewTest, OutputTilesRevealTheirFileAndTheFolderButtonTheLastFilesFolder)
{
    // Two folders, so that the folder button's choice between the files can be told apart.
    QTemporaryDir first;
    QTemporaryDir second;
    QStringList revealed;
    // Installed after the panel was built; the tiles made later must still call it.
    panel.setReveal([&](const QString& path) { revealed << path; });
    auto chat = makeChat();
    model().setChat(chat.get());
    // With no outputs there is no folder to show, so the button must be missing.
    EXPECT_EQ(findByName<QToolButton>(panel, QStringLiteral("Show outputs folder in the file manager")), nullptr);
    QStringList notes;
    for (QLabel* label : view().cards().outputs().findChildren<QLabel*>())
        notes << label->text();
    EXPECT_TRUE(notes.contains(QStringLiteral("Files the agent makes show here")));

    const QString notes1 = first.filePath(QStringLiteral("<img src=x.png> notes.txt"));
    const QString summary = second.filePath(QStringLiteral("summary.md"));
    // Goes straight to the cards and past the chat, whose own list stays empty. The files are
    // never created, as only their paths matter here.
    view().cards().setOutputs({QUrl::fromLocalFile(notes1), QUrl::fromLocalFile(summary)});
    settle();

    auto* tile = findByName<QAbstractButton>(panel, QStringLiteral("summary.md, show in the file manager"));
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->toolTip(), plainTooltip(QStringLiteral("Show summary.md in the file manager")));
    // The second file is pressed before the first, so the recorded order follows the presses and
    // not the list.
    QTest::mouseClick(tile, Qt::LeftButton);
    auto* odd =
        findByName<QAbstractButton>(panel, QStringLiteral("<img src=x.png> notes.txt, show in the file manager"));
    ASSERT_NE(odd, nullptr);
    // A tooltip is rich text where it looks like markup: the name comes escaped.
    EXPECT_EQ(odd->toolTip(), plainTooltip(QStringLiteral("Show <img src=x.png> notes.txt in the file manager")));
    EXPECT_FALSE(odd->toolTip().contains(QStringLiteral("<img")));
    QTest::mouseClick(odd, Qt::LeftButton);
    auto* folder = findByName<QToolButton>(panel, QStringLiteral("Show outputs folder in the file manager"));
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->toolTip(), QStringLiteral("Show in File Manager"));
    QTest::mouseClick(folder, Qt::LeftButton);
    // The third entry is the folder of summary.md, the last file in the list, although notes.txt
    // was the last tile pressed.
    EXPECT_EQ(revealed, (QStringList{summary, notes1, second.path()}));

    // A file name is shown as typed.
    QStringList names;
    for (QLabel* label : view().cards().outputs().findChildren<QLabel*>(QStringLiteral("outputName"))) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        names << label->text();
    }
    // The tiles follow the order of the list set above.
    EXPECT_EQ(names, (QStringList{QStringLiteral("<img src=x.png> notes.txt"), QStringLiteral("summary.md")}));
}

TEST_F(PanelViewTest, ACardShowsItsPagesTextsAsTyped)
{
    installRecorder();
    auto chat = makeChat();
    model().setChat(chat.get());
    // Markup that would load a picture and set bold text if a label read it as rich text.
    const QString title = QStringLiteral("<img src=\"file:///usr/share/pixmaps/debian-logo.png\"> <b>Buy</b>");
    // The first card has no URL and the second has one, which covers both sources of the header's
    // text.
    model().setCards(
        {card(3, title), card(4, QStringLiteral("Shop"), QStringLiteral("http://127.0.0.1:8080/a?b=<i>"))});
    settle();
    const auto cards = view().cards().cards();
    ASSERT_EQ(cards.size(), 2u);

    struct Case {
        TabCardView* card;
        QString header;
        QString title;
    };
    // The header shows the URL where there is one and the title otherwise, while the placeholder
    // shows the title in both cases.
    const Case cases[] = {
        {cards[0], title, title},
        {cards[1], QStringLiteral("http://127.0.0.1:8080/a?b=<i>"), QStringLiteral("Shop")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        auto* header = c.card->findChild<QLabel*>(QStringLiteral("cardHeaderText"));
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->textFormat(), Qt::PlainText);
        EXPECT_EQ(header->text(), c.header);
        auto* headerButton = c.card->findChild<QAbstractButton*>(QStringLiteral("cardTitle"));
        ASSERT_NE(headerButton, nullptr);
        EXPECT_EQ(headerButton->accessibleName(), c.header) << "the header's button is named by its text";
        auto* placeholder = c.card->findChild<QLabel*>(QStringLiteral("cardPlaceholderTitle"));
        ASSERT_NE(placeholder, nullptr);
        EXPECT_EQ(placeholder->textFormat(), Qt::PlainText);
        EXPECT_EQ(placeholder->text(), c.title);
        // The picture's button is named by the title and not by the header, so for the second card
        // it is "Show tab Shop".
        auto* picture = findByName<QAbstractButton>(*c.card, "Show tab " + c.title);
        ASSERT_NE(picture, nullptr);
        // A tooltip is rich text where it looks like markup: it gets the title escaped.
        EXPECT_EQ(picture->toolTip(), plainTooltip(c.title));
        // Checked apart from the comparison above, which would still hold if plainTooltip()
        // stopped escaping.
        EXPECT_FALSE(picture->toolTip().contains(QStringLiteral("<img")));
        EXPECT_NE(findByName<QAbstractButton>(*c.card, "Close tab " + c.title), nullptr);
    }

    // No label anywhere in the panel is read as markup.
    for (QLabel* label : panel.findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
    }
}

TEST_F(PanelViewTest, ACardShowsTheLiveMarkTheThumbnailAndTheSelection)
{
    auto chat = makeChat();
    model().setChat(chat.get());
    // Kept as a variable so that the second update sends the same id with only some fields
    // changed.
    AgentTabCard shown = card(5, QStringLiteral("Buy"), QStringLiteral("http://127.0.0.1/buy"));
    model().setCards({shown});
    settle();
    TabCardView* view = panel.view().cards().cards().at(0);
    // Looks for the mark afresh on each call. A hidden mark isn't found by name, so it counts as
    // not shown.
    const auto liveMarkShown = [&] {
        auto* mark = findByName<QWidget>(*view, QStringLiteral("Agent working here"));
        return mark != nullptr && mark->toolTip() == QStringLiteral("The agent is working in this tab");
    };
    auto* placeholder = view->findChild<QLabel*>(QStringLiteral("cardPlaceholderTitle"));
    EXPECT_FALSE(liveMarkShown());
    // Without a thumbnail the placeholder stands in for the picture.
    EXPECT_TRUE(placeholder->isVisibleTo(view));

    // Live mark, selection and thumbnail change in a single update of card 5.
    shown.live = true;
    shown.selected = true;
    QImage picture(QSize(40, 20), QImage::Format_RGB32);
    picture.fill(Qt::red);
    shown.thumbnail = picture;
    model().setCards({shown});
    settle();
    // The same widget shows the new content.
    ASSERT_EQ(panel.view().cards().cards().at(0), view);
    EXPECT_TRUE(liveMarkShown());
    // The thumbnail takes the placeholder's place.
    EXPECT_FALSE(placeholder->isVisibleTo(view));
    EXPECT_TRUE(view->card().selected);
}

TEST_F(PanelViewTest, ACardShowsTheSiteIconOnceLoadedAndTheGlobeWithoutOne)
{
    // A real local HTTP server, so that the icons go through the loader's network path and the
    // requests can be counted.
    auto server = tavelin::test::FixtureServer::start();
    ASSERT_TRUE(server);
    const QByteArray png = test::pngOf(QSize(16, 16), Qt::blue);
    (*server)->route("/icon.png", {.content_type = "image/png", .body = png.toStdString()});
    auto chat = makeChat();
    model().setChat(chat.get());
    AgentTabCard withIcon = card(1, QStringLiteral("Shop"), QStringLiteral("http://127.0.0.1/shop"));
    const QString icon = QString::fromStdString((*server)->url("/icon.png"));
    withIcon.faviconURL = QUrl(icon);
    AgentTabCard missing = card(2, QStringLiteral("Gone"));
    // No route was set for this path, so the icon can't be loaded.
    missing.faviconURL = QUrl(QString::fromStdString((*server)->url("/missing.png")));
    model().setCards({withIcon, missing, card(3, QStringLiteral("No icon"))});
    const auto cards = view().cards().cards();
    ASSERT_EQ(cards.size(), 3u);
    const auto icons = [&](std::size_t index) { return cards[index]->findChildren<Favicon*>(); };
    // Read before the test waits for any event: until an icon has arrived, shownURL() must be
    // empty for all three cards.
    for (std::size_t index = 0; index < cards.size(); ++index)
        for (Favicon* favicon : icons(index))
            EXPECT_EQ(favicon->shownURL(), std::nullopt) << index;

    // Both of the first card's icons (header and placeholder) show it; one request serves both.
    ASSERT_TRUE(runUntil([&] {
        const auto shown = icons(0);
        return std::ranges::all_of(shown, [&](Favicon* favicon) { return favicon->shownURL() == icon; });
    }));
    // Waits for the failure itself, so the globe checked next is the answer to a failed load and
    // not just the state while loading.
    ASSERT_TRUE(runUntil([&] { return panel.favicons().hasFailed(missing.faviconURL->toString()); }));
    // Index 1 is the card whose icon failed, index 2 the one that never had an icon URL; both must
    // end with the globe.
    for (std::size_t index : {1u, 2u})
        for (Favicon* favicon : icons(index)) {
            EXPECT_EQ(favicon->shownURL(), std::nullopt) << index;
            EXPECT_EQ(favicon->property(common::symbolProperty).toString(), QStringLiteral("globe")) << index;
        }
    // Counts only the good icon's path, as the failed one is requested from the same server.
    int fetched = 0;
    for (const auto& request : (*server)->requests())
        fetched += request.path == "/icon.png" ? 1 : 0;
    EXPECT_EQ(fetched, 1);
}

TEST_F(PanelViewTest, CardsComeAndGoThroughTheFadeAndKeepTheListsOrder)
{
    auto chat = makeChat();
    model().setChat(chat.get());
    model().setCards({card(1, "one"), card(2, "two")});
    settle();
    // QPointers, because the leaving card is deleted once its fade is over and the test has to see
    // that happen.
    QPointer<TabCardView> leaving = view().cards().cards().at(0);
    QPointer<TabCardView> staying = view().cards().cards().at(1);
    // Lets the first fade of the staying card end, so an effect found on it later could only come
    // from the update below.
    ASSERT_TRUE(runUntil([&] { return staying->graphicsEffect() == nullptr; }));

    // Card 3 takes the place of card 1 at the top and card 2 is in both lists.
    model().setCards({card(3, "three"), card(2, "two")});
    const auto shown = view().cards().cards();
    // cards() holds only those of the current list, although the leaving card's widget still
    // exists while it fades.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0]->card().title, QStringLiteral("three"));
    // The same id keeps its widget, and with no change to show it gets no new fade.
    EXPECT_EQ(shown[1], staying.data());
    EXPECT_EQ(shown[1]->graphicsEffect(), nullptr);
    // Motion is on: the new card fades in and the old one out, through our effect.
    auto* arriving = qobject_cast<CardEffect*>(shown[0]->graphicsEffect());
    ASSERT_NE(arriving, nullptr);
    EXPECT_LT(arriving->progress(), 1);
    ASSERT_FALSE(leaving.isNull());
    // A card on its way out is disabled, so it can't be clicked during the fade.
    EXPECT_FALSE(leaving->isEnabled());
    // In the end the old card is deleted and the new one has dropped its effect.
    ASSERT_TRUE(runUntil([&] { return leaving.isNull() && shown[0]->graphicsEffect() == nullptr; }));
}

// Makes cards titled by id, such as "card 3". `mark` is added to the title, so " (1)" gives "card
// 3 (1)": new content under the same id.
std::vector<AgentTabCard> cardsOf(const std::vector<tabs::TabID>& ids, const QString& mark = {})
{
    std::vector<AgentTabCard> made;
    for (tabs::TabID id : ids)
        made.push_back(card(id, QStringLiteral("card %1%2").arg(id).arg(mark)));
    return made;
}

// Each card's id and geometry in the column, in order.
std::vector<std::pair<tabs::TabID, QRect>> placesOf(const AgentPanelCards& cards)
{
    std::vector<std::pair<tabs::TabID, QRect>> places;
    for (TabCardView* view : cards.cards())
        places.emplace_back(view->card().id, view->geometry());
    return places;
}

// Two panels showing the same chat, one moving and one with reduced motion.
struct PanelPair {
    PanelPair() : moving(Motion(false)), jumping(Motion(true))
    {
        for (AgentInspectorViewController* panel : {&moving, &jumping}) {
            panel->resize(320, 1000);
            panel->show();
            // Both panels look at one chat, so what they show can differ only through their motion
            // setting.
            panel->model().setChat(chat.get());
        }
    }
    ~PanelPair() { settle(); }

    // Both panels get the same list, so the jumping one can serve as the reference for where the
    // moving one must end.
    void setCards(const std::vector<AgentTabCard>& cards)
    {
        moving.model().setCards(cards);
        jumping.model().setCards(cards);
    }
    AgentPanelCards& movingCards() { return moving.view().cards(); }
    AgentPanelCards& jumpingCards() { return jumping.view().cards(); }

    // Declared before the panels, so it is made before their models point to it and destroyed
    // after them.
    std::unique_ptr<AgentChat> chat = makeChat();
    AgentInspectorViewController moving;
    AgentInspectorViewController jumping;
};

TEST(CardSlideTest, CardsSlideToWhereReducedMotionPutsThemAtOnce)
{
    struct Case {
        const char* name;
        // Each list after the first is set while the slide of the one before
        // is a fifth of its way; the last one's slide is played to its end.
        std::vector<std::vector<tabs::TabID>> lists;
        bool slides;
    };
    // "Content only" repeats the ids with new titles, so nothing moves and no slide may start. The
    // two mid-slide cases change the list again while cards are between places, so the new slide
    // has to begin from there.
    const Case cases[] = {
        {"moved", {{1, 2, 3}, {3, 1, 2}}, true},
        {"removed", {{1, 2, 3}, {1, 3}}, true},
        {"added", {{1, 3}, {1, 2, 3}}, true},
        {"content only", {{1, 2, 3}, {1, 2, 3}}, false},
        {"removed mid-slide", {{1, 2, 3}, {3, 2, 1}, {3, 1}}, true},
        {"moved back mid-slide", {{1, 2, 3}, {3, 1, 2}, {1, 2, 3}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PanelPair pair;
        // The first list is only the starting point: once events have settled, no slide may be
        // running.
        pair.setCards(cardsOf(c.lists.front()));
        settle();
        EXPECT_EQ(pair.movingCards().sliding(), nullptr);
        for (std::size_t step = 1; step < c.lists.size(); ++step) {
            // The step number goes into the titles, so each update changes every card's content
            // besides any move.
            pair.setCards(cardsOf(c.lists[step], QStringLiteral(" (%1)").arg(step)));
            EXPECT_EQ(pair.jumpingCards().sliding(), nullptr);
            QVariantAnimation* slide = pair.movingCards().sliding();
            ASSERT_EQ(slide != nullptr, c.slides);
            // Drives the slide by hand and not by the clock. With three lists, step 1 stops at a
            // fifth (2 < 3) and step 2 runs to the end (3 < 3 is false); with two lists, step 1
            // already runs to the end.
            if (slide)
                slide->setCurrentTime(step + 1 < c.lists.size() ? slide->duration() / 5 : slide->duration());
        }
        const std::size_t count = c.lists.back().size();
        // Cards that left are gone once faded: no widget stays behind. (A
        // card deleted later outside any event handler goes only when sent.)
        ASSERT_TRUE(runUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            // Counts the widgets and not cards(), which no longer holds the cards that are fading
            // out.
            return std::size_t(pair.movingCards().widget()->findChildren<TabCardView*>().size()) == count &&
                   std::size_t(pair.jumpingCards().widget()->findChildren<TabCardView*>().size()) == count;
        }));
        settle();
        const auto places = placesOf(pair.movingCards());
        ASSERT_EQ(places.size(), count);
        for (std::size_t index = 0; index < count; ++index) {
            EXPECT_EQ(places[index].first, c.lists.back()[index]) << index;
            if (index > 0) {
                // Each card must start below the end of the one above, so no two overlap after a
                // slide that was cut short.
                EXPECT_GT(places[index].second.top(), places[index - 1].second.bottom()) << index;
            }
        }
        // Ids and geometry must equal those of the panel that jumped, whatever path the slides
        // took.
        EXPECT_EQ(places, placesOf(pair.jumpingCards()));
    }
}

TEST(CardSlideTest, AMovedCardGlidesWhileTheOthersMakeRoom)
{
    PanelPair pair;
    pair.setCards(cardsOf({1, 2, 3}));
    settle();
    const auto before = placesOf(pair.movingCards());
    ASSERT_EQ(before.size(), 3u);
    // Takes an index in the current list, whereas `before` is indexed by the old one. After the
    // move, index 0 is card 3, which was before[2].
    const auto top = [&](std::size_t index) { return pair.movingCards().cards().at(index)->y(); };

    // Card 3 goes from last to first, and cards 1 and 2 each move down by one place.
    pair.setCards(cardsOf({3, 1, 2}));
    QVariantAnimation* slide = pair.movingCards().sliding();
    ASSERT_NE(slide, nullptr);
    // At first every card is where it was.
    EXPECT_EQ(top(0), before[2].second.top());
    EXPECT_EQ(top(1), before[0].second.top());
    EXPECT_EQ(top(2), before[1].second.top());
    // A fifth of the way puts each card strictly between its old and new place, which the bounds
    // below check from both sides.
    slide->setCurrentTime(slide->duration() / 5);
    // The moved card on its way up, the others on their way down.
    EXPECT_LT(top(0), before[2].second.top());
    EXPECT_GT(top(0), before[0].second.top());
    EXPECT_GT(top(1), before[0].second.top());
    EXPECT_LT(top(1), before[1].second.top());
    EXPECT_GT(top(2), before[1].second.top());
    EXPECT_LT(top(2), before[2].second.top());
    // A layout pass on the way leaves them where they are.
    const auto midway = placesOf(pair.movingCards());
    QLayout& column = *pair.movingCards().widget()->layout();
    // Forces the column to lay itself out again. A layout that placed the cards by itself would
    // snap them to their final places here.
    column.invalidate();
    column.activate();
    EXPECT_EQ(placesOf(pair.movingCards()), midway);
    slide->setCurrentTime(slide->duration());
    // The three places are the same as before the move; only the cards in them have changed.
    EXPECT_EQ(top(0), before[0].second.top());
    EXPECT_EQ(top(1), before[1].second.top());
    EXPECT_EQ(top(2), before[2].second.top());
}

TEST(CardEffectTest, FadesAndScalesFromNinetyFivePercent)
{
    CardEffect effect;
    struct Case {
        qreal progress;
        qreal opacity;
        qreal scale;
    };
    // Opacity equals the progress and the scale is 0.95 plus 0.05 times it, so 0.5 gives 0.975.
    // The last two cases lie outside 0 to 1 and must be clamped: -1 acts as 0 and 2 as 1.
    const Case cases[] = {{0, 0, 0.95}, {0.5, 0.5, 0.975}, {1, 1, 1}, {-1, 0, 0.95}, {2, 1, 1}};
    for (const Case& c : cases) {
        effect.setProgress(c.progress);
        // One effect serves all cases, so each value must depend on the latest progress alone.
        EXPECT_DOUBLE_EQ(effect.opacity(), c.opacity) << c.progress;
        EXPECT_DOUBLE_EQ(effect.scale(), c.scale) << c.progress;
    }
}

TEST(CardTransitionTest, ReducedMotionShowsTheEndAtOnce)
{
    QWidget window;
    window.show();
    auto* widget = new QWidget(&window);
    widget->show();
    int finished = 0;
    // No event loop runs in this test, so the count of 1 shows that the callback was called before
    // animateCard() returned.
    animateCard(*widget, CardTransition::appear, Motion(true), [&] { ++finished; });
    EXPECT_EQ(finished, 1);
    // No effect may stay on the widget, as there was nothing to animate.
    EXPECT_EQ(widget->graphicsEffect(), nullptr);
    animateCard(*widget, CardTransition::disappear, Motion(true), [&] { ++finished; });
    // Counts on from the first call: leaving must also finish at once, and exactly once.
    EXPECT_EQ(finished, 2);
}

}  // namespace
}  // namespace tavelin::panel
