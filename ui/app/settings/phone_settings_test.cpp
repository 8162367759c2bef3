// The iPhone pane and the pairing sheet offscreen, over the phone model of a
// real core; widgets found by their identifiers.
#include "ui/app/settings/phone_settings.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFormLayout>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "tests/support/sync_test_support.h"
#include "ui/app/library/library_test_support.h"
#include "ui/app/settings/phone_sync_test_support.h"
#include "ui/app/settings/settings_window_controller.h"

namespace tavelin::settings {
namespace {

using namespace std::chrono_literals;

// Finds a descendant at any depth by objectName and type. The result is null when nothing matches,
// which the tests use to prove that a control was not built.
template <class W = QWidget>
W* child(const QWidget& parent, const char* name)
{
    return parent.findChild<W*>(QString::fromLatin1(name));
}

// isVisibleTo() asks whether the widget would show if `top` did, so the answer does not depend on
// the window really being on screen. A null widget counts as not shown.
bool shown(const QWidget* widget, const QWidget& top)
{
    return widget != nullptr && widget->isVisibleTo(&top);
}

// The model gets its executor from `work`, so a call it starts stays in flight until
// work.settle(). Tests look at the state before settling for what shows during a call, and
// afterwards for its result.
class PhoneSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Port 0 takes the place of the default 8787, so the tests do not depend on that port
        // being free.
        model = std::make_unique<PhoneSyncModel>(sync.service, std::nullopt, store.profile, base::Log(),
                                                 PhoneSyncOptions{0, work.executor()});
    }

    void TearDown() override
    {
        // The pane holds a reference to the model, so it goes first. Settling next ends the calls
        // in flight while the model still lives, because the model's destructor waits only for its
        // own pool and not for this executor.
        pane.reset();
        work.settle();
        model.reset();
    }

    PhoneSettings& showPane()
    {
        // The sheet reads its clock from the fixture's `now`, so a test moves time by assigning it
        // and then calls refresh() or watchOnce() itself.
        pane = std::make_unique<PhoneSettings>(*model, PairingSheet::Options{[this] { return now; }, 1h, 1h});
        pane->show();
        // Showing the pane starts loading the devices; settling here hands tests a pane whose list
        // has arrived.
        work.settle();
        return *pane;
    }

    // Starts the server through the model rather than the checkbox, for tests whose subject is
    // something else.
    void switchOn()
    {
        model->setEnabled(true);
        work.settle();
        ASSERT_TRUE(model->status() && model->status()->running);
    }

