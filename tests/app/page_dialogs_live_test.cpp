// A page's questions in the window as tavelin assembles it, on pages of a
// loopback server: alert, confirm and prompt as sheets of the window, and the
// leave question of a page with a beforeunload handler when its tab closes.

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include "tests/support/live_window_support.h"
#include "ui/app/shell/app_delegate.h"
#include "ui/app/tabs/script_dialog_sheet.h"
#include "ui/app/tabs/session_keeper.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::shell {
namespace {

using engine::test::waitUntil;
using tabs::Tab;

// Puts a page's questions on screen in a real window and answers them with key presses. A script
// that asks stays blocked until its sheet is answered, so a test expecting a question first arms
// whenAsked and then loads or closes the tab. The poll finds the visible sheet, runs the test's
// checks and presses a key. The test itself waits for what the answer changes: the tab's title, or
// the tab manager's lists of open and closing tabs.
class PageDialogsLiveTest : public tavelin::test::LiveWindowTest {
protected:
    // The leave page copies its input into its title, so a test can wait for "typed hi" and know
    // that the keys reached the page.
    void routePages() override
    {
        server_->route("/links.html", {.body = "<title>Links</title><p>links</p>"});
        // The engine asks before leaving only a page the user has acted on.
        server_->route("/leave.html", {.body = "<title>leave</title>"
                                               "<input id=f oninput=\"document.title = 'typed ' + this.value\">"
                                               "<script>addEventListener('beforeunload', e => {"
                                               " e.preventDefault(); e.returnValue = ''; });</script>"});
    }

    LaunchOptions launchOptions() override
    {
        LaunchOptions options;
        // The tests index and count tabs by the addresses they pass to run, for example tabs()[1]
        // for the second of three; an extra start tab would upset both.
        options.startTab = false;
        return options;
    }

    static engine::VXBrowserView& page(Tab& tab)
    {
        // The tab must have a browser whose widget is the engine's own view: the cast's result is
        // used without a check.
        return *qobject_cast<engine::VXBrowserView*>(&tab.browser()->widget());
    }

    static QDialog* sheet(MainWindowController& window)
    {
        // Visibility is part of the match because an answered sheet may be hidden but still a
        // child of the window for a while. Null means that no question is showing.
        for (QDialog* dialog : window.findChildren<QDialog*>(Qt::FindDirectChildrenOnly))
            if (dialog->objectName() == QLatin1String(tabs::scriptDialogSheetName) && dialog->isVisible())
                return dialog;
        return nullptr;
    }

    // The page waits inside the engine's call for its answer, in an event
    // loop of its own: `act` runs from that loop once the sheet shows.
    static void whenAsked(MainWindowController& window, std::function<void(QDialog&)> act)
    {
        // The window owns the timer, so a poll whose question never comes ends with the window.
        // Until then `act` keeps references to the test's locals, which must still be alive when
        // it runs.
        auto* poll = new QTimer(&window);
        QObject::connect(poll, &QTimer::timeout, poll, [poll, &window, act = std::move(act)] {
            if (QDialog* dialog = sheet(window)) {
                // The poll ends before `act` runs: `act` sends key events and the sheet is still
                // visible, so another tick could answer it twice. It is deleteLater and not delete
                // because this lambda is running from the timer's own signal.
                poll->deleteLater();
                poll->stop();
                act(*dialog);
            }
        });
        poll->start(10);
    }

    static void press(QDialog& dialog, Qt::Key key)
    {
        // The key goes where a user's would, to the focused widget of the sheet, and to the sheet
        // itself if nothing in it has focus.
        QTest::keyClick(dialog.focusWidget() ? dialog.focusWidget() : &dialog, key);
    }

    // `label` is the object name of a QLabel that must exist in the sheet.
    static QString text(QDialog& dialog, const char* label) { return dialog.findChild<QLabel*>(label)->text(); }

    // Real key presses in the page, which count as the user's acts.
    static void type(Tab& tab, const std::string& text)
    {
        // Characters go into the JSON as they are, so the text must hold no quotes or backslashes.
        for (const char c : text) {
            const std::string key(1, c);
            for (const char* type : {"keyDown", "keyUp"}) {
                // Only the press carries text. type[3] is 'D' in "keyDown" and 'U' in "keyUp", so
                // 'h' sends "text":"h" on the press and "text":"" on the release, and is entered
                // once.
                const std::string params = std::string(R"({"type":")") + type + R"(","key":")" + key + R"(","text":")" +
                                           (type[3] == 'D' ? key : "") + R"("})";
                // A failed ASSERT leaves only this helper; the calling test goes on and fails at
                // its wait for the title.
                ASSERT_TRUE(engine::test::devtools(page(tab), "Input.dispatchKeyEvent", params)) << key;
            }
        }
    }

    // What the window would save: its page tabs' addresses.
    static std::vector<std::string> savedTabs(tabs::TabManager& manager)
    {
        // Reads the entry built for the session and not the strip itself, so a test sees whether a
        // tab that left or came back would be saved.
        std::vector<std::string> urls;
        for (const auto& tab : tabs::SessionKeeper::entry(manager).tabs)
            urls.push_back(tab.url);
        return urls;
    }
};

