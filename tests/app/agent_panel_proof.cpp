// The application as `tavelin` assembles it (shell::runApplication), on the
// offscreen platform with the real engine, the real core and the scripted
// agent first in PATH as Claude Code, its pages served on loopback. The
// user's side is driven only through widgets found by their accessible
// names, with QTest's clicks and keys.
//
//   agent_panel_proof chat     a chat from the empty panel to the turn's end
//   agent_panel_proof decline  Escape on a purchase, then Stop mid-turn
//   agent_panel_proof mock     the demonstration agent in a side chat
//   agent_panel_proof routine  a routine's row and its approval badge beside
//                              a chat, a run left going at quit; then the
//                              program starts itself again on the same HOME
//                              ("routine-relaunch HOME RUN"), where no run is
//                              active any more
//
// Each run is one process (image) with one engine and its own HOME.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QAbstractButton>
#include <QAccessible>
#include <QActionGroup>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "tests/support/fixture_server.h"
#include "tests/support/process_end.h"
#include "tests/support/scripted_agent_files.h"
#include "ui/app/common/elided_label.h"
#include "ui/app/panel/agent_chat.h"
#include "ui/app/panel/agent_inspector_view_controller.h"
#include "ui/app/panel/agent_panel_cards.h"
#include "ui/app/panel/agent_panel_view.h"
#include "ui/app/panel/chat_view.h"
#include "ui/app/panel/composer.h"
#include "ui/app/panel/mock_agent_backend.h"
#include "ui/app/panel/tab_card.h"
#include "ui/app/panel/view_roles.h"
#include "ui/app/shell/app_delegate.h"
#include "ui/app/shell/main_window_controller.h"
#include "ui/app/tabs/approval_sheet.h"
#include "ui/app/tabs/tab.h"
#include "ui/app/tabs/tab_manager.h"
#include "ui/engine/engine.h"

namespace tavelin::panel::proof {

using nlohmann::json;

// Generous: the machine may be loaded, and a failed wait fails the run.
constexpr int deadlineMs = 90'000;

// The demonstration's two pages, served with the others.
constexpr char mockPage1[] = "/mock/one.html";
constexpr char mockPage2[] = "/mock/wiki/Web_browser";

QString accessibleName(QWidget& widget)
{
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&widget);
    return face ? face->text(QAccessible::Name) : QString();
}

// The shown widgets of `T` named `name`, within `root` or in every window
// and sheet. (A background tab's content stays shown under the active one.)
template <class T = QWidget>
std::vector<T*> named(const QString& name, QWidget* root = nullptr)
{
    std::vector<T*> found;
    for (QWidget* widget : root ? root->findChildren<QWidget*>() : QApplication::allWidgets()) {
        auto* typed = qobject_cast<T*>(widget);
        if (typed && typed->isVisible() && accessibleName(*typed) == name)
            found.push_back(typed);
    }
    return found;
}

// The one shown widget named `name`, once there is exactly one; null at the deadline.
template <class T = QWidget>
T* waitForNamed(const QString& name, QWidget* root = nullptr)
{
    T* found = nullptr;
    const bool one = QTest::qWaitFor(
        [&] {
            const auto all = named<T>(name, root);
            found = all.size() == 1 ? all.front() : nullptr;
            return found != nullptr;
        },
        deadlineMs);
    if (!one)
        qWarning("no single shown control named \"%s\" (%zu)", qPrintable(name), named<T>(name, root).size());
    return found;
}

bool waitFor(const std::function<bool()>& done)
{
    return QTest::qWaitFor(done, deadlineMs);
}

