/*
 * Checks a spring's progress curve, the player that feeds it to a callback, and the decision
 * whether the desktop asks for less motion. The curve, player and decision tests need no bus. The
 * desktop tests share a fixture with a private bus: servePortal puts a fake settings portal on a
 * second thread, answer loads its values, and read then queries it from the main thread over a
 * fresh connection. That order matters, because answer blocks until the portal's thread has run
 * it. A missing portal, a silent one and a dead connection must all read as no setting at all.
 */
#include "ui/app/panel/motion.h"

#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QPointer>
#include <QThread>
#include <QVariantAnimation>

#include <map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ui/app/panel/dbus_test_support.h"
#include "ui/app/tabs/model_test_support.h"

namespace tavelin::panel {
namespace {

using namespace std::chrono_literals;

TEST(MotionTest, SpringsStartAtRestAndSettleAtOne)
{
    // The damping fractions cover the three kinds of spring: below 1 it swings past the end, at 1
    // it arrives without overshoot, above 1 it creeps in more slowly.
    const Spring springs[] = {{0.5, 0.85}, {0.5, 1.0}, {1.4, 1.0}, {0.3, 0.5}, {0.5, 2.0}};
    for (const Spring spring : springs) {
        SCOPED_TRACE(testing::Message() << spring.response << "/" << spring.dampingFraction);
        const double settling = springSettlingSeconds(spring);
        EXPECT_GT(settling, 0);
        EXPECT_EQ(springProgress(spring, 0), 0);
        // At rest when released: the first small step moves it very little.
        EXPECT_LT(springProgress(spring, settling / 1000), 0.001);
        double furthest = 0;
        for (int i = 0; i <= 1000; ++i) {
            const double t = settling * i / 1000;
            const double at = springProgress(spring, t);
            furthest = std::max(furthest, at);
            // Only springs that do not overshoot must never step back; one with a fraction below 1
            // falls again after its peak. The first sample has no earlier one to compare with.
            if (i > 0 && spring.dampingFraction >= 1) {
                EXPECT_GE(at, springProgress(spring, settling * (i - 1) / 1000));
            }
        }
        // A swinging spring passes through 1 before it is settled, so one sample there would prove
        // little; the range up to three settling times must stay close to 1.
        for (double t = settling; t < settling * 3; t += settling / 50)
            EXPECT_NEAR(springProgress(spring, t), 1, 0.001);
        if (spring.dampingFraction >= 1)
            EXPECT_LE(furthest, 1);
        else
            EXPECT_GT(furthest, 1);
    }
    // The plan's spring overshoots by well under a hundredth.
    double furthest = 0;
    // A spring released at rest with damping fraction 0.85 overshoots by exp(-π * 0.85 / sqrt(1 -
    // 0.85²)), about 0.006, so a peak near 1.006 passes.
    for (double t = 0; t < 1; t += 0.001)
        furthest = std::max(furthest, springProgress({0.5, 0.85}, t));
    EXPECT_LT(furthest, 1.01);
}

TEST(MotionTest, ReducedMotionAppliesTheEndAtOnce)
{
    QObject owner;
    std::vector<double> steps;
    // An endless animation must also collapse to one step here, or it would keep moving for
    // someone who asked for less motion.
    for (const auto repeat : {Motion::Repeat::once, Motion::Repeat::endless}) {
        steps.clear();
        EXPECT_EQ(Motion(true).play(
                      owner, {}, [&](double p) { steps.push_back(p); }, repeat),
                  nullptr);
        // No event loop has run since play, so the single step must have been made before it
        // returned.
        EXPECT_EQ(steps, std::vector<double>{1.0});
    }
    EXPECT_TRUE(owner.findChildren<QVariantAnimation*>().isEmpty());
}

TEST(MotionTest, APlayedSpringStepsUpToExactlyOneAndGoes)
{
    QObject owner;
    std::vector<double> steps;
    // The QPointer turns null when the animation is deleted, which lets the wait below notice the
    // end without touching freed memory.
    QPointer<QVariantAnimation> animation =
        Motion(false).play(owner, {0.05, 1.0}, [&](double p) { steps.push_back(p); });
    ASSERT_NE(animation, nullptr);
    EXPECT_EQ(animation->parent(), &owner);
    ASSERT_TRUE(tabs::test::runUntil([&] { return animation.isNull(); }));
    ASSERT_FALSE(steps.empty());
    // The curve only approaches 1, so the exact value shows that the last step lands on the end
    // itself. Damping 1 also rules out any step back in the loop below.
    EXPECT_EQ(steps.back(), 1.0);
    for (std::size_t i = 1; i < steps.size(); ++i)
        EXPECT_GE(steps[i], steps[i - 1]);
}

TEST(MotionTest, ARepeatedSpringStopsWithItsOwner)
{
    auto owner = std::make_unique<QObject>();
    int steps = 0;
    QPointer<QVariantAnimation> animation = Motion(false).play(
        *owner, {0.02, 1.0}, [&](double) { ++steps; }, Motion::Repeat::endless);
    ASSERT_NE(animation, nullptr);
    // Qt repeats an animation without end when its loop count is -1.
    EXPECT_EQ(animation->loopCount(), -1);
    // Loops count from 0, so reaching 2 means that two full passes are over and the spring really
    // repeats.
    ASSERT_TRUE(tabs::test::runUntil([&] { return animation->currentLoop() >= 2; }));
    // The animation is a child of the owner, so it is deleted within this call and its pointer is
    // null right after.
    owner.reset();
    EXPECT_TRUE(animation.isNull());
    const int before = steps;
    tabs::test::settle();
    EXPECT_EQ(steps, before);
}

TEST(MotionTest, TheDesktopsSwitchesDecide)
{
    constexpr auto none = std::nullopt;
    // Each switch may be unset, and either one alone can reduce motion. A KDE factor reduces it
    // only at 0: 0.25 shortens animations but keeps them.
    const struct {
        const char* name;
        std::optional<bool> gnomeAnimations;
        std::optional<double> kdeFactor;
        bool reduces;
    } cases[] = {
        {"no switch", none, none, false},
        {"GNOME animations on", true, none, false},
        {"GNOME animations off", false, none, true},
        {"KDE factor 1", none, 1.0, false},
        {"KDE factor 0.25", none, 0.25, false},
        {"KDE factor 0", none, 0.0, true},
        {"KDE off, GNOME's default on", true, 0.0, true},
        {"GNOME off, KDE's default on", false, 1.0, true},
        {"both on", true, 2.0, false},
    };
    for (const auto& row : cases)
        EXPECT_EQ(desktopReducesMotion({row.gnomeAnimations, row.kdeFactor}), row.reduces) << row.name;
}

using PortalValues = std::map<std::pair<QString, QString>, QVariant>;

// The desktop's settings portal: answers Read from its values as the portal
// does (the value in a variant, in the answer's variant), an unknown key
// with the portal's error; a silent one never answers.
class FakePortal final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    // Only in the portal's thread.
    PortalValues values;
    bool silent = false;

public slots:
    Q_SCRIPTABLE QDBusVariant Read(const QString& space, const QString& key)
    {
        if (silent) {
            // Tells Qt not to send the return value as the reply. No reply follows later either,
            // so the caller waits until its own timeout.
            setDelayedReply(true);
            return {};
        }
        const auto found = values.find({space, key});
        if (found == values.end()) {
            // The error is the whole reply; the value returned after it is not sent.
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                           QStringLiteral("Requested setting not found"));
            return {};
        }
        return QDBusVariant(QVariant::fromValue(QDBusVariant(found->second)));
    }
};

