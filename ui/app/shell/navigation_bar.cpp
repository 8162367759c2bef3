#include "ui/app/shell/navigation_bar.h"

#include <algorithm>

#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QToolButton>
#include <QWindow>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/shell/address/address_view.h"
#include "ui/app/shell/tint.h"

namespace tavelin::shell {

namespace {

constexpr int iconSize = 14;

void setSymbol(QToolButton& button, const QString& symbol, const QString& label)
{
    button.setIcon(common::applySymbol(button, symbol));
    button.setToolTip(label);
    button.setAccessibleName(label);
}

// The address view's place: at the row's leading edge, as wide as the view
// asks but never wider than the row, centred vertically. The row has no
// layout and a constant size hint, so the view's size following every title
// stops here instead of laying out the whole window again.
class AddressRow final : public QWidget {
public:
    AddressRow(AddressView& view, QWidget* parent) : QWidget(parent), view_(view) { view_.setParent(this); }

    [[nodiscard]] QSize sizeHint() const override { return {0, view_.height()}; }
    [[nodiscard]] QSize minimumSizeHint() const override { return {0, view_.height()}; }

protected:
    bool event(QEvent* event) override
    {
        // Posted by the view's change of size hint.
        if (event->type() == QEvent::LayoutRequest)
            place();
        return QWidget::event(event);
    }
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        place();
    }
    void showEvent(QShowEvent* event) override
    {
        QWidget::showEvent(event);
        place();
    }

private:
    void place()
    {
        const int width = std::min(view_.sizeHint().width(), this->width());
        const QRect frame = QStyle::visualRect(layoutDirection(), rect(),
                                               QRect(0, (height() - view_.height()) / 2, width, view_.height()));
        if (view_.geometry() != frame)
            view_.setGeometry(frame);
    }

    AddressView& view_;
};

}  // namespace

QToolButton* NavigationBar::button(const QString& symbol, const QString& label, QWidget* parent)
{
    auto* made = new QToolButton(parent);
    made->setAutoRaise(true);
    made->setIconSize(QSize(iconSize, iconSize));
    made->setFixedSize(28, 26);
    // A Tab stop for the keyboard; a click leaves the focus in the page.
    made->setFocusPolicy(Qt::TabFocus);
    setSymbol(*made, symbol, label);
    return made;
}

NavigationBar::NavigationBar(QWidget* parent) : QWidget(parent)
{
    common::checkMainThread("NavigationBar");
    setMinimumHeight(minimumHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    sidebarButton_ = button(QStringLiteral("sidebar.left"), QStringLiteral("Sidebar"), this);
    backButton_ = button(QStringLiteral("chevron.left"), QStringLiteral("Back"), this);
    forwardButton_ = button(QStringLiteral("chevron.right"), QStringLiteral("Forward"), this);
    reloadButton_ = button(QStringLiteral("arrow.clockwise"), QStringLiteral("Reload"), this);
    panelButton_ = button(QStringLiteral("sidebar.right"), QStringLiteral("Chat Panel"), this);

    address_ = new AddressView;
    address_->onClick = [this] {
        if (onBeginEditing)
            onBeginEditing();
    };
    // The address view hugs its content; the field fills the same room.
    addressRow_ = new AddressRow(*address_, this);
    field_ = new QLineEdit(this);
    field_->hide();

    auto* row = new QHBoxLayout(this);
    // No room is kept for window buttons: the desktop's title bar has them.
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(0);
    auto* leading = new QHBoxLayout;
    leading->setSpacing(2);
    for (QToolButton* each : {sidebarButton_, backButton_, forwardButton_, reloadButton_})
        leading->addWidget(each);
    row->addLayout(leading);
    row->addSpacing(8);
    row->addWidget(addressRow_, 1);
    row->addWidget(field_, 1);
    row->addSpacing(12);
    trailing_ = new QHBoxLayout;
    trailing_->setSpacing(4);
    trailing_->addWidget(panelButton_);
    row->addLayout(trailing_);
    // The Tab walk crosses the bar as it reads, left to right.
    QWidget* const order[] = {sidebarButton_, backButton_, forwardButton_, reloadButton_, field_, panelButton_};
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);

    foreground_ = palette().color(QPalette::WindowText);
    watchAncestors();
}

NavigationBar::~NavigationBar() = default;