    // Members are destroyed in reverse order, so the model and the pane are declared after the
    // service, store and executor they use.
    test::SyncCore sync;
    library::test::StoreFixture store;
    test::SettlingExecutor work;
    std::unique_ptr<PhoneSyncModel> model;
    std::unique_ptr<PhoneSettings> pane;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// The service is null, so the pane has only the model's unavailable() text to show.
TEST_F(PhoneSettingsTest, WithoutAServiceOnlyTheReasonShows)
{
    PhoneSyncModel mock(nullptr, QString::fromLatin1(PhoneSyncModel::mockText), store.profile, base::Log());
    PhoneSettings view(mock);
    view.show();
    auto* unavailable = child<QLabel>(view, "sync-unavailable");
    ASSERT_NE(unavailable, nullptr);
    EXPECT_EQ(unavailable->text(),
              QStringLiteral("iPhone sync is unavailable: tavelin runs with the mock agent (TAVELIN_MOCK_AGENT=1)."));
    // Null, not merely hidden: without a service these controls do not exist.
    EXPECT_EQ(child(view, "sync-allow"), nullptr);
    EXPECT_EQ(child(view, "sync-pair"), nullptr);
}

// Listing and revoking need the service but not a running server, so both must work while the
// switch is off.
TEST_F(PhoneSettingsTest, OffTheSwitchIsOffYetTheDevicesLoadAndRevoke)
{
    // A phone paired in an earlier run of the server.
    const auto started = sync.service->start({0, "127.0.0.1"});
    const auto offer = sync.service->beginPairing();
    // Pairing goes straight to the service, before the pane exists. An empty result would mean
    // that the phone did not pair.
    ASSERT_FALSE(::tavelin::test::pair_with_curl(offer.address, offer.code, "Phone").empty());
    sync.service->stop();

    PhoneSettings& view = showPane();
    EXPECT_FALSE(child<QCheckBox>(view, "sync-allow")->isChecked());
    EXPECT_FALSE(shown(child(view, "sync-address"), view));
    EXPECT_FALSE(child<QPushButton>(view, "sync-pair")->isEnabled());
    // The "None" label and device rows exclude each other: here the paired phone has a row, and
    // after the revocation below the label takes its place.
    EXPECT_EQ(child(view, "sync-devices-none"), nullptr);
    auto* revoke = child<QPushButton>(view, "device-revoke");
    ASSERT_NE(revoke, nullptr);
    EXPECT_EQ(revoke->accessibleName(), QStringLiteral("Revoke Phone"));
    EXPECT_TRUE(child<QLabel>(view, "device-paired")->text().startsWith(QStringLiteral("Paired ")));

    revoke->click();
    // revoke() marks the device and emits `changed` before its call has run, so the spinner has
    // replaced the button by the time click() returns.
    EXPECT_NE(child<QProgressBar>(view, "device-revoking"), nullptr);
    EXPECT_EQ(child(view, "device-revoke"), nullptr);
    // Settling covers two calls in a row, the revocation and the reload of the list that follows
    // it.
    work.settle();
    EXPECT_EQ(child(view, "device-revoking"), nullptr);
    ASSERT_NE(child<QLabel>(view, "sync-devices-none"), nullptr);
    EXPECT_EQ(child<QLabel>(view, "sync-devices-none")->text(), QStringLiteral("None"));
    (void)started;
}

// The checkbox shows the server's state and not the user's wish, so a click alone must not leave
// it checked.
TEST_F(PhoneSettingsTest, TheSwitchWaitsForItsSwitchAndTheLoopbackAddressWarns)
{
    PhoneSettings& view = showPane();
    auto* allow = child<QCheckBox>(view, "sync-allow");
    allow->click();
    // In flight: disabled, still showing off.
    EXPECT_FALSE(allow->isEnabled());
    EXPECT_FALSE(allow->isChecked());
    work.settle();
    EXPECT_TRUE(allow->isEnabled());
    EXPECT_TRUE(allow->isChecked());
    ASSERT_TRUE(shown(child(view, "sync-address"), view));
    EXPECT_EQ(child<QLabel>(view, "sync-address")->text().toStdString(), *model->status()->address);
    // Whether Tailscale runs depends on the computer running the test, so the warning is checked
    // only when the status reports none.
    if (!model->status()->tailscale) {
        EXPECT_TRUE(shown(child(view, "tailscale-warning"), view));
        EXPECT_FALSE(shown(child(view, "sync-tailscale"), view));
        EXPECT_EQ(child<QLabel>(view, "tailscale-warning-text")->text(), QString::fromLatin1(TailscaleWarning::text));
    }
    EXPECT_TRUE(child<QPushButton>(view, "sync-pair")->isEnabled());
    EXPECT_EQ(child<QPushButton>(view, "sync-pair")->text(), QStringLiteral("Pair iPhone\u2026"));
}

// What the rows shown draw stands the form's spacing apart, off and on: no
// hidden row and no wrapped note leaves a gap (a note as tall as its
// unwrapped width's lines would).
TEST_F(PhoneSettingsTest, ShownRowsStandTheFormsSpacingApart)
{
    PhoneSettings& view = showPane();
    // Wider than the 320 a note may take, so notes wrap at their own limit and not at the pane's
    // edge.
    view.resize(640, 600);
    const auto* form = view.findChild<QFormLayout*>();
    ASSERT_NE(form, nullptr);
    // Measures from the bottom of what one shown row needs to the top of the next. A field at y 10
    // that needs 20 is drawn to 30; if the next starts at 36, the gap is 6.
    const auto gaps = [&] {
        // Showing or hiding a row only schedules a new layout. Handling events and activating the
        // layout bring the positions up to date before they are read.
        QCoreApplication::processEvents();
        view.layout()->activate();
        std::vector<int> found;
        // Empty until the first shown row has been measured, so n shown rows give n - 1 gaps.
        std::optional<int> drawnTo;
        for (int row = 0; row < form->rowCount(); ++row) {
            const QLayoutItem* item = form->itemAt(row, QFormLayout::FieldRole);
            const QWidget* field = item ? item->widget() : nullptr;
            if (!field || !field->isVisibleTo(&view))
                continue;
            // heightForWidth() is negative for a widget whose height does not depend on its width,
            // and the size hint then stands in. The height needed is used rather than the actual
            // one, so a row stretched beyond its content shows up as too wide a gap.
            const int needed = field->heightForWidth(field->width());
            if (drawnTo)
                found.push_back(field->y() - *drawnTo);
            drawnTo = field->y() + (needed > 0 ? needed : field->sizeHint().height());
        }
        return found;
    };
    const int spacing = form->verticalSpacing();
    const std::vector<int> off = gaps();
    // The expected vector has as many entries as were found, so this checks every gap, whatever
    // their number.
    EXPECT_EQ(off, std::vector<int>(off.size(), spacing));
    EXPECT_FALSE(shown(child(view, "sync-address"), view));
    switchOn();
    ASSERT_TRUE(shown(child(view, "sync-address"), view));
    const std::vector<int> on = gaps();
    // One more shown row means one more gap.
    EXPECT_EQ(on.size(), off.size() + 1);
    EXPECT_EQ(on, std::vector<int>(on.size(), spacing));
}

// An accessibility tool toggles the switch without a click: the server still
// follows it, and the box shows the server, not the toggle.
TEST_F(PhoneSettingsTest, AnAccessibilityToggleSwitchesTheServer)
{
    PhoneSettings& view = showPane();
    auto* allow = child<QCheckBox>(view, "sync-allow");
    // The second pass starts from the running server that the first one left, so the order true,
    // false matters.
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        ASSERT_TRUE(library::test::accessibleToggle(*allow));
        EXPECT_FALSE(allow->isEnabled());
        // While the call is in flight the box must still show the old state: unchecked in the
        // first pass, checked in the second.
        EXPECT_EQ(allow->isChecked(), !on);
        work.settle();
        ASSERT_TRUE(model->status());
        EXPECT_EQ(model->status()->running, on);
        EXPECT_EQ(allow->isChecked(), on);
        EXPECT_EQ(child<QPushButton>(view, "sync-pair")->isEnabled(), on);
    }
}