TEST_F(PageDialogsLiveTest, ScriptDialogsAskInSheetsAndShowThePagesTextAsTyped)
{
    ENGINE_TEST_IN_CHILD();
    struct Case {
        const char* name;
        const char* script;  // its answer becomes the title
        const char* heading;
        Qt::Key key;
        const char* typed;  // into the prompt's field, replacing its text
        const char* title;
    };
    // The messages hold markup so that a sheet rendering it would be caught. alert returns
    // undefined, so the comma expression supplies 'after' as the title. A prompt left with Escape
    // returns null, and String(null) gives "null" even though "typed" had been entered in its
    // field.
    const Case cases[] = {
        {"alert", "(alert('<b>Hi</b> & <img src=x>'), 'after')", "JavaScript Alert - ", Qt::Key_Return, nullptr,
         "after"},
        {"confirm with Return", "confirm('<b>Hi</b> & <img src=x>')", "JavaScript Confirm - ", Qt::Key_Return, nullptr,
         "true"},
        {"confirm with Escape", "confirm('<b>Hi</b> & <img src=x>')", "JavaScript Confirm - ", Qt::Key_Escape, nullptr,
         "false"},
        {"prompt keeps its default", "prompt('<b>Hi</b> & <img src=x>', '<i>d</i>')", "JavaScript Prompt - ",
         Qt::Key_Return, nullptr, "<i>d</i>"},
        {"prompt with typed text", "prompt('<b>Hi</b> & <img src=x>', 'd')", "JavaScript Prompt - ", Qt::Key_Return,
         "<u>mine</u>", "<u>mine</u>"},
        {"prompt with Escape", "prompt('<b>Hi</b> & <img src=x>', 'd')", "JavaScript Prompt - ", Qt::Key_Escape,
         "typed", "null"},
    };
    // Each page asks as it loads; its answer becomes its title.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        server_->route("/ask/" + std::to_string(i),
                       {.body = std::string("<script>document.title = String(") + cases[i].script + ")</script>"});
    run({url("/links.html")}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        Tab& tab = *window.tabManager().activeTab();
        ASSERT_TRUE(waitUntil([&] { return test::loaded(tab); }));
        // Drops the final slash of the server's root address, which leaves the origin as the
        // heading shows it after the case's prefix.
        const QString site = url("/").chopped(1);
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            bool asked = false;
            // Armed before the load, since the page asks while it is loading and its script cannot
            // go on without an answer.
            whenAsked(window, [&](QDialog& dialog) {
                asked = true;
                EXPECT_EQ(dialog.windowTitle(), "tavelin");
                EXPECT_EQ(dialog.windowModality(), Qt::WindowModal);
                EXPECT_EQ(text(dialog, "heading"), c.heading + site);
                EXPECT_EQ(text(dialog, "message"), "<b>Hi</b> & <img src=x>") << "as the page wrote it";
                EXPECT_EQ(dialog.findChild<QLabel*>("message")->textFormat(), Qt::PlainText);
                auto* field = dialog.findChild<QLineEdit*>("field");
                // Holds in both directions: a prompt must have a field, and an alert or confirm
                // must not.
                EXPECT_EQ(field != nullptr, QString(c.heading).contains("Prompt"));
                if (c.typed && field) {
                    // Selecting first makes the typed text replace the default "d" instead of
                    // joining it.
                    field->selectAll();
                    QTest::keyClicks(field, c.typed);
                }
                press(dialog, c.key);
            });
            tab.browser()->loadURL(url("/ask/" + std::to_string(i)));
            // The title is set only after the dialog's call returns. The six expected titles all
            // differ, so the one left by the previous case cannot end this wait early.
            ASSERT_TRUE(waitUntil([&] { return tab.title == c.title; })) << tab.title.toStdString();
            EXPECT_TRUE(asked);
            EXPECT_EQ(sheet(window), nullptr);
        }
    });
}

