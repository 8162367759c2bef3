#pragma once
// Where the active tab is, drawn inside the navigation bar: security or kind
// icon (a spinner while a page loads), domain, divider and shortened page
// title. Texts come from addressContent; page-given text is only ever shown
// as plain text. A click, or an accessibility press, calls onClick.
//
// Threads: main thread only.

#include <functional>

#include <QColor>
#include <QWidget>

#include "ui/app/shell/address/address_content.h"
#include "ui/app/shell/navigation_state.h"

class QFrame;
class QLabel;

namespace tavelin::common {
class ElidedLabel;
}

namespace tavelin::tabs {
}

namespace tavelin::shell {

class Spinner;

class AddressView final : public QWidget {
public:
    explicit AddressView(QWidget* parent = nullptr);
    ~AddressView() override;

    std::function<void()> onClick;

    void show(const NavigationState& state, const QColor& foreground, const QColor& secondary);
    using QWidget::show;

    [[nodiscard]] const AddressContent& content() const { return content_; }
    [[nodiscard]] QLabel& status() const;
    [[nodiscard]] QWidget& spinner() const;
    [[nodiscard]] QLabel& domain() const;
    [[nodiscard]] QLabel& title() const;
    [[nodiscard]] QFrame& divider() const { return *divider_; }
    [[nodiscard]] bool hovered() const { return hovered_; }

    [[nodiscard]] QSize sizeHint() const override;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    AddressContent content_;
    QString statusSymbol_;
    QColor statusColor_;
    QLabel* status_;
    Spinner* spinner_;
    common::ElidedLabel* domain_;
    QFrame* divider_;
    common::ElidedLabel* title_;
    bool hovered_ = false;
};

}  // namespace tavelin::shell