json chunk(const std::string& text)
{
    return {{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

json tool(const std::string& name, json arguments)
{
    return {{"tool", {{"name", name}, {"arguments", std::move(arguments)}}}};
}

json question(const std::string& title)
{
    return {{"permission",
             {{"toolCall", {{"toolCallId", "q1"}, {"title", title}}},
              {"options",
               {{{"optionId", "yes-once"}, {"name", "Allow once"}, {"kind", "allow_once"}},
                {{"optionId", "no-once"}, {"name", "Reject"}, {"kind", "reject_once"}}}}}},
            {"await", true}};
}

// What one run shares: the application, the pages, the agent's files.
struct Run {
    shell::AppDelegate* app = nullptr;
    test::FixtureServer* pages = nullptr;
    std::filesystem::path folder;
    std::optional<test::AgentFiles> agent;
    // The routine run: the agent process and the run left going at quit,
    // and, started again, the run to look at.
    std::optional<pid_t> leftAgent;
    std::string leftRun;

    [[nodiscard]] shell::MainWindowController& window() const { return *app->windowController(); }
    [[nodiscard]] AgentInspectorViewController& panel() const { return window().inspector(); }
    [[nodiscard]] std::string page(const std::string& path) const { return pages->url(path); }

    // The scenario the next agent start plays.
    void play(const json& prompts)
    {
        agent = test::AgentFiles::write(folder, "agent", {{"bridge", true}, {"prompts", prompts}});
        qputenv("TAVELIN_AGENT_SCENARIO", QByteArray::fromStdString(agent->scenario.string()));
    }

    // The answers the agent received to its requests, in order.
    [[nodiscard]] std::vector<json> answers() const
    {
        std::vector<json> found;
        for (json& message : agent->read())
            if (message.is_object() && message.contains("result") && !message.contains("method"))
                found.push_back(std::move(message["result"]));
        return found;
    }

    // The option the agent's permission question was answered with, or "".
    [[nodiscard]] std::string chosenOption() const
    {
        for (const json& result : answers())
            if (result.is_object() && result.contains("outcome"))
                return result["outcome"].value("optionId", result["outcome"].value("outcome", std::string()));
        return {};
    }

    // The visible text of the page of `tab`, read through the tab model.
    [[nodiscard]] std::optional<std::string> pageText(tabs::Tab& tab) const
    {
        std::optional<std::optional<std::string>> text;
        window().tabManager().pageText(tab, [&](std::optional<std::string> read) { text = std::move(read); });
        if (!waitFor([&] { return text.has_value(); }))
            return std::nullopt;
        return *text;
    }
};

// The chat tab's chat while a chat tab is active.
AgentChat* activeChat(const Run& run)
{
    tabs::Tab* tab = run.window().tabManager().activeTab();
    return tab && tab->chat() ? dynamic_cast<AgentChat*>(tab->chat().get()) : nullptr;
}

// What the active tab shows.
QWidget* content(const Run& run)
{
    tabs::Tab* tab = run.window().tabManager().activeTab();
    return tab ? tab->contentView() : nullptr;
}

// Whether a shown label within `root` reads `text`.
bool showsLabel(QWidget* root, const QString& text)
{
    if (!root)
        return false;
    for (auto* label : root->findChildren<QLabel*>())
        if (label->isVisible() && label->text() == text)
            return true;
    return false;
}

// The chat's transcript as one text, rows in order.
QString transcriptText(const AgentChat& chat)
{
    QStringList rows;
    for (const ChatItem& item : chat.items())
        std::visit(
            [&](const auto& row) {
                if constexpr (requires { row.text; })
                    rows << row.text;
                else
                    rows << row.title;
            },
            item.content);
    return rows.join(QLatin1Char('\n'));
}

void click(QWidget* widget)
{
    QVERIFY2(widget, "no such control");
    QTest::mouseClick(widget, Qt::LeftButton);
}

// The approval sheet on show, if any.
QDialog* shownSheet()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

// A sheet on show other than `before`, once there is one.
QDialog* waitForSheet(const QDialog* before = nullptr)
{
    if (!waitFor([&] { return shownSheet() && shownSheet() != before; }))
        return nullptr;
    QDialog* sheet = shownSheet();
    return sheet != before ? sheet : nullptr;
}

QString labelText(QDialog& sheet, const char* name)
{
    auto* label = sheet.findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QString();
}

QAbstractButton* button(QWidget& root, const QString& text)
{
    for (auto* candidate : root.findChildren<QAbstractButton*>())
        if (candidate->text() == text)
            return candidate;
    return nullptr;
}

// Keys for the window's shortcuts, typed into `focus` once its window is
// active again: offscreen, no window manager activates the window a sheet
// leaves, and the window's commands follow the active window.
void pressKeys(QWidget* focus, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    QVERIFY2(focus, "nothing to type into");
    focus->window()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(focus->window()));
    QTest::mouseClick(focus, Qt::LeftButton);
    QTest::keyClick(focus, key, modifiers);
}

// Clicks `entry` of the menu `menuButton` opens. The offscreen platform
// activates a popup once its event comes round: a popup closed before that
// would stay the application's (hidden) active window, and the window's
// commands would stay disabled. So the click waits for it.
void chooseFromMenu(QAbstractButton* menuButton, const QString& entry)
{
    QVERIFY(menuButton);
    const QPointer<QWidget> wasActive = QApplication::activeWindow();
    QMenu* menu = nullptr;
    QTimer::singleShot(0, menuButton, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* shown = qobject_cast<QMenu*>(widget); shown && shown->isVisible())
                menu = shown;
        QVERIFY(menu);
        QVERIFY(waitFor([&] { return QGuiApplication::focusWindow() == menu->windowHandle(); }));
        for (QAction* action : menu->actions())
            if (action->text() == entry) {
                QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
                return;
            }
        menu->close();
        QFAIL("no such menu entry");
    });
    QTest::mouseClick(menuButton, Qt::LeftButton);
    QVERIFY(waitFor([&] { return menu && !menu->isVisible(); }));
    QCOMPARE(QApplication::activeWindow(), wasActive.data());
}

