#pragma once
// The agent's plan under the transcript: the task pill ("2/5 tasks" with a
// progress ring, a button that opens and closes the list) and the plan list,
// one line per entry with its state.
//
// Threads: main thread only, asserted.

#include <vector>

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include "ui/app/panel/agent_types.h"
#include "ui/app/panel/motion.h"

class QGraphicsOpacityEffect;
#include <QVariantAnimation>
class QVBoxLayout;

namespace tavelin::panel {

class TaskPill final : public QAbstractButton {
    Q_OBJECT

public:
    explicit TaskPill(const Motion& motion, QWidget* parent = nullptr);

    // Shows `entries`; a change of the done count moves the ring.
    void setPlan(const std::vector<PlanEntry>& entries, bool expanded);

    // The ring's filled fraction as drawn now.
    [[nodiscard]] qreal ringFraction() const { return ring_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Motion motion_;
    bool expanded_ = false;
    qreal ring_ = 0;
    qreal target_ = 0;
    QPointer<QVariantAnimation> ringMotion_;
};

class PlanView final : public QWidget {
    Q_OBJECT

public:
    explicit PlanView(const Motion& motion, QWidget* parent = nullptr);

    void setEntries(const std::vector<PlanEntry>& entries);
    // Shows the list fading in, or fades it out and hides it.
    void setExpanded(bool expanded);

    // The lines, one accessible widget per entry.
    [[nodiscard]] std::vector<QWidget*> lines() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Motion motion_;
    QVBoxLayout* lines_;
    QGraphicsOpacityEffect* fade_;
    QPointer<QVariantAnimation> fading_;
    bool expanded_ = false;
};

}  // namespace tavelin::panel
