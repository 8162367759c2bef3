// The phone sync model over a real core, its sync service and a real
// profile store, the server on loopback.
#include "ui/app/settings/phone_sync_model.h"

#include <gtest/gtest.h>

#include <fstream>

#include <QDir>
#include <QSignalSpy>

#include "tests/support/sync_test_support.h"
#include "ui/app/library/library_test_support.h"
#include "ui/app/settings/phone_sync_test_support.h"
#include "ui/app/settings/qr_code.h"

namespace tavelin::settings {
namespace {

using bindings::FfiPairedDevice;

// One core, one sync service and one store serve every model of a test, so a server left running
// or a phone left paired is there for the next model too. Members go in reverse order: the
// executor's pool waits for its work while the store and the core still exist.
class PhoneSyncModelTest : public ::testing::Test {
protected:
    // Work goes through the settling executor, so a call on the model returns before its result is
    // in; settle() has to come before reading it.
    std::unique_ptr<PhoneSyncModel> model(std::shared_ptr<tabs::Profile> profile, std::uint16_t port = 0)
    {
        return std::make_unique<PhoneSyncModel>(sync.service, std::nullopt, std::move(profile),
                                                base::Log(logger, "sync"),
                                                PhoneSyncModel::Options{port, work.executor()});
    }

    // Asks the store itself, not the model. A failed read gives an empty optional, which equals
    // neither true nor false, so comparing it with either fails the test.
    std::optional<bool> stored()
    {
        return store.profile->run("reading", [](bindings::TavelinStore& s) { return s.syncEnabled(); });
    }

    // An ASSERT in a helper leaves only the helper; the calling test runs on.
    void storeSetting(bool on)
    {
        ASSERT_TRUE(store.profile->run("writing", [on](bindings::TavelinStore& s) { s.setSyncEnabled(on); }));
    }

    // Pairs a phone named `name` with curl through the model's offer.
    void pair(PhoneSyncModel& m, const std::string& name)
    {
        // Needs a running server, or there is no offer to pair with. The phone talks to the server
        // directly, so the model is told to reload its list afterwards.
        m.beginPairing();
        work.settle();
        ASSERT_TRUE(m.pairing());
        ASSERT_FALSE(::tavelin::test::pair_with_curl(m.pairing()->address, m.pairing()->code, name).empty());
        m.refreshDevices();
        work.settle();
    }