void NavigationBar::show(const NavigationState& state)
{
    common::checkMainThread("NavigationBar::show");
    // Every tab change shows a state; redrawing the same one costs a frame.
    if (shown_ == state)
        return;
    const bool loadingChanged = !shown_ || shown_->loading != state.loading;
    const bool tintChanged = !shown_ || shown_->tint != state.tint;
    shown_ = state;
    backButton_->setEnabled(state.canGoBack);
    forwardButton_->setEnabled(state.canGoForward);
    reloadButton_->setEnabled(state.canReload);
    if (loadingChanged) {
        if (state.loading)
            setSymbol(*reloadButton_, QStringLiteral("xmark"), QStringLiteral("Stop"));
        else
            setSymbol(*reloadButton_, QStringLiteral("arrow.clockwise"), QStringLiteral("Reload"));
    }

    tint_ = state.tint;
    QColor secondary;
    if (const std::optional<TintLook> look = tintLook(state.tint)) {
        darkLook_ = look->dark;
        foreground_ = look->foreground;
        secondary = look->secondary;
    } else {
        darkLook_ = false;
        foreground_ = QApplication::palette(this).color(QPalette::WindowText);
        secondary = QApplication::palette(this).color(QPalette::PlaceholderText);
    }
    // The buttons' icons are tinted anew only when their colour or the reload
    // symbol changed.
    if (tintChanged || loadingChanged)
        applyForeground();
    address_->show(state, foreground_, secondary);
    if (tintChanged)
        update();
}

void NavigationBar::applyForeground()
{
    QList<QToolButton*> buttons{sidebarButton_, backButton_, forwardButton_, reloadButton_};
    for (int i = 0; i < trailing_->count(); ++i)
        if (auto* trailingButton = qobject_cast<QToolButton*>(trailing_->itemAt(i)->widget()))
            buttons << trailingButton;
    for (QToolButton* each : buttons) {
        const QString symbol = each->property(common::symbolProperty).toString();
        if (!symbol.isEmpty())
            each->setIcon(common::tintedIcon(common::symbolIcon(symbol), foreground_, iconSize));
    }
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, foreground_);
    colours.setColor(QPalette::ButtonText, foreground_);
    setPalette(colours);
}

void NavigationBar::beginEditing(const QString& text)
{
    common::checkMainThread("NavigationBar::beginEditing");
    addressRow_->hide();
    field_->show();
    field_->setText(text);
    field_->setFocus(Qt::OtherFocusReason);
    field_->selectAll();
}

void NavigationBar::endEditing()
{
    common::checkMainThread("NavigationBar::endEditing");
    field_->hide();
    addressRow_->show();
}

void NavigationBar::insertTrailing(QWidget& view)
{
    common::checkMainThread("NavigationBar::insertTrailing");
    trailing_->insertWidget(0, &view);
    // In the Tab walk where it shows: after the field, before what follows.
    setTabOrder(field_, &view);
    if (QLayoutItem* after = trailing_->itemAt(1); after && after->widget())
        setTabOrder(&view, after->widget());
    applyForeground();
}

bool NavigationBar::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
        followWindowEdge();
        break;
    case QEvent::ParentChange:
        watchAncestors();
        followWindowEdge();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

bool NavigationBar::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::Show)
        followWindowEdge();
    else if (event->type() == QEvent::ParentChange)
        watchAncestors();
    return QWidget::eventFilter(watched, event);
}

// The sidebar's width moves the page pane, and the bar with it, inside the
// window: every ancestor's move counts.
void NavigationBar::watchAncestors()
{
    for (QWidget* ancestor : watched_)
        if (ancestor)
            ancestor->removeEventFilter(this);
    watched_.clear();
    for (QWidget* ancestor = parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        ancestor->installEventFilter(this);
        watched_ << ancestor;
        if (ancestor->isWindow())
            break;
    }
}

void NavigationBar::followWindowEdge()
{
    const int x = isWindow() ? 0 : mapTo(window(), QPoint(0, 0)).x();
    const bool hidden = x >= windowEdgeDistance;
    if (sidebarButton_->isHidden() != hidden)
        sidebarButton_->setHidden(hidden);
}

void NavigationBar::mousePressEvent(QMouseEvent* event)
{
    // The empty bar is the window's title bar: a press drags the window.
    if (event->button() == Qt::LeftButton && window()->windowHandle())
        window()->windowHandle()->startSystemMove();
    event->accept();
}

void NavigationBar::mouseDoubleClickEvent(QMouseEvent* event)
{
    // No desktop setting is read: a double click zooms.
    if (event->button() == Qt::LeftButton) {
        QWidget* top = window();
        top->isMaximized() ? top->showNormal() : top->showMaximized();
    }
    event->accept();
}

void NavigationBar::paintEvent(QPaintEvent*)
{
    if (!tint_)
        return;
    QPainter painter(this);
    painter.fillRect(rect(), *tint_);
}

}  // namespace tavelin::shell
