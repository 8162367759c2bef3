#pragma once
// The strip at the top of a browser window's page pane: sidebar, back,
// forward and reload buttons, the address view (or, while the user types an
// address, the editing field in its place) and a trailing group with the
// chat panel button. It knows nothing of tabs: the window controller shows
// it a NavigationState after every change, wires the buttons to its
// commands and owns the editing field's handling. Tinted with the page's
// theme colour, with a light or dark foreground from its luminance. Its
// buttons are Tab stops (a click leaves the focus where it was), walked left
// to right with the editing field and the trailing group.
//
// Threads: main thread only.

#include <functional>
#include <optional>

#include <QColor>
#include <QPointer>
#include <QWidget>

#include "ui/app/common/css_color.h"
#include "ui/app/shell/navigation_state.h"

class QHBoxLayout;
class QLineEdit;
class QToolButton;

namespace tavelin::shell {

class AddressView;

class NavigationBar final : public QWidget {
public:
    static constexpr int minimumHeight = 38;
    // The bar counts as starting at the window's edge closer than this.
    static constexpr int windowEdgeDistance = 20;

    explicit NavigationBar(QWidget* parent = nullptr);
    ~NavigationBar() override;

    // The address view was clicked. Empty at first.
    std::function<void()> onBeginEditing;

    // Shows `state` in either mode without changing the mode.
    void show(const NavigationState& state);
    using QWidget::show;
    // Editing mode: the field, holding `text` all selected, with the focus.
    void beginEditing(const QString& text);
    // Display mode again.
    void endEditing();
    // Puts `view` at the front of the trailing group, before the panel button.
    void insertTrailing(QWidget& view);

    // The colour of a page's colour text, or nothing for a form the bar does
    // not take (see common::cssColor: the tab model reads theme colours with it).
    [[nodiscard]] static std::optional<QColor> cssColor(QStringView text) { return common::cssColor(text); }

    // A borderless 28 × 26 button showing `symbol`, labelled `label` (tool
    // tip and accessibility name).
    static QToolButton* button(const QString& symbol, const QString& label, QWidget* parent = nullptr);

    [[nodiscard]] QLineEdit& field() const { return *field_; }
    [[nodiscard]] QToolButton& sidebarButton() const { return *sidebarButton_; }
    [[nodiscard]] QToolButton& backButton() const { return *backButton_; }
    [[nodiscard]] QToolButton& forwardButton() const { return *forwardButton_; }
    [[nodiscard]] QToolButton& reloadButton() const { return *reloadButton_; }
    [[nodiscard]] QToolButton& panelButton() const { return *panelButton_; }
    [[nodiscard]] AddressView& address() const { return *address_; }
    [[nodiscard]] const QColor& foreground() const { return foreground_; }
    // The tint shown, if any.
    [[nodiscard]] const std::optional<QColor>& tint() const { return tint_; }
    [[nodiscard]] bool darkLook() const { return darkLook_; }

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void applyForeground();
    void followWindowEdge();
    void watchAncestors();

    QLineEdit* field_;
    QToolButton* sidebarButton_;
    QToolButton* backButton_;
    QToolButton* forwardButton_;
    QToolButton* reloadButton_;
    QToolButton* panelButton_;
    AddressView* address_;
    QWidget* addressRow_;
    QHBoxLayout* trailing_;
    QColor foreground_;
    std::optional<NavigationState> shown_;
    std::optional<QColor> tint_;
    bool darkLook_ = false;
    QList<QPointer<QWidget>> watched_;
};

}  // namespace tavelin::shell
