#include "ui/app/panel/motion.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QVariantAnimation>

#include "ui/app/common/main_thread.h"

namespace tavelin::panel {

namespace {

constexpr double settledWithin = 0.001;

double dampingOf(Spring spring)
{
    return std::clamp(spring.dampingFraction, 0.01, 1.0);
}

double angularFrequency(Spring spring)
{
    return 2 * std::numbers::pi / std::max(spring.response, 0.001);
}

QDBusPendingCall readSetting(const QDBusConnection& bus, const char* space, const char* key, int timeoutMs)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    call << QString::fromLatin1(space) << QString::fromLatin1(key);
    return bus.asyncCall(call, timeoutMs);
}

// The setting's value, or an invalid variant on an error or no answer.
QVariant settingOf(QDBusPendingCall& pending)
{
    pending.waitForFinished();
    const QDBusMessage reply = pending.reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return {};
    // The portal wraps the value in a variant, and Read's answer is itself one.
    QVariant value = reply.arguments().front();
    while (value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = qvariant_cast<QDBusVariant>(value).variant();
    return value;
}

std::optional<bool> flagOf(const QVariant& value)
{
    if (value.metaType() != QMetaType::fromType<bool>())
        return std::nullopt;
    return value.toBool();
}

// KDE's portal hands the configuration's text; a number is taken as well.
std::optional<double> factorOf(const QVariant& value)
{
    const int type = value.metaType().id();
    if (type != QMetaType::QString && type != QMetaType::Double && type != QMetaType::Int && type != QMetaType::UInt &&
        type != QMetaType::LongLong && type != QMetaType::ULongLong)
        return std::nullopt;
    bool read = false;
    const double factor = type == QMetaType::QString ? value.toString().trimmed().toDouble(&read)
                                                     : value.toDouble(&read);
    if (!read || !std::isfinite(factor))
        return std::nullopt;
    return factor;
}

}  // namespace

double springProgress(Spring spring, double seconds)
{
    if (seconds <= 0)
        return 0;
    const double zeta = dampingOf(spring);
    const double omega = angularFrequency(spring);
    if (zeta >= 1)
        return 1 - (1 + omega * seconds) * std::exp(-omega * seconds);
    const double damped = omega * std::sqrt(1 - zeta * zeta);
    const double decay = std::exp(-zeta * omega * seconds);
    return 1 - decay * (std::cos(damped * seconds) + zeta * omega / damped * std::sin(damped * seconds));
}

double springSettlingSeconds(Spring spring)
{
    const double zeta = dampingOf(spring);
    const double omega = angularFrequency(spring);
    if (zeta < 1) {
        // The oscillation's envelope bounds the distance from 1.
        return std::log(1 / (settledWithin * std::sqrt(1 - zeta * zeta))) / (zeta * omega);
    }
    // (1 + u) e^-u falls monotonically: step u until it is small enough.
    double u = 0;
    while ((1 + u) * std::exp(-u) > settledWithin)
        u += 0.01;
    return u / omega;
}

bool desktopReducesMotion(const DesktopMotionSettings& settings)
{
    // A desktop may answer for another's namespace with that one's
    // defaults, so any switch that is off wins.
    return settings.gnomeAnimations == false ||
           (settings.kdeAnimationDurationFactor && *settings.kdeAnimationDurationFactor <= 0);
}

DesktopMotionSettings readDesktopMotionSettings(const QDBusConnection& bus, std::chrono::milliseconds timeout)
{
    common::checkMainThread("readDesktopMotionSettings");
    if (!bus.isConnected())
        return {};
    const int timeoutMs = int(std::max<std::chrono::milliseconds::rep>(1, timeout.count()));
    // Both asked at once, so a portal being started costs one timeout.
    QDBusPendingCall gnome = readSetting(bus, "org.gnome.desktop.interface", "enable-animations", timeoutMs);
    QDBusPendingCall kde = readSetting(bus, "org.kde.kdeglobals.KDE", "AnimationDurationFactor", timeoutMs);
    return {.gnomeAnimations = flagOf(settingOf(gnome)), .kdeAnimationDurationFactor = factorOf(settingOf(kde))};
}

Motion Motion::fromDesktop()
{
    common::checkMainThread("Motion::fromDesktop");
    // Views are made often and the answer takes a round trip over the bus.
    static const bool reduce = desktopReducesMotion(readDesktopMotionSettings(QDBusConnection::sessionBus()));
    return Motion(reduce);
}

QVariantAnimation* Motion::play(QObject& owner, Spring spring, std::function<void(double)> step, Repeat repeat) const
{
    common::checkMainThread("Motion::play");
    if (reduceMotion_) {
        step(1);
        return nullptr;
    }
    const double settling = springSettlingSeconds(spring);
    auto* animation = new QVariantAnimation(&owner);
    // Linear time in, the spring's position out.
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(std::max(1, int(std::lround(settling * 1000))));
    animation->setLoopCount(repeat == Repeat::endless ? -1 : 1);
    QObject::connect(animation, &QVariantAnimation::valueChanged, animation,
                     [step, spring, settling](const QVariant& value) {
                         const double fraction = value.toDouble();
                         step(fraction >= 1 ? 1.0 : springProgress(spring, fraction * settling));
                     });
    QObject::connect(animation, &QVariantAnimation::finished, animation, [step] { step(1); });
    animation->start(repeat == Repeat::once ? QAbstractAnimation::DeleteWhenStopped
                                            : QAbstractAnimation::KeepWhenStopped);
    return animation;
}

}  // namespace tavelin::panel
