#include "ui/app/shell/address/address_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEnterEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include "ui/app/common/elided_label.h"
#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/panel/view_roles.h"

namespace tavelin::shell {

// A small spinning arc, drawn only while it spins.
class Spinner final : public QWidget {
public:
    explicit Spinner(QWidget* parent) : QWidget(parent)
    {
        setFixedSize(14, 14);
        timer_.setInterval(80);
        connect(&timer_, &QTimer::timeout, this, [this] {
            angle_ = (angle_ + 30) % 360;
            update();
        });
        hide();
    }

    void setSpinning(bool spinning)
    {
        setVisible(spinning);
        spinning ? timer_.start() : timer_.stop();
    }
    [[nodiscard]] bool spinning() const { return timer_.isActive(); }
    void setColor(const QColor& color)
    {
        color_ = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(color_, 2, Qt::SolidLine, Qt::RoundCap));
        painter.drawArc(rect().adjusted(2, 2, -2, -2), -angle_ * 16, 270 * 16);
    }

private:
    QTimer timer_;
    int angle_ = 0;
    QColor color_;
};

namespace {

// Assistive technology sees the address view as a button whose press is a
// click.
class AccessibleAddressView final : public QAccessibleWidget {
public:
    explicit AccessibleAddressView(AddressView& view) : QAccessibleWidget(&view, QAccessible::Button) {}

    [[nodiscard]] QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override
    {
        auto* view = static_cast<AddressView*>(widget());
        if (name == pressAction() && view->onClick)
            view->onClick();
    }
};

// Marks the views. The factory is asked about every object, the engine's
// too, which carry no type information to cast with: only plain widgets by
// their class name are looked at.
constexpr char addressViewProperty[] = "tavelinAddressView";

QAccessibleInterface* accessibleAddressView(const QString& className, QObject* object)
{
    if (object && className == QLatin1String("QWidget") && object->property(addressViewProperty).toBool())
        return new AccessibleAddressView(*static_cast<AddressView*>(object));
    return nullptr;
}

constexpr int dividerSpacing = 8;

// Set on the label itself, so the bar's own palette never reaches it.
void setTextColor(QLabel& label, const QColor& colour)
{
    if (label.testAttribute(Qt::WA_SetPalette) && label.palette().color(QPalette::WindowText) == colour)
        return;
    QPalette colours = label.palette();
    colours.setColor(QPalette::WindowText, colour);
    label.setPalette(colours);
}

}  // namespace

AddressView::AddressView(QWidget* parent) : QWidget(parent)
{
    common::checkMainThread("AddressView");
    setFixedHeight(26);
    setAttribute(Qt::WA_Hover);
    // Qt keeps one table of accessibility factories for the process.
    static const bool accessible = [] {
        QAccessible::installFactory(accessibleAddressView);
        return true;
    }();
    Q_UNUSED(accessible);
    setProperty(addressViewProperty, true);

    status_ = new QLabel(this);
    status_->setFixedSize(14, 14);
    spinner_ = new Spinner(this);
    domain_ = new common::ElidedLabel(this);
    divider_ = new QFrame(this);
    divider_->setFrameShape(QFrame::VLine);
    // The line is drawn in the middle; its room on either side goes with it
    // when it hides, so the domain keeps the width it asked for.
    divider_->setFixedSize(dividerSpacing + 1 + dividerSpacing, 14);
    divider_->setForegroundRole(QPalette::Mid);
    title_ = new common::ElidedLabel(this);
    QFont font = domain_->font();
    font.setPointSize(13);
    domain_->setFont(font);
    title_->setFont(font);
    // The title gives way before the domain.
    title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(0);
    // The spinner takes the icon's place.
    auto* icon = new QWidget(this);
    icon->setFixedSize(14, 14);
    status_->setParent(icon);
    spinner_->setParent(icon);
    row->addWidget(icon, 0, Qt::AlignVCenter);
    row->addSpacing(6);
    row->addWidget(domain_, 0, Qt::AlignVCenter);
    row->addWidget(divider_, 0, Qt::AlignVCenter);
    row->addWidget(title_, 1, Qt::AlignVCenter);
}

AddressView::~AddressView() = default;

QLabel& AddressView::status() const
{
    return *status_;
}
QWidget& AddressView::spinner() const
{
    return *spinner_;
}
QLabel& AddressView::domain() const
{
    return *domain_;
}
QLabel& AddressView::title() const
{
    return *title_;
}

void AddressView::show(const NavigationState& state, const QColor& foreground, const QColor& secondary)
{
    common::checkMainThread("AddressView::show");
    content_ = addressContent(state);
    domain_->setFullText(content_.domain);
    title_->setFullText(content_.title);
    setTextColor(*domain_, content_.domainInForeground ? foreground : secondary);
    setTextColor(*title_, secondary);
    // Drawing the icon anew is the dearest step: only for another symbol or colour.
    if (content_.symbol != statusSymbol_ || foreground != statusColor_) {
        statusSymbol_ = content_.symbol;
        statusColor_ = foreground;
        const QIcon icon = common::tintedIcon(common::applySymbol(*status_, content_.symbol), foreground, 11);
        status_->setPixmap(icon.pixmap(11, 11));
    }
    status_->setAccessibleName(content_.symbolDescription);
    status_->setToolTip(content_.symbolDescription);
    divider_->setVisible(!content_.dividerHidden);
    title_->setVisible(!content_.dividerHidden);
    spinner_->setColor(foreground);
    spinner_->setSpinning(content_.spinning);
    status_->setVisible(!content_.spinning);
    setToolTip(panel::addressTooltip(content_.toolTip, screen()));
    setAccessibleName(content_.accessibleName);
    updateGeometry();
}

QSize AddressView::sizeHint() const
{
    int width = 8 + 14 + 6 + domain_->sizeHint().width() + 8;
    if (divider_->isVisibleTo(this))
        width += divider_->width() + title_->sizeHint().width();
    return {width, 26};
}

void AddressView::enterEvent(QEnterEvent* event)
{
    hovered_ = true;
    update();
    QWidget::enterEvent(event);
}

void AddressView::leaveEvent(QEvent* event)
{
    hovered_ = false;
    update();
    QWidget::leaveEvent(event);
}

void AddressView::mousePressEvent(QMouseEvent* event)
{
    // Taken here, so a click on the address never drags the window.
    event->accept();
}

void AddressView::mouseReleaseEvent(QMouseEvent* event)
{
    hovered_ = false;
    update();
    event->accept();
    if (rect().contains(event->position().toPoint()) && onClick)
        onClick();
}

void AddressView::paintEvent(QPaintEvent*)
{
    if (!hovered_)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(0.07f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(rect(), 7, 7);
}

}  // namespace tavelin::shell
