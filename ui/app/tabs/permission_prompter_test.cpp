/*
 * Checks the prompter from both ends. The static helpers are run against tables of inputs, without
 * any window. The other tests send a request to a page's delegate, press a button on the sheet
 * that appears on a visible window, then compare the answers received with the decisions kept and
 * the prompts still open. Sheets are found again as children of the window after each request,
 * since the request itself returns nothing. One test makes its own prompter, so that it can drop
 * it while a sheet is still up.
 */
#include "ui/app/tabs/permission_prompter.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "ui/app/common/symbol_icons.h"
#include "ui/app/tabs/approval_sheet.h"
#include "ui/app/tabs/model_test_support.h"

namespace tavelin::tabs::test {
namespace {

// The same values as PermissionPrompter::order. Each is a single bit, so requests combine with |:
// camera | microphone is 3.
constexpr unsigned camera = 1;
constexpr unsigned microphone = 2;
constexpr unsigned location = 4;
constexpr unsigned notify = 8;

// Camera and microphone alone share one piece, so the C locale gives the same text as en_US. As
// soon as a third bit joins, each has its own piece and the locale's list rules show: en_US puts
// "and" before the last, C only a comma.
TEST(PermissionPhrase, JoinsThePiecesAsTheLocaleDoes)
{
    struct Case {
        std::vector<unsigned> bits;
        const char* locale;
        const char* expected;
    };
    const Case cases[] = {
        {{camera}, "en_US", "use your camera."},
        {{camera, microphone}, "en_US", "use your camera and microphone."},
        {{camera, microphone}, "C", "use your camera and microphone."},
        {{microphone}, "en_US", "use your microphone."},
        {{location, notify}, "en_US", "know your location and show notifications."},
        {{camera, microphone, location}, "en_US", "use your camera, use your microphone, and know your location."},
        {{camera, location}, "C", "use your camera, know your location."},
        {{notify}, "C", "show notifications."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The locale is passed in, so the process default plays no part here.
        EXPECT_EQ(PermissionPrompter::phrase(c.bits, QLocale(QString::fromLatin1(c.locale))), c.expected);
    }
}

TEST(PermissionPhrase, PartsFollowTheFixedOrderAndIgnoreOtherBits)
{
    // 8 | 1 | 4 is 13 and comes back lowest bit first, whatever order it was written in. Of 0x30 |
    // 2 only the 2 is known; 0x100 holds no known bit and gives an empty list.
    EXPECT_EQ(PermissionPrompter::parts(8 | 1 | 4), (std::vector<unsigned>{1, 4, 8}));
    EXPECT_EQ(PermissionPrompter::parts(0x30 | 2), (std::vector<unsigned>{2}));
    EXPECT_TRUE(PermissionPrompter::parts(0x100).empty());
}

TEST(PermissionPhrase, TheSiteIsTheOriginsHost)
{
    // Scheme and port go, an IPv6 host keeps its brackets, and a text without a host comes back
    // whole, so a sheet never names an empty site. The second literal is split because a hex
    // escape takes in every hex digit after it, and the c of "cher" is one.
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:8123/", "127.0.0.1"},
        {"https://b\xC3\xBC"
         "cher.example",
         "xn--bcher-kva.example"},
        {"http://[::1]:9000/", "[::1]"},
        {"not an origin", "not an origin"},
        {"file:///home/u/a.html", "file:///home/u/a.html"},  // no host
        {"null", "null"},
    };
    for (const auto& [origin, expected] : cases) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(PermissionPrompter::siteName(QString::fromUtf8(origin)), QString::fromUtf8(expected));
    }
}

// Gives the manager a shown window before each test, because a request without a window is denied
// before any sheet is made.
class PermissionPrompterTest : public ModelTest {
protected:
    void SetUp() override
    {
        // The prompter's sentences are joined by the default locale, which is process-wide. Fixing
        // it keeps the expected texts independent of the machine, and TearDown leaves C for the
        // tests that follow.
        QLocale::setDefault(QLocale(QStringLiteral("en_US")));
        window_.resize(800, 600);
        window_.show();
        manager().setWindow(&window_);
    }
    void TearDown() override { QLocale::setDefault(QLocale::c()); }

