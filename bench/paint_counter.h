#pragma once
// For the user interface's benchmarks: counts the paint events of one
// widget (a view's viewport), to time a change until it has been drawn.

#include <QEvent>
#include <QObject>
#include <QWidget>

namespace tavelin::bench {

class PaintCounter final : public QObject {
public:
    explicit PaintCounter(QWidget& widget) { widget.installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

}  // namespace tavelin::bench