// In the Settings window the rows that come with the running server make the
// window higher rather than squeezing the pane.
TEST_F(PhoneSettingsTest, TheSettingsWindowGrowsWhenTheServerStarts)
{
    SettingsModel settings(store.profile);
    QThreadPool importPool;
    library::ImportModel import{store.profile, store.notifications, importPool,
                                [] { return std::vector<bindings::FfiImportSource>{}; }};
    SettingsWindowController window(library::LibraryServices{store.profile, store.notifications, nullptr, {}}, settings,
                                    *model, import, QStringLiteral("0.1.0"), QString());
    window.show();
    window.select(3);
    work.settle();
    // Layout changes are posted as events, so they are handled before the height is read, here and
    // again after the switch.
    QCoreApplication::processEvents();
    const int before = window.height();
    child<QCheckBox>(window, "sync-allow")->click();
    work.settle();
    QCoreApplication::processEvents();
    auto* address = child(window, "sync-address");
    ASSERT_TRUE(shown(address, window));
    EXPECT_GT(window.height(), before);
    // This local hides the fixture's `pane`; the one measured here belongs to the window.
    const QWidget* pane = child(window, "phone-settings");
    // At or above its size hint the pane has room for its rows; a window that had kept its height
    // would have pressed it below that.
    EXPECT_GE(pane->height(), pane->sizeHint().height());
    EXPECT_GE(address->height(), address->sizeHint().height());
}