    // Asks through the page of `tab`, as the engine does; the answers land in `answers`.
    void ask(Tab& tab, unsigned permissions, const QString& origin, std::uint64_t promptID, std::vector<bool>& answers)
    {
        // `answers` is captured by reference and must outlive the sheet. Each call appends, so the
        // vector's length also shows an answer given twice or not at all.
        view(tab).delegate()->pageRequestsPermissions(permissions, origin, promptID,
                                                      [&answers](bool allow) { answers.push_back(allow); });
    }

    // The visible dialogs directly under `window`, oldest first, an order the two-sheet test
    // relies on. The visibility check matters because an ended dialog can remain a child until its
    // deferred deletion runs.
    [[nodiscard]] QList<QDialog*> sheets(QWidget& window) const
    {
        QList<QDialog*> shown;
        for (QDialog* dialog : window.findChildren<QDialog*>(Qt::FindDirectChildrenOnly))
            if (dialog->isVisible())
                shown << dialog;
        return shown;
    }
    // The newest visible sheet, or null when none is up. The cast only serves findChildren, which
    // hands out mutable children; the window is not changed.
    [[nodiscard]] QDialog* sheet() const
    {
        const QList<QDialog*> shown = sheets(const_cast<QWidget&>(window_));
        return shown.isEmpty() ? nullptr : shown.back();
    }
    // The sheet must have a label with this objectName, as the result of the lookup is used
    // directly.
    static QString text(QDialog& sheet, const char* label)
    {
        return sheet.findChild<QLabel*>(QString::fromLatin1(label))->text();
    }
    // Matches the whole button text and gives null when no button has it, so press() needs a title
    // the sheet really shows. click() runs the handlers before it returns, which lets a test check
    // the answers on the very next line.
    static QPushButton* button(QDialog& sheet, const QString& title)
    {
        for (QPushButton* candidate : sheet.findChildren<QPushButton*>())
            if (candidate->text() == title)
                return candidate;
        return nullptr;
    }
    static void press(QDialog& sheet, const char* title) { button(sheet, QString::fromUtf8(title))->click(); }