// The portal answers from a thread of its own, as another process would,
// while the reader waits on the main thread.
class DesktopMotionTest : public ::testing::Test {
protected:
    ~DesktopMotionTest() override
    {
        // No call reaches the portal once its thread is gone.
        QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
        // The thread must have ended before the members go, since destroying a running QThread
        // aborts the program. In a test that never started it, both calls return at once.
        thread_.quit();
        thread_.wait();
    }

    void servePortal()
    {
        // Qt delivers D-Bus calls in the thread the object lives in. Left on the main thread, the
        // portal could not answer a reader that blocks there.
        portal_.moveToThread(&thread_);
        thread_.start();
        QDBusConnection service = bus.connect(QStringLiteral("portal"));
        ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal_,
                                           QDBusConnection::ExportScriptableSlots));
        ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    }

    void answer(PortalValues values, bool silent = false)
    {
        // Runs in the portal's thread and waits for it, so the captured references stay alive and
        // the next read sees the new values. The thread must already be running, or this call
        // never returns.
        QMetaObject::invokeMethod(
            &portal_,
            [&] {
                portal_.values = std::move(values);
                portal_.silent = silent;
            },
            Qt::BlockingQueuedConnection);
    }

    DesktopMotionSettings read(std::chrono::milliseconds timeout = 30s)
    {
        // Qt keeps connections by name for the whole process, so each read takes a new one:
        // reader1, reader2 and so on.
        return readDesktopMotionSettings(bus.connect(QStringLiteral("reader%1").arg(++readers_)), timeout);
    }

    // Declared first and so destroyed last, after the thread and the portal that use it.
    test::PrivateBus bus;

