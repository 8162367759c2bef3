#pragma once
// Motion of the panel's views: springs played by QVariantAnimation, and the
// reduce-motion switch (the desktop's animation switch unless a test or a
// caller gives its own). With reduced motion nothing animates: the end state
// is applied at once.
//
// Threads: main thread only.

#include <chrono>
#include <functional>
#include <optional>

class QDBusConnection;
class QObject;
class QVariantAnimation;

namespace tavelin::panel {

// A spring released at rest from 0 towards 1: `response` is its period
// undamped, in seconds; a damping fraction of 1 never overshoots, smaller
// ones overshoot a little.
struct Spring {
    double response = 0.5;
    double dampingFraction = 1.0;
};

// Where `spring` is `seconds` after its release (above 1 while it
// overshoots). Damping fractions above 1 count as 1.
[[nodiscard]] double springProgress(Spring spring, double seconds);
// The time after which `spring` stays within 0.1 % of 1.
[[nodiscard]] double springSettlingSeconds(Spring spring);

// The desktop's own animation switches, as its settings portal reports
// them; empty where the desktop has no such switch or did not answer.
struct DesktopMotionSettings {
    // GNOME's "enable-animations".
    std::optional<bool> gnomeAnimations;
    // KDE's "AnimationDurationFactor": 0 turns animations off.
    std::optional<double> kdeAnimationDurationFactor;
};

// True when a switch the desktop has asks for no animation; without any
// switch, motion stays on.
[[nodiscard]] bool desktopReducesMotion(const DesktopMotionSettings& settings);

// Reads the switches from the settings portal on `bus`, waiting at most
// `timeout` for its answers. No bus, no portal, an error or no answer in
// time leave a switch empty. Blocks the calling thread meanwhile.
[[nodiscard]] DesktopMotionSettings readDesktopMotionSettings(
    const QDBusConnection& bus, std::chrono::milliseconds timeout = std::chrono::milliseconds(250));

class Motion {
public:
    enum class Repeat { once, endless };  // (Qt defines `forever` as a macro)

    explicit Motion(bool reduceMotion) : reduceMotion_(reduceMotion) {}
    // From the desktop's switch on the session bus, read the first time it
    // is asked for and kept for the rest of the process.
    [[nodiscard]] static Motion fromDesktop();

    [[nodiscard]] bool reducesMotion() const { return reduceMotion_; }

    // Plays `spring`, calling `step` with its progress on every frame and,
    // when played once, with exactly 1 at the end; a repeated one starts
    // again from 0 after each round. The animation
    // belongs to `owner`: it stops when the owner goes; one played once
    // deletes itself when it ends. With reduced motion `step(1)` runs now and
    // the result is null; a repeated one then never steps again.
    QVariantAnimation* play(QObject& owner, Spring spring, std::function<void(double progress)> step,
                            Repeat repeat = Repeat::once) const;

private:
    bool reduceMotion_;
};

}  // namespace tavelin::panel
