/*
 * Drives approval requests from their arrival to the answer, and checks the sheet's wording, its
 * place over the window and the ways it can end. Some tests go through
 * TabManager::requestApproval, which keeps its caller waiting, so they call it on a worker while
 * the main thread turns the event loop with runUntil. The others present an ApprovalSheet directly
 * and collect its answers in a callback. Both share one window that the fixture builds on first
 * use from the timings set by then. Whichever way a sheet ends, it must answer once, and anything
 * but an approval answers false.
 */
#include "ui/app/tabs/approval_sheet.h"

#include <future>

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include "ui/app/common/symbol_icons.h"
#include "ui/app/shell/main_window_controller.h"
#include "ui/app/tabs/model_test_support.h"

namespace tavelin::tabs::test {
namespace {

using namespace std::chrono_literals;

// The id is fixed at "r1", which the withdrawal tests depend on: withdrawing "r1" hits this
// request and "r2" misses it. No tab is set, so a test about a tab's closing has to fill that in.
ApprovalRequest request(ApprovalKind kind, std::string origin = "https://shop.example",
                        std::string requestedBy = "panel:codex")
{
    return {"r1", kind, std::nullopt, std::move(origin), "Buy the blue kettle", std::move(requestedBy)};
}

TEST(ApprovalSheetText, NamesTheRequesterAndTheSite)
{
    struct Case {
        ApprovalKind kind;
        std::string origin;
        std::string requestedBy;
        QString expected;
    };
    // The requester is what follows the first colon, so "a:b:c" gives "b:c", while "no colon" and
    // "panel:" are shown whole. Known agents get their product names, an unknown one such as
    // "robot" keeps its id, and a routine's id is left out. With an empty origin, navigate and
    // submitForm fall back to a sentence without a site, but purchase keeps its own and ends in
    // "on .".
    const Case cases[] = {
        {ApprovalKind::navigate, "https://a.example", "panel:codex", "Codex wants to act on https://a.example."},
        {ApprovalKind::navigate, "", "panel:codex", "Codex asks before taking this step."},
        {ApprovalKind::submitForm, "", "routine:r-17", "A routine asks before taking this step."},
        {ApprovalKind::other, "o", "panel:robot", "robot wants to act on o."},
        {ApprovalKind::other, "o", "mcp:Some Agent", "Some Agent wants to act on o."},
        {ApprovalKind::other, "o", "no colon", "no colon wants to act on o."},
        {ApprovalKind::other, "o", "panel:", "panel: wants to act on o."},
        {ApprovalKind::other, "o", "a:b:c", "b:c wants to act on o."},
        {ApprovalKind::purchase, "", "panel:claude", "Claude Code wants to complete a purchase on ."},
        {ApprovalKind::sendMessage, "m", "panel:copilot", "GitHub Copilot wants to send a message from m."},
        {ApprovalKind::delete_, "d", "panel:grok", "Grok Build wants to delete something on d."},
        {ApprovalKind::login, "https://bank.example", "panel:codex",
         "Codex wants to sign in on https://bank.example. tavelin fills your 1Password login into the page; the "
         "agent never sees the password."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requestedBy);
        EXPECT_EQ(approvalDetail(request(c.kind, c.origin, c.requestedBy)), c.expected);
    }
}

// Fixture with one real window over the model's fake page views. Tests reach the tab manager
// through window(), and find the sheet as a dialog among the window's children.
class ApprovalTest : public ModelTest {
protected:
    shell::MainWindowController& window()
    {
        // Built on the first call, and `timings` is handed over here. A test that needs other
        // limits has to set them before it first calls window().
        if (!window_) {
            TabManager::Services services;
            services.makePageView = views.factory();
            services.timings = timings;
            window_ =
                std::make_unique<shell::MainWindowController>(true, shell::WindowServices{.tabs = std::move(services)});
            window_->show();
        }
        return *window_;
    }

    // Searches the window's descendants and gives null when there is no dialog. A dialog that is
    // hidden but not yet deleted is still found, which is why callers also test isVisible().
    QDialog* shownSheet() { return window().findChild<QDialog*>(); }

    // Needs a sheet to be present, as it looks among that sheet's buttons; the result is null when
    // none carries exactly this text.
    QPushButton* button(const QString& text)
    {
        for (QPushButton* candidate : shownSheet()->findChildren<QPushButton*>())
            if (candidate->text() == text)
                return candidate;
        return nullptr;
    }