    test::SyncCore sync;
    library::test::StoreFixture store;
    test::SettlingExecutor work;
    // The log lines land in store.log, where the failure test counts them.
    std::shared_ptr<base::Logger> logger =
        std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{store.log});
};

TEST_F(PhoneSyncModelTest, WithoutAServiceNothingHappens)
{
    struct Case {
        std::optional<QString> given;
        QString shown;
    };
    const Case cases[] = {
        {std::nullopt, QStringLiteral("The tavelin core did not start.")},
        {QString::fromLatin1(PhoneSyncModel::mockText),
         QStringLiteral("tavelin runs with the mock agent (TAVELIN_MOCK_AGENT=1).")},
    };
    for (const Case& c : cases) {
        PhoneSyncModel m(nullptr, c.given, store.profile, base::Log(), {0, work.executor()});
        QSignalSpy changes(&m, &PhoneSyncModel::changed);
        // A stored true gives restore() a reason to start, so the silence below comes from the
        // absent service.
        storeSetting(true);
        m.restore();
        m.setEnabled(true);
        m.refreshDevices();
        m.revoke(FfiPairedDevice{"id", "Phone", std::nullopt});
        m.beginPairing();
        work.settle();
        EXPECT_EQ(m.unavailable(), c.shown);
        EXPECT_FALSE(m.hasService());
        // Counted after settle(), so a change that came late from the pool would show as well.
        EXPECT_EQ(changes.count(), 0);
        EXPECT_FALSE(m.status());
    }
    // With a service the text is ignored.
    PhoneSyncModel served(sync.service, QStringLiteral("ignored"), store.profile, base::Log());
    EXPECT_FALSE(served.unavailable());
}

TEST_F(PhoneSyncModelTest, SwitchesAndTheirStoredSetting)
{
    auto m = model(store.profile);
    m->setEnabled(true);
    EXPECT_TRUE(m->busy());
    m->setEnabled(false);  // dropped: a switch is in flight
    work.settle();
    ASSERT_TRUE(m->status());
    // Had the second switch been queued instead of dropped, the server would be stopped here and
    // false stored.
    EXPECT_TRUE(m->status()->running);
    EXPECT_FALSE(m->busy());
    EXPECT_FALSE(m->serverError());
    EXPECT_EQ(stored(), true);

    m->setEnabled(false);
    work.settle();
    EXPECT_FALSE(m->status()->running);
    EXPECT_EQ(stored(), false);

    // Off always stores false, running or not.
    storeSetting(true);
    // The server is already stopped and the store was set to true past the model, so only an
    // unconditional write brings back false.
    m->setEnabled(false);
    work.settle();
    EXPECT_EQ(stored(), false);
    EXPECT_FALSE(m->serverError());
}

TEST_F(PhoneSyncModelTest, FailuresShowTheirTexts)
{
    // A held port: the core's Io text after "Could not start: ", the status
    // read again, nothing stored, the devices reloaded.
    {
        ::tavelin::test::HeldPort held;
        auto m = model(store.profile, held.port());
        m->setEnabled(true);
        work.settle();
        EXPECT_EQ(
            m->serverError(),
            QStringLiteral("Could not start: cannot listen on 127.0.0.1:%1: Address already in use").arg(held.port()));
        ASSERT_TRUE(m->status());
        EXPECT_FALSE(m->status()->running);
        EXPECT_FALSE(m->busy());
        // A setting never written reads as false; storing the wish before trying to listen would
        // leave true here.
        EXPECT_EQ(stored(), false);
        EXPECT_EQ(store.log->count("starting the sync server failed: cannot listen on 127.0.0.1:"), 1u);
    }
    // No store: the server runs, the setting could not be kept.
    {
        auto m = model(nullptr);
        m->setEnabled(true);
        work.settle();
        EXPECT_TRUE(m->status()->running);
        EXPECT_EQ(m->serverError(), QString::fromLatin1(PhoneSyncModel::unsavedText));
        // The service outlives this model, so the server is stopped for the next block.
        m->setEnabled(false);
        work.settle();
    }
    // A failed pairing request clears the old offer and shows the message alone.
    {
        auto m = model(store.profile);
        m->setEnabled(true);
        work.settle();
        m->beginPairing();
        work.settle();
        ASSERT_TRUE(m->pairing());
        ASSERT_TRUE(m->pairingQR());
        // Stopped directly on the service while the model still holds an offer, so the next
        // request fails with something old to clear.
        sync.service->stop();
        m->beginPairing();
        work.settle();
        EXPECT_FALSE(m->pairing());
        EXPECT_FALSE(m->pairingQR());
        EXPECT_EQ(m->pairingError(), QStringLiteral("start the sync server before pairing"));
        m->clearPairing();
        EXPECT_FALSE(m->pairingError());
    }
}

TEST_F(PhoneSyncModelTest, RestoreStartsOnlyForAStoredTrue)
{
    // A plain file stands where the profile's parent folder would be, so no store can be opened
    // below it.
    std::filesystem::path notAFolder = store.dir.path() / "file";
    std::ofstream(notAFolder) << "x";
    struct Case {
        const char* name;
        std::shared_ptr<tabs::Profile> profile;
        std::optional<bool> setting;
        bool running;
    };
    // The cases share one store, so the one that stores true comes last; a case without a setting
    // would otherwise find it and start.
    const Case cases[] = {
        {"stored false", store.profile, false, false},
        {"nothing stored", store.profile, std::nullopt, false},
        {"no store", std::make_shared<tabs::Profile>(notAFolder / "data", logger), std::nullopt, false},
        {"stored true", store.profile, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setting)
            storeSetting(*c.setting);
        auto m = model(c.profile);
        m->restore();
        work.settle();
        // When nothing is started the status is not even read: it stays empty instead of saying
        // "not running".
        EXPECT_EQ(m->status().has_value(), c.running);
        EXPECT_EQ(m->status() && m->status()->running, c.running);
        EXPECT_EQ(stored(), c.setting.value_or(false));
        // Stops the shared server so that the next case does not begin with it running.
        sync.service->stop();
    }
}

TEST_F(PhoneSyncModelTest, RevocationsOneAtATimeAndTheirFailure)
{
    auto m = model(store.profile);
    m->setEnabled(true);
    work.settle();
    pair(*m, "Phone");
    ASSERT_EQ(m->devices().size(), 1u);
    EXPECT_EQ(m->devices()[0].name, "Phone");

    // The id leaves `revoking` only once the list is reloaded; a second
    // revocation of it meanwhile is not sent (it would fail: unknown device).
    std::vector<std::pair<bool, std::size_t>> seen;  // (revoking it, devices) at each change
    QObject::connect(m.get(), &PhoneSyncModel::changed,
                     [&] { seen.emplace_back(!m->revoking().empty(), m->devices().size()); });
    const FfiPairedDevice phone = m->devices()[0];
    // Both calls come before any settling, so the second arrives while the first is still in
    // flight.
    m->revoke(phone);
    m->revoke(phone);
    EXPECT_EQ(m->revoking(), std::set<std::string>{phone.id});
    work.settle();
    EXPECT_TRUE(m->devices().empty());
    EXPECT_FALSE(m->devicesError()) << m->devicesError()->toStdString();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), std::make_pair(false, std::size_t{0}));
    // The pair (false, 1) must not appear: the phone would be listed as if nobody were revoking
    // it, and could be revoked again.
    for (const auto& [revoking, devices] : seen)
        EXPECT_TRUE(revoking || devices == 0);

    // A folder where devices.json was: the save fails.
    pair(*m, "Phone");
    ASSERT_EQ(m->devices().size(), 1u);
    std::filesystem::remove(sync.data() / "devices.json");
    // The inner folder keeps devices.json from being empty, so a plain remove cannot clear it out
    // of the way either.
    std::filesystem::create_directories(sync.data() / "devices.json" / "inside");
    m->revoke(m->devices()[0]);
    work.settle();
    ASSERT_TRUE(m->devicesError());
    EXPECT_TRUE(
        m->devicesError()->startsWith(QStringLiteral("Revoking Phone: Could not read or save the paired devices: ")))
        << m->devicesError()->toStdString();
    // The phone is gone from the list even though the save failed.
    EXPECT_TRUE(m->devices().empty());
    std::filesystem::remove_all(sync.data() / "devices.json");
}

TEST_F(PhoneSyncModelTest, TheQRCodeReadsBackAsTheLink)
{
    auto m = model(store.profile);
    m->setEnabled(true);
    work.settle();
    m->beginPairing();
    work.settle();
    ASSERT_TRUE(m->pairing());
    ASSERT_TRUE(m->pairingQR());
    const QString file = QString::fromStdString((store.dir.path() / "qr.png").string());
    ASSERT_TRUE(m->pairingQR()->save(file));
    int exit = -1;
    const std::string read = ::tavelin::test::run_program({"zbarimg", "--quiet", "--raw", file.toStdString()}, &exit);
    EXPECT_EQ(exit, 0);
    // zbarimg ends the decoded text with a newline.
    EXPECT_EQ(read, m->pairing()->url + "\n");
    // Each module is 8 pixels wide, quiet zone included: 21 modules would give (21 + 2 * 4) * 8 =
    // 232.
    EXPECT_EQ(m->pairingQR()->width() % 8, 0);
    // The largest QR code holds 2331 bytes at correction level M, so 8000 cannot be encoded.
    EXPECT_FALSE(QRCode::image(QString(8000, QLatin1Char('x')), 8));
}

}  // namespace
}  // namespace tavelin::settings