// Follows one sheet from the request through countdown and expiry to a paired phone, moving the
// clock by hand.
TEST_F(PhoneSettingsTest, TheSheetCountsDownAndCatchesTheNewPhone)
{
    switchOn();
    PhoneSettings& view = showPane();
    child<QPushButton>(view, "sync-pair")->click();
    PairingSheet* sheet = view.pairingSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->parentWidget(), view.window());
    // The offer has not arrived yet, so the sheet shows its spinner; the code and address can be
    // read only after settling.
    EXPECT_TRUE(shown(child(*sheet, "pairing-spinner"), *sheet));
    work.settle();
    ASSERT_TRUE(model->pairing());
    // The expiry comes as seconds and nanoseconds since the epoch. Adding both keeps the fraction,
    // so the cases below sit exactly as far from the end as they say.
    const auto expires =
        std::chrono::system_clock::time_point(std::chrono::seconds(model->pairing()->expiresAt.seconds)) +
        std::chrono::nanoseconds(model->pairing()->expiresAt.nanoseconds);

    auto* code = child<QLabel>(*sheet, "pairing-code");
    EXPECT_EQ(code->text().toStdString(), model->pairing()->code);
    const QString digits = code->text();
    // The accessible name sets the six characters apart with spaces, so a screen reader can read
    // them one by one.
    EXPECT_EQ(code->accessibleName(), QStringLiteral("Pairing code %1 %2 %3 %4 %5 %6")
                                          .arg(digits[0])
                                          .arg(digits[1])
                                          .arg(digits[2])
                                          .arg(digits[3])
                                          .arg(digits[4])
                                          .arg(digits[5]));
    EXPECT_EQ(child<QLabel>(*sheet, "pairing-address")->text().toStdString(), model->pairing()->address);
    if (!model->status()->tailscale) {
        EXPECT_TRUE(shown(child(*sheet, "tailscale-warning"), *sheet));
    }
    auto opacity = [&] {
        return static_cast<QGraphicsOpacityEffect*>(child(*sheet, "pairing-qr")->graphicsEffect())->opacity();
    };
    struct Case {
        std::chrono::milliseconds left;
        const char* expires;  // null: expired
    };
    // Time left is rounded up to whole seconds: 299.5 s shows as 5:00, and 0.2 s still shows as
    // 0:01. Exactly zero already counts as expired, so "0:00" never appears.
    const Case cases[] = {{299500ms, "Expires in 5:00"},
                          {61000ms, "Expires in 1:01"},
                          {200ms, "Expires in 0:01"},
                          {0ms, nullptr},
                          {-5000ms, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.left.count());
        // A negative `left` puts the clock after the expiry: -5000 ms is five seconds past it.
        now = expires - c.left;
        sheet->refresh();
        const bool expired = c.expires == nullptr;
        EXPECT_EQ(shown(child(*sheet, "pairing-expired"), *sheet), expired);
        EXPECT_EQ(shown(child(*sheet, "get-new-code"), *sheet), expired);
        EXPECT_EQ(shown(child(*sheet, "pairing-expires"), *sheet), !expired);
        if (!expired) {
            EXPECT_EQ(child<QLabel>(*sheet, "pairing-expires")->text(), QString::fromLatin1(c.expires));
        }
        // An expired offer stays in place but faded and struck through.
        EXPECT_DOUBLE_EQ(opacity(), expired ? 0.15 : 1.0);
        EXPECT_EQ(code->font().strikeOut(), expired);
    }
    // The last case left the sheet expired. Setting the clock back to 100 s before the end makes
    // the offer current again before the phone uses it.
    now = expires - 100s;
    sheet->refresh();

    // The phone pairs with the code shown; the next look finds it.
    ASSERT_FALSE(::tavelin::test::pair_with_curl(child<QLabel>(*sheet, "pairing-address")->text().toStdString(),
                                                 code->text().toStdString(), "Phone")
                     .empty());
    sheet->watchOnce();
    work.settle();
    ASSERT_TRUE(sheet->paired());
    EXPECT_TRUE(shown(child(*sheet, "paired-label"), *sheet));
    EXPECT_EQ(child<QLabel>(*sheet, "paired-label")->text(), QStringLiteral("Paired with Phone"));
    EXPECT_EQ(child<QPushButton>(*sheet, "pairing-close")->text(), QStringLiteral("Done"));
    // Once a phone has paired, the offer is used up and the model no longer holds it.
    EXPECT_FALSE(model->pairing());

    // The spy must exist before the key press, since it records only later signals. The result
    // code tells Return on "Done" from a cancelled sheet.
    QSignalSpy finished(sheet, &QDialog::finished);
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Accepted);
    EXPECT_EQ(model->devices().size(), 1u);
}

