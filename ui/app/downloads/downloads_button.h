#pragma once
// DownloadsButton: the navigation bar's downloads button, which draws the
// running downloads' combined progress as a thin bar along its bottom edge.
// A Tab stop, as the bar's other buttons are.
//
// Threads: main thread only.

#include <optional>

#include <QToolButton>

namespace tavelin::downloads {

class DownloadsButton final : public QToolButton {
public:
    static constexpr int trackWidth = 18;
    static constexpr int barHeight = 2;

    explicit DownloadsButton(QWidget* parent = nullptr);

    // Absent: no bar. A fraction of 0 or of an unknown size still shows a
    // 2-pixel stub. True when the value changed (and a repaint was asked).
    bool setFraction(std::optional<double> fraction);
    [[nodiscard]] std::optional<double> fraction() const { return fraction_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<double> fraction_;
};

}  // namespace tavelin::downloads