// The first run: a new chat from the empty panel, a streamed reply, a page
// opened, read and a purchase approved, a question approved by key, the
// turn's end and the card's picture.
void chatRun(Run& run)
{
    shell::MainWindowController& window = run.window();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QCOMPARE(window.tabManager().tabs().size(), 0u);

    // 1. The panel opens on its empty state; its New Chat opens a chat tab.
    click(waitForNamed<QAbstractButton>(QStringLiteral("Chat Panel")));
    QVERIFY(waitFor([&] { return !window.isCollapsed(shell::MainWindowController::Pane::panel); }));
    QCOMPARE(run.panel().display(), PanelDisplay::empty);
    click(waitForNamed<QPushButton>(QStringLiteral("New Chat"), &run.panel()));
    QVERIFY(waitFor([&] { return activeChat(run) != nullptr; }));
    AgentChat& chat = *activeChat(run);
    QWidget& chatView = *window.tabManager().activeTab()->contentView();
    auto* composer = waitForNamed<QPlainTextEdit>(QStringLiteral("Message"), content(run));
    QVERIFY(composer);
    QCOMPARE(composer->placeholderText(), QStringLiteral("Ask Claude Code to do something"));
    auto* send = waitForNamed<QAbstractButton>(QStringLiteral("Send"), content(run));
    QVERIFY(send);
    QVERIFY(!send->isEnabled());
    QVERIFY(waitForNamed<QLabel>(QStringLiteral("No routines yet"), &run.panel()));
    QVERIFY(waitForNamed<QLabel>(QStringLiteral("Files the agent makes show here"), &run.panel()));
    QCOMPARE(run.panel().display(), PanelDisplay::cards);
    const auto headerShows = [&](const QString& title) {
        auto* view = qobject_cast<AgentChatView*>(&chatView);
        return view && view->title() && view->title()->isVisible() && view->title()->text() == title;
    };
    QVERIFY(headerShows(QStringLiteral("New Chat")));

    // 2. The prompt goes out with Return and names the chat.
    const std::string shop = run.page("/shop.html");
    const std::string origin = run.pages->base_url();
    json reply = json::array();
    const std::string sentence = "I will open the shop, read it and buy the lamp for you.";
    for (std::size_t at = 0; at < sentence.size(); at += 4)
        reply.push_back(chunk(sentence.substr(at, 4)));
    reply.push_back(tool("tab_open", {{"url", shop}}));
    reply.push_back(tool("wait_for", {{"tab", "$tab"}, {"text", "One lamp"}}));
    reply.push_back(tool("snapshot", {{"tab", "$tab"}}));
    reply.push_back(tool("click", {{"tab", "$tab"}, {"ref", "$ref:Buy now"}}));
    reply.push_back(question("T"));
    run.play(json::array({reply}));
    const QString prompt = QStringLiteral("Buy the lamp");
    composer->setFocus();
    QTest::keyClicks(composer, prompt);
    QVERIFY(send->isEnabled());
    QTest::keyClick(composer, Qt::Key_Return);
    QVERIFY(waitFor([&] { return chat.firstPrompt() == prompt && headerShows(prompt); }));
    const auto withToolTip = [&](const QString& tip) -> QWidget* {
        for (auto* widget : chatView.findChildren<QWidget*>())
            if (widget->isVisible() && (widget->toolTip() == tip || widget->toolTip() == plainTooltip(tip)))
                return widget;
        return nullptr;
    };
    QWidget* agentPicker = withToolTip(QStringLiteral("Chat options. The agent is fixed once the chat starts."));
    QVERIFY(agentPicker);
    // The options menu stays open for its other entries; the agents in it are fixed.
    auto* view = qobject_cast<AgentChatView*>(&chatView);
    QVERIFY(view && view->agentActions());
    for (QAction* agent : view->agentActions()->actions())
        QVERIFY2(!agent->isEnabled(), qPrintable(agent->text()));
    QWidget* effort = withToolTip(QStringLiteral("Effort is fixed once the chat starts"));
    QVERIFY(effort);
    QVERIFY(!effort->isEnabled());

    // 3. The reply streams into one row; the page opens as the chat's card
    // while the agent clicks "Buy now", which asks first.
    QDialog* sheet = waitForSheet();
    QVERIFY(sheet);
    const QString shopOrigin = QString::fromStdString(origin).chopped(origin.ends_with('/') ? 1 : 0);
    QCOMPARE(labelText(*sheet, "message"), QStringLiteral("Click button \"Buy now\" on ") + shopOrigin);
    const QString detail = labelText(*sheet, "informative");
    QVERIFY2(detail.endsWith(QStringLiteral(" wants to complete a purchase on ") + shopOrigin + '.'),
             qPrintable(detail));
    QVERIFY2(detail.startsWith(QStringLiteral("scripted-agent ")), qPrintable(detail));
    // The reply's many chunks made one row, the whole text, before the first step.
    QVERIFY(chat.items().size() >= 3);
    const auto* reply0 = std::get_if<row::Assistant>(&chat.items()[1].content);
    QVERIFY(reply0);
    QCOMPARE(reply0->text, QString::fromStdString(sentence));
    QVERIFY(std::holds_alternative<row::Tool>(chat.items()[2].content));
    auto* picture = waitForNamed<QAbstractButton>(QStringLiteral("Show tab Buy"), &run.panel());
    QVERIFY(picture);
    auto* card = qobject_cast<TabCardView*>(picture->parentWidget());
    QVERIFY(card);
    QCOMPARE(card->card().url, QString::fromStdString(shop));
    QVERIFY(!named(QStringLiteral("Agent working here"), &run.panel()).empty());
    tabs::Tab* shopTab = window.tabManager().tab(card->card().id);
    QVERIFY(shopTab);

    // Return never approves; Approve does once it is enabled.
    QTest::keyClick(sheet, Qt::Key_Return);
    QVERIFY(sheet->isVisible());
    QAbstractButton* approve = button(*sheet, QStringLiteral("Approve"));
    QVERIFY(approve);
    QVERIFY(waitFor([&] { return approve->isEnabled(); }));
    const QPointer<QDialog> purchase(sheet);
    click(approve);
    QVERIFY(waitFor([&] {
        const QString text = transcriptText(chat);
        return text.contains(QStringLiteral("clicked ")) && text.contains(QStringLiteral("\"Buy now\""));
    }));
    const auto shopText = run.pageText(*shopTab);
    QVERIFY(shopText);
    QVERIFY2(shopText->find("clicks: 1") != std::string::npos, shopText->c_str());

    // 4. The agent's own question: Ctrl+Return approves.
    QDialog* asked = waitForSheet(purchase);
    QVERIFY(asked);
    QTest::keyClick(asked, Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(waitFor([&] { return showsLabel(content(run), QStringLiteral("You approved: T")); }));
    QVERIFY(waitFor([&] { return run.chosenOption() == "yes-once"; }));

    // 5. The turn's end: Send is back, nothing thinks, no card is live, and
    // the card shows the page's picture, which selects the page.
    QVERIFY(waitFor([&] { return !chat.isRunning(); }));
    QVERIFY(waitForNamed<QAbstractButton>(QStringLiteral("Send"), content(run)));
    QVERIFY(named(QStringLiteral("Thinking"), content(run)).empty());
    QVERIFY(waitFor([&] { return named(QStringLiteral("Agent working here"), &run.panel()).empty(); }));
    QVERIFY(waitFor([&] { return card->card().thumbnail.has_value(); }));
    click(waitForNamed<QAbstractButton>(QStringLiteral("Show tab Buy"), &run.panel()));
    QVERIFY(waitFor([&] { return window.tabManager().activeTab() == shopTab; }));
    QVERIFY(waitFor([&] { return card->card().selected; }));
    pressKeys(content(run), Qt::Key_BracketLeft, Qt::ControlModifier | Qt::ShiftModifier);
    QVERIFY(waitFor([&] { return activeChat(run) == &chat; }));
}

// The second run: Escape on the purchase keeps the page untouched and tells
// the agent; then Stop ends a running turn.
void declineRun(Run& run)
{
    shell::MainWindowController& window = run.window();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    const std::string shop = run.page("/shop.html");
    run.play(json::array({
        json::array({tool("tab_open", {{"url", shop}}), tool("wait_for", {{"tab", "$tab"}, {"text", "One lamp"}}),
                     tool("snapshot", {{"tab", "$tab"}}), tool("click", {{"tab", "$tab"}, {"ref", "$ref:Buy now"}})}),
        json::array({chunk("working on it"), json{{"waitCancel", true}}, json{{"stop", "cancelled"}}}),
    }));
    click(waitForNamed<QAbstractButton>(QStringLiteral("Chat Panel")));
    click(waitForNamed<QPushButton>(QStringLiteral("New Chat"), &run.panel()));
    QVERIFY(waitFor([&] { return activeChat(run) != nullptr; }));
    AgentChat& chat = *activeChat(run);
    auto* composer = waitForNamed<QPlainTextEdit>(QStringLiteral("Message"), content(run));
    QVERIFY(composer);
    composer->setFocus();
    QTest::keyClicks(composer, QStringLiteral("Buy the lamp"));
    QTest::keyClick(composer, Qt::Key_Return);

    QDialog* sheet = waitForSheet();
    QVERIFY(sheet);
    auto* picture = waitForNamed<QAbstractButton>(QStringLiteral("Show tab Buy"), &run.panel());
    QVERIFY(picture);
    tabs::Tab* shopTab = window.tabManager().tab(qobject_cast<TabCardView*>(picture->parentWidget())->card().id);
    QVERIFY(shopTab);
    QTest::keyClick(sheet, Qt::Key_Escape);
    QVERIFY(waitFor([&] { return transcriptText(chat).contains(QStringLiteral("The user declined this action")); }));
    QVERIFY(waitFor([&] { return !chat.isRunning(); }));
    const auto shopText = run.pageText(*shopTab);
    QVERIFY(shopText);
    QVERIFY2(shopText->find("clicks: 0") != std::string::npos, shopText->c_str());

    // Stop, mid-turn.
    composer = waitForNamed<QPlainTextEdit>(QStringLiteral("Message"), content(run));
    QVERIFY(composer);
    composer->setFocus();
    QTest::keyClicks(composer, QStringLiteral("Keep going"));
    QTest::keyClick(composer, Qt::Key_Return);
    QVERIFY(waitFor([&] { return transcriptText(chat).contains(QStringLiteral("working on it")); }));
    click(waitForNamed<QAbstractButton>(QStringLiteral("Stop"), content(run)));
    QVERIFY(waitFor([&] { return !chat.isRunning(); }));
    QVERIFY(transcriptText(chat).endsWith(QStringLiteral("Stopped")));
}

// Mock mode: the demonstration in a side chat on a page tab, then as a tab
// with its cards, its failed step, its summary and the sample routines.
void mockRun(Run& run)
{
    shell::MainWindowController& window = run.window();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QStringList revealed;
    run.panel().setReveal([&](const QString& path) { revealed << path; });
    QVERIFY(waitFor([&] { return window.tabManager().activeTab() != nullptr; }));

    // On the page tab the panel opens a side chat; one prompt goes out.
    click(waitForNamed<QAbstractButton>(QStringLiteral("Chat Panel")));
    QVERIFY(waitFor([&] { return run.panel().display() == PanelDisplay::sideChat; }));
    auto* composer = waitForNamed<QPlainTextEdit>(QStringLiteral("Message"), &run.panel());
    QVERIFY(composer);
    click(composer);
    const QString prompt = QStringLiteral("Show me around");
    QTest::keyClicks(composer, prompt);
    QTest::keyClick(composer, Qt::Key_Return);

    // The sign-in, approved once its delay has passed.
    QDialog* sheet = waitForSheet();
    QVERIFY(sheet);
    QAbstractButton* approve = button(*sheet, QStringLiteral("Approve"));
    QVERIFY(approve);
    QVERIFY(waitFor([&] { return approve->isEnabled(); }));
    click(approve);
    AgentChat* chat = window.sideChat();
    QVERIFY(chat);
    QVERIFY(waitFor([&] { return !chat->isRunning() && !chat->outputs().empty(); }));

    // As a tab, the chat shows its cards like any chat tab. (The sheet left
    // no window active; the menu keeps the window active.)
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    chooseFromMenu(waitForNamed<QAbstractButton>(QStringLiteral("Chat: ") + prompt, &run.panel()),
                   QStringLiteral("Open as Tab"));
    QVERIFY(waitFor([&] { return activeChat(run) == chat; }));
    QVERIFY(waitFor([&] { return run.panel().display() == PanelDisplay::cards; }));
    QVERIFY(!window.isCollapsed(shell::MainWindowController::Pane::panel));

    // Cards for the attached page and the demonstration's two pages, served here.
    const std::pair<QString, std::string> cards[] = {
        {QStringLiteral("Page A"), run.page("/a.html")},
        {QStringLiteral("Example Domain"), run.page(mockPage1)},
        {QStringLiteral("Web browser"), run.page(mockPage2)},
    };
    for (const auto& [title, address] : cards) {
        auto* picture = waitForNamed<QAbstractButton>(QStringLiteral("Show tab ") + title, &run.panel());
        QVERIFY2(picture, qPrintable(title));
        auto* card = qobject_cast<TabCardView*>(picture->parentWidget());
        QVERIFY(card);
        QCOMPARE(card->card().url, QString::fromStdString(address));
    }
    QCOMPARE(run.panel().view().cards().cards().size(), std::size(cards));

    // The failed click in the chat's transcript, with its badge.
    QWidget* failed = waitForNamed<QWidget>(QStringLiteral("Click History by text, failed"), content(run));
    QVERIFY(failed);
    QVERIFY(showsLabel(failed, QStringLiteral("Error")));

    // The summary's tile reveals that file.
    click(waitForNamed<QAbstractButton>(QStringLiteral("summary.md, show in the file manager"), &run.panel()));
    QCOMPARE(revealed.size(), 1);
    QCOMPARE(revealed.front(), chat->outputs().back().toLocalFile());
    QVERIFY(revealed.front().endsWith(QStringLiteral("/summary.md")));

    // The sample routines, three rows under "1 waiting".
    QLabel* waiting = waitForNamed<QLabel>(QStringLiteral("1 routine approval waiting"), &run.panel());
    QVERIFY(waiting);
    QCOMPARE(waiting->text(), QStringLiteral("1 waiting"));
    const int badgeBottom = waiting->mapTo(&run.panel(), QPoint(0, waiting->height())).y();
    const std::vector<AgentRoutine>& routines = MockAgentBackend::routines().routines;
    QCOMPARE(routines.size(), 3u);
    for (const AgentRoutine& routine : routines) {
        QWidget* row = waitForNamed(routine.name + QStringLiteral(", ") + routine.schedule, &run.panel());
        QVERIFY2(row, qPrintable(routine.name));
        QVERIFY(row->mapTo(&run.panel(), QPoint()).y() >= badgeBottom);
    }
}

bool isActive(bindings::FfiRunStatus status)
{
    using bindings::FfiRunStatus;
    return status == FfiRunStatus::Queued || status == FfiRunStatus::Running || status == FfiRunStatus::WaitingApproval;
}

// Routines through the application's own service beside an open chat: a
// saved routine shows its row; while its run waits for an answer the next
// reload shows the badge, which goes once the answer lets the run succeed.
// Then a run is left going for the quit.
void routineRun(Run& run)
{
    using bindings::FfiRunStatus;
    shell::MainWindowController& window = run.window();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    click(waitForNamed<QAbstractButton>(QStringLiteral("Chat Panel")));
    click(waitForNamed<QPushButton>(QStringLiteral("New Chat"), &run.panel()));
    QVERIFY(waitFor([&] { return activeChat(run) != nullptr; }));
    QVERIFY(waitForNamed<QLabel>(QStringLiteral("No routines yet"), &run.panel()));
    QVERIFY(waitFor([&] { return run.app->routines() != nullptr; }));
    const std::shared_ptr<bindings::RoutineService> routines = run.app->routines();

    run.play(json::array({json::array({question("T"), chunk("All done")})}));
    const bindings::FfiRoutine saved = routines->saveRoutine({std::nullopt,
                                                              "Proof routine",
                                                              "Look around",
                                                              bindings::FfiAgentKind::Claude,
                                                              std::nullopt,
                                                              {},
                                                              true,
                                                              true,
                                                              bindings::FfiCatchUp::RunOnce});
    window.reloadRoutines();
    QVERIFY(waitForNamed(QStringLiteral("Proof routine, On demand"), &run.panel()));
    const QString badge = QStringLiteral("1 routine approval waiting");
    QVERIFY(named<QLabel>(badge, &run.panel()).empty());

    const bindings::FfiRunSummary asking = routines->runNow(saved.id);
    QVERIFY(waitFor([&] { return routines->getRun(asking.id).summary.status == FfiRunStatus::WaitingApproval; }));
    window.reloadRoutines();
    QLabel* waiting = waitForNamed<QLabel>(badge, &run.panel());
    QVERIFY(waiting);
    QCOMPARE(waiting->text(), QStringLiteral("1 waiting"));
    const std::vector<bindings::FfiRoutineApproval> pending = routines->pendingApprovals();
    QCOMPARE(pending.size(), 1u);
    QCOMPARE(pending.front().requestedBy, std::string("routine:Proof routine"));
    routines->answerApproval(pending.front().id, true);
    QVERIFY(waitFor([&] { return !isActive(routines->getRun(asking.id).summary.status); }));
    const bindings::FfiRunSummary answered = routines->getRun(asking.id).summary;
    QCOMPARE(answered.status, FfiRunStatus::Succeeded);
    QCOMPARE(answered.summary, std::optional<std::string>("All done"));
    QCOMPARE(run.chosenOption(), std::string("yes-once"));
    window.reloadRoutines();
    QVERIFY(waitFor([&] { return named<QLabel>(badge, &run.panel()).empty(); }));

    // A run whose agent waits until it is cancelled, going when the application quits.
    run.play(json::array({json::array({json{{"waitCancel", true}}})}));
    std::filesystem::remove(run.agent->transcript().string() + ".process.json");
    const bindings::FfiRunSummary going = routines->runNow(saved.id);
    QVERIFY(waitFor([&] { return run.agent->process().is_object(); }));
    QVERIFY(isActive(routines->getRun(going.id).summary.status));
    run.leftAgent = run.agent->process()["pid"].get<pid_t>();
    run.leftRun = going.id;
}

// Started again on the same data: the run left going at quit is no longer
// active, nor is any other.
void relaunchRun(Run& run)
{
    QVERIFY(waitFor([&] { return run.app->routines() != nullptr; }));
    const std::shared_ptr<bindings::RoutineService> routines = run.app->routines();
    QVERIFY(waitFor([&] {
        for (const bindings::FfiRunSummary& summary : routines->listRuns(50, std::nullopt))
            if (isActive(summary.status))
                return false;
        return true;
    }));
    const bindings::FfiRunSummary left = routines->getRun(run.leftRun).summary;
    QVERIFY(!isActive(left.status));
    QVERIFY(left.finishedAt.has_value());
}

class Proof final : public QObject {
    Q_OBJECT

public:
    Proof(std::string mode, Run& run) : mode_(std::move(mode)), run_(run) {}

private slots:
    void run()
    {
        if (mode_ == "chat")
            chatRun(run_);
        else if (mode_ == "decline")
            declineRun(run_);
        else if (mode_ == "mock")
            mockRun(run_);
        else if (mode_ == "routine")
            routineRun(run_);
        else if (mode_ == "routine-relaunch")
            relaunchRun(run_);
        else
            QFAIL("no such run");
    }

private:
    const std::string mode_;
    Run& run_;
};

}  // namespace tavelin::panel::proof

