// The import widgets as built from the model: a row per status, the empty
// lines, the settings tab's first show, and the first-launch sheet's button.

#include "ui/app/library/import_views.h"

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include "ui/app/library/bookmark_test_support.h"
#include "ui/app/library/import_offer_view.h"
#include "ui/app/panel/view_roles.h"
#include "ui/app/tabs/model_test_support.h"

namespace tavelin::library {
namespace {

// A missing label reads as "(none)", so a lost widget fails as a readable text mismatch and not as
// a null dereference. The search is recursive and takes the first match, so with several rows on
// screen the row itself has to be passed, not the view around it.
QString textOf(const QWidget& parent, const char* name)
{
    const auto* label = parent.findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("(none)");
}

// Here "(none)" also serves as an expected value: it is how the table below states that a running
// row has no import button.
QString buttonOf(const QWidget& parent, const char* name)
{
    const auto* button = parent.findChild<QPushButton*>(QString::fromLatin1(name));
    return button ? button->text() : QStringLiteral("(none)");
}

// Builds each row from a hand-made source, with no model behind it, so a case depends on nothing
// but its status and the source's fields.
TEST(ImportRowTest, ShowsEachStatus)
{
    const QString idleLine = QStringLiteral("Bookmarks and history. Passwords and cookies are never imported.");
    struct Case {
        const char* name;
        ImportModel::Status status;
        QString button;
        bool spinner;
        QString detail;
        bool red;
        bool reveal;
    };
    // Each status beside what the row must show for it. Done carries four counts, and {3, 0, 5, 0}
    // must read as 3 bookmarks and 5 history visits, with the zeros leaving no trace in the text.
    // Only the failure is red; only the refusal offers the reveal button.
    const Case cases[] = {
        {"idle", ImportModel::Idle{}, QStringLiteral("Import"), false, idleLine, false, false},
        {"running", ImportModel::Running{}, QStringLiteral("(none)"), true, idleLine, false, false},
        {"done", ImportModel::Done{{3, 0, 5, 0}}, QStringLiteral("Import Again"), false,
         QStringLiteral("Imported 3 bookmarks and 5 history visits."), false, false},
        {"failed", ImportModel::Failed{QStringLiteral("could not read /x/Bookmarks: bad")}, QStringLiteral("Import"),
         false, QStringLiteral("Import failed: could not read /x/Bookmarks: bad"), true, false},
        {"refused", ImportModel::NeedsFullDiskAccess{QStringLiteral("/home/u/Library/Safari/History.db")},
         QStringLiteral("Import"), false,
         QStringLiteral("tavelin cannot read Safari's bookmarks and history: this user may not read "
                        "/home/u/Library/Safari/History.db. Give it read access, then import again."),
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The refused case is the one built as Safari, since its expected text names that browser.
        // It has an empty profile name, so the title is the browser alone; the others are Chrome
        // with "Default" and get the dash and the profile name.
        const bool safari = std::holds_alternative<ImportModel::NeedsFullDiskAccess>(c.status);
        const ImportModel::Source source{
            0,
            bindings::FfiImportSource{safari ? bindings::FfiBrowser::Safari : bindings::FfiBrowser::Chrome,
                                      safari ? "" : "Default", "/home/u/Library/Safari", safari, ""},
            c.status, false};
        int started = 0;
        QStringList revealed;
        ImportRow row(
            source, [&] { ++started; }, [&](const QString& path) { revealed << path; });
        EXPECT_EQ(textOf(row, "name"),
                  safari ? QStringLiteral("Safari") : QStringLiteral("Google Chrome \u2013 Default"));
        EXPECT_EQ(buttonOf(row, "import"), c.button);
        EXPECT_EQ(row.findChild<QProgressBar*>(QStringLiteral("progress")) != nullptr, c.spinner);
        EXPECT_EQ(textOf(row, "detail"), c.detail);
        const auto* detail = row.findChild<QLabel*>(QStringLiteral("detail"));
        ASSERT_NE(detail, nullptr);
        EXPECT_EQ(detail->textFormat(), Qt::PlainText);
        // Both sides are compared as booleans, so this fails when the failure is not red and also
        // when another status is. The red is looked up with the row's own palette, which keeps the
        // check independent of the theme.
        EXPECT_EQ(detail->palette().color(QPalette::WindowText) ==
                      panel::roleColor(panel::ColorRole::red, row.palette()),
                  c.red);
        // The running row has no button to click, and its absence was already checked by text
        // above, so the skip hides nothing.
        if (auto* import = row.findChild<QPushButton*>(QStringLiteral("import"))) {
            QTest::mouseClick(import, Qt::LeftButton);
            EXPECT_EQ(started, 1);
        }
        auto* reveal = row.findChild<QPushButton*>(QStringLiteral("reveal"));
        EXPECT_EQ(reveal != nullptr, c.reveal);
        // The button must hand over the source's folder, /home/u/Library/Safari, and not the
        // History.db path that the refusal carries and the status line names.
        if (reveal) {
            EXPECT_EQ(reveal->text(), QStringLiteral("Show in File Manager"));
            QTest::mouseClick(reveal, Qt::LeftButton);
            EXPECT_EQ(revealed, QStringList{QStringLiteral("/home/u/Library/Safari")});
        }
    }
}

// A profile's name comes from the other browser's files, a failure's
// message from the core: both show as they came.
TEST(ImportRowTest, OutsideTextsShowAsTheyCame)
{
    for (const char* text : test::outsideTexts) {
        SCOPED_TRACE(text);
        const QString outside = QString::fromUtf8(text);
        // The same text goes in twice, as profile name and as failure message, so one row covers
        // both labels.
        const ImportModel::Source source{
            0,
            bindings::FfiImportSource{bindings::FfiBrowser::Chrome, text, "/home/u/.config/google-chrome", false, ""},
            ImportModel::Failed{outside}, false};
        ImportRow row(
            source, [] {}, [](const QString&) {});
        // Finding the label is not enough: text() returns the string as it was set even when the
        // label renders it as markup. The second check looks at whether it would be drawn that
        // way.
        for (const QString& shown :
             {QStringLiteral("Google Chrome \u2013 ") + outside, QStringLiteral("Import failed: ") + outside}) {
            const QLabel* label = test::labelShowing(row, shown);
            ASSERT_NE(label, nullptr) << shown.toStdString();
            EXPECT_FALSE(test::drawsMarkup(*label)) << shown.toStdString();
        }
    }
}

class ImportViewsTest : public test::ImportHomeTest {
protected:
    // Runs before the base fixture is torn down, so work still on the pool ends while the base's
    // members exist.
    ~ImportViewsTest() override { pool.waitForDone(); }
    QThreadPool pool;
};

TEST_F(ImportViewsTest, ListsRowsOrSaysWhyThereAreNone)
{
    int detections = 0;
    std::vector<bindings::FfiImportSource> found;
    // Stands in for the real detection: it counts its calls and returns whatever `found` holds at
    // that moment, so the test can change the result between two shows.
    ImportModel model(profile, notifications, pool, [&] {
        ++detections;
        return found;
    });
    ImportSettings settings(model, {});
    // Building the tab must not detect anything yet; the count of 1 after show() confirms that the
    // first detection belongs to the show. No event loop runs in between, so detection has to
    // finish within show().
    EXPECT_EQ(textOf(settings, "empty"), QStringLiteral("Looking for other browsers\u2026"));
    settings.show();
    EXPECT_EQ(detections, 1);
    EXPECT_EQ(textOf(settings, "empty"), QStringLiteral("No other browsers found on this computer."));

    // Shown again, the pane looks again: profiles made since are found.
    found = {bindings::FfiImportSource{bindings::FfiBrowser::Arc, "", "/a", false, ""},
             bindings::FfiImportSource{bindings::FfiBrowser::Helium, "", "/h", false, ""}};
    // Showing a widget that is already visible sends no show event, so it has to be hidden first
    // for the second detection to run.
    settings.hide();
    settings.show();
    EXPECT_EQ(detections, 2);
    const QList<ImportRow*> rows = settings.findChildren<ImportRow*>();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(textOf(*rows[0], "name"), QStringLiteral("Arc"));
    EXPECT_EQ(textOf(*rows[1], "name"), QStringLiteral("Helium"));
    // Checked without returning to the event loop: an old line merely queued for deletion would
    // still be found here as a child.
    EXPECT_EQ(settings.findChild<QLabel*>(QStringLiteral("empty")), nullptr);
}

TEST_F(ImportViewsTest, ARowsButtonImportsAndTheRowFollows)
{
    ImportModel model(profile, notifications, pool);
    model.detect();
    ImportSourcesView view(model, {});
    view.show();
    QList<ImportRow*> rows = view.findChildren<ImportRow*>();
    ASSERT_EQ(rows.size(), 3);
    QTest::mouseClick(rows[0]->findChild<QPushButton*>(QStringLiteral("import")), Qt::LeftButton);
    // The click changes the model and the view rebuilds its rows, so the earlier pointers may be
    // dangling. The list is fetched again here, and once more after the import ends.
    rows = view.findChildren<ImportRow*>();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_NE(rows[0]->findChild<QProgressBar*>(QStringLiteral("progress")), nullptr);
    EXPECT_EQ(textOf(*rows[0], "detail"),
              QStringLiteral("Bookmarks and history. Passwords and cookies are never imported."));
    ASSERT_TRUE(tabs::test::runUntil([&] { return model.anyDone(); }));
    rows = view.findChildren<ImportRow*>();
    EXPECT_EQ(buttonOf(*rows[0], "import"), QStringLiteral("Import Again"));
    EXPECT_EQ(textOf(*rows[0], "detail"), QStringLiteral("Imported 2 bookmarks and 2 history visits."));
}

TEST_F(ImportViewsTest, TheOfferSaysDoneAfterAnImportAndEscapeClosesIt)
{
    QWidget window;
    window.show();
    ImportModel model(profile, notifications, pool);
    model.detect();
    // A guarded pointer, because the dialog may be gone once it has closed; the check after Escape
    // accepts either a deleted or a hidden offer.
    QPointer<ImportOfferView> offer = new ImportOfferView(model, {}, window);
    EXPECT_EQ(offer->windowModality(), Qt::WindowModal);
    EXPECT_EQ(offer->parentWidget(), &window);
    EXPECT_EQ(textOf(*offer, "heading"), QStringLiteral("Import from another browser?"));
    EXPECT_EQ(textOf(*offer, "informative"),
              QStringLiteral(
                  "Bring your bookmarks and history to tavelin. You can also do this later in Settings > Import."));
    EXPECT_EQ(offer->closeButton().text(), QStringLiteral("Not Now"));
    offer->show();
    // Started on the model and not through a row's button: the offer's close button has to follow
    // the model, whoever began the import.
    model.importSource(2);
    ASSERT_TRUE(tabs::test::runUntil([&] { return model.anyDone(); }));
    EXPECT_EQ(offer->closeButton().text(), QStringLiteral("Done"));
    // Escape rejects a dialog, which emits finished but not accepted, so finished is the signal to
    // watch here. The button further down must close through accept, hence the other spy.
    QSignalSpy finished(offer.data(), &QDialog::finished);
    QTest::keyClick(offer.data(), Qt::Key_Escape);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_FALSE(offer && offer->isVisible());

    // The button closes it too.
    QPointer<ImportOfferView> again = new ImportOfferView(model, {}, window);
    again->show();
    QSignalSpy accepted(again.data(), &QDialog::accepted);
    QTest::mouseClick(&again->closeButton(), Qt::LeftButton);
    EXPECT_EQ(accepted.count(), 1);
}

}  // namespace
}  // namespace tavelin::library