TEST_F(PageDialogsLiveTest, QuittingWhileAPageAsksEndsItsSheetAndQuits)
{
    ENGINE_TEST_IN_CHILD();
    server_->route("/ask.html", {.body = "<script>document.title = String(confirm('sure?'))</script>"});
    run({url("/links.html")}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        Tab& tab = *window.tabManager().activeTab();
        ASSERT_TRUE(waitUntil([&] { return test::loaded(tab); }));
        // The quit may destroy the sheet, and QPointer then turns null where a plain pointer would
        // dangle.
        QPointer<QDialog> asked;
        bool shown = false;
        whenAsked(window, [&](QDialog& dialog) {
            asked = &dialog;
            shown = true;
            // Quits from inside the poll, while the page's confirm is still waiting; the sheet
            // gets no key press at all.
            engine().application().terminate();
        });
        tab.browser()->loadURL(url("/ask.html"));
        ASSERT_TRUE(waitUntil([&] { return engine().isTerminating(); }));
        EXPECT_TRUE(shown);
        // Either outcome counts as ended: the sheet is destroyed, or it is still there but hidden.
        EXPECT_TRUE(waitUntil([&] { return asked.isNull() || !asked->isVisible(); })) << "the quit ends the sheet";
    });
}

TEST_F(PageDialogsLiveTest, AClosedTabWhosePageIsToldToStayComesBackWithItsText)
{
    ENGINE_TEST_IN_CHILD();
    // The leave page sits between two others, so that returning to its old place differs from
    // being added at the end.
    run({url("/links.html"), url("/leave.html"), url("/links.html")}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        tabs::TabManager& manager = window.tabManager();
        Tab& tab = *manager.tabs()[1];
        manager.activate(tab);
        ASSERT_TRUE(waitUntil([&] { return test::loaded(tab); }));
        engine::test::evaluate(page(tab), "document.getElementById('f').focus()");
        // These keys are the user's act without which the engine would not ask, and the text whose
        // survival is checked below.
        type(tab, "hi");
        ASSERT_TRUE(waitUntil([&] { return tab.title == "typed hi"; })) << tab.title.toStdString();

        // Noted while the sheet is up, the only time the strip is short. The starting 0 makes the
        // later check fail if the page never asked.
        std::size_t stripWhileAsked = 0;
        whenAsked(window, [&](QDialog& question) {
            stripWhileAsked = manager.tabs().size();
            EXPECT_EQ(text(question, "heading"), "Leave this page?");
            EXPECT_TRUE(text(question, "message").contains(url("/").chopped(1)));
            // Escape means stay.
            press(question, Qt::Key_Escape);
        });
        manager.close(tab);
        // The count was 3 before the close as well, so this wait alone doesn't show that the tab
        // ever left; the 2 noted during the question does.
        ASSERT_TRUE(waitUntil([&] { return manager.tabs().size() == 3; }));
        EXPECT_EQ(stripWhileAsked, 2u) << "out of the strip while the page is asked";
        // Compares addresses: the same Tab object has to come back, not a new tab on the same
        // page.
        EXPECT_EQ(manager.tabs()[1].get(), &tab) << "back where it was";
        EXPECT_EQ(manager.activeTab(), &tab);
        EXPECT_TRUE(manager.closing().empty());
        EXPECT_TRUE(tab.browser()->widget().isVisibleTo(&window)) << "its page shows again";
        EXPECT_EQ(savedTabs(manager),
                  (std::vector<std::string>{url("/links.html").toStdString(), url("/leave.html").toStdString(),
                                            url("/links.html").toStdString()}));
        // The result comes back as JSON, so the string hi has quotes around it.
        EXPECT_EQ(engine::test::evaluate(page(tab), "document.getElementById('f').value"), "\"hi\"");

        // Asked again and told to leave, it closes.
        whenAsked(window, [](QDialog& again) { press(again, Qt::Key_Return); });
        // The first poll ended with its sheet, so a new one had to be armed for this question.
        manager.close(tab);
        // The closing list is empty after staying as well as after leaving; the tab count that
        // follows tells the two apart.
        ASSERT_TRUE(waitUntil([&] { return manager.closing().empty(); }));
        EXPECT_EQ(manager.tabs().size(), 2u);
        EXPECT_EQ(savedTabs(manager),
                  (std::vector<std::string>{url("/links.html").toStdString(), url("/links.html").toStdString()}));
    });
}

TEST_F(PageDialogsLiveTest, ATabWhosePageWasNeverUsedClosesWithoutAsking)
{
    ENGINE_TEST_IN_CHILD();
    run({url("/links.html"), url("/leave.html")}, [&](AppDelegate& app) {
        MainWindowController& window = *app.windowController();
        tabs::TabManager& manager = window.tabManager();
        Tab& tab = *manager.tabs()[1];
        ASSERT_TRUE(waitUntil([&] { return test::loaded(tab); }));
        // The page has its beforeunload handler but had no input. No answer is armed, so if it did
        // ask, its sheet would stay up and the wait for the closing list would fail.
        manager.close(tab);
        ASSERT_TRUE(waitUntil([&] { return manager.closing().empty(); }));
        EXPECT_EQ(sheet(window), nullptr);
        EXPECT_EQ(manager.tabs().size(), 1u);
    });
}

}  // namespace
}  // namespace tavelin::shell