// A phone names itself, and the core's messages quote what they were given:
// every label shows such text as it came, never as markup.
TEST_F(PhoneSettingsTest, OutsideTextsShowAsTheyCame)
{
    switchOn();
    PhoneSettings& view = showPane();
    // Phones from earlier passes stay paired, so the list grows, and each pass finds its own row
    // by the text.
    for (const char* text : library::test::outsideTexts) {
        const QString name = QString::fromUtf8(text);
        SCOPED_TRACE(text);
        // A second model without a service shows the same text as its reason, which covers that
        // label too.
        PhoneSyncModel unavailable(nullptr, name, store.profile, base::Log());
        PhoneSettings reason(unavailable);
        const QLabel* note = library::test::labelShowing(reason, QStringLiteral("iPhone sync is unavailable: ") + name);
        ASSERT_NE(note, nullptr);
        EXPECT_FALSE(library::test::drawsMarkup(*note));

        child<QPushButton>(view, "sync-pair")->click();
        PairingSheet* sheet = view.pairingSheet();
        ASSERT_NE(sheet, nullptr);
        work.settle();
        ASSERT_TRUE(model->pairing());
        ASSERT_FALSE(
            ::tavelin::test::pair_with_curl(model->pairing()->address, model->pairing()->code, name.toStdString())
                .empty());
        sheet->watchOnce();
        work.settle();
        ASSERT_TRUE(sheet->paired());
        const QLabel* paired = library::test::labelShowing(*sheet, QStringLiteral("Paired with ") + name);
        ASSERT_NE(paired, nullptr);
        EXPECT_FALSE(library::test::drawsMarkup(*paired));
        // Closes the sheet so that the next pass opens a new one with a new offer.
        QTest::keyClick(sheet, Qt::Key_Return);
        work.settle();

        const QLabel* row = library::test::labelShowing(view, name);
        ASSERT_NE(row, nullptr);
        EXPECT_FALSE(library::test::drawsMarkup(*row));
    }
}

// The request belongs to the model and not to the sheet, so closing the sheet does not cancel it.
TEST_F(PhoneSettingsTest, EscapeWhileFetchingClosesAndTheOfferStillArrives)
{
    switchOn();
    PhoneSettings& view = showPane();
    child<QPushButton>(view, "sync-pair")->click();
    PairingSheet* sheet = view.pairingSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(child<QPushButton>(*sheet, "pairing-close")->text(), QStringLiteral("Cancel"));
    QSignalSpy finished(sheet, &QDialog::finished);
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_EQ(finished.count(), 1);
    work.settle();
    // The pane keeps only a QPointer, which turns null once the closed sheet is deleted.
    EXPECT_EQ(view.pairingSheet(), nullptr);
    EXPECT_TRUE(model->pairing());

    // A failed request shows its text and "Try Again".
    sync.service->stop();
    // The server was stopped directly on the service, so the model has not heard of it. Enabling
    // the button by hand lets the click through whatever state the pane shows.
    child<QPushButton>(view, "sync-pair")->setEnabled(true);
    child<QPushButton>(view, "sync-pair")->click();
    work.settle();
    sheet = view.pairingSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(shown(child(*sheet, "pairing-error"), *sheet));
    // The core's own message, passed on unchanged by SyncFailure.
    EXPECT_EQ(child<QLabel>(*sheet, "pairing-error")->text(), QStringLiteral("start the sync server before pairing"));
    EXPECT_TRUE(shown(child(*sheet, "try-again"), *sheet));
    sheet->reject();
    // Closing the sheet also drops the failure from the model.
    EXPECT_FALSE(model->pairingError());
}

}  // namespace
}  // namespace tavelin::settings