    // The origin handed over with each request, and so the key to look decisions up by. It has no
    // trailing slash, unlike the address the tests open.
    const QString site = QStringLiteral("https://cam.example");
    QWidget window_;
};

// One request for two bits (3) makes one sheet and one answer but two separate decisions. That is
// why the later request for the camera alone is allowed without asking.
TEST_F(PermissionPrompterTest, CameraAndMicrophoneAskOnceAndAllowIsRemembered)
{
    Tab& tab = openPage("https://cam.example/");
    std::vector<bool> answers;
    ask(tab, camera | microphone, site, 3, answers);
    QDialog* shown = sheet();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(sheets(window_).size(), 1);
    EXPECT_EQ(shown->windowModality(), Qt::WindowModal);
    EXPECT_EQ(shown->parentWidget(), &window_);
    // A sheet as the approvals' are: one size, no minimise or maximise, the
    // message in the body and only the application's name on the title bar.
    EXPECT_EQ(shown->windowFlags() & Qt::WindowType_Mask, Qt::Dialog);
    EXPECT_FALSE(shown->windowFlags() & (Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint));
    EXPECT_EQ(shown->windowTitle(), QStringLiteral("tavelin"));
    settle();
    // Equal minimum and maximum sizes are what stops the user from resizing the sheet.
    EXPECT_EQ(shown->minimumSize(), shown->maximumSize()) << "one size";
    EXPECT_EQ(text(*shown, "message"), "cam.example wants to use your camera and microphone.");
    EXPECT_EQ(text(*shown, "informative"), "tavelin remembers your answer for this site until you quit.");
    EXPECT_EQ(shown->findChild<QLabel*>("icon")->property(common::symbolProperty).toString(), "video");
    // Listed because its id, 3, is not 0; the entry has to go once the sheet is answered.
    EXPECT_EQ(manager().permissions().openPrompts().count(3), 1u);
    EXPECT_TRUE(answers.empty());

    press(*shown, "Allow");
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_EQ(manager().permissions().decisions(site), (std::map<unsigned, bool>{{camera, true}, {microphone, true}}));
    EXPECT_TRUE(manager().permissions().openPrompts().empty());

    // The second answer arrives inside ask() itself, with no sheet in between.
    ask(tab, camera, site, 4, answers);
    EXPECT_EQ(answers, (std::vector<bool>{true, true}));
    EXPECT_EQ(sheet(), nullptr);
}

// With the camera already allowed, camera | location (5) asks for the location only, yet the
// answer given back covers the whole request. Denying it returns false while the camera's own
// decision stays allowed.
TEST_F(PermissionPrompterTest, OnlyUndecidedBitsAreAskedForAndOneDenialDeniesAll)
{
    Tab& tab = openPage("https://cam.example/");
    std::vector<bool> answers;
    ask(tab, camera, site, 1, answers);
    press(*sheet(), "Allow");

    ask(tab, camera | location, site, 2, answers);
    ASSERT_NE(sheet(), nullptr);
    EXPECT_EQ(text(*sheet(), "message"), "cam.example wants to know your location.");
    EXPECT_EQ(sheet()->findChild<QLabel*>("icon")->property(common::symbolProperty).toString(), "location");
    press(*sheet(), "Don't Allow");
    EXPECT_EQ(answers, (std::vector<bool>{true, false}));
    EXPECT_EQ(manager().permissions().decisions(site), (std::map<unsigned, bool>{{camera, true}, {location, false}}));

    // The denied location denies the whole request, the microphone stays undecided.
    ask(tab, microphone | location, site, 3, answers);
    EXPECT_EQ(answers, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(sheet(), nullptr);
    EXPECT_EQ(manager().permissions().decisions(site).count(microphone), 0u);
}

// Buttons in a QDialog are autoDefault unless told otherwise, and Return would then press one, so
// both flags must be off for a stray key not to grant anything. Escape, unlike a quit or a
// withdrawal, is a real denial and is remembered.
TEST_F(PermissionPrompterTest, ReturnPressesNothingAndEscapeDenies)
{
    Tab& tab = openPage("https://cam.example/");
    std::vector<bool> answers;
    ask(tab, notify, site, 5, answers);
    QDialog* shown = sheet();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->findChild<QLabel*>("icon")->property(common::symbolProperty).toString(), "bell");
    for (QPushButton* button : shown->findChildren<QPushButton*>()) {
        EXPECT_FALSE(button->isDefault()) << button->text().toStdString();
        EXPECT_FALSE(button->autoDefault()) << button->text().toStdString();
    }
    QTest::keyClick(shown, Qt::Key_Return);
    QTest::keyClick(shown, Qt::Key_Enter);
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(shown->isVisible());
    QTest::keyClick(shown, Qt::Key_Escape);
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_EQ(manager().permissions().decisions(site), (std::map<unsigned, bool>{{notify, false}}));
}

// Goes through the sheet what the siteName table checks alone: without a host to show, the message
// starts with the text as received.
TEST_F(PermissionPrompterTest, AnOriginThatIsNoURLIsShownAsItCame)
{
    Tab& tab = openPage("https://cam.example/");
    std::vector<bool> answers;
    ask(tab, location, QStringLiteral("odd origin"), 6, answers);
    ASSERT_NE(sheet(), nullptr);
    EXPECT_EQ(text(*sheet(), "message"), "odd origin wants to know your location.");
}

// Only the id of the open prompt, 9, may end the sheet; 8 and 0 must leave it standing.
TEST_F(PermissionPrompterTest, AWithdrawnPromptClosesWithoutAnAnswer)
{
    Tab& tab = openPage("https://cam.example/");
    std::vector<bool> answers;
    ask(tab, camera, site, 9, answers);
    // A QPointer, because ending the sheet may delete it; gone and hidden both count as closed
    // below.
    QPointer<QDialog> shown = sheet();
    ASSERT_TRUE(shown);
    view(tab).delegate()->pageDidDismissPermissionPrompt(8);  // unknown: nothing
    view(tab).delegate()->pageDidDismissPermissionPrompt(0);
    EXPECT_TRUE(shown && shown->isVisible());

    view(tab).delegate()->pageDidDismissPermissionPrompt(9);
    EXPECT_TRUE(!shown || !shown->isVisible());
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(manager().permissions().decisions(site).empty());
    EXPECT_TRUE(manager().permissions().openPrompts().empty());
}

// Id 0 marks a prompt that cannot be withdrawn, so it is left out of the open prompts. Its sheet
// is ended here by a result that means neither allow nor deny, and so nothing is passed on or
// stored.
TEST_F(PermissionPrompterTest, AQuitsAbortEndsASheetWithoutAnAnswer)
{
    Tab& tab = openPage("https://cam.example/");
    std::vector<bool> answers;
    ask(tab, camera, site, 0, answers);  // no withdrawable prompt: not among the open ones
    ASSERT_NE(sheet(), nullptr);
    EXPECT_TRUE(manager().permissions().openPrompts().empty());
    sheet()->done(abortResponse);
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(manager().permissions().decisions(site).empty());
}

// The second request comes while the camera is still undecided, so it gets a sheet of its own
// instead of waiting for the first. Answering them in reverse shows that neither press touches the
// other sheet, and that the store goes from denied to allowed.
TEST_F(PermissionPrompterTest, TwoSheetsOnOneWindowAreAnsweredApart)
{
    Tab& tab = openPage("https://cam.example/");
    std::vector<bool> first;
    std::vector<bool> second;
    ask(tab, camera, site, 1, first);
    ask(tab, camera, site, 2, second);  // weighed before the first answer
    const QList<QDialog*> shown = sheets(window_);
    ASSERT_EQ(shown.size(), 2);
    press(*shown[1], "Don't Allow");
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second, std::vector<bool>{false});
    press(*shown[0], "Allow");
    EXPECT_EQ(first, std::vector<bool>{true});
    // The later answer is the one remembered.
    EXPECT_EQ(manager().permissions().decisions(site), (std::map<unsigned, bool>{{camera, true}}));
}

