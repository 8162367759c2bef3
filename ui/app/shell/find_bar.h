#pragma once
// The find-in-page bar: status, search field, previous and next buttons and
// Done, hugging the right side of a 36-high strip. It holds no find logic:
// the window shows it a tab's FindState and turns its callbacks into engine
// calls (find_in_page.h).
//
// Threads: main thread only.

#include <functional>

#include <QWidget>

#include "ui/app/shell/find_status.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace tavelin::shell {

class FindBar final : public QWidget {
public:
    static constexpr int barHeight = 36;

    explicit FindBar(QWidget* parent = nullptr);
    ~FindBar() override;

    // Each starts as a closure that does nothing.
    std::function<void(const QString& query)> onQueryChange = [](const QString&) {};
    std::function<void()> onNext = [] {};
    std::function<void()> onPrevious = [] {};
    std::function<void()> onClose = [] {};

    // Shows `state`: the field's text only when it differs (the caret stays
    // while typing), the buttons enabled for a non-empty query, the status.
    void show(const FindState& state);
    using QWidget::show;

    [[nodiscard]] QLineEdit& field() const { return *field_; }
    [[nodiscard]] QLabel& status() const { return *status_; }
    [[nodiscard]] QToolButton& previousButton() const { return *previous_; }
    [[nodiscard]] QToolButton& nextButton() const { return *next_; }
    [[nodiscard]] QPushButton& doneButton() const { return *done_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* field_;
    QLabel* status_;
    QToolButton* previous_;
    QToolButton* next_;
    QPushButton* done_;
};

}  // namespace tavelin::shell