private:
    FakePortal portal_;
    QThread thread_;
    int readers_ = 0;
};

const QString gnome = QStringLiteral("org.gnome.desktop.interface");
const QString kde = QStringLiteral("org.kde.kdeglobals.KDE");
const QString animations = QStringLiteral("enable-animations");
const QString factor = QStringLiteral("AnimationDurationFactor");

TEST_F(DesktopMotionTest, TheSwitchesComeFromThePortal)
{
    // The last three columns are the expected results. In the last row a plain QVariant conversion
    // would turn "false" into false and "slow" into 0, and both would reduce motion; values of the
    // wrong type must count as unset instead.
    const struct {
        const char* name;
        PortalValues values;
        std::optional<bool> gnomeAnimations;
        std::optional<double> kdeFactor;
        bool reduces;
    } cases[] = {
        {"GNOME animations off", {{{gnome, animations}, false}}, false, std::nullopt, true},
        {"GNOME animations on", {{{gnome, animations}, true}}, true, std::nullopt, false},
        {"KDE factor 0, as KDE's text", {{{kde, factor}, QStringLiteral("0")}}, std::nullopt, 0.0, true},
        {"KDE factor as a number", {{{kde, factor}, 0.5}}, std::nullopt, 0.5, false},
        {"both", {{{gnome, animations}, true}, {{kde, factor}, 0.0}}, true, 0.0, true},
        {"no such key", {}, std::nullopt, std::nullopt, false},
        {"values of other types",
         {{{gnome, animations}, QStringLiteral("false")}, {{kde, factor}, QStringLiteral("slow")}},
         std::nullopt,
         std::nullopt,
         false},
    };
    ASSERT_TRUE(bus.started());
    servePortal();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        answer(row.values);
        const DesktopMotionSettings settings = read();
        EXPECT_EQ(settings.gnomeAnimations, row.gnomeAnimations);
        EXPECT_EQ(settings.kdeAnimationDurationFactor, row.kdeFactor);
        EXPECT_EQ(desktopReducesMotion(settings), row.reduces);
    }
}

TEST_F(DesktopMotionTest, APortalThatDoesNotAnswerInTimeLeavesMotionOn)
{
    ASSERT_TRUE(bus.started());
    servePortal();
    // The stored value would reduce motion if it got through, so the result below can only come
    // from the missing answer.
    answer({{{gnome, animations}, false}}, true);
    const DesktopMotionSettings settings = read(50ms);
    EXPECT_FALSE(settings.gnomeAnimations);
    EXPECT_FALSE(settings.kdeAnimationDurationFactor);
    EXPECT_FALSE(desktopReducesMotion(settings));
}

TEST_F(DesktopMotionTest, WithoutAPortalOrABusMotionStaysOn)
{
    ASSERT_TRUE(bus.started());
    // The first read finds a bus on which nobody owns the portal's name, the second has no bus at
    // all. The list keeps both results alive for the whole loop.
    for (const DesktopMotionSettings& settings :
         {read(), readDesktopMotionSettings(QDBusConnection(QStringLiteral("never connected")))}) {
        EXPECT_FALSE(settings.gnomeAnimations);
        EXPECT_FALSE(settings.kdeAnimationDurationFactor);
    }
}

}  // namespace
}  // namespace tavelin::panel

#include "motion_test.moc"
