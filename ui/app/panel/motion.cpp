#include "ui/app/panel/motion.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QApplication>
#include <QVariantAnimation>

#include "ui/app/tabs/main_thread.h"

namespace tavelin::panel {

namespace {

constexpr double settledWithin = 0.001;

double dampingOf(Spring spring) { return std::clamp(spring.dampingFraction, 0.01, 1.0); }

double angularFrequency(Spring spring) { return 2 * std::numbers::pi / std::max(spring.response, 0.001); }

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

bool desktopReducesMotion()
{
    tabs::checkMainThread("desktopReducesMotion");
    return !QApplication::isEffectEnabled(Qt::UI_General);
}

Motion Motion::fromDesktop() { return Motion(desktopReducesMotion()); }

QVariantAnimation* Motion::play(QObject& owner, Spring spring, std::function<void(double)> step,
                                Repeat repeat) const
{
    tabs::checkMainThread("Motion::play");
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
