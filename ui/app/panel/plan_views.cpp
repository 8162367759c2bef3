/*
 * Draws the plan's progress pill and its list of entries. Both widgets take plan entries, have the
 * presenter functions turn them into texts and flags, and show the result. The pill paints itself
 * entirely, while the list builds one child widget per entry and paints only its background. Each
 * animates through its Motion with a callback that starts from the value now on screen, and stops
 * a running animation before it starts another.
 */
#include "ui/app/panel/plan_views.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/panel/chat_presenters.h"
#include "ui/app/panel/view_roles.h"

namespace tavelin::panel {

namespace {

constexpr int ringSide = 12;
constexpr int chevronSide = 10;
constexpr int pillPaddingX = 10;
constexpr int pillPaddingY = 5;
constexpr int pillSpacing = 6;
constexpr Spring ringSpring{0.5, 1.0};
constexpr Spring planSpring{0.5, 0.85};

}  // namespace

TaskPill::TaskPill(const Motion& motion, QWidget* parent) : QAbstractButton(parent), motion_(motion)
{
    common::checkMainThread("TaskPill");
    setFont(roleFont(FontRole::caption));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    common::applySymbol(*this, QStringLiteral("chevron.up"));
}

void TaskPill::setPlan(const std::vector<PlanEntry>& entries, bool expanded)
{
    const TaskPillLook look = taskPillLook(entries, expanded);
    setText(look.text);
    expanded_ = expanded;
    setAccessibleName(look.accessibleName);
    setAccessibleDescription(look.accessibleHint);
    setToolTip(plainTooltip(look.tooltip));
    // An unchanged fraction leaves a running animation alone, so repeated updates of the same plan
    // do not restart the ring.
    if (look.fraction != target_) {
        const qreal from = ring_;
        target_ = look.fraction;
        if (ringMotion_)
            ringMotion_->stop();
        // The start is captured by value, so a ring interrupted on its way carries on without a
        // jump. Stopped at 0.3 with a new target of 0.5, it stands at 0.4 when progress is 0.5.
        ringMotion_ = motion_.play(*this, ringSpring, [this, from](double progress) {
            ring_ = from + (target_ - from) * progress;
            update();
        });
    }
    // The size policy is fixed and the hint depends on the text, so the layout must be told to ask
    // again.
    updateGeometry();
    update();
}

QSize TaskPill::sizeHint() const
{
    const QFontMetrics metrics(font());
    // These terms mirror the positions in paintEvent and must change with them. A text 40 px wide
    // gives 12 + 6 + 40 + 6 + 10 = 74, and 94 with the padding.
    const int content = ringSide + pillSpacing + metrics.horizontalAdvance(text()) + pillSpacing + chevronSide;
    return {content + 2 * pillPaddingX, std::max(ringSide, metrics.height()) + 2 * pillPaddingY};
}

void TaskPill::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor secondary = roleColor(ColorRole::secondary, palette());
    const qreal radius = height() / 2.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(secondary, 0.10));
    painter.drawRoundedRect(QRectF(rect()), radius, radius);

    // The ring: a faint circle, and the done part from the top clockwise.
    const QRectF ring(pillPaddingX + 1, (height() - ringSide) / 2.0 + 1, ringSide - 2, ringSide - 2);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(withOpacity(secondary, 0.25), 2));
    painter.drawEllipse(ring);
    if (ring_ > 0) {
        painter.setPen(QPen(roleColor(ColorRole::accent, palette()), 2, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. 90 * 16 is
        // therefore the top, and a negative span runs clockwise: a quarter done gives -1440.
        painter.drawArc(ring, 90 * 16, -int(ring_ * 360 * 16));
    }

    const QFontMetrics metrics(font());
    const int textX = pillPaddingX + ringSide + pillSpacing;
    painter.setPen(roleColor(ColorRole::primary, palette()));
    painter.drawText(QRect(textX, 0, metrics.horizontalAdvance(text()), height()), Qt::AlignVCenter, text());

    const QRect chevron(textX + metrics.horizontalAdvance(text()) + pillSpacing, (height() - chevronSide) / 2,
                        chevronSide, chevronSide);
    const QIcon icon = common::tintedIcon(common::symbolIcon(QStringLiteral("chevron.up")), secondary, chevronSide);
    painter.save();
    // Rotation turns about the origin, so the chevron's centre is moved there first and moved back
    // afterwards. One symbol thus serves both states.
    painter.translate(chevron.center());
    if (expanded_)
        painter.rotate(180);
    painter.translate(-chevron.center());
    icon.paint(&painter, chevron);
    painter.restore();
}

PlanView::PlanView(const Motion& motion, QWidget* parent)
    : QWidget(parent), motion_(motion), lines_(new QVBoxLayout(this)), fade_(new QGraphicsOpacityEffect(this))
{
    common::checkMainThread("PlanView");
    lines_->setContentsMargins(12, 12, 12, 12);
    lines_->setSpacing(6);
    fade_->setOpacity(1);
    setGraphicsEffect(fade_);
    // Starts hidden to match expanded_ being false; setExpanded(true) is what shows it.
    QWidget::hide();
}

void PlanView::setEntries(const std::vector<PlanEntry>& entries)
{
    // takeAt hands over the layout item but leaves its widget a child of this view, so both are
    // deleted. Deleting the line's widget also deletes its labels.
    while (QLayoutItem* item = lines_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const PlanEntry& entry : entries) {
        const PlanLineLook look = planLineLook(entry);
        auto* line = new QWidget;
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        const QColor tint = roleColor(look.accentSymbol ? ColorRole::accent : ColorRole::secondary, palette());
        layout->addWidget(symbolLabel(look.symbol, tint, QFontMetrics(roleFont(FontRole::callout)).height()), 0,
                          Qt::AlignTop);
        QLabel* text =
            plainLabel(entry.content, FontRole::callout, look.struck ? ColorRole::secondary : ColorRole::primary);
        if (look.struck) {
            QFont struck = text->font();
            struck.setStrikeOut(true);
            text->setFont(struck);
        }
        layout->addWidget(text, 1);
        line->setAccessibleName(look.accessibleName);
        lines_->addWidget(line);
    }
}

void PlanView::setExpanded(bool expanded)
{
    if (expanded == expanded_)
        return;
    expanded_ = expanded;
    // A closing fade left running would go on lowering the opacity and hide the list after it was
    // opened again.
    if (fading_)
        fading_->stop();
    const qreal from = fade_->opacity();
    if (expanded) {
        // A hidden list fades in from 0; one still fading out turns back from its present opacity.
        fade_->setOpacity(isVisible() ? from : 0);
        QWidget::show();
    }
    const qreal start = fade_->opacity();
    const qreal end = expanded ? 1 : 0;
    fading_ = motion_.play(*this, planSpring, [this, start, end, expanded](double progress) {
        // The clamp keeps the opacity valid should progress leave the range 0 to 1. When closing,
        // the hide waits for progress 1 so the fade can be seen.
        fade_->setOpacity(std::clamp(start + (end - start) * progress, 0.0, 1.0));
        if (!expanded && progress >= 1)
            QWidget::hide();
    });
}

std::vector<QWidget*> PlanView::lines() const
{
    std::vector<QWidget*> shown;
    // These pointers last only until the next setEntries, which deletes the lines.
    for (int i = 0; i < lines_->count(); ++i)
        shown.push_back(lines_->itemAt(i)->widget());
    return shown;
}

void PlanView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(roleColor(ColorRole::separator, palette()), 1));
    painter.setBrush(roleColor(ColorRole::controlBackground, palette()));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

}  // namespace tavelin::panel