// Each manager keeps its own decisions, so the same origin and bit must be asked for again in a
// second window.
TEST_F(PermissionPrompterTest, AnotherWindowDoesNotKnowTheDecision)
{
    Tab& tab = openPage("https://cam.example/");
    std::vector<bool> answers;
    ask(tab, camera, site, 1, answers);
    press(*sheet(), "Allow");

    QWidget otherWindow;
    otherWindow.show();
    auto other = makeManager();
    other->setWindow(&otherWindow);
    Tab& elsewhere = other->open("https://cam.example/", true, nullptr, std::nullopt, FirstVisit::record, false);
    std::vector<bool> otherAnswers;
    ask(elsewhere, camera, site, 2, otherAnswers);
    EXPECT_TRUE(otherAnswers.empty());
    EXPECT_EQ(sheets(otherWindow).size(), 1);
    // Ended before the test returns: `otherAnswers` is destroyed ahead of `otherWindow`, so a
    // sheet left open would outlive the vector its answer writes to.
    sheets(otherWindow).front()->done(abortResponse);
}

// The denial is given at once but not stored, as the user never made it. A later request with a
// window would still be asked.
TEST_F(PermissionPrompterTest, NoWindowDeniesWithoutASheet)
{
    Tab& tab = openPage("https://cam.example/");
    manager().windowDidClose();
    std::vector<bool> answers;
    ask(tab, camera, site, 1, answers);
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_EQ(sheet(), nullptr);
    EXPECT_TRUE(manager().permissions().decisions(site).empty());
}

// The sheet belongs to the window, not to the prompter, so it stays up after the reset and the
// waiting page still gets its answer.
TEST_F(PermissionPrompterTest, APrompterGoneBeforeTheAnswerStillPassesItOn)
{
    auto prompter = PermissionPrompter::create();
    std::vector<bool> answers;
    prompter->request(location, site, 4, &window_, [&](bool allow) { answers.push_back(allow); });
    QPointer<QDialog> shown = sheet();
    ASSERT_TRUE(shown);
    prompter.reset();
    press(*shown, "Allow");
    EXPECT_EQ(answers, std::vector<bool>{true});
}

}  // namespace
}  // namespace tavelin::tabs::test
