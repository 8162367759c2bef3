#include "ui/app/panel/motion.h"

#include <QPointer>
#include <QVariantAnimation>

#include <vector>

#include <gtest/gtest.h>

#include "ui/app/tabs/model_test_support.h"

namespace tavelin::panel {
namespace {

TEST(MotionTest, SpringsStartAtRestAndSettleAtOne)
{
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
            if (i > 0 && spring.dampingFraction >= 1) {
                EXPECT_GE(at, springProgress(spring, settling * (i - 1) / 1000));
            }
        }
        for (double t = settling; t < settling * 3; t += settling / 50)
            EXPECT_NEAR(springProgress(spring, t), 1, 0.001);
        if (spring.dampingFraction >= 1)
            EXPECT_LE(furthest, 1);
        else
            EXPECT_GT(furthest, 1);
    }
    // The plan's spring overshoots by well under a hundredth.
    double furthest = 0;
    for (double t = 0; t < 1; t += 0.001)
        furthest = std::max(furthest, springProgress({0.5, 0.85}, t));
    EXPECT_LT(furthest, 1.01);
}

TEST(MotionTest, ReducedMotionAppliesTheEndAtOnce)
{
    QObject owner;
    std::vector<double> steps;
    for (const auto repeat : {Motion::Repeat::once, Motion::Repeat::endless}) {
        steps.clear();
        EXPECT_EQ(Motion(true).play(owner, {}, [&](double p) { steps.push_back(p); }, repeat), nullptr);
        EXPECT_EQ(steps, std::vector<double>{1.0});
    }
    EXPECT_TRUE(owner.findChildren<QVariantAnimation*>().isEmpty());
}

TEST(MotionTest, APlayedSpringStepsUpToExactlyOneAndGoes)
{
    QObject owner;
    std::vector<double> steps;
    QPointer<QVariantAnimation> animation =
        Motion(false).play(owner, {0.05, 1.0}, [&](double p) { steps.push_back(p); });
    ASSERT_NE(animation, nullptr);
    EXPECT_EQ(animation->parent(), &owner);
    ASSERT_TRUE(tabs::test::runUntil([&] { return animation.isNull(); }));
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), 1.0);
    for (std::size_t i = 1; i < steps.size(); ++i)
        EXPECT_GE(steps[i], steps[i - 1]);
}

TEST(MotionTest, ARepeatedSpringStopsWithItsOwner)
{
    auto owner = std::make_unique<QObject>();
    int steps = 0;
    QPointer<QVariantAnimation> animation =
        Motion(false).play(*owner, {0.02, 1.0}, [&](double) { ++steps; }, Motion::Repeat::endless);
    ASSERT_NE(animation, nullptr);
    EXPECT_EQ(animation->loopCount(), -1);
    ASSERT_TRUE(tabs::test::runUntil([&] { return animation->currentLoop() >= 2; }));
    owner.reset();
    EXPECT_TRUE(animation.isNull());
    const int before = steps;
    tabs::test::settle();
    EXPECT_EQ(steps, before);
}

}  // namespace
}  // namespace tavelin::panel