    std::unique_ptr<shell::MainWindowController> window_;
};

TEST_F(ApprovalTest, AWorkersRequestShowsTheSheetAndApproveAnswersTrue)
{
    // Long enough that the answer comes from the click and not from the limit.
    timings.approvalTimeout = 60s;
    TabManager& driver = window().tabManager();
    // requestApproval returns only with an answer, and the sheet needs the main thread's loop to
    // show and be clicked, so the call has to be made on another thread.
    auto answer =
        std::async(std::launch::async, [&] { return driver.requestApproval(request(ApprovalKind::navigate)); });
    ASSERT_TRUE(runUntil([&] { return shownSheet() != nullptr && shownSheet()->isVisible(); }));
    EXPECT_EQ(shownSheet()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(shownSheet()->findChild<QLabel*>("message")->text(), "Buy the blue kettle");
    EXPECT_EQ(shownSheet()->findChild<QLabel*>("informative")->text(), "Codex wants to act on https://shop.example.");
    // Message, origin and requester come from outside the window, so each label must show them
    // literally and not read them as markup.
    for (QLabel* label : shownSheet()->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    ASSERT_NE(button("Deny"), nullptr);
    button("Approve")->click();
    // Polls while the loop turns. Calling get() straight away would block the main thread, which
    // may still have work to do before the worker can return.
    ASSERT_TRUE(runUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(answer.get());
    EXPECT_TRUE(runUntil([&] { return shownSheet() == nullptr; })) << "the sheet goes once answered";
}

// What the desktop is told of the sheet: a dialog of its window, of one
// size, with no maximise or minimise, centred over the page area.
TEST_F(ApprovalTest, TheSheetIsAFixedDialogOfItsWindowOverThePage)
{
    // Gives the page area a known, roomy layout before the sheet is placed by it.
    window().resize(1000, 700);
    settle();
    auto sheet = ApprovalSheet::present(request(ApprovalKind::purchase), window(), [](bool) {});
    QDialog& alert = *sheet->alert();
    ASSERT_TRUE(runUntil([&] { return alert.isVisible(); }));
    EXPECT_EQ(alert.windowModality(), Qt::WindowModal);
    const Qt::WindowFlags flags = alert.windowFlags();
    // The type bits are compared as a whole because Qt::Dialog includes the bit of Qt::Window;
    // testing with a plain AND would accept an ordinary window too.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Dialog);
    EXPECT_FALSE(flags & (Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    EXPECT_EQ(alert.windowTitle(), QStringLiteral("tavelin"));
    EXPECT_EQ(alert.minimumSize(), alert.maximumSize()) << "one size";
    // The transient parent belongs to the native window, which exists only once the dialog has
    // been shown.
    ASSERT_NE(alert.windowHandle(), nullptr);
    EXPECT_EQ(alert.windowHandle()->transientParent(), window().windowHandle());
    const QWidget* pageArea = window().findChild<QWidget*>(QStringLiteral("pageArea"));
    ASSERT_NE(pageArea, nullptr);
    const QPoint pageCentre = pageArea->mapToGlobal(pageArea->rect().center());
    const QPoint sheetCentre = alert.geometry().center();
    // Integer centres round down, so a width of 10 gives 4 and not 4.5. Each axis may thus be one
    // pixel off, two in total.
    EXPECT_LE((pageCentre - sheetCentre).manhattanLength(), 2);
    sheet->dismiss();
}

// A request about a tab is withdrawn when the tab closes: its sheet ends at
// once, as at quit, and the answer is no.
TEST_F(ApprovalTest, ASheetEndsWithTheTabItAsksAbout)
{
    timings.approvalTimeout = 60s;
    TabManager& driver = window().tabManager();
    Tab& page = driver.open("https://shop.example/cart", true, nullptr, std::nullopt, FirstVisit::record, false);
    Tab& other = driver.open("https://other.example/", false, nullptr, std::nullopt, FirstVisit::record, false);
    ApprovalRequest asked = request(ApprovalKind::purchase);
    // Ties the request to the first tab, so that closing the second one tests the sheet against an
    // unrelated tab.
    asked.tab = page.id();
    auto answer = std::async(std::launch::async, [&] { return driver.requestApproval(asked); });
    ASSERT_TRUE(runUntil([&] { return shownSheet() != nullptr && shownSheet()->isVisible(); }));
    QPointer<QDialog> alert = shownSheet();
    int result = 0;
    // Recorded through the signal, since the dialog may be gone by the time its result is
    // compared.
    QObject::connect(alert, &QDialog::finished, [&](int code) { result = code; });

    driver.close(other);
    settle();
    EXPECT_TRUE(alert && alert->isVisible()) << "another tab's closing leaves it";
    // A zero wait that times out means the worker is still blocked in its request, so no answer
    // has been given.
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);

    driver.close(page);
    ASSERT_TRUE(runUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    EXPECT_FALSE(answer.get());
    EXPECT_EQ(result, abortResponse);
    EXPECT_TRUE(runUntil([&] { return alert.isNull() || !alert->isVisible(); }));
}

// A request withdrawn by the core (its call was cancelled, its client left)
// ends its sheet the same way; another request's withdrawal leaves it.
TEST_F(ApprovalTest, ASheetEndsWhenItsRequestIsWithdrawn)
{
    timings.approvalTimeout = 60s;
    TabManager& driver = window().tabManager();
    auto answer =
        std::async(std::launch::async, [&] { return driver.requestApproval(request(ApprovalKind::purchase)); });
    ASSERT_TRUE(runUntil([&] { return shownSheet() != nullptr && shownSheet()->isVisible(); }));
    QPointer<QDialog> alert = shownSheet();
    int result = 0;
    QObject::connect(alert, &QDialog::finished, [&](int code) { result = code; });

    // Withdrawn from a worker while the main thread keeps turning its loop, so neither side waits
    // on a blocked main thread.
    auto other = std::async(std::launch::async, [&] { driver.withdrawApproval("r2"); });
    ASSERT_TRUE(runUntil([&] { return other.wait_for(0s) == std::future_status::ready; }));
    settle();
    EXPECT_TRUE(alert && alert->isVisible()) << "another request's withdrawal leaves it";

    auto withdrawn = std::async(std::launch::async, [&] { driver.withdrawApproval("r1"); });
    ASSERT_TRUE(runUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    EXPECT_FALSE(answer.get());
    EXPECT_EQ(result, abortResponse);
    EXPECT_TRUE(runUntil([&] { return alert.isNull() || !alert->isVisible(); }));
    // A future from std::async blocks in its destructor until its task is done. Waiting here with
    // the loop running keeps the end of the scope from stalling the main thread.
    ASSERT_TRUE(runUntil([&] { return withdrawn.wait_for(0s) == std::future_status::ready; }));
}

// The withdrawal can overtake its request on the way to the window: the
// request then shows nothing and answers no, and leaves no trace behind.
TEST_F(ApprovalTest, ARequestWithdrawnBeforeItsSheetShowsNone)
{
    timings.approvalTimeout = 60s;
    TabManager& driver = window().tabManager();
    auto withdrawn = std::async(std::launch::async, [&] { driver.withdrawApproval("r1"); });
    // The withdrawal has to be complete before the request is made, otherwise the two could arrive
    // in either order.
    ASSERT_TRUE(runUntil([&] { return withdrawn.wait_for(0s) == std::future_status::ready; }));
    auto answer =
        std::async(std::launch::async, [&] { return driver.requestApproval(request(ApprovalKind::purchase)); });
    ASSERT_TRUE(runUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    // Running into the limit would also give false; the 60 s set above is there so that this
    // answer speaks for the withdrawal.
    EXPECT_FALSE(answer.get());
    EXPECT_EQ(shownSheet(), nullptr);

    // The withdrawal was used up: the same id asks again.
    auto again =
        std::async(std::launch::async, [&] { return driver.requestApproval(request(ApprovalKind::navigate)); });
    ASSERT_TRUE(runUntil([&] { return shownSheet() != nullptr && shownSheet()->isVisible(); }));
    button("Approve")->click();
    ASSERT_TRUE(runUntil([&] { return again.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(again.get());
}

TEST_F(ApprovalTest, AnUnansweredSheetClosesAtTheLimitWithFalse)
{
    // The approval limit is left as the fixture has it, since here the limit itself has to close
    // the sheet.
    TabManager& driver = window().tabManager();
    auto answer =
        std::async(std::launch::async, [&] { return driver.requestApproval(request(ApprovalKind::delete_)); });
    ASSERT_TRUE(runUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    EXPECT_FALSE(answer.get());
    EXPECT_TRUE(runUntil([&] { return shownSheet() == nullptr || !shownSheet()->isVisible(); }));
}

TEST_F(ApprovalTest, NoSheetOnTheMainThreadOrWithoutAWindow)
{
    TabManager& driver = window().tabManager();
    // Waiting on the main thread would stop the loop that the sheet needs, so the call answers no
    // at once instead of showing one.
    EXPECT_FALSE(driver.requestApproval(request(ApprovalKind::other)));
    EXPECT_EQ(shownSheet(), nullptr);

    TabManager::Services services;
    services.makePageView = views.factory();
    auto windowless = TabManager::create(std::move(services));
    timings.approvalTimeout = 60s;
    // Asked from a worker, so the refusal comes from the missing window and not from the calling
    // thread.
    auto answer =
        std::async(std::launch::async, [&] { return windowless->requestApproval(request(ApprovalKind::other)); });
    ASSERT_TRUE(runUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    EXPECT_FALSE(answer.get());
}

TEST_F(ApprovalTest, APurchaseIsApprovedOnlyByAnEnabledClick)
{
    timings.approveDelay = 300ms;
    std::vector<bool> answers;
    // Presented directly, so the delay has to be passed by hand. The answers go into a vector
    // because a single bool could not show that a second one came.
    auto sheet = ApprovalSheet::present(
        request(ApprovalKind::purchase), window(), [&](bool approved) { answers.push_back(approved); },
        timings.approveDelay);
    QPushButton* approve = button("Approve");
    ASSERT_NE(approve, nullptr);
    EXPECT_FALSE(approve->isEnabled());
    EXPECT_TRUE(approve->property("destructive").toBool());
    // Sent while the button is still disabled; the same keys are tried again below once it is
    // enabled.
    QTest::keyClick(shownSheet(), Qt::Key_Return);
    QTest::keyClick(shownSheet(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(runUntil([&] { return approve->isEnabled(); }));
    // Puts the focus on the button itself, the case in which Return would normally press a
    // dialog's button.
    approve->setFocus();
    QTest::keyClick(approve, Qt::Key_Return);
    QTest::keyClick(shownSheet(), Qt::Key_Return);
    QTest::keyClick(shownSheet(), Qt::Key_Enter, Qt::ControlModifier);
    settle();
    EXPECT_TRUE(answers.empty()) << "Return never approves a purchase";
    approve->click();
    // The sheet has already been answered, so dismissing it must not add a false after the true.
    sheet->dismiss();
    EXPECT_EQ(answers, std::vector<bool>{true}) << "answered once";
}

TEST_F(ApprovalTest, CommandReturnApprovesAndEscapeDenies)
{
    struct Case {
        ApprovalKind kind;
        int key;
        Qt::KeyboardModifiers modifiers;
        std::vector<bool> expected;
    };
    // An empty list means that the key gives no answer at all: plain Return does nothing, and a
    // login cannot be approved from the keyboard even with Control held.
    const Case cases[] = {
        {ApprovalKind::navigate, Qt::Key_Return, Qt::ControlModifier, {true}},
        {ApprovalKind::navigate, Qt::Key_Return, Qt::NoModifier, {}},
        {ApprovalKind::submitForm, Qt::Key_Escape, Qt::NoModifier, {false}},
        {ApprovalKind::login, Qt::Key_Return, Qt::ControlModifier, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(approvalKindText(c.kind));
        std::vector<bool> answers;
        auto sheet =
            ApprovalSheet::present(request(c.kind), window(), [&](bool approved) { answers.push_back(approved); });
        QDialog* alert = sheet->alert();
        ASSERT_TRUE(runUntil([&] { return alert->isVisible(); }));
        alert->activateWindow();
        // Sent to the widget that has the focus, as a real key press would be, or to the dialog
        // when none has it.
        QTest::keyClick(alert->focusWidget() ? alert->focusWidget() : alert, static_cast<Qt::Key>(c.key), c.modifiers);
        settle();
        EXPECT_EQ(answers, c.expected);
        // Comes after the comparison, because dismissing a sheet that is still unanswered adds a
        // false to `answers`. It also clears the window for the next row.
        sheet->dismiss();
        settle();
    }
}

TEST_F(ApprovalTest, TheSheetShowsItsKindsSymbol)
{
    const std::pair<ApprovalKind, const char*> cases[] = {
        {ApprovalKind::submitForm, "doc.text"},
        {ApprovalKind::purchase, "cart"},
        {ApprovalKind::sendMessage, "paperplane"},
        {ApprovalKind::delete_, "trash"},
        {ApprovalKind::login, "key"},
        {ApprovalKind::navigate, "arrow.up.right.square"},
        {ApprovalKind::other, "hand.raised"},
    };
    for (const auto& [kind, symbol] : cases) {
        SCOPED_TRACE(approvalKindText(kind));
        auto sheet = ApprovalSheet::present(request(kind), window(), [](bool) {});
        const auto* icon = sheet->alert()->findChild<QLabel*>(QStringLiteral("icon"));
        ASSERT_NE(icon, nullptr);
        // The label carries its symbol's name as a property, so the test can compare names and
        // needs no pixels.
        EXPECT_EQ(icon->property(common::symbolProperty).toString().toStdString(), symbol);
        sheet->dismiss();
        settle();
    }
}

TEST_F(ApprovalTest, DismissAnswersNoOnceAndClosesTheSheet)
{
    std::vector<bool> answers;
    auto sheet = ApprovalSheet::present(request(ApprovalKind::other), window(),
                                        [&](bool approved) { answers.push_back(approved); });
    QPointer<QDialog> alert = sheet->alert();
    int result = 0;
    QObject::connect(alert, &QDialog::finished, [&](int code) { result = code; });
    sheet->dismiss();
    // The repeated call finds the request already answered, so the list below holds one false and
    // not two.
    sheet->dismiss();
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_EQ(result, abortResponse);
    // Stricter than a hidden dialog: it must be deleted once the loop turns, even though `sheet`
    // is still held here.
    EXPECT_TRUE(runUntil([&] { return alert.isNull(); }));
}

}  // namespace
}  // namespace tavelin::tabs::test