int main(int argc, char** argv)
{
    using namespace tavelin;
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool relaunch = mode == "routine-relaunch";
    if (relaunch && argc != 4)
        return 2;
    // A HOME of its own, so nothing of the user's (or another run's) is read;
    // started again, the first start's.
    char home[] = "/tmp/tavelin-proof-XXXXXX";
    if (!relaunch && !::mkdtemp(home))
        return 2;
    const std::filesystem::path root = relaunch ? argv[2] : home;
    for (const char* folder : {"data", "config", "cache", "runtime"})
        std::filesystem::create_directories(root / folder);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    ::setenv("TMPDIR", root.c_str(), 1);
    if (mode == "mock") {
        ::setenv("TAVELIN_MOCK_AGENT", "1", 1);
        ::setenv("TAVELIN_MOCK_AGENT_STEP", "0.01", 1);
    } else {
        ::unsetenv("TAVELIN_MOCK_AGENT");
    }

    auto pages = test::FixtureServer::start(std::filesystem::path(TAVELIN_SOURCE_DIR) / "tests/support/pages");
    if (!pages) {
        std::fprintf(stderr, "agent_panel_proof: %s\n", pages.error().message.c_str());
        return 2;
    }
    // The button's own name is "Buy now" (its text is not), so the outline
    // names only the button so.
    (*pages)->route("/shop.html", {.body = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Buy</title></head>
<body><p>One lamp, 20 euros.</p>
<button id="buy" type="button" aria-label="Buy now">Pay</button>
<p id="count">clicks: 0</p>
<script>
  let clicks = 0;
  document.getElementById('buy').addEventListener('click', () => {
    document.getElementById('count').textContent = 'clicks: ' + ++clicks;
  });
</script></body></html>)"});
    using panel::proof::mockPage1, panel::proof::mockPage2;
    for (const auto& [path, title] : {std::pair{mockPage1, "Example Domain"}, std::pair{mockPage2, "Web browser"}}) {
        const std::string heading = title;
        (*pages)->route(path, {.body = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
                                       heading + "</title></head><body><h1>" + heading + "</h1></body></html>"});
    }
    std::vector<char*> arguments{argv[0], nullptr};
    int engineArgc = 1;
    auto logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{base::make_stderr_sink()});
    const QString dataDirectory = QString::fromStdString((root / "data" / "tavelin").string());
    auto engine = engine::VXEngine::start(engineArgc, arguments.data(), logger, dataDirectory);
    if (!engine) {
        std::fprintf(stderr, "agent_panel_proof: the web engine did not start: %s\n",
                     engine.error().description.c_str());
        return 2;
    }

    panel::proof::Run run;
    run.pages = pages->get();
    run.folder = root;
    if (relaunch)
        run.leftRun = argv[3];
    panel::proof::Proof proof(mode, run);
    int status = 1;
    engine::VXApplication& application = (*engine)->application();
    const QString start = QString::fromStdString((*pages)->url("/a.html"));
    shell::runApplication(**engine, logger,
                          shell::LaunchOptions{
                              .core = core_link::CoreLocations::of(dataDirectory, QString::fromUtf8(TAVELIN_BIN_DIR)),
                              .urls = mode == "mock" ? QStringList{start} : QStringList{},
                              .startTab = false,
                              .mockAgent = mode == "mock",
                              .startURL = start,
                              .searchPrefix = start + QStringLiteral("?q="),
                              .mockPages = {QString::fromStdString((*pages)->url(mockPage1)),
                                            QString::fromStdString((*pages)->url(mockPage2))},
                              .coreDriver = {},
                              .didLaunch =
                                  [&](shell::AppDelegate& app) {
                                      run.app = &app;
                                      QTimer::singleShot(0, &application, [&] {
                                          const char* name = "agent_panel_proof";
                                          char* testArguments[] = {const_cast<char*>(name)};
                                          status = QTest::qExec(&proof, 1, testArguments);
                                          application.terminate();
                                      });
                                  },
                              .loopDidEnd = {},
                          });
    (*engine)->shutdown();
    if (mode == "routine" && status == 0) {
        // Quitting ended the run's agent; the next start finds no run active.
        if (!run.leftAgent || !test::ended_within(*run.leftAgent, std::chrono::seconds(20))) {
            std::fprintf(stderr, "agent_panel_proof: the routine run's agent outlived the application\n");
            status = 1;
        } else {
            pages->reset();
            const std::string again = "routine-relaunch";
            char* next[] = {argv[0], const_cast<char*>(again.c_str()), const_cast<char*>(root.c_str()),
                            const_cast<char*>(run.leftRun.c_str()), nullptr};
            ::execv("/proc/self/exe", next);
            std::perror("agent_panel_proof: cannot start again");
            status = 1;
        }
    }
    // An agent process still ending may write there meanwhile: best effort.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return status;
}

#include "agent_panel_proof.moc"
