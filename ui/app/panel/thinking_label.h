#pragma once
// "Thinking", with a band of full-strength text sweeping across the faint
// text from leading to trailing edge, again and again, while shown; the
// faint text alone when motion is reduced.
//
// Threads: main thread only, asserted.

#include <QPointer>
#include <QWidget>

#include "ui/app/panel/motion.h"

#include <QVariantAnimation>

namespace tavelin::panel {

class ThinkingLabel final : public QWidget {
    Q_OBJECT

public:
    explicit ThinkingLabel(const Motion& motion, QWidget* parent = nullptr);

    // The sweep, while one runs.
    [[nodiscard]] QVariantAnimation* sweep() const { return sweep_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    Motion motion_;
    // The band's leading edge as a fraction of the width: -0.6 before the
    // sweep, +1.0 at its end.
    qreal offset_ = -0.6;
    QPointer<QVariantAnimation> sweep_;
};

}  // namespace tavelin::panel
